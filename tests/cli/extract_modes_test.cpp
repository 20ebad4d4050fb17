// The dry run, printing, testing, the archive on standard input, member
// selection, unknown methods and file types, and the target directory.
#include <sys/stat.h>

#include "cli/extract_support.h"

namespace zorv_test {
namespace {

class extract_modes : public extract_test {};

TEST_F(extract_modes, dry_run_prints_what_would_be_done_and_writes_nothing) {
    write_archive({lzh::directory("d/"), lzh::file("d/new", "n"), lzh::file("old", "o"), lzh::symlink("l", "old")});
    write_file("old", "kept");
    struct row {
        std::string command;
        std::string out;
    };
    // The same four members under each command. "x" also names the directory and the link, both
    // marked "(directory)", and notes that "old" exists; "q" drops the directory and link lines
    // but keeps the note; "t" and "p" name only the two files and have no note.
    const row rows[] = {
        {"xn", "EXTRACT d/ (directory)\nEXTRACT d/new\nEXTRACT old but file is exist.\nEXTRACT l (directory)\n"},
        {"xnq", "EXTRACT d/new\nEXTRACT old but file is exist.\n"},
        {"tn", "VERIFY d/new\nVERIFY old\n"},
        {"pn", "EXTRACT d/new\nEXTRACT old\n"},
    };
    // The rows share one directory without any clean-up between them, which works only as long as
    // no dry run changes anything.
    for (const row& c : rows) {
        SCOPED_TRACE(c.command);
        run_result r = zorv({c.command, "arc.lzh"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(tree(), (std::set<std::string>{"arc.lzh", "old"}));
        EXPECT_EQ(read_file("old"), "kept");
    }
}

TEST_F(extract_modes, print_frames_each_file_member_in_archive_order) {
    // "b" stands before "a", so sorted output would fail, and the directory and the link between
    // them must leave no empty frame.
    write_archive({lzh::file("b", "second\n"), lzh::directory("d/"), lzh::symlink("l", "b"), lzh::file("a", "first\n")});
    run_result r = zorv({"p", "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "::::::::\nb\n::::::::\nsecond\n::::::::\na\n::::::::\nfirst\n");
    EXPECT_EQ(r.err, "");
    r = zorv({"pq", "arc.lzh"});
    EXPECT_EQ(r.out, "second\nfirst\n");
    r = zorv({"p", "arc.lzh", "a"});
    EXPECT_EQ(r.out, "::::::::\na\n::::::::\nfirst\n");
    EXPECT_EQ(tree(), (std::set<std::string>{"arc.lzh"}));
}

TEST_F(extract_modes, print_shows_the_target_directory_in_the_frame) {
    write_archive({lzh::file("d/f", "data")});
    // The option is joined to the command letter: "pw=out" is "p" with the target directory "out".
    // The data has no newline at its end, and the expected output shows that none is added.
    run_result r = zorv({"pw=out", "arc.lzh"});
    EXPECT_EQ(r.out, "::::::::\nout/d/f\n::::::::\ndata");
}

TEST_F(extract_modes, test_shows_progress_even_when_quiet_and_writes_nothing) {
    write_archive({lzh::file("d/f", "data"), lzh::directory("d/")});
    for (std::string command : {"t", "tq"}) {
        SCOPED_TRACE(command);
        run_result r = zorv({command, "arc.lzh"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "d/f\t- Tested  \n")) << r.out;
        EXPECT_EQ(tree(), (std::set<std::string>{"arc.lzh"}));
    }
}

TEST_F(extract_modes, the_target_directory_is_in_every_name) {
    write_archive({lzh::file("d/f", "data")});
    run_result r = zorv({"xw=out", "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("out/d/f"), "data");
    EXPECT_TRUE(contains(r.out, "out/d/f\t- Melted  ")) << r.out;
    // The first run left out/d/f in place. Without "f" the second run does not replace it, and the
    // warning carries the target directory too.
    r = zorv({"xw=out", "arc.lzh"});
    EXPECT_EQ(r.err, "Zorv: Warning: skip to extract out/d/f.\n");
}

TEST_F(extract_modes, e_is_the_same_as_x) {
    write_archive({lzh::file("d/f", "data")});
    run_result r = zorv({"e", "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("d/f"), "data");
}

TEST_F(extract_modes, archive_from_standard_input) {
    // The unwanted member comes first with 50000 bytes of data, so the run has to get past all of
    // them to find the next header on standard input.
    std::string bytes = lzh::archive({lzh::file("skipped", std::string(50000, 's')), lzh::file("wanted", "w"),
                                      lzh::directory("d/"), lzh::file("d/also", "a")});
    run_result r = zorv({"x", "-", "wanted", "d/*"}, with_input(bytes));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(), (std::set<std::string>{"wanted", "d/", "d/also"}));
    EXPECT_EQ(read_file("d/also"), "a");

}

TEST_F(extract_modes, selection_by_patterns) {
    // The pattern "*.c" has to match the whole name, which leaves out "a.cc", while its star also
    // crosses a slash and so takes "src/b.c". The file "src" must stay unselected, as its name is
    // needed for the directory of "src/b.c".
    write_archive({lzh::file("a.c", "1"), lzh::file("src/b.c", "2"), lzh::file("a.cc", "3"), lzh::file("src", "4")});
    run_result r = zorv({"x", "arc.lzh", "*.c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(), (std::set<std::string>{"arc.lzh", "a.c", "src/", "src/b.c"}));
}

TEST_F(extract_modes, an_unknown_method_is_skipped_and_the_next_member_extracted) {
    lzh::member odd = lzh::file("odd", "whatever");
    odd.method = "-lh9-";
    write_file("odd", "existing");
    write_archive({odd, lzh::file("next", "n")});
    // With "f" an existing file would be replaced, so the old contents of "odd" show that the
    // member is dropped before its path is touched.
    run_result r = zorv({"xf", "arc.lzh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Error: Unknown method \"-lh9-\"; \"odd\" will be skipped ...\n");
    EXPECT_EQ(read_file("odd"), "existing");
    EXPECT_EQ(read_file("next"), "n");

    // Also for a directory, and when testing.
    lzh::member dir = lzh::directory("dir/");
    // The name still ends in a slash, but the method is no longer the one of a directory, and the
    // error must name the member with that slash.
    dir.method = "-xyz-";
    write_archive({dir, lzh::file("next", "n")});
    r = zorv({"t", "arc.lzh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Error: Unknown method \"-xyz-\"; \"dir/\" will be skipped ...\n");
    EXPECT_TRUE(contains(r.out, "next\t- Tested  "));
}

TEST_F(extract_modes, an_unknown_file_type_leaves_the_path_alone) {
    // The mode 0010600 is the file type bits of a fifo plus the permissions 0600; the member
    // carries data all the same.
    lzh::member fifo = lzh::file("pipe", "fifo data", 0010600);
    fifo.mtime = 1000;
    write_archive({fifo, lzh::file("next", "n")});
    write_file("pipe", "existing");
    ::chmod(path("pipe").c_str(), 0640);
    // The existing file has mode 0640 and a present time, the header 0600 and the time 1000.
    // Attributes applied to the path despite the error would therefore show in the comparison
    // below.
    struct stat before = lstat_of("pipe");
    run_result r = zorv({"x", "arc.lzh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Error: Unknown file type: \"pipe\". use `f' option to force extract.\n");
    EXPECT_EQ(read_file("pipe"), "existing");
    struct stat after = lstat_of("pipe");
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(read_file("next"), "n");

    // With f it is written as a plain file.
    r = zorv({"xf", "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("pipe"), "fifo data");
    EXPECT_EQ(lstat_of("pipe").st_mtime, 1000);
}

TEST_F(extract_modes, a_file_that_cannot_be_created) {
    write_archive({lzh::file("ro/f", "data"), lzh::file("next", "n")});
    std::filesystem::create_directory(path("ro"));
    std::filesystem::permissions(path("ro"), std::filesystem::perms(0555));
    run_options options;
    uid_t uid;
    gid_t gid;
    // Root may write to a directory of mode 0555, so the run is handed to an ordinary user where
    // that is possible. That user must still be able to create "next" in the test directory. uid
    // and gid are used only when the call has succeeded. Otherwise the test goes on as the present
    // user, unless the directory turns out to be writable.
    if (unprivileged_user(&uid, &gid)) {
        open_up();
        options = as_user(uid, gid);
    } else if (::access(path("ro").c_str(), W_OK) == 0) {
        GTEST_SKIP() << "permissions are not enforced for this user";
    }
    run_result r = zorv({"x", "arc.lzh"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Error: Cannot extract a file \"ro/f\": Permission denied\n");
    EXPECT_EQ(read_file("next"), "n");
}

TEST_F(extract_modes, a_directory_that_cannot_be_made) {
    write_file("plain", "a file");
    write_archive({lzh::file("plain/sub/f", "data"), lzh::file("next", "n")});
    run_result r = zorv({"x", "arc.lzh"});
    EXPECT_EQ(r.status, 1);
    // One member gives two errors in this order: making the directory fails on the file "plain",
    // and opening the member's file then fails as "plain" is no directory.
    EXPECT_EQ(r.err, "Zorv: Error: Cannot make directory \"plain\": File exists\n"
                     "Zorv: Error: Cannot extract a file \"plain/sub/f\": Not a directory\n");
    EXPECT_EQ(read_file("plain"), "a file");
    EXPECT_EQ(read_file("next"), "n");
}

// A directory member that a file stands in the way of, at the top or
// below it, is an error; the file stays and the run goes on.
TEST_F(extract_modes, a_directory_member_blocked_by_a_file_is_an_error) {
    struct row {
        std::string member;
        std::string blocked;
    };
    // The second name is the path the error must report. For "dd/sub/" that is the blocking file
    // "dd", not the member itself.
    const row rows[] = {{"dd/", "dd"}, {"x/dd/", "x/dd"}, {"dd/sub/", "dd"}};
    for (const row& c : rows) {
        SCOPED_TRACE(c.member);
        // A row leaves its blocking file and "next" behind. A leftover "next" would be skipped
        // with a warning, which would break the exact check of the errors, and could hide that the
        // run stopped early.
        std::filesystem::remove_all(path("x"));
        std::filesystem::remove_all(path("dd"));
        std::filesystem::remove(path("next"));
        std::filesystem::create_directory(path("x"));
        write_file(c.blocked, "a file");
        write_archive({lzh::directory(c.member), lzh::file("next", "n")});
        run_result r = zorv({"x", "arc.lzh"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Zorv: Error: Cannot make directory \"" + c.blocked + "\": File exists\n");
        EXPECT_EQ(read_file(c.blocked), "a file");
        EXPECT_EQ(read_file("next"), "n");
    }
}

TEST_F(extract_modes, a_directory_whose_name_is_refused) {
    // 300 characters are above the usual limit of 255 bytes for one name, so the system refuses
    // the name itself although nothing stands in its way.
    std::string long_name = std::string(300, 'n');
    write_archive({lzh::file(long_name + "/f", "data"), lzh::file("next", "n")});
    run_result r = zorv({"xw=out", "arc.lzh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Error: Cannot make directory \"out/" + long_name + "\": File name too long\n" +
                         "Zorv: Error: Cannot extract a file \"out/" + long_name + "/f\": No such file or directory\n");
    EXPECT_EQ(read_file("out/next"), "n");
}

TEST_F(extract_modes, verbose_names_the_directories_it_makes) {
    write_archive({lzh::file("a/b/f", "data")});
    run_result r = zorv({"xv", "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Both levels must be reported, on standard error, but the two separate searches leave their
    // order open.
    EXPECT_TRUE(contains(r.err, "Zorv: Making directory \"a/b\".\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "Zorv: Making directory \"a\".\n")) << r.err;
}

TEST_F(extract_modes, a_missing_archive_is_fatal) {
    run_result r = zorv({"x", "none.lzh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Zorv: Fatal error: Cannot open archive file \"none.lzh\"")) << r.err;
}

TEST_F(extract_modes, a_self_extracting_archive_is_found_behind_its_program) {
    // The 1000 bytes in front hold no "-", with which a method id begins, so the first header can
    // only be found by searching beyond them.
    write_file("arc.exe", std::string(1000, 'M') + lzh::archive({lzh::file("f", "data")}));
    run_result r = zorv({"x", "arc.exe"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("f"), "data");
}

// The directory that a file blocks is an error of its own (status 1), as it
// is below the top; the link is a warning, and the run goes on.
TEST_F(extract_modes, a_link_that_cannot_be_made_is_a_warning) {
    write_file("plain", "a file");
    write_archive({lzh::symlink("plain/l", "x"), lzh::file("next", "n")});
    run_result r = zorv({"x", "arc.lzh"});
    // The status comes from the directory error. The three messages are searched for one by one,
    // so their order is not fixed here, and the line naming the link is expected even though the
    // link was not made.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "Zorv: Error: Cannot make directory \"plain\": File exists\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "Zorv: Warning: Can't make Symbolic Link \"plain/l\" -> \"x\"\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "Zorv: Symbolic Link plain/l -> x\n")) << r.err;
    EXPECT_EQ(read_file("next"), "n");
}

}  // namespace
}  // namespace zorv_test
