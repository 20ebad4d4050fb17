// The "-lh3-" decoder: block headers with static codes, the built-in
// position code, and members decoded one after another.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/bitio.h"
#include "codec/context.h"
#include "codec/codec.h"
#include "codec/coders.h"
#include "coder_streams.h"

namespace zorv {
namespace {

using zorv_test::bit_string;
using zorv_test::expand;
using zorv_test::marker;
using zorv_test::packed_input;

constexpr int symbols = 286;

// Canonical codes of a length set: shorter codes first, in symbol order
// within a length, each the previous plus one.
std::vector<std::string> canonical_codes(const std::vector<int>& lengths) {
    std::vector<std::string> codes(lengths.size());
    unsigned code = 0;
    for (int l = 1; l <= 16; ++l, code <<= 1) {
        for (std::size_t s = 0; s < lengths.size(); ++s) {
            if (lengths[s] != l)
                continue;
            for (int i = l - 1; i >= 0; --i)
                codes[s] += ((code >> i) & 1) ? '1' : '0';
            ++code;
        }
    }
    return codes;
}

// A block header: its size, then the symbol lengths (flag bit, 4 bits of
// length - 1) or a single symbol.
void put_block_size(bit_string& b, unsigned size) { b.put(size, 16); }

void put_single_symbol(bit_string& b, unsigned symbol) { b.bits("10000 10000 10000").put(symbol, 9); }

void put_symbol_lengths(bit_string& b, const std::vector<int>& lengths) {
    for (int l : lengths) {
        if (l == 0)
            b.bits("0");
        else
            b.bits("1").put(static_cast<unsigned>(l - 1), 4);
    }
}

void put_position_lengths(bit_string& b, const std::vector<int>& lengths) {
    b.bits("1");
    for (int l : lengths)
        b.put(static_cast<unsigned>(l), 4);
}

// A code that reaches 16 bits: a chain of lengths 1 to 15 and two of 16, on
// 'a' to 'n' (lengths 1 to 14), 256 (15), 'o' and 285 (16).
std::vector<int> chain_symbol_lengths() {
    std::vector<int> lengths(symbols, 0);
    for (int i = 0; i < 14; ++i)
        lengths['a' + i] = i + 1;
    lengths[256] = 15;
    lengths['o'] = 16;
    lengths[285] = 16;
    return lengths;
}

// Position values 0 to 13 with lengths 1 to 14, and 14 with 14.
std::vector<int> chain_position_lengths() {
    std::vector<int> lengths(128, 0);
    for (int p = 0; p < 14; ++p)
        lengths[p] = p + 1;
    lengths[14] = 14;
    return lengths;
}

struct decoded_item {
    std::uint16_t symbol;
    int position;  // -1 for a literal
    bool operator==(const decoded_item&) const = default;
};

std::vector<decoded_item> decode_items(decoder_context& context, const bit_string& stream, int count) {
    using zorv_test::checked;
    packed_input in(context, stream);
    checked(start_lh3_decoding, context);
    std::vector<decoded_item> items;
    for (int i = 0; i < count; ++i) {
        std::uint16_t s = checked(decode_lh3_symbol, context);
        items.push_back({s, s > 255 ? static_cast<int>(checked(decode_fixed_position, context)) : -1});
    }
    EXPECT_EQ(checked(take_bits, context, 16), marker);
    return items;
}

// The "-lh3-" decoder's operations on the fixture's decoder context, each
// failure reported at once.
class lh3 : public zorv_test::quiet_engine_test {
protected:
    void start_lh3_decoding() { zorv_test::checked(zorv::start_lh3_decoding, decoder()); }
    std::uint16_t decode_lh3_symbol() { return zorv_test::checked(zorv::decode_lh3_symbol, decoder()); }
    std::uint16_t decode_fixed_position() { return zorv_test::checked(zorv::decode_fixed_position, decoder()); }
    std::uint16_t take_bits(int n) { return zorv_test::checked(zorv::take_bits, decoder(), n); }
    std::vector<decoded_item> decode_items(const bit_string& stream, int count) {
        return zorv::decode_items(decoder(), stream, count);
    }
};
using lh3_death = lh3;

TEST_F(lh3, single_symbol_block_costs_no_bits_per_symbol) {
    bit_string b;
    put_block_size(b, 3);
    put_single_symbol(b, 'A');
    b.bits("0");  // built-in position code
    put_block_size(b, 1);
    put_single_symbol(b, 'B');
    b.bits("0");
    b.put(marker, 16);
    auto items = decode_items(b, 4);
    EXPECT_EQ(items, (std::vector<decoded_item>{{'A', -1}, {'A', -1}, {'A', -1}, {'B', -1}}));
}

TEST_F(lh3, block_size_0_holds_65536_symbols) {
    bit_string b;
    put_block_size(b, 0);
    put_single_symbol(b, 'A');
    b.bits("0");
    put_block_size(b, 1);
    put_single_symbol(b, 'B');
    b.bits("0");
    b.put(marker, 16);
    packed_input in(decoder(), b);
    start_lh3_decoding();
    int a_count = 0;
    while (decode_lh3_symbol() == 'A')
        ++a_count;
    EXPECT_EQ(a_count, 65536);
    EXPECT_EQ(take_bits(16), marker);
}

TEST_F(lh3, built_in_position_code) {
    struct position_case {
        const char* bits;  // the code of the upper seven bits, then six plain bits
        int position;
    };
    const position_case cases[] = {
        {"00 000000", 0},                      // distance 1
        {"0100 000001", 64 + 1},              // value 1, length 4
        {"0101 111111", 2 * 64 + 63},
        {"01100 000000", 3 * 64},             // length 5
        {"011110 000010", 6 * 64 + 2},        // length 6
        {"1001010 000000", 13 * 64},          // length 7
        {"10111000 000000", 31 * 64},         // length 8
        {"111001110 000000", 78 * 64},        // length 9: past the 8-bit table
        {"111111111 101010", 127 * 64 + 42},
    };
    bit_string b;
    put_block_size(b, static_cast<unsigned>(std::size(cases)));
    put_single_symbol(b, 256);
    b.bits("0");
    std::vector<decoded_item> expected;
    for (const auto& c : cases) {
        b.bits(c.bits);
        expected.push_back({256, c.position});
    }
    b.put(marker, 16);
    EXPECT_EQ(decode_items(b, static_cast<int>(std::size(cases))), expected);
}

TEST_F(lh3, symbol_285_takes_eight_more_bits) {
    struct escape_case {
        unsigned extra;
        std::uint16_t symbol;
    };
    for (auto c : {escape_case{0x10, 301}, escape_case{0, 285}, escape_case{0xFF, 540}}) {
        // Position values 0, 1 and 2 of length 1 mean a single position value.
        bit_string s;
        put_block_size(s, 1);
        put_single_symbol(s, 285);
        s.bits("1 0001 0001 0001").put(5, 7);
        s.put(c.extra, 8).bits("000011").put(marker, 16);
        EXPECT_EQ(decode_items(s, 1), (std::vector<decoded_item>{{c.symbol, 5 * 64 + 3}}));
    }
}

TEST_F(lh3, transmitted_codes_up_to_16_bits) {
    auto codes = canonical_codes(chain_symbol_lengths());
    auto position_codes = canonical_codes(chain_position_lengths());
    EXPECT_EQ(codes['a'], "0");
    EXPECT_EQ(codes[256], "111111111111110");
    EXPECT_EQ(codes['o'], "1111111111111110");
    EXPECT_EQ(codes[285], "1111111111111111");

    bit_string b;
    put_block_size(b, 6);
    put_symbol_lengths(b, chain_symbol_lengths());
    put_position_lengths(b, chain_position_lengths());
    b.bits(codes['o']).bits(codes['a']).bits(codes['n']);
    b.bits(codes[256]).bits(position_codes[13]).bits("000111");
    b.bits(codes[285]).put(0x10, 8).bits(position_codes[14]).bits("111111");
    b.bits(codes[256]).bits(position_codes[0]).bits("000000");
    b.put(marker, 16);
    EXPECT_EQ(decode_items(b, 6), (std::vector<decoded_item>{{'o', -1},
                                                            {'a', -1},
                                                            {'n', -1},
                                                            {256, 13 * 64 + 7},
                                                            {301, 14 * 64 + 63},
                                                            {256, 0}}));
}

// Two members, each expanded alone and then one after the other in both
// orders: nothing of the first member's tables reaches the second.
TEST_F(lh3, members_in_a_row_decode_as_each_alone) {
    auto codes = canonical_codes(chain_symbol_lengths());
    auto position_codes = canonical_codes(chain_position_lengths());
    bit_string x;
    put_block_size(x, 4);
    put_symbol_lengths(x, chain_symbol_lengths());
    put_position_lengths(x, chain_position_lengths());
    x.bits(codes['a']).bits(codes['b']);
    x.bits(codes[256]).bits(position_codes[0]).bits("000000");                     // "bbb"
    x.bits(codes[285]).put(0x10, 8).bits(position_codes[13]).bits("000101");       // 48 bytes from before the start
    const std::string x_data = "abbbb" + std::string(48, ' ');

    bit_string y;
    put_block_size(y, 10);
    put_single_symbol(y, 'B');
    y.bits("0");
    const std::string y_data(10, 'B');

    auto packed_x = zorv_test::as_string(x.bytes());
    auto packed_y = zorv_test::as_string(y.bytes());
    for (int order = 0; order < 2; ++order) {
        for (int i = 0; i < 2; ++i) {
            bool first_x = (i == 0) == (order == 0);
            auto r = expand(method_lh3, first_x ? packed_x : packed_y, first_x ? 53 : 10);
            EXPECT_EQ(r.data, first_x ? x_data : y_data);
            EXPECT_EQ(r.crc, zorv_test::crc_of(r.data));
            EXPECT_LE(r.bytes_read, static_cast<long>((first_x ? packed_x : packed_y).size()));
        }
    }
}

TEST_F(lh3_death, single_symbol_outside_the_alphabet_is_a_bad_table) {
    for (unsigned value : {286u, 511u}) {
        bit_string b;
        put_block_size(b, 1);
        put_single_symbol(b, value);
        b.bits("0");
        EXPECT_EXIT(
            {
                packed_input in(decoder(), b);
                start_lh3_decoding();
                decode_lh3_symbol();
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), "Zorv: Error: Bad table");
    }
}

TEST_F(lh3_death, a_code_without_symbols_is_never_used) {
    // All symbol lengths 0: the block cannot name its first symbol.
    bit_string no_symbols;
    put_block_size(no_symbols, 1);
    put_symbol_lengths(no_symbols, std::vector<int>(symbols, 0));
    no_symbols.bits("0");
    no_symbols.put(0, 16).put(0, 16);  // bits for the lookup, within the member
    EXPECT_EXIT(
        {
            packed_input in(decoder(), no_symbols);
            start_lh3_decoding();
            decode_lh3_symbol();
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "Zorv: Error: Bad table");

    // All position lengths 0: literals decode, a match ends the run.
    std::vector<int> lengths(symbols, 0);
    lengths['a'] = 1;
    lengths[256] = 1;
    bit_string no_positions;
    put_block_size(no_positions, 2);
    put_symbol_lengths(no_positions, lengths);
    put_position_lengths(no_positions, std::vector<int>(128, 0));
    no_positions.bits("0 1 000000");
    no_positions.put(0, 16).put(0, 16);  // bits for the lookup, within the member
    EXPECT_EXIT(
        {
            packed_input in(decoder(), no_positions);
            start_lh3_decoding();
            if (decode_lh3_symbol() != 'a')
                std::exit(2);
            if (decode_lh3_symbol() != 256)
                std::exit(3);
            decode_fixed_position();
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "Zorv: Error: Bad table");
}

}  // namespace
}  // namespace zorv
