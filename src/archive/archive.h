// Finding and opening the archive named on the command line, skipping a
// self-extracting program part, and selecting members by name patterns.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "archive/run.h"

namespace zorv {

bool has_executable_suffix(const char* name);

// Whether the bytes at `b` (`available` of them from there on) pass the
// tests of a level 0, 1 or 2 header: a method identifier's outline at offset
// 2, and the header checksum (levels 0 and 1) or a size of at least 26 and
// 0x20 at offset 19 (level 2). A test that needs a byte past `available`
// fails.
bool looks_like_header(const unsigned char* b, std::size_t available);
// The offset of the first header in window[0, n) by looks_like_header, or n.
std::size_t find_header_in_window(const unsigned char* window, std::size_t n);

// Where the members of an opened archive begin.
struct archive_start {
    std::FILE* stream;     // to read them from: the stream given, or for one that
                           // cannot seek back, a stream over what it read and its rest
    std::int64_t skipped;  // bytes passed over before the first header
};

// Finds and opens the run's archive (settings.archive_name, which it sets
// to the name with a default suffix when the archive was found under that,
// unless settings.exact_archive_name) and leaves it at its first member.
class archive_locator : public run_part {
public:
    explicit archive_locator(run_context& run);

    // The archive, or null with errno telling why (0: a file that is no
    // regular file). "-" is standard input for l, v and x.
    std::FILE* open_for_reading();
    // Leaves the archive at its first member header: at the start when the first
    // bytes are one (or have a method identifier's dashes at offsets 2 and 6, so
    // that a damaged or unknown first header is reported as such), else
    // at the first header found in the first 65,536 bytes, with a warning unless
    // the name has an executable suffix. A file of 0 bytes or of the one byte 0
    // is an empty archive. Anything else is "not an LZH archive" and ends the run
    // with status 1.
    archive_start seek_start(std::FILE* stream);
    // Leaves the stream at the first header found in the first 65,536 bytes.
    bool seek_first_header(std::FILE* stream);

    // Mode and group of the archive file opened (kept when the archive is
    // rebuilt); gid is -1 after a failed attempt.
    std::uint16_t mode = 0;
    std::int32_t gid = 0;

    // After open_for_reading found nothing it could open: the name of a
    // regular file among the names it tried that is there but could not be
    // opened, and why (errno); null when there is none.
    const char* unreadable_name() const { return unreadable_error_ != 0 ? unreadable_name_ : nullptr; }
    int unreadable_error() const { return unreadable_error_; }

private:
    std::FILE* try_candidate(const char* name);
    std::FILE* reread_window(int rest, unsigned char* window, std::size_t start, std::size_t end);

    // Holds "name.suffix" when the archive was found under a default
    // suffix; the settings' archive_name then points here.
    char suffixed_name_[path_buffer_size];
    char unreadable_name_[path_buffer_size] = "";
    int unreadable_error_ = 0;
    // The state of the stream over a pipe's first bytes and its rest, while
    // it is open: a run that ends without closing it still holds it.
    void* open_window_ = nullptr;
};

bool is_member_selected(const run_settings& settings, const char* name);
bool wildcard_match(const char* pattern, const char* name);

// The names given on the command line (settings.file_names) as they select
// the members of a run, with a note of each name that selected one, so that
// the run can tell which selected nothing. Owned by the command that walks
// the archive.
class member_selection {
public:
    explicit member_selection(run_context& run);

    // Whether the member is selected, as is_member_selected has it; notes
    // every name that selects it.
    bool selects(const char* name);

    // The names that selected no member so far, in the order of
    // settings.file_names (a name given twice once).
    std::vector<const char*> unmatched() const;

    // Warns, for each of them, "\"NAME\": no such member", which fails the
    // run (status 1); returns how many there were.
    std::size_t report_unmatched() const;

private:
    run_context& run_;
    std::vector<bool> matched_;
    std::size_t unmatched_count_;
};

}  // namespace zorv
