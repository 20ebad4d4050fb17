// Reading and writing LZH member headers, and building one from a file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "header/header_format.h"
#include "header/member_header.h"

namespace zorv {

// The state of reading the headers of one archive: the buffer of the base
// part and the one of the extended header being read, the cursor in them,
// and what the header being read has shown so far. One per archive, owned
// by the command that walks it; nothing in it lasts from one header to the
// next.
class header_reader {
public:
    // Reads the next member header. 1: a header was read and the stream
    // stands at the member's packed data. 0: no more members (end mark, end
    // of file, or a header error that has been reported).
    int read_member_header(std::FILE* stream, member_header* header);

    // Reads the extended-header chain that follows a base part whose last
    // field gave `first_size`, into header. Returns the chain's length in
    // bytes (0 when there is none) or -1 after a reported error. `crc`, when
    // not null, is the running header CRC and is extended with every record
    // read.
    std::int64_t read_extended_headers(std::FILE* stream, member_header* header, std::uint32_t first_size,
                                       std::uint16_t* crc);

private:
    unsigned char* buffer_end();
    void advance_cursor(long count);
    unsigned char take_checked_byte();
    std::uint64_t read_header_value(int width);
    unsigned read_header_byte();
    std::uint16_t read_header_u16();
    std::uint32_t read_header_u32();
    std::uint64_t read_header_u64();
    long read_header_string(char* dst, long length, long capacity);
    void skip_header_bytes(long count);
    void read_common_fields(member_header* header, bool dos_time);
    int read_base_name(member_header* header);
    void read_data_crc_and_os_id(member_header* header);
    int read_small_base(std::FILE* stream, member_header* header, int* name_length);
    bool read_large_base(std::FILE* stream, member_header* header, long base_size);
    int read_level0(std::FILE* stream, member_header* header);
    int read_level1(std::FILE* stream, member_header* header);
    int read_level2(std::FILE* stream, member_header* header);
    int read_level3(std::FILE* stream, member_header* header);
    int check_large_header(const member_header* header, std::uint16_t crc);

    unsigned char base_buffer[header_buffer_size];
    unsigned char record_buffer[header_buffer_size];
    char directory[member_name_size];  // the directory record's path
    char joined[member_name_size];     // the directory and the name, joined
    header_cursor_state header_io;
    // Whether the header being read carries a header CRC record: one without
    // it has no CRC to be wrong, as in archives of writers that leave it out.
    bool header_crc_present = false;
};

// Reads the next member header of the reader's archive from the stream.
inline int read_member_header(header_reader& reader, std::FILE* stream, member_header* header) {
    return reader.read_member_header(stream, header);
}

// Writes the header at the stream's position. For level 1 it adds the length
// of the extended-header chain to header->packed_size; for a symbolic link it
// replaces the first '|' of the name by '_'.
void write_member_header(std::FILE* stream, member_header* header);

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
