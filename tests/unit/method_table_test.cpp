/*
 * Pins the method table in two ways. The first tests compare identifiers, dictionary sizes and
 * decoder rows with arrays and lists whose order is the method index, so reordering the table
 * breaks them. The later ones run decode_member on small inputs and check what it leaves behind:
 * output bytes, CRC, bytes consumed and text on stdout. Stored methods share the helper
 * decode_stored, and tests that change options or quiet do so before the decode starts.
 */
#include "codec/method_table.h"

#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "codec_test_support.h"

namespace zorv {
namespace {

using zorv_test::contents_of;
using zorv_test::crc_of;
using zorv_test::stdout_capture;
using zorv_test::stream_of;

class method_table_test : public zorv_test::engine_test {};

TEST_F(method_table_test, identifiers_number_the_methods) {
    // An entry's position is its expected index: "-lhd-" must give 11 and "-lhx-" 14.
    const char* ids[] = {"-lh0-", "-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-", "-lh6-", "-lh7-",
                         "-lzs-", "-lz5-", "-lz4-", "-lhd-", "-pm0-", "-pm2-", "-lhx-"};
    // A method added to the table stops the build here until its identifier is listed too.
    static_assert(std::size(ids) == method_count);
    for (int i = 0; i < method_count; ++i)
        EXPECT_EQ(method_index(ids[i]), i) << ids[i];
    EXPECT_EQ(method_index("-lh8-"), -1);
    EXPECT_EQ(method_index("-LH5-"), -1);
    // Only the five bytes count.
    EXPECT_EQ(method_index("-lh5-xyz"), method_lh5);
}

TEST_F(method_table_test, dictionary_sizes) {
    // Exponents of two in index order: 13 means 8192 bytes, 15 means 32768. The stored methods and
    // "-lhd-" have 0.
    const int bits[] = {0, 12, 13, 13, 12, 13, 15, 16, 11, 12, 0, 0, 0, 13, 20};
    static_assert(std::size(bits) == method_count);
    for (int i = 0; i < method_count; ++i)
        EXPECT_EQ(method_table[static_cast<std::size_t>(i)].dictionary_bits, bits[i]) << i;
}

TEST_F(method_table_test, stored_and_block_huffman_methods_decode) {
    for (int m : {method_lh0, method_lz4, method_pm0, method_lh4, method_lh5, method_lh6, method_lh7, method_lhx})
        EXPECT_TRUE(can_decode_method(m)) << m;
    // -1 is what method_index returns for an unknown identifier, and method_count is one past the
    // last row, so out-of-range values must be answered with false.
    for (int m : {-1, int{method_lhd}, int{method_count}, 99})
        EXPECT_FALSE(can_decode_method(m)) << m;
    // Rows 4 to 7 and that of "-lhx-" are the same coder.
    for (int m : {method_lh5, method_lh6, method_lh7, method_lhx}) {
        EXPECT_EQ(decoder_table[static_cast<std::size_t>(m)].decode_symbol, decoder_table[4].decode_symbol);
        EXPECT_EQ(decoder_table[static_cast<std::size_t>(m)].decode_offset, decoder_table[4].decode_offset);
        EXPECT_EQ(decoder_table[static_cast<std::size_t>(m)].start_decoding, decoder_table[4].start_decoding);
    }
}

struct stored_run {
    std::string out;
    std::string printed;
    std::uint16_t crc;
    std::int64_t consumed;
};

// Passes size as both the original and the packed length, since stored data has the same length in
// both forms; it must equal data.size() for a whole copy. Each call creates its own context, so
// successive methods in a loop share no decoder state.
stored_run decode_stored(int method, const std::string& data, std::int64_t size) {
    std::FILE* in = stream_of(data);
    std::FILE* out = std::tmpfile();
    stored_run run{};
    stdout_capture capture;
    decoder_context_ptr context = create_decoder_context();
    zorv_test::configured(*context);
    decode_member(*context, in, out, size, size, "doc.txt", method, &run.crc, &run.consumed);
    zorv_test::report_if_failed(*context);
    run.printed = capture.finish();
    run.out = contents_of(out);
    std::fclose(in);
    std::fclose(out);
    return run;
}

TEST_F(method_table_test, stored_methods_are_plain_copies) {
    for (int m : {method_lh0, method_lz4, method_pm0}) {
        stored_run run = decode_stored(m, "stored bytes\r\nand more", 22);
        EXPECT_EQ(run.out, "stored bytes\r\nand more");
        EXPECT_EQ(run.crc, crc_of("stored bytes\r\nand more"));
        EXPECT_EQ(run.consumed, 22);
        // 22 bytes make a single progress mark: a dot first, then the line again with an "o" in
        // its place, then the closing line.
        EXPECT_EQ(run.printed, "\ndoc.txt\t- Melting  :  .\ndoc.txt\t- Melting  :  o\ndoc.txt\t- Melted  \n");
    }
}

TEST_F(method_table_test, testing_a_stored_member_writes_nothing) {
    options.test_only = 1;
    stored_run run = decode_stored(method_lh0, "abcdef", 6);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.crc, crc_of("abcdef"));
    EXPECT_EQ(run.consumed, 6);
    EXPECT_EQ(run.printed, "\ndoc.txt\t- Testing  :  .\ndoc.txt\t- Testing  :  o\ndoc.txt\t- Tested  \n");
}

TEST_F(method_table_test, stored_member_in_text_mode_is_converted_on_output) {
    // Each CR LF becomes LF, so six bytes are read and four written.
    options.text_mode = 1;
    quiet = 1;
    stored_run run = decode_stored(method_lh0, "a\r\nb\r\n", 6);
    EXPECT_EQ(run.out, "a\nb\n");
    // The CRC stays that of the archive side.
    EXPECT_EQ(run.crc, crc_of("a\r\nb\r\n"));
    EXPECT_EQ(run.consumed, 6);
}

TEST_F(method_table_test, dumplzss_marks_a_stored_member) {
    options.trace_matches = 1;
    // Silences the progress lines, because the comparison covers everything printed.
    quiet = 1;
    EXPECT_EQ(decode_stored(method_lz4, "xyz", 3).printed, "no use slide\n");
}

TEST_F(method_table_test, compressed_member_uses_its_dictionary_as_the_progress_block) {
    // A single-symbol "-lh6-" block of 40000 bytes: 32768-byte marks.
    zorv_test::bit_builder b;
    // The count of 40000 fits the 16-bit field. Each table then has a zero length count followed
    // by its one symbol, so every decoded literal is 'k' and costs no further bits: 54 bits,
    // padded to 7 bytes, yield the whole member.
    b.bits(16, 40000).bits(5, 0).bits(5, 0).bits(9, 0).bits(9, 'k').bits(5, 0).bits(5, 0);
    std::string packed = b.bytes();
    std::FILE* in = stream_of(packed);
    std::FILE* out = std::tmpfile();
    std::int64_t consumed = 0;
    stdout_capture capture;
    std::uint16_t crc = 0;
    decode_member(decoder(), in, out, 40000, static_cast<std::int64_t>(packed.size()), "k", method_lh6, &crc,
                  &consumed);
    zorv_test::report_if_failed(decoder());
    // 40000 is 32768 plus 7232, so the partial second block still gets its own mark.
    EXPECT_EQ(capture.finish(), "\nk\t- Melting  :  ..\nk\t- Melting  :  oo\nk\t- Melted  \n");
    EXPECT_EQ(crc, crc_of(std::string(40000, 'k')));
    EXPECT_EQ(contents_of(out), std::string(40000, 'k'));
    EXPECT_EQ(consumed, static_cast<std::int64_t>(packed.size()));
    std::fclose(in);
    std::fclose(out);
}

// The body runs in a child process that must exit with 0 after printing its findings to stderr for
// the pattern. The CRC starts at 1 and the consumed count at -1, so the zeros show that
// decode_member set both.
TEST_F(method_table_test, a_method_without_a_decoder_is_an_error_and_decodes_nothing) {
    EXPECT_EXIT(
        {
            std::FILE* in = stream_of("data");
            std::int64_t consumed = -1;
            std::uint16_t crc = 1;
            decode_member(decoder(), in, stdout, 4, 4, "d", method_lhd, &crc, &consumed);
            zorv_test::report_if_failed(decoder());
            std::fprintf(stderr, "crc %u consumed %lld read %ld status %d", crc, static_cast<long long>(consumed),
                         std::ftell(in), exit_status);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^Zorv: Error: unknown method 11\ncrc 0 consumed 0 read 0 status 1$");
}

}  // namespace
}  // namespace zorv
