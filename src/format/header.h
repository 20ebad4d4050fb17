// Reading and writing LZH member headers, and building one from a file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/report.h"
#include "format/header_format.h"
#include "format/member_header.h"
#include "format/name_conversion.h"

namespace zorv {

// How headers are read, beside the names' encodings (which the name
// converter holds): the names' case, and the trace of every field that the
// long listing shows.
struct header_reading {
    // MS-DOS names (of systems that know no lower case) in lower case.
    bool lower_case_names = false;
    // Where the trace of each field goes; null: none.
    std::FILE* trace = nullptr;
    // Extended headers of an unknown type are warned of.
    bool warn_unknown_records = false;
};

// How headers are written and built from files.
struct header_writing {
    name_encodings names;
    int level = 2;                  // of the headers built from files
    bool generic_format = false;    // no Unix records, the generic system
    bool upper_case_names = false;  // names in upper case (with the generic format)
    bool text_mode = false;         // text conversion may grow a file's data
};

// The state of reading the headers of one archive: the buffer of the base
// part and the one of the extended header being read, the cursor in them,
// and what the header being read has shown so far. One per archive, owned
// by the command that walks it; nothing in it lasts from one header to the
// next.
class header_reader {
public:
    // Converts names with `names` (which outlives the reader) and reports
    // what is wrong with a header through its reporter; a header so damaged
    // that the walk cannot go on ends the run there (reporter::end).
    header_reader(const header_reading& how, name_converter& names);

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
    bool tracing() const { return how_.trace != nullptr; }
    void trace_prefix(long offset, long width);
    void trace_line(const char* text);
    void check_count(long count);
    bool packed_size_valid(const member_header* header);
    int convert_read_text(const member_header* header, char* text, int capacity);
    void convert_read_name(member_header* header);
    void convert_comment(member_header* header);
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
    void take_utf16_names(member_header* header);

    bool read_base_bytes(std::FILE* stream, long offset, long count);

    // Each header is read over zeros, as the parser may look past what was
    // read: base_dirty and record_dirty are where the bytes of earlier
    // headers may end in each buffer, so that only those are cleared.
    header_reading how_;
    name_converter& names_;
    reporter* reports_;
    unsigned char base_buffer[header_buffer_size];
    unsigned char record_buffer[header_buffer_size];
    long base_dirty = header_buffer_size;
    long record_dirty = header_buffer_size;
    char directory[member_name_size];  // the directory record's path
    char joined[member_name_size];     // the directory and the name, joined
    // The bytes of the directory part at the start of the joined name.
    long joined_directory_length = 0;
    // The payloads of the UTF-16 name records (0x44, 0x45) of the header
    // being read, and their lengths: -1 when the header has none.
    unsigned char utf16_name[header_buffer_size];
    unsigned char utf16_directory[header_buffer_size];
    long utf16_name_length = -1;
    long utf16_directory_length = -1;
    header_cursor_state header_io;
    // Whether the header being read carries a header CRC record: one without
    // it has no CRC to be wrong, as in archives of writers that leave it out.
    bool header_crc_present = false;
};

// Reads the next member header of the reader's archive from the stream.
inline int read_member_header(header_reader& reader, std::FILE* stream, member_header* header) {
    return reader.read_member_header(stream, header);
}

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

// A member's path as its header holds it: the name (for a link
// "name|target") in the archive's encoding and with the separators of the
// header level. Made once per member, so that what goes wrong is reported
// once although the header is written twice (provisional, then final).
struct stored_path {
    char bytes[member_name_size];  // the converted path, before any cut for the level
    std::size_t length;            // of bytes
    // The header gives back the member's name and link as they are: nothing
    // was cut, replaced or left unconverted.
    bool whole;
    // Level 0 holds only the first bytes of the path (its name field is
    // short); report_cut_path tells of that.
    bool too_long_for_level;
};

// Builds the stored path of a header about to be written, reporting what
// cannot be converted. For a symbolic link it replaces the first '|' of the
// name by '_'.
// The converter's encodings are how's.
stored_path prepare_stored_path(member_header* header, const header_writing& how, name_converter& names);
// The warning for a path that level 0 cuts, when it is one.
void report_cut_path(const stored_path& path, reporter& reports);

// Writes the header at the stream's position, with its stored path. For
// level 1 it adds the length of the extended-header chain to
// header->packed_size. A failing write ends the run.
void write_member_header(std::FILE* stream, member_header* header, const stored_path& path, const header_writing& how,
                         reporter& reports);
// The same, the path prepared (and a cut reported) on the way.
void write_member_header(std::FILE* stream, member_header* header, const header_writing& how, name_converter& names);

// Fills a header for adding the file at path, from its lstat status.
// Returns false when the name had to be cut to fit the member name (and a
// directory's name then may lack its final '/').
bool header_from_file(const char* path, const struct stat* status, member_header* header, const header_writing& how,
                      reporter& reports);

// Fills a header for adding a member that no file holds (a library
// caller's data): its name (tidied as header_from_file tidies a path), its
// modification time, its Unix mode with its type bits (a directory when they
// say so, else a regular file) and its data's size; the owner is the
// process's. Returns false when the name had to be cut, as header_from_file.
bool header_from_fields(const char* name, std::int64_t modified_time, unsigned mode, std::int64_t size,
                        member_header* header, const header_writing& how, reporter& reports);

// The member name that header_from_file gives a path (before a directory's
// final '/'), into name (member_name_size bytes), without a word: leading
// ".." components and "./" components dropped, runs of '/' made one; "." for
// the current directory.
void member_name_of_path(const char* path, char* name);

// Whether a file of `file_size` bytes, added at `header_level`, may produce a
// size that does not fit the 32-bit fields (text mode can double the data,
// and at level 1 the packed size also counts the extended headers), so that
// its header must carry the 64-bit size record.
bool needs_size_record(std::int64_t file_size, int header_level, bool text_mode);

// Whether the header can be written at its level: level 0 has no room for
// the 64-bit size record, so a header that needs one cannot.
bool fits_header_level(const member_header& header);

}  // namespace zorv
