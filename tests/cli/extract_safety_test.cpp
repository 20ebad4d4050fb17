// Output paths: names that climb out of the target, paths through symbolic
// links, absolute names, device prefixes, and option i.
#include <unistd.h>

#include "cli/extract_support.h"

namespace zorv_test {
namespace {

class extract_safety : public extract_test {};

TEST_F(extract_safety, names_that_climb_out_end_the_run_and_write_nothing) {
    // The ".." stands first, in the middle, last, after a leading slash, after a doubled slash and
    // before a trailing one. "a/../b" would end up inside the target, yet it is refused as well:
    // the component itself counts, not where the path leads.
    for (std::string name : {"../x", "a/../b", "a/..", "/../x", "a//../x", "a/../../x", "../"}) {
        for (int level : {0, 2}) {
            SCOPED_TRACE(name + " level " + std::to_string(level));
            std::filesystem::remove_all(path("target"));
            // The run extracts into a directory one level below "target", so a "../x" that got
            // through would appear as "target/x" in tree().
            std::filesystem::create_directories(path("target/in"));
            lzh::member m = lzh::file(name, "data\n");
            m.level = level;
            // The second member has a harmless name. That it is missing from the tree shows that
            // the run ended at the first one instead of passing over it.
            write_archive({m, lzh::file("later", "more\n")});
            run_result r = zorv({"xw=target/in", "arc.lzh"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Zorv: Error: Possible directory traversal hack attempt in " + name + "\n");
            EXPECT_EQ(tree(), (std::set<std::string>{"arc.lzh", "target/", "target/in/"}));
        }
    }
}

TEST_F(extract_safety, names_with_dots_that_do_not_climb_are_extracted) {
    // Only a component that is exactly ".." climbs. "...", "a..b" and "..e" merely contain dots,
    // and "./x" comes out as "x".
    write_archive({lzh::file("...", "1"), lzh::file("a..b", "2"), lzh::file("./x", "3"), lzh::file("d/..e/f", "4")});
    run_result r = zorv({"x", "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("..."), "1");
    EXPECT_EQ(read_file("a..b"), "2");
    EXPECT_EQ(read_file("x"), "3");
    EXPECT_EQ(read_file("d/..e/f"), "4");
}

TEST_F(extract_safety, absolute_names_are_made_relative_to_the_target) {
    // Every leading slash is dropped, not just one: "//twice" becomes "twice".
    write_archive({lzh::file("/etc/x", "abs\n"), lzh::file("//twice", "2\n")});
    run_result r = zorv({"x", "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("etc/x"), "abs\n");
    EXPECT_EQ(read_file("twice"), "2\n");

    // The first run made "etc" in the test directory. It is removed so that the last check speaks
    // for the second run alone, which must write below "out" only.
    std::filesystem::remove_all(path("etc"));
    std::filesystem::create_directory(path("out"));
    r = zorv({"xw=out", "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("out/etc/x"), "abs\n");
    EXPECT_FALSE(exists("etc"));
}

TEST_F(extract_safety, device_prefix_of_x_and_k_members_is_dropped) {
    struct row {
        std::uint8_t os_id;
        std::string name;
        std::string expected;  // relative to the target
    };
    // For 'X' and 'K', an absolute name loses its first component: "/h0/cmds/prog" becomes
    // "cmds/prog". In "/h0//cmds/prog" a slash is left over after the device, and it has to go as
    // well. For 'U' only the leading slash is dropped, so "h0" stays as a directory.
    const row rows[] = {
        {'X', "/h0/cmds/prog", "cmds/prog"},
        {'K', "/h0/cmds/prog", "cmds/prog"},
        {'X', "/h0//cmds/prog", "cmds/prog"},  // never an absolute output path
        {'U', "/h0/cmds/prog", "h0/cmds/prog"},
        {'X', "h0/cmds/prog", "h0/cmds/prog"},  // only absolute names have a device
    };
    for (const row& c : rows) {
        SCOPED_TRACE(std::string(1, static_cast<char>(c.os_id)) + " " + c.name);
        std::filesystem::remove_all(path("out"));
        std::filesystem::create_directory(path("out"));
        lzh::member m = lzh::file(c.name, "prog\n");
        m.os_id = c.os_id;
        write_archive({m});
        run_result r = zorv({"xw=out", "arc.lzh"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file("out/" + c.expected), "prog\n");
    }
}

// "/h0/" is the target itself, which keeps its own mode and time.
TEST_F(extract_safety, device_name_alone_is_the_target_itself) {
    // The member's mode 0700 and its time, 365 days after the epoch, both differ from what "out"
    // has, so either one would show if it were applied to the target.
    lzh::member d = lzh::directory("/h0/", 040700);
    d.os_id = 'X';
    d.mtime = 86400 * 365;
    write_archive({d});
    std::filesystem::create_directory(path("out"));
    std::filesystem::permissions(path("out"), std::filesystem::perms(0751));
    run_result r = zorv({"xw=out", "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(), (std::set<std::string>{"arc.lzh", "out/"}));
    EXPECT_NE(lstat_of("out").st_mtime, 86400 * 365);
    // The mask removes the file type bits from st_mode and leaves the permission bits, which must
    // still be those set before the run.
    EXPECT_EQ(lstat_of("out").st_mode & 07777, 0751u);
}

TEST_F(extract_safety, a_directory_component_that_is_a_symlink_ends_the_run) {
    std::filesystem::create_directory(path("outside"));
    std::filesystem::create_directory(path("target"));
    // A relative link is resolved from the directory that holds it, so "target/a" leads to
    // "outside" beside "target". If it were followed, "a/x" would arrive as "outside/x".
    std::filesystem::create_directory_symlink("../outside", path("target/a"));
    write_archive({lzh::file("a/x", "through the link\n"), lzh::file("b", "later\n")});
    run_result r = zorv({"xw=target", "arc.lzh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Error: Possible symlink traversal hack attempt in a/x\n");
    EXPECT_FALSE(exists("outside/x"));
    EXPECT_FALSE(exists("target/b"));
}

TEST_F(extract_safety, a_link_made_by_an_earlier_member_is_not_followed) {
    std::filesystem::create_directory(path("outside"));
    write_archive({lzh::symlink("a", "outside"), lzh::file("a/x", "through the link\n")});
    std::filesystem::create_directory(path("target"));
    // When the run starts, "a" does not exist yet; the first member makes it. The path must
    // therefore be looked at when each member is extracted, and a single look before the run would
    // miss the link.
    run_result r = zorv({"x", "../arc.lzh"}, in_directory(path("target")));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Zorv: Error: Possible symlink traversal hack attempt in a/x\n")) << r.err;
    EXPECT_TRUE(is_symlink("target/a"));
    EXPECT_FALSE(exists("outside/x"));
}

// Each directory is looked at once for all the members in it; a link is
// still found wherever a later member meets it: beside a directory looked
// at before, under a name that begins with that directory's name, and (for
// t and p, which make nothing) below one that was missing.
TEST_F(extract_safety, a_link_is_found_after_directories_already_looked_at) {
    std::filesystem::create_directories(path("d/e"));
    std::filesystem::create_directory(path("outside"));
    // "dd" begins with the name of the real directory "d", so having looked at "d" must not vouch
    // for "dd".
    std::filesystem::create_directory_symlink("outside", path("dd"));
    std::filesystem::create_directory_symlink("../outside", path("d/l"));
    const std::string link_in_d = "Zorv: Error: Possible symlink traversal hack attempt in d/l/z\n";
    const std::string link_dd = "Zorv: Error: Possible symlink traversal hack attempt in dd/z\n";
    struct case_row {
        std::vector<lzh::member> members;
        std::string error;
    };
    // In the second case "ddx" is looked at just before "dd", the other way round: the remembered
    // name is now the longer one. In the third, "m" does not exist when t and p meet it. The
    // fourth has two members in one directory before the link turns up elsewhere.
    const std::vector<case_row> cases = {
        {{lzh::file("d/x", "1"), lzh::file("d/e/y", "2"), lzh::file("d/l/z", "3")}, link_in_d},
        {{lzh::file("d/e/y", "2"), lzh::file("ddx/y", "1"), lzh::file("dd/z", "3")}, link_dd},
        {{lzh::file("m/x", "1"), lzh::file("m/y", "2"), lzh::file("d/l/z", "3")}, link_in_d},
        {{lzh::file("d/e/y", "2"), lzh::file("d/e/w", "2"), lzh::file("d/l/z", "3")}, link_in_d},
    };
    // The directory is not reset between runs, so x comes last: t and p leave "m" missing, while x
    // makes it. Option f lets x write "d/e/y" again in later cases without a question.
    for (std::string command : {"tq", "pq", "xfq"}) {
        for (const case_row& row : cases) {
            SCOPED_TRACE(command + " " + row.members.back().name);
            write_archive(row.members);
            run_result r = zorv({command, "arc.lzh"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, row.error);
            // The members before it were tested, printed or extracted.
            if (command == "pq") {
                // With q, p prints the bare data, so the output is exactly the first two members
                // joined together.
                EXPECT_EQ(r.out, row.members[0].data + row.members[1].data);
            } else if (command == "tq") {
                EXPECT_TRUE(contains(r.out, "\n" + row.members[1].name + "\t- Tested")) << r.out;
            } else {
                EXPECT_EQ(read_file(row.members[1].name), row.members[1].data);
                EXPECT_FALSE(exists("outside/z"));
            }
        }
    }
}

// A name looked at that is not a directory is looked at again: the run may
// put a link in its place.
TEST_F(extract_safety, x_looks_again_at_a_file_that_a_link_member_replaced) {
    std::filesystem::create_directory(path("outside"));
    write_file("g", "a file\n");
    // The first member makes the run look at "g" while it is a regular file, the second puts a
    // link there, and the third must meet the link. An answer remembered from the first look would
    // let "g/y" through.
    write_archive({lzh::file("g/x", "1"), lzh::symlink("g", "outside"), lzh::file("g/y", "2")});
    run_result r = zorv({"xfq", "arc.lzh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Zorv: Error: Possible symlink traversal hack attempt in g/y\n")) << r.err;
    EXPECT_TRUE(is_symlink("g"));
    EXPECT_FALSE(exists("outside/y"));
}

TEST_F(extract_safety, missing_directories_are_made) {
    write_archive({lzh::file("a/b/x", "deep\n")});
    run_result r = zorv({"x", "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("a/b/x"), "deep\n");
}

TEST_F(extract_safety, option_i_strips_directories) {
    // Only the last component of a name is used, so "a/b/c" becomes "c" and "../up" becomes "up"
    // without the error it would otherwise cause. The exact tree below also shows that the
    // directory members and the link member leave nothing behind.
    write_archive({lzh::directory("a/"), lzh::directory("a/b/"), lzh::file("a/b/c", "c\n"),
                   lzh::file("../up", "no traversal test\n"), lzh::symlink("a/link", "/etc/passwd")});
    std::filesystem::create_directory(path("out"));
    run_result r = zorv({"xiw=out", "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(), (std::set<std::string>{"arc.lzh", "out/", "out/c", "out/up"}));
    EXPECT_EQ(read_file("out/c"), "c\n");
}

// A link member pointing outside the target, then a file member of the same
// name: the link is replaced by the file, and nothing is written through it.
TEST_F(extract_safety, a_file_member_replaces_a_link_member_of_the_same_name) {
    for (std::string options : {"xf", "xq"}) {
        SCOPED_TRACE(options);
        std::filesystem::remove_all(path("target"));
        std::filesystem::create_directory(path("target"));
        write_file("victim", "precious\n");
        // Seen from "target", the link leads to the "victim" file written above. Opening "a" for
        // writing without removing the link first would overwrite that file.
        write_archive({lzh::symlink("a", "../victim"), lzh::file("a", "replacement\n", 0100600)});
        run_result r = zorv({options, "../arc.lzh"}, in_directory(path("target")));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(is_symlink("target/a"));
        EXPECT_EQ(read_file("target/a"), "replacement\n");
        EXPECT_EQ(read_file("victim"), "precious\n");
        EXPECT_NE(lstat_of("victim").st_mtime, 1000000000);
    }
}

TEST_F(extract_safety, without_f_the_link_stays_and_nothing_is_written_through_it) {
    std::filesystem::create_directory(path("target"));
    write_file("victim", "precious\n");
    // A link in the way is treated like an existing file: without f and without a terminal it is
    // kept with a warning, and the status stays 0.
    write_archive({lzh::symlink("a", "../victim"), lzh::file("a", "replacement\n")});
    run_result r = zorv({"x", "../arc.lzh"}, in_directory(path("target")));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Zorv: Warning: skip to extract a.\n")) << r.err;
    EXPECT_TRUE(is_symlink("target/a"));
    EXPECT_EQ(read_file("victim"), "precious\n");
}

TEST_F(extract_safety, an_over_long_path_ends_the_run) {
    std::string name = std::string(600, 'd') + "/f";
    // The name has 602 characters and the target 500, so with a separator the joined path has
    // 1103. In the second run the target alone has 1100. Both times the message names the member,
    // not the joined path.
    write_archive({lzh::file(name, "x")});
    std::string deep = std::string(500, 'w');
    run_result r = zorv({"xw=" + deep, "arc.lzh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Error: Possible symlink traversal hack attempt in " + name + "\n");

    r = zorv({"xw=" + std::string(1100, 'w'), "arc.lzh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Error: Possible symlink traversal hack attempt in " + name + "\n");
    // The target did not exist before, and a refused path must not have created any part of it.
    EXPECT_EQ(tree(), (std::set<std::string>{"arc.lzh"}));
}

}  // namespace
}  // namespace zorv_test
