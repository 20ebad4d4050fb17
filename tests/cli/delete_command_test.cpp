// The d command: members that stay are copied byte for byte, an archive
// left empty is removed, and the dry run and quiet mode.
#include <sys/stat.h>
#include <unistd.h>

#include "cli/add_support.h"

namespace zorv_test {
namespace {

namespace fs = std::filesystem;

class delete_command : public add_test {
protected:
    // arc.lzh holding a, b, d/, d/x and the link l -> a, written by zorv.
    void write_members() {
        write_file("a", mixed(3000, 1));
        write_file("b", mixed(3000, 2));
        write_file("d/x", "x");
        ASSERT_EQ(::symlink("a", path("l").c_str()), 0);
        run_result r = zorv({"aq", "arc.lzh", "a", "b", "d", "l"});
        ASSERT_EQ(r.status, 0) << r.err;
        original = read_file("arc.lzh");
    }
    std::string original;
};

TEST_F(delete_command, without_names_it_warns_and_changes_nothing) {
    write_members();
    run_result r = zorv({"d", private_temp(), "arc.lzh"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Zorv: Warning: No files given in argument, do nothing.\n");
    EXPECT_EQ(read_file("arc.lzh"), original);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // The archive is still opened: a missing one is fatal even then.
    r = zorv({"d", "missing.lzh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Zorv: Fatal error: Cannot open archive file \"missing.lzh\"", 0), 0u) << r.err;
    r = zorv({"d", "-", "a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Zorv: Fatal error: Cannot open archive file \"-\"", 0), 0u) << r.err;
    // No system call failed there: no system text follows, least of all a
    // stale one; also not on a terminal.
    EXPECT_EQ(r.err, "Zorv: Fatal error: Cannot open archive file \"-\"\n");
    r = zorv({"d", "-", "a"}, with_input("", true));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Fatal error: Cannot open archive file \"-\"\n");
}

// A name that selects nothing is a deletion not done: the archive stays the
// very file it was, and nothing is said to be deleted, dry run or not.
TEST_F(delete_command, a_name_that_selects_nothing_leaves_the_archive_as_it_was) {
    write_members();
    ASSERT_EQ(::chmod(path("arc.lzh").c_str(), 0640), 0);
    const ino_t inode = stat_of("arc.lzh").st_ino;
    for (std::string command : {"d", "dn"}) {
        for (const std::vector<std::string>& names :
             {std::vector<std::string>{"nothing*"}, {"b", "Typo.txt", "d/?"}}) {
            SCOPED_TRACE(command + " " + names[1 % names.size()]);
            std::vector<std::string> args = {command, private_temp(), "arc.lzh"};
            args.insert(args.end(), names.begin(), names.end());
            run_result r = zorv(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Zorv: Warning: \"" + names[names.size() == 1 ? 0 : 1] + "\": no such member\n");
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(read_file("arc.lzh") == original);
            EXPECT_EQ(stat_of("arc.lzh").st_ino, inode);
            EXPECT_EQ(stat_of("arc.lzh").st_mode & 07777, 0640u);
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
        }
    }
}

TEST_F(delete_command, selected_members_go_and_the_rest_stay_byte_identical) {
    write_members();
    std::vector<std::string> before = members_of(original);
    ASSERT_EQ(before.size(), 5u);  // a, b, d/, d/x, l
    struct row {
        std::vector<std::string> names;
        std::vector<int> kept;
        std::string err;
    };
    const row rows[] = {
        {{"b"}, {0, 2, 3, 4}, "Zorv: delete b\n"},
        {{"d/?"}, {0, 1, 2, 4}, "Zorv: delete d/x\n"},
        {{"l"}, {0, 1, 2, 3}, "Zorv: delete l -> a\n"},
        {{"?", "d/"}, {3}, "Zorv: delete a\nZorv: delete b\nZorv: delete d/\nZorv: delete l -> a\n"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.err);
        write_file("arc.lzh", original);
        std::vector<std::string> args{"d", "arc.lzh"};
        args.insert(args.end(), c.names.begin(), c.names.end());
        run_result r = zorv(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        std::vector<std::string> after = members_of(read_file("arc.lzh"));
        ASSERT_EQ(after.size(), c.kept.size());
        for (std::size_t i = 0; i < after.size(); ++i)
            EXPECT_TRUE(after[i] == before[c.kept[i]]) << i;
    }
}

// A UTF-16 name record and an Amiga file note stay with their members.
TEST_F(delete_command, members_of_other_archivers_stay_with_their_records) {
    const std::vector<lzh::member> others = lzh::other_archivers_members();
    write_file("arc.lzh", lzh::archive(others));
    run_result r = zorv({"d", "arc.lzh", "\u8a9e\u5f59.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("arc.lzh"), lzh::archive({others[0], others[2], others[3]}));
}

TEST_F(delete_command, deleting_every_member_removes_the_archive) {
    write_members();
    run_result r = zorv({"dq", private_temp(), "arc.lzh", "*"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Zorv: Warning: The archive file \"arc.lzh\" was removed because it would be empty.\n");
    EXPECT_FALSE(exists("arc.lzh"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(delete_command, quiet_hides_the_lines_and_the_dry_run_shows_them_and_changes_nothing) {
    write_members();
    struct row {
        std::string command;
        std::string err;
        bool changes;
    };
    const row rows[] = {
        {"dq", "", true},
        {"dn", "Zorv: delete b\nZorv: delete l -> a\n", false},
        {"dnq", "Zorv: delete b\nZorv: delete l -> a\n", false},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.command);
        write_file("arc.lzh", original);
        run_result r = zorv({c.command, private_temp(), "arc.lzh", "b", "l"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file("arc.lzh") != original, c.changes);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
    // Nor does the dry run remove an archive that would be empty.
    run_result r = zorv({"dn", "arc.lzh", "*"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("arc.lzh"), original);
}

TEST_F(delete_command, a_self_extracting_archive_is_rewritten_to_the_lzh_name) {
    write_members();
    std::string program = "MZ" + noise(5000, 3);
    write_file("sfx.exe", program + original);
    std::string exe = read_file("sfx.exe");
    run_result r = zorv({"d", "sfx.exe", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Zorv: delete b\nZorv: New archive file is \"sfx.lzh\"\n");
    EXPECT_EQ(read_file("sfx.exe"), exe);
    EXPECT_EQ(member_names("sfx.lzh"), (std::vector<std::string>{"a", "d/", "d/x", "l -> a"}));
    // The .lzh name, once there, is neither written over nor removed from
    // the program: not when every member is deleted either.
    std::string made = read_file("sfx.lzh");
    for (std::string names : {"b", "*"}) {
        SCOPED_TRACE(names);
        r = zorv({"dq", "sfx.exe", names});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Zorv: Error: \"sfx.lzh\" already exists; the new archive of \"sfx.exe\" is not written "
                         "over it\n");
        EXPECT_TRUE(read_file("sfx.lzh") == made);
        EXPECT_EQ(read_file("sfx.exe"), exe);
    }
    // Every member deleted: no .lzh name is made, and the program stays.
    fs::remove(path("sfx.lzh"));
    r = zorv({"dq", "sfx.exe", "*"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Zorv: Warning: The archive file \"sfx.lzh\" was not made because it would be empty.\n");
    EXPECT_FALSE(exists("sfx.lzh"));
    EXPECT_EQ(read_file("sfx.exe"), exe);
}

TEST_F(delete_command, timestamp_archive_gives_the_newest_remaining_file_members_time) {
    write_file("old", "o");
    write_file("new", "n");
    write_file("d/x", "x");
    set_mtime("old", 1000000000);
    set_mtime("new", 1100000000);
    set_mtime("d/x", 1050000000);
    set_mtime("d", 1200000000);
    ASSERT_EQ(zorv({"aq", "arc.lzh", "d", "new", "old"}).status, 0);
    run_result r = zorv({"dq", "--timestamp-archive", "arc.lzh", "new"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stat_of("arc.lzh").st_mtime, 1050000000);
}

}  // namespace
}  // namespace zorv_test
