// The examples in examples/, built against the library, run on files made
// here and print what they should.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "api/api_support.h"
#include "support/scratch_directory.h"

namespace {

namespace fs = std::filesystem;
using namespace zorv_test;
using namespace zorv_test::api;

// Runs each example program through a shell, then checks its exit status, its output and the files
// it leaves. Inputs are written with the test builders, or as plain files, and expected sizes and
// checksums are computed by the same library calls, so no packed size is fixed in the tests. Paths
// are relative, so every test relies on the fixture for a working directory of its own.
struct run_result {
    int status;
    std::string out;
};

// Returns the standard output and exit status of the command; error output is included only if the
// command itself redirects it. A status of -1 means that the pipe could not be opened or that the
// shell did not exit normally.
run_result run(const std::string& command) {
    run_result result{-1, ""};
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    // The output is drained to its end before pclose, since closing early could break the pipe
    // under a program still writing.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.out.append(buffer, got);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Matches at the start of the text or just after a newline, so a phrase in the middle of a line
// does not count. A start that ends in a newline has to match the whole line.
bool has_line_starting(const std::string& text, const std::string& start) {
    return text.starts_with(start) || text.find("\n" + start) != std::string::npos;
}

class api_examples : public scratch_directory_test {};

TEST_F(api_examples, list_archive_lists_and_tests_each_member) {
    lzh::member bad = lzh::file("bad.txt", "stored");
    // A wrong checksum on otherwise good data should mark this member "(bad)" and turn the exit
    // status to 1, with the other members still listed.
    bad.crc = 0x1234;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the program opens it.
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

TEST_F(api_examples, extract_archive_extracts_and_refuses_a_name_that_leaves_the_directory) {
    // The climbing name comes last, so the members before it should already be extracted when it
    // is refused.
    std::ofstream("sample.lzh", std::ios::binary)
        << lzh::archive({compressed("a.txt", text_bytes(3000)), lzh::directory("d/"), lzh::file("d/b.txt", "bee\n"),
                         lzh::file("../escape.txt", "out\n")});
    fs::create_directory("out");
    const run_result result = run(std::string(ZORV_EXAMPLE_EXTRACT) + " sample.lzh out 2>&1");
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_TRUE(has_line_starting(result.out, "extracted a.txt\n")) << result.out;
    EXPECT_TRUE(has_line_starting(result.out, "extracted d/b.txt\n")) << result.out;
    EXPECT_TRUE(has_line_starting(result.out, "unsafe_path ../escape.txt: ")) << result.out;
    EXPECT_TRUE(file_bytes("out/a.txt") == text_bytes(3000));
    EXPECT_EQ(file_bytes("out/d/b.txt"), "bee\n");
    // The full listing of the scratch directory would show "escape.txt" beside "out" if the name
    // had been followed.
    EXPECT_EQ(names_in("."), (std::set<std::string>{"sample.lzh", "out", "out/a.txt", "out/d", "out/d/b.txt"}));
}

TEST_F(api_examples, create_archive_adds_files_and_trees_and_leaves_no_temporary_file) {
    fs::create_directory("d");
    std::ofstream("a.txt", std::ios::binary) << text_bytes(3000);
    std::ofstream("d/b.txt", std::ios::binary) << "bee\n";
    const run_result result = run(std::string(ZORV_EXAMPLE_CREATE) + " new.lzh a.txt d 2>&1");
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(names_in("."), (std::set<std::string>{"a.txt", "d", "d/b.txt", "new.lzh"}));

    std::map<std::string, std::string> members;
    const reader_ptr reader = new_reader();
    int status = zorv_reader_open_path(reader.get(), "new.lzh");
    const zorv_member* member = nullptr;
    // A failed open skips the loop, and a failed next ends it; either way the status reaches the
    // check below, where only ZORV_END passes.
    while (status == ZORV_OK && (status = zorv_reader_next(reader.get(), &member)) == ZORV_OK) {
        // The key joins name and method, as in "a.txt -lh5-", so one set comparison checks both.
        // Indexing also records directories, whose data stays empty.
        std::string& data = members[zorv_member_name(member) + std::string(" ") + zorv_member_method(member)];
        if (!zorv_member_is_directory(member)) {
            int read_status = ZORV_OK;
            data = read_member(reader.get(), 4096, &read_status);
            EXPECT_EQ(read_status, ZORV_END) << zorv_member_name(member);
        }
    }
    EXPECT_EQ(status, ZORV_END) << zorv_reader_message(reader.get());
    std::set<std::string> stored;
    for (const auto& [name, data] : members)
        stored.insert(name);
    // The four bytes of "d/b.txt" are expected stored, while the 3000 bytes of text are expected
    // compressed.
    EXPECT_EQ(stored, (std::set<std::string>{"a.txt -lh5-", "d/ -lhd-", "d/b.txt -lh0-"}));
    EXPECT_TRUE(members["a.txt -lh5-"] == text_bytes(3000));
    EXPECT_EQ(members["d/b.txt -lh0-"], "bee\n");
}

}  // namespace
