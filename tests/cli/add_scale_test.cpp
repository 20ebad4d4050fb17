// Heavy runs (the gtest prefix scale_ and the CTest label scale, so that
// they can be left out): many files and a large file are added in memory
// that does not grow with them, apart from the lists of names.
#include <fcntl.h>
#include <unistd.h>

#include "cli/add_support.h"

namespace zorv_test {
namespace {

namespace fs = std::filesystem;

class scale_add : public add_test {};

// On one thread: what grows with the number of files is the lists of names,
// which the baseline does not have; the workers' share of memory, which
// depends on how many of them get work, is measured against its own bound by
// the tests of threads.
TEST_F(scale_add, a_tree_of_ten_thousand_files) {
    long baseline = baseline_kb("--threads=1");
    for (int d = 0; d < 100; ++d)
        for (int f = 0; f < 100; ++f)
            write_file("tree/d" + std::to_string(d) + "/file" + std::to_string(f),
                       "file " + std::to_string(d * 100 + f) + "\n");
    run_result r = zorv({"aq", "--threads=1", private_temp(), "arc.lzh", "tree"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_constant_memory(r, baseline);
    std::vector<std::string> names = member_names("arc.lzh");
    ASSERT_EQ(names.size(), 1u + 100 + 10000);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // Updating it reads the whole archive and copies every member again.
    r = zorv({"uq", "--threads=1", private_temp(), "arc.lzh"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_constant_memory(r, baseline);
    EXPECT_EQ(member_names("arc.lzh"), names);
    EXPECT_EQ(zorv({"t", "arc.lzh"}).status, 0);
}

// The same of a file of 1 GiB, on one thread: its chunks take memory for
// each thread that codes them, which the tests of threads bound.
TEST_F(scale_add, a_file_of_one_gib) {
    long baseline = baseline_kb("--threads=1");
    write_file("small", "small");
    {
        int fd = ::open(path("large").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        if (::ftruncate(fd, 1LL << 30) != 0) {
            ::close(fd);
            GTEST_SKIP() << "the file system cannot hold a sparse file of 1 GiB";
        }
        ::close(fd);
    }
    run_result r = zorv({"aq", "--threads=1", private_temp(), "arc.lzh", "large", "small"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_constant_memory(r, baseline);
    EXPECT_LT(fs::file_size(path("arc.lzh")), 1u << 20);
    r = zorv({"v", "arc.lzh", "large"});
    EXPECT_NE(r.out.find(" 1073741824 "), std::string::npos) << r.out;
    // Deleting next to it copies the large member in blocks.
    r = zorv({"dq", "--threads=1", private_temp(), "arc.lzh", "small"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_constant_memory(r, baseline);
    EXPECT_EQ(zorv({"t", "arc.lzh"}).status, 0);
}

}  // namespace
}  // namespace zorv_test
