// Version, statuses and outcomes of the C API.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "zorv.h"

namespace {

TEST(api_handle, version_is_the_headers) {
    // The library's functions are compared with the macros this test was compiled with, so a
    // header and a library of different versions fail here.
    EXPECT_STREQ(zorv_version(), ZORV_VERSION_STRING);
    EXPECT_EQ(zorv_version_number(), static_cast<unsigned>(ZORV_VERSION_NUMBER));
    EXPECT_EQ(ZORV_VERSION_NUMBER, 10200);
}

TEST(api_handle, every_status_and_outcome_has_a_name_of_its_own) {
    std::set<std::string> names;
    // insert().second is false for a name already in the set, so two statuses that share a name
    // fail.
    for (int status = ZORV_ERROR_NO_MEMBER; status <= ZORV_END; ++status)
        EXPECT_TRUE(names.insert(zorv_status_name(status)).second) << status;
    EXPECT_STREQ(zorv_status_name(ZORV_ERROR_CRC), "crc_error");
    EXPECT_STREQ(zorv_status_name(-99), "unknown");
    // Emptied because outcomes are compared only with each other.
    names.clear();
    for (int outcome = ZORV_OUTCOME_OK; outcome <= ZORV_OUTCOME_FAILED; ++outcome)
        EXPECT_TRUE(names.insert(zorv_outcome_name(outcome)).second) << outcome;
    EXPECT_STREQ(zorv_outcome_name(ZORV_OUTCOME_SKIPPED_EXISTING), "skipped_existing");
    EXPECT_STREQ(zorv_outcome_name(42), "unknown");
}

}  // namespace
