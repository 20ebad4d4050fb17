// The "-pm2-" decoder: the recency list, the item and distance codes, the
// schedule of code updates, and the checks of the codes.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/bitio.h"
#include "codec/codec.h"
#include "codec/coders.h"
#include "codec/method_table.h"
#include "codec/slide.h"
#include "codec/context.h"
#include "coder_streams.h"

namespace zorv {
namespace {

using zorv_test::bit_string;
using zorv_test::expand;
using zorv_test::marker;
using zorv_test::packed_input;

// Every stream starts with one bit that is skipped.
bit_string pm2_stream() { return bit_string().bits("0"); }

// An item code of one symbol (size - 1), which takes no bits.
void put_single_item_code(bit_string& b, unsigned size) { b.put(size, 5).put(0, 3); }

// An item code of ds.size() symbols: length d + base - 1, 0 for d = 0.
void put_item_code(bit_string& b, unsigned base, unsigned width, std::initializer_list<unsigned> ds) {
    b.put(static_cast<unsigned>(ds.size()), 5).put(base, 3).put(width, 3);
    for (unsigned d : ds)
        b.put(d, static_cast<int>(width));
}

void put_offset_lengths(bit_string& b, std::initializer_list<unsigned> lengths) {
    for (unsigned l : lengths)
        b.put(l, 3);
}

// Nine symbols: 0 to 6 of length 3 (000 to 110), 7 and 8 of length 4
// (1110, 1111). No distance code follows a code of fewer than 10 symbols.
void put_nine_symbol_code(bit_string& b) { put_item_code(b, 3, 2, {1, 1, 1, 1, 1, 1, 1, 2, 2}); }

// The "-pm2-" decoder's operations on the fixture's decoder context, each
// failure reported at once, with a dictionary of the test's own.
class pm2 : public zorv_test::quiet_engine_test {
protected:
    void start_pm2_decoding() { zorv_test::checked(zorv::start_pm2_decoding, decoder()); }
    std::uint16_t decode_pm2_symbol() { return zorv_test::checked(zorv::decode_pm2_symbol, decoder()); }
    std::uint16_t decode_pm2_offset() { return zorv_test::checked(zorv::decode_pm2_offset, decoder()); }
    std::uint16_t take_bits(int n) { return zorv_test::checked(zorv::take_bits, decoder(), n); }

    void SetUp() override {
        quiet_engine_test::SetUp();
        coding.dictionary_bits = 13;
        dictionary_.fill(' ');
        slide.dictionary = dictionary_.data();
        slide.position = 0;
        slide.produced = 0;
    }
    void TearDown() override {
        slide.dictionary = nullptr;
        engine_test::TearDown();
    }
    std::array<std::uint8_t, 8192> dictionary_;
    coding_parameters& coding = decoder().coding;
    slide_decoder_state& slide = decoder().slide;
};
using pm2_death = pm2;

TEST_F(pm2, literals_of_the_initial_list) {
    struct rank_case {
        unsigned symbol;
        unsigned extra;
        int extra_bits;
        std::uint8_t byte;
    };
    // From rank 0: 32 to 127, 0 to 31, 160 to 223, 128 to 159, 224 to 255.
    const rank_case cases[] = {
        {0, 0, 3, ' '},  {0, 7, 3, '\''}, {1, 0, 3, '('},   {2, 15, 4, '?'},   {3, 0, 5, '@'},
        {4, 31, 5, 127}, {5, 0, 5, 0},    {5, 31, 5, 31},   {6, 0, 6, 160},    {6, 63, 6, 223},
        {7, 0, 6, 128},  {7, 31, 6, 159}, {7, 32, 6, 224},  {7, 63, 6, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        bit_string b = pm2_stream();
        put_single_item_code(b, c.symbol + 1);
        b.put(c.extra, c.extra_bits).put(marker, 16);
        packed_input in(decoder(), b);
        start_pm2_decoding();
        EXPECT_EQ(decode_pm2_symbol(), c.byte);
        EXPECT_EQ(take_bits(16), marker);
    }
}

TEST_F(pm2, output_bytes_move_to_the_front_in_output_order) {
    bit_string b = pm2_stream();
    put_nine_symbol_code(b);
    b.bits("000 011");       // rank 3: '#'
    b.bits("000 101");       // rank 5: '%'
    b.bits("000 001");       // rank 1: '#' again
    b.bits("1111 000010");   // length 2 from distance 3: "#%"
    b.bits("000 000");       // rank 0: '%', the match's last byte
    b.bits("000 001");       // rank 1: '#'
    b.bits("000 010");       // rank 2: ' '
    auto r = expand(method_pm2, zorv_test::as_string(b.bytes()), 8);
    EXPECT_EQ(r.data, "#%##%%# ");
    EXPECT_EQ(r.consumed, static_cast<std::int64_t>(b.bytes().size()));
}

TEST_F(pm2, size_29_with_base_0_is_a_match_of_256_at_distance_1) {
    bit_string b = pm2_stream();
    put_single_item_code(b, 29);
    b.put(marker, 16);
    packed_input in(decoder(), b);
    start_pm2_decoding();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(decode_pm2_symbol(), 510);  // 256 + the bias 254
        EXPECT_EQ(decode_pm2_offset(), 0);
        slide.produced += 256;
    }
    // No distance code was read at the start or at 1024 bytes.
    slide.produced = 1500;
    EXPECT_EQ(decode_pm2_symbol(), 510);
    EXPECT_EQ(take_bits(16), marker);
}

TEST_F(pm2, item_codes_of_nine_symbols_or_fewer_read_no_distance_code) {
    bit_string b = pm2_stream();
    put_nine_symbol_code(b);
    b.bits("1111 000101");                   // length 2, six plain distance bits
    b.bits("1111 111111");                   // at 2048 bytes: still no distance code
    b.bits("0").bits("1110 000000");         // at 4096: one bit, no new codes; rank class 7
    b.put(marker, 16);
    packed_input in(decoder(), b);
    start_pm2_decoding();
    EXPECT_EQ(decode_pm2_symbol(), 256);
    EXPECT_EQ(decode_pm2_offset(), 5);
    slide.produced = 2048;
    EXPECT_EQ(decode_pm2_symbol(), 256);
    EXPECT_EQ(decode_pm2_offset(), 63);
    slide.produced = 4096;
    EXPECT_EQ(decode_pm2_symbol(), 128);  // rank 192
    EXPECT_EQ(take_bits(16), marker);
}

TEST_F(pm2, distance_classes) {
    struct class_case {
        const char* bits;  // class code, then the class's plain bits
        std::uint16_t value;
    };
    // Lengths 1, 2, 3, 3, 0: classes 0 "0", 1 "10", 2 "110", 3 "111".
    const class_case cases[] = {
        {"0 001001", 9},
        {"10 000011", 64 + 3},
        {"110 0000111", 128 + 7},
        {"111 00000101", 256 + 5},  // distance 262
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        bit_string b = pm2_stream();
        put_single_item_code(b, 10);  // symbol 9: a match of 3
        put_offset_lengths(b, {1, 2, 3, 3, 0});
        b.bits(c.bits).put(marker, 16);
        packed_input in(decoder(), b);
        start_pm2_decoding();
        EXPECT_EQ(decode_pm2_symbol(), 257);
        EXPECT_EQ(decode_pm2_offset(), c.value);
        EXPECT_EQ(take_bits(16), marker);
    }
    // A single used length makes that class take no bits.
    bit_string b = pm2_stream();
    put_single_item_code(b, 10);
    put_offset_lengths(b, {0, 0, 0, 4, 0});
    b.put(0x05, 8).put(marker, 16);
    packed_input in(decoder(), b);
    start_pm2_decoding();
    EXPECT_EQ(decode_pm2_symbol(), 257);
    EXPECT_EQ(decode_pm2_offset(), 256 + 5);
    EXPECT_EQ(take_bits(16), marker);
}

TEST_F(pm2, updates_due_at_once_are_made_in_order) {
    bit_string b = pm2_stream();
    put_single_item_code(b, 10);
    put_offset_lengths(b, {0, 0, 0, 1, 0});           // at 0: class 3 only
    b.put(0x21, 8);                                    // the first item's distance bits
    put_offset_lengths(b, {0, 0, 0, 0, 1, 0});        // at 1024: class 4 only
    put_offset_lengths(b, {0, 0, 0, 0, 0, 1, 0});     // at 2048: class 5 only
    b.put(0x155, 10);
    b.bits("1");                                       // at 4096: a new item code
    put_single_item_code(b, 1);
    b.put(2, 3);                                       // rank 2
    b.bits("0");                                       // at 8192: no new codes
    b.put(3, 3);
    b.bits("1");                                       // at 12288: new codes
    put_single_item_code(b, 29);
    b.put(marker, 16);

    packed_input in(decoder(), b);
    start_pm2_decoding();
    EXPECT_EQ(decode_pm2_symbol(), 257);
    EXPECT_EQ(decode_pm2_offset(), 256 + 0x21);
    slide.produced = 2200;  // past 1024 and 2048
    EXPECT_EQ(decode_pm2_symbol(), 257);
    EXPECT_EQ(decode_pm2_offset(), 1024 + 0x155);
    slide.produced = 4100;
    EXPECT_EQ(decode_pm2_symbol(), '"');
    slide.produced = 8192;
    EXPECT_EQ(decode_pm2_symbol(), '#');
    slide.produced = 12300;
    EXPECT_EQ(decode_pm2_symbol(), 510);
    EXPECT_EQ(take_bits(16), marker);
}

// Decodes items of a stream in a child process that is expected to end
// with "Bad table"; symbols of 9 or more are followed by their distance.
void decode_until_bad_table(decoder_context& context, const bit_string& b, int items) {
    EXPECT_EXIT(
        {
            using zorv_test::checked;
            packed_input in(context, b);
            checked(start_pm2_decoding, context);
            for (int i = 0; i < items; ++i) {
                if (checked(decode_pm2_symbol, context) >= 257)
                    checked(decode_pm2_offset, context);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "Zorv: Error: Bad table");
}

TEST_F(pm2_death, codes_that_do_not_fill_their_space_are_bad_tables) {
    struct bad_code {
        const char* name;
        bit_string stream;
    };
    std::vector<bad_code> cases;
    auto add = [&cases](const char* name, auto fill) {
        bit_string b = pm2_stream();
        fill(b);
        b.put(0, 32);
        cases.push_back({name, b});
    };
    add("ten lengths of 1", [](bit_string& b) { put_item_code(b, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}); });
    add("lengths 1 and 2 only", [](bit_string& b) { put_item_code(b, 1, 2, {1, 2, 0}); });
    add("one length alone", [](bit_string& b) { put_item_code(b, 2, 1, {0, 1, 0}); });
    add("no length at all", [](bit_string& b) { put_item_code(b, 2, 1, {0, 0, 0}); });
    add("a length above 31", [](bit_string& b) { put_item_code(b, 7, 5, {1, 31}); });
    add("item symbol 30", [](bit_string& b) { put_single_item_code(b, 31); });
    add("item size 0", [](bit_string& b) { put_single_item_code(b, 0); });
    add("distance lengths 1, 1, 1", [](bit_string& b) {
        put_single_item_code(b, 10);
        put_offset_lengths(b, {1, 1, 1, 0, 0});
    });
    add("distance lengths 1, 2", [](bit_string& b) {
        put_single_item_code(b, 10);
        put_offset_lengths(b, {1, 2, 0, 0, 0});
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        decode_until_bad_table(decoder(), c.stream, 2);
    }
}

// The code trees outlive a member, but a distance class is decoded only
// with a distance code built in the member itself.
TEST_F(pm2_death, distance_class_without_a_distance_code_of_the_member) {
    bit_string with_code = pm2_stream();
    put_single_item_code(with_code, 10);
    put_offset_lengths(with_code, {1, 1, 0, 0, 0});
    with_code.bits("0 000000").put(marker, 16);

    bit_string without_code = pm2_stream();
    put_single_item_code(without_code, 10);
    put_offset_lengths(without_code, {0, 0, 0, 0, 0});
    without_code.put(0, 32);

    EXPECT_EXIT(
        {
            {
                packed_input in(decoder(), with_code);
                start_pm2_decoding();
                if (decode_pm2_symbol() != 257 || decode_pm2_offset() != 0 || take_bits(16) != marker)
                    std::exit(2);
            }
            packed_input in(decoder(), without_code);
            start_pm2_decoding();
            decode_pm2_symbol();
            decode_pm2_offset();
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "Zorv: Error: Bad table");
}

}  // namespace
}  // namespace zorv
