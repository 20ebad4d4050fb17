// Whole compression runs: the encoder's streams expand to the input through
// the decoder, the output budget stops incompressible data, text mode moves
// the budget, and the exact bytes of a table of streams are pinned.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/bitio.h"
#include "codec/coders.h"
#include "codec/method_table.h"
#include "codec/slide.h"
#include "codec/context.h"
#include "cli/settings.h"
#include "unit/codec_test_support.h"
#include "unit/sample_data.h"
#include "support/sha256.h"

namespace zorv {
namespace {

using zorv_test::contents_of;
using zorv_test::crc_of;
using zorv_test::stream_of;

struct compressed {
    std::string bytes;
    std::int64_t consumed;
    bool overflow;
    std::uint16_t crc;
    std::int64_t budget;  // original_count at the end of the run
};

// Compresses data with method; the output budget is budget, or the data's
// size as for a real file.
compressed compress(encoder_context& context, int method, const std::string& data, std::int64_t budget = -1) {
    const bit_stream& bitio = context.bitio;
    setup_encoder(context, method);
    std::FILE* in = stream_of(data);
    std::FILE* out = std::tmpfile();
    encode_job job{in, out, budget < 0 ? static_cast<std::int64_t>(data.size()) : budget, 0};
    compressed c;
    c.crc = slide_encode(context, job);
    zorv_test::report_if_failed(context);
    c.bytes = contents_of(out);
    c.consumed = job.original_size;
    c.overflow = bitio.output_overflow;
    c.budget = bitio.original_count;
    EXPECT_EQ(job.packed_size, static_cast<std::int64_t>(c.bytes.size()));
    std::fclose(in);
    std::fclose(out);
    return c;
}

std::string expand(decoder_context& context, int method, const std::string& packed, std::int64_t size,
                   std::uint16_t* crc) {
    std::FILE* in = stream_of(packed);
    std::FILE* out = std::tmpfile();
    decode_job job{in, out, size, static_cast<std::int64_t>(packed.size()), 0,
                   static_cast<std::uint16_t>(method_table[static_cast<std::size_t>(method)].dictionary_bits), method};
    *crc = slide_decode(context, job);
    zorv_test::report_if_failed(context);
    std::string data = contents_of(out);
    std::fclose(in);
    std::fclose(out);
    return data;
}

// Compression and expansion with the fixture's contexts.
class compression : public zorv_test::engine_test {
protected:
    compressed compress(int method, const std::string& data, std::int64_t budget = -1) {
        return zorv::compress(encoder(), method, data, budget);
    }
    std::string expand(int method, const std::string& packed, std::int64_t size, std::uint16_t* crc) {
        return zorv::expand(decoder(), method, packed, size, crc);
    }
    int setup_encoder(int method) { return zorv_test::checked(zorv::setup_encoder, encoder(), method); }

    const encoder_buffers& match_buffers = encoder().match_buffers;
    coding_parameters& coding = encoder().coding;
};

TEST_F(compression, round_trip_through_the_decoder) {
    for (int method : {method_lh5, method_lh6, method_lh7}) {
        const std::size_t dictionary = std::size_t{1} << method_table[static_cast<std::size_t>(method)].dictionary_bits;
        struct case_row {
            const char* name;
            std::string data;
            bool incompressible;  // the output reaches the original size
        };
        const std::vector<case_row> cases = {
            {"one byte", "x", true},
            {"two bytes", "xx", true},
            {"three bytes", "xyz", true},
            {"one dictionary", zorv_test::mixed_data(dictionary, 1), false},
            {"two dictionaries", zorv_test::mixed_data(2 * dictionary, 2), false},
            {"past two dictionaries", zorv_test::mixed_data(2 * dictionary + 12345, 3), false},
            {"text", zorv_test::text_data(200000, 4), false},
            {"noise", zorv_test::noise_data(1 << 20, 5), true},
            {"long runs", std::string(100000, 'a') + std::string(70000, '\0') + "tail" + std::string(300, 'b'), false},
            {"crowded prefix", zorv_test::crowded_prefix_data(140000, 6), false},
            {"mixed MiB", zorv_test::mixed_data(3 << 20, 7), false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "method " << method << ", " << c.name);
            const auto size = static_cast<std::int64_t>(c.data.size());
            const compressed run = compress(method, c.data);
            EXPECT_EQ(run.overflow, c.incompressible);
            if (c.incompressible) {
                // Output stops at the original size; the caller stores the file.
                EXPECT_EQ(static_cast<std::int64_t>(run.bytes.size()), size);
                EXPECT_LE(run.consumed, size);
            } else {
                EXPECT_EQ(run.consumed, size);
                EXPECT_LT(static_cast<std::int64_t>(run.bytes.size()), size);
                EXPECT_EQ(run.crc, crc_of(c.data));
            }
            // With room to spare every stream is whole and expands to the input.
            const compressed full = compress(method, c.data, 2 * size + 4096);
            EXPECT_FALSE(full.overflow);
            EXPECT_EQ(full.consumed, size);
            EXPECT_EQ(full.crc, crc_of(c.data));
            if (!c.incompressible) {
                EXPECT_EQ(full.bytes, run.bytes);
            }
            std::uint16_t crc = 0;
            EXPECT_TRUE(expand(method, full.bytes, size, &crc) == c.data);
            EXPECT_EQ(crc, crc_of(c.data));
            // The 1 MiB dictionary of "-lhx-" reads the streams of the
            // dictionaries whose position count has as many bits.
            if (method != method_lh5) {
                EXPECT_TRUE(expand(method_lhx, full.bytes, size, &crc) == c.data);
                EXPECT_EQ(crc, crc_of(c.data));
            }
        }
    }
}

// Members small enough to be one block of fewer than 4,096 symbols, whose
// table is built with fewer bits than that of a large block: bytes of very
// unequal counts give codes of up to 16 bits, past the table into its tree,
// and each expands to its input.
TEST_F(compression, small_blocks_with_long_codes_round_trip) {
    std::uint32_t state = 12345;
    auto skewed = [&state](std::size_t size) {
        std::string data;
        for (std::size_t i = 0; i < size; ++i) {
            state = state * 1103515245u + 12345u;
            // Byte k about half as often as byte k - 1, over 256 values.
            const std::uint32_t draw = (state >> 8) & 0xFFFFFF;
            int k = 0;
            while (k < 255 && (draw >> k & 1) != 0)
                ++k;
            data.push_back(static_cast<char>(k ^ static_cast<int>((state >> 4) & 0xF0)));
        }
        return data;
    };
    for (int method : {method_lh5, method_lh6, method_lh7}) {
        for (std::size_t size : {40u, 700u, 1500u, 3000u, 5000u}) {
            for (int variant = 0; variant < 3; ++variant) {
                SCOPED_TRACE(testing::Message() << "method " << method << ", " << size << " bytes, variant " << variant);
                const std::string data = variant == 0   ? skewed(size)
                                         : variant == 1 ? zorv_test::text_data(size, 40 + static_cast<std::uint32_t>(size))
                                                        : zorv_test::mixed_data(size, 50 + static_cast<std::uint32_t>(size));
                const auto length = static_cast<std::int64_t>(data.size());
                const compressed full = compress(method, data, 2 * length + 4096);
                EXPECT_EQ(full.consumed, length);
                std::uint16_t crc = 0;
                EXPECT_TRUE(expand(method, full.bytes, length, &crc) == data);
                EXPECT_EQ(crc, crc_of(data));
            }
        }
    }
}

TEST_F(compression, noise_stops_early_when_the_budget_is_reached_mid_run) {
    // Blocks of 29112 literals grow by about 50 bytes each: by the 36th flush
    // the output passes the budget while 1000 bytes are still unread.
    const std::string data = zorv_test::noise_data(36 * 29112 + 1000, 8);
    const compressed run = compress(method_lh5, data);
    EXPECT_TRUE(run.overflow);
    EXPECT_EQ(run.bytes.size(), data.size());
    EXPECT_LT(run.consumed, static_cast<std::int64_t>(data.size()));
}

std::string with_crlf(const std::string& data) {
    std::string out;
    for (char c : data) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

TEST_F(compression, text_mode_counts_inserted_carriage_returns_in_the_budget) {
    options.text_mode = 1;
    // Noise with a line end every 20 bytes or so: the compressed form is
    // larger than the file but smaller than the converted data.
    zorv_test::sample_random r(9);
    std::string data = zorv_test::noise_data(21000, 10);
    for (auto& c : data) {
        if (c == '\n' || c == '\r')
            c = 'x';
        if (r.below(21) == 0)
            c = '\n';
    }
    const std::string archived = with_crlf(data);
    const auto converted = static_cast<std::int64_t>(archived.size());
    const compressed run = compress(method_lh5, data);
    EXPECT_EQ(run.budget, converted);
    EXPECT_FALSE(run.overflow);
    EXPECT_EQ(run.consumed, converted);
    EXPECT_GT(run.bytes.size(), data.size());
    EXPECT_LT(static_cast<std::int64_t>(run.bytes.size()), converted);
    EXPECT_EQ(run.crc, crc_of(archived));

    options.text_mode = 0;
    std::uint16_t crc = 0;
    EXPECT_TRUE(expand(method_lh5, run.bytes, converted, &crc) == archived);
    EXPECT_EQ(crc, crc_of(archived));
}

TEST_F(compression, buffers_are_allocated_once) {
    setup_encoder(method_lh7);
    const encoder_buffers first = match_buffers;
    compress(method_lh5, zorv_test::mixed_data(100000, 11));
    setup_encoder(method_lh6);
    EXPECT_EQ(match_buffers.text_window, first.text_window);
    EXPECT_EQ(match_buffers.match_heads, first.match_heads);
    EXPECT_EQ(match_buffers.match_chain, first.match_chain);
}

TEST_F(compression, setup_parameters) {
    struct case_row {
        int method;
        int bits;
        int longest;
    };
    for (const case_row& c : {case_row{method_lh1, 12, 60}, case_row{method_lh5, 13, 256},
                              case_row{method_lh6, 15, 256}, case_row{method_lh7, 16, 256}}) {
        EXPECT_EQ(setup_encoder(c.method), c.method);
        EXPECT_EQ(coding.dictionary_bits, c.bits);
        EXPECT_EQ(coding.dictionary_size, std::int64_t{1} << c.bits);
        EXPECT_EQ(coding.longest_match, c.longest);
        EXPECT_EQ(coding.window_size, static_cast<std::uint32_t>((2 << c.bits) + c.longest));
        EXPECT_EQ(coding.encoder.emit_token, encoder_table[c.method == method_lh1 ? 0 : 1].emit_token);
    }
}

TEST_F(compression, methods_without_an_encoder_are_refused) {
    for (int method : {2, 3, 4, 8, 13, 14, 0, -1}) {
        EXPECT_EXIT(setup_encoder(method), testing::ExitedWithCode(1),
                    "Zorv: Error: unknown method " + std::to_string(method));
    }
}

TEST_F(compression, block_coder_refuses_other_dictionaries) {
    setup_encoder(method_lh5);
    coding.dictionary_bits = 14;
    EXPECT_EXIT(zorv_test::checked(block_huffman::start_encoding, encoder()), testing::ExitedWithCode(1),
                "Zorv: Fatal error: Cannot use 16384 bytes dictionary");
    // The 1 MiB dictionary is read only: its position code is larger than
    // the encoder counts.
    coding.dictionary_bits = 20;
    EXPECT_EXIT(zorv_test::checked(block_huffman::start_encoding, encoder()), testing::ExitedWithCode(1),
                "Zorv: Fatal error: Cannot use 1048576 bytes dictionary");
}

// Text whose lines are padded with spaces to a column and end with a
// backslash, as in macro definitions, and which itself begins with spaces.
// Its chains of spaces saturate, and the search that then looks at a later
// chain finds candidates one offset before the member's first byte.
std::string padded_lines(std::size_t leading) {
    std::string data(leading, ' ');
    data += "\\\n";
    const char* lines[] = {"        return (STACK *)sk_new((compfunc)compare);", "    }",
                           "    static inline STACK *sk_new_null(void)", "    {", "        return sk_new_null();"};
    for (int round = 0; round < 6; ++round) {
        for (const char* line : lines) {
            std::string text = line;
            text.resize(119, ' ');
            data += text + "\\\n";
        }
    }
    return data;
}

// Readers differ on what the dictionary holds before a member's first byte
// (spaces, zero bytes, or nothing they accept), so no match may come from
// there: every stream expands to its input from a dictionary of zero bytes
// as well as from one of spaces, on both engine paths.
TEST_F(compression, no_match_reaches_before_the_first_byte) {
    const std::vector<std::pair<const char*, std::string>> inputs = {
        {"52 spaces first", padded_lines(52)},
        {"one space first", padded_lines(1)},
        {"300 spaces first", padded_lines(300)},
        {"spaces only", std::string(5000, ' ')},
    };
    for (engine_path path : {engine_path::fast, engine_path::straightforward}) {
        for (int method : {method_lh1, method_lh5, method_lh6, method_lh7}) {
            for (const auto& [name, data] : inputs) {
                SCOPED_TRACE(testing::Message() << "method " << method << ", " << name
                                                << (path == engine_path::fast ? "" : ", straightforward"));
                encoder_context_ptr encoding = create_encoder_context(path);
                zorv_test::configured(*encoding);
                const compressed run = zorv::compress(*encoding, method, data);
                ASSERT_FALSE(run.overflow);
                for (int zero_filled : {0, 1}) {
                    options.zero_dictionary = zero_filled;
                    decoder_context_ptr decoding = create_decoder_context(path);
                    zorv_test::configured(*decoding);
                    std::uint16_t crc = 0;
                    EXPECT_TRUE(zorv::expand(*decoding, method, run.bytes, static_cast<std::int64_t>(data.size()),
                                             &crc) == data)
                        << (zero_filled ? "from zero bytes" : "from spaces");
                    EXPECT_EQ(crc, crc_of(data));
                }
                options.zero_dictionary = 0;
            }
        }
    }
}

// The exact compressed bytes of a table of inputs. A change here changes
// the archives Zorv writes: it must be deliberate.
TEST_F(compression, pinned_streams) {
    struct case_row {
        const char* name;
        int method;
        std::string data;
        std::size_t packed_size;
        const char* sha256;
        std::int64_t budget = -1;  // the data's size unless given
    };
    const std::string text = zorv_test::text_data(150000, 21);
    const std::string mixed = zorv_test::mixed_data(400000, 22);
    const std::string crowded = zorv_test::crowded_prefix_data(60000, 23);
    const std::string runs = std::string(200000, '\0') + zorv_test::mixed_data(30000, 24) + std::string(100000, '\0');
    const std::string noise = zorv_test::noise_data(40000, 25);
    const std::vector<case_row> cases = {
        // A budget above the size: the whole stream of a tiny input.
        {"abcabcabc", method_lh5, "abcabcabc", 11,
         "51cb5b163b2b686ece3d3d53931e7f7da48cb0df62055b7b59aac31c6a252511", 100},
        {"abcabcabc", method_lh6, "abcabcabc", 11,
         "f0e14b3529d92e5abf1929de346dc7045d15c57a0c505a1f0d89c487d767dc06", 100},
        {"abcabcabc", method_lh7, "abcabcabc", 11,
         "f0e14b3529d92e5abf1929de346dc7045d15c57a0c505a1f0d89c487d767dc06", 100},
        {"300 equal bytes", method_lh5, std::string(300, 'z'), 12,
         "dc9c5aed394b1da63d29ac7173572a1dd4de3cb1a9116bab6c1eb54beb8ade7b"},
        {"300 equal bytes", method_lh6, std::string(300, 'z'), 13,
         "c33a7ef69a3d35b94bf5ea03decef5a6361f50ab2c4779db59e474134881a0c7"},
        {"300 equal bytes", method_lh7, std::string(300, 'z'), 13,
         "c33a7ef69a3d35b94bf5ea03decef5a6361f50ab2c4779db59e474134881a0c7"},
        {"text", method_lh5, text, 30715,
         "d626245b1225092335325fe807212e7a345d22096ce2080e926eb0df9bcf1c3b"},
        {"text", method_lh6, text, 29549,
         "7224c3235020edcce4e682ce7415c0c4019acbc8bb0c9dd1c323a2652c3f03a9"},
        {"text", method_lh7, text, 29243,
         "7e6b6801bbb2ca842debcbe9ad7f811ac0b2a27419200e9c2c8a2748c6651574"},
        {"mixed", method_lh5, mixed, 80538,
         "d6f60bb50739b4f564b65a046e8e3c86fc1f99ccae8d1d586ac8138fc864aa19"},
        {"mixed", method_lh6, mixed, 64329,
         "81c96f734ae66c8620a730d4d5482f8f50a0c8128267b5e5389447012a2c8756"},
        {"mixed", method_lh7, mixed, 52752,
         "5daa10056d66bca6c1001d8db8dd197645c6ca703205133d3f3b04548dd09805"},
        {"crowded prefix", method_lh5, crowded, 5635,
         "1840ec938cf1ebf5878642785e3f955ab363a4ae02f6f9f731116015cd4ff2aa"},
        {"crowded prefix", method_lh6, crowded, 5633,
         "8d9944d55627d832353fbad1e57b370388528e09b33fa8ec8fa0f2b136800f56"},
        {"crowded prefix", method_lh7, crowded, 5689,
         "63743ea2ecd36fb7d8ccb2d8db52221fe9f03a146ddc568176b5d6190adb593a"},
        {"runs", method_lh5, runs, 5119,
         "c8706861ff9e39ba250dd4bbba4786dbb0acc0946085a5de682f34a67a0cd779"},
        {"runs", method_lh6, runs, 4792,
         "d184568ba70fc9ae83702c42772487a18a7f09a109ca471ceb2de76be8559239"},
        {"runs", method_lh7, runs, 4792,
         "16af6dbd25cafe274a81876bf7d249c3e74d2fbe0a410fe25751441871f69c37"},
        {"noise", method_lh5, noise, 40000,
         "b5edc4d50d4f7a43357b7bb8f0509a9cc63823d558bc9b9099e1f8886f4d3634"},
        {"noise", method_lh6, noise, 40000,
         "6aee65897496308acba5bc202d5d54b37ea48c2f7510edb2039d3e27c6c77e27"},
        {"noise", method_lh7, noise, 40000,
         "d0e0067e0f0416730d81973ce5df4a7760eec597e6e200f4ba687c7b74426d86"},
        {"text", method_lh1, text, 32460,
         "509aa73da6cf90f41009c2e3be176d494354f7c02e626cc2bcb5b948c6e7a17a"},
        {"mixed", method_lh1, mixed, 92448,
         "833c7ccb9044eb9191672ff3a6f24532a63fefb92575f3a15bc0bcf121110b75"},
        {"crowded prefix", method_lh1, crowded, 5982,
         "53ad3b27ce16d56c65c9c3df0610d1f931b1d3556f88b5df0d968e1e42daeba6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "method " << c.method << ", " << c.name);
        const compressed run = compress(c.method, c.data, c.budget);
        EXPECT_EQ(run.bytes.size(), c.packed_size);
        EXPECT_EQ(zorv_test::sha256::of(run.bytes), c.sha256);
    }
}

}  // namespace
}  // namespace zorv
