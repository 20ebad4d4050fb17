// The on-disk layout of LZH member headers of levels 0 to 3: offsets, base
// sizes, extended-header types, limits, the MS-DOS time stamp, and the
// header cursor of the reader and the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace zorv {

// ---------------------------------------------------------------------------
// Buffers and the header cursor.

// Every header part (a base part, one extended header, a header being built)
// lives in a buffer of this many bytes.
constexpr int header_buffer_size = 4096;

// Position in the header buffer currently being read or written. The bounds
// of a field access are [header_buffer_start, header_buffer_start +
// header_buffer_units * header_buffer_size). The reader and the writer each
// keep their own.
struct header_cursor_state {
    unsigned char* header_cursor = nullptr;        // next field
    unsigned char* header_buffer_start = nullptr;  // first byte of the buffer
    int header_buffer_units = 1;                   // size in units of header_buffer_size; always 1

    // Points the cursor at the first byte of `buffer` (one unit of 4096 bytes).
    void start(unsigned char* buffer) {
        header_cursor = buffer;
        header_buffer_start = buffer;
        header_buffer_units = 1;
    }

    // Offset of the cursor from the start of the current buffer.
    long offset() const { return static_cast<long>(header_cursor - header_buffer_start); }

    // Whether `p` lies inside the current buffer.
    bool in_bounds(const unsigned char* p) const {
        const unsigned char* start = header_buffer_start;
        return start != nullptr && p >= start &&
               p < start + static_cast<std::ptrdiff_t>(header_buffer_units) * header_buffer_size;
    }
};

// ---------------------------------------------------------------------------
// Fields common to every level.

constexpr int method_length = 5;
constexpr char method_stored[] = "-lh0-";     // data stored uncompressed
constexpr char method_directory[] = "-lhd-";  // no data: a directory or a symbolic link

constexpr int offset_method = 2;
constexpr int offset_packed_size = 7;
constexpr int offset_original_size = 11;
constexpr int offset_modified_time = 15;  // MS-DOS stamp (levels 0, 1) or Unix seconds (2, 3)
constexpr int offset_attribute = 19;      // MS-DOS attribute (level 0), reserved byte (1 to 3)
constexpr int offset_header_level = 20;

// The first 21 bytes (offsets 0 to 20) are read before the level is known.
constexpr int header_prefix_size = 21;

// ---------------------------------------------------------------------------
// Levels 0 and 1.

constexpr int offset_header_size = 0;  // S: header bytes after offset 1 (base part for level 1)
constexpr int offset_checksum = 1;     // sum of the S bytes at offsets 2 to S + 1
constexpr int offset_name_length = 21; // N
constexpr int offset_name = 22;        // N bytes of path (level 0) or file name (level 1)

constexpr int min_small_header_size = 20;  // S must exceed 19
constexpr int max_small_header_size = 255; // S is one byte

// Level 0: R = S + 2 - N tells which optional parts follow the name.
constexpr int level0_rest_oldest = 22;  // no data CRC, no extension area
constexpr int level0_rest_crc = 24;     // data CRC, no extension area
constexpr int level0_rest_unix = 36;    // room for 'U' and the eleven Unix bytes
constexpr int level0_rest_os9 = 40;     // room for 'K' or 'X' and the fifteen OS-9 bytes
constexpr int level0_unix_extension_size = 12;  // 'U', minor version, time, mode, uid, gid
constexpr int level0_path_limit = 221;          // as written, with the Unix extension
constexpr int level0_generic_path_limit = 233;  // as written, with generic format

// Level 1: S = 25 + N as written; the base part runs through the first
// extended-header size field at offset S.
constexpr int level1_fixed_size = 25;           // S - N as written
constexpr int level1_rest_extra = 28;           // S + 2 - N from which further base bytes are skipped
constexpr int level1_base_name_limit = 230;     // longer names go into a filename record
constexpr int level1_reserved_byte = 0x20;      // written at offset 19

// ---------------------------------------------------------------------------
// Level 2.

constexpr int offset_level2_total_size = 0;   // H, 16 bits
constexpr int offset_level2_data_crc = 21;
constexpr int offset_level2_os_id = 23;
constexpr int offset_level2_first_size = 24;  // 16 bits
constexpr int level2_base_size = 26;
constexpr int level2_max_total_size = 65535;

// ---------------------------------------------------------------------------
// Level 3 (read only).

constexpr int offset_level3_width = 0;        // W, 16 bits
constexpr int offset_level3_data_crc = 21;
constexpr int offset_level3_os_id = 23;
constexpr int offset_level3_total_size = 24;  // H, 32 bits
constexpr int offset_level3_first_size = 28;  // 32 bits, whatever W says
constexpr int level3_base_size = 32;

// Width of the extended-header size fields: 2 for levels 0 to 2; level 3
// takes 16 bits when its W is 2 and 32 bits otherwise.
constexpr int small_size_field_width = 2;
constexpr int large_size_field_width = 4;

// ---------------------------------------------------------------------------
// Extended headers.

// Largest extended header accepted by the reader.
constexpr long max_extended_header_size = 4096;

enum extended_header_type : unsigned char {
    ext_header_crc = 0x00,       // 2 bytes: CRC-16 of the whole header (levels 2, 3)
    ext_filename = 0x01,         // file name
    ext_directory = 0x02,        // directory part, 0xFF after each component
    ext_dos_attribute = 0x40,    // 2 bytes
    ext_windows_time = 0x41,     // 3 FILETIMEs: creation, last write, last access
    ext_file_size_64 = 0x42,     // packed size (8), original size (8)
    ext_utf16_filename = 0x44,   // file name in UTF-16LE, read only: Windows archivers write it
    ext_utf16_directory = 0x45,  // directory part in UTF-16LE, U+FFFF after each component; read only
    ext_code_page = 0x46,        // 4 bytes, read and shown only: what looks like a Windows code page
    ext_unix_permission = 0x50,  // 2 bytes: mode
    ext_unix_ids = 0x51,         // group id (2), user id (2)
    ext_unix_group = 0x52,       // group name
    ext_unix_user = 0x53,        // user name
    ext_unix_time = 0x54,        // 4 bytes: Unix seconds
};

// The trace label of a known record type, or null.
constexpr const char* extended_header_label(unsigned type) {
    switch (type) {
    case ext_header_crc: return "< header crc >";
    case ext_filename: return "< filename >";
    case ext_directory: return "< directory >";
    case ext_dos_attribute: return "< MS-DOS attribute >";
    case ext_windows_time: return "< Windows time stamp (FILETIME) >";
    case ext_file_size_64: return "< 64bits file size header >";
    case ext_utf16_filename: return "< UTF-16 filename >";
    case ext_utf16_directory: return "< UTF-16 directory >";
    case ext_code_page: return "< code page >";
    case ext_unix_permission: return "< UNIX permission >";
    case ext_unix_ids: return "< UNIX gid and uid >";
    case ext_unix_group: return "< UNIX group name >";
    case ext_unix_user: return "< UNIX user name >";
    case ext_unix_time: return "< UNIX last modifed time (time_t) >";
    default: return nullptr;
    }
}

// Record sizes as written (type byte, payload and the 2-byte next size).
constexpr int ext_header_crc_size = 5;
constexpr int ext_unix_permission_size = 5;
constexpr int ext_unix_ids_size = 7;
constexpr int ext_unix_time_size = 7;
constexpr int ext_file_size_64_size = 19;

// Windows FILETIME: 100-nanosecond units since 1601-01-01 UTC.
constexpr std::uint64_t filetime_unix_epoch = 116444736000000000ULL;
constexpr std::uint64_t filetime_units_per_second = 10000000ULL;

// ---------------------------------------------------------------------------
// Values of fields.

constexpr std::uint16_t default_unix_mode = 0x81B6;   // regular file, rw-rw-rw-
constexpr std::uint16_t unix_symlink_bits = 0xA000;   // all set: a symbolic link
constexpr std::uint16_t unix_directory_type = 0x4000;
constexpr std::uint16_t unix_regular_type = 0x8000;
constexpr std::uint16_t unix_type_mask = 0xF000;
// OS-9 attributes (d s e w r e w r from bit 7 down) of rw-rw-rw- and of a
// directory's rwxrwxrwx, for members that carry none.
constexpr std::uint8_t os9_default_file_attributes = 0x1B;
constexpr std::uint8_t os9_default_directory_attributes = 0xBF;
constexpr std::uint8_t dos_attribute_file = 0x20;
constexpr std::uint8_t dos_attribute_directory = 0x10;
constexpr std::uint8_t os_id_generic = 0x00;
constexpr std::uint8_t os_id_unix = 'U';
constexpr std::uint8_t archive_separator = 0xFF;  // between path components, levels 1 to 3
constexpr char symlink_separator = '|';           // "name|target"

// ---------------------------------------------------------------------------
// Little-endian values in header bytes, and the level-0/1 checksum.

inline std::uint16_t load_u16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void store_u16(unsigned char* p, std::uint16_t value) {
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
}
inline void store_u32(unsigned char* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Sum modulo 256 of `count` bytes (the S bytes from offset 2 for levels 0, 1).
inline std::uint8_t header_checksum(const unsigned char* bytes, std::size_t count) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += bytes[i];
    return static_cast<std::uint8_t>(sum);
}

// ---------------------------------------------------------------------------
// MS-DOS time stamp (local time): bits 0-4 seconds / 2, 5-10 minutes,
// 11-15 hours, 16-20 day, 21-24 month (1-12), 25-31 years since 1980.

// The stamp as Unix seconds through mktime; -1 when mktime fails.
inline std::int64_t dos_time_to_unix(std::uint32_t stamp) {
    std::tm t{};
    t.tm_sec = static_cast<int>((stamp & 0x1F) * 2);
    t.tm_min = static_cast<int>((stamp >> 5) & 0x3F);
    t.tm_hour = static_cast<int>((stamp >> 11) & 0x1F);
    t.tm_mday = static_cast<int>((stamp >> 16) & 0x1F);
    t.tm_mon = static_cast<int>((stamp >> 21) & 0x0F) - 1;
    t.tm_year = static_cast<int>(stamp >> 25) + 80;
    t.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&t));
}

// Unix seconds as a stamp of local time, in 32-bit arithmetic without a
// range check; 0 when the time cannot be broken down.
inline std::uint32_t unix_to_dos_time(std::int64_t seconds) {
    std::time_t value = static_cast<std::time_t>(seconds);
    std::tm broken{};
    if (localtime_r(&value, &broken) == nullptr)
        return 0;
    auto field = [](int v) { return static_cast<std::uint32_t>(v); };
    return (field(broken.tm_year - 80) << 25) + (field(broken.tm_mon + 1) << 21) +
           (field(broken.tm_mday) << 16) + (field(broken.tm_hour) << 11) +
           (field(broken.tm_min) << 5) + field(broken.tm_sec / 2);
}

}  // namespace zorv
