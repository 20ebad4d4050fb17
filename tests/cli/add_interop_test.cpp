// Archives written by zorv a, read back by three other archivers used as
// black boxes (bsdtar, 7zz, unar) and by zorv itself.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>

#include "cli/add_support.h"
#include "support/block_stream_reader.h"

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

// What each peer reads of zorv's archives: every header level, nested
// paths and empty directories included, for the methods marked.
struct peer {
    const char* program;
    const char* extract;       // %A the archive, %D the output directory
    bool reads[method_count];  // by the rows of `methods`
    bool links;                // restores symbolic links (7zz and unar make a directory "link|one")
};
const peer peers[] = {
    //                                          -lh0-  -lh1-  -lh5- -lh6- -lh7-
    {"bsdtar", "bsdtar -x -f %A -C %D", {true, false, true, true, true}, true},
    {"7zz", "7zz x -y -o%D %A", {true, false, true, true, true}, false},
    {"unar", "unar -q -f -D -o %D %A", {true, true, true, true, true}, false},
};

void PrintTo(const peer& p, std::ostream* out) { *out << p.program; }

std::string fill(std::string pattern, const std::string& archive, const std::string& out) {
    for (auto [key, value] : {std::pair{std::string("%A"), archive}, std::pair{std::string("%D"), out}})
        pattern.replace(pattern.find(key), 2, "'" + value + "'");
    return pattern;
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
            EXPECT_EQ(status, 0) << log;
            EXPECT_EQ(difference(content_of("out", p.links), expected), "") << log;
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
        EXPECT_EQ(status, 0) << log;
        for (const auto& [name, bytes] : files)
            EXPECT_TRUE(read_file("out/" + name) == bytes) << name << "\n" << log;
        EXPECT_EQ(zorv({"tq", "best.lzh"}).status, 0);
    }
}

// Members of 4 MiB and more, which zorv codes in chunks of 1 MiB joined at
// their bits: one whose last chunk is short, one whose last chunk is a
// byte, at every block method the peer reads and with --best, read back
// to the same files.
TEST_P(add_interop_peer, reads_members_coded_in_chunks) {
    const peer& p = GetParam();
    if (!installed(p.program))
        GTEST_SKIP() << p.program << " is not installed";
    const std::pair<std::string, std::string> files[] = {
        {"large", mixed(4 << 20, 11) + noise(50000, 12) + mixed(250000, 13)},
        {"edge", mixed(5 << 20, 14) + "x"},
    };
    for (const auto& [name, bytes] : files)
        write_file("chunked/" + name, bytes);
    struct run {
        int method;  // a row of `methods`
        bool best;
    };
    for (const run r : {run{2, false}, run{3, false}, run{4, false}, run{4, true}}) {
        if (!p.reads[r.method])
            continue;
        SCOPED_TRACE(std::string(p.program) + " " + methods[r.method].name + (r.best ? " --best" : ""));
        std::vector<std::string> args = {"a", options_of(2, methods[r.method]), "--threads=3", "../chunked.lzh",
                                         "large", "edge"};
        if (r.best)
            args.insert(args.begin() + 2, "--best");
        fs::remove(path("chunked.lzh"));
        ASSERT_EQ(zorv(args, in_directory(path("chunked"))).status, 0);
        fresh_output();
        const int status = shell(fill(p.extract, path("chunked.lzh").string(), path("out").string()) + " >'" +
                                 path("peer.log").string() + "' 2>&1");
        const std::string log = read_file("peer.log");
        EXPECT_EQ(status, 0) << log;
        for (const auto& [name, bytes] : files)
            EXPECT_TRUE(read_file("out/" + name) == bytes) << name << "\n" << log;
    }
}

INSTANTIATE_TEST_SUITE_P(peers, add_interop_peer, ::testing::ValuesIn(peers),
                         [](const ::testing::TestParamInfo<peer>& info) {
                             return std::string(info.param.program == std::string("7zz") ? "sevenzip"
                                                                                          : info.param.program);
                         });

// Inputs whose streams end every way: on a byte boundary and with 1 to 7
// bits of padding, after short and long last codes (texts that end in a
// line end, runs of zeros, noise, a few bytes), and after blocks of codes of
// one symbol. Each peer reads every
// member of every method it reads, from archives that a (one thread, level
// 0) and c (worker threads, level 2) wrote; the streams of -lh5- to -lh7-
// are shown to end each way, and to have behind each code, before their
// end, at least the longest code of its table, which unar needs.
TEST_P(add_interop_peer, reads_members_that_end_every_way_at_every_method) {
    const peer& p = GetParam();
    if (!installed(p.program))
        GTEST_SKIP() << p.program << " is not installed";
    fs::create_directory(path("ends"));
    std::vector<std::string> names;
    for (int i = 0; i < 72; ++i) {
        const std::size_t size = 1 + (37u * static_cast<unsigned>(i * i) + 11u * static_cast<unsigned>(i)) % 6000;
        std::string bytes;
        switch (i % 4) {
        case 0: bytes = mixed(size, static_cast<std::uint32_t>(i)) + "\n"; break;
        case 1: bytes = mixed(size / 2 + 1, static_cast<std::uint32_t>(i)) + std::string(size / 2, '\0'); break;
        case 2: bytes = noise(size / 8 + 1, static_cast<std::uint32_t>(i)) + mixed(size, static_cast<std::uint32_t>(i)); break;
        default: bytes = std::string(i % 3 + 1, static_cast<char>('a' + i % 26)) + mixed(size % 97, 3); break;
        }
        names.push_back("e" + std::to_string(i));
        write_file("ends/" + names.back(), bytes);
    }
    // Text, then a run of zeros of 2^23 + 1 bytes: its matches of the
    // longest length fill the last blocks, whose codes have one symbol.
    names.push_back("zeros");
    write_file("ends/zeros", mixed(30000, 5) + std::string((1u << 23) + 1, '\0'));
    for (int i = 0; i < method_count; ++i) {
        if (!p.reads[i])
            continue;
        int paddings[8] = {};
        for (const char* command : {"a", "c"}) {
            SCOPED_TRACE(std::string(p.program) + " " + methods[i].name + " " + command);
            const bool one_thread = std::string(command) == "a";
            fs::remove(path("ends.lzh"));
            std::vector<std::string> args = {std::string(command) + methods[i].option + (one_thread ? "0" : "2") + "q",
                                             "--threads=" + std::string(one_thread ? "1" : "4"), "../ends.lzh"};
            args.insert(args.end(), names.begin(), names.end());
            ASSERT_EQ(zorv(args, in_directory(path("ends"))).status, 0);
            fresh_output();
            const int status = shell(fill(p.extract, path("ends.lzh").string(), path("out").string()) + " >'" +
                                     path("peer.log").string() + "' 2>&1");
            EXPECT_EQ(status, 0) << read_file("peer.log");
            for (const std::string& name : names)
                EXPECT_TRUE(read_file("out/" + name) == read_file("ends/" + name)) << name;
            if (methods[i].name[3] < '5')
                continue;
            const int position_code_size = methods[i].name[3] == '5' ? 14 : methods[i].name[3] == '6' ? 16 : 17;
            for (const std::string& member : members_of(read_file("ends.lzh"))) {
                if (member.compare(2, 5, methods[i].name) != 0)
                    continue;  // stored: the data did not shrink
                auto field = [&](std::size_t at) {
                    std::uint64_t v = 0;
                    for (int k = 3; k >= 0; --k)
                        v = v << 8 | static_cast<unsigned char>(member[at + static_cast<std::size_t>(k)]);
                    return v;
                };
                const std::size_t header = member[20] == 2 ? static_cast<unsigned char>(member[0]) |
                                                                  static_cast<unsigned char>(member[1]) << 8
                                                            : static_cast<unsigned char>(member[0]) + 2u;
                const std::string data = member.substr(header);
                zorv_test::block_reader in(data);
                zorv_test::read_stream(in, field(11), position_code_size, position_code_size > 14 ? 5 : 4);
                EXPECT_EQ((in.position() + 7) / 8, data.size());
                EXPECT_LE(in.shortfall(), 0);
                ++paddings[(8 * data.size() - in.position()) % 8];
            }
        }
        if (methods[i].name[3] >= '5') {
            for (int padding = 0; padding < 8; ++padding)
                EXPECT_GT(paddings[padding], 0) << methods[i].name << " ending with " << padding << " padding bits";
        }
    }
}

}  // namespace
}  // namespace zorv_test
