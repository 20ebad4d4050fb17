// The block Huffman decoder and the decoder loop over hand-made streams.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "codec/context.h"
#include "codec/huffman_tables.h"
#include "codec/method_table.h"
#include "codec/slide.h"
#include "block_streams.h"
#include "codec_test_support.h"

namespace zorv {
namespace {

using zorv_test::bit_builder;
using zorv_test::contents_of;
using zorv_test::crc_of;
using zorv_test::stream_of;

using zorv_test::block_writer;
using zorv_test::lengths_of;

std::vector<int> literal_lengths(const std::vector<std::pair<int, int>>& set) { return lengths_of(510, set); }

class block_decoder : public zorv_test::quiet_engine_test {
protected:
    void make_table(int n, const std::uint8_t* lengths, int table_bits, std::uint16_t* table) {
        zorv::make_table(decoder(), n, lengths, table_bits, table);
        zorv_test::report_if_failed(decoder());
    }
    // Expands a member with the fixture's context, as the commands expand
    // member after member with one.
    std::string expand_in_fixture(int method, const std::string& packed, std::int64_t original) {
        std::FILE* in = stream_of(packed);
        std::FILE* out = std::tmpfile();
        std::uint16_t crc = 0;
        std::int64_t consumed = 0;
        EXPECT_EQ(decode_member(decoder(), in, out, original, static_cast<std::int64_t>(packed.size()), "member",
                                method, &crc, &consumed),
                  engine_status::ok);
        std::string result = contents_of(out);
        std::fclose(in);
        std::fclose(out);
        return result;
    }
    const huffman_tables& tables = decoder().tables;
};

// Expands a member of the method from the packed bytes, with a fresh
// decoder context.
std::string expand(int method, const std::string& packed, std::int64_t original, std::uint16_t* crc = nullptr,
                   std::int64_t* consumed = nullptr, std::int64_t packed_size = -1,
                   engine_path path = engine_path::fast) {
    std::FILE* in = stream_of(packed);
    std::FILE* out = std::tmpfile();
    std::int64_t taken = 0;
    decoder_context_ptr context = create_decoder_context(path);
    std::uint16_t sum = 0;
    decode_member(*context, in, out, original,
                  packed_size < 0 ? static_cast<std::int64_t>(packed.size()) : packed_size, "member", method, &sum,
                  &taken);
    zorv_test::report_if_failed(*context);
    std::string result = contents_of(out);
    std::fclose(in);
    std::fclose(out);
    if (crc != nullptr)
        *crc = sum;
    if (consumed != nullptr)
        *consumed = taken;
    return result;
}

struct stream_case {
    const char* label;
    int method;
    std::function<std::string()> build;
    std::int64_t original;
    std::string expected;         // the expanded bytes, when the run goes through
    const char* death = nullptr;  // else the message that ends the run
    int broken = 0;               // extract_broken_archive
};

void PrintTo(const stream_case& c, std::ostream* os) { *os << c.label; }

const char* const bad_table_a = "^Zorv: Error: Bad table \\(case a\\)\n$";
const char* const bad_table_b = "^Zorv: Error: make_table\\(\\): Bad table \\(case b\\)\n$";

std::string repeat(std::size_t n, char c) { return std::string(n, c); }

// Literals for the symbols with lengths 1, 2, ..., 15, 16, 16: the deepest
// codes leave the 12-bit table and walk the tree.
std::vector<std::pair<int, int>> deep_literals() {
    std::vector<std::pair<int, int>> set;
    for (int l = 1; l <= 16; ++l)
        set.push_back({'a' + l - 1, l});
    set.push_back({'q', 16});
    return set;
}

// A block of one literal 'a' whose position code is sent as the one value
// given, with a count of count_bits bits.
std::string one_position_value(int count_bits, std::uint32_t value) {
    bit_builder b;
    b.bits(16, 1).bits(5, 0).bits(5, 0).bits(9, 0).bits(9, 'a').bits(count_bits, 0).bits(count_bits, value);
    return b.bytes();
}

// A short "-lhx-" member of symbols of the most bits: 1-bit literals among
// matches of a 16-bit length code, a 16-bit position code and 18 or 19
// extra bits (51 bits in all), reaching before the first byte. Too short
// for the run loop, its symbols go one at a time, at every alignment of
// the bits.
zorv_test::expanded_stream longest_symbols() {
    std::vector<std::pair<int, int>> set = deep_literals();
    set.back() = {256, 16};
    std::vector<int> positions(21, 0);
    for (int j = 0; j < 15; ++j)
        positions[static_cast<std::size_t>(j)] = j + 1;
    positions[19] = positions[20] = 16;
    block_writer w(method_lhx);
    w.block(256, literal_lengths(set), positions);
    zorv_test::sample_random r(5);
    zorv_test::expanded_stream s;
    // Runs of 0 to 15 literals between the matches: every number of bits
    // taken since the reader last loaded a word comes before a match.
    for (int k = 0; s.expanded.size() + k + 3 < 256; k = (k + 7) % 16) {
        w.literals(std::string(static_cast<std::size_t>(k), 'a'));
        const int j = 19 + static_cast<int>(r.below(2));
        w.match(3, (1u << (j - 1)) + r.below(1u << (j - 1)) + 1);
        s.expanded += std::string(static_cast<std::size_t>(k), 'a') + "   ";
    }
    s.packed = w.bytes();
    return s;
}

const std::vector<stream_case> stream_cases = {
    {"literal_then_match_repeats_the_byte", method_lh5,
     [] {
         block_writer w(method_lh5);
         w.block(2, literal_lengths({{'a', 1}, {256, 1}}), lengths_of(14, {{0, 1}, {1, 1}}));
         return w.literals("a").match(3, 1).bytes();
     },
     4, "aaaa"},
    {"single_symbol_block_takes_no_bits", method_lh5,
     [] { return block_writer(method_lh5).single_block(5, 'A').single_block(3, 'B').bytes(); }, 8,
     "AAAAABBB"},
    {"block_size_zero_holds_65536_symbols", method_lh5,
     [] { return block_writer(method_lh5).single_block(0, 'A').single_block(1, 'B').bytes(); }, 65537,
     repeat(65536, 'A') + "B"},
    {"length_code_given_as_one_value", method_lh5,
     [] {
         // Every length step decodes to 4 (length 2): symbols 0 to 3, codes 00 to 11.
         bit_builder b;
         b.bits(16, 4).bits(5, 0).bits(5, 4).bits(9, 4).bits(4, 0).bits(4, 0);
         b.bits(2, 3).bits(2, 2).bits(2, 1).bits(2, 0);
         return b.bytes();
     },
     4, std::string("\x03\x02\x01\x00", 4)},
    {"zero_run_after_the_third_length", method_lh5,
     [] {
         // Code-length code: lengths 0, 0, 1, then the run 10 (two zeros), then
         // the sixth length 1: symbols 2 and 5 get the codes 0 and 1.
         bit_builder b;
         b.bits(16, 8).bits(5, 6).bits(3, 0).bits(3, 0).bits(3, 1).bits(2, 2).bits(3, 1);
         // 65 zero lengths (symbol 2, 9 bits 45), then eight lengths 3 (symbol 5).
         b.bits(9, 73).bits(1, 0).bits(9, 45);
         for (int i = 0; i < 8; ++i)
             b.bits(1, 1);
         b.bits(4, 0).bits(4, 0);
         for (int i = 7; i >= 0; --i)
             b.bits(3, static_cast<std::uint32_t>(i));
         return b.bytes();
     },
     8, "HGFEDCBA"},
    {"over_full_lengths_are_case_b", method_lh5,
     [] {
         block_writer w(method_lh5);
         return w.block(3, literal_lengths({{'a', 1}, {'b', 1}, {'c', 1}}), {}).bytes();
     },
     3, "", bad_table_b},
    {"under_full_lengths_are_case_b", method_lh5,
     [] { return block_writer(method_lh5).block(3, literal_lengths({{'a', 1}}), {}).bytes(); }, 3, "",
     bad_table_b},
    {"lengths_over_full_modulo_2_16_are_case_b", method_lh5,
     [] {
         block_writer w(method_lh5);
         return w.block(3, literal_lengths({{'a', 1}, {'b', 1}, {'c', 1}, {'d', 1}}), {}).bytes();
     },
     3, "", bad_table_b},
    {"length_17_is_case_a", method_lh5,
     [] {
         block_writer w(method_lh5);
         return w.block(3, literal_lengths({{'a', 1}, {256, 1}}), lengths_of(14, {{0, 17}, {1, 1}})).bytes();
     },
     3, "", bad_table_a},
    {"position_lengths_beyond_the_code_are_read_and_ignored", method_lh5,
     [] {
         // Count 15 for 14 symbols: the fifteenth length, 20, is 16 one-bits and
         // a 0-bit, read and dropped.
         block_writer w(method_lh5);
         w.head(2, literal_lengths({{'a', 1}, {256, 1}}));
         w.bits().bits(4, 15).bits(3, 1);
         for (int i = 1; i < 13; ++i)
             w.bits().bits(3, 0);
         w.bits().bits(3, 1).bits(16, 0xFFFF).bits(1, 0);
         w.use_positions(lengths_of(14, {{0, 1}, {13, 1}}));
         return w.literals("a").match(3, 1).bytes();
     },
     4, "aaaa"},
    {"lh7_position_symbol_16_reaches_back_32769_and_65536", method_lh7,
     [] {
         block_writer w(method_lh7);
         w.single_block(32768, 'a');
         w.block(3, literal_lengths({{'b', 1}, {256, 1}}), lengths_of(17, {{0, 1}, {16, 1}}));
         return w.literals("b").match(3, 32769).match(3, 65536).bytes();
     },
     32775, repeat(32768, 'a') + "baaa   "},
    {"lhx_position_symbol_20_reaches_back_the_whole_1_mib", method_lhx,
     [] {
         // "b", then 1048575 'a's: the match from 1 MiB back starts at "b".
         block_writer w(method_lhx);
         w.single_block(1, 'b');
         for (int i = 0; i < 15; ++i)
             w.single_block(0, 'a');
         w.single_block(65535, 'a');
         w.block(2, literal_lengths({{'c', 1}, {256, 1}}), lengths_of(21, {{0, 1}, {20, 1}}));
         return w.match(3, 1048576).match(3, 1048576).bytes();
     },
     1048582, "b" + repeat(1048575, 'a') + "baa" + "aaa"},
    {"lhx_distances_past_64_kib_and_512_kib", method_lhx,
     [] {
         // "xyz", 512 KiB of 'a', "pqr", 64 KiB of 'b', "stu", then matches
         // back to "xyz" (position code 20), to "pqr" (17) and 1 MiB back,
         // before the first byte (20, all 19 extra bits set).
         block_writer w(method_lhx);
         w.block(3, literal_lengths({{'x', 2}, {'y', 2}, {'z', 1}}), {});
         w.literals("xyz");
         for (int i = 0; i < 8; ++i)
             w.single_block(0, 'a');
         w.block(3, literal_lengths({{'p', 2}, {'q', 2}, {'r', 1}}), {}).literals("pqr");
         w.single_block(0, 'b');
         w.block(3, literal_lengths({{'s', 2}, {'t', 2}, {'u', 1}}), {}).literals("stu");
         w.block(3, literal_lengths({{'c', 1}, {256, 1}}), lengths_of(21, {{0, 1}, {17, 2}, {20, 2}}));
         return w.match(3, 589833).match(3, 65545).match(3, 1048576).bytes();
     },
     589842, "xyz" + repeat(524288, 'a') + "pqr" + repeat(65536, 'b') + "stu" + "xyz" + "pqr" + "   "},
    {"the_same_stream_read_as_lh7_is_case_b", method_lh7,
     [] {
         // Only the first 17 position lengths count: 0 alone has a code.
         block_writer w(method_lhx);
         w.block(2, literal_lengths({{'c', 1}, {256, 1}}), lengths_of(21, {{0, 1}, {17, 2}, {20, 2}}));
         return w.literals("c").match(3, 589833).bytes();
     },
     4, "", bad_table_b},
    {"lhx_longest_symbols_of_51_bits", method_lhx, [] { return longest_symbols().packed; },
     static_cast<std::int64_t>(longest_symbols().expanded.size()), longest_symbols().expanded},
    {"single_position_value_21_is_case_a_for_lhx", method_lhx,
     [] { return one_position_value(5, 21); },
     1, "", bad_table_a},
    {"single_position_value_20_is_valid_for_lhx", method_lhx,
     [] { return one_position_value(5, 20); },
     1, "a"},
    {"lh4_dictionary_is_4096_bytes", method_lh4,
     [] {
         block_writer w(method_lh4);
         w.single_block(4096, 'a');
         w.block(2, literal_lengths({{'b', 1}, {256, 1}}), lengths_of(14, {{0, 1}, {13, 1}}));
         return w.literals("b").match(3, 4097).bytes();
     },
     4100, repeat(4096, 'a') + "bbbb"},
    {"lh5_same_stream_sees_8192_bytes", method_lh5,
     [] {
         block_writer w(method_lh5);
         w.single_block(4096, 'a');
         w.block(2, literal_lengths({{'b', 1}, {256, 1}}), lengths_of(14, {{0, 1}, {13, 1}}));
         return w.literals("b").match(3, 4097).bytes();
     },
     4100, repeat(4096, 'a') + "baaa"},
    {"match_before_the_first_byte_copies_spaces", method_lh5,
     [] {
         block_writer w(method_lh5);
         w.block(2, literal_lengths({{'x', 1}, {256, 1}}), lengths_of(14, {{0, 1}, {3, 1}}));
         return w.match(3, 5).literals("x").bytes();
     },
     4, "   x"},
    {"match_before_the_first_byte_copies_zeros_when_broken", method_lh5,
     [] {
         block_writer w(method_lh5);
         w.block(2, literal_lengths({{'x', 1}, {256, 1}}), lengths_of(14, {{0, 1}, {3, 1}}));
         return w.match(3, 5).literals("x").bytes();
     },
     4, std::string("\0\0\0x", 4), nullptr, 1},
    {"original_size_of_exactly_one_dictionary", method_lh5,
     [] { return block_writer(method_lh5).single_block(8192, 'Z').bytes(); }, 8192, repeat(8192, 'Z')},
    {"one_byte_more_than_a_dictionary", method_lh5,
     [] { return block_writer(method_lh5).single_block(8193, 'Z').bytes(); }, 8193, repeat(8193, 'Z')},
    {"final_match_is_cut_at_the_original_size", method_lh5,
     [] {
         block_writer w(method_lh5);
         w.block(2, literal_lengths({{'a', 1}, {263, 1}}), {});
         return w.literals("a").match(10, 1).bytes();
     },
     5, "aaaaa"},
    {"single_literal_value_510_is_case_a", method_lh5,
     [] { return block_writer(method_lh5).single_block(1, 510).bytes(); }, 1, "", bad_table_a},
    {"single_position_value_14_is_case_a_for_lh5", method_lh5,
     [] { return one_position_value(4, 14); },
     1, "", bad_table_a},
    {"single_position_value_17_is_case_a_for_lh7", method_lh7,
     [] { return one_position_value(5, 17); },
     1, "", bad_table_a},
    {"single_position_value_16_is_valid_for_lh7", method_lh7,
     [] { return one_position_value(5, 16); },
     1, "a"},
    {"single_length_code_value_19_is_case_a", method_lh5,
     [] {
         bit_builder b;
         b.bits(16, 1).bits(5, 0).bits(5, 19).bits(9, 1);
         return b.bytes();
     },
     1, "", bad_table_a},
    {"deep_literal_and_position_codes_walk_their_trees", method_lh7,
     [] {
         block_writer w(method_lh7);
         // 'a' to 'p' of lengths 1 to 16, and the match of 3 takes the last
         // 16-bit code.
         std::vector<std::pair<int, int>> set = deep_literals();
         set.back() = {256, 16};
         std::vector<int> lengths = literal_lengths(set);
         std::vector<int> positions(17);
         for (int j = 0; j < 16; ++j)
             positions[static_cast<std::size_t>(j)] = j + 1;
         positions[16] = 16;
         w.block(20, lengths, positions);
         w.literals("abcdefghijklmnop");
         return w.match(3, 1).match(3, 65536).match(3, 16).match(3, 3).bytes();
     },
     28, "abcdefghijklmnop" "ppp" "   " "ghi" "ghi"},
    {"deep_length_code_walks_its_tree", method_lh5,
     [] {
         // Code-length code of lengths 1 to 16: lengths of the literal code
         // are sent with codes of 9 and more bits.
         std::vector<int> length_code(19, 0);
         for (int s = 0; s < 16; ++s)
             length_code[static_cast<std::size_t>(s)] = s + 1;
         length_code[16] = 16;
         std::vector<std::pair<int, int>> set;
         for (int l = 1; l <= 13; ++l)
             set.push_back({'A' + l - 1, l});
         set.push_back({'N', 14});
         set.push_back({'O', 14});
         block_writer w(method_lh5);
         w.block(15, literal_lengths(set), {}, length_code);
         return w.literals("ONMLKJIHGFEDCBA").bytes();
     },
     15, "ONMLKJIHGFEDCBA"},
};

class stream_table : public block_decoder, public ::testing::WithParamInterface<stream_case> {};

TEST_P(stream_table, expands_or_stops_as_expected) {
    const stream_case& c = GetParam();
    settings.extract_broken_archive = c.broken;
    std::string packed = c.build();
    if (c.death != nullptr) {
        EXPECT_EXIT(expand(c.method, packed, c.original), ::testing::ExitedWithCode(1), c.death);
        return;
    }
    std::uint16_t crc = 0;
    std::string out = expand(c.method, packed, c.original, &crc);
    EXPECT_EQ(out.size(), c.expected.size());
    EXPECT_TRUE(out == c.expected) << "expanded: " << ::testing::PrintToString(out.substr(0, 80));
    EXPECT_EQ(crc, crc_of(c.expected));
    // The same stream tests to the same CRC and writes nothing.
    settings.test_only = 1;
    std::uint16_t test_crc = 0;
    EXPECT_EQ(expand(c.method, packed, c.original, &test_crc), "");
    EXPECT_EQ(test_crc, crc);
}

INSTANTIATE_TEST_SUITE_P(cases, stream_table, ::testing::ValuesIn(stream_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// Packed data that ends before the codes do: the missing bits are not
// taken as zero bits. The member ends with an error (the run goes on) as
// soon as a code takes a bit past the packed size, with what was expanded
// before it written out, on both engine paths alike.
TEST_F(block_decoder, codes_that_go_on_past_the_packed_data_end_the_member) {
    struct cut_case {
        const char* label;
        std::string packed;
        std::int64_t packed_size;
        std::int64_t original;
        std::size_t written;  // whole dictionaries expanded before the end
    };
    // A block of 9000 'A's whose header's last byte is missing.
    const std::string single = block_writer(method_lh5).single_block(9000, 'A').bytes();
    // Literals in codes of 1 bit: 8192 of them fill a dictionary, which
    // goes out before the codes run out.
    block_writer w(method_lh5);
    w.block(9000, literal_lengths({{'x', 1}, {'y', 1}}), {});
    const std::string literals = w.literals(std::string(9000, 'x')).bytes();
    const cut_case cases[] = {
        {"header cut short", single, static_cast<std::int64_t>(single.size()) - 1, 9000, 0},
        {"symbols cut short", literals, static_cast<std::int64_t>(literals.size()) - 20, 9000, 8192},
        {"original size beyond the block", literals, static_cast<std::int64_t>(literals.size()), 9001, 8192},
    };
    for (const cut_case& c : cases) {
        for (engine_path path : {engine_path::fast, engine_path::straightforward}) {
            SCOPED_TRACE(testing::Message() << c.label << (path == engine_path::fast ? "" : ", straightforward"));
            std::FILE* in = stream_of(c.packed + std::string(100, '\0'));
            std::FILE* out = std::tmpfile();
            decoder_context_ptr context = create_decoder_context(path);
            std::uint16_t crc = 0;
            std::int64_t consumed = 0;
            EXPECT_EQ(decode_member(*context, in, out, c.original, c.packed_size, "cut.txt", method_lh5, &crc,
                                    &consumed),
                      engine_status::past_packed_data);
            char text[128];
            engine_failure_text(context->failure, text, sizeof text);
            EXPECT_STREQ(text, "Packed data ends before the member does: \"cut.txt\"");
            EXPECT_EQ(engine_status_report(engine_status::past_packed_data), failure_report::error);
            EXPECT_LE(consumed, c.packed_size);
            const std::string expanded = contents_of(out);
            EXPECT_EQ(expanded.size(), c.written);
            EXPECT_EQ(expanded.find_first_not_of('x'), std::string::npos);
            std::fclose(in);
            std::fclose(out);
        }
    }
}

// "-lhx-" over a stream of long distances, on both engine paths; read as
// "-lh7-", whose position code it overfills, it stops on a bad table.
TEST_F(block_decoder, lhx_matches_reach_back_through_the_1_mib_dictionary) {
    // In large blocks and in small ones.
    for (unsigned block_symbols : {60000u, 3000u}) {
        const zorv_test::expanded_stream s = zorv_test::long_distance_stream(7, block_symbols);
        const auto original = static_cast<std::int64_t>(s.expanded.size());
        for (engine_path path : {engine_path::fast, engine_path::straightforward}) {
            SCOPED_TRACE(::testing::Message() << (path == engine_path::fast ? "fast" : "straightforward")
                                              << ", blocks of " << block_symbols);
            for (int test_only = 0; test_only <= 1; ++test_only) {
                settings.test_only = test_only;
                std::uint16_t crc = 0;
                std::int64_t consumed = 0;
                const std::string out = expand(method_lhx, s.packed, original, &crc, &consumed, -1, path);
                EXPECT_TRUE(out == (test_only ? "" : s.expanded)) << "expanded " << out.size() << " bytes";
                EXPECT_EQ(crc, crc_of(s.expanded));
                EXPECT_LE(consumed, static_cast<std::int64_t>(s.packed.size()));
                EXPECT_GE(consumed, static_cast<std::int64_t>(s.packed.size()) - 8);
            }
        }
        settings.test_only = 0;
        EXPECT_EXIT(expand(method_lh7, s.packed, original), ::testing::ExitedWithCode(1), bad_table_b);
    }
}

// A complete position code of the method's symbols.
std::vector<int> complete_position_code(int method) {
    const int symbols = block_writer::position_code_size(method);
    // 14: two of 3 bits and twelve of 4; 16: all of 4; 17: two of 5 and
    // fifteen of 4; 21: ten of 5 and eleven of 4.
    const int longer = symbols == 14 ? 2 : symbols == 16 ? 0 : symbols == 17 ? 2 : 10;
    const int longer_bits = symbols == 14 ? 3 : 5;
    std::vector<int> lengths(static_cast<std::size_t>(symbols), 4);
    for (int i = 0; i < longer; ++i)
        lengths[static_cast<std::size_t>(i)] = longer_bits;
    return lengths;
}

// A position code of the method's symbols with codes of every length from
// 1 bit on, the longest (of up to 16 bits) for the farthest distances.
std::vector<int> deep_position_code(int method) {
    const int symbols = block_writer::position_code_size(method);
    if (symbols == 21) {
        // 1 to 12 bits, then seven of 15 and two of 16.
        std::vector<int> lengths = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 15, 15, 15, 15, 15, 15, 16, 16};
        return lengths;
    }
    std::vector<int> lengths(static_cast<std::size_t>(symbols));
    for (int j = 0; j < symbols; ++j)
        lengths[static_cast<std::size_t>(j)] = std::min(j + 1, symbols - 1);
    return lengths;
}

// A member of blocks of mostly literals of the given code and sizes, and
// the bytes it expands to. Literals come as noise would decode them, one of
// l bits 2^-l of the time, and one symbol in forty is a match of one of the
// code's lengths. The first block starts with 0 to 63 literals of the
// shortest code before each one of the longest, which meets every bit
// position of the reader's words; and the symbol that begins in the 15 bits
// before the end of the first 64 KiB is the longest literal, across the
// end of the first read of the packed data.
zorv_test::expanded_stream mostly_literals_stream(int method, const std::vector<std::pair<int, int>>& set,
                                                  const std::vector<int>& positions,
                                                  const std::vector<unsigned>& block_sizes, std::uint32_t seed) {
    const int dictionary_bits = method_table[static_cast<std::size_t>(method)].dictionary_bits;
    const std::vector<int> lengths = literal_lengths(set);
    // The literals' shares of the code space, in code order.
    std::vector<std::pair<std::uint32_t, int>> space_ends;
    std::vector<int> match_symbols;
    int shortest = -1;
    int longest = -1;
    std::uint32_t space = 0;
    for (int l = 1; l <= 16; ++l) {
        for (int s = 0; s < literal_symbols; ++s) {
            if (lengths[static_cast<std::size_t>(s)] != l)
                continue;
            space += 1u << (16 - l);
            if (s >= 256) {
                match_symbols.push_back(s);
                continue;
            }
            space_ends.emplace_back(space, s);
            shortest = shortest < 0 ? s : shortest;
            longest = s;
        }
    }
    zorv_test::sample_random r(seed);
    block_writer w(method);
    zorv_test::expanded_stream s;
    auto literal = [&](int symbol) {
        w.symbol(symbol);
        s.expanded += static_cast<char>(symbol);
    };
    auto random_symbol = [&] {
        if (r.below(40) == 0) {
            const int length = match_symbols[r.below(static_cast<std::uint32_t>(match_symbols.size()))] - 253;
            const auto j = static_cast<int>(r.below(static_cast<std::uint32_t>(dictionary_bits) + 1));
            const std::uint32_t value = j < 2 ? static_cast<std::uint32_t>(j) : (1u << (j - 1)) + r.below(1u << (j - 1));
            w.match(length, value + 1);
            for (int i = 0; i < length; ++i) {
                const std::size_t produced = s.expanded.size();
                s.expanded += produced > value ? s.expanded[produced - value - 1] : ' ';
            }
            return;
        }
        const std::uint32_t v = r.below(space_ends.back().first);
        for (const auto& [end, symbol] : space_ends) {
            if (v < end) {
                literal(symbol);
                return;
            }
        }
    };
    constexpr std::size_t first_read_end = 65536 * 8;
    for (std::size_t b = 0; b < block_sizes.size(); ++b) {
        const unsigned size = block_sizes[b] == 0 ? 65536 : block_sizes[b];
        w.block(block_sizes[b], lengths, positions);
        unsigned written = 0;
        for (int k = 0; b == 0 && k < 64; ++k) {
            for (int i = 0; i < k; ++i)
                literal(shortest);
            literal(longest);
            written += static_cast<unsigned>(k) + 1;
        }
        for (; written < size; ++written) {
            const std::size_t at = w.bits().bit_count();
            if (at < first_read_end && at + 15 >= first_read_end)
                literal(longest);
            else
                random_symbol();
        }
    }
    s.packed = w.bytes();
    return s;
}

// Blocks of mostly literals, whose literals the fast loop takes two at a
// time where both codes lie within its lookup, expand to the symbols
// written on both engine paths: codes of 1 to 16 bits, codes whose
// literals all pair or never do, matches among the literals, blocks that
// end at each point of the loop's steps of four symbols, with a small
// block and the largest one among them, every dictionary size.
TEST_F(block_decoder, blocks_of_mostly_literals_expand_as_written) {
    std::vector<std::pair<int, int>> deep;  // 'a' to 'o' of 1 to 15 bits; 'p' and the match of 3 of 16
    for (int l = 1; l <= 15; ++l)
        deep.push_back({'a' + l - 1, l});
    deep.push_back({'p', 16});
    deep.push_back({256, 16});
    std::vector<std::pair<int, int>> sevens = {{257, 7}};  // every two literals fill a lookup
    for (int s = 0; s < 127; ++s)
        sevens.push_back({s, 7});
    std::vector<std::pair<int, int>> eights = {{300, 8}};  // no two literals fit one
    for (int s = 0; s < 255; ++s)
        eights.push_back({s, 8});
    std::vector<std::pair<int, int>> skewed = {{95, 8}, {96, 8}, {256, 8}, {257, 8}};
    for (int s = 0; s < 95; ++s)
        skewed.push_back({s, s < 31 ? 6 : 7});
    const std::vector<std::pair<int, int>> one_bit = {{'x', 1}, {'y', 2}, {'z', 3}, {'w', 4}, {'v', 5}, {256, 5}};
    struct code_case {
        const char* label;
        int method;
        const std::vector<std::pair<int, int>>& set;
        std::vector<int> positions;
    };
    // With the deep position codes, a match takes up to 16 + 16 + 19 bits,
    // nearly all of the reader's word.
    const code_case codes[] = {
        {"codes of 1 to 16 bits", method_lh5, deep, deep_position_code(method_lh5)},
        {"codes of 1 to 16 bits, -lh4-", method_lh4, deep, deep_position_code(method_lh4)},
        {"codes of 1 to 16 bits, -lh7-", method_lh7, deep, deep_position_code(method_lh7)},
        {"codes of 1 to 16 bits, -lhx-", method_lhx, deep, deep_position_code(method_lhx)},
        {"codes of 7 bits", method_lh5, sevens, complete_position_code(method_lh5)},
        {"codes of 8 bits", method_lh6, eights, complete_position_code(method_lh6)},
        {"codes of 6 to 8 bits", method_lh5, skewed, complete_position_code(method_lh5)},
        {"codes of 1 to 5 bits", method_lh7, one_bit, complete_position_code(method_lh7)},
    };
    const std::vector<unsigned> block_sizes = {4096, 4097, 3, 4098, 4099, 0, 6001};
    std::uint32_t seed = 40;
    for (const code_case& c : codes) {
        const zorv_test::expanded_stream s = mostly_literals_stream(c.method, c.set, c.positions, block_sizes, ++seed);
        // The member's end at the blocks' end, a few bytes before it and in
        // the middle of a block.
        for (std::size_t original : {s.expanded.size(), s.expanded.size() - 1, s.expanded.size() - 2,
                                     s.expanded.size() - 3, s.expanded.size() / 2 + 1}) {
            const std::string expected = s.expanded.substr(0, original);
            for (engine_path path : {engine_path::fast, engine_path::straightforward}) {
                SCOPED_TRACE(::testing::Message() << c.label << ", " << original << " bytes"
                                                  << (path == engine_path::fast ? "" : ", straightforward"));
                std::uint16_t crc = 0;
                const std::string out =
                    expand(c.method, s.packed, static_cast<std::int64_t>(original), &crc, nullptr, -1, path);
                EXPECT_EQ(out.size(), expected.size());
                EXPECT_TRUE(out == expected) << "first difference at "
                                             << std::mismatch(out.begin(), out.end(), expected.begin()).first -
                                                    out.begin();
                EXPECT_EQ(crc, crc_of(expected));
            }
        }
    }
}

// After a symbol of 51 bits (a length code of 16 bits, a position code of
// 16 and 19 extra bits) the reader's word has 13 of the stream's bits
// left, one fewer than a lookup of literal pairs needs: here the next bit
// turns a pair of 7-bit literals into one literal followed by a literal of
// 8 bits.
TEST_F(block_decoder, literal_pairs_after_a_symbol_of_51_bits_take_the_stream_bits) {
    // 125 literals of 7 bits, five of 8 (the first one, 125, begins with
    // the 7 bits after the last 7-bit code), then one each of 9 to 16 bits
    // and the match of 3 of 16.
    std::vector<std::pair<int, int>> set = {{256, 16}};
    for (int s = 0; s < 138; ++s)
        set.push_back({s, s < 125 ? 7 : s < 130 ? 8 : s - 121});
    block_writer w(method_lhx);
    w.block(4800, literal_lengths(set), deep_position_code(method_lhx));
    zorv_test::sample_random r(9);
    std::string expected;
    for (int i = 0; i < 1600; ++i) {
        const auto first = static_cast<int>(r.below(125));
        w.match(3, (1u << 19) + r.below(1u << 19) + 1).symbol(first).symbol(125);
        expected += "   ";
        expected += static_cast<char>(first);
        expected += static_cast<char>(125);
    }
    for (engine_path path : {engine_path::fast, engine_path::straightforward}) {
        SCOPED_TRACE(path == engine_path::fast ? "fast" : "straightforward");
        EXPECT_TRUE(expand(method_lhx, w.bytes(), static_cast<std::int64_t>(expected.size()), nullptr, nullptr, -1,
                           path) == expected);
    }
}

// Members of the 1 MiB dictionary take a larger buffer than the others; a
// context expands each member alike whatever members came before it.
TEST_F(block_decoder, a_context_expands_small_and_1_mib_dictionaries_in_turn) {
    block_writer small(method_lh7);
    small.block(3, literal_lengths({{'x', 2}, {'y', 2}, {256, 1}}), lengths_of(17, {{0, 1}, {16, 1}}));
    const std::string small_packed = small.literals("xy").match(3, 65536).bytes();
    const std::string small_expanded = "xy   ";
    const zorv_test::expanded_stream large = zorv_test::long_distance_stream(8);
    for (engine_path path : {engine_path::fast, engine_path::straightforward}) {
        SCOPED_TRACE(path == engine_path::fast ? "fast" : "straightforward");
        decoder().path = path;
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(expand_in_fixture(method_lh7, small_packed, 5), small_expanded);
            EXPECT_TRUE(expand_in_fixture(method_lhx, large.packed,
                                          static_cast<std::int64_t>(large.expanded.size())) == large.expanded);
        }
        EXPECT_EQ(expand_in_fixture(method_lh7, small_packed, 5), small_expanded);
    }
}

// Matches that reach before a member's first byte read the dictionary's
// initial spaces, wherever the member before in the same context left its
// bytes: in the dictionary itself, behind it (where the fast loop writes),
// or everywhere (the "-lz5-" pattern, a member longer than its dictionary).
TEST_F(block_decoder, every_member_reads_the_initial_spaces_whatever_came_before) {
    struct earlier_member {
        int method;
        std::string packed;
        std::int64_t original;
    };
    const std::vector<earlier_member> earlier = {
        {method_lh5, block_writer(method_lh5).single_block(1500, 'q').bytes(), 1500},
        {method_lh6, block_writer(method_lh6).single_block(40000, 'r').bytes(), 40000},
        {method_lz5, std::string("\xFF" "abcdefgh"), 8},
    };
    for (engine_path path : {engine_path::fast, engine_path::straightforward}) {
        decoder().path = path;
        for (int method : {method_lh5, method_lh6, method_lh7}) {
            const std::uint32_t size = method == method_lh5 ? 8192 : method == method_lh6 ? 32768 : 65536;
            // A complete position code of the method's symbols.
            const int symbols = method == method_lh5 ? 14 : method == method_lh6 ? 16 : 17;
            std::vector<std::pair<int, int>> positions;
            for (int i = 0; i < symbols; ++i)
                positions.emplace_back(i, symbols == 14 ? (i < 2 ? 3 : 4) : symbols == 17 ? (i < 2 ? 5 : 4) : 4);
            std::vector<std::uint32_t> sources = {1000, 2000, size - 200};
            if (size > 8192)
                sources = {1000, 2000, 8192, 9692, size - 200};
            block_writer probe(method);
            probe.block(static_cast<unsigned>(2 + sources.size()), literal_lengths({{'x', 2}, {'y', 2}, {453, 1}}),
                        lengths_of(static_cast<std::size_t>(symbols), positions));
            probe.literals("xy");
            std::uint32_t position = 2;
            for (std::uint32_t source : sources) {
                probe.match(200, position - source + size);
                position += 200;
            }
            const std::string expected = "xy" + std::string(200 * sources.size(), ' ');
            for (const earlier_member& before : earlier) {
                SCOPED_TRACE(::testing::Message() << (path == engine_path::fast ? "fast" : "straightforward")
                                                  << ", method " << method << " after method " << before.method);
                expand_in_fixture(before.method, before.packed, before.original);
                EXPECT_EQ(expand_in_fixture(method, probe.bytes(), static_cast<std::int64_t>(expected.size())),
                          expected);
            }
        }
    }
}

TEST_F(block_decoder, the_deep_literal_code_decodes_each_length) {
    // 'a' to 'p' have the lengths 1 to 16 and 'q' the second 16-bit code.
    block_writer w(method_lh5);
    w.block(17, literal_lengths(deep_literals()), {});
    std::string packed = w.literals("qponmlkjihgfedcba").bytes();
    EXPECT_EQ(expand(method_lh5, packed, 17), "qponmlkjihgfedcba");
}

TEST_F(block_decoder, consumed_counts_the_packed_bytes_taken) {
    std::string packed = block_writer(method_lh5).single_block(5, 'A').bytes();
    std::int64_t consumed = -1;
    // Packed bytes beyond the member's stay where they are.
    expand(method_lh5, packed + "trailing bytes", 5, nullptr, &consumed, static_cast<std::int64_t>(packed.size()));
    EXPECT_EQ(consumed, static_cast<std::int64_t>(packed.size()));
    // An empty member still starts the coder, which reads ahead within the
    // member only.
    expand(method_lh5, packed + "trailing bytes", 0, nullptr, &consumed, static_cast<std::int64_t>(packed.size()));
    EXPECT_GE(consumed, 2);
    EXPECT_LE(consumed, static_cast<std::int64_t>(packed.size()));
}

TEST_F(block_decoder, many_blocks_in_a_row) {
    block_writer w(method_lh6);
    std::string expected;
    for (int i = 0; i < 600; ++i) {
        w.single_block(100, 'a' + i % 26);
        expected += repeat(100, static_cast<char>('a' + i % 26));
        w.block(2, literal_lengths({{'#', 1}, {258, 1}}), lengths_of(16, {{0, 1}, {15, 1}}));
        w.literals("#").match(5, 1);
        expected += "######";
    }
    EXPECT_TRUE(expand(method_lh6, w.bytes(), static_cast<std::int64_t>(expected.size())) == expected);
}

// The first block of a member whose literal-and-length code is sent with a
// count but every length 0 keeps the table as it stands, which is never the
// table of an earlier member: such a member expands the same after another
// one as on its own, as it must when members are expanded apart.
TEST_F(block_decoder, a_member_never_reads_the_tables_of_the_member_before) {
    const std::vector<int> two_positions = lengths_of(14, {{0, 1}, {1, 1}});
    block_writer earlier(method_lh5);
    earlier.block(4, literal_lengths({{'x', 1}, {'y', 1}}), two_positions);
    earlier.literals("xyyx");
    block_writer empty_code(method_lh5);
    empty_code.bits().bits(16, 6);
    empty_code.small_lengths(zorv_test::default_length_code, 5, 3);
    empty_code.bits().bits(9, 5);
    for (int i = 0; i < 5; ++i)
        empty_code.bits().bits(4, 0);  // code-length symbol 0: one zero length
    empty_code.small_lengths(two_positions, 4, -1);
    empty_code.bits().bits(8, 0x96);  // bits that a table left over would read as symbols
    for (engine_path path : {engine_path::fast, engine_path::straightforward}) {
        SCOPED_TRACE(path == engine_path::fast ? "fast" : "straightforward");
        decoder().path = path;
        const std::string alone = expand_in_fixture(method_lh5, empty_code.bytes(), 6);
        EXPECT_EQ(alone, std::string(6, '\0'));
        EXPECT_EQ(expand_in_fixture(method_lh5, earlier.bytes(), 4), "xyyx");
        EXPECT_EQ(expand_in_fixture(method_lh5, empty_code.bytes(), 6), alone);
    }
}

TEST_F(block_decoder, make_table_builds_the_canonical_table) {
    const std::uint8_t lengths[4] = {1, 2, 3, 3};
    std::array<std::uint16_t, 256> table{};
    make_table(4, lengths, 8, table.data());
    for (int i = 0; i < 256; ++i) {
        int expected = i < 128 ? 0 : i < 192 ? 1 : i < 224 ? 2 : 3;
        ASSERT_EQ(table[static_cast<std::size_t>(i)], expected) << "entry " << i;
    }
}

// Complete codes of every shape, against the canonical code worked out
// symbol by symbol: each short code's entries hold its symbol and length,
// each long one is found down the tree from its root entry. Many codes of
// the table's own length fill it to its last entry, where the table's
// stores must stay inside it.
TEST_F(block_decoder, make_table_matches_the_canonical_code_for_complete_codes) {
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int round = 0; round < 400; ++round) {
        const int n = round % 3 == 0 ? 510 : round % 3 == 1 ? 19 : 128;
        const int table_bits = round % 4 == 0 ? 8 : round % 4 == 1 ? 10 : 12;
        // Leaves split at random until the code has its symbols, no leaf
        // deeper than 16: the depths of a complete code.
        const int used = 2 + static_cast<int>(next() % static_cast<std::uint32_t>(n - 1));
        std::vector<int> depths = {0};
        while (static_cast<int>(depths.size()) < used) {
            // Early rounds split the shallowest leaves: a flat code, many
            // codes of one length.
            std::size_t leaf = round < 40 ? 0 : next() % depths.size();
            if (round < 40)
                for (std::size_t i = 1; i < depths.size(); ++i)
                    if (depths[i] < depths[leaf])
                        leaf = i;
            if (depths[leaf] >= 16)
                continue;
            int d = ++depths[leaf];
            depths.push_back(d);
        }
        std::vector<std::uint8_t> lengths(static_cast<std::size_t>(n), 0);
        std::vector<int> symbols(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            symbols[static_cast<std::size_t>(i)] = i;
        for (int i = n - 1; i > 0; --i)
            std::swap(symbols[static_cast<std::size_t>(i)], symbols[next() % static_cast<std::uint32_t>(i + 1)]);
        for (std::size_t i = 0; i < depths.size(); ++i)
            lengths[static_cast<std::size_t>(symbols[i])] = static_cast<std::uint8_t>(depths[i]);

        std::array<std::uint16_t, 4096 + 16> table;
        std::array<std::uint8_t, 4096 + 16> entry_lengths;
        table.fill(0xabab);
        entry_lengths.fill(0xab);
        ASSERT_TRUE(zorv::make_table(decoder(), n, lengths.data(), table_bits, table.data(), entry_lengths.data()))
            << "round " << round;
        const std::size_t size = std::size_t{1} << table_bits;
        for (std::size_t i = size; i < table.size(); ++i) {
            ASSERT_EQ(table[i], 0xabab) << "round " << round << ": written past the table at " << i;
            ASSERT_EQ(entry_lengths[i], 0xab) << "round " << round << ": written past the lengths at " << i;
        }
        std::uint32_t code = 0;
        for (int l = 1; l <= 16; ++l) {
            for (int symbol = 0; symbol < n; ++symbol) {
                if (lengths[static_cast<std::size_t>(symbol)] != l)
                    continue;
                SCOPED_TRACE("round " + std::to_string(round) + ", symbol " + std::to_string(symbol));
                if (l <= table_bits) {
                    std::uint32_t first = code << (table_bits - l);
                    for (std::uint32_t i = first; i < first + (1u << (table_bits - l)); ++i) {
                        ASSERT_EQ(table[i], symbol);
                        ASSERT_EQ(entry_lengths[i], l);
                    }
                } else {
                    std::uint16_t node = table[code >> (l - table_bits)];
                    ASSERT_GE(node, n);
                    for (int bit = l - table_bits - 1; bit >= 0; --bit) {
                        node = ((code >> bit) & 1) ? tables.tree_right[node] : tables.tree_left[node];
                        if (bit > 0) {
                            ASSERT_GE(node, n);
                        }
                    }
                    ASSERT_EQ(node, symbol);
                }
                ++code;
            }
            code <<= 1;
        }
    }
}

TEST_F(block_decoder, make_table_leaves_the_table_alone_for_an_empty_code) {
    const std::uint8_t lengths[8] = {};
    std::array<std::uint16_t, 256> table;
    table.fill(5);
    make_table(8, lengths, 8, table.data());
    for (std::uint16_t e : table)
        ASSERT_EQ(e, 5);
}

TEST_F(block_decoder, make_table_puts_long_codes_in_the_tree) {
    // Lengths 1, 2, ..., 9, 9 with 8 table bits: the last two codes, 111111110
    // and 111111111, share the root entry 255.
    std::uint8_t lengths[10];
    for (int i = 0; i < 9; ++i)
        lengths[i] = static_cast<std::uint8_t>(i + 1);
    lengths[9] = 9;
    std::array<std::uint16_t, 256> table{};
    make_table(10, lengths, 8, table.data());
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[254], 7);
    std::uint16_t root = table[255];
    ASSERT_GE(root, 10);
    EXPECT_EQ(tables.tree_left[root], 8);
    EXPECT_EQ(tables.tree_right[root], 9);
}

TEST_F(block_decoder, make_table_rejects_bad_lengths) {
    const std::uint8_t single[2] = {1, 0};
    const std::uint8_t seventeen[2] = {17, 1};
    std::array<std::uint16_t, 256> table{};
    EXPECT_EXIT(make_table(2, single, 8, table.data()), ::testing::ExitedWithCode(1), bad_table_b);
    EXPECT_EXIT(make_table(2, seventeen, 8, table.data()), ::testing::ExitedWithCode(1), bad_table_a);
}

TEST_F(block_decoder, a_dictionary_the_coder_cannot_use_is_fatal) {
    decode_job job = {nullptr, nullptr, 0, 0, 0, 14, method_lh5};
    EXPECT_EXIT(
        {
            slide_decode(decoder(), job);
            zorv_test::report_if_failed(decoder());
        },
        ::testing::ExitedWithCode(1),
                "^Zorv: Fatal error: Cannot use 16384 bytes dictionary\n$");
}

TEST_F(block_decoder, dumplzss_traces_every_literal_and_match) {
    settings.dump_lzss = 1;
    block_writer w(method_lh5);
    w.block(10,
            literal_lengths({{'a', 3}, {'b', 3}, {'c', 3}, {'d', 3}, {'e', 4}, {'A', 4}, {'\n', 4}, {'w', 4},
                             {'x', 4}, {'y', 4}, {0xE9, 4}, {257, 4}}),
            lengths_of(14, {{2, 1}, {3, 1}}));
    w.match(4, 6).literals("A").literals("b\n").literals("wxy\xE9").literals("a").match(4, 3);
    zorv_test::stdout_capture capture;
    expand(method_lh5, w.bytes(), 16);
    EXPECT_EQ(capture.finish(),
              "\n"
              "0000 <4 18446744073709551610>\n"
              "0004 41(A)\n"
              "0005 62(b)\n"
              "0006 0a(?)\n"
              "0007 77(w)\n"
              "0008 78(x)\n"
              "0009 79(y)\n"
              "0010 e9(?)\n"
              "0011 61(a)\n"
              "0012 <4 9>\n");
}

}  // namespace
}  // namespace zorv
