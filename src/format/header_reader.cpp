// Reading member headers of levels 0 to 3 into a member_header.
//
// Each header part (the base part, then every extended header) is read into
// a zeroed 4096-byte buffer of the archive's header_reader and its fields are
// taken through the reader's cursor; every field read is checked against the
// buffer's bounds.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/crc16.h"
#include "format/header.h"
#include "format/header_format.h"
#include "base/bounded_text.h"
#include "format/name_conversion.h"

namespace zorv {

namespace {

bool printable_ascii(unsigned char c) { return c < 0x80 && std::isprint(c); }

// Reads `count` bytes into the current buffer at `offset`; false when the
// stream ends first.
bool read_bytes(std::FILE* stream, unsigned char* buffer, long offset, long count) {
    return std::fread(buffer + offset, 1, static_cast<std::size_t>(count), stream) ==
           static_cast<std::size_t>(count);
}

// OS-9 ('K' for OS-9/68K, 'X' for OS-9000) keeps attributes where Unix
// keeps its mode.
bool is_os9_system(std::uint8_t os_id) { return os_id == 'K' || os_id == 'X'; }

// Whether a directory record (in the archive's form) ends in a separator.
bool closes_with_separator(const member_header& header, const char* directory, std::size_t length) {
    auto last = static_cast<unsigned char>(directory[length - 1]);
    return last == archive_separator || last == '\\' || (header.os_id == 'm' && (last == '/' || last == ':'));
}

void set_default_owner(member_header* header) {
    header->unix_mode = default_unix_mode;
    header->unix_uid = 0;
    header->unix_gid = 0;
}

}  // namespace

header_reader::header_reader(const header_reading& how, name_converter& names)
    : how_(how), names_(names), reports_(&names.reports()) {}

void header_reader::check_count(long count) {
    if (count < 0) {
        reports_->error("Invalid header: %d", static_cast<int>(count));
        reports_->end(1);
    }
}

void header_reader::trace_prefix(long offset, long width) {
    std::fprintf(how_.trace, "%02d %2d: ", static_cast<int>(offset), static_cast<int>(width));
}

void header_reader::trace_line(const char* text) {
    if (tracing())
        std::fprintf(how_.trace, "%s\n", text);
}

// A packed size below 0 (a level-1 field smaller than its chain, or a 64-bit
// record beyond any file offset) would move a reader backwards.
bool header_reader::packed_size_valid(const member_header* header) {
    if (header->packed_size >= 0)
        return true;
    reports_->error("Invalid header size (Tarnix file ?)");
    return false;
}

unsigned char* header_reader::buffer_end() {
    return header_io.header_buffer_start +
           static_cast<std::ptrdiff_t>(header_io.header_buffer_units) * header_buffer_size;
}

// Moves the cursor by `count` bytes. A cursor that would go beyond the end of
// the buffer stops just past it: the next field read there is out of bounds
// either way.
void header_reader::advance_cursor(long count) {
    long room = static_cast<long>(buffer_end() - header_io.header_cursor);
    header_io.header_cursor += count < room ? count : room;
}

// The next byte at the cursor, or the end of the run when it lies outside
// the current buffer.
unsigned char header_reader::take_checked_byte() {
    if (!header_io.in_bounds(header_io.header_cursor)) {
        reports_->error("Invalid header");
        reports_->end(1);
    }
    return *header_io.header_cursor++;
}

std::uint64_t header_reader::read_header_value(int width) {
    long offset = header_io.offset();
    std::uint64_t value = 0;
    const unsigned char* field = header_io.header_cursor;
    if (width > 0 && header_io.in_bounds(field) && buffer_end() - field >= width) {
        // The whole field lies in the buffer: no byte needs its own check.
        for (int i = 0; i < width; ++i)
            value |= static_cast<std::uint64_t>(field[i]) << (8 * i);
        header_io.header_cursor += width;
    } else {
        for (int i = 0; i < width; ++i)
            value |= static_cast<std::uint64_t>(take_checked_byte()) << (8 * i);
    }
    if (tracing())
        trace_prefix(offset, width);
    return value;
}

unsigned header_reader::read_header_byte() {
    auto c = static_cast<unsigned char>(read_header_value(1));
    if (tracing()) {
        if (std::isprint(c) && (MB_CUR_MAX == 1 || c < 0x80))
            std::fprintf(how_.trace, "%d(0x%02x) '%c'\n", c, c, c);
        else
            std::fprintf(how_.trace, "%d(0x%02x)\n", c, c);
    }
    return c;
}

std::uint16_t header_reader::read_header_u16() {
    auto value = static_cast<std::uint16_t>(read_header_value(2));
    if (tracing())
        std::fprintf(how_.trace, "%d(0x%04x)\n", value, value);
    return value;
}

std::uint32_t header_reader::read_header_u32() {
    auto value = static_cast<std::uint32_t>(read_header_value(4));
    if (tracing())
        std::fprintf(how_.trace, "%ld(0x%08lx)\n", static_cast<long>(value), static_cast<unsigned long>(value));
    return value;
}

std::uint64_t header_reader::read_header_u64() {
    std::uint64_t value = read_header_value(8);
    if (tracing())
        std::fprintf(how_.trace, "%lld(%#016llx)\n", static_cast<long long>(value), static_cast<unsigned long long>(value));
    return value;
}

// Copies min(length, capacity) bytes to dst and moves the cursor over all
// `length` bytes; returns the number copied. The caller terminates dst.
long header_reader::read_header_string(char* dst, long length, long capacity) {
    check_count(length);
    long copied = length < capacity ? length : capacity;
    const unsigned char* source = header_io.header_cursor;
    if (copied > 0 && (!header_io.in_bounds(source) || !header_io.in_bounds(source + copied - 1))) {
        reports_->error("Invalid header");
        reports_->end(1);
    }
    if (tracing()) {
        std::fprintf(how_.trace, "%02d %2d: \"", static_cast<int>(header_io.offset()), static_cast<int>(length));
        for (long i = 0; i < copied; ++i) {
            if (source[i] == '\\')
                std::fputs("\\\\", how_.trace);  // so that the escapes stay unambiguous
            else if (printable_ascii(source[i]))
                std::fputc(source[i], how_.trace);
            else
                std::fprintf(how_.trace, "\\x%02x", source[i]);
        }
        std::fprintf(how_.trace, "\"\n");
    }
    if (copied > 0)
        std::memcpy(dst, source, static_cast<std::size_t>(copied));
    advance_cursor(length);
    return copied;
}

void header_reader::skip_header_bytes(long count) {
    check_count(count);
    if (count == 0)
        return;
    if (!tracing()) {
        advance_cursor(count);
        return;
    }
    long offset = header_io.offset();
    // Check every byte before the line is printed.
    const unsigned char* first = header_io.header_cursor;
    for (long i = 0; i < count; ++i)
        take_checked_byte();
    trace_prefix(offset, count);
    for (long i = 0; i < count; ++i)
        std::fprintf(how_.trace, "0x%02x ", first[i]);
    std::fprintf(how_.trace, "... ignored\n");
}

// Fields at offsets 2 to 20, the same place in every level.
void header_reader::read_common_fields(member_header* header, bool dos_time) {
    read_header_string(header->method, method_length, method_length);
    header->packed_size = read_header_u32();
    header->original_size = read_header_u32();
    std::uint32_t time = read_header_u32();
    header->modified_time = dos_time ? dos_time_to_unix(time) : static_cast<std::int64_t>(time);
    header->time_from_dos_stamp = dos_time ? 1 : 0;
    header->dos_time_stamp = dos_time ? time : 0;
    header->dos_attribute = static_cast<std::uint8_t>(read_header_byte());
    header->header_level = static_cast<std::uint8_t>(read_header_byte());
}

// The base-part name of levels 0 and 1; returns N. Amiga archivers store a
// file note after a zero byte in the field: it is read into the comment,
// never into the name.
int header_reader::read_base_name(member_header* header) {
    int n = static_cast<int>(read_header_byte());
    long name_length = n;
    const unsigned char* field = header_io.header_cursor;
    if (header_io.in_bounds(field)) {
        long room = static_cast<long>(buffer_end() - field);
        if (const void* zero = std::memchr(field, 0, static_cast<std::size_t>(std::min(name_length, room))))
            name_length = static_cast<const unsigned char*>(zero) - field;
    }
    long copied = read_header_string(header->name, name_length, member_name_size - 1);
    header->name[copied] = '\0';
    if (name_length < n) {
        read_header_byte();  // the zero byte
        long note_length = n - name_length - 1;
        if (note_length > 0) {
            trace_line("     < file note >");
            copied = read_header_string(header->comment, note_length, member_comment_size - 1);
            header->comment[copied] = '\0';
        }
    }
    return n;
}

// The data CRC and the system identifier, which follow the name in level 1
// and the common fields in levels 2 and 3.
void header_reader::read_data_crc_and_os_id(member_header* header) {
    header->has_data_crc = 1;
    header->data_crc = read_header_u16();
    header->os_id = static_cast<std::uint8_t>(read_header_byte());
}

// Levels 0 and 1 begin alike: S, the checksum, the rest of the base part,
// then the common fields and the name. Returns S and sets *name_length to N,
// or returns -1 after a reported error.
int header_reader::read_small_base(std::FILE* stream, member_header* header, int* name_length) {
    header->size_field_width = small_size_field_width;
    int s = static_cast<int>(read_header_byte());
    header->header_size = static_cast<std::uint64_t>(s);
    unsigned checksum = read_header_byte();
    if (s < min_small_header_size) {
        reports_->error("Invalid header size (Tarnix file ?)");
        return -1;
    }
    if (!read_base_bytes(stream, header_prefix_size, s - (min_small_header_size - 1))) {
        reports_->error("Invalid header (Tarnix file ?)");
        return -1;
    }
    if (header_checksum(base_buffer + offset_method, static_cast<std::size_t>(s)) != checksum) {
        reports_->error("Checksum error (Tarnix file?)");
        return -1;
    }
    read_common_fields(header, true);
    *name_length = read_base_name(header);
    set_default_owner(header);
    return s;
}

// Levels 2 and 3 go on alike after their first two bytes: the rest of the
// base part, the common fields, the data CRC and the system identifier.
// False after a reported error.
bool header_reader::read_large_base(std::FILE* stream, member_header* header, long base_size) {
    if (!read_base_bytes(stream, header_prefix_size, base_size - header_prefix_size)) {
        reports_->error("Invalid header (Tarnix file ?)");
        return false;
    }
    read_common_fields(header, false);
    set_default_owner(header);
    read_data_crc_and_os_id(header);
    return true;
}

int header_reader::read_level0(std::FILE* stream, member_header* header) {
    int n = 0;
    int s = read_small_base(stream, header, &n);
    if (s < 0)
        return 0;
    int rest = s + 2 - n;
    if (rest >= level0_rest_crc) {
        header->has_data_crc = 1;
        header->data_crc = read_header_u16();
        if (rest > level0_rest_crc) {
            header->os_id = static_cast<std::uint8_t>(read_header_byte());
            if (header->os_id == os_id_unix && rest >= level0_rest_unix) {
                read_header_byte();  // minor version
                header->modified_time = read_header_u32();
                header->time_from_dos_stamp = 0;
                header->unix_mode = read_header_u16();
                header->unix_uid = read_header_u16();
                header->unix_gid = read_header_u16();
                header->has_unix_mode = 1;
                skip_header_bytes(rest - level0_rest_unix);
            } else if (is_os9_system(header->os_id) && rest >= level0_rest_os9) {
                // The OS-9 form: two times of that system's own (not used),
                // then the attributes where Unix has its mode, uid and gid.
                read_header_byte();  // minor version
                read_header_u32();
                read_header_u32();
                header->unix_mode = read_header_u16();
                header->unix_uid = read_header_u16();
                header->unix_gid = read_header_u16();
                header->has_unix_mode = 1;
                skip_header_bytes(rest - level0_rest_os9);
            } else {
                if (header->os_id == os_id_unix)
                    header->os_id = 0;  // too short for the Unix extension
                skip_header_bytes(rest - (level0_rest_crc + 1));
            }
        }
    } else if (rest == level0_rest_oldest) {
        header->os_id = 0;
        header->has_data_crc = 0;
    } else {
        reports_->error("Unkonwn header (zorv file?)");
        reports_->end(1);
    }
    header->header_size = static_cast<std::uint64_t>(s) + 2;
    return 1;
}

int header_reader::read_level1(std::FILE* stream, member_header* header) {
    int n = 0;
    int s = read_small_base(stream, header, &n);
    if (s < 0)
        return 0;
    read_data_crc_and_os_id(header);
    if (s + 2 - n >= level1_rest_extra)
        skip_header_bytes(s - n - level1_fixed_size);
    std::uint32_t first_size = read_header_u16();
    std::int64_t chain = read_extended_headers(stream, header, first_size, nullptr);
    if (chain < 0)
        return 0;
    header->packed_size -= chain;
    header->header_size = static_cast<std::uint64_t>(s) + 2 + static_cast<std::uint64_t>(chain);
    return packed_size_valid(header) ? 1 : 0;
}

// The last checks of a level-2 or level-3 header: its packed size, then its
// CRC, whose error still lets the member be read. Returns the status.
int header_reader::check_large_header(const member_header* header, std::uint16_t crc) {
    if (!packed_size_valid(header))
        return 0;
    if (header_crc_present && crc != header->header_crc)
        reports_->error("header CRC error");
    return 1;
}

int header_reader::read_level2(std::FILE* stream, member_header* header) {
    header->size_field_width = small_size_field_width;
    std::uint32_t total = read_header_u16();
    header->header_size = total;
    if (total < level2_base_size) {
        reports_->error("Invalid header size (Tarnix file ?)");
        return 0;
    }
    if (!read_large_base(stream, header, level2_base_size))
        return 0;
    std::uint32_t first_size = read_header_u16();
    std::uint16_t crc = crc16_update(0, base_buffer, level2_base_size);
    std::int64_t chain = read_extended_headers(stream, header, first_size, &crc);
    if (chain < 0)
        return 0;
    auto padding = static_cast<std::uint32_t>(total - level2_base_size - static_cast<std::uint64_t>(chain));
    // An OS-9 archiver writes a size two short of the base part and the
    // chain, and no header CRC record: its header ends where the chain
    // (whose own sizes agree) ends.
    if (padding == static_cast<std::uint32_t>(-2) && !header_crc_present) {
        header->header_size = level2_base_size + static_cast<std::uint64_t>(chain);
        padding = 0;
    }
    if (padding != 0 && padding != 1) {
        reports_->error("Invalid header size (padding: %d)", static_cast<std::int32_t>(padding));
        return 0;
    }
    if (padding == 1) {
        int c = std::getc(stream);
        if (c == EOF) {
            reports_->error("Invalid header (Zorv file ?)");
            return 0;
        }
        unsigned char byte = static_cast<unsigned char>(c);
        crc = crc16_update(crc, &byte, 1);
    }
    return check_large_header(header, crc);
}

int header_reader::read_level3(std::FILE* stream, member_header* header) {
    header->size_field_width = read_header_u16();
    if (!read_large_base(stream, header, level3_base_size))
        return 0;
    std::uint32_t total = read_header_u32();
    header->header_size = total;
    if (total < level3_base_size) {
        reports_->error("Invalid header size (Tarnix file ?)");
        return 0;
    }
    std::uint32_t first_size = read_header_u32();
    std::uint16_t crc = crc16_update(0, base_buffer, level3_base_size);
    std::int64_t chain = read_extended_headers(stream, header, first_size, &crc);
    if (chain < 0)
        return 0;
    auto difference = static_cast<std::uint32_t>(total - level3_base_size - static_cast<std::uint64_t>(chain));
    if (difference != 0) {
        reports_->error("Invalid header size (padding: %d)", static_cast<std::int32_t>(difference));
        return 0;
    }
    return check_large_header(header, crc);
}

// A name, or a part of one, in the local conventions chosen by the system
// that made it; returns the encoding it was taken in.
int header_reader::convert_read_text(const member_header* header, char* text, int capacity) {
    static const char common_from[] = "\xff\\";
    static const char common_to[] = "//";
    static const char mac_from[] = "\xff/:\\";
    static const char mac_to[] = "/://";
    int from = names_.encodings().archive_code();
    int to = names_.encodings().system_code();
    const char* from_separators = common_from;
    const char* to_separators = common_to;
    int case_mode = case_unchanged;
    switch (header->os_id) {
    case 'm':
        from_separators = mac_from;
        to_separators = mac_to;
        break;
    case 'A': case 'H': case 'J': case 'K': case 'U': case 'X':
        break;
    default:
        if (how_.lower_case_names)
            case_mode = case_to_lower;
        break;
    }
    const name_purpose purpose =
        names_.encodings().archive == kanji_none ? name_purpose::reading_default_encoding : name_purpose::plain;
    return names_.convert(text, static_cast<int>(std::strlen(text)), capacity, from, to, from_separators,
                          to_separators, case_mode, purpose);
}

void header_reader::convert_read_name(member_header* header) {
    header->name_encoding = convert_read_text(header, header->name, member_name_size);
}

// The file note in the local encoding; what does not convert keeps its
// bytes, without a report: the note is not a name that a file gets.
void header_reader::convert_comment(member_header* header) {
    if (header->comment[0] == '\0')
        return;
    names_.convert(header->comment, static_cast<int>(std::strlen(header->comment)), member_comment_size,
                   names_.encodings().archive_code(), names_.encodings().system_code(), "/", "/", case_unchanged, name_purpose::note);
}

namespace {

// Appends the UTF-8 form of code point c to out (capacity bytes and a
// terminator kept free) at *length; false when it does not fit.
bool append_utf8(char* out, int capacity, int* length, std::uint32_t c) {
    char bytes[4];
    int count;
    if (c < 0x80) {
        bytes[0] = static_cast<char>(c);
        count = 1;
    } else if (c < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (c >> 6));
        bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
        count = 2;
    } else if (c < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (c >> 12));
        bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
        count = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0 | (c >> 18));
        bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
        count = 4;
    }
    if (*length + count > capacity - 1)
        return false;
    std::memcpy(out + *length, bytes, static_cast<std::size_t>(count));
    *length += count;
    return true;
}

// Decodes a UTF-16LE name record into UTF-8 at out (capacity bytes,
// terminated), up to its end or a U+0000. U+FFFF, which the directory
// record puts after each component as the other records put 0xFF, and '\'
// become '/'. A name longer than out holds is cut between characters.
// False when the record is not well formed UTF-16: an odd length or a
// surrogate without its pair.
bool decode_utf16_name(const unsigned char* bytes, long length, char* out, int capacity) {
    int written = 0;
    bool fits = true;
    out[0] = '\0';
    if (length % 2 != 0)
        return false;
    for (long i = 0; i < length; i += 2) {
        std::uint32_t c = load_u16(bytes + i);
        if (c == 0)
            break;
        if (c >= 0xDC00 && c <= 0xDFFF)
            return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            std::uint32_t low = i + 3 < length ? load_u16(bytes + i + 2) : 0;
            if (low < 0xDC00 || low > 0xDFFF)
                return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (c == 0xFFFF || c == '\\') {
            c = '/';
        }
        fits = fits && append_utf8(out, capacity, &written, c);
    }
    out[written] = '\0';
    return true;
}

bool has_method(const member_header& header, const char* method) {
    return std::memcmp(header.method, method, method_length) == 0;
}

// Some archivers store an empty directory as a stored member of size 0
// whose name ends in a separator: no file can have that name, so it is a
// directory.
void take_stored_directory(member_header* header) {
    std::size_t length = std::strlen(header->name);
    if (length == 0 || header->name[length - 1] != '/' || !has_method(*header, method_stored) ||
        header->original_size != 0 || header->packed_size != 0)
        return;
    std::memcpy(header->method, method_directory, method_length);
    if ((header->unix_mode & unix_type_mask) == unix_regular_type)
        header->unix_mode = static_cast<std::uint16_t>((header->unix_mode & ~unix_type_mask) | unix_directory_type);
}

// The Unix permission bits (read 4, write 2, execute 1) of three OS-9
// attribute bits (read 1, write 2, execute 4).
unsigned os9_to_unix_bits(unsigned bits) { return (bits & 1u) << 2 | (bits & 2u) | (bits & 4u) >> 2; }

// An OS-9 member's kind comes from its method ("-lhd-" a directory, any
// other a regular file, never a link), its permissions from its attributes:
// the owner's bits (0 to 2) for the owner, the public ones (3 to 5) for
// group and others, never a set-id or sticky bit. Without attributes it
// gets those of rw-rw-rw- for a file and rwxrwxrwx for a directory.
void take_os9_attributes(member_header* header) {
    const bool directory = has_method(*header, method_directory);
    header->os9_attributes = header->has_unix_mode ? static_cast<std::uint8_t>(header->unix_mode & 0xFF)
                             : directory           ? os9_default_directory_attributes
                                                   : os9_default_file_attributes;
    const unsigned owner = os9_to_unix_bits(header->os9_attributes & 7u);
    const unsigned everyone = os9_to_unix_bits((header->os9_attributes >> 3) & 7u);
    header->unix_mode = static_cast<std::uint16_t>((directory ? unix_directory_type : unix_regular_type) |
                                                   owner << 6 | everyone << 3 | everyone);
}

}  // namespace

std::int64_t header_reader::read_extended_headers(std::FILE* stream, member_header* header,
                                                 std::uint32_t first_size, std::uint16_t* crc) {
    if (header->header_level == 0 || first_size == 0)
        return 0;
    directory[0] = '\0';
    long directory_length = 0;
    const long width = header->size_field_width;
    std::uint32_t size = first_size;
    std::int64_t total = first_size;
    while (size != 0) {
        trace_line("---");
        header_io.start(record_buffer);
        std::memset(record_buffer, 0, static_cast<std::size_t>(record_dirty));
        if (size > static_cast<std::uint32_t>(max_extended_header_size)) {
            reports_->error("header size (%ld) too large.", static_cast<long>(size));
            reports_->end(1);
        }
        record_dirty = static_cast<long>(size);
        if (!read_bytes(stream, record_buffer, 0, size)) {
            reports_->error("Invalid header (Zorv file ?)");
            return -1;
        }
        const long payload = static_cast<long>(size) - width - 1;
        unsigned type = read_header_byte();
        header->extended_types[type / 8] |= static_cast<std::uint8_t>(1u << (type % 8));
        if (const char* label = extended_header_label(type); label != nullptr && tracing())
            std::fprintf(how_.trace, "     %s\n", label);
        switch (type) {
        case ext_header_crc:
            header_crc_present = true;
            header->header_crc = read_header_u16();
            record_buffer[1] = 0;
            record_buffer[2] = 0;
            skip_header_bytes(payload - 2);
            break;
        case ext_filename: {
            long length = read_header_string(header->name, payload, member_name_size - 1);
            header->name[length] = '\0';
            header->name_record = ext_filename;
            break;
        }
        case ext_directory:
            directory_length = read_header_string(directory, payload, member_name_size - 1);
            directory[directory_length] = '\0';
            header->directory_record = ext_directory;
            break;
        case ext_utf16_filename:
            utf16_name_length = read_header_string(reinterpret_cast<char*>(utf16_name), payload, header_buffer_size);
            break;
        case ext_utf16_directory:
            utf16_directory_length =
                read_header_string(reinterpret_cast<char*>(utf16_directory), payload, header_buffer_size);
            break;
        case ext_dos_attribute:
            header->dos_attribute = static_cast<std::uint8_t>(read_header_u16());
            break;
        case ext_windows_time:
            skip_header_bytes(8);  // creation time
            if (header->header_level < 2) {
                std::uint64_t low = read_header_u32();
                std::uint64_t high = read_header_u32();
                header->modified_time = static_cast<std::int64_t>(((high << 32) + low - filetime_unix_epoch) /
                                                                  filetime_units_per_second);
                header->time_from_dos_stamp = 0;
            } else {
                skip_header_bytes(8);
            }
            skip_header_bytes(8);  // last-access time
            break;
        case ext_file_size_64:
            header->packed_size = static_cast<std::int64_t>(read_header_u64());
            header->original_size = static_cast<std::int64_t>(read_header_u64());
            break;
        case ext_code_page:
            if (payload >= 4) {
                header->code_page = read_header_u32();
                header->has_code_page = 1;
                skip_header_bytes(payload - 4);
            } else {
                skip_header_bytes(payload);
            }
            break;
        case ext_unix_permission:
            header->unix_mode = read_header_u16();
            header->has_unix_mode = 1;
            break;
        case ext_unix_ids:
            header->unix_gid = read_header_u16();
            header->unix_uid = read_header_u16();
            break;
        case ext_unix_group: {
            long length = read_header_string(header->group_name, payload, owner_name_size - 1);
            header->group_name[length] = '\0';
            break;
        }
        case ext_unix_user: {
            long length = read_header_string(header->user_name, payload, owner_name_size - 1);
            header->user_name[length] = '\0';
            break;
        }
        case ext_unix_time:
            header->modified_time = read_header_u32();
            header->time_from_dos_stamp = 0;
            break;
        default:
            if (how_.warn_unknown_records)
                reports_->warning("unknown extended header 0x%02x", type);
            skip_header_bytes(payload);
            break;
        }
        if (crc != nullptr)
            *crc = crc16_update(*crc, record_buffer, size);
        // Fixed-layout records have their next size right after their payload.
        size = width == small_size_field_width ? read_header_u16() : read_header_u32();
        total += size;
    }
    if (directory_length != 0) {
        std::size_t dir_length = std::strlen(directory);
        // Some archivers leave out the separator that should close the
        // directory part; the name still begins a component of its own. A
        // record whose text is empty (it begins with a zero byte) names no
        // directory and has nothing to close.
        if (dir_length != 0 && !closes_with_separator(*header, directory, dir_length) &&
            dir_length + 1 < static_cast<std::size_t>(member_name_size)) {
            directory[dir_length++] = static_cast<char>(archive_separator);
            directory[dir_length] = '\0';
        }
        std::size_t name_length = std::strlen(header->name);
        if (dir_length + name_length >= static_cast<std::size_t>(member_name_size)) {
            reports_->warning("the length of pathname \"%s%s\" is too long.", directory, header->name);
            name_length = member_name_size - 1 - dir_length;
            header->name[name_length] = '\0';
        }
        std::memcpy(joined, directory, dir_length);
        std::memcpy(joined + dir_length, header->name, name_length + 1);
        std::memcpy(header->name, joined, dir_length + name_length + 1);
        joined_directory_length = static_cast<long>(dir_length);
    }
    if (header->directory_record != 0 && joined_directory_length == 0)
        header->directory_record = 0;  // a record without text names no directory
    return total;
}

// Windows archivers write the name in UTF-16LE too (0x44 for the last
// component, 0x45 for the directory part), beside a 0x01 that holds it in
// the code page with '_' for what that lacks, or alone. A well formed UTF-16
// record gives its part of the name, in the system's encoding; the other
// part comes from the other records, converted as any name. One that is not
// well formed is left for the other records, with a warning.
void header_reader::take_utf16_names(member_header* header) {
    if (utf16_name_length < 0 && utf16_directory_length < 0)
        return;
    char file[member_name_size];
    char folder[member_name_size];
    bool file_taken = utf16_name_length > 0 && decode_utf16_name(utf16_name, utf16_name_length, file, member_name_size);
    bool folder_taken = utf16_directory_length > 0 &&
                        decode_utf16_name(utf16_directory, utf16_directory_length, folder, member_name_size);
    if (utf16_name_length > 0 && !file_taken)
        reports_->warning("the UTF-16 file name of \"%s\" is not well formed; it is not used", header->name);
    if (utf16_directory_length > 0 && !folder_taken)
        reports_->warning("the UTF-16 directory name of \"%s\" is not well formed; it is not used", header->name);
    file_taken = file_taken && file[0] != '\0';
    folder_taken = folder_taken && folder[0] != '\0';
    if (!file_taken && !folder_taken)
        return;
    const int to = names_.encodings().system_code();
    // A part from UTF-16 is UTF-8 so far; one from the stored path is
    // converted as the whole name was.
    auto from_utf8 = [this, to](char* text) {
        if (to == kanji_utf8)
            return kanji_utf8;
        return names_.convert(text, static_cast<int>(std::strlen(text)), member_name_size, kanji_utf8, to, "/",
                                   "/", case_unchanged) == kanji_none
                   ? kanji_none
                   : kanji_utf8;
    };
    const long split = std::min(joined_directory_length, static_cast<long>(header->stored_name_length));
    bool folder_failed = false;
    int encoding;
    if (folder_taken) {
        std::size_t length = std::strlen(folder);
        if (folder[length - 1] != '/' && length + 1 < sizeof folder) {
            folder[length] = '/';
            folder[length + 1] = '\0';
        }
        folder_failed = from_utf8(folder) == kanji_none;
        header->directory_record = ext_utf16_directory;
    } else {
        std::memcpy(folder, header->stored_name, static_cast<std::size_t>(split));
        folder[split] = '\0';
        folder_failed = convert_read_text(header, folder, member_name_size) == kanji_none;
    }
    if (file_taken) {
        encoding = from_utf8(file) == kanji_none ? kanji_none : kanji_utf8;
        header->name_record = ext_utf16_filename;
    } else {
        std::size_t length = static_cast<std::size_t>(header->stored_name_length - split);
        std::memcpy(file, header->stored_name + split, length);
        file[length] = '\0';
        encoding = convert_read_text(header, file, member_name_size);
    }
    std::size_t folder_length = std::strlen(folder);
    std::size_t file_length = std::strlen(file);
    if (folder_length + file_length >= static_cast<std::size_t>(member_name_size)) {
        reports_->warning("the length of pathname \"%s%s\" is too long.", folder, file);
        file_length = member_name_size - 1 - folder_length;
    }
    std::memcpy(header->name, folder, folder_length);
    std::memcpy(header->name + folder_length, file, file_length);
    header->name[folder_length + file_length] = '\0';
    header->name_encoding = folder_failed ? kanji_none : encoding;
}

// Reads count bytes of the base part at offset in base_buffer.
bool header_reader::read_base_bytes(std::FILE* stream, long offset, long count) {
    base_dirty = std::max(base_dirty, offset + count);
    return read_bytes(stream, base_buffer, offset, count);
}

int header_reader::read_member_header(std::FILE* stream, member_header* header) {
    clear_member_header(*header);
    std::memset(base_buffer, 0, static_cast<std::size_t>(base_dirty));
    base_dirty = 1;
    header_io.start(base_buffer);
    header_crc_present = false;
    joined_directory_length = 0;
    utf16_name_length = -1;
    utf16_directory_length = -1;

    int first = std::getc(stream);
    if (first == EOF || first == 0)
        return 0;
    base_buffer[0] = static_cast<unsigned char>(first);
    if (!read_base_bytes(stream, 1, header_prefix_size - 1)) {
        reports_->error("Invalid header (Tarnix file ?)");
        return 0;
    }

    int status = 0;
    unsigned level = base_buffer[offset_header_level];
    switch (level) {
    case 0: status = read_level0(stream, header); break;
    case 1: status = read_level1(stream, header); break;
    case 2: status = read_level2(stream, header); break;
    case 3: status = read_level3(stream, header); break;
    default:
        reports_->error("read header (level %x) is unknown", level);
        return 0;
    }
    if (status == 0)
        return 0;

    // Some archivers mark a stored member whose name ends in 0xFF as a
    // directory only by that name.
    std::size_t length = std::strlen(header->name);
    if (header->os_id == 'A' && length > 0 && static_cast<unsigned char>(header->name[length - 1]) == 0xFF &&
        has_method(*header, method_stored))
        std::memcpy(header->method, method_directory, method_length);

    std::memcpy(header->stored_name, header->name, length);
    header->stored_name_length = static_cast<int>(length);
    convert_read_name(header);
    take_utf16_names(header);
    convert_comment(header);
    take_stored_directory(header);
    if (is_os9_system(header->os_id))
        take_os9_attributes(header);

    if (is_symbolic_link(*header)) {
        char* bar = std::strchr(header->name, symlink_separator);
        if (bar == nullptr) {
            reports_->error("unknown symlink name \"%s\"", header->name);
        } else {
            *bar = '\0';
            bounded_copy(header->link_target, bar + 1, member_name_size);
        }
    }
    return 1;
}

}  // namespace zorv
