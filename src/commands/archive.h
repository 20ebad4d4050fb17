// Finding and opening the archive named on the command line, skipping a
// self-extracting program part, and selecting members by name patterns.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

namespace zorv {

// Mode and group of the archive file that was opened (read when an archive
// is rebuilt). archive_gid is -1 after a failed attempt.
extern std::uint16_t archive_mode;
extern std::int32_t archive_gid;

std::FILE* open_archive_for_reading();
bool has_executable_suffix(const char* name);
bool seek_first_header(std::FILE* stream);
bool is_member_selected(const char* name);
bool wildcard_match(const char* pattern, const char* name);

}  // namespace zorv
