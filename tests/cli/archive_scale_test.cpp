// Heavy runs (the gtest prefix scale_ and the CTest label scale): a member
// of more than 4 GiB, an archive of more than 4 GiB and an archive of a
// hundred thousand members. The large files are sparse, so that only what
// zorv itself writes takes disk space, and each large file is removed as
// soon as it has been checked.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cinttypes>

#include "cli/add_support.h"

namespace zorv_test {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t gib = std::int64_t{1} << 30;

class scale_archive : public add_test {
protected:
    // Room for the runs of many minutes under the sanitizers.
    static run_options slow(const std::filesystem::path& cwd = {}) {
        run_options o;
        o.cwd = cwd;
        o.timeout_seconds = 1800;
        return o;
    }

    std::int64_t free_bytes() const {
        struct statvfs status {};
        if (::statvfs(dir().c_str(), &status) != 0)
            return 0;
        return static_cast<std::int64_t>(status.f_bavail) * static_cast<std::int64_t>(status.f_frsize);
    }

    // A sparse file of the given size with a few bytes written at the given
    // offsets; false when the file system cannot hold it.
    bool make_sparse(const std::string& relative, std::int64_t size,
                     const std::vector<std::pair<std::int64_t, std::string>>& marks) const {
        int fd = ::open(path(relative).c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        if (fd < 0)
            return false;
        bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
        for (const auto& [offset, bytes] : marks)
            ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                           static_cast<ssize_t>(bytes.size());
        ::close(fd);
        return ok;
    }

    // Whether two files hold the same bytes, read in blocks.
    bool same_bytes(const std::string& a, const std::string& b) const {
        int fa = ::open(path(a).c_str(), O_RDONLY);
        int fb = ::open(path(b).c_str(), O_RDONLY);
        bool same = fa >= 0 && fb >= 0;
        std::vector<char> ba(1 << 20), bb(1 << 20);
        while (same) {
            ssize_t na = ::read(fa, ba.data(), ba.size());
            ssize_t nb = ::read(fb, bb.data(), bb.size());
            same = na == nb && na >= 0 && std::equal(ba.begin(), ba.begin() + na, bb.begin());
            if (na <= 0)
                break;
        }
        if (fa >= 0)
            ::close(fa);
        if (fb >= 0)
            ::close(fb);
        return same;
    }

    // The member names of the short listing, whose columns the sizes of
    // more than seven digits push to the right.
    std::vector<std::string> names_of_long_listing(const std::string& archive) {
        std::vector<std::string> names;
        std::string out = zorv({"lq", archive}).out;
        for (std::size_t start = 0, end; start < out.size(); start = end + 1) {
            end = out.find('\n', start);
            std::string line = out.substr(start, end - start);
            names.push_back(line.substr(line.rfind(' ') + 1));
        }
        return names;
    }

    // The peak resident size of the same command on a small archive.
    long peak_kb(const std::vector<std::string>& args, const run_options& options = {}) {
        run_result r = zorv(args, options);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.max_rss_kb;
    }
};

// One case per header level, so that they can run side by side: level 2
// with the default method, level 1 stored, so that the data itself passes
// 4 GiB in the archive.
struct huge_member_case {
    const char* options;
    const char* method;
    std::int64_t disk;  // what the run needs: archive and extracted copy
};

void PrintTo(const huge_member_case& c, std::ostream* out) { *out << c.options; }

class scale_huge_member : public scale_archive, public ::testing::WithParamInterface<huge_member_case> {};

TEST_P(scale_huge_member, is_added_listed_tested_and_extracted_with_its_true_size) {
    const huge_member_case& c = GetParam();
    const std::int64_t size = 4 * gib + 100003;
    if (free_bytes() < c.disk + gib)
        GTEST_SKIP() << "too little free disk space for a member of 4 GiB and its extracted copy";
    const std::vector<std::pair<std::int64_t, std::string>> marks = {
        {0, "start"}, {4 * gib - 2, "across 4 GiB"}, {size - 3, "end"}};
    if (!make_sparse("huge", size, marks))
        GTEST_SKIP() << "the file system cannot hold a sparse file of more than 4 GiB";
    const std::string options = c.options;

    run_result r = zorv({"a" + options + "q", private_temp(), "arc.lzh", "huge"}, slow());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    r = zorv({"vv", "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string line = r.out.substr(r.out.find("\n-rw-r--r--") + 1);
    line = line.substr(0, line.find('\n') + 1);
    EXPECT_TRUE(contains(line, " " + std::to_string(size) + " ")) << line;
    EXPECT_TRUE(contains(line, std::string(" ") + c.method + " ")) << line;
    EXPECT_TRUE(contains(line, " [" + options.substr(0, 1) + "]\n")) << line;

    r = zorv({"t", "arc.lzh"}, slow());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "huge\t- Tested")) << r.out;

    fs::create_directory(path("out"));
    r = zorv({"xq", "../arc.lzh"}, slow(path("out")));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // the CRC was right
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(path("out/huge"))), size);
    EXPECT_TRUE(same_bytes("huge", "out/huge"));
    fs::remove_all(path("out"));
    fs::remove(path("arc.lzh"));
}

INSTANTIATE_TEST_SUITE_P(scale_levels, scale_huge_member,
                         ::testing::Values(huge_member_case{"2", "-lh5-", 4 * gib},
                                           huge_member_case{"1z", "-lh0-", 8 * gib}),
                         [](const ::testing::TestParamInfo<huge_member_case>& info) {
                             return std::string("level_") + info.param.options[0];
                         });

TEST_F(scale_archive, an_archive_beyond_4_gib) {
    const std::int64_t part = 5 * gib / 2;
    if (free_bytes() < 12 * gib)
        GTEST_SKIP() << "fewer than 12 GiB free for an archive of 5 GiB and its rewritten copy";
    if (!make_sparse("a_first", part, {{0, "first"}}) || !make_sparse("b_second", part, {{part - 6, "second"}}))
        GTEST_SKIP() << "the file system cannot hold sparse files of 2.5 GiB";
    write_file("c_last", "after five GiB\n");
    // Stored, so that the archive really is that large.
    run_result r = zorv({"azq", private_temp(), "arc.lzh", "a_first", "b_second", "c_last"}, slow());
    ASSERT_EQ(r.status, 0) << r.err;
    fs::remove(path("a_first"));
    EXPECT_GT(static_cast<std::int64_t>(fs::file_size(path("arc.lzh"))), 5 * gib);

    r = zorv({"l", "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, " Total         3 files " + std::to_string(2 * part + 15) + " 100.0% ")) << r.out;
    EXPECT_EQ(zorv({"t", "arc.lzh"}, slow()).status, 0);

    // The last member's header lies beyond 5 GiB.
    fs::create_directory(path("out"));
    r = zorv({"x", "../arc.lzh", "c_last"}, slow(path("out")));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("out/c_last"), "after five GiB\n");

    // Adding merges the new member after them and copies the others.
    write_file("d_new", "new\n");
    r = zorv({"aq", private_temp(), "arc.lzh", "d_new"}, slow());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_of_long_listing("arc.lzh"),
              (std::vector<std::string>{"a_first", "b_second", "c_last", "d_new"}));
    fs::remove_all(path("out"));
    fs::create_directory(path("out"));
    r = zorv({"x", "../arc.lzh", "d_new"}, slow(path("out")));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("out/d_new"), "new\n");
    fs::remove_all(path("out"));
    fs::remove(path("arc.lzh"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(scale_archive, an_archive_of_100000_members) {
    constexpr int directories = 100;
    constexpr int files_per_directory = 1000;
    std::vector<lzh::member> members;
    std::int64_t total = 0;
    for (int d = 0; d < directories; ++d) {
        char directory[16];
        std::snprintf(directory, sizeof directory, "d%03d/", d);
        members.push_back(lzh::directory(directory));
        for (int f = 0; f < files_per_directory; ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "%sf%04d", directory, f);
            std::string data = std::to_string(d * files_per_directory + f) + "\n";
            total += static_cast<std::int64_t>(data.size());
            members.push_back(lzh::file(name, data));
        }
    }
    write_archive(members);
    write_archive({members[0], members[1]}, "small.lzh");
    const int member_count = directories * (files_per_directory + 1);

    run_result r = zorv({"l", "arc.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    char totals[64];
    std::snprintf(totals, sizeof totals, " Total %9d files %7" PRId64 " 100.0%% ", member_count, total);
    EXPECT_TRUE(contains(r.out, totals)) << r.out.substr(r.out.size() - 200);
    expect_constant_memory(r, peak_kb({"l", "small.lzh"}));

    r = zorv({"t", "arc.lzh"}, slow());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, "\t- Tested"), directories * files_per_directory);
    expect_constant_memory(r, peak_kb({"t", "small.lzh"}));

    fs::create_directory(path("out"));
    fs::create_directory(path("small"));
    r = zorv({"xq", "../arc.lzh"}, slow(path("out")));
    EXPECT_EQ(r.status, 0) << r.err;
    expect_constant_memory(r, peak_kb({"xq", "../small.lzh"}, in_directory(path("small"))));
    int extracted = 0;
    for (const auto& entry : fs::recursive_directory_iterator(path("out")))
        extracted += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(extracted, directories * files_per_directory);
    EXPECT_EQ(read_file("out/d042/f0123"), "42123\n");
    EXPECT_EQ(read_file("out/d099/f0999"), "99999\n");
    // The directories got their times after the last member.
    EXPECT_EQ(stat_of("out/d000").st_mtime, 1000000000);
    EXPECT_EQ(stat_of("out/d099").st_mtime, 1000000000);
    fs::remove_all(path("out"));

    // Adding one file reads and copies every member once.
    write_file("d050/new", "new\n");
    r = zorv({"aq", private_temp(), "arc.lzh", "d050/new"}, slow());
    EXPECT_EQ(r.status, 0) << r.err;
    expect_constant_memory(r, peak_kb({"aq", private_temp(), "small.lzh", "d050/new"}));
    std::vector<std::string> names = member_names("arc.lzh");
    ASSERT_EQ(names.size(), static_cast<std::size_t>(member_count) + 1);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names[50 * (files_per_directory + 1) + files_per_directory + 1], "d050/new");
}

}  // namespace
}  // namespace zorv_test
