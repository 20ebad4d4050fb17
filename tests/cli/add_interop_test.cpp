// Archives written by zorv a, read back by three other archivers used as
// black boxes (bsdtar, 7zz, unar) and by zorv itself.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>

#include "cli/add_support.h"

namespace zorv_test {
namespace {

namespace fs = std::filesystem;

// What one tree holds: each entry by its relative path, as "dir", "link "
// and its target, or "file " and its bytes.
using tree_content = std::map<std::string, std::string>;

class add_interop : public add_test {
protected:
    // The tree added: nested directories (one of them empty), an empty
    // file, a 1-byte file, a file of several MiB and a symbolic link.
    void SetUp() override {
        add_test::SetUp();
        write_file("src/d1/d2/deep.txt", "deep text\n");
        write_file("src/d1/mid.txt", mixed(5000));
        fs::create_directory(path("src/d1/void"));
        write_file("src/empty", "");
        write_file("src/one", "x");
        write_file("src/big", mixed(2 << 20) + noise(1 << 20));
        ASSERT_EQ(::symlink("one", path("src/link").c_str()), 0);
    }

    // Writes nested.lzh of the whole tree with these options.
    void write_archive_of_tree(const std::string& options) {
        fs::remove(path("nested.lzh"));
        run_result r = zorv({"a", options, "../nested.lzh", "d1", "big", "empty", "one", "link"},
                            in_directory(path("src")));
        ASSERT_EQ(r.status, 0) << r.err;
    }

    void fresh_output() {
        fs::remove_all(path("out"));
        fs::create_directory(path("out"));
    }

    // The entries below `relative`; with `links` false, the top-level
    // entries named "link..." are left out (a reader that makes a directory
    // "link|one" of a symbolic-link member).
    tree_content content_of(const std::string& relative, bool links) const {
        tree_content content;
        const fs::path root = path(relative);
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            std::string name = it->path().lexically_relative(root).string();
            if (!links && name.rfind("link", 0) == 0) {
                if (it->is_directory() && !it->is_symlink())
                    it.disable_recursion_pending();
                continue;
            }
            if (it->is_symlink())
                content[name] = "link " + fs::read_symlink(it->path()).string();
            else if (it->is_directory())
                content[name] = "dir";
            else
                content[name] = "file " + read_file(relative + "/" + name);
        }
        return content;
    }

    // The files of the --best round trips of a method whose dictionary holds
    // dictionary bytes: an empty file, one byte, runs, noise, text, the file
    // that begins with spaces (where the fixtures are there), and data that
    // repeats at one byte less than the dictionary, so that the longest
    // matches reach the farthest a match may.
    static std::map<std::string, std::string> best_inputs(std::size_t dictionary, const fs::path& spaces) {
        std::map<std::string, std::string> files;
        files["empty"] = "";
        files["one"] = "x";
        files["runs"] = std::string(70000, 'a') + std::string(300, '\0') + "tail" + std::string(257, 'b');
        files["noise"] = noise(100000, 3);
        files["text"] = mixed(300000, 5);
        if (fs::exists(spaces)) {
            std::ifstream in(spaces, std::ios::binary);
            files["leading-spaces.txt"].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        const std::string period = noise(dictionary - 1, 9);
        std::string edge;
        while (edge.size() < 3 * dictionary)
            edge += period;
        files["edge"] = edge;
        return files;
    }
};

// Where two trees differ, entry by entry; empty when they are the same.
std::string difference(const tree_content& got, const tree_content& want) {
    std::string text;
    auto kind = [](const std::string& entry) { return entry.substr(0, entry.find(' ')); };
    // Short entries whole, long ones by their kind and size.
    auto shown = [&](const std::string& entry) {
        return entry.size() <= 40 ? "\"" + entry + "\"" : kind(entry) + " of " + std::to_string(entry.size()) + " bytes";
    };
    for (const auto& [name, entry] : want) {
        auto found = got.find(name);
        if (found == got.end())
            text += "missing " + name + "\n";
        else if (found->second != entry)
            text += "differs " + name + " (" + shown(found->second) + " for " + shown(entry) + ")\n";
    }
    for (const auto& [name, entry] : got)
        if (want.count(name) == 0)
            text += "extra " + name + " (" + kind(entry) + ")\n";
    return text;
}

// The methods zorv writes, by the option letters that choose them.
struct method {
    const char* name;
    const char* option;
};
constexpr method methods[] = {
    {"-lh0-", "z"}, {"-lh1-", "o"}, {"-lh5-", "o5"}, {"-lh6-", "o6"}, {"-lh7-", "o7"},
};
constexpr int method_count = static_cast<int>(std::size(methods));

// The options of a level and method: the level digit after the method, as
// 'o' alone also sets level 0.
std::string options_of(int level, const method& m) { return std::string("-") + m.option + std::to_string(level) + "q"; }

TEST_F(add_interop, zorv_reads_every_level_and_method_back_to_the_same_tree) {
    const tree_content expected = content_of("src", true);
    for (int level = 0; level <= 2; ++level) {
        for (const method& m : methods) {
            SCOPED_TRACE(options_of(level, m));
            write_archive_of_tree(options_of(level, m));
            fresh_output();
            run_result r = zorv({"xq", "../nested.lzh"}, in_directory(path("out")));
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(difference(content_of("out", true), expected), "");
            r = zorv({"t", "nested.lzh"});
            EXPECT_EQ(r.status, 0) << r.err;
        }
    }
}

// unar reads past the end of some valid streams whose last code ends on a
// byte boundary and fails them with this message; the same member with one
// byte more of packed data it reads right. A limit of that reader, not a
// fault of the stream.
constexpr const char unar_byte_boundary_limit[] = "Attempted to read more data than was available";

// What each peer reads of zorv's archives: every header level, nested
// paths and empty directories included, for the methods marked.
struct peer {
    const char* program;
    const char* extract;        // %A the archive, %D the output directory
    bool reads[method_count];   // by the rows of `methods`
    bool links;                 // restores symbolic links (7zz and unar make a directory "link|one")
    const char* known_failure;  // a failure of the reader on valid streams, or null
};
const peer peers[] = {
    //                                          -lh0-  -lh1-  -lh5- -lh6- -lh7-
    {"bsdtar", "bsdtar -x -f %A -C %D", {true, false, true, true, true}, true, nullptr},
    {"7zz", "7zz x -y -o%D %A", {true, false, true, true, true}, false, nullptr},
    {"unar", "unar -q -f -D -o %D %A", {true, true, true, true, true}, false, unar_byte_boundary_limit},
};

void PrintTo(const peer& p, std::ostream* out) { *out << p.program; }

std::string fill(std::string pattern, const std::string& archive, const std::string& out) {
    for (auto [key, value] : {std::pair{std::string("%A"), archive}, std::pair{std::string("%D"), out}})
        pattern.replace(pattern.find(key), 2, "'" + value + "'");
    return pattern;
}

// The members that unar reports as failed ("  name  (size B)... Failed!
// (message)"), with their messages.
std::map<std::string, std::string> failures_in(const std::string& log) {
    std::map<std::string, std::string> failed;
    std::size_t start = 0;
    for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = log.substr(start, end - start);
        std::size_t mark = line.find("... Failed! (");
        if (mark == std::string::npos)
            continue;
        std::size_t name_start = line.find_first_not_of(' ');
        std::size_t name_end = line.rfind("  (", mark);
        std::string message = line.substr(mark + 13);
        if (!message.empty() && message.back() == ')')
            message.pop_back();
        failed[line.substr(name_start, name_end - name_start)] = message;
    }
    return failed;
}

class add_interop_peer : public add_interop, public ::testing::WithParamInterface<peer> {};

TEST_P(add_interop_peer, extracts_every_level_and_method_it_reads_to_the_same_tree) {
    const peer& p = GetParam();
    if (!installed(p.program))
        GTEST_SKIP() << p.program << " is not installed";
    const tree_content expected = content_of("src", p.links);
    for (int level = 0; level <= 2; ++level) {
        for (int i = 0; i < method_count; ++i) {
            if (!p.reads[i])
                continue;
            const std::string options = options_of(level, methods[i]);
            SCOPED_TRACE(std::string(p.program) + " " + methods[i].name + " " + options);
            write_archive_of_tree(options);
            fresh_output();
            int status = shell(fill(p.extract, path("nested.lzh").string(), path("out").string()) + " >'" +
                               path("peer.log").string() + "' 2>&1");
            std::string log = read_file("peer.log");
            tree_content got = content_of("out", p.links);
            tree_content want = expected;
            // Members lost to the reader's known limit, and only those, are
            // left out; zorv reads them right.
            std::map<std::string, std::string> failed = failures_in(log);
            for (const auto& [name, message] : failed) {
                EXPECT_TRUE(p.known_failure != nullptr && message == p.known_failure) << name << ": " << message;
                EXPECT_EQ(want.count(name), 1u) << name;
                want.erase(name);
                got.erase(name);
            }
            if (failed.empty())
                EXPECT_EQ(status, 0) << log;
            else
                EXPECT_EQ(zorv({"tq", "nested.lzh"}).status, 0);
            EXPECT_EQ(difference(got, want), "") << log;
            if (p.links) {
                EXPECT_TRUE(is_symlink("out/link"));
            }
        }
    }
}

// A real source file that begins with 52 spaces: the peers that reject a
// match into the dictionary's initial fill read it at every method they
// read, as do the others.
TEST_P(add_interop_peer, reads_a_file_that_begins_with_spaces_at_every_method) {
    const peer& p = GetParam();
    if (!installed(p.program))
        GTEST_SKIP() << p.program << " is not installed";
    const fs::path source = fixture_dir() / ".." / "text" / "leading-spaces.txt";
    if (!fs::exists(source))
        GTEST_SKIP() << source << " not found";
    std::ifstream in(source, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(text.rfind(std::string(52, ' '), 0), 0u);
    write_file("src/leading-spaces.txt", text);
    for (int i = 0; i < method_count; ++i) {
        if (!p.reads[i])
            continue;
        SCOPED_TRACE(std::string(p.program) + " " + methods[i].name);
        fs::remove(path("spaces.lzh"));
        ASSERT_EQ(zorv({"a", options_of(2, methods[i]), "../spaces.lzh", "leading-spaces.txt"},
                       in_directory(path("src")))
                      .status,
                  0);
        ASSERT_NE(read_file("spaces.lzh").find(methods[i].name), std::string::npos);
        fresh_output();
        int status = shell(fill(p.extract, path("spaces.lzh").string(), path("out").string()) + " >'" +
                           path("peer.log").string() + "' 2>&1");
        EXPECT_EQ(status, 0) << read_file("peer.log");
        EXPECT_TRUE(read_file("out/leading-spaces.txt") == text) << read_file("peer.log");
    }
}

// --best streams of every method the peer reads, of files that try the
// parser's ends and the dictionary's reach, expand to the same files.
TEST_P(add_interop_peer, reads_best_archives_at_every_method) {
    const peer& p = GetParam();
    if (!installed(p.program))
        GTEST_SKIP() << p.program << " is not installed";
    const std::pair<const char*, std::size_t> best_methods[] = {{"o5", 8192}, {"o6", 32768}, {"o7", 65536}};
    for (const auto& [option, dictionary] : best_methods) {
        SCOPED_TRACE(std::string(p.program) + " " + option);
        const auto files = best_inputs(dictionary, fixture_dir() / ".." / "text" / "leading-spaces.txt");
        fs::remove_all(path("best"));
        std::vector<std::string> args = {"a", std::string("-") + option + "q", "--best", "../best.lzh"};
        for (const auto& [name, bytes] : files) {
            write_file("best/" + name, bytes);
            args.push_back(name);
        }
        fs::remove(path("best.lzh"));
        ASSERT_EQ(zorv(args, in_directory(path("best"))).status, 0);
        fresh_output();
        int status = shell(fill(p.extract, path("best.lzh").string(), path("out").string()) + " >'" +
                           path("peer.log").string() + "' 2>&1");
        const std::string log = read_file("peer.log");
        std::map<std::string, std::string> failed = failures_in(log);
        for (const auto& [name, message] : failed)
            EXPECT_TRUE(p.known_failure != nullptr && message == p.known_failure) << name << ": " << message;
        if (failed.empty()) {
            EXPECT_EQ(status, 0) << log;
        }
        for (const auto& [name, bytes] : files) {
            if (failed.count(name) == 0) {
                EXPECT_TRUE(read_file("out/" + name) == bytes) << name << "\n" << log;
            }
        }
        EXPECT_EQ(zorv({"tq", "best.lzh"}).status, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(peers, add_interop_peer, ::testing::ValuesIn(peers),
                         [](const ::testing::TestParamInfo<peer>& info) {
                             return std::string(info.param.program == std::string("7zz") ? "sevenzip"
                                                                                          : info.param.program);
                         });

// The limit itself: of many small members, those unar fails all fail with
// its byte-boundary message, the other peers and zorv read them, and one
// more byte of packed data makes unar read them as well.
TEST_F(add_interop, unar_fails_some_valid_streams_at_their_last_byte) {
    if (!installed("unar"))
        GTEST_SKIP() << "unar is not installed";
    std::string text;
    for (int line = 0; text.size() < 3000; ++line)
        text += "line " + std::to_string(line * 7919 % 1000) + " of a short text that repeats itself\n";
    fs::create_directory(path("small"));
    std::vector<std::string> names;
    for (int i = 1; i <= 40; ++i) {
        names.push_back("f" + std::to_string(i));
        write_file("small/" + names.back(), text.substr(0, 40u * static_cast<unsigned>(i) + 200));
    }
    std::vector<std::string> args = {"a0q", "../small.lzh"};
    args.insert(args.end(), names.begin(), names.end());
    ASSERT_EQ(zorv(args, in_directory(path("small"))).status, 0);
    shell("unar -q -f -D -o '" + path("unar-out").string() + "' '" + path("small.lzh").string() + "' >'" +
          path("unar.log").string() + "' 2>&1");
    std::map<std::string, std::string> failed = failures_in(read_file("unar.log"));
    if (failed.empty())
        GTEST_SKIP() << "no member ended where unar fails";
    EXPECT_EQ(zorv({"tq", "small.lzh"}).status, 0);

    // The archive again, with a zero byte after each member's packed data
    // (level 0: the packed size at offset 7, the checksum at offset 1).
    std::string padded;
    for (std::string m : members_of(read_file("small.lzh"))) {
        std::size_t header = static_cast<unsigned char>(m[0]) + 2u;
        std::uint32_t packed = static_cast<std::uint32_t>(m.size() - header) + 1;
        for (int k = 0; k < 4; ++k)
            m[7 + k] = static_cast<char>(packed >> (8 * k));
        unsigned sum = 0;
        for (std::size_t k = 2; k < header; ++k)
            sum += static_cast<unsigned char>(m[k]);
        m[1] = static_cast<char>(sum);
        padded += m + '\0';
    }
    write_file("padded.lzh", padded + '\0');
    int status = shell("unar -q -f -D -o '" + path("padded-out").string() + "' '" + path("padded.lzh").string() +
                       "' >'" + path("padded.log").string() + "' 2>&1");
    EXPECT_EQ(status, 0) << read_file("padded.log");
    for (const auto& [name, message] : failed) {
        SCOPED_TRACE(name);
        EXPECT_EQ(message, unar_byte_boundary_limit);
        EXPECT_TRUE(read_file("padded-out/" + name) == read_file("small/" + name));
        for (const char* other : {"bsdtar", "7zz"}) {
            if (!installed(other))
                continue;
            fs::remove_all(path("other"));
            fs::create_directory(path("other"));
            std::string command = std::string(other) == "bsdtar"
                                      ? "bsdtar -x -f '" + path("small.lzh").string() + "' -C '" +
                                            path("other").string() + "' '" + name + "'"
                                      : "7zz x -y -o'" + path("other").string() + "' '" + path("small.lzh").string() +
                                            "' '" + name + "'";
            EXPECT_EQ(shell(command + " >/dev/null 2>&1"), 0) << other;
            EXPECT_TRUE(read_file("other/" + name) == read_file("small/" + name)) << other;
        }
    }
}

}  // namespace
}  // namespace zorv_test
