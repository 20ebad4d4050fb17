// Checks of a member header held in memory, for the search through a whole
// file: the same layout rules as the reader, applied to bytes that may be
// anything, without reading a stream or reporting.
//
// A header passes when the reader would take it without any error: the
// method's outline and the level, the checksum (levels 0 and 1) or the
// header CRC when the header has one (levels 2 and 3), and sizes that agree
// with each other: the base part, every extended header, the total size and
// its padding, and packed and original sizes that are not negative. Where the
// reader takes odd shapes (fields past a short base part, record sizes
// shorter than their own fields), the check is stricter and refuses them.

#include <cstring>

#include "base/crc16.h"
#include "format/header.h"
#include "format/header_format.h"

namespace zorv {

namespace {

// What the walk of an extended-header chain found.
struct chain_facts {
    std::int64_t length = 0;  // the sum of the record sizes
    bool crc_present = false;
    std::uint16_t stored_crc = 0;
    bool has_size_record = false;
    std::uint64_t packed_size = 0;
    std::uint64_t original_size = 0;
};

bool method_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Where the reader takes the next size in a record of `type` of `size`
// bytes: right after the payload of the fixed-layout types, else at the end.
long next_size_position(unsigned type, long size, long width) {
    switch (type) {
    case ext_dos_attribute: return 1 + 2;
    case ext_windows_time: return 1 + 24;
    case ext_file_size_64: return 1 + 16;
    case ext_unix_permission: return 1 + 2;
    case ext_unix_ids: return 1 + 4;
    case ext_unix_time: return 1 + 4;
    default: return size - width;
    }
}

// Walks the chain that starts at `start` with a first record of `first`
// bytes, extending *crc (when not null) as the reader does. Sets *needed and
// returns incomplete when a record lies past the bytes available.
header_check_result walk_chain(const unsigned char* bytes, std::size_t available, std::size_t start,
                               std::uint32_t first, long width, std::uint16_t* crc, chain_facts* chain,
                               std::size_t* needed) {
    // One record as the reader holds it: bytes past its size read as zero
    // (the fixed fields and a next size end within 32 bytes of its start).
    unsigned char record[max_extended_header_size + 32];
    std::size_t position = start;
    std::uint32_t size = first;
    chain->length = first;
    while (size != 0) {
        if (size > static_cast<std::uint32_t>(max_extended_header_size) || size < static_cast<std::uint32_t>(width) + 1)
            return header_check_result::invalid;
        if (position + size > available) {
            *needed = position + size;
            return header_check_result::incomplete;
        }
        std::memcpy(record, bytes + position, size);
        std::memset(record + size, 0, sizeof record - max_extended_header_size);
        unsigned type = record[0];
        if (type == ext_header_crc) {
            if (size < static_cast<std::uint32_t>(width) + 3)
                return header_check_result::invalid;  // no room for the CRC itself
            chain->crc_present = true;
            chain->stored_crc = load_u16(record + 1);
            record[1] = 0;
            record[2] = 0;
        } else if (type == ext_file_size_64) {
            chain->has_size_record = true;
            chain->packed_size = static_cast<std::uint64_t>(load_u32(record + 1)) |
                                 static_cast<std::uint64_t>(load_u32(record + 5)) << 32;
            chain->original_size = static_cast<std::uint64_t>(load_u32(record + 9)) |
                                   static_cast<std::uint64_t>(load_u32(record + 13)) << 32;
        }
        if (crc != nullptr)
            *crc = crc16_update(*crc, record, size);
        const unsigned char* next = record + next_size_position(type, static_cast<long>(size), width);
        position += size;
        size = width == small_size_field_width ? load_u16(next) : load_u32(next);
        chain->length += size;
    }
    return header_check_result::valid;
}

// The sizes of an accepted header: neither may be negative as the reader
// keeps them (signed 64-bit).
header_check_result finish(std::uint64_t header_size, std::uint64_t packed, std::uint64_t original,
                           header_check_facts* facts) {
    if (static_cast<std::int64_t>(packed) < 0 || static_cast<std::int64_t>(original) < 0)
        return header_check_result::invalid;
    facts->header_size = header_size;
    facts->packed_size = static_cast<std::int64_t>(packed);
    return header_check_result::valid;
}

header_check_result incomplete(std::size_t needed, header_check_facts* facts) {
    facts->needed = needed;
    return header_check_result::incomplete;
}

header_check_result check_small_header(const unsigned char* b, std::size_t available, int level,
                                       header_check_facts* facts) {
    unsigned s = b[offset_header_size];
    if (s < static_cast<unsigned>(min_small_header_size))
        return header_check_result::invalid;
    if (available < s + 2u)
        return incomplete(s + 2u, facts);
    if (header_checksum(b + offset_method, s) != b[offset_checksum])
        return header_check_result::invalid;
    unsigned n = b[offset_name_length];
    int rest = static_cast<int>(s) + 2 - static_cast<int>(n);
    std::uint64_t packed = load_u32(b + offset_packed_size);
    std::uint64_t original = load_u32(b + offset_original_size);
    if (level == 0) {
        if (rest != level0_rest_oldest && rest < level0_rest_crc)
            return header_check_result::invalid;
        return finish(s + 2u, packed, original, facts);
    }
    // Level 1: the data CRC, the system and the first size must lie inside
    // the base part.
    if (s < level1_fixed_size + n)
        return header_check_result::invalid;
    chain_facts chain;
    header_check_result result = walk_chain(b, available, s + 2u, load_u16(b + s), small_size_field_width,
                                            nullptr, &chain, &facts->needed);
    if (result != header_check_result::valid)
        return result;
    if (chain.has_size_record) {
        packed = chain.packed_size;
        original = chain.original_size;
    }
    packed -= static_cast<std::uint64_t>(chain.length);
    return finish(s + 2u + static_cast<std::uint64_t>(chain.length), packed, original, facts);
}

header_check_result check_large_header(const unsigned char* b, std::size_t available, int level,
                                       header_check_facts* facts) {
    const std::size_t base = level == 2 ? level2_base_size : level3_base_size;
    if (available < base)
        return incomplete(base, facts);
    long width = small_size_field_width;
    std::uint32_t total;
    std::uint32_t first;
    if (level == 2) {
        total = load_u16(b + offset_level2_total_size);
        first = load_u16(b + offset_level2_first_size);
    } else {
        width = load_u16(b + offset_level3_width);
        if (width != small_size_field_width && width != large_size_field_width)
            return header_check_result::invalid;
        total = load_u32(b + offset_level3_total_size);
        first = load_u32(b + offset_level3_first_size);
    }
    if (total < base)
        return header_check_result::invalid;
    std::uint16_t crc = crc16_update(0, b, base);
    chain_facts chain;
    header_check_result result = walk_chain(b, available, base, first, width, &crc, &chain, &facts->needed);
    if (result != header_check_result::valid)
        return result;
    auto spare = static_cast<std::uint32_t>(total - base - static_cast<std::uint64_t>(chain.length));
    // The level-2 headers of an OS-9 archiver: two short, no CRC record; the
    // header ends where its chain ends.
    if (level == 2 && spare == static_cast<std::uint32_t>(-2) && !chain.crc_present) {
        total = static_cast<std::uint32_t>(base + static_cast<std::uint64_t>(chain.length));
        spare = 0;
    }
    if (spare != 0 && !(level == 2 && spare == 1))
        return header_check_result::invalid;
    if (spare == 1) {
        std::size_t padding = base + static_cast<std::size_t>(chain.length);
        if (available <= padding)
            return incomplete(padding + 1, facts);
        crc = crc16_update(crc, b + padding, 1);
    }
    if (chain.crc_present && crc != chain.stored_crc)
        return header_check_result::invalid;
    std::uint64_t packed = chain.has_size_record ? chain.packed_size : load_u32(b + offset_packed_size);
    std::uint64_t original = chain.has_size_record ? chain.original_size : load_u32(b + offset_original_size);
    return finish(total, packed, original, facts);
}

}  // namespace

bool has_method_outline(const unsigned char* bytes) {
    const unsigned char* m = bytes + offset_method;
    return m[0] == '-' && (m[1] == 'l' || m[1] == 'p') && method_letter(m[2]) && method_letter(m[3]) &&
           m[4] == '-';
}

header_check_result check_member_header(const unsigned char* bytes, std::size_t available,
                                        header_check_facts* facts) {
    if (available < static_cast<std::size_t>(header_prefix_size))
        return incomplete(header_prefix_size, facts);
    if (bytes[0] == 0 || !has_method_outline(bytes))
        return header_check_result::invalid;
    int level = bytes[offset_header_level];
    facts->level = level;
    switch (level) {
    case 0:
    case 1: return check_small_header(bytes, available, level, facts);
    case 2:
    case 3: return check_large_header(bytes, available, level, facts);
    default: return header_check_result::invalid;
    }
}

}  // namespace zorv
