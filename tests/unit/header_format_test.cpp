/*
 * Checks that packed 32-bit DOS stamps and Unix seconds convert into each other exactly, and that
 * a record type without a label gives null.
 */
#include "format/header_format.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace zorv {
namespace {

class header_format : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected seconds hold for UTC; tzset makes the C library take up the changed TZ.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(header_format, dos_time_stamp_both_ways) {
    struct row {
        // Years count from 1980 and seconds are halved: 20 in the top bits is 2000, 28 in the
        // lowest is 56 seconds.
        std::uint32_t stamp;
        std::int64_t seconds;
    };
    // 1980-01-01 00:00:00, 2000-02-29 12:34:56, 2107-12-31 23:59:58.
    const row rows[] = {
        {(1u << 21) | (1u << 16), 315532800},
        {(20u << 25) | (2u << 21) | (29u << 16) | (12u << 11) | (34u << 5) | 28u, 951827696},
        {(127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u, 4354819198},
    };
    for (const row& r : rows) {
        EXPECT_EQ(dos_time_to_unix(r.stamp), r.seconds) << std::hex << r.stamp;
        EXPECT_EQ(unix_to_dos_time(r.seconds), r.stamp) << r.seconds;
    }
    // Odd seconds are truncated to the even second below.
    EXPECT_EQ(unix_to_dos_time(951827697), rows[1].stamp);
}

TEST_F(header_format, labels_of_known_record_types) {
    EXPECT_STREQ(extended_header_label(ext_header_crc), "< header crc >");
    EXPECT_STREQ(extended_header_label(ext_unix_time), "< UNIX last modifed time (time_t) >");
    EXPECT_EQ(extended_header_label(0x03), nullptr);
    EXPECT_EQ(extended_header_label(0xFF), nullptr);
}

}  // namespace
}  // namespace zorv
