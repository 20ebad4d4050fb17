// The sample archives of the older methods ("-lh1-", "-lz5-" and any other
// of them present): extracted and tested by zorv, checked against their
// manifest.
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <set>
#include <utility>

#include "cli/extract_support.h"
#include "support/manifest.h"
#include "support/sha256.h"

namespace zorv_test {
namespace {

// The members of the older methods listed in MANIFEST.tsv.
std::vector<manifest_row> older_method_members() {
    static const std::set<std::string> older = {"-lh1-", "-lh2-", "-lh3-", "-lzs-", "-lz5-", "-pm2-"};
    std::vector<manifest_row> members;
    for (manifest_row& row : read_manifest(fixture_dir()))
        if (older.count(row.method) != 0)
            members.push_back(std::move(row));
    return members;
}

using old_methods_fixtures = extract_test;

TEST_F(old_methods_fixtures, extract_to_the_manifest_and_test_clean) {
    REQUIRE_FIXTURES();
    auto members = older_method_members();
    ASSERT_GE(members.size(), 3u);
    for (const auto& m : members) {
        SCOPED_TRACE(m.archive);
        std::string archive = (fixture_dir() / m.archive).string();
        std::string out = "out-" + m.archive;
        std::filesystem::create_directory(path(out));
        run_result x = zorv({"x", archive}, in_directory(path(out)));
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(x.err, "");
        EXPECT_EQ(sha256_hex(read_file(out + "/" + m.member)), m.sha256);

        run_result t = zorv({"t", archive});
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.err, "");
        EXPECT_TRUE(contains(t.out, m.member + "\t- Tested  ")) << t.out;
    }
}

// An "-lz5-" member that copies its whole initial dictionary out, position
// 0 first: the first 18 positions are zero bytes. zorv and, when it is
// installed, unar (a black box here) both find the CRC of those bytes.
TEST_F(old_methods_fixtures, an_lz5_member_copies_out_its_initial_dictionary) {
    std::string expected(18, '\0');
    for (int value = 0; value < 256; ++value)
        expected += std::string(13, static_cast<char>(value));
    for (int value = 0; value < 256; ++value)
        expected += static_cast<char>(value);
    for (int value = 255; value >= 0; --value)
        expected += static_cast<char>(value);
    expected += std::string(128, '\0') + std::string(110, ' ');
    // Matches of 18 bytes (the last of 10) a whole dictionary back, under
    // flag bytes of 0: each copies the bytes where the output stands.
    std::string packed;
    for (int at = 0, items = 0; at < 4096; at += 18, ++items) {
        const int length = std::min(18, 4096 - at);
        const int stored = (at - 18) & 0xFFF;
        if (items % 8 == 0)
            packed += '\0';
        packed += static_cast<char>(stored & 0xFF);
        packed += static_cast<char>(((stored >> 4) & 0xF0) | (length - 3));
    }
    lzh::member m = lzh::file("PATTERN.BIN", packed);
    m.method = "-lz5-";
    m.original_size = 4096;
    m.crc = bitwise_crc16(expected);
    write_archive({m});

    run_result t = zorv({"t", "arc.lzh"});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "");
    run_result x = zorv({"xq", "arc.lzh"});
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_TRUE(read_file("PATTERN.BIN") == expected);

    if (std::system("command -v unar >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unar is not installed";
    std::filesystem::create_directory(path("unar-out"));
    const std::string command = "unar -q -f -D -o '" + path("unar-out").string() + "' '" + path("arc.lzh").string() +
                                "' >'" + path("unar.log").string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << read_file("unar.log");
    EXPECT_TRUE(read_file("unar-out/PATTERN.BIN") == expected) << read_file("unar.log");
}

}  // namespace
}  // namespace zorv_test
