// Finding the archive file, the self-extracting header search and member
// selection by patterns.
#include "archive/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/diagnostics.h"
#include "cli/settings.h"
#include "support/scratch_directory.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;

class archive_location : public zorv_test::scratch_directory_test {
protected:
    void SetUp() override {
        reset_settings();
        scratch_directory_test::SetUp();
    }
    void TearDown() override {
        scratch_directory_test::TearDown();
        reset_settings();
    }
    static void write(const std::string& name, const std::string& bytes) {
        std::ofstream(name, std::ios::binary) << bytes;
    }
    // Opens with the given archive name and returns the name that was
    // opened, or "" when nothing was.
    static std::string open_as(const char* name, archive_command command = command_list) {
        name_copy_ = name;
        settings.archive_name = name_copy_.data();
        settings.command = command;
        std::FILE* stream = program_archive().open_for_reading();
        if (stream == nullptr)
            return "";
        std::string opened = settings.archive_name;
        if (stream != stdin)
            std::fclose(stream);
        return opened;
    }

private:
    static inline std::string name_copy_;
};

TEST_F(archive_location, candidate_order) {
    struct row {
        const char* archive_name;
        std::vector<const char*> files;  // files present
        const char* opened;              // "" for none
    };
    const row rows[] = {
        {"arc", {"arc", "arc.lzh"}, "arc"},
        {"arc", {"arc.lzh"}, "arc.lzh"},
        {"arc.lzh", {"arc.lzh", "arc.lzh.lzh"}, "arc.lzh"},
        {"arc.lzh", {"arc.lzh.lzh"}, "arc.lzh.lzh"},
        {"arc.LZH", {"arc.LZH.lzh"}, "arc.LZH.lzh"},
        {"arc.bin", {"arc.bin"}, "arc.bin"},
        {"arc.bin", {"arc.bin.lzh"}, ""},
        {"dir.d/arc", {"dir.d/arc.lzh"}, ""},
        {"dir.d/arc", {"dir.d/arc"}, "dir.d/arc"},
        {"none", {}, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.archive_name);
        fs::create_directory("dir.d");
        for (const char* f : r.files)
            write(f, "x");
        EXPECT_EQ(open_as(r.archive_name), r.opened);
        for (const auto& entry : fs::directory_iterator("."))
            fs::remove_all(entry.path());
    }
}

TEST_F(archive_location, a_directory_is_not_an_archive) {
    fs::create_directory("arc");
    write("arc.lzh", "x");
    EXPECT_EQ(open_as("arc"), "arc.lzh");
    EXPECT_STREQ(settings.archive_name, "arc.lzh");
}

TEST_F(archive_location, mode_and_group_of_the_opened_file) {
    write("arc.lzh", "x");
    ::chmod("arc.lzh", 0640);
    ASSERT_EQ(open_as("arc.lzh"), "arc.lzh");
    EXPECT_EQ(program_archive().mode, S_IFREG | 0640);
    EXPECT_EQ(program_archive().gid, static_cast<std::int32_t>(getegid()));

    // A failed search leaves the group -1 and the mode as it was.
    EXPECT_EQ(open_as("missing"), "");
    EXPECT_EQ(program_archive().gid, -1);
    EXPECT_EQ(program_archive().mode, S_IFREG | 0640);
}

TEST_F(archive_location, standard_input_only_for_reading_commands) {
    program_archive().mode = 0123;
    program_archive().gid = 77;
    settings.archive_name = const_cast<char*>("-");
    const std::pair<archive_command, bool> rows[] = {
        {command_list, true}, {command_extract, true}, {command_add, false}, {command_delete, false}};
    for (auto [command, gives_stdin] : rows) {
        settings.command = command;
        EXPECT_EQ(program_archive().open_for_reading() == stdin, gives_stdin) << command;
        EXPECT_EQ(program_archive().mode, 0123);
        EXPECT_EQ(program_archive().gid, 77);
    }
}

TEST(executable_suffix, table) {
    const std::pair<const char*, bool> rows[] = {
        {"prog.exe", true}, {"PROG.EXE", true}, {"a.com", true}, {"a.CoM", true},
        {"game.X", true},   {"game.x", true},   {".x", true},    {"x", false},
        {".co", false},     {"", false},        {"arc.lzh", false}, {"exe", false},
        {"a.exe.lzh", false}, {".exe", true},
    };
    for (auto [name, expected] : rows)
        EXPECT_EQ(has_executable_suffix(name), expected) << name;
}

TEST(wildcard, table) {
    struct row {
        const char* pattern;
        const char* name;
        bool matches;
    };
    const row rows[] = {
        {"*", "anything/at/all", true},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"*.c", "a.c", true},
        {"*.c", "src/a.c", true},
        {"*.c", "a.cc", false},
        {"?.c", "a.c", true},
        {"?.c", "ab.c", false},
        {"?", "/", true},
        {"a?c", "a.c", true},
        {"A.C", "a.c", false},
        {"src", "src", true},
        {"src", "src/main.c", false},
        {"src/*", "src/main.c", true},
        {"src/*", "src/", true},
        {"src/*", "srcx", false},
        {"**a", "bba", true},
        {"a***", "a", true},
        {"*a*b*c", "xaybzc", true},
        {"*a*b*c", "xaybzcd", false},
        {"*ab", "aab", true},
        {"*aab", "aaab", true},
        {"a*b?d", "aXXbcd", true},
        {"a*b?d", "aXXbd", false},
        {"[ab]", "a", false},
        {"[ab]", "[ab]", true},
        {"\\*", "\\x", true},
        {"abc", "ab", false},
        {"ab", "abc", false},
    };
    for (const row& r : rows)
        EXPECT_EQ(wildcard_match(r.pattern, r.name), r.matches) << r.pattern << " vs " << r.name;
}

TEST(member_selection, against_the_file_names) {
    reset_settings();
    EXPECT_TRUE(is_member_selected(settings, "anything"));

    char star[] = "*";
    char* only_star[] = {star};
    settings.file_names = only_star;
    settings.file_count = 1;
    EXPECT_TRUE(is_member_selected(settings, "dir/file"));

    char a[] = "src";
    char b[] = "*.h";
    char* names[] = {a, b};
    settings.file_names = names;
    settings.file_count = 2;
    EXPECT_TRUE(is_member_selected(settings, "src"));
    EXPECT_TRUE(is_member_selected(settings, "include/x.h"));
    EXPECT_FALSE(is_member_selected(settings, "src/main.c"));
    EXPECT_FALSE(is_member_selected(settings, ""));

    // Exact names select the member of that name alone, wildcard characters
    // and all.
    char question[] = "a?c";
    char dotted[] = "./d/f";
    char* exact[] = {star, question, dotted};
    settings.file_names = exact;
    settings.file_count = 3;
    settings.exact_names = 1;
    EXPECT_TRUE(is_member_selected(settings, "*"));
    EXPECT_TRUE(is_member_selected(settings, "a?c"));
    EXPECT_TRUE(is_member_selected(settings, "./d/f"));
    EXPECT_FALSE(is_member_selected(settings, "abc"));
    EXPECT_FALSE(is_member_selected(settings, "d/f"));
    EXPECT_FALSE(is_member_selected(settings, "src"));
    reset_settings();
}

// Every name that selects a member is noted, also one that selects a
// member another name selected first; the rest are the names that selected
// nothing, each once, warned of with a failing status.
TEST(member_selection, notes_the_names_that_select_nothing) {
    reset_settings();
    char star_h[] = "*.h";
    char src[] = "src";
    char again[] = "src";
    char typo[] = "Typo.txt";
    char typo_again[] = "Typo.txt";
    char dotted[] = "./lib//x.c";
    char none[] = "none*";
    char* names[] = {star_h, src, again, typo, typo_again, dotted, none};
    settings.file_names = names;
    settings.file_count = 7;
    member_selection selection(program_run());
    EXPECT_EQ(selection.unmatched().size(), 5u);
    EXPECT_TRUE(selection.selects("src"));
    EXPECT_TRUE(selection.selects("include/x.h"));
    EXPECT_TRUE(selection.selects("lib/x.c"));
    EXPECT_FALSE(selection.selects("src/main.c"));
    EXPECT_EQ(selection.unmatched(), (std::vector<const char*>{typo, none}));
    testing::internal::CaptureStderr();
    EXPECT_EQ(selection.report_unmatched(), 2u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Zorv: Warning: \"Typo.txt\": no such member\n"
              "Zorv: Warning: \"none*\": no such member\n");
    EXPECT_EQ(exit_status, 1);

    // Without names every member is selected and nothing is missing.
    reset_settings();
    member_selection all(program_run());
    EXPECT_TRUE(all.selects("anything"));
    EXPECT_EQ(all.report_unmatched(), 0u);
    EXPECT_EQ(exit_status, 0);
}

// A level-0 header of the form the writer produces: method, sizes, a name
// and the data CRC, with a correct checksum.
std::string level0_header(const std::string& name, unsigned char checksum_delta = 0) {
    std::string h;
    h += '\0';  // size, set below
    h += '\0';  // checksum, set below
    h += "-lh0-";
    h += std::string("\x03\0\0\0", 4);  // packed size
    h += std::string("\x03\0\0\0", 4);  // original size
    h += std::string("\0\0\x21\0", 4);  // MS-DOS time
    h += '\x20';                        // attribute
    h += '\0';                          // level
    h += static_cast<char>(name.size());
    h += name;
    h += std::string("\x12\x34", 2);  // data CRC
    h[0] = static_cast<char>(h.size() - 2);
    unsigned sum = 0;
    for (std::size_t i = 2; i < h.size(); ++i)
        sum += static_cast<unsigned char>(h[i]);
    h[1] = static_cast<char>((sum + checksum_delta) & 0xFF);
    return h + "abc";
}

std::string level2_header() {
    std::string h(26, '\0');
    h[0] = 26;
    h.replace(2, 5, "-lh5-");
    h[19] = 0x20;
    h[20] = 2;
    return h;
}

class header_search : public ::testing::Test {
protected:
    // Writes `bytes` to a temporary stream, places it at `start`, runs the
    // search and returns the position the stream was left at.
    long search(const std::string& bytes, long start, bool* found) {
        std::FILE* stream = std::tmpfile();
        std::fwrite(bytes.data(), 1, bytes.size(), stream);
        std::fseek(stream, start, SEEK_SET);
        *found = program_archive().seek_first_header(stream);
        long position = std::ftell(stream);
        std::fclose(stream);
        return position;
    }
};

TEST_F(header_search, table) {
    std::string junk(1000, '\x90');
    std::string header = level0_header("a.txt");
    std::string bad = level0_header("b.txt", 1);
    std::string outline_only = std::string(2, '\0') + "-lh5-" + std::string(14, '\0');
    outline_only[20] = 3;  // a level-3 header is never found this way
    std::string level2 = level2_header();
    std::string level2_size_256 = level2;
    level2_size_256[0] = 0;  // the whole 16-bit size counts: 256 is found
    level2_size_256[1] = 1;
    std::string level2_size_25 = level2;
    level2_size_25[0] = 25;  // shorter than the base part of a level-2 header
    std::string level2_size_281 = level2;
    level2_size_281[0] = 25;  // low byte 25 of a padded 281-byte header
    level2_size_281[1] = 1;

    struct row {
        const char* what;
        std::string bytes;
        long start;
        bool found;
        long position;
    };
    const row rows[] = {
        {"archive at the start", header + '\0', 0, true, 0},
        {"behind 1000 bytes of junk", junk + header + '\0', 0, true, 1000},
        {"search starts at the stream's position", header + junk + header, 10, true, 10 + 1000 + static_cast<long>(header.size()) - 10},
        {"bad checksum passed over", junk + bad + header, 0, true, 1000 + static_cast<long>(bad.size())},
        {"level 3 never found", junk + outline_only + header, 0, true, 1000 + static_cast<long>(outline_only.size())},
        {"level 2 found", junk + level2, 0, true, 1000},
        {"level 2 with size 256 found", junk + level2_size_256 + level2, 0, true, 1000},
        {"level 2 with size 25 passed over", junk + level2_size_25 + level2, 0, true, 1026},
        {"level 2 with size 281 found", junk + level2_size_281 + level2, 0, true, 1000},
        {"nothing found", junk, 5, false, 5},
        {"empty", "", 0, false, 0},
        {"at the end of the file", junk, 1000, false, 1000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bool found = !r.found;
        EXPECT_EQ(search(r.bytes, r.start, &found), r.position);
        EXPECT_EQ(found, r.found);
    }
}

TEST_F(header_search, only_the_first_65536_bytes_are_searched) {
    std::string bytes(65536, '\x90');
    bytes += level0_header("late.txt");
    bool found = true;
    EXPECT_EQ(search(bytes, 0, &found), 0);
    EXPECT_FALSE(found);

    // A header whose outline and level byte lie inside the window but whose
    // checksummed bytes run past it does not count.
    std::string cut(65536 - 25, '\x90');
    cut += level0_header("late.txt");
    EXPECT_EQ(search(cut, 0, &found), 0);
    EXPECT_FALSE(found);

    // Completely inside the window it is found.
    std::string header = level0_header("late.txt");
    std::string inside(65536 - header.size() + 3, '\x90');  // the data bytes fall outside
    inside += header;
    EXPECT_EQ(search(inside, 0, &found), static_cast<long>(inside.size() - header.size()));
    EXPECT_TRUE(found);
}

TEST_F(header_search, a_candidate_cut_by_the_window_end_never_reads_past_it) {
    // The outline and a size byte that asks for 255 checksummed bytes, at the
    // very end of what can be read: the test must fail without reading on.
    std::string bytes(100, '\x90');
    std::string tail(21, '\0');
    tail[0] = static_cast<char>(255);
    tail.replace(2, 5, "-lh5-");
    tail[20] = 0;
    bytes += tail;
    bool found = true;
    EXPECT_EQ(search(bytes, 0, &found), 0);
    EXPECT_FALSE(found);
}

}  // namespace
}  // namespace zorv
