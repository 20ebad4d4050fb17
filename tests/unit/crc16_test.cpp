#include "base/crc16.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace zorv {
namespace {

// The tables are the compiler's: a caller needs no start-up.
static_assert(crc16_table[1] == 0xC0C1 && crc16_table[128] == 0xA001);
static_assert(crc16_slices[1][1] == static_cast<std::uint16_t>((0xC0C1 >> 8) ^ crc16_table[0xC1]));

TEST(crc16, check_value_of_the_nine_digits) {
    EXPECT_EQ(crc16_update(0, "123456789", 9), 0xBB3D);
    EXPECT_EQ(crc16_update(0, "", 0), 0);
    // Running in two pieces gives the same result as one.
    EXPECT_EQ(crc16_update(crc16_update(0, "1234", 4), "56789", 5), 0xBB3D);
}

// The updates of long runs (by tables, or by folding where the processor
// multiplies without carries) agree with the one of a byte at a time, for
// every length around the points where they take over and from any start.
TEST(crc16, long_runs_agree_with_the_bytewise_update) {
    std::mt19937 random(7);
    std::vector<unsigned char> data(70000);
    for (auto& byte : data)
        byte = static_cast<unsigned char>(random());
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 300; ++length)
        lengths.push_back(length);
    for (std::size_t length : {1000, 4099, 65536, 69990})
        lengths.push_back(length);
    for (std::size_t start = 0; start < 4; ++start) {
        for (std::size_t length : lengths) {
            std::uint16_t expected = 0x1D0F;
            for (std::size_t i = start; i < start + length; ++i)
                expected = static_cast<std::uint16_t>((expected >> 8) ^ crc16_table[(expected ^ data[i]) & 0xFF]);
            EXPECT_EQ(crc16_update(0x1D0F, data.data() + start, length), expected)
                << "start " << start << ", length " << length;
        }
    }
}

}  // namespace
}  // namespace zorv
