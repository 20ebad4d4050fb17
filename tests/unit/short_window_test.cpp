// The "-lzs-" and "-lz5-" decoders: item formats, the "-lz5-" initial
// dictionary, and reading that stays within the member.
#include <algorithm>
#include <cstdint>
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

// The "-lzs-" decoder's operations on the fixture's decoder context, each
// failure reported at once.
class short_window : public zorv_test::quiet_engine_test {
protected:
    void start_lzs_decoding() { zorv_test::checked(zorv::start_lzs_decoding, decoder()); }
    std::uint16_t decode_lzs_symbol() { return zorv_test::checked(zorv::decode_lzs_symbol, decoder()); }
    std::uint16_t decode_lzs_offset() { return zorv_test::checked(zorv::decode_lzs_offset, decoder()); }
    std::uint16_t take_bits(int n) { return zorv_test::checked(zorv::take_bits, decoder(), n); }

    slide_decoder_state& slide = decoder().slide;
};
using short_window_death = short_window;

std::string ascending(int from, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += static_cast<char>(from + i);
    return out;
}

TEST_F(short_window, lzs_literal_and_match_items) {
    packed_input in(decoder(), bit_string().bits("1 01000001").bits("0 00000000000 0000").bits("0 11111111111 1111").put(marker, 16));
    start_lzs_decoding();
    EXPECT_EQ(decode_lzs_symbol(), 'A');
    EXPECT_EQ(decode_lzs_symbol(), 256);  // length 2: the loop's bias is 254
    slide.position = 0;
    EXPECT_EQ(decode_lzs_offset(), 2030);  // distance 2031 back from 0 is position 17
    EXPECT_EQ(decode_lzs_symbol(), 256 + 15);
    slide.position = 100;
    EXPECT_EQ(decode_lzs_offset(), (100 - 2047 - 18) & 0x7FF);
    EXPECT_EQ(take_bits(16), marker);
}

TEST_F(short_window, lzs_matches_come_from_the_stored_position_plus_17) {
    bit_string b;
    for (char c = 'a'; c <= 'z'; ++c)
        b.bits("1").put(static_cast<unsigned>(c), 8);
    b.bits("0").put(0, 11).put(1, 4);     // 3 bytes from position 17: "rst"
    b.bits("0").put(2031, 11).put(0, 4);  // 2 bytes from position 0: "ab"
    auto r = expand(method_lzs, zorv_test::as_string(b.bytes()), 31);
    EXPECT_EQ(r.data, "abcdefghijklmnopqrstuvwxyz" "rst" "ab");
    EXPECT_EQ(r.consumed, static_cast<std::int64_t>(b.bytes().size()));
}

TEST_F(short_window, lz5_flag_bytes) {
    // 0xFF: eight literals; then 0xFE: a match of 3 from 0xF00 + 18 = 3858
    // (zero bytes of the initial pattern) and seven literals.
    std::string packed = "\xFF" "ABCDEFGH" "\xFE" + std::string("\x00\xF0", 2) + "1234567";
    auto r = expand(method_lz5, packed, 18);
    EXPECT_EQ(r.data, "ABCDEFGH" + std::string(3, '\0') + "1234567");
    // The bytes consumed are the flag bytes and item bytes read.
    EXPECT_EQ(r.consumed, 19);
    EXPECT_EQ(r.bytes_read, 19);
}

TEST_F(short_window, lz5_matches_into_the_initial_pattern) {
    struct pattern_case {
        const char* name;
        unsigned char b1, b2;  // stored position 0x123 is b1 0x23, b2 0x1n
        std::string bytes;
    };
    const pattern_case cases[] = {
        {"each value 13 times from 18", 0x00, 0x0F, std::string(13, '\0') + std::string(5, '\1')},
        {"value 7 from 18 + 7 * 13", 91, 0x00, std::string(3, '\7')},
        {"ascending from 3346", 0x00, 0xDF, ascending(0, 18)},
        {"descending from 3602", 0x00, 0xE2, "\xFF\xFE\xFD\xFC\xFB"},
        {"zeros from 3858", 0x00, 0xF0, std::string(3, '\0')},
        {"spaces from 3986", 0x80, 0xF3, std::string(6, ' ')},
        {"last byte, then the bytes just written", 0xED, 0xF1, "    "},
        // Positions 0 to 17 hold zero bytes, not the spaces of the other
        // methods' dictionaries: 18 bytes from 0, and the 4078 + 18 that
        // wraps there, all zero; the pattern goes on at 18.
        {"zeros from 0", 0xEE, 0xFF, std::string(18, '\0')},
        {"zeros from 5 into the runs at 18", 0xF3, 0xFF, std::string(13, '\0') + std::string(5, '\0')},
        {"from 17 into the runs", 0xFF, 0xF1, std::string(4, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string packed = std::string("\x00", 1) + static_cast<char>(c.b1) + static_cast<char>(c.b2);
        auto r = expand(method_lz5, packed, static_cast<std::int64_t>(c.bytes.size()));
        EXPECT_EQ(r.data, c.bytes);
    }
    // The same whether the loop's filling is spaces or, for a broken
    // archive, zero bytes.
    options.zero_dictionary = 1;
    auto r = expand(method_lz5, std::string("\x00\xEE\xF0", 3), 3);
    EXPECT_EQ(r.data, std::string(3, '\0'));
}

// A member that copies the whole initial dictionary out, position 0 first:
// 18 zero bytes, each value 13 times, ascending, descending, 128 zeros and
// 110 spaces. Then the first bytes again, now the member's own output.
TEST_F(short_window, lz5_copies_out_the_whole_initial_dictionary) {
    std::string expected(18, '\0');
    for (int value = 0; value < 256; ++value)
        expected += std::string(13, static_cast<char>(value));
    expected += ascending(0, 256);
    for (int value = 255; value >= 0; --value)
        expected += static_cast<char>(value);
    expected += std::string(128, '\0') + std::string(110, ' ');
    ASSERT_EQ(expected.size(), 4096u);
    // Matches of 18 bytes (the last of 10), each from the dictionary
    // position where the output stands, a whole dictionary back: the stored
    // position is 18 less. A flag byte of 0 before every eight.
    std::string packed;
    for (int at = 0, items = 0; at < 4096; at += 18, ++items) {
        const int length = std::min(18, 4096 - at);
        if (items % 8 == 0)
            packed += '\0';
        const int stored = (at - 18) & 0xFFF;
        packed += static_cast<char>(stored & 0xFF);
        packed += static_cast<char>(((stored >> 4) & 0xF0) | (length - 3));
    }
    auto r = expand(method_lz5, packed, 4096);
    EXPECT_TRUE(r.data == expected);
    EXPECT_EQ(r.consumed, static_cast<std::int64_t>(packed.size()));
}

TEST_F(short_window, lz5_empty_member_reads_nothing) {
    for (const std::string& packed : {std::string(), std::string("\xFF" "abc")}) {
        auto r = expand(method_lz5, packed, 0, "next member");
        EXPECT_EQ(r.data, "");
        EXPECT_EQ(r.consumed, 0);
        EXPECT_EQ(r.bytes_read, 0);
    }
}

TEST_F(short_window, lz5_takes_no_byte_past_the_member) {
    // The flag byte promises eight literals; after 'a' the member is used
    // up: the next byte asked for ends the member with an error (and the
    // run goes on), and the bytes of the next member are never read.
    std::FILE* in = zorv_test::stream_of(std::string("\xFF" "a") + "\xFF" "XYZW");
    std::FILE* out = std::tmpfile();
    std::int64_t consumed = 0;
    std::uint16_t crc = 0;
    EXPECT_EQ(decode_member(decoder(), in, out, 5, 2, "member", method_lz5, &crc, &consumed),
              engine_status::past_packed_data);
    EXPECT_EQ(consumed, 2);
    EXPECT_EQ(std::ftell(in), 2);
    EXPECT_EQ(zorv_test::contents_of(out), "");
    std::fclose(in);
    std::fclose(out);
}

TEST_F(short_window_death, streams_ending_inside_the_member_cannot_be_read) {
    for (int method : {method_lzs, method_lz5}) {
        EXPECT_EXIT(
            {
                // The member claims 10 packed bytes; the file has 2.
                std::FILE* in = zorv_test::stream_of("\xFF" "a");
                std::FILE* out = std::tmpfile();
                std::int64_t consumed = 0;
                std::uint16_t crc = 0;
                decode_member(decoder(), in, out, 20, 10, "member", method, &crc, &consumed);
                zorv_test::report_if_failed(decoder());
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), "Zorv: Fatal error: cannot read stream");
    }
}

}  // namespace
}  // namespace zorv
