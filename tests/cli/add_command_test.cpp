// The a, u, m and c commands: the merge by name, the commit, the options
// that change what is written, and the attributes of the new archive.
#include <grp.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "cli/add_support.h"

namespace zorv_test {
namespace {

namespace fs = std::filesystem;

// Tests using this fixture change files, run the program and then read the archive back:
// members_of gives each member as a string of bytes, member_names gives the stored names in
// archive order. A byte comparison shows that an old member was copied untouched, which a
// comparison of names could not.
class add_command : public add_test {
protected:
    // arc.lzh holding a, b and c (text that compresses), written by zorv.
    void write_abc() {
        write_file("a", mixed(3000, 1));
        write_file("b", mixed(3000, 2));
        write_file("c", mixed(3000, 3));
        run_result r = zorv({"aq", "arc.lzh", "a", "b", "c"});
        // A fatal assertion returns from this helper alone, so a test that calls it goes on after
        // a failure here and fails again further down.
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

TEST_F(add_command, no_names_is_an_error_and_leaves_no_temporary_file) {
    write_file("f", "data");
    // u is left out because without names it does not stop here: it takes the names from the
    // archive, as the update_without_names tests show.
    for (std::string command : {"a", "m", "c"}) {
        SCOPED_TRACE(command);
        run_result r = zorv({command, private_temp(), "arc.lzh"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Zorv: Error: No files given in argument, do nothing.\n");
        // The archive name by itself is not taken for an input, and the failed run must not leave
        // an empty archive behind.
        r = zorv({command, "arc.lzh"});
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(exists("arc.lzh"));
    }
    // Checked once after the loop, so it covers the runs of all three commands.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(add_command, names_that_are_all_screened_out_leave_the_archive_and_no_temporary_file) {
    write_abc();
    std::string before = read_file("arc.lzh");
    // A fifo exists but is of a kind the archive cannot hold, while "missing" has no file at all.
    // The run thus takes both ways of dropping a name and is left with nothing to store.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    run_result r = zorv({"a", private_temp(), "arc.lzh", "fifo", "missing"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Cannot archive \"fifo\", ignored."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Cannot access \"missing\""), std::string::npos) << r.err;
    // The whole file is compared, so a rewrite that kept the members but altered any byte would
    // fail too.
    EXPECT_EQ(read_file("arc.lzh"), before);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A name given that is not stored fails the run, whatever else is stored;
// with nothing stored no archive is written, and c leaves the old one.
TEST_F(add_command, a_named_input_that_is_not_stored_fails_the_run) {
    // Compared below as the complete error output, so a second message about the same name, or one
    // about the archive that was not written, would fail the test.
    const std::string warning = "Zorv: Warning: Cannot access \"missing\" : No such file or directory; ignored.\n";
    for (std::string command : {"a", "u", "m", "c"}) {
        SCOPED_TRACE(command);
        // The round before ended with a new.lzh holding "here"; if it stayed, the check that
        // nothing was written would fail for the wrong reason.
        fs::remove(path("new.lzh"));
        run_result r = zorv({command + "q", private_temp(), "new.lzh", "missing"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, warning);
        EXPECT_FALSE(exists("new.lzh"));
        // Written in each round because m removes it, and the c round that follows needs it again.
        write_file("here", "here");
        r = zorv({command + "q", private_temp(), "new.lzh", "here", "missing"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, warning);
        EXPECT_EQ(member_names("new.lzh"), std::vector<std::string>{"here"});
        EXPECT_EQ(exists("here"), command != "m");  // what was stored is moved all the same
    }
    write_abc();
    const std::string before = read_file("arc.lzh");
    // c takes over no old members, so a commit with nothing to store would replace three members
    // by none. The run has to stop before the commit.
    run_result r = zorv({"cq", private_temp(), "arc.lzh", "missing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file("arc.lzh"), before);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(add_command, replacing_a_member_keeps_its_place_and_the_others_byte_identical) {
    write_abc();
    // Taken before the run as the reference: positions 0 and 2 must come back byte for byte, and
    // position 1 must differ.
    std::vector<std::string> before = members_of(read_file("arc.lzh"));
    ASSERT_EQ(before.size(), 3u);
    write_file("b", "the new b\n");
    run_result r = zorv({"aq", private_temp(), "arc.lzh", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> after = members_of(read_file("arc.lzh"));
    ASSERT_EQ(after.size(), 3u);
    // Compared inside EXPECT_TRUE so that a failure does not print the binary bytes of two
    // members.
    EXPECT_TRUE(after[0] == before[0]);
    EXPECT_FALSE(after[1] == before[1]);
    EXPECT_TRUE(after[2] == before[2]);
    EXPECT_EQ(member_names("arc.lzh"), (std::vector<std::string>{"a", "b", "c"}));
    // The content is read back through the program as well, since a changed member at the right
    // place could still hold the wrong data.
    r = zorv({"pq", "arc.lzh", "b"});
    EXPECT_EQ(r.out, "the new b\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Old members are copied as they stand: a UTF-16 name record and an Amiga
// file note go with them, and extraction then gives the real names.
TEST_F(add_command, members_of_other_archivers_are_carried_over_with_their_records) {
    const std::vector<lzh::member> others = lzh::other_archivers_members();
    const std::string original = lzh::archive(others);
    for (std::string command : {"a", "u", "m"}) {
        SCOPED_TRACE(command);
        // Each round starts from the untouched archive; otherwise new.txt of the round before
        // would be an old member, and u and m would be tested on replacing it.
        write_file("arc.lzh", original);
        write_file("new.txt", "new");
        run_result r = zorv({command + "q", "arc.lzh", "new.txt"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string after = read_file("arc.lzh");
        // The bytes of each old member are searched for anywhere in the new archive; where they
        // stand is checked by the names below.
        for (const lzh::member& m : others)
            EXPECT_NE(after.find(lzh::member_bytes(m)), std::string::npos) << m.data;
        // new.txt goes before the first old member, whose name starts with the byte 0xE6 in UTF-8,
        // greater than 'n'. The old members keep their own order, although a_b.txt would sort
        // before all of them.
        EXPECT_EQ(member_names("arc.lzh"),
                  (std::vector<std::string>{"new.txt", "\u65e5\u672c.txt", "\u8a9e\u5f59.txt", "a_b.txt", "noted.txt"}));
    }
    // An empty directory of its own ensures that the files read below come from this extraction.
    // The archive extracted is the one the last round, m, left.
    fs::create_directory(path("out"));
    run_options in_out;
    in_out.cwd = path("out");
    run_result x = zorv({"xq", "../arc.lzh"}, in_out);
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(read_file("out/\u65e5\u672c.txt"), "alone");
    EXPECT_EQ(read_file("out/\u8a9e\u5f59.txt"), "beside");
    EXPECT_EQ(read_file("out/a_b.txt"), "broken");
    EXPECT_EQ(read_file("out/noted.txt"), "noted");
}

TEST_F(add_command, new_names_are_merged_into_the_member_order) {
    write_abc();
    write_file("0first", "0");
    write_file("bb", "bb");
    write_file("d/x", "x");
    // The names are given in the reverse of the order they end up in, so the result depends on the
    // merge and not on the arguments: 0first goes before a, bb between b and c, and the tree of d
    // after c.
    run_result r = zorv({"aq", "arc.lzh", "d", "bb", "0first"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(member_names("arc.lzh"), (std::vector<std::string>{"0first", "a", "b", "bb", "c", "d/", "d/x"}));
}

TEST_F(add_command, every_old_member_of_a_new_name_is_replaced_whatever_the_order) {
    // Old members (time 1000000000) in the orders other archivers leave.
    auto old = [](const std::string& name) {
        // The trailing slash is what tells a directory member from a file here; the content "old "
        // plus the name lets a stale member be recognised when it is printed.
        return name.back() == '/' ? lzh::directory(name) : lzh::file(name, "old " + name);
    };
    // old_names are the members in the order they are written, names the arguments of the run, and
    // expected the member names after it.
    struct row {
        const char* what;
        std::vector<std::string> old_names;
        std::string command;
        std::vector<std::string> names;
        std::vector<std::string> expected;
    };
    // A new member goes before the first old member with a greater name, and old members of its
    // name are dropped wherever they stand: z, a, m with a given becomes a, z, m. Unnamed members
    // keep their order among themselves. In the last row '.' (0x2E) sorts before '/' (0x2F), so
    // d.c comes before d/ as a stored name, yet the argument d comes before d.c and its tree is
    // written first.
    const row rows[] = {
        {"out of order", {"z", "a", "m"}, "a", {"a"}, {"a", "z", "m"}},
        {"behind a greater name", {"b", "z", "a"}, "a", {"a"}, {"a", "b", "z"}},
        {"repeated", {"a", "b", "a", "c", "a"}, "a", {"a"}, {"a", "b", "c"}},
        {"two of them", {"z", "m", "a"}, "a", {"a", "m"}, {"a", "m", "z"}},
        {"updated", {"z", "a", "a"}, "u", {"a"}, {"a", "z"}},
        {"moved", {"z", "a"}, "m", {"a"}, {"a", "z"}},
        // Sorted, but a tree is written before a name that sorts before it.
        {"a name between a directory and its tree", {"d.c", "d/", "d/f"}, "a", {"d", "d.c"}, {"d/", "d/f", "d.c"}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        std::vector<lzh::member> members;
        for (const std::string& name : c.old_names)
            members.push_back(old(name));
        write_archive(members);
        // All four files are made anew in each round because m removes what it stored. The time
        // 2000000000 is later than the 1000000000 of the old members, without which the u row
        // would replace nothing.
        for (std::string name : {"a", "m", "d/f", "d.c"}) {
            write_file(name, "new " + name);
            set_mtime(name, 2000000000);
        }
        std::vector<std::string> args = {c.command + "q", private_temp(), "arc.lzh"};
        args.insert(args.end(), c.names.begin(), c.names.end());
        run_result r = zorv(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(member_names("arc.lzh"), c.expected);
        // d/f is not among these because it is never an argument itself; it comes in through d.
        for (std::string name : {"a", "m", "d.c"}) {
            // Only a name given in this round has new content in the archive. The output must be
            // exactly that content, so an old member of the same name that was left in would show
            // up as extra text.
            if (std::find(c.names.begin(), c.names.end(), name) != c.names.end()) {
                EXPECT_EQ(zorv({"pq", "arc.lzh", name}).out, "new " + name) << name;
            }
        }
        EXPECT_EQ(exists("a"), c.command != "m");
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

TEST_F(add_command, update_keeps_an_out_of_order_member_as_new_as_the_file) {
    // The member met after a greater name is newer than the file: it stays,
    // and the archive is as it was; with d the file stays too.
    lzh::member newer = lzh::file("a", "archived a");
    // Later than the 1500000000 the file on disk gets below, so the file must lose against this
    // member.
    newer.mtime = 2000000000;
    // The first archive has the newer a only behind z, where a single pass by name has already
    // gone past it. The second also has an a of time 1000000000 in front, which is older than the
    // file and taken alone would call for a replacement.
    for (const std::vector<lzh::member>& members :
         {std::vector<lzh::member>{lzh::file("z", "z"), newer}, {lzh::file("a", "older a"), lzh::file("z", "z"), newer}}) {
        SCOPED_TRACE(members.size());
        write_archive(members);
        std::string before = read_file("arc.lzh");
        write_file("a", "disk a");
        set_mtime("a", 1500000000);
        for (std::string command : {"uq", "udq"}) {
            run_result r = zorv({command, private_temp(), "arc.lzh", "a"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(member_names("arc.lzh").back(), "a");
            // The file must not be stored at all, even where the first of two members is older
            // than it: one newer member of the name is enough to keep the file out.
            EXPECT_EQ(zorv({"pq", "arc.lzh", "a"}).out.find("disk a"), std::string::npos);
            EXPECT_TRUE(exists("a"));
            // With three members the test leaves open whether the older a goes or stays, so the
            // bytes are compared only where nothing can change.
            if (members.size() == 2) {
                EXPECT_TRUE(read_file("arc.lzh") == before);
            }
        }
    }
}

TEST_F(add_command, a_sorted_archive_comes_out_as_the_merge_by_name_gives_it) {
    write_abc();
    write_file("d/x", "x");
    // Added in a second run, so the archive compared below is itself the outcome of a merge, with
    // d/ and d/x behind c.
    ASSERT_EQ(zorv({"aq", "arc.lzh", "d"}).status, 0);
    const std::string original = read_file("arc.lzh");
    const std::vector<std::string> old_members = members_of(original);  // a, b, c, d/, d/x
    ASSERT_EQ(old_members.size(), 5u);
    write_file("0first", "0");
    write_file("b", "the new b\n");
    write_file("bb", "bb");
    write_file("d/x", "the new x");
    // The rewritten files may fall in the same second as the members just made from them, and u
    // keeps a member of equal time. The 100 seconds ahead make these two files clearly newer.
    set_mtime("b", std::time(nullptr) + 100);
    set_mtime("d/x", std::time(nullptr) + 100);
    // The bytes of one new member: the member of an archive of that file alone.
    auto new_member = [&](const std::string& name) {
        // Removed before each use; otherwise the new member would be merged into the archive of
        // the previous name and would no longer be the only one.
        fs::remove(path("single.lzh"));
        EXPECT_EQ(zorv({"aq", "--debug=norecursion", "single.lzh", name}).status, 0);
        // at(0) throws if the archive could not be made, where an index would read past the end of
        // an empty vector.
        return members_of(read_file("single.lzh")).at(0);
    };
    struct row {
        std::vector<std::string> args;
        std::vector<std::string> expected;  // old members by index, or new ones by name
    };
    // In the second row 1 is the old b: the file b has changed, but it is not named. In the third
    // row c is named, but is no newer than its member, so 2 stays. With u alone the two newer
    // files b and d/x are taken, while 0first and bb stay out because they are not members.
    const row rows[] = {
        {{"a", "b"}, {"0", "b", "2", "3", "4"}},
        {{"a", "0first", "bb"}, {"0first", "0", "1", "bb", "2", "3", "4"}},
        {{"u", "b", "c"}, {"0", "b", "2", "3", "4"}},
        {{"u"}, {"0", "b", "2", "3", "d/x"}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
        write_file("arc.lzh", original);
        std::string expected;
        // A part is an index only if it is a single digit. "0first" also starts with a digit, and
        // its length is what makes it a file name.
        for (const std::string& part : c.expected)
            expected += std::isdigit(static_cast<unsigned char>(part[0])) && part.size() == 1
                            ? old_members[static_cast<std::size_t>(part[0] - '0')]
                            : new_member(part);
        // The zero byte that ends an archive belongs to no member, so members_of does not give it
        // and it has to be added here.
        expected += '\0';
        std::vector<std::string> args = {c.args[0] + "q", private_temp(), "arc.lzh"};
        // The first entry is the command, so it is skipped; for the row with u alone this adds no
        // names.
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        run_result r = zorv(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file("arc.lzh") == expected);
    }
}

TEST_F(add_command, update_replaces_only_members_older_than_the_file) {
    write_abc();
    std::vector<std::string> before = members_of(read_file("arc.lzh"));
    // Member times are those of the files when they were added.
    std::time_t added = stat_of("a").st_mtime;
    // The files stand on the three sides of the limit: 100 seconds before the member's time, equal
    // to it and 100 seconds after. Only the last is replaced, so a file of equal time counts as
    // already archived.
    write_file("a", "older");
    set_mtime("a", added - 100);
    write_file("b", "same time");
    // The time comes from a, and b was written at the same moment or just after it. The file b is
    // therefore never newer than its member, even if the clock moved on by a second between the
    // two writes.
    set_mtime("b", added);
    write_file("c", "newer");
    set_mtime("c", added + 100);

    run_result r = zorv({"uq", "arc.lzh", "a", "b", "c"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> after = members_of(read_file("arc.lzh"));
    ASSERT_EQ(after.size(), 3u);
    // Being byte identical shows that a and b were copied and not compressed again from the files,
    // whose contents differ by now.
    EXPECT_TRUE(after[0] == before[0]);
    EXPECT_TRUE(after[1] == before[1]);
    EXPECT_EQ(zorv({"pq", "arc.lzh", "c"}).out, "newer");

    // a replaces whatever the times say.
    r = zorv({"aq", "arc.lzh", "a", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(zorv({"pq", "arc.lzh", "a"}).out, "older");
    EXPECT_EQ(zorv({"pq", "arc.lzh", "b"}).out, "same time");
}

TEST_F(add_command, update_without_names_takes_the_members_whose_files_exist) {
    write_file("d/x", "x");
    write_file("gone", "gone");
    write_file("kept", "kept");
    write_file("newer", "newer");
    ASSERT_EQ(zorv({"aq", "arc.lzh", "d", "gone", "kept", "newer"}).status, 0);
    // Used as the time of the members in general; the 100 seconds added below cover the short span
    // in which the files were written.
    std::time_t added = stat_of("kept").st_mtime;
    // The member outlives its file: a name that u takes from the archive may have no file, and its
    // member is then carried over without failing the run.
    fs::remove(path("gone"));
    write_file("newer", "newer, changed");
    set_mtime("newer", added + 100);
    write_file("d/y", "y");  // new in a directory that is a member: taken with it

    run_result r = zorv({"u", "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Having no names is only a warning for u, and the status stays 0, whereas a, m and c stop
    // with an error.
    EXPECT_NE(r.err.find("Zorv: Warning: No files given in argument\n"), std::string::npos) << r.err;
    EXPECT_EQ(member_names("arc.lzh"), (std::vector<std::string>{"d/", "d/x", "d/y", "gone", "kept", "newer"}));
    EXPECT_EQ(zorv({"pq", "arc.lzh", "newer"}).out, "newer, changed");
    EXPECT_EQ(zorv({"pq", "arc.lzh", "gone"}).out, "gone");
}

// "./x" and "x" are one member: names are screened, merged and selected
// as they are stored, and the current directory itself is no member.
TEST_F(add_command, names_are_screened_merged_and_selected_as_they_are_stored) {
    write_file("work/x", "x");
    write_file("work/d/f", "f");
    // The runs below have work as their current directory, so names such as "." and "./x" are
    // resolved there, while member_names and stat_of are given the path from the test's directory.
    const run_options work = in_directory(path("work"));
    using names = std::vector<std::string>;
    struct row {
        names args;
        names members;
    };
    // Two spellings of one name, or a file named beside the directory that holds it, give one
    // member. "d//f" becomes d/f and brings no d/ member with it, as only a directory that is
    // itself walked is stored. "." and "./" store what is in the directory but no "./".
    const row rows[] = {
        {{"x", "./x"}, {"x"}},
        {{"./d", "d"}, {"d/", "d/f"}},
        {{"d", "./d/f"}, {"d/", "d/f"}},
        {{"d//f", "d/f"}, {"d/f"}},
        {{"./x", "d"}, {"d/", "d/f", "x"}},
        {{"."}, {"d/", "d/f", "x"}},
        {{"x", "./"}, {"d/", "d/f", "x"}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        fs::remove(path("work/arc.lzh"));
        names args{"aq", "arc.lzh"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = zorv(args, work);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(member_names("work/arc.lzh"), c.members);
        // Once more into the archive: every member is replaced, none doubled.
        r = zorv(args, work);
        EXPECT_EQ(r.status, 0) << r.err;
        // In the rows with "." or "./" the walk now meets arc.lzh itself, which must not turn up
        // among the members.
        EXPECT_EQ(member_names("work/arc.lzh"), c.members);
    }

    // An archive that holds the current directory as "./": updating it
    // walks the tree once and doubles nothing, run after run.
    std::time_t now = stat_of("work/x").st_mtime;
    lzh::member root = lzh::directory("./");
    lzh::member x = lzh::file("x", "x");
    lzh::member d = lzh::directory("d/");
    lzh::member f = lzh::file("d/f", "f");
    // The members are made 100 seconds older than x on disk, so the first run has something to
    // update. The loop goes over addresses because the times have to reach the four variables
    // before they are written to the archive.
    for (lzh::member* m : {&root, &x, &d, &f})
        m->mtime = static_cast<std::uint32_t>(now - 100);
    write_archive({root, d, f, x}, "work/arc.lzh");
    // The second run works on what the first one wrote, so a name stored in a different form by
    // the first would show up here as a doubled member.
    for (int run = 0; run < 2; ++run) {
        run_result r = zorv({"uq", "arc.lzh"}, work);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(member_names("work/arc.lzh"), (names{"./", "d/", "d/f", "x"}));
    }
    EXPECT_EQ(zorv({"pq", "arc.lzh", "./x"}, work).out, "x");
    // Deleting matches names in the same reduced form: "./d/f" selects d/f and ".//x" selects x.
    // The directory member d/ stays although the only file under it is gone.
    run_result r = zorv({"dq", "arc.lzh", "./d/f", ".//x"}, work);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(member_names("work/arc.lzh"), (names{"./", "d/"}));
}

TEST_F(add_command, update_without_names_and_without_archive_is_an_error) {
    // Without names u takes them from the members, and without an archive there are none to take.
    // The warning comes first, and then the error that ends the run.
    run_result r = zorv({"u", "arc.lzh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Zorv: Warning: No files given in argument\n"
              "Zorv: Error: archive file \"arc.lzh\" does not exists.\n");
    EXPECT_FALSE(exists("arc.lzh"));
}

TEST_F(add_command, update_without_names_never_reaches_outside_the_current_directory) {
    // Members whose names lead out of the working directory exist on disk.
    fs::create_directory(path("work"));
    // This file and the absolute one below exist and are newer than their members of time
    // 1000000000, so nothing but the form of the name keeps them out of the update.
    write_file("outside", "outside, newer");
    std::string absolute = path("absolute").string();
    write_file("absolute", "absolute, newer");
    write_file("work/inside", "inside, newer");
    // The members are written in sorted order, '.' before '/' before 'i', so the merge moves
    // nothing and the positions can be compared one by one afterwards.
    write_archive({lzh::file("../outside", "old"), lzh::file(absolute, "old"), lzh::file("inside", "old")},
                  "work/arc.lzh");
    std::vector<std::string> before = members_of(read_file("work/arc.lzh"));
    run_result r = zorv({"uq", "arc.lzh"}, in_directory(path("work")));
    // Passing over a member's name is no failure, unlike a missing name given as an argument,
    // which ends with status 1.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\"../outside\" leads outside the current directory; not updated"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\"" + absolute + "\" leads outside"), std::string::npos) << r.err;
    std::vector<std::string> after = members_of(read_file("work/arc.lzh"));
    ASSERT_EQ(after.size(), 3u);
    EXPECT_TRUE(after[0] == before[0]);
    EXPECT_TRUE(after[1] == before[1]);
    // The inside member is updated, so the two refused names do not stop the run for the others.
    EXPECT_EQ(zorv({"pq", "arc.lzh", "inside"}, in_directory(path("work"))).out, "inside, newer");
}

TEST_F(add_command, create_ignores_the_old_members) {
    write_abc();
    write_file("x", "x");
    // The files a, b and c are still on disk, so only the choice of c over a keeps them out; a
    // would give a, b, c and x.
    run_result r = zorv({"cq", "arc.lzh", "x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(member_names("arc.lzh"), std::vector<std::string>{"x"});
}

TEST_F(add_command, nosort_copies_the_old_members_first_and_appends_every_name) {
    write_abc();
    std::vector<std::string> before = members_of(read_file("arc.lzh"));
    write_file("0new", "0");
    run_result r = zorv({"aq", "--debug=nosort", "arc.lzh", "b", "0new"});
    EXPECT_EQ(r.status, 0) << r.err;
    // b is there twice because nothing is looked up or replaced in this mode, and 0new stands
    // last, in argument order, although it would sort before a.
    EXPECT_EQ(member_names("arc.lzh"), (std::vector<std::string>{"a", "b", "c", "b", "0new"}));
    std::vector<std::string> after = members_of(read_file("arc.lzh"));
    ASSERT_EQ(after.size(), 5u);
    // The old b at position 1 is compared too: it must keep its old bytes, with the new one at
    // position 3.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(after[i] == before[i]) << i;
}

TEST_F(add_command, a_self_extracting_archive_is_rewritten_to_the_lzh_name) {
    write_abc();
    // The members follow a block that starts as a program does and is no part of the archive, so
    // they have to be found behind it.
    std::string program = "MZ" + noise(3000, 9);
    // The extension is recognised in either case, and the rest of the name keeps its own: SFX.EXE
    // leads to SFX.lzh.
    for (std::string name : {"sfx.exe", "SFX.EXE"}) {
        SCOPED_TRACE(name);
        std::string stem = name.substr(0, 3);
        write_file(name, program + read_file("arc.lzh"));
        std::string original = read_file(name);
        write_file("x", "x");
        run_result r = zorv({"a", private_temp(), name, "x"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "Zorv: New archive file is \"" + stem + ".lzh\"\n");
        EXPECT_EQ(read_file(name), original);
        // a, b and c prove that the members behind the program were read; only x was given as a
        // file.
        EXPECT_EQ(member_names(stem + ".lzh"), (std::vector<std::string>{"a", "b", "c", "x"}));
        // The .lzh name, once there, is never written over from the program.
        std::string made = read_file(stem + ".lzh");
        r = zorv({"aq", name, "x"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Zorv: Error: \"" + stem + ".lzh\" already exists; the new archive of \"" + name +
                             "\" is not written over it\n");
        EXPECT_EQ(read_file(name), original);
        EXPECT_TRUE(read_file(stem + ".lzh") == made);
        // With the name free again the same command succeeds, so the refusal above depended on
        // nothing but the file that was there.
        fs::remove(path(stem + ".lzh"));
        r = zorv({"aq", name, "x"});
        // q silences the notice about the new name, while the error above was printed in spite of
        // it.
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(add_command, incompressible_data_is_stored_and_the_temporary_file_cut) {
    std::string data = noise(200000);
    write_file("random", data);
    // The letters go between a and q, as in "ao6q"; the empty one uses the default method. All of
    // them must end with the data stored as it is.
    for (std::string method : {"", "o6", "o7", "z"}) {
        SCOPED_TRACE(method);
        fs::remove(path("arc.lzh"));
        run_result r = zorv({"a" + method + "q", "arc.lzh", "random"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string archive = read_file("arc.lzh");
        std::vector<std::string> members = members_of(archive);
        ASSERT_EQ(members.size(), 1u);
        // The method name fills the five bytes from offset 2 of a member's header, and -lh0- means
        // data stored without compression.
        EXPECT_EQ(members[0].substr(2, 5), "-lh0-");
        // Header, the data as it is, the end mark: nothing of the longer
        // compressed attempt is left behind.
        EXPECT_EQ(archive.size(), members[0].size() + 1);
        // The data is the last part of a member, so the tail of the member's bytes must equal the
        // file.
        EXPECT_TRUE(members[0].substr(members[0].size() - data.size()) == data);
        EXPECT_EQ(zorv({"t", "arc.lzh"}).status, 0);
    }
}

TEST_F(add_command, an_empty_file_has_no_data_and_ends_its_progress_line_frozen) {
    write_file("empty", "");
    // Run without q, since the progress line is what the test looks for. An empty file has no size
    // to take a ratio of, and the line shows 0%.
    run_result r = zorv({"a", "arc.lzh", "empty"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("empty\t- Frozen(0%)"), std::string::npos) << r.out;
    std::vector<std::string> members = members_of(read_file("arc.lzh"));
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].substr(2, 5), "-lh0-");
}

TEST_F(add_command, generic_format_writes_no_directory_or_link_members) {
    write_file("d/e/x", "x");
    write_file("f", "f");
    // d/link points to "f" relative to d, where there is no such file, while link points to an
    // existing one. A dangling link and a resolvable one are thus both covered, one found in a
    // tree and one named.
    ASSERT_EQ(::symlink("f", path("d/link").c_str()), 0);
    ASSERT_EQ(::symlink("f", path("link").c_str()), 0);
    run_result r = zorv({"agq", "arc.lzh", "d", "f", "link"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> members = members_of(read_file("arc.lzh"));
    // d/e/x and f are left. The named link is dropped without failing the run, and the status is
    // still 0.
    ASSERT_EQ(members.size(), 2u);
    // A directory member would carry the method name -lhd-, so this shows that both are members
    // for files.
    for (const std::string& m : members)
        EXPECT_EQ(m.substr(2, 5), "-lh0-");
    fs::create_directory(path("out"));
    EXPECT_EQ(zorv({"xq", "../arc.lzh"}, in_directory(path("out"))).status, 0);
    // The directories d and d/e have no members of their own and must be made from the path in the
    // file's name.
    EXPECT_EQ(read_file("out/d/e/x"), "x");
    EXPECT_EQ(read_file("out/f"), "f");
    EXPECT_FALSE(exists("out/link"));
}

TEST_F(add_command, the_archive_can_go_to_standard_output) {
    write_file("f", mixed(50000));
    write_file("g", "g");
    // The archive written to a file is the reference the output is compared with byte by byte.
    ASSERT_EQ(zorv({"aq", "arc.lzh", "f", "g"}).status, 0);
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        run_result r = zorv({quiet ? "aq" : "a", private_temp(), "-", "f", "g"});
        EXPECT_EQ(r.status, 0) << r.err;
        // Standard output carries the archive alone: progress lines are off.
        EXPECT_TRUE(r.out == read_file("arc.lzh"));
        // "-" must be taken as standard output, not as the name of a file to create.
        EXPECT_FALSE(exists("-"));
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

TEST_F(add_command, a_temporary_directory_on_another_file_system_commits_by_copy_identically) {
    struct stat shm {}, here {};
    // A rename works only within one file system. If the device numbers are equal, the path that
    // copies would not be taken, and the test would pass without having tested it.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "/dev/shm is not another file system here";
    // mkdtemp writes the name it chose over the six X, so this has to be a writable array and not
    // a pointer to a literal.
    char name[] = "/dev/shm/zorv-test-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    std::string other = name;
    write_abc();
    std::string old = read_file("arc.lzh");
    write_file("b", "the new b\n");
    // A mode that the usual umask does not give to a new file, so finding it again at the end
    // means it was carried over from the old archive.
    ASSERT_EQ(::chmod(path("arc.lzh").c_str(), 0604), 0);

    // same.lzh is the control: the same bytes, mode and change, but committed with the temporary
    // file of the ordinary tests.
    fs::copy_file(path("arc.lzh"), path("same.lzh"));
    ASSERT_EQ(::chmod(path("same.lzh").c_str(), 0604), 0);
    run_result r = zorv({"aq", private_temp(), "same.lzh", "b"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = zorv({"aq", "-w=" + other, "arc.lzh", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file("arc.lzh") == read_file("same.lzh"));
    // Two runs that both did nothing would also give equal archives, so the result must differ
    // from the old one as well.
    EXPECT_FALSE(read_file("arc.lzh") == old);
    EXPECT_EQ(stat_of("arc.lzh").st_mode & 07777, 0604u);
    EXPECT_EQ(entries_of(other), std::vector<std::string>{});
    // Nothing may be left beside the archive either, such as a partial copy under another name.
    EXPECT_EQ(tree(), (std::set<std::string>{"a", "arc.lzh", "b", "c", "same.lzh", "tmp/"}));
    // This directory lies outside the test's own one, so the test has to remove it itself.
    fs::remove_all(other);
}

TEST_F(add_command, move_removes_what_was_stored_and_leaves_what_was_excluded) {
    write_file("a.c", "int main;\n");
    write_file("a.o", "object");
    write_file("d/keep.o", "object");
    write_file("d/x.c", "x");
    write_file("e/y.c", "y");
    // The pattern applies to a.o, which is named, as well as to d/keep.o, which is found in a
    // tree. A named file that is excluded does not fail the run, unlike one that is missing.
    run_result r = zorv({"mq", "-x=*.o", "arc.lzh", "a.c", "a.o", "d", "e"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(member_names("arc.lzh"), (std::vector<std::string>{"a.c", "d/", "d/x.c", "e/", "e/y.c"}));
    // d still holds what was not stored, so it stays; e is empty and goes.
    EXPECT_EQ(tree(), (std::set<std::string>{"a.o", "arc.lzh", "d/", "d/keep.o", "tmp/"}));
}

// A directory's entries come in name order whatever the order they were
// made in; one that cannot be archived is named once and stays behind (and
// with it, after a move, its directory).
TEST_F(add_command, a_directory_is_listed_in_name_order_without_what_cannot_be_archived) {
    write_file("d/c", "3");
    write_file("d/a", "1");
    write_file("d/e/f", "4");
    write_file("d/b", "2");
    ASSERT_EQ(::mkfifo(path("d/fifo").c_str(), 0644), 0);
    // mq has to come second, since it removes the files that aq only reads.
    for (std::string command : {"aq", "mq"}) {
        SCOPED_TRACE(command);
        std::filesystem::remove(path("arc.lzh"));
        run_result r = zorv({command, private_temp(), "arc.lzh", "d"});
        // The fifo was found in the walk and not named as an argument, so leaving it out does not
        // fail the run.
        EXPECT_EQ(r.status, 0) << r.err;
        std::string kept = command == "mq" ? "Zorv: Warning: Cannot remove directory \"d\": Directory not empty\n" : "";
        EXPECT_EQ(r.err, "Zorv: Warning: Cannot archive \"d/fifo\", ignored.\n" + kept);
        EXPECT_EQ(member_names("arc.lzh"), (std::vector<std::string>{"d/", "d/a", "d/b", "d/c", "d/e/", "d/e/f"}));
    }
    // d/e is empty after the move and goes, while d is kept by the fifo.
    EXPECT_EQ(tree(), (std::set<std::string>{"arc.lzh", "d/", "d/fifo", "tmp/"}));
}

TEST_F(add_command, move_keeps_a_file_that_could_not_be_stored) {
    uid_t uid = 0;
    gid_t gid = 0;
    // Root can open a file whatever its mode, so the failure this test needs occurs only for
    // another user. A root run switches to one, and is skipped if there is none.
    if (::getuid() == 0 && !unprivileged_user(&uid, &gid))
        GTEST_SKIP() << "no unprivileged user to run as";
    write_file("d/locked", "secret");
    write_file("d/open", "open");
    ASSERT_EQ(::chmod(path("d/locked").c_str(), 0), 0);
    run_options o;
    if (::getuid() == 0) {
        open_up();
        // Removing a file takes write permission on its directory and not on the file. Without
        // this d/open could not be moved, while d/locked stays closed to the other user.
        fs::permissions(path("d"), fs::perms::all);
        o = as_user(uid, gid);
    }
    run_result r = zorv({"mq", "arc.lzh", "d"}, o);
    // The run goes on after the file it cannot open: d/open comes later in name order and is still
    // stored and removed, but the status reports the failure.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Zorv: Error: Cannot open file \"d/locked\": Permission denied"), std::string::npos)
        << r.err;
    EXPECT_EQ(member_names("arc.lzh"), (std::vector<std::string>{"d/", "d/open"}));
    EXPECT_TRUE(exists("d/locked"));
    EXPECT_FALSE(exists("d/open"));
}

TEST_F(add_command, dry_run_prints_add_and_replace_and_changes_nothing) {
    write_abc();
    std::string before = read_file("arc.lzh");
    write_file("new", "n");
    // anq expects the same output as an, so q does not silence the lines of a dry run.
    for (std::string command : {"an", "anq", "mn", "un"}) {
        SCOPED_TRACE(command);
        run_result r = zorv({command, private_temp(), "arc.lzh", "b", "new"});
        EXPECT_EQ(r.status, 0) << r.err;
        // What would be stored is printed on standard output and what would be removed on standard
        // error, with the removals for both files.
        if (command == "mn") {
            EXPECT_EQ(r.out, "REPLACE b\nADD new\n");
            EXPECT_EQ(r.err, "Zorv: REMOVE FILE b.\nZorv: REMOVE FILE new.\n");
        } else if (command == "un") {
            EXPECT_EQ(r.out, "ADD new\n");  // b is not newer than its member
        } else {
            EXPECT_EQ(r.out, "REPLACE b\nADD new\n");
        }
        EXPECT_EQ(read_file("arc.lzh"), before);
        EXPECT_TRUE(exists("b"));
        EXPECT_TRUE(exists("new"));
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
    // With no old archive the name counts as an addition, and the dry run must not create the
    // file.
    run_result r = zorv({"an", private_temp(), "fresh.lzh", "new"});
    EXPECT_EQ(r.out, "ADD new\n");
    EXPECT_FALSE(exists("fresh.lzh"));
}

TEST_F(add_command, the_old_archive_keeps_its_mode_and_group) {
    write_abc();
    gid_t group = 4242;
    // Giving a file to a foreign group takes privilege. Without it the test falls back to the
    // group the archive already has, and shows only that this one is not changed.
    bool can_chown = ::chown(path("arc.lzh").c_str(), ::getuid(), group) == 0;
    if (!can_chown)
        group = stat_of("arc.lzh").st_gid;
    // The mode is set after chown, because changing the group can clear the set-group-ID bit that
    // this mode contains.
    ASSERT_EQ(::chmod(path("arc.lzh").c_str(), 02640), 0);
    write_file("b", "b");
    // c takes over none of the old members but still takes the mode and group of the archive it
    // replaces.
    for (std::string command : {"a", "c", "u"}) {
        SCOPED_TRACE(command);
        write_file("b", "b" + command);
        set_mtime("b", std::time(nullptr) + 10);
        run_result r = zorv({command + "q", "arc.lzh", "b"});
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat status = stat_of("arc.lzh");
        EXPECT_EQ(status.st_mode & 07777, 02640u);
        EXPECT_EQ(status.st_gid, group);
    }
}

TEST_F(add_command, a_new_archive_gets_0666_less_the_umask) {
    write_file("f", "f");
    for (mode_t mask : {022, 027, 077, 0}) {
        SCOPED_TRACE(mask);
        fs::remove(path("arc.lzh"));
        // The umask belongs to the process and is inherited by the program it starts. It is put
        // back right after the run, before any check, so that it does not act on files made later.
        mode_t previous = ::umask(mask);
        run_result r = zorv({"aq", "arc.lzh", "f"});
        ::umask(previous);
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat status = stat_of("arc.lzh");
        // With the mask 027, for example, 0666 loses group write and everything for others, which
        // leaves 0640; with 0 nothing is taken away.
        EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask);
        EXPECT_EQ(status.st_gid, stat_of(".").st_gid);
    }
}

TEST_F(add_command, timestamp_archive_gives_the_newest_file_members_time) {
    write_file("d/old", "o");
    write_file("new", "n");
    set_mtime("d/old", 1000000000);
    set_mtime("new", 1100000000);
    // Set after the files are written, because making an entry in d would move the directory's
    // time again. It is the latest of the three times, so counting directories would give
    // 1200000000.
    set_mtime("d", 1200000000);  // directories do not count
    run_result r = zorv({"aq", "--timestamp-archive", "arc.lzh", "d", "new"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stat_of("arc.lzh").st_mtime, 1100000000);
    // The members copied from the old archive count too.
    write_file("x", "x");
    // Older than both old members, so the maximum stays at 1100000000 only if the copied members
    // are looked at too.
    set_mtime("x", 900000000);
    r = zorv({"aq", "--timestamp-archive", "arc.lzh", "x"});
    EXPECT_EQ(stat_of("arc.lzh").st_mtime, 1100000000);
    // Without the option the archive has the time of writing.
    r = zorv({"aq", "arc.lzh", "x"});
    // The moment of writing is not known exactly, so the check is only that it lies after the
    // newest member.
    EXPECT_GT(stat_of("arc.lzh").st_mtime, 1100000000);
}

TEST_F(add_command, the_generating_archive_is_never_added_to_itself) {
    write_file("d/f", "f");
    write_file("g", "g");
    ASSERT_EQ(zorv({"aq", "d/arc.lzh", "d/f"}).status, 0);
    // Named, it is dropped with a warning; found in a tree, it is passed over.
    run_result r = zorv({"aq", "d/arc.lzh", "d/arc.lzh", "g"});
    // A named input that is dropped otherwise gives status 1; for the archive itself the run
    // succeeds with a warning.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Zorv: Warning: specified file \"d/arc.lzh\" is the generating archive. skip\n");
    r = zorv({"aq", "d/arc.lzh", "d"});
    EXPECT_EQ(r.status, 0) << r.err;
    // g comes from the run before, and d/arc.lzh is absent although it lies in the tree just
    // walked.
    EXPECT_EQ(member_names("d/arc.lzh"), (std::vector<std::string>{"d/", "d/f", "g"}));
}

// A file that changes while it is read. The change is made at a known point
// by a library preloaded into zorv: right after zorv looks at the file it
// names, through its descriptor, so that what it reads then differs from
// what it looked at, whatever the timing and the thread that reads.
class file_changes : public add_test {
protected:
    // Runs a command on arc.lzh with `changed` changed as `how` says when
    // zorv looks at `when`.
    run_result changing(const std::vector<std::string>& args, const std::string& when, const std::string& how,
                        const std::string& changed = "") {
        run_options o;
        // The macro is joined to the text before it, so it has to be defined as a string literal.
        // The sanitizer option is needed because its runtime otherwise refuses to start when a
        // preloaded library comes before it; builds without the sanitizer ignore the variable.
        o.env = {"LD_PRELOAD=" ZORV_CHANGE_ON_STAT, "ASAN_OPTIONS=verify_asan_link_order=0",
                 "ZORV_CHANGE_WHEN=" + when, "ZORV_CHANGE_HOW=" + how};
        // Without `changed` the variable is not set, and the file that is looked at is also the
        // one that changes, as change_while_reading relies on.
        if (!changed.empty())
            o.env.push_back("ZORV_CHANGE_FILE=" + path(changed).string());
        return zorv(args, o);
    }

    // a, u and m with files that shrink, grow or are touched while they
    // are read, compressed or stored, on `threads` threads: one that shrank
    // is named and not stored, the old member of its name stays and a move
    // keeps it; one that grew or was touched is stored whole as read, with
    // a warning; the other files are stored; the status is 1.
    void change_while_reading(const std::string& threads) {
        // compresses selects the kind of content b gets, so that a change is met both by a member
        // that is compressed and by one that ends up stored as it is.
        struct row {
            const char* how;
            bool compresses;
            const char* err;  // after "Zorv: "
        };
        const row rows[] = {
            {"shrink", true, "Error: \"b\" shrank while it was read; not stored\n"},
            {"shrink", false, "Error: \"b\" shrank while it was read; not stored\n"},
            {"grow", true, "Warning: \"b\": file changed as we read it\n"},
            {"grow", false, "Warning: \"b\": file changed as we read it\n"},
            {"touch", true, "Warning: \"b\": file changed as we read it\n"},
        };
        for (const row& c : rows) {
            for (std::string command : {"a", "u", "m"}) {
                SCOPED_TRACE(std::string(c.how) + (c.compresses ? " compressing " : " storing ") + command);
                const std::string content = c.compresses ? mixed(100000) : noise(100000);
                // All three files are written anew because the m round removes a and c. The short
                // "old b" makes the old member differ from the content read later.
                write_file("a", "a");
                write_file("b", "old b");
                write_file("c", "c");
                // The archive of the previous round is still there. a replaces all three members
                // whatever their times, so each round starts from the same names and contents.
                ASSERT_EQ(zorv({"aq", "arc.lzh", "a", "b", "c"}).status, 0);
                const std::vector<std::string> before = members_of(read_file("arc.lzh"));
                write_file("b", content);
                // The second entry is the modification time. It lies far ahead of the member just
                // made, without which u would skip b and never read it.
                struct timeval later[2] = {{2000000000, 0}, {2000000000, 0}};
                ASSERT_EQ(::utimes(path("b").c_str(), later), 0);
                run_result r = changing({command + "q", "--threads=" + threads, private_temp(), "arc.lzh", "a",
                                         "b", "c"},
                                        "b", c.how);
                EXPECT_EQ(r.status, 1);
                const bool shrank = std::string(c.how) == "shrink";
                // A file stored as it changed is not what a move may remove.
                const std::string kept =
                    command == "m" && !shrank ? "Zorv: Warning: \"b\" changed after it was stored; not removed\n" : "";
                // The complete error output is compared, so a and c must pass without a message
                // and b must be reported only as given here.
                EXPECT_EQ(r.err, std::string("Zorv: ") + c.err + kept);
                EXPECT_EQ(leftovers(), std::vector<std::string>{});
                EXPECT_EQ(member_names("arc.lzh"), (std::vector<std::string>{"a", "b", "c"}));
                // Even a member stored while its file changed has to be consistent in itself, with
                // sizes and checksum that fit the data written.
                r = zorv({"tq", "arc.lzh"});
                EXPECT_EQ(r.status, 0) << r.err;
                std::vector<std::string> after = members_of(read_file("arc.lzh"));
                ASSERT_EQ(after.size(), 3u);
                // A shrunken file leaves the old member byte for byte. A touched file has the same
                // content throughout, so the member can be compared with it exactly; for a grown
                // one the test relies on tq above.
                if (shrank) {
                    EXPECT_TRUE(after[1] == before[1]);
                } else if (std::string(c.how) == "touch") {
                    EXPECT_EQ(zorv({"pq", "arc.lzh", "b"}).out, content);
                }
                // A move removes what it stored, and keeps b when it is not
                // stored, or changed since.
                EXPECT_EQ(exists("a"), command != "m");
                // b stays under m in every row, either because it was not stored or because it is
                // no longer the file that was stored.
                EXPECT_TRUE(exists("b"));
            }
        }
    }
};
using parallel_file_changes = file_changes;

TEST_F(file_changes, a_file_that_changes_while_it_is_read_on_one_thread) { change_while_reading("1"); }

// The alias gives this test a suite name of its own, by which it can be selected, while the
// fixture is the same class.
TEST_F(parallel_file_changes, a_file_that_changes_while_it_is_read_on_several_threads) {
    change_while_reading("3");
}

// A move removes a file only if it is still what was read: one rewritten
// after it was read (while another file was read) stays, with a warning.
TEST_F(file_changes, move_keeps_a_file_that_changed_after_it_was_read) {
    for (std::string threads : {"1", "3"}) {
        SCOPED_TRACE(threads);
        std::filesystem::remove(path("arc.lzh"));
        write_file("a", "the a that was read\n");
        write_file("b", mixed(100000));
        // On one thread a is read before b, so a change made when b is looked at comes after a was
        // read and before the move removes anything.
        run_result r = changing({"mq", "--threads=" + threads, private_temp(), "arc.lzh", "a", "b"}, "b", "rewrite",
                                "a");
        EXPECT_EQ(r.status, 1);
        // With threads, a may be read after the change (a warning of its own).
        EXPECT_NE(r.err.find("Zorv: Warning: \"a\" changed after it was stored; not removed\n"), std::string::npos)
            << r.err;
        EXPECT_TRUE(exists("a"));
        // Only the changed file is held back; b was stored and has not changed since, so it is
        // removed as usual.
        EXPECT_FALSE(exists("b"));
        // a is both in the archive and on disk: its member holds what was read, and the file keeps
        // what was written afterwards.
        EXPECT_EQ(member_names("arc.lzh"), (std::vector<std::string>{"a", "b"}));
    }
}

}  // namespace
}  // namespace zorv_test
