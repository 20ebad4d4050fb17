// Helpers of tests that build archive bytes by hand: little-endian fields,
// and a CRC-16 computed bit by bit, independent of the program's table.
#pragma once

#include <cstdint>
#include <string>

namespace zorv_test {

// `value` as `width` little-endian bytes.
inline std::string le(std::uint64_t value, int width) {
    std::string bytes;
    for (int i = 0; i < width; ++i)
        bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

// CRC-16/ARC (polynomial 0xA001, reflected), continuing from `crc`.
template <class Bytes>
std::uint16_t bitwise_crc16(const Bytes& bytes, std::uint16_t crc = 0) {
    for (auto byte : bytes) {
        crc ^= static_cast<unsigned char>(byte);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

}  // namespace zorv_test
