// Inputs the fuzz targets turned up, kept in tests/fuzz-inputs/ and replayed
// through the program: each with the outcome it must have, and every one
// through every reading command, which must end with status 0 or 1 and never
// by a signal (under the sanitizers, never with a report either).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cli/harness.h"

namespace zorv_test {
namespace {

namespace fs = std::filesystem;

fs::path input_dir() { return fs::path(ZORV_SOURCE_DIR) / "tests" / "fuzz-inputs"; }

std::string read_input(const std::string& name) {
    std::ifstream in(input_dir() / name, std::ios::binary);
    EXPECT_TRUE(in) << "missing " << (input_dir() / name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class fuzz_regression : public cli_test {};

TEST_F(fuzz_regression, each_input_ends_with_its_message) {
    struct row {
        const char* input;
        const char* err;
    };
    const row rows[] = {
        // An "-lz5-" member whose packed size runs past the end of the file:
        // the fatal message carried the error text of an earlier, unrelated
        // call (the terminal test of the progress line).
        {"lz5-data-cut-short.lzh", "Zorv: Fatal error: The archive \"arc.lzh\" ends inside the data of \"GPL1\"\n"},
        // A member whose packed size reaches past the end of the file: the
        // message carried the error text of the output path's look-up.
        {"data-past-the-end.lzh", "Zorv: Fatal error: The archive \"arc.lzh\" ends inside the data of \"\"\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.input);
        write_file("arc.lzh", read_input(r.input));
        run_result result = zorv({"t", "arc.lzh"});
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, r.err);
    }
}

// A directory record whose text begins with a zero byte: the test whether
// it ends in a separator read the byte before its buffer, and what it found
// there made the member "/x". The record names no directory.
TEST_F(fuzz_regression, an_empty_directory_record_names_no_directory) {
    write_file("arc.lzh", read_input("empty-directory-record.lzh"));
    run_result result = zorv({"lq", "arc.lzh"});
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_GE(result.out.size(), 3u);
    EXPECT_EQ(result.out.substr(result.out.size() - 3), " x\n") << result.out;
}

TEST_F(fuzz_regression, every_input_through_every_reading_command) {
    for (const fs::directory_entry& entry : fs::directory_iterator(input_dir())) {
        const std::string name = entry.path().filename().string();
        for (std::vector<std::string> args : {std::vector<std::string>{"l", "arc.lzh"}, {"vvv", "arc.lzh"},
                                              {"t", "arc.lzh"}, {"xf", "arc.lzh"}}) {
            SCOPED_TRACE(name + " " + args[0]);
            fs::remove_all(path("out"));
            fs::create_directory(path("out"));
            write_file("out/arc.lzh", read_input(name));
            run_options options;
            options.cwd = path("out");
            run_result result = zorv(args, options);
            EXPECT_EQ(result.signal, 0);
            EXPECT_TRUE(result.status == 0 || result.status == 1) << result.status << "\n" << result.err;
            for (const fs::directory_entry& outside : fs::directory_iterator(dir()))
                EXPECT_EQ(outside.path().filename(), "out") << "written outside the target";
        }
    }
}

}  // namespace
}  // namespace zorv_test
