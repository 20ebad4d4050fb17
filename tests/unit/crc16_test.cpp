#include "frontend/crc16.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(crc16, check_value_of_the_nine_digits) {
    build_crc16_table();
    EXPECT_EQ(crc16_update(0, "123456789", 9), 0xBB3D);
    EXPECT_EQ(crc16_update(0, "", 0), 0);
    // Running in two pieces gives the same result as one.
    EXPECT_EQ(crc16_update(crc16_update(0, "1234", 4), "56789", 5), 0xBB3D);
}

}  // namespace
}  // namespace zorv
