// Time, mode and owner of extracted members; links never get a mode or a
// time; directories get theirs after the last member, deepest first.
#include <sys/stat.h>
#include <unistd.h>

#include "cli/extract_support.h"

namespace zorv_test {
namespace {

class extract_attributes : public extract_test {};

TEST_F(extract_attributes, time_and_mode_of_a_file_are_restored) {
    for (int level : {0, 2}) {
        SCOPED_TRACE(level);
        std::filesystem::remove(path("f"));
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

TEST_F(extract_attributes, other_systems_get_the_time_but_not_the_mode) {
    lzh::member m = lzh::file("f", "data", 0100700);
    m.os_id = 'M';
    m.mtime = 1234567890;
    write_archive({m});
    ::mode_t mask = ::umask(022);
    ::umask(mask);
    run_result r = zorv({"x", "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat s = lstat_of("f");
    EXPECT_EQ(s.st_mtime, 1234567890);
    EXPECT_EQ(s.st_mode & 07777, 0666u & ~mask);
}

TEST_F(extract_attributes, owner_from_ids_or_names_as_root) {
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root";
    struct row {
        std::string user, group;
        uid_t uid;
        gid_t gid;
    };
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
    run_result r = zorv({"x", "arc.lzh"}, as_user(uid, gid));
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat s = lstat_of("f");
    EXPECT_EQ(s.st_uid, uid);
    EXPECT_EQ(s.st_mode & 07777, 0640u);
    EXPECT_EQ(s.st_mtime, 1234567890);
}

TEST_F(extract_attributes, links_get_neither_mode_nor_time_and_are_chowned_as_root) {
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
    lzh::member d = lzh::directory("d/", 040000);
    d.mtime = 1000;
    lzh::member e = lzh::directory("d/e/", 040555);
    e.mtime = 2000;
    lzh::member sibling = lzh::directory("c/", 040555);
    sibling.mtime = 3000;
    write_archive({d, lzh::file("d/x", "x"), e, sibling, lzh::file("d/e/f", "f")});
    run_result r = zorv({"x", "arc.lzh"}, as_user(uid, gid));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lstat_of("d").st_mode & 07777, 0u);
    EXPECT_EQ(lstat_of("d").st_mtime, 1000);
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
    write_archive({first, second});
    run_result r = zorv({"x", "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lstat_of("d").st_mtime, 2000);
    EXPECT_EQ(lstat_of("d").st_mode & 07777, 0750u);
}

}  // namespace
}  // namespace zorv_test
