// Archives written by zorv a, read back by three other archivers used as
// black boxes (bsdtar, 7zz, unar) and by zorv itself.
#include <unistd.h>

#include "cli/add_support.h"

namespace zorv_test {
namespace {

namespace fs = std::filesystem;

class add_interop : public add_test {
protected:
    // The tree added: nested directories, an empty file, a 1-byte file, a
    // file of several MiB and a symbolic link. The top-level entries are
    // also archived on their own (the flat archive), for the peers that
    // cannot take the nested paths of a level-0 archive.
    void SetUp() override {
        add_test::SetUp();
        write_file("src/d1/d2/deep.txt", "deep text\n");
        write_file("src/d1/mid.txt", mixed(5000));
        write_file("src/empty", "");
        write_file("src/one", "x");
        write_file("src/big", mixed(2 << 20) + noise(1 << 20));
        ASSERT_EQ(::symlink("one", path("src/link").c_str()), 0);
    }

    // Writes nested.lzh and flat.lzh with these options.
    void write_archives(const std::string& options) {
        run_options in_src = in_directory(path("src"));
        fs::remove(path("nested.lzh"));
        fs::remove(path("flat.lzh"));
        run_result r = zorv({"a", options, "../nested.lzh", "d1", "big", "empty", "one", "link"}, in_src);
        ASSERT_EQ(r.status, 0) << r.err;
        r = zorv({"a", options, "../flat.lzh", "big", "empty", "one", "link"}, in_src);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    void fresh_output() {
        fs::remove_all(path("out"));
        fs::create_directory(path("out"));
    }

    void expect_same_files(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            EXPECT_TRUE(fs::is_regular_file(path("out/" + name))) << name;
            EXPECT_TRUE(read_file("out/" + name) == read_file("src/" + name)) << name;
        }
    }

    void expect_link() {
        EXPECT_TRUE(is_symlink("out/link"));
        if (is_symlink("out/link")) {
            EXPECT_EQ(fs::read_symlink(path("out/link")), "one");
        }
    }

    const std::vector<std::string> files = {"big", "empty", "one"};
    const std::vector<std::string> nested_files = {"d1/mid.txt", "d1/d2/deep.txt"};
};

// Header level and method options of every archive written.
std::vector<std::pair<int, std::string>> variants() {
    std::vector<std::pair<int, std::string>> all;
    for (int level = 0; level <= 2; ++level)
        for (const char* method : {"z", "o5", "o6", "o7"})
            all.emplace_back(level, std::string("-") + method + std::to_string(level) + "q");
    return all;
}

TEST_F(add_interop, zorv_reads_every_level_and_method_back_byte_identical) {
    for (const auto& [level, options] : variants()) {
        SCOPED_TRACE(options);
        write_archives(options);
        fresh_output();
        run_result r = zorv({"xq", "../nested.lzh"}, in_directory(path("out")));
        ASSERT_EQ(r.status, 0) << r.err;
        expect_same_files(files);
        expect_same_files(nested_files);
        expect_link();
        r = zorv({"t", "nested.lzh"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// What each peer was found to read of zorv's archives. Every method
// written (-lh0-, -lh5-, -lh6-, -lh7-) is read by all three at every
// level; the differences lie in names and links:
// - bsdtar stops with an error at the first level-0 path that carries the
//   0xFF separators of the default encodings, so at level 0 it reads only
//   the flat archive. It restores symbolic links at levels 1 and 2; at
//   level 0 too, for a name without a separator.
// - 7zz takes the 0xFF of a level-0 path for part of one name (it writes
//   "d1\xffd2\xffdeep.txt"), so at level 0 it reads only the flat archive.
//   It makes a directory "link|one" of a symbolic-link member.
// - unar reads the 0xFF separators of level 0 as directories, and makes a
//   directory "link|one" of a symbolic-link member.
struct peer {
    const char* program;
    const char* extract;  // %A the archive, %D the output directory
    bool nested[3];       // reads nested paths at levels 0, 1, 2
    bool links;           // restores symbolic links
};
const peer peers[] = {
    {"bsdtar", "bsdtar -x -f %A -C %D", {false, true, true}, true},
    {"7zz", "7zz x -y -o%D %A", {false, true, true}, false},
    {"unar", "unar -q -f -D -o %D %A", {true, true, true}, false},
};

std::string fill(std::string pattern, const std::string& archive, const std::string& out) {
    for (auto [key, value] : {std::pair{std::string("%A"), archive}, std::pair{std::string("%D"), out}})
        pattern.replace(pattern.find(key), 2, "'" + value + "'");
    return pattern;
}

class add_interop_peer : public add_interop, public ::testing::WithParamInterface<peer> {};

TEST_P(add_interop_peer, reads_every_level_and_method_byte_identical) {
    const peer& p = GetParam();
    if (!installed(p.program))
        GTEST_SKIP() << p.program << " is not installed";
    for (const auto& [level, options] : variants()) {
        SCOPED_TRACE(options);
        write_archives(options);
        bool nested = p.nested[level];
        fresh_output();
        std::string archive = path(nested ? "nested.lzh" : "flat.lzh").string();
        ASSERT_EQ(shell(fill(p.extract, archive, path("out").string()) + " >/dev/null 2>&1"), 0);
        expect_same_files(files);
        if (nested) {
            expect_same_files(nested_files);
            EXPECT_TRUE(fs::is_directory(path("out/d1/d2")));
        }
        if (p.links)
            expect_link();
    }
}

INSTANTIATE_TEST_SUITE_P(peers, add_interop_peer, ::testing::ValuesIn(peers),
                         [](const ::testing::TestParamInfo<peer>& info) {
                             return std::string(info.param.program == std::string("7zz") ? "sevenzip"
                                                                                          : info.param.program);
                         });

}  // namespace
}  // namespace zorv_test
