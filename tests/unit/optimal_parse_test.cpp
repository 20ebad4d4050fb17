// The optimal parser's streams: they expand to the input through both
// decoder paths at every block Huffman method, stop at the output budget
// as the lazy parser's do, and come out smaller than the lazy parser's.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/context.h"
#include "codec/method_table.h"
#include "codec/optimal_parse.h"
#include "codec/slide.h"
#include "unit/codec_test_support.h"
#include "unit/sample_data.h"

namespace zorv {
namespace {

using zorv_test::contents_of;
using zorv_test::crc_of;
using zorv_test::stream_of;

struct packed_member {
    std::string bytes;
    std::int64_t consumed;
    bool overflow;
    std::uint16_t crc;
};

// Codes data with method, by the optimal parser or the lazy one.
packed_member compress(encoder_context& context, int method, const std::string& data, bool best) {
    zorv_test::checked(setup_encoder, context, method);
    std::FILE* in = stream_of(data);
    std::FILE* out = std::tmpfile();
    encode_job job{in, out, static_cast<std::int64_t>(data.size()), 0};
    packed_member m;
    m.crc = best ? optimal_encode(context, job) : slide_encode(context, job);
    zorv_test::report_if_failed(context);
    m.bytes = contents_of(out);
    m.consumed = job.original_size;
    m.overflow = context.bitio.output_overflow;
    EXPECT_EQ(job.packed_size, static_cast<std::int64_t>(m.bytes.size()));
    std::fclose(in);
    std::fclose(out);
    return m;
}

std::string expand(engine_path path, int method, const std::string& packed, std::size_t size, std::uint16_t& crc) {
    decoder_context_ptr context = create_decoder_context(path);
    std::FILE* in = stream_of(packed);
    std::FILE* out = std::tmpfile();
    decode_job job{in, out, static_cast<std::int64_t>(size), static_cast<std::int64_t>(packed.size()), 0,
                   static_cast<std::uint16_t>(method_table[static_cast<std::size_t>(method)].dictionary_bits), method};
    crc = slide_decode(*context, job);
    zorv_test::report_if_failed(*context);
    std::string data = contents_of(out);
    std::fclose(in);
    std::fclose(out);
    return data;
}

class optimal_parse : public zorv_test::quiet_engine_test {};

// Data that repeats every period bytes, so that its matches lie at that
// distance.
std::string periodic(std::size_t period, std::size_t size, std::uint32_t seed) {
    const std::string unit = zorv_test::noise_data(period, seed);
    std::string data;
    while (data.size() < size)
        data += unit;
    data.resize(size);
    return data;
}

TEST_F(optimal_parse, streams_expand_to_the_input_on_both_decoder_paths) {
    for (int method : {method_lh5, method_lh6, method_lh7}) {
        const std::size_t dictionary = std::size_t{1} << method_table[static_cast<std::size_t>(method)].dictionary_bits;
        struct case_row {
            const char* name;
            std::string data;
            bool incompressible = false;  // the output reaches the original size
        };
        const std::vector<case_row> cases = {
            {"one byte", "x", true},
            {"three bytes", "abc", true},
            {"abcabcabc", "abcabcabc", true},
            {"runs", std::string(100000, 'a') + std::string(70000, '\0') + "tail" + std::string(300, 'b')},
            {"text", zorv_test::text_data(300000, 4)},
            {"crowded prefix", zorv_test::crowded_prefix_data(140000, 6)},
            // Several chunks of the parser, and blocks within them.
            {"mixed", zorv_test::mixed_data(700000, 7)},
            // The longest matches at the farthest distance a match may have;
            // one byte farther, none (noise).
            {"dictionary's edge", periodic(dictionary - 1, 3 * dictionary + 1000, 8)},
            {"past the edge", periodic(dictionary, 3 * dictionary + 1000, 9), true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "method " << method << ", " << c.name);
            const packed_member m = compress(encoder(), method, c.data, true);
            ASSERT_EQ(m.overflow, c.incompressible);
            if (m.overflow) {
                EXPECT_EQ(m.bytes.size(), c.data.size());
                continue;
            }
            EXPECT_EQ(m.consumed, static_cast<std::int64_t>(c.data.size()));
            EXPECT_EQ(m.crc, crc_of(c.data));
            for (engine_path path : {engine_path::fast, engine_path::straightforward}) {
                std::uint16_t crc = 0;
                EXPECT_TRUE(expand(path, method, m.bytes, c.data.size(), crc) == c.data);
                EXPECT_EQ(crc, m.crc);
            }
        }
    }
}

TEST_F(optimal_parse, incompressible_data_stops_at_the_budget) {
    const std::string data = zorv_test::noise_data(300000, 5);
    const packed_member m = compress(encoder(), method_lh7, data, true);
    EXPECT_TRUE(m.overflow);
    EXPECT_EQ(m.bytes.size(), data.size());
    EXPECT_LE(m.consumed, static_cast<std::int64_t>(data.size()));
}

// On text, by more than 3 %; on data of long copies, runs and noise, where
// the lazy parser's choices are mostly the best ones already, within 1 %.
// A file that grew after its size was taken: the output stops at the budget
// of that size while more was read, and the run must report that coding did
// not pay (packed no smaller than read), so that the file is stored.
TEST_F(optimal_parse, a_file_that_grew_past_its_budget_does_not_pass_for_coded) {
    const std::string data = zorv_test::text_data(300000, 17);
    zorv_test::checked(setup_encoder, encoder(), method_lh7);
    std::FILE* in = stream_of(data);
    std::FILE* out = std::tmpfile();
    encode_job job{in, out, 10000, 0};
    optimal_encode(encoder(), job);
    EXPECT_TRUE(encoder().bitio.output_overflow);
    EXPECT_GE(job.packed_size, job.original_size);
    std::fclose(in);
    std::fclose(out);
}

TEST_F(optimal_parse, streams_are_smaller_than_the_lazy_parsers) {
    for (int method : {method_lh5, method_lh6, method_lh7}) {
        SCOPED_TRACE(method);
        const std::string text = zorv_test::text_data(400000, 11);
        std::size_t lazy = compress(encoder(), method, text, false).bytes.size();
        std::size_t best = compress(encoder(), method, text, true).bytes.size();
        EXPECT_LT(best, lazy - 3 * lazy / 100) << best << " against " << lazy;
        const std::string mixed = zorv_test::mixed_data(400000, 12);
        lazy = compress(encoder(), method, mixed, false).bytes.size();
        best = compress(encoder(), method, mixed, true).bytes.size();
        EXPECT_LE(best, lazy + lazy / 100) << best << " against " << lazy;
    }
}

// The straightforward engine path (its bit writer a code at a time) writes
// the parser's streams byte for byte as the fast one does.
TEST_F(optimal_parse, both_engine_paths_write_the_same_bytes) {
    encoder_context_ptr straightforward = create_encoder_context(engine_path::straightforward);
    for (int method : {method_lh5, method_lh7}) {
        const std::string data = zorv_test::mixed_data(150000, 15) + zorv_test::text_data(100000, 16);
        EXPECT_TRUE(compress(encoder(), method, data, true).bytes ==
                    compress(*straightforward, method, data, true).bytes)
            << method;
    }
}

// One context codes member after member with the parser, and members by
// the lazy parser after it are the bytes of a fresh context's.
TEST_F(optimal_parse, a_context_codes_members_in_turn) {
    const std::string first = zorv_test::mixed_data(200000, 13);
    const std::string second = zorv_test::text_data(90000, 14);
    const packed_member a = compress(encoder(), method_lh7, first, true);
    const packed_member b = compress(encoder(), method_lh7, second, true);
    encoder_context_ptr fresh = create_encoder_context();
    EXPECT_TRUE(compress(*fresh, method_lh7, second, true).bytes == b.bytes);
    EXPECT_TRUE(compress(encoder(), method_lh7, second, false).bytes ==
                compress(*fresh, method_lh7, second, false).bytes);
    std::uint16_t crc = 0;
    EXPECT_TRUE(expand(engine_path::fast, method_lh7, a.bytes, first.size(), crc) == first);
}

}  // namespace
}  // namespace zorv
