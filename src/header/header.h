// Reading and writing LZH member headers, and building one from a file.
#pragma once

#include <sys/stat.h>

#include <cstdio>

#include "header/member_header.h"

namespace zorv {

// Reads the next member header. 1: a header was read and the stream stands
// at the member's packed data. 0: no more members (end mark, end of file, or
// a header error that has been reported).
int read_member_header(std::FILE* stream, member_header* header);

// Writes the header at the stream's position. For level 1 it adds the length
// of the extended-header chain to header->packed_size; for a symbolic link it
// replaces the first '|' of the name by '_'.
void write_member_header(std::FILE* stream, member_header* header);

// Fills a header for adding the file at path, from its lstat status.
void header_from_file(const char* path, const struct stat* status, member_header* header);

}  // namespace zorv
