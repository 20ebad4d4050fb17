// Option o writes "-lh1-" members at header level 0; zorv and unar (as a
// black box) expand them to the bytes that were added.
#include "cli/add_support.h"

namespace zorv_test {
namespace {

namespace fs = std::filesystem;

class lh1_interop : public add_test {
protected:
    static std::string text(std::size_t size) {
        static const char* words[] = {"the ", "archive ", "member ", "of ", "a ", "tree ", "holds ", "data ",
                                      "and ", "its ", "name\n", "header ", "level ", "zero ", "one\n", "method "};
        std::string s;
        std::uint32_t state = 12345;
        while (s.size() < size) {
            state = state * 1103515245u + 12345u;
            s += words[(state >> 16) % 16];
        }
        s.resize(size);
        return s;
    }

    // Runs of one byte, of lengths from 1 to a few hundred.
    static std::string runs(std::size_t size) {
        std::string s;
        for (unsigned i = 0; s.size() < size; ++i)
            s.append(1 + (i * 37) % 300, static_cast<char>(i * 11));
        s.resize(size);
        return s;
    }

    // Random bytes over a small alphabet: no matches to speak of, but a skewed
    // tree of literals.
    static std::string random_letters(std::size_t size, unsigned letters) {
        std::string s = noise(size, 3);
        for (char& c : s)
            c = static_cast<char>('A' + static_cast<unsigned char>(c) % letters);
        return s;
    }

    // A block of noise seen again just inside the 4 KiB window, so that the
    // positions near 4095 are used.
    static std::string far_matches(std::size_t size) {
        std::string block = noise(1000, 9);
        std::string s;
        for (unsigned i = 0; s.size() < size; ++i)
            s += block + noise(3094, 20 + i);
        s.resize(size);
        return s;
    }

    static std::string every_byte(std::size_t size) {
        std::string s;
        for (std::size_t i = 0; i < size; ++i)
            s.push_back(static_cast<char>(i & 0xFF));
        return s;
    }

    struct input {
        const char* name;
        std::string bytes;
    };

    static std::vector<input> inputs() {
        return {
            // Inputs of a byte or two do not shrink and are stored instead.
            {"one_run", std::string(20, 'a')},
            {"short_text", "Hello, hello, hello world.\n"},
            {"text", text(20000)},
            {"runs", runs(100000)},
            {"random_letters", random_letters(64 * 1024, 16)},
            {"random_bytes_skewed", random_letters(50000, 200)},
            {"far_matches", far_matches(60000)},
            {"every_byte", every_byte(256 * 40)},
            // Enough symbols that the tree is rebuilt many times over at the
            // root weight 0x8000.
            {"long_varied", mixed(300 * 1024, 11) + text(100000) + runs(100000)},
            {"zeros", std::string(200000, '\0')},
        };
    }
};

TEST_F(lh1_interop, zorv_and_unar_expand_option_o_members_to_the_same_bytes) {
    bool have_unar = installed("unar");
    for (const input& c : inputs()) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path("in"));
        write_file("in/" + std::string(c.name), c.bytes);
        fs::remove(path("arc.lzh"));
        run_result r = zorv({"aoq", "../arc.lzh", c.name}, in_directory(path("in")));
        ASSERT_EQ(r.status, 0) << r.err;

        r = zorv({"vv", "arc.lzh"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, " -lh1- ")) << r.out;
        EXPECT_TRUE(contains(r.out, " [0]\n")) << r.out;
        EXPECT_EQ(zorv({"tq", "arc.lzh"}).status, 0);

        fs::remove_all(path("out"));
        fs::create_directory(path("out"));
        r = zorv({"xq", "../arc.lzh"}, in_directory(path("out")));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file("out/" + std::string(c.name)) == c.bytes);

        if (!have_unar)
            continue;
        fs::remove_all(path("peer"));
        int status = shell("unar -q -f -D -o '" + path("peer").string() + "' '" + path("arc.lzh").string() +
                           "' >'" + path("unar.log").string() + "' 2>&1");
        EXPECT_EQ(status, 0) << read_file("unar.log");
        EXPECT_TRUE(read_file("peer/" + std::string(c.name)) == c.bytes) << read_file("unar.log");
    }
    if (!have_unar)
        GTEST_SKIP() << "unar is not installed; only zorv read the members back";
}

}  // namespace
}  // namespace zorv_test
