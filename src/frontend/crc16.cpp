#include "crc16.h"

namespace zorv {

std::array<std::uint16_t, 256> crc16_table{};
std::array<std::array<std::uint16_t, 256>, 16> crc16_slices{};

void build_crc16_table() {
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = i;
        for (int round = 0; round < 8; ++round)
            r = (r & 1) ? (r >> 1) ^ 0xA001 : r >> 1;
        crc16_table[i] = static_cast<std::uint16_t>(r);
    }
    crc16_slices[0] = crc16_table;
    for (std::size_t k = 1; k < crc16_slices.size(); ++k) {
        for (unsigned i = 0; i < 256; ++i) {
            std::uint16_t c = crc16_slices[k - 1][i];
            crc16_slices[k][i] = static_cast<std::uint16_t>((c >> 8) ^ crc16_table[c & 0xFF]);
        }
    }
}

std::uint16_t crc16_update_sliced(std::uint16_t crc, const unsigned char* p, std::size_t count) {
    const auto& t = crc16_slices;
    unsigned c = crc;
    // The CRC's two bytes meet the first two data bytes; each byte then
    // contributes its table entry carried over the bytes after it.
    for (; count >= 16; count -= 16, p += 16) {
        c ^= p[0] | (unsigned{p[1]} << 8);
        c = (t[15][c & 0xFF] ^ t[14][c >> 8] ^ t[13][p[2]] ^ t[12][p[3]]) ^
            (t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]]) ^
            (t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]]) ^
            (t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]]);
    }
    for (; count > 0; --count, ++p)
        c = (c >> 8) ^ crc16_table[(c ^ *p) & 0xFF];
    return static_cast<std::uint16_t>(c);
}

}  // namespace zorv
