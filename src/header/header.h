// Reading and writing LZH member headers, and building one from a file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "header/member_header.h"

namespace zorv {

// Reads the next member header. 1: a header was read and the stream stands
// at the member's packed data. 0: no more members (end mark, end of file, or
// a header error that has been reported).
int read_member_header(std::FILE* stream, member_header* header);

// Reads the extended-header chain that follows a base part whose last field
// gave `first_size`, into header. Returns the chain's length in bytes (0 when
// there is none) or -1 after a reported error. `crc`, when not null, is the
// running header CRC and is extended with every record read.
std::int64_t read_extended_headers(std::FILE* stream, member_header* header, std::uint32_t first_size,
                                   std::uint16_t* crc);

// The outcome of check_member_header.
enum class header_check_result { valid, invalid, incomplete };

// What check_member_header learnt of the header it looked at.
struct header_check_facts {
    int level;
    std::uint64_t header_size;  // valid: bytes from the header's first byte to its packed data
    std::int64_t packed_size;   // valid: bytes of packed data that follow
    std::size_t needed;         // incomplete: the bytes the check needs from `bytes` on
};

// Whether the `available` bytes at `bytes` begin a member header that
// read_member_header takes without any error: the method's outline, the
// level, the checksum or the header CRC (when there is one), and sizes that
// agree with each other, checked a little more strictly than the reader
// does. Incomplete: more bytes are needed to tell (facts->needed).
header_check_result check_member_header(const unsigned char* bytes, std::size_t available,
                                        header_check_facts* facts);

// Whether bytes 2 to 6 have the outline of a method identifier: '-', 'l' or
// 'p', two lower-case letters or digits, '-'.
bool has_method_outline(const unsigned char* bytes);

// Writes the header at the stream's position. For level 1 it adds the length
// of the extended-header chain to header->packed_size; for a symbolic link it
// replaces the first '|' of the name by '_'.
void write_member_header(std::FILE* stream, member_header* header);

// Appends the Unix records (mode, ids, names, and for level 1 the time) at
// the header cursor; used by levels 1 and 2 without generic format.
void write_unix_records(const member_header* header);

// Fills a header for adding the file at path, from its lstat status.
void header_from_file(const char* path, const struct stat* status, member_header* header);

// Whether a file of `file_size` bytes, added at `header_level`, may produce a
// size that does not fit the 32-bit fields (text mode can double the data,
// and at level 1 the packed size also counts the extended headers), so that
// its header must carry the 64-bit size record.
bool needs_size_record(std::int64_t file_size, int header_level, bool text_mode);

// Whether the header can be written at its level: level 0 has no room for
// the 64-bit size record, so a header that needs one cannot.
bool fits_header_level(const member_header& header);

}  // namespace zorv
