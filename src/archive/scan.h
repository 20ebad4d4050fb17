// Walking an archive member by member, and finding archives anywhere inside
// another file (--scan): firmware and disk images, game data, programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "archive/archive.h"
#include "archive/run.h"
#include "format/header.h"
#include "format/member_header.h"

namespace zorv {

class archive_scanner;

// One archive being walked: the stream its headers are read from and the
// file offsets of its members. The offsets are counted from the sizes in the
// headers, so they hold on standard input too.
struct archive_walk {
    std::FILE* stream;
    std::int64_t start_offset;   // the archive's first header
    std::int64_t header_offset;  // the current member's header
    std::int64_t next_offset;    // where the next header is expected
    archive_scanner* scanner;    // in a scan: the checks every later header must pass
    // In a scan, once the walk has ended: where the archive ends (after its
    // end mark, or where its last member ends, or the input does); -1 until
    // then.
    std::int64_t end_offset;
    header_reader* reader;  // the walker's, which reads every header
    run_context* run;       // the run that walks it
    int archive_index;      // in a scan, the archives found before it
};

// A walk of the archive whose first header seek_archive_start found (its
// offset taken from the stream where it can tell, else from the bytes
// skipped).
archive_walk start_walk(run_context& run, const archive_start& start, header_reader& reader);

// Reads the next member header of the walk (read_member_header). In a scan,
// bytes that do not pass the header checks end the archive where they begin,
// without a message.
int next_member_header(archive_walk& walk, member_header* header);

// In a scan, the offset, or the end of the input where that is known to come
// before it: an archive whose last member claims more data than the input
// holds ends with the input.
std::int64_t end_within_input(const archive_walk& walk, std::int64_t offset);

// The archive ends inside the data of the member named: its data reaches
// past the end of the file, or the input runs out before it ends. The
// message names the archive and the member; text fills a buffer with it,
// report_end_inside_member reports it as an error (a listing ends there) and
// fail_at_end_inside_member as a fatal error, which ends the run.
void end_inside_member_text(const run_settings& settings, char* text, std::size_t size, const char* member_name);
void report_end_inside_member(run_context& run, const char* member_name);
[[noreturn]] void fail_at_end_inside_member(run_context& run, const char* member_name);

// Reads the whole of `stream` from its position (a file, or a pipe such as
// standard input) for archives at any offset: a header that passes the
// checks and whose method is known starts one. `visit` walks each archive
// found, from a stream that reads from its first header; the search goes on
// where the walk stopped: after the end mark, or at the first bytes that were
// no header. Returns the number of archives found.
int scan_for_archives(run_context& run, std::FILE* stream, header_reader& reader,
                      const std::function<void(archive_walk&)>& visit);

// Scanned archives are named after the file and the offset of their first
// header in decimal: "NAME@OFFSET". l, v and t print that name, with the
// file as given ("stdin" for standard input), on a line of its own before
// each archive (a blank line between archives). x, e and p put each archive
// into a directory of that name, with the file's last path component, under
// the directory of w when it is given.
void print_scanned_archive_heading(const archive_walk& walk);
// The directory's path; false when it does not fit the buffer.
bool scanned_archive_directory(const run_settings& settings, char* buffer, std::size_t size, std::int64_t offset);

}  // namespace zorv
