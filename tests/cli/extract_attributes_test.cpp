// Time, mode and owner of extracted members; links never get a mode or a
// time; directories get theirs after the last member, deepest first.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "cli/extract_support.h"

namespace zorv_test {
namespace {

// Builds archives whose members carry chosen modes, times, owners and os ids, extracts them with
// zorv and compares the results on disk with those values. A test fills in lzh::member fields,
// hands the members to write_archive in the order it wants them stored, runs x on arc.lzh and
// reads the outcome back through lstat_of. What can be checked about owners depends on who runs
// the tests: some cases need root, and two start as root but run zorv as an unprivileged user.
// Loops over several cases clear away the previous round's output, so that a leftover file cannot
// satisfy a check.
class extract_attributes : public extract_test {};

TEST_F(extract_attributes, time_and_mode_of_a_file_are_restored) {
    for (int level : {0, 2}) {
        SCOPED_TRACE(level);
        std::filesystem::remove(path("f"));
        // The mode holds the file type as well: 0100751 is the regular-file bit 0100000 plus
        // permissions 0751, and the mask 07777 below leaves only the 0751.
        lzh::member m = lzh::file("f", "data", 0100751);
        m.level = level;
        m.mtime = 1234567890;
        write_archive({m});
        run_result r = zorv({"x", "arc.lzh"});
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat s = lstat_of("f");
        EXPECT_EQ(s.st_mtime, 1234567890);
        EXPECT_EQ(s.st_mode & 07777, 0751u);
    }
}

// A file that is there already is replaced by a new one, whatever its mode
// and however many names it has: its other name keeps the old data, and the
// new file gets the member's data, time and mode, a mode without write
// permission included.
TEST_F(extract_attributes, a_replaced_file_is_a_new_file_with_the_members_time_and_mode) {
    // The outcome must not depend on the number of threads, so the same archive is extracted with
    // one and with three.
    for (const char* threads : {"--threads=1", "--threads=3"}) {
        SCOPED_TRACE(threads);
        std::filesystem::remove(path("f"));
        std::filesystem::remove(path("other"));
        write_file("f", "old data\n");
        // Mode 0400 makes opening the old file for writing fail for an ordinary user, so only
        // replacing it can succeed there. Root is not stopped by the mode; for root the second
        // link is what tells the two ways apart.
        ASSERT_EQ(::chmod(path("f").c_str(), 0400), 0);
        ASSERT_EQ(::link(path("f").c_str(), path("other").c_str()), 0);
        lzh::member m = lzh::file("f", "new data\n", 0100444);
        m.mtime = 1234567890;
        write_archive({m, lzh::file("g", "more\n", 0100640)});
        run_result r = zorv({"xf", threads, "arc.lzh"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file("f"), "new data\n");
        EXPECT_EQ(read_file("other"), "old data\n");
        struct stat s = lstat_of("f");
        EXPECT_EQ(s.st_mtime, 1234567890);
        EXPECT_EQ(s.st_mode & 07777, 0444u);
        // Writing into the old file would leave it sharing its data with "other" and the link
        // count at 2; a count of 1 shows that "f" is a file of its own.
        EXPECT_EQ(s.st_nlink, 1u);
        EXPECT_EQ(lstat_of("g").st_mode & 07777, 0640u);
        std::filesystem::remove(path("g"));
    }
}

TEST_F(extract_attributes, other_systems_get_the_time_but_not_the_mode) {
    lzh::member m = lzh::file("f", "data", 0100700);
    // The member still stores 0700, but with this os_id the stored mode must be ignored while the
    // time is used.
    m.os_id = 'M';
    m.mtime = 1234567890;
    write_archive({m});
    ::mode_t mask = ::umask(022);
    ::umask(mask);
    run_result r = zorv({"x", "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat s = lstat_of("f");
    EXPECT_EQ(s.st_mtime, 1234567890);
    // The mode is that of a newly created file under the umask read above, which umask() reveals
    // only by replacing it, hence the second call to put it back. With a mask of 022 this expects
    // 0666 & ~022 = 0644.
    EXPECT_EQ(s.st_mode & 07777, 0666u & ~mask);
}

TEST_F(extract_attributes, owner_from_ids_or_names_as_root) {
    // Giving a file to another user takes root, so the expected ids could not appear otherwise.
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root";
    struct row {
        std::string user, group;
        uid_t uid;
        gid_t gid;
    };
    // Each row's member stores the ids 1234 and 5678, so the ids on disk tell which source was
    // used: 0 and 0 can only come from the names.
    const row rows[] = {
        {"", "", 1234, 5678},
        {"root", "root", 0, 0},             // names win over ids
        {"no-such-user-zv", "no-such-group-zv", 1234, 5678},  // unknown names: the ids
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.user);
        std::filesystem::remove(path("f"));
        lzh::member m = lzh::file("f", "data");
        m.uid = 1234;
        m.gid = 5678;
        m.user = c.user;
        m.group = c.group;
        write_archive({m});
        run_result r = zorv({"x", "arc.lzh"});
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat s = lstat_of("f");
        EXPECT_EQ(s.st_uid, c.uid);
        EXPECT_EQ(s.st_gid, c.gid);
    }
}

TEST_F(extract_attributes, owner_is_left_alone_for_other_users) {
    uid_t uid;
    gid_t gid;
    if (!unprivileged_user(&uid, &gid))
        GTEST_SKIP() << "needs root and the user nobody";
    open_up();
    lzh::member m = lzh::file("f", "data", 0100640);
    m.uid = 1234;
    m.gid = 5678;
    m.mtime = 1234567890;
    write_archive({m});
    // The unprivileged user cannot give the file to uid 1234. That must not count as an error, and
    // the mode and time, which a file's owner may set, must still be applied.
    run_result r = zorv({"x", "arc.lzh"}, as_user(uid, gid));
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat s = lstat_of("f");
    EXPECT_EQ(s.st_uid, uid);
    EXPECT_EQ(s.st_mode & 07777, 0640u);
    EXPECT_EQ(s.st_mtime, 1234567890);
}

TEST_F(extract_attributes, links_get_neither_mode_nor_time_and_are_chowned_as_root) {
    // The target exists so that a chmod, chown or time change that followed the link would land on
    // it and show up against the values saved in "before".
    write_file("target-file", "t");
    std::filesystem::permissions(path("target-file"), std::filesystem::perms(0600));
    struct stat before = lstat_of("target-file");
    lzh::member link = lzh::symlink("l", "target-file");
    link.mtime = 1234567890;
    link.uid = 1234;
    link.gid = 5678;
    write_archive({link});
    run_result r = zorv({"x", "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Zorv: Symbolic Link l -> target-file\n");
    ASSERT_TRUE(is_symlink("l"));
    EXPECT_EQ(std::filesystem::read_symlink(path("l")), "target-file");
    EXPECT_NE(lstat_of("l").st_mtime, 1234567890);
    struct stat after = lstat_of("target-file");
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // The link itself must have the stored owner while the target keeps its own, as checked above.
    // Only root can change the owner, so other users skip this part.
    if (::getuid() == 0) {
        EXPECT_EQ(lstat_of("l").st_uid, 1234u);
        EXPECT_EQ(lstat_of("l").st_gid, 5678u);
    }
}

TEST_F(extract_attributes, directories_get_their_times_after_the_last_member) {
    lzh::member d = lzh::directory("d/", 040750);
    d.mtime = 1000;
    lzh::member e = lzh::directory("d/e/", 040705);
    e.mtime = 2000;
    lzh::member f = lzh::file("d/e/f", "f");
    f.mtime = 3000;
    // Creating an entry updates the time of the directory it goes into. Here "d" still receives
    // d/g after d/e/ is complete, so a time set when d/ was met would be lost.
    write_archive({d, e, f, lzh::file("d/g", "g")});
    run_result r = zorv({"x", "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lstat_of("d").st_mtime, 1000);
    EXPECT_EQ(lstat_of("d").st_mode & 07777, 0750u);
    EXPECT_EQ(lstat_of("d/e").st_mtime, 2000);
    EXPECT_EQ(lstat_of("d/e").st_mode & 07777, 0705u);
    EXPECT_EQ(lstat_of("d/e/f").st_mtime, 3000);
}

// An unprivileged user cannot reach d/e once d has lost its permissions:
// d/e gets its time and mode only because it comes first.
TEST_F(extract_attributes, deferred_directories_deepest_first) {
    uid_t uid;
    gid_t gid;
    if (!unprivileged_user(&uid, &gid))
        GTEST_SKIP() << "needs root and the user nobody";
    open_up();
    // With mode 0, "d" would shut the user out of d/x and d/e/, which follow it in the archive, if
    // the mode were applied at once.
    lzh::member d = lzh::directory("d/", 040000);
    d.mtime = 1000;
    lzh::member e = lzh::directory("d/e/", 040555);
    // Mode 0555 has no write permission, so d/e/f could not be created if this mode were set
    // before the last member.
    e.mtime = 2000;
    lzh::member sibling = lzh::directory("c/", 040555);
    sibling.mtime = 3000;
    write_archive({d, lzh::file("d/x", "x"), e, sibling, lzh::file("d/e/f", "f")});
    run_result r = zorv({"x", "arc.lzh"}, as_user(uid, gid));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lstat_of("d").st_mode & 07777, 0u);
    EXPECT_EQ(lstat_of("d").st_mtime, 1000);
    // The test process itself is root here, so it can look inside "d" although its mode is now 0.
    EXPECT_EQ(lstat_of("d/e").st_mtime, 2000);
    EXPECT_EQ(lstat_of("d/e").st_mode & 07777, 0555u);
    EXPECT_EQ(lstat_of("c").st_mtime, 3000);
    EXPECT_EQ(read_file("d/e/f"), "f");
}

TEST_F(extract_attributes, the_same_directory_twice_is_restored_twice_in_archive_order) {
    lzh::member first = lzh::directory("d/", 040700);
    first.mtime = 1000;
    lzh::member second = lzh::directory("d/", 040750);
    second.mtime = 2000;
    // Both entries have the same depth and name, so putting the deepest first must not swap them:
    // the second one's 2000 and 0750 have to be applied last.
    write_archive({first, second});
    run_result r = zorv({"x", "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lstat_of("d").st_mtime, 2000);
    EXPECT_EQ(lstat_of("d").st_mode & 07777, 0750u);
}

// A member that names the target directory itself ("./", which adding "."
// used to write, and the like) gives it no mode, owner or time, whether the
// target is the current directory or the one of option w.
TEST_F(extract_attributes, the_extraction_root_keeps_its_own_mode_owner_and_time) {
    struct row {
        lzh::member member;
        std::vector<std::string> args;
        std::string root;
    };
    // Keeps the type bits and replaces the permissions, so a directory becomes 040777 and a
    // symbolic link 0120777. Mode, time and ids all differ from what the root has, so applying one
    // of them would show.
    auto root_member = [](lzh::member m) {
        m.mode = static_cast<std::uint16_t>((m.mode & 0170000) | 0777);
        m.mtime = 1000;
        m.uid = 1234;
        m.gid = 4321;
        return m;
    };
    lzh::member device = root_member(lzh::directory("/h0/"));
    // This row expects the whole name /h0/, with this os_id, to stand for the target directory as
    // well.
    device.os_id = 'K';
    const row rows[] = {
        {root_member(lzh::directory("./")), {"x", "-w=target", "../arc.lzh"}, "work"},
        {root_member(lzh::directory("./")), {"x", "../arc.lzh"}, "work"},
        {root_member(lzh::directory("././")), {"x", "../arc.lzh"}, "work"},
        {root_member(lzh::directory("/")), {"x", "../arc.lzh"}, "work"},
        {device, {"x", "-w=target", "../arc.lzh"}, "work/target"},
        {root_member(lzh::symlink(".", "elsewhere")), {"xq", "../arc.lzh"}, "work"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.member.name + " " + c.args[1]);
        std::filesystem::remove_all(path("work"));
        std::filesystem::create_directories(path("work/target"));
        std::string root = c.args[1] == "-w=target" ? "work/target" : c.root;
        std::filesystem::permissions(path(root), std::filesystem::perms(0750));
        struct stat before = lstat_of(root);
        // The ordinary file after the special member shows that extraction went on and that its
        // files landed in the directory being checked.
        write_archive({c.member, lzh::file("f", "data")});
        run_result r = zorv(c.args, in_directory(path("work")));
        EXPECT_EQ(read_file(root + "/f"), "data") << r.err;
        struct stat after = lstat_of(root);
        EXPECT_EQ(after.st_mode & 07777, 0750u);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        // Creating "f" changes the root's time anyway, so it cannot be compared with "before"; it
        // only must not be the member's 1000.
        EXPECT_NE(after.st_mtime, 1000);
    }
}

// Changing the owner clears the set-id bits, so the owner goes first.
TEST_F(extract_attributes, set_id_bits_are_kept_with_the_owner_as_root) {
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root";
    // 0106755 is a regular file with set-user-id 04000, set-group-id 02000 and permissions 0755;
    // 042775 below is a directory with set-group-id and 0775.
    lzh::member file = lzh::file("f", "data", 0106755);
    lzh::member directory = lzh::directory("d/", 042775);
    for (lzh::member* m : {&file, &directory}) {
        m->uid = 1234;
        m->gid = 4321;
    }
    write_archive({directory, file});
    run_result r = zorv({"x", "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lstat_of("f").st_mode & 07777, 06755u);
    EXPECT_EQ(lstat_of("f").st_uid, 1234u);
    EXPECT_EQ(lstat_of("d").st_mode & 07777, 02775u);
    EXPECT_EQ(lstat_of("d").st_gid, 4321u);
}

// Thousands of directory members, stored deepest and last name first, each
// with a mode and a time of its own: every one gets its own, and the same
// name twice ends with the later member's.
TEST_F(extract_attributes, many_directories_in_descending_order_get_their_own_attributes) {
    constexpr int count = 3000;
    // Spreads the 3000 directories over 50 parents, 60 in each: 51 gives "d01/e0051/". The first
    // four characters, "d01/", are the parent's name, which the code below relies on.
    auto name_of = [](int i) {
        char name[32];
        std::snprintf(name, sizeof name, "d%02d/e%04d/", i % 50, i);
        return std::string(name);
    };
    // The owner keeps 0700 so that the directories stay reachable, while i % 64 varies the group
    // and other bits: 2999 % 64 is 55, or 067, which gives 040767.
    auto mode_of = [](int i) { return static_cast<std::uint16_t>(040700 | (i % 64)); };
    std::vector<lzh::member> members;
    for (int i = count - 1; i >= 0; --i) {
        lzh::member m = lzh::directory(name_of(i), mode_of(i));
        m.mtime = 1000000 + static_cast<std::uint32_t>(i);
        members.push_back(m);
        // Counting down, i below 50 is the last child of parent i, since i % 50 is then i itself.
        // Each parent is therefore added in exactly one round, for instance "d07/" right after
        // "d07/e0007/".
        if (i < 50) {
            // The parent after its last child, and once more with other
            // attributes, which win.
            lzh::member parent = lzh::directory(name_of(i).substr(0, 4), 040711);
            parent.mtime = 500;
            members.push_back(parent);
            parent.mode = 040755;
            parent.mtime = 600 + static_cast<std::uint32_t>(i);
            members.push_back(parent);
        }
    }
    write_archive(members);
    run_result r = zorv({"x", "arc.lzh"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (int i = 0; i < count; ++i) {
        struct stat s = lstat_of(name_of(i));
        // Stops at the first wrong directory instead of reporting up to 3000 of them.
        ASSERT_EQ(s.st_mtime, 1000000 + i) << name_of(i);
        ASSERT_EQ(s.st_mode & 07777, mode_of(i) & 07777u) << name_of(i);
    }
    for (int i = 0; i < 50; ++i) {
        struct stat s = lstat_of(name_of(i).substr(0, 4));
        // A time of 500 or a mode of 0711 here would mean that the earlier of the two parent
        // entries was applied last.
        EXPECT_EQ(s.st_mtime, 600 + i);
        EXPECT_EQ(s.st_mode & 07777, 0755u);
    }
}

}  // namespace
}  // namespace zorv_test
