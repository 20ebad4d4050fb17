// The examples in examples/, built against the library, run on files made
// here and print what they should.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "api/api_support.h"
#include "support/scratch_directory.h"

namespace {

using namespace zorv_test;
using namespace zorv_test::api;

struct run_result {
    int status;
    std::string out;
};

run_result run(const std::string& command) {
    run_result result{-1, ""};
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.out.append(buffer, got);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class api_examples : public scratch_directory_test {};

TEST_F(api_examples, list_archive_lists_and_tests_each_member) {
    lzh::member bad = lzh::file("bad.txt", "stored");
    bad.crc = 0x1234;
    std::ofstream("sample.lzh", std::ios::binary)
        << lzh::archive({lzh::directory("d/"), compressed("d/words.txt", text_bytes(1000)), bad});
    const run_result result = run(std::string(ZORV_EXAMPLE_LIST) + " sample.lzh 2>/dev/null");
    EXPECT_EQ(result.status, 1);
    char words[128];
    std::snprintf(words, sizeof words, "%10d %10zu -lh5- %04x d/words.txt\n", 1000,
                  compress("-lh5-", text_bytes(1000)).size(), bitwise_crc16(text_bytes(1000)));
    EXPECT_EQ(result.out, "         0          0 -lhd- 0000 d/\n" + std::string(words) +
                              "         6          6 -lh0- 1234 bad.txt (bad)\n");
}

TEST_F(api_examples, stream_round_trip_gives_the_same_bytes) {
    std::ofstream("words.txt", std::ios::binary) << text_bytes(100000);
    const run_result result = run(std::string(ZORV_EXAMPLE_STREAM) + " words.txt");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "100000 bytes, " + std::to_string(compress("-lh5-", text_bytes(100000)).size()) +
                              " packed, the same after expanding\n");
}

}  // namespace
