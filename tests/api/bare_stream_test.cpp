// Bare method streams through the C API: what is compressed expands to the
// same bytes, and damaged or cut streams are errors of their own.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_support.h"
#include "zorv.h"

namespace {

using namespace zorv_test::api;

// Drives the one-call encoder and decoder over whole buffers in memory, with no archive or reader
// around them. Inputs come from the seeded generators of the support header, so a failure repeats
// with the same bytes. The tests go from round trips, through stored methods and refused
// arguments, to a failing callback and random input, and each pins the exact status or the set of
// statuses a caller may get.
struct round_trip_case {
    const char* method;
    std::string data;
};

TEST(bare_stream, compressed_data_expands_to_the_same_bytes) {
    const std::vector<round_trip_case> cases = {
        {"-lh5-", ""},
        {"-lh5-", "a"},
        {"-lh5-", text_bytes(300000)},
        {"-lh6-", text_bytes(100000, 2)},
        {"-lh7-", random_bytes(70000, 3)},
        {"-lh1-", text_bytes(50000, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " of " + std::to_string(c.data.size()) + " bytes");
        const std::string packed = compress(c.method, c.data);
        // The output buffer has exactly the original size, which is how the decoder is told how
        // much to expand.
        std::string expanded(c.data.size(), '\0');
        size_t consumed = 0;
        ASSERT_EQ(zorv_decode_stream(c.method, packed.data(), packed.size(), expanded.data(), expanded.size(),
                                     &consumed),
                  ZORV_OK);
        EXPECT_EQ(expanded, c.data);
        // The decoder may finish before the last packed byte, so only the upper bound is checked.
        EXPECT_LE(consumed, packed.size());
    }
    // Text compresses; random bytes are written whole, however long.
    EXPECT_LT(compress("-lh5-", text_bytes(300000)).size(), 150000u);
    EXPECT_GT(compress("-lh7-", random_bytes(70000, 3)).size(), 70000u);
}

// For these methods the packed form is the data itself, so the same bytes serve as input and as
// expected output.
TEST(bare_stream, stored_methods_copy) {
    const std::string data = "stored bytes";
    std::string out(data.size(), '\0');
    for (const char* method : {"-lh0-", "-lz4-", "-pm0-"}) {
        EXPECT_EQ(zorv_decode_stream(method, data.data(), data.size(), out.data(), out.size(), nullptr), ZORV_OK);
        EXPECT_EQ(out, data);
    }
}

TEST(bare_stream, bad_streams_and_arguments_are_errors) {
    const std::string data = text_bytes(20000);
    const std::string packed = compress("-lh5-", data);
    std::string out(data.size(), '\0');
    struct error_case {
        const char* what;
        const char* method;
        std::string packed;
        int status;
    };
    // An identifier that is unknown or malformed is an argument error, while "-lhd-" is a known
    // one that has no data to decode, hence the method error. The cut stream is a valid prefix
    // that runs out before the 20000 bytes are made.
    const std::vector<error_case> cases = {
        {"cut in half", "-lh5-", packed.substr(0, packed.size() / 2), ZORV_ERROR_TRUNCATED},
        {"garbage", "-lh5-", std::string(64, '\xff'), ZORV_ERROR_DATA},
        {"no method", "-xx9-", packed, ZORV_ERROR_ARGUMENT},
        {"not a method identifier", "lh5", packed, ZORV_ERROR_ARGUMENT},
        {"directories have no data", "-lhd-", packed, ZORV_ERROR_METHOD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(zorv_decode_stream(c.method, c.packed.data(), c.packed.size(), out.data(), out.size(), nullptr),
                  c.status);
    }
    std::string sink;
    // The random-stream test below decodes "-lh2-", but the encoder does not offer it, so this is
    // a method error and not an argument error.
    EXPECT_EQ(zorv_encode_stream("-lh2-", data.data(), data.size(), append_to, &sink, nullptr), ZORV_ERROR_METHOD);
    EXPECT_EQ(zorv_encode_stream("-lh5-", data.data(), data.size(), nullptr, nullptr, nullptr), ZORV_ERROR_ARGUMENT);
    EXPECT_EQ(zorv_decode_stream(nullptr, packed.data(), packed.size(), out.data(), out.size(), nullptr),
              ZORV_ERROR_ARGUMENT);
}

TEST(bare_stream, a_failing_write_callback_stops_the_encoder) {
    const std::string data = random_bytes(200000);
    int calls = 0;
    // The lambda captures nothing, so that it converts to the plain function pointer the C API
    // takes; the counter travels through the user pointer.
    auto refuse = [](void* user, const void*, size_t) {
        ++*static_cast<int*>(user);
        return -1;
    };
    EXPECT_EQ(zorv_encode_stream("-lh5-", data.data(), data.size(), refuse, &calls, nullptr), ZORV_ERROR_CALLBACK);
    // One call in all shows that after a refusal the encoder neither retries nor flushes what is
    // left.
    EXPECT_EQ(calls, 1);
}

// Whatever the bytes, every method's decoder gives a status and the process
// goes on.
TEST(bare_stream, random_streams_of_every_method_end_in_a_status) {
    const char* const methods[] = {"-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-", "-lh6-", "-lh7-",
                                   "-lhx-", "-lzs-", "-lz5-", "-pm2-"};
    std::string out(4096, '\0');
    for (unsigned seed = 1; seed <= 40; ++seed) {
        // The lengths run from 101 bytes for seed 1 to 1544 for seed 40.
        const std::string packed = random_bytes(64 + seed * 37, seed);
        for (const char* method : methods) {
            const int status = zorv_decode_stream(method, packed.data(), packed.size(), out.data(), out.size(), nullptr);
            // An argument or method error fails here too, so each method listed above must be one
            // the decoder accepts.
            EXPECT_TRUE(status == ZORV_OK || status == ZORV_ERROR_DATA || status == ZORV_ERROR_TRUNCATED)
                << method << " seed " << seed << ": " << zorv_status_name(status);
        }
    }
}

}  // namespace
