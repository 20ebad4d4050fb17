// CRC-16/ARC of member data and of level-2 and level-3 headers:
// reflected polynomial 0xA001, initial value 0, no final inversion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zorv {

extern std::array<std::uint16_t, 256> crc16_table;

void build_crc16_table();

inline std::uint16_t crc16_update(std::uint16_t crc, const void* bytes, std::size_t count) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < count; ++i)
        crc = static_cast<std::uint16_t>((crc >> 8) ^ crc16_table[(crc ^ p[i]) & 0xFF]);
    return crc;
}

}  // namespace zorv
