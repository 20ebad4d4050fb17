// The setters of the C API's options take what the engine can do and
// refuse the rest.
#include <gtest/gtest.h>

#include "zorv.h"

namespace {

TEST(api_options, setters_take_good_values_and_refuse_bad_ones) {
    zorv_options* options = zorv_options_new();
    ASSERT_NE(options, nullptr);
    // One row for each call: its label for the failure text, the status it returned and the status
    // wanted.
    struct setting {
        const char* what;
        int status;
        int expected;
    };
    // The setters run while this array is filled, in the order written, and all but the last row
    // work on the same options. A refused value therefore comes after accepted ones, and the
    // setters must go on working after a refusal.
    const setting settings[] = {
        {"archive sjis", zorv_options_set_archive_encoding(options, "sjis"), ZORV_OK},
        {"archive iconv name", zorv_options_set_archive_encoding(options, "CP932"), ZORV_OK},
        {"archive default", zorv_options_set_archive_encoding(options, nullptr), ZORV_OK},
        {"archive unknown", zorv_options_set_archive_encoding(options, "no-such-encoding"), ZORV_ERROR_ARGUMENT},
        {"system euc", zorv_options_set_system_encoding(options, "euc"), ZORV_OK},
        {"system empty", zorv_options_set_system_encoding(options, ""), ZORV_ERROR_ARGUMENT},
        {"method -lh7-", zorv_options_set_method(options, "-lh7-"), ZORV_OK},
        {"method -lh0-", zorv_options_set_method(options, "-lh0-"), ZORV_OK},
        {"method -lh4-", zorv_options_set_method(options, "-lh4-"), ZORV_ERROR_ARGUMENT},
        {"method null", zorv_options_set_method(options, nullptr), ZORV_ERROR_ARGUMENT},
        {"level 0", zorv_options_set_header_level(options, 0), ZORV_OK},
        {"level 3", zorv_options_set_header_level(options, 3), ZORV_ERROR_ARGUMENT},
        {"threads 4", zorv_options_set_threads(options, 4), ZORV_OK},
        {"threads -1", zorv_options_set_threads(options, -1), ZORV_ERROR_ARGUMENT},
        {"text mode", zorv_options_set_text_mode(options, 1), ZORV_OK},
        {"no options", zorv_options_set_text_mode(nullptr, 1), ZORV_ERROR_ARGUMENT},
    };
    // The calls are already made by now. EXPECT_EQ lets the loop go on after a wrong row, so one
    // run shows every setter that disagrees.
    for (const auto& s : settings)
        EXPECT_EQ(s.status, s.expected) << s.what;
    zorv_options_free(options);
    // Freeing null must do nothing, as with free().
    zorv_options_free(nullptr);
}

}  // namespace
