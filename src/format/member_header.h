// The in-memory record of one member's header, as read from an archive or
// as built to be written. Names in it are always in the local form
// ('/' separators, system encoding).
#pragma once

#include <cstdint>

namespace zorv {

constexpr int member_name_size = 1024;  // name and link_target: 1023 bytes and a terminator
constexpr int owner_name_size = 256;    // user_name and group_name: 255 bytes and a terminator
constexpr int member_comment_size = 256;  // comment: 255 bytes and a terminator

struct member_header {
    std::uint64_t header_size;       // bytes from the header's first byte to its packed data (reader only)
    std::uint32_t size_field_width;  // W: 2 for levels 0 to 2, the level-3 value (reader only)
    char method[5];                  // method identifier, no terminator
    std::int64_t packed_size;
    std::int64_t original_size;
    std::uint8_t dos_attribute;
    std::uint8_t header_level;
    std::uint32_t data_crc;
    int has_data_crc;
    std::uint32_t header_crc;
    std::uint8_t os_id;
    std::int64_t modified_time;  // Unix seconds
    std::uint16_t unix_mode;
    std::uint16_t unix_uid;
    std::uint16_t unix_gid;
    // The header carries the 64-bit size record (type 0x42) beside the 32-bit
    // size fields. Decided once, from the file's size, by header_from_file, so
    // that both writes of a member have the same length.
    int has_size_record;
    // The header carried a mode: record 0x50, or a level-0 Unix or OS-9
    // extension. Set by the reader only.
    int has_unix_mode;
    // For the OS-9 systems ('K', 'X'): the attribute byte that the listing
    // shows as letters (d s e w r e w r from bit 7 down), as stored, or
    // that of the default permissions when the header has none. unix_mode
    // then holds the Unix mode made of it (see the reader).
    std::uint8_t os9_attributes;
    // The encoding the stored name was decoded from: the archive's, or
    // kanji_utf8 when a name that is not valid Shift_JIS was taken as UTF-8
    // under the default encodings; kanji_none when the conversion failed and
    // the name keeps its stored bytes. Set by the reader only.
    int name_encoding;
    // The value of record 0x46, which one Windows archiver writes and which
    // looks like a Windows code page (1252); shown by the header trace, never
    // used to decode a name. Set by the reader only.
    std::uint32_t code_page;
    int has_code_page;

    // What the reader knew before it converted the name, and of the header's
    // make-up, for listings meant for programs. Set by the reader only.
    // The length of stored_name (below).
    int stored_name_length;
    // The modification time came from the MS-DOS stamp of levels 0 and 1
    // (local time, no zone) and no later field replaced it; dos_time_stamp
    // is the stamp as stored.
    int time_from_dos_stamp;
    std::uint32_t dos_time_stamp;
    // Bit t (byte t / 8, bit t % 8) is set when an extended header of type t
    // is present.
    std::uint8_t extended_types[32];
    // The extended header that gave the name's last component (0x01, or
    // 0x44 for a UTF-16 name) and the one that gave its directory part
    // (0x02, or 0x45); 0 for none (levels 0 and 1 hold the name in the
    // base part). Set by the reader only.
    std::uint8_t name_record;
    std::uint8_t directory_record;

    // The texts come last: the reader clears the fields above in one go and
    // only terminates these (their bytes past the terminator are never read).
    char name[member_name_size];
    char link_target[member_name_size];
    char user_name[owner_name_size];
    char group_name[owner_name_size];
    // The file note that Amiga archivers store after a zero byte in the name
    // field of levels 0 and 1, in the local encoding; empty when there is
    // none. Never part of the name. Set by the reader only.
    char comment[member_comment_size];
    // The path as stored (directory and file name joined, a link's "|target"
    // included), cut at 1023 bytes as the name is; not terminated.
    char stored_name[member_name_size];
};

// Zeroes every field and empties every text of a header, without clearing
// the texts' 3.8 KB: the texts are read only up to their terminators (and
// stored_name up to its length).
void clear_member_header(member_header& header);

// Copies a header as the reader left it: every field, and each text up to
// its terminator (stored_name up to its length), not the 3.8 KB of the texts
// whole.
void copy_member_header(member_header& to, const member_header& from);

inline bool has_extended_type(const member_header& header, unsigned type) {
    return (header.extended_types[(type & 0xFF) / 8] >> (type % 8)) & 1;
}

// A member is a symbolic link when all bits of 0xA000 are set in its mode.
inline bool is_symbolic_link(const member_header& header) {
    return (header.unix_mode & 0xA000) == 0xA000;
}

}  // namespace zorv

namespace zorv {

// The label the listing shows for an operating-system identifier, or null
// for the Unix-like systems ('K', 'U', 'X'), whose mode is shown instead.
const char* os_label(std::uint8_t os_id);
// The system's name, for records: the listing's label without its brackets,
// and a name for the systems that the listing shows by their Unix mode
// ("UNIX", "OS-9/68K", "OS-9", "Amiga").
const char* os_name(std::uint8_t os_id);

}  // namespace zorv
