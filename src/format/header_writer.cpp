// Writing member headers of levels 0, 1 and 2.
//
// A header is built in a zeroed 4096-byte buffer through the builder's
// cursor, then its size fields and checksum or CRC are filled in and the
// whole header goes out in one write. Its length depends only on the name,
// the level, the Unix fields and the settings, never on the sizes, method
// or CRC, so the final header of a member overwrites the provisional one
// exactly.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/crc16.h"
#include "base/bounded_text.h"
#include "format/header.h"
#include "format/header_format.h"
#include "format/name_conversion.h"

namespace zorv {

namespace {

// A header being built: its buffer and the cursor in it.
class header_builder {
public:
    explicit header_builder(bool generic_format) : generic_(generic_format) {}
    // Builds the header for the path in its archive form; returns its
    // length. A level it cannot write ends the run.
    std::size_t build(member_header& header, const char* path, std::size_t length, reporter& reports);
    const unsigned char* bytes() const { return header_buffer; }

private:
    bool generic_;
    void put_byte(unsigned value);
    void put_u16(unsigned value);
    void put_u32(std::uint32_t value);
    void put_u64(std::uint64_t value);
    void put_bytes(const void* bytes, std::size_t count);
    void put_record(unsigned type, const void* payload, std::size_t length);
    std::size_t cursor_offset() const;
    void put_common_fields(const member_header& header, std::uint32_t time_field);
    unsigned char* put_size_record(const member_header& header);
    void write_unix_records(const member_header* header);
    std::size_t build_level0(const member_header& header, const char* path, std::size_t length);
    std::size_t build_level1(member_header& header, const char* path, std::size_t length);
    std::size_t build_level2(const member_header& header, const char* path, std::size_t length);

    unsigned char header_buffer[header_buffer_size] = {};
    header_cursor_state header_io;
};

void header_builder::put_byte(unsigned value) { *header_io.header_cursor++ = static_cast<unsigned char>(value); }

void header_builder::put_u16(unsigned value) {
    store_u16(header_io.header_cursor, static_cast<std::uint16_t>(value));
    header_io.header_cursor += 2;
}

void header_builder::put_u32(std::uint32_t value) {
    store_u32(header_io.header_cursor, value);
    header_io.header_cursor += 4;
}

void store_u64(unsigned char* p, std::uint64_t value) {
    store_u32(p, static_cast<std::uint32_t>(value));
    store_u32(p + 4, static_cast<std::uint32_t>(value >> 32));
}

void header_builder::put_u64(std::uint64_t value) {
    store_u64(header_io.header_cursor, value);
    header_io.header_cursor += 8;
}

void header_builder::put_bytes(const void* bytes, std::size_t count) {
    std::memcpy(header_io.header_cursor, bytes, count);
    header_io.header_cursor += count;
}

// A record of variable length: its size, its type and the payload.
void header_builder::put_record(unsigned type, const void* payload, std::size_t length) {
    put_u16(static_cast<unsigned>(length + 3));
    put_byte(type);
    put_bytes(payload, length);
}

std::size_t header_builder::cursor_offset() const { return static_cast<std::size_t>(header_io.offset()); }

std::uint32_t low_32_bits(std::int64_t value) { return static_cast<std::uint32_t>(value); }

// The fields at offsets 2 to 18 and the level at offset 20.
void header_builder::put_common_fields(const member_header& header, std::uint32_t time_field) {
    std::memcpy(header_buffer + offset_method, header.method, method_length);
    store_u32(header_buffer + offset_packed_size, low_32_bits(header.packed_size));
    store_u32(header_buffer + offset_original_size, low_32_bits(header.original_size));
    store_u32(header_buffer + offset_modified_time, time_field);
    header_buffer[offset_header_level] = header.header_level;
}

std::uint8_t written_os_id(bool generic_format) { return generic_format ? os_id_generic : os_id_unix; }

// A path in the archive's form, split after its last 0xFF separator.
struct split_path {
    const char* directory;
    std::size_t directory_length;
    const char* file;
    std::size_t file_length;
};

split_path split_after_last_separator(const char* path, std::size_t length) {
    std::size_t file_start = 0;
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(path[i]) == archive_separator)
            file_start = i + 1;
    return {path, file_start, path + file_start, length - file_start};
}

// The 64-bit size record, after the Unix records. Returns where its packed
// size lies, for level 1 to fill in once the chain's length is known.
unsigned char* header_builder::put_size_record(const member_header& header) {
    put_u16(ext_file_size_64_size);
    put_byte(ext_file_size_64);
    unsigned char* packed = header_io.header_cursor;
    put_u64(static_cast<std::uint64_t>(header.packed_size));
    put_u64(static_cast<std::uint64_t>(header.original_size));
    return packed;
}

std::size_t level0_limit(bool generic_format) {
    return static_cast<std::size_t>(generic_format ? level0_generic_path_limit : level0_path_limit);
}

// What does not fit is cut; prepare_stored_path has told of it.
std::size_t header_builder::build_level0(const member_header& header, const char* path, std::size_t length) {
    length = std::min(length, level0_limit(generic_));
    put_common_fields(header, unix_to_dos_time(header.modified_time));
    header_buffer[offset_attribute] = header.dos_attribute;
    header_buffer[offset_name_length] = static_cast<unsigned char>(length);
    header_io.header_cursor = header_buffer + offset_name;
    put_bytes(path, length);
    put_u16(header.data_crc);
    if (!generic_) {
        put_byte(os_id_unix);
        put_byte(0x00);  // minor version
        put_u32(low_32_bits(header.modified_time));
        put_u16(header.unix_mode);
        put_u16(header.unix_uid);
        put_u16(header.unix_gid);
    }
    const std::size_t s = cursor_offset() - 2;
    header_buffer[offset_header_size] = static_cast<unsigned char>(s);
    header_buffer[offset_checksum] = header_checksum(header_buffer + 2, s);
    return s + 2;
}

std::size_t header_builder::build_level1(member_header& header, const char* path, std::size_t length) {
    const split_path parts = split_after_last_separator(path, length);
    const bool long_name = parts.file_length > static_cast<std::size_t>(level1_base_name_limit);
    const std::size_t n = long_name ? 0 : parts.file_length;

    header_buffer[offset_attribute] = level1_reserved_byte;
    header_buffer[offset_name_length] = static_cast<unsigned char>(n);
    header_io.header_cursor = header_buffer + offset_name;
    put_bytes(parts.file, n);
    put_u16(header.data_crc);
    put_byte(written_os_id(generic_));

    // The chain: each record is preceded by its size, the first size being
    // the last field of the base part.
    if (long_name)
        put_record(ext_filename, parts.file, parts.file_length);
    if (parts.directory_length > 0)
        put_record(ext_directory, parts.directory, parts.directory_length);
    if (!generic_)
        write_unix_records(&header);
    unsigned char* record_packed_size = header.has_size_record ? put_size_record(header) : nullptr;
    put_u16(0);

    const std::size_t s = level1_fixed_size + n;
    const std::size_t chain_length = cursor_offset() - (s + 2);
    header.packed_size += static_cast<std::int64_t>(chain_length);
    put_common_fields(header, unix_to_dos_time(header.modified_time));
    // The 64-bit packed size counts the chain too, as the 32-bit field does.
    if (record_packed_size != nullptr)
        store_u64(record_packed_size, static_cast<std::uint64_t>(header.packed_size));
    header_buffer[offset_header_size] = static_cast<unsigned char>(s);
    header_buffer[offset_checksum] = header_checksum(header_buffer + 2, s);
    return s + 2 + chain_length;
}

std::size_t header_builder::build_level2(const member_header& header, const char* path, std::size_t length) {
    const split_path parts = split_after_last_separator(path, length);

    put_common_fields(header, low_32_bits(header.modified_time));
    header_buffer[offset_attribute] = level1_reserved_byte;
    store_u16(header_buffer + offset_level2_data_crc, static_cast<std::uint16_t>(header.data_crc));
    header_buffer[offset_level2_os_id] = written_os_id(generic_);
    header_io.header_cursor = header_buffer + offset_level2_first_size;

    put_u16(ext_header_crc_size);
    put_byte(ext_header_crc);
    unsigned char* crc_field = header_io.header_cursor;
    put_u16(0);  // the header CRC, once every other byte is in place
    put_record(ext_filename, parts.file, parts.file_length);
    if (parts.directory_length > 0)
        put_record(ext_directory, parts.directory, parts.directory_length);
    if (!generic_)
        write_unix_records(&header);
    if (header.has_size_record)
        put_size_record(header);
    put_u16(0);

    // A header whose size has a low byte of 0 would begin with what reads
    // as the end mark; one padding byte avoids that.
    std::size_t total = cursor_offset();
    if ((total & 0xFF) == 0) {
        put_byte(0x00);
        ++total;
    }
    store_u16(header_buffer + offset_level2_total_size, static_cast<std::uint16_t>(total));
    store_u16(crc_field, crc16_update(0, header_buffer, total));
    return total;
}

// Appends the Unix records (mode, ids, names, and for level 1 the time) at
// the cursor; used by levels 1 and 2 without generic format.
void header_builder::write_unix_records(const member_header* header) {
    put_u16(ext_unix_permission_size);
    put_byte(ext_unix_permission);
    put_u16(header->unix_mode);

    put_u16(ext_unix_ids_size);
    put_byte(ext_unix_ids);
    put_u16(header->unix_gid);
    put_u16(header->unix_uid);

    if (header->group_name[0] != '\0')
        put_record(ext_unix_group, header->group_name, std::strlen(header->group_name));
    if (header->user_name[0] != '\0')
        put_record(ext_unix_user, header->user_name, std::strlen(header->user_name));

    if (header->header_level == 1) {
        put_u16(ext_unix_time_size);
        put_byte(ext_unix_time);
        put_u32(low_32_bits(header->modified_time));
    }
}

std::size_t header_builder::build(member_header& header, const char* path, std::size_t length, reporter& reports) {
    header_io.start(header_buffer);
    switch (header.header_level) {
    case 0: return build_level0(header, path, length);
    case 1: return build_level1(header, path, length);
    case 2: return build_level2(header, path, length);
    default:
        reports.error("Unknown header (level %x)", static_cast<unsigned>(header.header_level));
        reports.end(1);
    }
}

}  // namespace

stored_path prepare_stored_path(member_header* header, const header_writing& how, name_converter& names) {
    reporter& reports = names.reports();
    stored_path stored{};
    stored.whole = true;
    char* path = stored.bytes;
    const int size = static_cast<int>(sizeof stored.bytes);

    if (is_symbolic_link(*header)) {
        if (char* bar = std::strchr(header->name, symlink_separator); bar != nullptr) {
            reports.error("symlink name \"%s\" contains '|' char. change it into '_'", header->name);
            *bar = '_';
            stored.whole = false;
        }
        if (bounded_format(path, sizeof stored.bytes, "%s|%s", header->name, header->link_target) == -1) {
            reports.error("file name is too long (%s -> %s)", header->name, header->link_target);
            stored.whole = false;
        }
    } else {
        bounded_copy(path, header->name, size);
    }

    const int from_code = how.names.system_code();
    const int to_code = how.names.archive_code();
    // A backslash is stored as it is, and read back as a separator.
    bool link = is_symbolic_link(*header);
    if (holds_backslash(header->name, from_code) || (link && holds_backslash(header->link_target, from_code))) {
        if (link)
            reports.warning("\"%s -> %s\" holds a backslash, which is read back as a directory separator: "
                           "it will not come back under its own name",
                           header->name, header->link_target);
        else
            reports.warning("\"%s\" holds a backslash, which is read back as a directory separator: "
                           "it will not come back under its own name",
                           header->name);
        stored.whole = false;
    }
    const char* to_separators = header->header_level == 0 ? "\\" : "\xff";
    const int case_mode = how.upper_case_names ? case_to_upper : case_unchanged;
    if (names.convert(path, static_cast<int>(std::strlen(path)), size, from_code, to_code, "/",
                            to_separators, case_mode, name_purpose::writing) == kanji_none)
        stored.whole = false;
    stored.length = std::strlen(path);
    // A conversion that grows the name may have cut it to the buffer.
    if (stored.length >= sizeof stored.bytes - 1)
        stored.whole = false;
    if (header->header_level == 0 && stored.length > level0_limit(how.generic_format)) {
        stored.too_long_for_level = true;
        stored.whole = false;
    }
    return stored;
}

void report_cut_path(const stored_path& path, reporter& reports) {
    if (path.too_long_for_level)
        reports.warning("the length of pathname \"%s\" is too long.", path.bytes);
}

void write_member_header(std::FILE* stream, member_header* header, const header_writing& how, name_converter& names) {
    const stored_path path = prepare_stored_path(header, how, names);
    report_cut_path(path, names.reports());
    write_member_header(stream, header, path, how, names.reports());
}

void write_member_header(std::FILE* stream, member_header* header, const stored_path& path, const header_writing& how,
                         reporter& reports) {
    header_builder builder(how.generic_format);
    const std::size_t total = builder.build(*header, path.bytes, path.length, reports);

    errno = 0;
    if (std::fwrite(builder.bytes(), 1, total, stream) != total)
        reports.fatal("Cannot write to temporary file");
}

}  // namespace zorv
