// What became of one selected member in a run that extracts or tests: the
// one set of outcomes that every record of such a run uses. The names are
// part of the records that programs read: an outcome keeps its name, and
// new ones are only ever added. This header depends on nothing else of the
// program.
#pragma once

#include <string_view>

namespace zorv {

enum class member_outcome {
    ok,                // tested: the data decodes and its CRC agrees (a directory or link: nothing to test)
    extracted,         // made at its path: a file whose CRC agrees, a directory or a link
    not_tested,        // a dry run of the test: nothing decoded
    not_extracted,     // nothing made: a dry run, or a directory or link that option i passes over
    skipped_existing,  // a file of its name exists and is kept
    not_a_file,        // something that is not a file stands at its path and is kept
    unknown_type,      // a device, a FIFO or another kind that is made only when forced
    unknown_method,    // its data is of a method this program does not decode
    unsafe_path,       // its path climbs out of the target or leads through a symbolic link (the run ends)
    crc_error,         // decoded, and the CRC differs (an extracted file is kept)
    bad_table,         // its coded data is damaged and does not decode
    failed,            // anything else that kept it from being made or tested
};

// The stable name of an outcome, as the records give it.
constexpr const char* outcome_name(member_outcome outcome) {
    switch (outcome) {
    case member_outcome::ok: return "ok";
    case member_outcome::extracted: return "extracted";
    case member_outcome::not_tested: return "not_tested";
    case member_outcome::not_extracted: return "not_extracted";
    case member_outcome::skipped_existing: return "skipped_existing";
    case member_outcome::not_a_file: return "not_a_file";
    case member_outcome::unknown_type: return "unknown_type";
    case member_outcome::unknown_method: return "unknown_method";
    case member_outcome::unsafe_path: return "unsafe_path";
    case member_outcome::crc_error: return "crc_error";
    case member_outcome::bad_table: return "bad_table";
    case member_outcome::failed: return "failed";
    }
    return "failed";
}

// The outcome of a member for which none was noted: from the first error
// met while it was handled (one that ends the run, such as a table that
// does not decode), else what a member without one comes to in a run that
// extracts or in one that tests.
constexpr member_outcome outcome_of_error(std::string_view first_error, bool extracting) {
    if (first_error.empty())
        return extracting ? member_outcome::not_extracted : member_outcome::ok;
    if (first_error.find("Bad table") != std::string_view::npos)
        return member_outcome::bad_table;
    if (first_error.starts_with("CRC error"))
        return member_outcome::crc_error;
    if (first_error.starts_with("Unknown method"))
        return member_outcome::unknown_method;
    return member_outcome::failed;
}

}  // namespace zorv
