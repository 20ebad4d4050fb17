// CRC-16/ARC of member data and of level-2 and level-3 headers:
// reflected polynomial 0xA001, initial value 0, no final inversion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zorv {

extern std::array<std::uint16_t, 256> crc16_table;
// crc16_slices[k][b]: crc16_table[b] carried on over k more zero bytes, for
// the update of sixteen bytes at a time.
extern std::array<std::array<std::uint16_t, 256>, 16> crc16_slices;

void build_crc16_table();

// The update of long runs of bytes: sixteen bytes at a time, by tables or,
// where the processor has carry-less multiplication, by folding.
std::uint16_t crc16_update_sliced(std::uint16_t crc, const unsigned char* p, std::size_t count);

inline std::uint16_t crc16_update(std::uint16_t crc, const void* bytes, std::size_t count) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    if (count >= 64)
        return crc16_update_sliced(crc, p, count);
    for (std::size_t i = 0; i < count; ++i)
        crc = static_cast<std::uint16_t>((crc >> 8) ^ crc16_table[(crc ^ p[i]) & 0xFF]);
    return crc;
}

}  // namespace zorv
