// The adaptive Huffman coder of "-lh1-" and "-lh2-", driven directly through
// the bit stream.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/bitio.h"
#include "codec/codec.h"
#include "codec/coders.h"
#include "codec/context.h"
#include "codec/huffman_tables.h"
#include "codec/method_table.h"
#include "codec/slide.h"
#include "coder_streams.h"

namespace zorv {
namespace {

using zorv_test::bit_string;
using zorv_test::bit_text;
using zorv_test::marker;
using zorv_test::packed_input;
using zorv_test::packed_output;

// Checks the sibling property of the tree in nodes first to end - 1, whose
// root is first, and the links and blocks that go with it.
void expect_sound_tree(const adaptive_huffman_state& a, int first, int end) {
    const bool position_tree = first == position_tree_root;
    for (int k = first; k < end; ++k) {
        SCOPED_TRACE("node " + std::to_string(k));
        if (k > first) {
            ASSERT_LE(a.node_weight[k], a.node_weight[k - 1]);
        }
        int c = a.node_child[k];
        if (c < 0) {
            ASSERT_EQ(a.symbol_leaf[-1 - c], k);
        } else {
            ASSERT_GT(c - 1, k);
            ASSERT_LT(c, end);
            ASSERT_EQ(a.node_parent[c], k);
            ASSERT_EQ(a.node_parent[c - 1], k);
            int sum = a.node_weight[c] + a.node_weight[c - 1];
            // The position root's weight is only counted (position_total).
            if (!(position_tree && k == first)) {
                ASSERT_EQ(a.node_weight[k], sum);
            }
        }
        if (position_tree && k == first)
            continue;  // the root of the position tree stays out of the blocks
        bool starts_block = k == first || a.node_weight[k] != a.node_weight[k - 1] ||
                            (position_tree && k == first + 1);
        ASSERT_NE(a.node_block[k], 0);
        if (starts_block) {
            ASSERT_EQ(a.block_head[a.node_block[k]], k);
            if (k > first) {
                ASSERT_NE(a.node_block[k], a.node_block[k - 1]);
            }
        } else {
            ASSERT_EQ(a.node_block[k], a.node_block[k - 1]);
        }
    }
    ASSERT_EQ(a.node_block[end], 0);
}

// Every block number in use is handed out exactly once.
void expect_blocks_accounted(const adaptive_huffman_state& a, const std::vector<std::pair<int, int>>& trees) {
    std::set<int> used;
    for (auto [first, end] : trees) {
        for (int k = first; k < end; ++k) {
            if (k == position_tree_root && a.block_head[a.node_block[k]] != k)
                continue;
            used.insert(a.node_block[k]);
        }
    }
    EXPECT_EQ(static_cast<int>(used.size()), a.free_block_top - 1);
    for (int i = a.free_block_top; i < adaptive_block_count; ++i)
        EXPECT_EQ(used.count(a.free_blocks[i]), 0u) << "block " << a.free_blocks[i] << " is in use and free";
}

// The bits that name symbol s in the current tree: the path from the root
// down to its leaf, an odd node being reached by bit 1.
std::string path_of(const adaptive_huffman_state& adaptive, int symbol, int root) {
    std::string bits;
    for (int k = adaptive.symbol_leaf[symbol]; k != root; k = adaptive.node_parent[k])
        bits.insert(bits.begin(), (k & 1) ? '1' : '0');
    return bits;
}

// A digest of what the "-lh1-" tree holds: every node of the symbol tree
// with its links and block, the heads of the blocks in use and the stack of
// free block numbers. (Heads of free blocks are left-overs and not compared.)
std::uint64_t lh1_digest(const adaptive_huffman_state& a) {
    std::uint64_t h = 14695981039346656037ull;
    auto mix = [&h](unsigned value) { h = (h ^ value) * 1099511628211ull; };
    for (int k = 0; k < 627; ++k) {
        mix(a.node_weight[k]);
        mix(static_cast<unsigned>(a.node_child[k]));
        mix(k == 0 ? 0 : a.node_parent[k]);
        mix(a.node_block[k]);
        mix(a.block_head[a.node_block[k]]);
    }
    for (int s = 0; s < 314; ++s)
        mix(a.symbol_leaf[s]);
    for (auto b : a.free_blocks)
        mix(b);
    mix(static_cast<unsigned>(a.free_block_top));
    return h;
}

// The decoder's operations on the fixture's decoder context, the encoder's
// on its encoder context, each failure reported at once.
class adaptive_huffman : public zorv_test::quiet_engine_test {
protected:
    void SetUp() override {
        quiet_engine_test::SetUp();
        decoder().coding.dictionary_bits = 13;
        encoder().coding.dictionary_bits = 13;
        slide.produced = 0;
        slide.position = 0;
    }
    std::uint16_t take_bits(int n) { return zorv_test::checked(zorv::take_bits, decoder(), n); }
    void start_bit_reader() { zorv_test::checked(zorv::start_bit_reader, decoder()); }
    void start_lh1_decoding() { zorv_test::checked(zorv::start_lh1_decoding, decoder()); }
    void start_lh2_decoding() { zorv_test::checked(zorv::start_lh2_decoding, decoder()); }
    std::uint16_t decode_adaptive_symbol() { return zorv_test::checked(zorv::decode_adaptive_symbol, decoder()); }
    std::uint16_t decode_fixed_position() { return zorv_test::checked(zorv::decode_fixed_position, decoder()); }
    std::uint16_t decode_adaptive_position() {
        return zorv_test::checked(zorv::decode_adaptive_position, decoder());
    }
    void start_lh1_encoding() { zorv_test::checked(zorv::start_lh1_encoding, encoder()); }
    void emit_adaptive_token(std::uint16_t code, std::uint16_t position) {
        zorv_test::checked(zorv::emit_adaptive_token, encoder(), code, position);
    }
    void finish_lh1_encoding() { zorv_test::checked(zorv::finish_lh1_encoding, encoder()); }

    // The decoder's state.
    adaptive_huffman_state& adaptive = decoder().adaptive;
    slide_decoder_state& slide = decoder().slide;
    huffman_tables& tables = decoder().tables;
};

struct first_symbol_case {
    int symbol;
    const char* bits;  // its code in the initial "-lh1-" tree
};

// The initial tree is balanced: nodes 313 to 510 (symbols 116 to 313) are
// 8 bits deep, nodes 511 to 626 (symbols 0 to 115) 9 bits.
const first_symbol_case lh1_first_symbols[] = {
    {0, "110001100"}, {'A', "111001101"}, {115, "111111111"},
    {116, "00000000"}, {256, "10001100"},  {313, "11000101"},
};

TEST_F(adaptive_huffman, first_lh1_symbols_have_the_codes_of_the_initial_tree) {
    for (const auto& c : lh1_first_symbols) {
        SCOPED_TRACE(c.symbol);
        packed_input in(decoder(), bit_string().bits(c.bits).put(marker, 16));
        start_lh1_decoding();
        EXPECT_EQ(decode_adaptive_symbol(), c.symbol);
        EXPECT_EQ(take_bits(16), marker);

        packed_output out(encoder());
        start_lh1_encoding();
        emit_adaptive_token(static_cast<std::uint16_t>(c.symbol), 0);
        std::string expected = c.bits;
        if (c.symbol > 255)
            expected += "000000000";  // position 0
        finish_lh1_encoding();
        auto bytes = out.bytes();
        EXPECT_EQ(bytes.size(), (expected.size() + 7) / 8);
        EXPECT_EQ(bit_text(bytes, bytes.size() * 8), expected + std::string(bytes.size() * 8 - expected.size(), '0'));
    }
}

struct position_case {
    std::uint16_t position;  // distance minus one
    const char* bits;        // prefix code of the upper six bits, then six plain bits
};

const position_case lh1_positions[] = {
    {0, "000 000000"},
    {4095, "11111111 111111"},
    {64, "0010 000000"},
    {1000, "100111 101000"},  // upper bits 15: length 6, code 0x9C00
    {3 * 64 + 5, "0100 000101"},
    {48 * 64, "11110000 000000"},
};

TEST_F(adaptive_huffman, lh1_positions_use_the_fixed_code) {
    for (const auto& c : lh1_positions) {
        SCOPED_TRACE(c.position);
        // A match of length 3 (symbol 256) with the position after it.
        packed_input in(decoder(), bit_string().bits("10001100").bits(c.bits).put(marker, 16));
        start_lh1_decoding();
        EXPECT_EQ(decode_adaptive_symbol(), 256);
        EXPECT_EQ(decode_fixed_position(), c.position);
        EXPECT_EQ(take_bits(16), marker);

        packed_output out(encoder());
        start_lh1_encoding();
        emit_adaptive_token(256, c.position);
        finish_lh1_encoding();
        bit_string want;
        want.bits("10001100").bits(c.bits);
        auto bytes = out.bytes();
        EXPECT_EQ(bit_text(bytes, want.size()), bit_text(want.bytes(), want.size()));
    }
}

TEST_F(adaptive_huffman, encoder_and_decoder_trees_agree_after_every_step) {
    struct token {
        std::uint16_t code;
        std::uint16_t position;
    };
    // Skewed literals and matches, enough symbols for several rebuilds at
    // root weight 0x8000.
    std::vector<token> tokens;
    std::uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (int i = 0; i < 120000; ++i) {
        if (next() % 4 == 0)
            tokens.push_back({static_cast<std::uint16_t>(256 + next() % 58), static_cast<std::uint16_t>(next() % 4096)});
        else
            tokens.push_back({static_cast<std::uint16_t>((next() % 16) * (next() % 16)), 0});
    }

    packed_output out(encoder());
    start_lh1_encoding();
    std::vector<std::uint64_t> states;
    states.reserve(tokens.size());
    int rebuilds = 0;
    const adaptive_huffman_state& encoding = encoder().adaptive;
    for (const auto& t : tokens) {
        std::uint16_t root_before = encoding.node_weight[0];
        emit_adaptive_token(t.code, t.position);
        if (encoding.node_weight[0] < root_before)
            ++rebuilds;
        states.push_back(lh1_digest(encoding));
    }
    finish_lh1_encoding();
    EXPECT_GE(rebuilds, 3);
    expect_sound_tree(encoding, 0, 627);
    expect_blocks_accounted(encoding, {{0, 627}});

    packed_input in(decoder(), out.bytes());
    start_lh1_decoding();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        ASSERT_EQ(decode_adaptive_symbol(), tokens[i].code) << "token " << i;
        if (tokens[i].code > 255) {
            ASSERT_EQ(decode_fixed_position(), tokens[i].position) << "token " << i;
        }
        ASSERT_EQ(lh1_digest(adaptive), states[i]) << "token " << i;
    }
}

TEST_F(adaptive_huffman, lh2_first_symbols_and_the_escape) {
    struct lh2_case {
        const char* bits;
        int symbol;
    };
    // Symbols 60 to 285 are 8 bits deep at first, 0 to 59 9 bits; 285 is
    // followed by 8 bits added to it.
    const lh2_case cases[] = {
        {"111000100", 0},
        {"11100001 00000000", 285},  // a match of length 32
        {"11100001 00010000", 301},
        {"11100001 11111111", 540},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        packed_input in(decoder(), bit_string().bits(c.bits).put(marker, 16));
        start_lh2_decoding();
        EXPECT_EQ(decode_adaptive_symbol(), c.symbol);
        EXPECT_EQ(take_bits(16), marker);
    }
}

TEST_F(adaptive_huffman, lh2_positions_before_65_bytes_take_only_six_plain_bits) {
    struct lh2_position_case {
        std::uint64_t produced;
        const char* bits;
        std::uint16_t position;
    };
    const lh2_position_case cases[] = {
        {0, "101010", 42},
        {64, "111111", 63},
        // Past 64 bytes, position value 1 has a leaf: bit 0 names it, bit 1
        // names value 0.
        {65, "0 000101", 64 + 5},
        {65, "1 000101", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.produced);
        packed_input in(decoder(), bit_string().bits(c.bits).put(marker, 16));
        start_lh2_decoding();
        slide.produced = c.produced;
        EXPECT_EQ(decode_adaptive_position(), c.position);
        EXPECT_EQ(take_bits(16), marker);
        expect_sound_tree(adaptive, position_tree_root, adaptive.last_position_node + 1);
    }
}

TEST_F(adaptive_huffman, lh2_position_tree_holds_all_128_leaves_after_8128_bytes) {
    packed_input in(decoder(), bit_string().put(0, 32).put(0, 32));
    start_lh2_decoding();
    slide.produced = 8128;
    decode_adaptive_position();
    EXPECT_EQ(adaptive.last_position_node, 880);  // 127 leaves

    slide.produced = 8129;
    decode_adaptive_position();
    EXPECT_EQ(adaptive.last_position_node, 882);
    EXPECT_EQ(adaptive.next_position_step, 0xFFFFFFFFu);
    for (int p = 0; p < 128; ++p) {
        int leaf = adaptive.symbol_leaf[314 + p];
        EXPECT_GE(leaf, position_tree_root);
        EXPECT_LE(leaf, 882);
        EXPECT_EQ(adaptive.node_child[leaf], -1 - (314 + p));
    }
    expect_sound_tree(adaptive, position_tree_root, 883);
    expect_sound_tree(adaptive, 0, 571);
    expect_blocks_accounted(adaptive, {{0, 571}, {position_tree_root, 883}});

    // The last value is now codable with its path; no leaf comes later.
    slide.produced = 100000;
    std::string path = path_of(adaptive, 314 + 127, position_tree_root);
    packed_input again(decoder(), bit_string().bits(path).bits("101010").put(marker, 16));
    start_bit_reader();
    EXPECT_EQ(decode_adaptive_position(), 127 * 64 + 42);
    EXPECT_EQ(take_bits(16), marker);
    EXPECT_EQ(adaptive.last_position_node, 882);
}

// Random bits decode to some stream of symbols and positions; both trees
// stay sound through rebuilds of each.
TEST_F(adaptive_huffman, lh2_trees_stay_sound_over_a_long_random_stream) {
    std::vector<std::uint8_t> noise(700000);
    std::uint32_t seed = 99;
    for (auto& b : noise) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    packed_input in(decoder(), noise);
    start_lh2_decoding();
    std::uint64_t produced = 0;
    int symbol_rebuilds = 0;
    int position_rebuilds = 0;
    for (int i = 0; i < 450000; ++i) {
        std::uint16_t root = adaptive.node_weight[0];
        int s = decode_adaptive_symbol();
        if (adaptive.node_weight[0] < root)
            ++symbol_rebuilds;
        ASSERT_LE(s, 540);
        if (s < 256) {
            ++produced;
        } else {
            slide.produced = produced;
            std::uint16_t total = adaptive.position_total;
            ASSERT_LT(decode_adaptive_position(), 8192);
            if (adaptive.position_total < total)
                ++position_rebuilds;
            produced += static_cast<unsigned>(s - 253);
        }
        if (i % 50000 == 0) {
            expect_sound_tree(adaptive, 0, 571);
            expect_sound_tree(adaptive, position_tree_root, adaptive.last_position_node + 1);
        }
    }
    EXPECT_GE(symbol_rebuilds, 3);
    EXPECT_GE(position_rebuilds, 1);
    expect_sound_tree(adaptive, 0, 571);
    expect_sound_tree(adaptive, position_tree_root, adaptive.last_position_node + 1);
    expect_blocks_accounted(adaptive, {{0, 571}, {position_tree_root, adaptive.last_position_node + 1}});
}

// A whole "-lh2-" member through the decoder loop. Its symbol codes are
// taken from the tree as it stands before each symbol; the tree is brought
// forward by decoding each code on its own.
TEST_F(adaptive_huffman, lh2_member_with_escapes_and_a_grown_position_tree) {
    struct token {
        int symbol;  // literal, or match length + 253
        const char* position_bits;
    };
    const token tokens[] = {
        {'a', nullptr}, {'b', nullptr}, {'c', nullptr},
        {256, "000010"},              // length 3 from distance 3: "abc"
        {285, "000000"},              // length 32 (escape + 8 bits 0) from distance 1
        {'z', nullptr},
        {284, "000000"},              // length 31: 70 bytes so far
        {'1', nullptr}, {'2', nullptr}, {'3', nullptr}, {'4', nullptr}, {'5', nullptr},
        {256, "1 000101"},            // past 64 bytes: value 0 has a 1-bit code now
        {'!', nullptr},
    };
    {
        packed_input none(decoder(), std::vector<std::uint8_t>{});
        start_lh2_decoding();
    }
    bit_string stream;
    for (const auto& t : tokens) {
        int coded = t.symbol < 285 ? t.symbol : 285;
        bit_string code;
        code.bits(path_of(adaptive, coded, 0));
        if (coded == 285)
            code.put(static_cast<unsigned>(t.symbol - 285), 8);
        packed_input in(decoder(), code);
        start_bit_reader();
        ASSERT_EQ(decode_adaptive_symbol(), t.symbol);
        stream.append(code);
        if (t.position_bits != nullptr)
            stream.bits(t.position_bits);
    }
    const std::string expected = "abcabc" + std::string(32, 'c') + std::string(32, 'z') + "12345" + "z12" + "!";
    auto r = zorv_test::expand(method_lh2, zorv_test::as_string(stream.bytes()),
                               static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(r.data, expected);
    EXPECT_EQ(r.consumed, static_cast<std::int64_t>(stream.bytes().size()));
}

using adaptive_huffman_death = adaptive_huffman;

// The block numbers are a stack of 628; a tree that would need one more
// than is free ends the run instead of using a number it does not have.
TEST_F(adaptive_huffman_death, running_out_of_block_numbers_is_a_bad_table) {
    EXPECT_EXIT(
        {
            packed_input in(decoder(), bit_string().put(0, 32));
            start_lh2_decoding();
            adaptive.free_block_top = adaptive_block_count;  // every number handed out
            slide.produced = 65;                             // a new position leaf needs a block
            decode_adaptive_position();
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "Zorv: Error: Bad table");
}

TEST_F(adaptive_huffman, fixed_position_lists_expand_to_their_lengths_and_codes) {
    struct range {
        int first, last, length;
        std::uint16_t first_code;
    };
    const range lh1[] = {{0, 0, 3, 0x0000},   {1, 3, 4, 0x2000},   {4, 11, 5, 0x5000},
                         {12, 23, 6, 0x9000}, {24, 47, 7, 0xC000}, {48, 63, 8, 0xF000}};
    const range lh3[] = {{0, 0, 2, 0x0000},   {1, 2, 4, 0x4000},   {3, 5, 5, 0x6000},  {6, 12, 6, 0x7800},
                         {13, 30, 7, 0x9400}, {31, 77, 8, 0xB800}, {78, 127, 9, 0xE700}};
    struct list_case {
        const std::uint8_t* list;
        int symbols;
        const range* ranges;
        std::size_t count;
    };
    for (const auto& c : {list_case{lh1_position_lengths, 64, lh1, std::size(lh1)},
                          list_case{lh3_position_lengths, 128, lh3, std::size(lh3)}}) {
        adaptive.position_symbols = c.symbols;
        set_fixed_position_code(decoder(), c.list);
        for (std::size_t r = 0; r < c.count; ++r) {
            const range& g = c.ranges[r];
            for (int p = g.first; p <= g.last; ++p) {
                SCOPED_TRACE(p);
                EXPECT_EQ(tables.small_lengths[p], g.length);
                EXPECT_EQ(tables.small_codes[p], static_cast<std::uint16_t>(g.first_code + (p - g.first) * (0x10000 >> g.length)));
            }
        }
    }
}

}  // namespace
}  // namespace zorv
