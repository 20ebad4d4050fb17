#include "crc16.h"

namespace zorv {

std::array<std::uint16_t, 256> crc16_table{};

void build_crc16_table() {
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = i;
        for (int round = 0; round < 8; ++round)
            r = (r & 1) ? (r >> 1) ^ 0xA001 : r >> 1;
        crc16_table[i] = static_cast<std::uint16_t>(r);
    }
}

}  // namespace zorv
