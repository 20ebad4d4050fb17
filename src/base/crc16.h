// CRC-16/ARC of member data and of level-2 and level-3 headers:
// reflected polynomial 0xA001, initial value 0, no final inversion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zorv {

namespace crc16_detail {

constexpr std::array<std::uint16_t, 256> make_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = i;
        for (int round = 0; round < 8; ++round)
            r = (r & 1) ? (r >> 1) ^ 0xA001 : r >> 1;
        table[i] = static_cast<std::uint16_t>(r);
    }
    return table;
}

}  // namespace crc16_detail

// The byte-at-a-time table, made by the compiler.
inline constexpr std::array<std::uint16_t, 256> crc16_table = crc16_detail::make_table();

// crc16_slices[k][b]: crc16_table[b] carried on over k more zero bytes, for
// the update of sixteen bytes at a time.
inline constexpr std::array<std::array<std::uint16_t, 256>, 16> crc16_slices = [] {
    std::array<std::array<std::uint16_t, 256>, 16> slices{};
    slices[0] = crc16_table;
    for (std::size_t k = 1; k < slices.size(); ++k) {
        for (unsigned i = 0; i < 256; ++i) {
            std::uint16_t c = slices[k - 1][i];
            slices[k][i] = static_cast<std::uint16_t>((c >> 8) ^ crc16_table[c & 0xFF]);
        }
    }
    return slices;
}();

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
