// Member names that carry terminal controls: listings, progress lines,
// questions and messages show them escaped; the files extracted keep the
// names' real bytes.
#include <string>
#include <vector>

#include "cli/extract_support.h"
#include "cli/lzh_builder.h"

namespace zorv_test {
namespace {

struct hostile_name {
    std::string stored;  // the bytes in the archive and on disk
    std::string shown;   // as listed in a UTF-8 locale
};

// A window title sequence, a forged line, a raw CSI byte (no UTF-8, and a
// control on an 8-bit terminal), the same control in UTF-8, and a Latin-1
// byte, which is no UTF-8 either.
const std::vector<hostile_name> hostile = {
    {"\x1b]2;owned\x07", "\\033]2;owned\\a"},
    {"two\nlines", "two\\nlines"},
    {"\x9b" "2J", "\\x9b2J"},
    {"c1\xc2\x9b", "c1\\xc2\\x9b"},
    {"caf\xe9", "caf\\xe9"},
};

// Names are taken as UTF-8 on both sides, so that their bytes reach the
// listing and the file system unconverted.
const std::string as_is = "--archive-kanji-code=utf8";

class terminal_names : public extract_test {
protected:
    void SetUp() override {
        extract_test::SetUp();
        std::vector<lzh::member> members;
        for (const hostile_name& h : hostile)
            members.push_back(lzh::file(h.stored, "data of " + h.stored));
        write_archive(members);
    }

    // Nothing in the output that a terminal would act on: no control but
    // the line feeds and tabs of the program's own lines, no C1 control, no
    // byte outside UTF-8.
    static void expect_inert(const std::string& output) {
        for (std::size_t i = 0; i < output.size(); ++i) {
            auto c = static_cast<unsigned char>(output[i]);
            EXPECT_FALSE((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) << "control at " << i;
        }
        for (const char* bad : {"\x9b", "\xc2\x9b", "\xe9"})
            EXPECT_EQ(output.find(bad), std::string::npos) << testing::PrintToString(bad);
    }
};

TEST_F(terminal_names, listings_show_them_escaped_one_line_each) {
    struct {
        std::string command;
        std::string before_name;  // what ends the line up to the name
        int lines_per_member;
    } cases[] = {
        {"l", "100.0% Sep  9  2001 ", 1},
        {"v", "100.0% -lh0- ", 1},
        {"lv", "", 2},  // the name on a line of its own
        {"vv", "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        run_result r = zorv({c.command, as_is, "arc.lzh"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        expect_inert(r.out);
        // Heading, rule, the members, rule, totals: no line was forged.
        EXPECT_EQ(count(r.out, "\n"), 4 + c.lines_per_member * static_cast<int>(hostile.size())) << r.out;
        for (const hostile_name& h : hostile) {
            if (c.lines_per_member == 2)
                EXPECT_TRUE(contains(r.out, "\n" + h.shown + "\n")) << h.shown << "\n" << r.out;
            else if (c.command == "l")
                EXPECT_TRUE(contains(r.out, c.before_name + h.shown + "\n")) << h.shown << "\n" << r.out;
            else
                EXPECT_TRUE(contains(r.out, " Sep  9  2001 " + h.shown + "\n")) << h.shown << "\n" << r.out;
        }
    }
}

TEST_F(terminal_names, progress_lines_show_them_escaped_and_files_keep_their_bytes) {
    run_result r = zorv({"t", as_is, "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_inert(r.out);
    for (const hostile_name& h : hostile)
        EXPECT_TRUE(contains(r.out, "\n" + h.shown + "\t- Tested  \n")) << h.shown << "\n" << r.out;

    r = zorv({"x", as_is, "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_inert(r.out);
    for (const hostile_name& h : hostile) {
        EXPECT_TRUE(contains(r.out, "\n" + h.shown + "\t- Melted  \n")) << h.shown << "\n" << r.out;
        EXPECT_EQ(read_file(h.stored), "data of " + h.stored) << h.shown;
    }
    // Exactly the stored names, nothing else.
    std::set<std::string> expected = {"arc.lzh"};
    for (const hostile_name& h : hostile)
        expected.insert(h.stored);
    EXPECT_EQ(tree(), expected);
}

TEST_F(terminal_names, dry_runs_skips_and_the_print_frame_show_them_escaped) {
    const hostile_name& h = hostile[0];
    run_result r = zorv({"xn", as_is, "arc.lzh", h.stored});
    EXPECT_EQ(r.out, "EXTRACT " + h.shown + "\n");
    r = zorv({"p", as_is, "arc.lzh", h.stored});
    EXPECT_EQ(r.out, "::::::::\n" + h.shown + "\n::::::::\ndata of " + h.stored);

    write_file(h.stored, "old");
    r = zorv({"x", as_is, "arc.lzh", h.stored}, on_terminal("s\n"));
    EXPECT_EQ(r.err, h.shown + " OverWrite ?(Yes/[No]/All/Skip) ");
    EXPECT_TRUE(contains(r.out, h.shown + " : Skipped...\n")) << r.out;
    EXPECT_EQ(read_file(h.stored), "old");
}

TEST_F(terminal_names, messages_show_them_escaped) {
    lzh::member bad = lzh::file(hostile[1].stored, "data");
    bad.crc = 0x1234;
    write_archive({bad}, "bad.lzh");
    run_result r = zorv({"t", as_is, "bad.lzh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Error: CRC error: \"" + hostile[1].shown + "\"\n");

    // A backslash, which names in archives never hold (it is a separator
    // there), comes from the command line and the file system.
    r = zorv({"l", "no\\such\x1b[0m.lzh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Error: Cannot open archive \"no\\\\such\\033[0m.lzh\": No such file or directory\n");
    write_file("back\\slash", "text");
    r = zorv({"a", "new.lzh", "back\\slash"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "\nback\\\\slash\t- Frozen(100%)\n")) << r.out;
}

TEST_F(terminal_names, owner_names_and_methods_are_escaped_too) {
    lzh::member m = lzh::file("f", "data");
    m.user = "a\\b";
    m.group = "\x1b[m";
    m.method = "-l\x1b" "5-";
    write_archive({m});
    run_result r = zorv({"v", "arc.lzh"});
    expect_inert(r.out);
    EXPECT_TRUE(contains(r.out, "-rw-r--r--  a\\\\b/\\033[m       4       4 100.0% -l\\0335- ")) << r.out;
}

// The header trace shows the stored bytes, with the backslash of a level-0
// separator doubled so that it cannot be read as the start of an escape.
TEST_F(terminal_names, the_header_trace_doubles_stored_backslashes) {
    lzh::member m = lzh::file("dir/\x1b[m", "data");
    m.level = 0;
    write_archive({m});
    run_result r = zorv({"vvv", as_is, "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_inert(r.out);
    EXPECT_TRUE(contains(r.out, ": \"dir\\\\\\x1b[m\"\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\ndir/\\033[m\n")) << r.out;
}

// In a locale that is not UTF-8, bytes 0x80 to 0x9F are the C1 controls and
// the others above 0x7F are shown as they are.
TEST_F(terminal_names, a_single_byte_locale_escapes_only_c1_bytes) {
    run_options o;
    o.env = {"LC_ALL=C", "LANG=C"};
    run_result r = zorv({"l", as_is, "arc.lzh"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, " \\033]2;owned\\a\n"));
    EXPECT_TRUE(contains(r.out, " \\x9b2J\n"));
    EXPECT_TRUE(contains(r.out, " c1\xc2\\x9b\n"));
    EXPECT_TRUE(contains(r.out, " caf\xe9\n"));
}

}  // namespace
}  // namespace zorv_test
