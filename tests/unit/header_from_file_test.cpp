/*
 * Checks how a path and its lstat status become a member header: the tidied name, the link target,
 * the attributes and the choice of a 64-bit size record. The fixture resets the settings and works
 * two levels deep in a scratch directory, where the tests make real files and call build, which
 * captures stderr so that warnings can be compared as text. Tests that need unusual sizes, owners
 * or paths alter a real status or pair it with a path that does not exist. The size limits are
 * also checked directly, without files.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "header_test_support.h"

#include "cli/settings.h"
#include "format/header.h"
#include "support/scratch_directory.h"

namespace zorv {
namespace {
using zorv_test::header_from_file;

namespace fs = std::filesystem;

// Each test runs in <temp>/d1/d2, so that "../x" and "../../x" name real
// files too.
class header_from_file_test : public zorv_test::scratch_directory_test {
protected:
    void SetUp() override {
        // The settings are global to the process, so a header level or text mode set by one test
        // would otherwise carry over into the next.
        reset_settings();
        scratch_directory_test::SetUp();
        // A fatal assertion leaves just the function it is in, so a failure inside the base SetUp
        // has to be asked for here.
        if (HasFatalFailure())
            return;
        fs::create_directories(scratch() / "d1" / "d2");
        fs::current_path(scratch() / "d1" / "d2");
    }

    static void make_file(const fs::path& path, const std::string& bytes = "data") {
        if (path.has_parent_path())
            fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of the statement, so the bytes are in the file
        // before a later lstat reads its size.
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // header_from_file on `path` after lstat; the warnings go to `warnings`.
    member_header build(const std::string& path, std::string* warnings = nullptr) {
        struct stat status;
        // ASSERT_EQ cannot be used in a function that returns a value, since its failure path is a
        // plain return.
        EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
        return build(path, status, warnings);
    }
    // Takes the status from the caller, so a test can claim a size of 5 GiB without making such a
    // file.
    static member_header build(const std::string& path, const struct stat& status,
                               std::string* warnings = nullptr) {
        member_header header;
        ::testing::internal::CaptureStderr();
        header_from_file(path.c_str(), &status, &header);
        // The capture is ended even when no warnings were asked for: gtest allows one capturer of
        // stderr at a time.
        std::string err = ::testing::internal::GetCapturedStderr();
        if (warnings != nullptr)
            *warnings = err;
        return header;
    }
};

// The warning is compared with the whole of stderr, so an empty string also proves that nothing
// was printed.
struct name_case {
    const char* path;  // relative to <temp>/d1/d2
    bool directory;    // the entry at the path is a directory
    const char* name;
    const char* warning;  // "" for none
};

TEST_F(header_from_file_test, member_names_lose_leading_parents_and_are_tidied) {
    make_file(scratch() / "x");
    make_file(scratch() / "d1" / "x");
    make_file("b");
    fs::create_directories("a");
    make_file("..foo/x");
    make_file("x..");
    make_file(".../x");
    make_file("a/b");

    // The cut falls after the last ".." that is a whole component, so "..foo/x", "x.." and ".../x"
    // stay. It takes one slash along: "..//x" keeps the second and gives "/x". A leading "./" goes
    // without a warning.
    const name_case cases[] = {
        {"../x", false, "x", "Zorv: Warning: Removing leading `../' from member name.\n"},
        {"a/../b", false, "b", "Zorv: Warning: Removing leading `a/../' from member name.\n"},
        {"../../x", false, "x", "Zorv: Warning: Removing leading `../../' from member name.\n"},
        // ".." and "a/.." are directories: the name "." gets its '/'.
        {"..", true, "./", "Zorv: Warning: Removing leading `..' from member name.\n"},
        {"a/..", true, "./", "Zorv: Warning: Removing leading `a/..' from member name.\n"},
        {"..foo/x", false, "..foo/x", ""},
        {"x..", false, "x..", ""},
        {".../x", false, ".../x", ""},
        {"./a//b", false, "a/b", ""},
        {"..//x", false, "/x", "Zorv: Warning: Removing leading `../' from member name.\n"},
        {"a/.", true, "a/./", ""},
        {".", true, "./", ""},
        {"./", true, "./", ""},
        {"a", true, "a/", ""},
        {"a/", true, "a/", ""},
        {"a//", true, "a/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string warnings;
        member_header header = build(c.path, &warnings);
        EXPECT_STREQ(header.name, c.name);
        EXPECT_EQ(warnings, c.warning);
        EXPECT_EQ(std::memcmp(header.method, c.directory ? "-lhd-" : "-lh0-", 5), 0);
    }
}

TEST_F(header_from_file_test, absolute_paths_stay_absolute_with_single_slashes) {
    make_file(scratch() / "x");
    // The scratch directory is something like /tmp/zorv-unit-XXXXXX; double
    // every '/'.
    std::string doubled;
    for (char c : scratch().string() + "/x") {
        doubled += c;
        if (c == '/')
            doubled += '/';
    }
    std::string warnings;
    member_header header = build(doubled, &warnings);
    EXPECT_EQ(std::string(header.name), scratch().string() + "/x");
    EXPECT_EQ(warnings, "");
}

TEST_F(header_from_file_test, regular_file_fields_come_from_its_status) {
    settings.write_header_level = 1;
    make_file("f", "hello");
    struct stat status;
    ASSERT_EQ(::lstat("f", &status), 0);
    // The header keeps 16 bits of each id: 70000 - 65536 = 4464, and 65548 - 65536 = 12.
    status.st_uid = 70000;
    status.st_gid = 65536 + 12;
    status.st_mtime = 1234567890;
    member_header header = build("f", status);
    EXPECT_STREQ(header.name, "f");
    EXPECT_EQ(std::memcmp(header.method, "-lh0-", 5), 0);
    EXPECT_EQ(header.original_size, 5);
    EXPECT_EQ(header.packed_size, 0);
    EXPECT_EQ(header.dos_attribute, 0x20);
    EXPECT_EQ(header.header_level, 1);
    EXPECT_EQ(header.os_id, 'U');
    EXPECT_EQ(header.data_crc, 0u);
    EXPECT_EQ(header.modified_time, 1234567890);
    EXPECT_EQ(header.unix_mode, static_cast<std::uint16_t>(status.st_mode));
    EXPECT_EQ(header.unix_uid, 4464);
    EXPECT_EQ(header.unix_gid, 12);
    EXPECT_STREQ(header.user_name, "");
    EXPECT_STREQ(header.group_name, "");
    EXPECT_STREQ(header.link_target, "");
    EXPECT_EQ(header.has_size_record, 0);
}

TEST_F(header_from_file_test, directory_becomes_a_data_less_member_ending_in_slash) {
    fs::create_directories("dir");
    member_header header = build("dir");
    EXPECT_STREQ(header.name, "dir/");
    EXPECT_EQ(std::memcmp(header.method, "-lhd-", 5), 0);
    EXPECT_EQ(header.dos_attribute, 0x10);
    EXPECT_EQ(header.original_size, 0);
    // The permission bits depend on the umask, so just the file type is compared.
    EXPECT_EQ(header.unix_mode & 0xF000, 0x4000);
}

TEST_F(header_from_file_test, directory_name_of_1023_bytes_gets_no_slash_and_a_warning) {
    // Four components of 200 bytes with their '/' and one of 219: 1023 bytes.
    std::string path;
    for (int i = 0; i < 4; ++i)
        path += std::string(200, static_cast<char>('a' + i)) + "/";
    path += std::string(219, 'e');
    ASSERT_EQ(path.size(), 1023u);
    fs::create_directories(path);
    std::string warnings;
    // 1023 bytes is the longest name kept, so there is no room for the slash; 1022 bytes and a
    // slash just fit.
    member_header header = build(path, &warnings);
    EXPECT_EQ(std::string(header.name), path);
    EXPECT_EQ(warnings, "Zorv: Warning: the length of dirname \"" + path + "\" is too long.\n");

    // One byte shorter still gets its '/'.
    std::string shorter = path.substr(0, 1022);
    // Without its last byte the path names another directory, which must exist for the lstat in
    // build.
    fs::create_directories(shorter);
    header = build(shorter, &warnings);
    EXPECT_EQ(std::string(header.name), shorter + "/");
    EXPECT_EQ(warnings, "");
}

TEST_F(header_from_file_test, long_paths_are_cut_to_1023_bytes) {
    // Only the status is real here: the name comes from the path text.
    make_file("f");
    struct stat status;
    ASSERT_EQ(::lstat("f", &status), 0);
    std::string path = std::string(600, 'a') + "//" + std::string(600, 'b');
    member_header header = build(path, status);
    // 600 + 1 + 422 = 1023: the double slash counts as one byte towards the limit.
    EXPECT_EQ(std::string(header.name), std::string(600, 'a') + "/" + std::string(422, 'b'));
}

TEST_F(header_from_file_test, symbolic_link_keeps_its_name_and_takes_its_target) {
    ASSERT_EQ(::symlink("t", "l"), 0);
    fs::create_directories("dir");
    // The target does not exist, which lstat does not mind, and its ".." is kept, unlike one in a
    // member name.
    ASSERT_EQ(::symlink("../somewhere/else", "dir/link"), 0);

    member_header header = build("l");
    EXPECT_STREQ(header.name, "l");
    EXPECT_STREQ(header.link_target, "t");
    EXPECT_EQ(std::memcmp(header.method, "-lhd-", 5), 0);
    EXPECT_EQ(header.dos_attribute, 0x10);
    EXPECT_EQ(header.original_size, 0);
    EXPECT_TRUE(is_symbolic_link(header));

    header = build("dir/link");
    EXPECT_STREQ(header.name, "dir/link");
    EXPECT_STREQ(header.link_target, "../somewhere/else");

    // A link whose target cannot be read has an empty target.
    struct stat status;
    ASSERT_EQ(::lstat("l", &status), 0);
    header = build("no-such-link", status);
    EXPECT_STREQ(header.name, "no-such-link");
    EXPECT_STREQ(header.link_target, "");
}

struct size_case {
    std::int64_t size;
    int level;
    bool text;
    bool needs;
};

TEST(size_record, decided_from_the_file_size_level_and_text_mode) {
    constexpr std::int64_t gib = 1024LL * 1024 * 1024;
    // 4 GiB - 1 is the largest value of a 32-bit size field. Text mode halves the limit to 2 GiB,
    // and level 1 stops 4096 bytes earlier, or 2048 in text mode.
    const size_case cases[] = {
        {0, 2, false, false},
        {4 * gib - 1, 2, false, false},
        {4 * gib, 2, false, true},
        {4 * gib - 1, 0, false, false},
        {4 * gib, 0, false, true},
        {2 * gib - 1, 2, true, false},
        {2 * gib, 2, true, true},
        {2 * gib, 0, true, true},
        {10 * gib, 2, true, true},
        // Level 1 also counts the extended headers in its packed size.
        {4 * gib - 4097, 1, false, false},
        {4 * gib - 4096, 1, false, true},
        {2 * gib - 2049, 1, true, false},
        {2 * gib - 2048, 1, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " level " << c.level << " text " << c.text);
        EXPECT_EQ(needs_size_record(c.size, c.level, c.text), c.needs);
    }
}

TEST_F(header_from_file_test, size_record_is_decided_before_writing_and_refused_at_level_0) {
    make_file("f");
    struct stat status;
    ASSERT_EQ(::lstat("f", &status), 0);
    status.st_size = 5LL * 1024 * 1024 * 1024;
    for (int level = 0; level <= 2; ++level) {
        settings.write_header_level = level;
        member_header header = build("f", status);
        EXPECT_EQ(header.has_size_record, 1);
        // A file that needs the size record does not fit level 0, while levels 1 and 2 can carry
        // it.
        EXPECT_EQ(fits_header_level(header), level != 0);
    }
    // 3 GiB lies between the two limits: below 4 GiB, so it fits level 0 as it is, but above the 2
    // GiB of text mode.
    status.st_size = 3LL * 1024 * 1024 * 1024;
    settings.write_header_level = 0;
    EXPECT_TRUE(fits_header_level(build("f", status)));
    settings.text_mode = 1;
    EXPECT_FALSE(fits_header_level(build("f", status)));
}

}  // namespace
}  // namespace zorv
