// Names at their limits: the longest path a member can have, and names in
// every encoding the kanji-code options know, through a, l and x.
#include "cli/add_support.h"

namespace zorv_test {
namespace {

namespace fs = std::filesystem;

class scale_names : public add_test {
protected:
    void fresh_output() {
        fs::remove_all(path("out"));
        fs::create_directory(path("out"));
    }
    static std::string with_separators(const std::string& name, const std::string& separator) {
        std::string joined;
        for (char c : name)
            joined += c == '/' ? separator : std::string(1, c);
        return joined;
    }
};

TEST_F(scale_names, a_path_of_1023_bytes_is_kept_at_levels_1_and_2) {
    std::string name;
    for (char c : {'a', 'b', 'c', 'd'})
        name += std::string(200, c) + "/";
    name += std::string(1023 - name.size(), 'f');
    ASSERT_EQ(name.size(), 1023u);
    write_file(name, "long");
    for (std::string level : {"1", "2"}) {
        SCOPED_TRACE("level " + level);
        fs::remove(path("arc.lzh"));
        run_result r = zorv({"a" + level + "q", "arc.lzh", name});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(member_names("arc.lzh"), std::vector<std::string>{name});
        r = zorv({"t", "arc.lzh"});
        EXPECT_EQ(r.status, 0) << r.err;
        fresh_output();
        r = zorv({"xq", "../arc.lzh"}, in_directory(path("out")));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file("out/" + name), "long");
    }
}

TEST_F(scale_names, a_path_of_1023_bytes_is_cut_at_level_0_with_a_warning) {
    std::string name;
    for (char c : {'a', 'b', 'c', 'd'})
        name += std::string(200, c) + "/";
    name += std::string(1023 - name.size(), 'f');
    write_file(name, "long");
    run_result r = zorv({"a0q", "arc.lzh", name});
    EXPECT_EQ(r.status, 0);
    // The warning shows the name as it goes into the archive (once for each
    // time the header is written: with the provisional and the final sizes),
    // its '\' separators doubled as every backslash shown is.
    const std::string warning =
        "Zorv: Warning: the length of pathname \"" + with_separators(name, "\\\\") + "\" is too long.\n";
    EXPECT_GE(count(r.err, warning), 1);
    EXPECT_EQ(r.err.size(), count(r.err, warning) * warning.size());
    const std::string cut = name.substr(0, 221);
    EXPECT_EQ(member_names("arc.lzh"), std::vector<std::string>{cut});
    fresh_output();
    r = zorv({"xq", "../arc.lzh"}, in_directory(path("out")));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("out/" + cut), "long");
}

TEST_F(scale_names, names_in_every_encoding_go_through_add_list_and_extract) {
    struct row {
        std::string option;     // the value of --archive-kanji-code; empty: none given
        std::string directory;  // the local (UTF-8) names
        std::string file;
        std::string stored_directory;  // the same in the archive's encoding
        std::string stored_file;
    };
    const std::string japanese_dir = "\xe8\xb3\x87\xe6\x96\x99";              // 資料
    const std::string japanese = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt";  // 日本語.txt
    const row rows[] = {
        {"", japanese_dir, japanese, "\x8e\x91\x97\xbf", "\x93\xfa\x96\x7b\x8c\xea.txt"},
        {"sjis", japanese_dir, japanese, "\x8e\x91\x97\xbf", "\x93\xfa\x96\x7b\x8c\xea.txt"},
        {"euc", japanese_dir, japanese, "\xbb\xf1\xce\xc1", "\xc6\xfc\xcb\xdc\xb8\xec.txt"},
        {"utf8", japanese_dir, japanese, japanese_dir, japanese},
        // Shift_JIS bytes of 0x80 and above written as escapes (the
        // separator 0xFF of levels 1 and 2 too, so the path is one file name
        // in the archive; level 0's '\\' stays); the trail byte 0x7b is the
        // printable '{'.
        {"cap", japanese_dir, japanese, ":8e:91:97:bf:ff", ":93:fa:96{:8c:ea.txt"},
        {"latin1", "r\xc3\xa9pertoire", "caf\xc3\xa9 \xe2\x82\xac", "r\xe9pertoire", "caf\xe9 \x80"},
        {"ISO-8859-15", "r\xc3\xa9pertoire", "\xe2\x82\xacuro", "r\xe9pertoire", "\xa4uro"},
        {"CP932", japanese_dir, "\xe2\x91\xa0" + japanese, "\x8e\x91\x97\xbf", "\x87\x40\x93\xfa\x96\x7b\x8c\xea.txt"},
        {"KOI8-R", "\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0", "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
         "\xd0\xc1\xd0\xcb\xc1", "\xd0\xd2\xc9\xd7\xc5\xd4"},  // папка/привет
    };
    for (const row& c : rows) {
        const std::string member = c.directory + "/" + c.file;
        fs::remove_all(path("in"));
        write_file("in/" + member, c.option + " text\n");
        std::vector<std::string> code;
        if (!c.option.empty())
            code.push_back("--archive-kanji-code=" + c.option);
        for (std::string level : {"0", "1", "2"}) {
            SCOPED_TRACE((c.option.empty() ? std::string("default") : c.option) + " at level " + level);
            fs::remove(path("arc.lzh"));
            std::vector<std::string> add{"a" + level + "q", "../arc.lzh", c.directory};
            add.insert(add.begin() + 1, code.begin(), code.end());
            run_result r = zorv(add, in_directory(path("in")));
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            std::string archive = read_file("arc.lzh");
            std::string stored_directory = c.stored_directory;
            if (level == "0" && stored_directory.size() > 3 &&
                stored_directory.compare(stored_directory.size() - 3, 3, ":ff") == 0)
                stored_directory.replace(stored_directory.size() - 3, 3, "\\");
            EXPECT_TRUE(contains(archive, stored_directory));
            EXPECT_TRUE(contains(archive, c.stored_file));
            if (c.stored_file != c.file) {
                EXPECT_FALSE(contains(archive, c.file));
            }

            std::vector<std::string> list{"lq", "arc.lzh"};
            list.insert(list.begin() + 1, code.begin(), code.end());
            r = zorv(list);
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(contains(r.out, " " + c.directory + "/\n")) << r.out;
            EXPECT_TRUE(contains(r.out, " " + member + "\n")) << r.out;

            fresh_output();
            std::vector<std::string> extract{"xq", "../arc.lzh"};
            extract.insert(extract.begin() + 1, code.begin(), code.end());
            r = zorv(extract, in_directory(path("out")));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(read_file("out/" + member), c.option + " text\n");
            EXPECT_EQ(tree().count("out/" + member), 1u);
        }
    }
}

}  // namespace
}  // namespace zorv_test
