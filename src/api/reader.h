// The reader of the C API as its calls share it: the handle behind the
// opaque zorv_reader, and the steps of reading that the extraction takes
// too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/handle.h"
#include "api/member.h"
#include "api/member_data.h"
#include "api/options.h"
#include "api/streams.h"
#include "format/header.h"
#include "format/name_conversion.h"
#include "zorv.h"

namespace zorv::api {

// Where the reader stands in its source.
enum class place {
    closed,       // no source
    at_start,     // the first header is still to be found
    at_header,    // next_offset is where the next header is expected
    ended,        // past the end mark or the end of the source
};

// What has been done with the current member's data, which is given once:
// nothing yet, given in pieces (under way, or all of it), or through a
// callback or a test.
enum class data_use { none, pulling, pulled, given };

}  // namespace zorv::api

struct zorv_reader {
    explicit zorv_reader(const zorv_options& chosen)
        : options(chosen), names(options.names, reports), run(reports) {
        reports.set_warning(options.warning, options.warning_user);
    }

    zorv_options options;
    zorv::api::call_outcome outcome;
    // What the header reader reports, and its name conversions.
    zorv::api::handle_reporter reports;
    zorv::name_converter names;
    // The runs of the engine's walks and extractions: their settings and
    // the registry of what they leave unfinished.
    zorv::api::handle_run run;

    std::unique_ptr<zorv::api::byte_source> source;
    zorv::api::stream_ptr stream;
    std::string path;  // of a source opened by path: its name tells of a program part
    zorv::api::place where = zorv::api::place::closed;
    std::int64_t start_offset = 0;  // where the source stood when it was opened
    std::int64_t next_offset = 0;

    std::unique_ptr<zorv::header_reader> headers;
    zorv_member member;
    bool have_member = false;
    zorv::api::data_use use = zorv::api::data_use::none;
    std::int64_t delivered = 0;  // bytes of the member given in pieces so far
    int data_status = ZORV_OK;  // of a pull that ended: given again, with its message
    std::string data_message;

    zorv::decoder_context_ptr decoder;
    std::unique_ptr<unsigned char[]> pieces;
    zorv::api::member_pull pull;
};

namespace zorv::api {

// A failure of the system (or of the caller's read callback) while doing
// what: the call's status, with the system's error.
int system_failure(zorv_reader& reader, const char* what);

// Ends the current member: a pull under way is stopped, and the member's
// record is no longer given.
void leave_member(zorv_reader& reader);

// Finds the first header as the program does, from where the source stands
// (at its start): the reader's stream then stands at it, next_offset is its
// offset, and where is at_header (or ended for an empty archive). A source
// that is no archive is ZORV_ERROR_NOT_ARCHIVE.
int find_first_header(zorv_reader& reader);

}  // namespace zorv::api
