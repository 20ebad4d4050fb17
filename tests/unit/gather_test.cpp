// Name pools, directory listings, screening of names and removal of files.
#include "archive/gather.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
using strings = std::vector<std::string>;

class gathering : public zorv_test::scratch_directory_test {
protected:
    void SetUp() override {
        reset_settings();
        cleanup.temporary_archive_name[0] = '\0';
        scratch_directory_test::SetUp();
    }
    void TearDown() override {
        scratch_directory_test::TearDown();
        reset_settings();
        cleanup.temporary_archive_name[0] = '\0';
    }
    static void touch(const std::string& name) {
        fs::path p(name);
        if (p.has_parent_path())
            fs::create_directories(p.parent_path());
        std::ofstream(name) << "x";
    }
    // Lists a directory into a vector of its full paths.
    strings listed(const char* directory, int* status = nullptr) {
        int count = -1;
        char** array = nullptr;
        int result = gathering_.list_directory(directory, &count, &array);
        if (status != nullptr)
            *status = result;
        strings out;
        if (result == 1) {
            out.assign(array, array + count);
            free_name_array(array);
        }
        return out;
    }
    // Screens a copy of the names and returns what is kept.
    strings screened(const strings& names) {
        path_list list;
        path_list_init(&list, program_run());
        for (const std::string& n : names)
            path_list_append(&list, n.c_str(), n.size() + 1);
        int count = 0;
        char** array = nullptr;
        path_list_to_array(&list, &count, &array);
        gathering_.screen_names(&count, &array);
        strings out(array, array + count);
        free_name_array(array);
        return out;
    }
    // Runs remove_files on the names and returns what it reported.
    std::string remove_reporting(const strings& names) {
        std::vector<char*> array;
        for (const std::string& n : names)
            array.push_back(const_cast<char*>(n.c_str()));
        testing::internal::CaptureStderr();
        gathering_.remove_files(static_cast<int>(array.size()), array.data());
        return testing::internal::GetCapturedStderr();
    }

    file_gathering gathering_{program_run()};
};

TEST_F(gathering, pool_grows_by_doubling_and_frees_as_one_block) {
    path_list list;
    path_list_init(&list, program_run());
    EXPECT_EQ(list.pool_capacity, 1016u);
    EXPECT_EQ(list.pool_used, 0u);
    EXPECT_EQ(list.count, 0);

    strings names;
    for (int i = 0; i < 500; ++i)
        names.push_back("entry-" + std::to_string(i));
    std::size_t used = 0;
    for (const std::string& n : names) {
        path_list_append(&list, n.c_str(), n.size() + 1);
        used += n.size() + 1;
    }
    EXPECT_EQ(list.pool_used, used);
    EXPECT_EQ(list.count, 500);
    EXPECT_EQ(list.pool_capacity, 1016u * 8);  // 5390 bytes in use

    // One append much larger than the pool doubles as often as needed.
    std::string big(5000, 'b');
    path_list_append(&list, big.c_str(), big.size() + 1);
    EXPECT_EQ(list.pool_capacity, 1016u * 16);

    char* pool = list.pool;
    int count = 0;
    char** array = nullptr;
    path_list_to_array(&list, &count, &array);
    ASSERT_EQ(count, 501);
    EXPECT_EQ(array[-1], pool);  // the hidden slot holds the pool
    EXPECT_EQ(array[0], pool);
    for (int i = 0; i < 500; ++i)
        EXPECT_EQ(array[i], names[static_cast<std::size_t>(i)]);
    EXPECT_EQ(array[500], big);
    free_name_array(array);

    // An empty list gives an empty array that can still be freed.
    path_list_init(&list, program_run());
    path_list_to_array(&list, &count, &array);
    EXPECT_EQ(count, 0);
    free_name_array(array);
}

TEST_F(gathering, empty_directory_lists_as_an_empty_array) {
    fs::create_directory("empty");
    int status = -1;
    EXPECT_EQ(listed("empty", &status), strings{});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(listed("missing", &status), strings{});
    EXPECT_EQ(status, 0);
}

TEST_F(gathering, listing_is_sorted_and_skips_only_dot_and_dot_dot) {
    for (const char* n : {"d/b", "d/B", "d/a", "d/.x", "d/..x", "d/sub/inner"})
        touch(n);
    EXPECT_EQ(listed("d"), (strings{"d/..x", "d/.x", "d/B", "d/a", "d/b", "d/sub"}));
    // A directory given with its separator gets no second one.
    EXPECT_EQ(listed("d/sub/"), strings{"d/sub/inner"});
}

TEST_F(gathering, generic_format_sorts_without_regard_to_case_and_nosort_keeps_the_system_order) {
    for (const char* n : {"d/b", "d/C", "d/a", "d/B2"})
        touch(n);
    EXPECT_EQ(listed("d"), (strings{"d/B2", "d/C", "d/a", "d/b"}));
    settings.generic_format = 1;
    EXPECT_EQ(listed("d"), (strings{"d/a", "d/b", "d/B2", "d/C"}));
    settings.generic_format = 0;

    settings.no_sort = 1;
    strings unsorted = listed("d");
    settings.no_sort = 0;
    std::sort(unsorted.begin(), unsorted.end());
    EXPECT_EQ(unsorted, (strings{"d/B2", "d/C", "d/a", "d/b"}));
}

TEST_F(gathering, exclusion_patterns_match_the_entry_name_itself) {
    for (const char* n : {"d/._foo", "d/x._foo", "d/.DS_Store", "d/keep.o", "d/a\\b", "d/.hidden", "d/sub/._foo"})
        touch(n);
    struct row {
        strings patterns;
        strings kept;
    };
    const row rows[] = {
        {{"._*", ".DS_Store"}, {"d/.hidden", "d/a\\b", "d/keep.o", "d/sub", "d/x._foo"}},
        // A leading dot is matched only by a dot in the pattern.
        {{"*"}, {"d/.DS_Store", "d/._foo", "d/.hidden"}},
        {{"?hidden"}, {"d/.DS_Store", "d/._foo", "d/.hidden", "d/a\\b", "d/keep.o", "d/sub", "d/x._foo"}},
        // A backslash is an ordinary character.
        {{"a\\*"}, {"d/.DS_Store", "d/._foo", "d/.hidden", "d/keep.o", "d/sub", "d/x._foo"}},
        // Patterns apply to entry names, not to the path.
        {{"d/keep.o", "sub"}, {"d/.DS_Store", "d/._foo", "d/.hidden", "d/a\\b", "d/keep.o", "d/x._foo"}},
    };
    for (const row& r : rows) {
        std::vector<char*> patterns;
        for (const std::string& p : r.patterns)
            patterns.push_back(const_cast<char*>(p.c_str()));
        patterns.push_back(nullptr);
        settings.exclude_patterns = patterns.data();
        EXPECT_EQ(listed("d"), r.kept) << r.patterns[0];
    }
    settings.exclude_patterns = nullptr;
}

TEST_F(gathering, the_archive_and_the_temporary_archive_are_never_listed) {
    for (const char* n : {"t/arc.lzh", "t/zr123", "t/other", "t/registered"})
        touch(n);
    fs::create_hard_link("t/arc.lzh", "t/hard-link-to-arc");
    fs::create_symlink("arc.lzh", "t/symlink-to-arc");
    std::string archive = "t/arc.lzh";
    settings.archive_name = archive.data();
    std::strcpy(cleanup.temporary_archive_name, "t/zr123");
    struct stat status;
    ASSERT_EQ(::lstat("t/registered", &status), 0);
    gathering_.skip_when_gathering(status.st_dev, status.st_ino);

    // The same file under another name is skipped too; a link to it is not.
    EXPECT_EQ(listed("t"), (strings{"t/other", "t/symlink-to-arc"}));

    // Looked up afresh for each listing: once they are gone, nothing is missed.
    settings.archive_name = nullptr;
    cleanup.temporary_archive_name[0] = '\0';
    EXPECT_EQ(listed("t"), (strings{"t/arc.lzh", "t/hard-link-to-arc", "t/other", "t/symlink-to-arc", "t/zr123"}));

    // The archive "-" is standard output: a file named "-" is not it.
    touch("-");
    fs::create_hard_link("-", "t/dash");
    std::string dash = "-";
    settings.archive_name = dash.data();
    EXPECT_EQ(listed("t"), (strings{"t/arc.lzh", "t/dash", "t/hard-link-to-arc", "t/other", "t/symlink-to-arc",
                                    "t/zr123"}));
}

TEST_F(gathering, names_too_long_for_a_path_buffer) {
    // A directory whose path, with its separator, leaves room for exactly
    // 1023 bytes: a 9-byte entry fits, a 10-byte one does not.
    std::string deep = fs::current_path().string();
    std::string base = "d";
    while (true) {
        std::size_t left = 1023 - 9 - (deep.size() + 1 + base.size() + 1);
        if (left <= 200)
            break;
        base += "/" + std::string(150, 'x');
    }
    base += "/" + std::string(1023 - 9 - (deep.size() + 1 + base.size() + 1) - 1, 'y');
    ASSERT_EQ(deep.size() + 1 + base.size() + 1 + 9, 1023u);
    fs::create_directories(base);
    std::string full = deep + "/" + base;
    touch(full + "/123456789");
    touch(full + "/1234567890");

    // The entry left out is an error: the run that lists it fails.
    exit_status = 0;
    testing::internal::CaptureStderr();
    strings got = listed(full.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, strings{full + "/123456789"});
    EXPECT_EQ(err, "Zorv: Error: filename is too long\n");
    EXPECT_EQ(exit_status, 1);
    exit_status = 0;

    // A path that fills the whole buffer gets no separator and a warning.
    std::string long_name(1023, 'z');
    testing::internal::CaptureStderr();
    int status = -1;
    listed(long_name.c_str(), &status);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "Zorv: Warning: the length of pathname \"" + long_name + "\" is too long.\n");
}

TEST_F(gathering, screening_rules) {
    for (const char* n : {"f", "g", "dir/x", "dir/sub/y", "a/b/c", "dirx"})
        touch(n);
    fs::create_symlink("f", "link");
    struct row {
        strings names;
        strings kept;
        std::string err;
    };
    const row rows[] = {
        {{"dir/", "dir/x"}, {"dir/"}, ""},
        {{"dir/", "dir"}, {"dir/"}, ""},
        {{"dir", "dir/sub"}, {"dir"}, ""},
        {{"dir", "dir/sub/y", "dirx"}, {"dir", "dirx"}, ""},
        {{"dir", "dir"}, {"dir"}, ""},
        {{"f", "g", "f"}, {"f", "g"}, ""},
        {{"link", "link", "f"}, {"link", "f"}, ""},
        // A name after a directory below it is dropped too.
        {{"a/b", "a"}, {"a/b"}, ""},
        {{"dir/sub", "dir/x", "dir"}, {"dir/sub", "dir/x"}, ""},
        // A file covers nothing after it; f/x is reported and dropped.
        {{"f", "f/x"}, {"f"}, "Zorv: Warning: Cannot access \"f/x\" : Not a directory; ignored.\n"},
        {{}, {}, ""},
        // Names are compared as they are stored: without "./", with runs of
        // '/' made one.
        {{"f", "./f"}, {"f"}, ""},
        {{"./dir", "dir"}, {"./dir"}, ""},
        {{"dir", "./dir/x"}, {"dir"}, ""},
        {{"dir//sub", "dir/sub/y"}, {"dir//sub"}, ""},
        // The current directory covers every relative name, before it or
        // after it, but not an absolute one.
        {{".", "f", "./dir/x"}, {"."}, ""},
        {{"f", "dir", "./"}, {"./"}, ""},
        {{".", fs::absolute("g").string()}, {".", fs::absolute("g").string()}, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.names.empty() ? std::string("(none)") : r.names[0] + " " + r.names.back());
        testing::internal::CaptureStderr();
        strings kept = screened(r.names);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err);
        EXPECT_EQ(kept, r.kept);
    }
}

TEST_F(gathering, names_to_add_are_ordered_by_their_member_names) {
    std::string z = "./z", a = "a", dot_a = "./a", b = "x/../b", c = "c";
    char* names[] = {z.data(), a.data(), dot_a.data(), b.data(), c.data()};
    gathering_.sort_by_member_name(5, names);
    EXPECT_EQ(strings(names, names + 5), (strings{"a", "./a", "x/../b", "c", "./z"}));
}

TEST_F(gathering, names_that_cannot_be_archived_are_dropped_with_a_warning) {
    touch("f");
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    testing::internal::CaptureStderr();
    strings kept = screened({"fifo", "missing", "f", "/dev/null"});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(kept, strings{"f"});
    EXPECT_EQ(err,
              "Zorv: Warning: Cannot archive \"fifo\", ignored.\n"
              "Zorv: Warning: Cannot access \"missing\" : No such file or directory; ignored.\n"
              "Zorv: Warning: Cannot archive \"/dev/null\", ignored.\n");
    // A name given that is not stored fails the run.
    EXPECT_EQ(exit_status, 1);
    exit_status = 0;
}

TEST_F(gathering, a_directory_listing_is_screened) {
    touch("d/f");
    ASSERT_EQ(::mkfifo("d/fifo", 0600), 0);
    testing::internal::CaptureStderr();
    strings got = listed("d");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, strings{"d/f"});
    EXPECT_EQ(err, "Zorv: Warning: Cannot archive \"d/fifo\", ignored.\n");
}

TEST_F(gathering, dry_run_removes_nothing_and_lists_directories_after_their_contents) {
    for (const char* n : {"t/a", "t/sub/b", "other"})
        touch(n);
    fs::create_symlink("a", "t/link");
    settings.no_execute = 1;
    EXPECT_EQ(remove_reporting({"t", "other"}),
              "Zorv: REMOVE FILE t/a.\n"
              "Zorv: REMOVE SYMBOLIC LINK t/link.\n"
              "Zorv: REMOVE FILE t/sub/b.\n"
              "Zorv: REMOVE DIRECTORY t/sub\n"
              "Zorv: REMOVE DIRECTORY t\n"
              "Zorv: REMOVE FILE other.\n");
    for (const char* n : {"t/a", "t/sub/b", "t/link", "other"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(n))) << n;
}

TEST_F(gathering, removal_depth_first_with_verbose_messages) {
    for (const char* n : {"t/a", "t/sub/b", "target"})
        touch(n);
    fs::create_symlink("../target", "t/link");
    settings.verbose = 1;
    EXPECT_EQ(remove_reporting({"t"}),
              "Zorv: Removed t/a.\n"
              "Zorv: Removed t/link.\n"
              "Zorv: Removed t/sub/b.\n"
              "Zorv: Removed t/sub.\n"
              "Zorv: Removed t.\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status("t")));
    EXPECT_TRUE(fs::exists("target"));  // a link is removed, not what it points to
    settings.verbose = 0;
    EXPECT_EQ(exit_status, 0);
}

TEST_F(gathering, what_cannot_be_removed_is_reported_and_the_rest_goes_on) {
    for (const char* n : {"t/keep.o", "t/a", "last"})
        touch(n);
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    char pattern[] = "*.o";
    char* patterns[] = {pattern, nullptr};
    settings.exclude_patterns = patterns;

    EXPECT_EQ(remove_reporting({"missing", "fifo", "t", "last"}),
              "Zorv: Warning: Cannot access \"missing\": No such file or directory\n"
              "Zorv: Error: Cannot remove file \"fifo\" (not a file or directory)\n"
              "Zorv: Warning: Cannot remove directory \"t\": Directory not empty\n");
    EXPECT_EQ(exit_status, 1);
    EXPECT_TRUE(fs::exists("t/keep.o"));  // excluded entries survive
    EXPECT_FALSE(fs::exists("t/a"));
    EXPECT_FALSE(fs::exists("last"));
    EXPECT_TRUE(fs::exists(fs::symlink_status("fifo")));
    settings.exclude_patterns = nullptr;
}

// Permission failures, in a child process that gives up any privileges so
// that the permission bits hold.
TEST_F(gathering, permission_failures_are_reported) {
    touch("locked/f");
    touch("closed/f");
    ::chmod(".", 0777);
    ::chmod("locked", 0555);
    ::chmod("closed", 0333);
    auto run = [this] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            std::_Exit(2);
        char locked[] = "locked";
        char closed[] = "closed";
        char* names[] = {locked, closed};
        gathering_.remove_files(2, names);
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
                "^Zorv: Warning: Cannot remove \"locked/f\": Permission denied\n"
                "Zorv: Warning: Cannot remove directory \"locked\": Directory not empty\n"
                "Zorv: Warning: Cannot open directory \"closed\": Permission denied\n"
                "Zorv: Warning: Cannot remove directory \"closed\": Directory not empty\n$");
    EXPECT_TRUE(fs::exists("locked/f"));
}

}  // namespace
}  // namespace zorv
