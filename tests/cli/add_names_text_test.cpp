// Real file names and text: the encodings of member names, and the line
// ends and Japanese text conversions of options t and e.
#include "cli/add_support.h"

namespace zorv_test {
namespace {

namespace fs = std::filesystem;

// Each test writes real files, archives them with zorv, checks the raw archive bytes for the
// stored form, then extracts into a separate out directory and compares with what was written.
// Looking at both sides matters: a round trip alone would also pass if no conversion took place.
class add_names_text : public add_test {
protected:
    static bool holds(const std::string& bytes, const std::string& part) {
        return bytes.find(part) != std::string::npos;
    }
    // The data of the single member of a stored (-lh0-) archive.
    std::string stored_data(const std::string& archive, std::size_t size) {
        // The data is taken as the last `size` bytes of the member, so no header has to be parsed.
        // The caller passes the length after conversion, which must not exceed the member's
        // length, or substr throws. The count is checked with EXPECT, as ASSERT cannot be used in
        // a function that returns a value; hence the empty string when there is no member.
        std::vector<std::string> members = members_of(read_file(archive));
        EXPECT_EQ(members.size(), 1u);
        return members.empty() ? "" : members[0].substr(members[0].size() - size);
    }
};

TEST_F(add_names_text, japanese_names_are_stored_in_the_archive_encoding_and_come_back_in_utf8) {
    const std::string name = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt";  // 日本語.txt
    // The same three characters take two bytes each here and in EUC, against three each in UTF-8,
    // so the stored forms cannot be mistaken for one another.
    const std::string sjis = "\x93\xfa\x96\x7b\x8c\xea.txt";
    const std::string euc = "\xc6\xfc\xcb\xdc\xb8\xec.txt";
    const std::string dir_name = "\xe8\xb3\x87\xe6\x96\x99";  // 資料, as a directory
    write_file(name, "nihongo\n");
    write_file(dir_name + "/" + name, "inside\n");
    struct row {
        std::vector<std::string> option;
        std::string stored;
    };
    // The first row gives no option and expects the Shift_JIS bytes, which pins the default
    // encoding.
    const row rows[] = {
        {{}, sjis},
        {{"--archive-kanji-code=sjis"}, sjis},
        {{"--archive-kanji-code=euc"}, euc},
    };
    for (int level = 0; level <= 2; ++level) {
        for (const row& c : rows) {
            SCOPED_TRACE(std::to_string(level) + (c.option.empty() ? "" : " " + c.option[0]));
            fs::remove(path("arc.lzh"));
            std::vector<std::string> args{"a" + std::to_string(level) + "q", "arc.lzh", name, dir_name};
            // The option goes between the command and the archive name; the row without one
            // inserts nothing.
            args.insert(args.begin() + 1, c.option.begin(), c.option.end());
            run_result r = zorv(args);
            ASSERT_EQ(r.status, 0) << r.err;
            std::string archive = read_file("arc.lzh");
            EXPECT_TRUE(holds(archive, c.stored));
            // The UTF-8 name must be nowhere in the archive, which also rules out a second,
            // unconverted copy beside the converted one.
            EXPECT_FALSE(holds(archive, name));

            std::vector<std::string> list{"lq", "arc.lzh"};
            list.insert(list.begin() + 1, c.option.begin(), c.option.end());
            r = zorv(list);
            EXPECT_EQ(r.err, "");
            // The space before and the line end after tie the match to a whole name: the plain
            // file's name cannot be satisfied by the line of the same name inside the directory,
            // where a slash precedes it.
            for (const std::string& member : {dir_name + "/", dir_name + "/" + name, name})
                EXPECT_NE(r.out.find(" " + member + "\n"), std::string::npos) << member << "\n" << r.out;

            // Cleared each round, so that files extracted in an earlier round cannot satisfy the
            // checks below.
            fs::remove_all(path("out"));
            fs::create_directory(path("out"));
            std::vector<std::string> extract{"xq", "../arc.lzh"};
            extract.insert(extract.begin() + 1, c.option.begin(), c.option.end());
            r = zorv(extract, in_directory(path("out")));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file("out/" + name), "nihongo\n");
            EXPECT_EQ(read_file("out/" + dir_name + "/" + name), "inside\n");
        }
    }
}

TEST_F(add_names_text, latin1_names_are_stored_as_latin1) {
    const std::string name = "caf\xc3\xa9";  // café
    write_file(name, "coffee");
    run_result r = zorv({"aq", "--archive-kanji-code=latin1", "arc.lzh", name});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string archive = read_file("arc.lzh");
    // The é is the single byte E9 in Latin-1 and the pair C3 A9 in UTF-8, so finding the first and
    // not the second shows the conversion.
    EXPECT_NE(archive.find("caf\xe9"), std::string::npos);
    EXPECT_EQ(archive.find(name), std::string::npos);
    r = zorv({"lq", "--archive-kanji-code=latin1", "arc.lzh"});
    EXPECT_NE(r.out.find(" " + name + "\n"), std::string::npos) << r.out;
    fs::create_directory(path("out"));
    r = zorv({"xq", "--archive-kanji-code=latin1", "../arc.lzh"}, in_directory(path("out")));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("out/" + name), "coffee");
}

// A name that the archive encoding cannot hold is an error, said once for
// its member although its header is written twice; a move keeps the file,
// whose member would not bear its name.
TEST_F(add_names_text, a_name_the_archive_encoding_cannot_hold_is_reported_once_and_never_moved) {
    const std::string name = "caf\xc3\xa9.txt";  // café.txt: no é in Shift_JIS
    for (std::string command : {"aq", "mq"}) {
        SCOPED_TRACE(command);
        std::filesystem::remove(path("arc.lzh"));
        // Both files are written again in each round, and the archive removed, so that the move
        // starts from the same state as the add.
        write_file(name, "coffee\n");
        write_file("plain", "plain\n");
        run_result r = zorv({command, private_temp(), "arc.lzh", name, "plain"});
        // One name that fails makes the status 1 even though "plain" is archived.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(count(r.err, "Zorv: Error: iconv() failure"), 1) << r.err;
        EXPECT_TRUE(exists(name));
        EXPECT_EQ(exists("plain"), command == "aq");
        // An add still stores both members, whereas a move leaves out the file it refuses, so its
        // archive holds "plain" alone.
        EXPECT_EQ(members_of(read_file("arc.lzh")).size(), command == "aq" ? 2u : 1u);
        if (command == "mq") {
            const std::string refusal = "\" cannot be stored under its own name; it is not moved\n";
            EXPECT_TRUE(contains(r.err, "Zorv: Error: \"" + name + refusal)) << r.err;
        }
    }
}

// A backslash, legal in a Unix name, is read back as a directory
// separator: adding such a file warns that it will not come back under its
// own name, and a move keeps it.
TEST_F(add_names_text, a_name_holding_a_backslash_is_told_of_and_never_moved) {
    // The messages show the backslash doubled: four in this literal are two in the output, while
    // the file's own name holds one.
    const std::string warning = "Zorv: Warning: \"a\\\\b.txt\" holds a backslash, which is read back as a "
                                "directory separator: it will not come back under its own name\n";
    write_file("a\\b.txt", "back\n");
    run_result r = zorv({"aq", private_temp(), "arc.lzh", "a\\b.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, warning);
    EXPECT_EQ(member_names("arc.lzh"), std::vector<std::string>{"a/b.txt"});
    r = zorv({"mq", private_temp(), "moved.lzh", "a\\b.txt"});
    // The same warning leaves an add at status 0; the move adds an error to it and ends with 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, warning + "Zorv: Error: \"a\\\\b.txt\" cannot be stored under its own name; it is not moved\n");
    EXPECT_TRUE(exists("a\\b.txt"));
}

TEST_F(add_names_text, text_mode_stores_cr_lf_and_gives_the_text_back) {
    const std::string text = "first\nsecond\n\nlast";
    write_file("t.txt", text);
    run_result r = zorv({"azqt", "arc.lzh", "t.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Three line ends gain a CR each, so the 18 bytes become 21; "last" has no line end and gets
    // none.
    EXPECT_EQ(stored_data("arc.lzh", text.size() + 3), "first\r\nsecond\r\n\r\nlast");
    fs::create_directory(path("out"));
    r = zorv({"xqt", "../arc.lzh"}, in_directory(path("out")));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("out/t.txt"), text);

    // Compressed, and long enough that the inserted CRs cross blocks.
    std::string long_text;
    for (int line = 0; long_text.size() < 300000; ++line)
        long_text += "line " + std::to_string(line * 7919 % 10007) + " of the sample text\n";
    write_file("long.txt", long_text);
    for (std::string method : {"", "o6", "o7"}) {
        SCOPED_TRACE(method);
        fs::remove(path("arc.lzh"));
        r = zorv({"aqt" + method, "arc.lzh", "long.txt"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Printed without the t option, the text still shows the CRs it was stored with.
        EXPECT_NE(zorv({"pq", "arc.lzh"}).out.find("of the sample text\r\n"), std::string::npos);
        EXPECT_EQ(zorv({"t", "arc.lzh"}).status, 0);
        // From the second method on, out/long.txt is already there from the round before, as out
        // is not cleared here.
        r = zorv({"xqtf", "../arc.lzh"}, in_directory(path("out")));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file("out/long.txt") == long_text);
    }
}

TEST_F(add_names_text, euc_text_is_stored_as_shift_jis_and_comes_back_as_euc) {
    // あ in EUC-JP, the half-width katakana ｱ, and a line end.
    const std::string euc = "\xa4\xa2\x8e\xb1x\n";
    write_file("e.txt", euc);
    run_result r = zorv({"azqe", "arc.lzh", "e.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Six bytes again, though not the same ones: the katakana shrinks from 8E B1 to B1, and the
    // line end grows by a CR.
    EXPECT_EQ(stored_data("arc.lzh", 6), "\x82\xa0\xb1x\r\n");
    fs::create_directory(path("out"));
    r = zorv({"xqe", "../arc.lzh"}, in_directory(path("out")));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("out/e.txt"), euc);
}

}  // namespace
}  // namespace zorv_test
