/*
 * Checks how member bytes change between their on-disk form and their archive form. Input is
 * placed in an in-memory or temporary stream, passed through a copy or block call, and compared
 * with the expected bytes, counts and CRC. Storing and block reads use the encoder context;
 * extraction and block writes use the decoder context, and each context holds its own conversion
 * state. In text mode, counts and CRCs are those of the archive side in both directions, so a
 * stored result can be checked against its extraction. Failures end the process, so the tests for
 * them run in child processes.
 */
#include "codec/data_copy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/bitio.h"
#include "codec/codec.h"
#include "codec/context.h"
#include "codec_test_support.h"

namespace zorv {
namespace {

using zorv_test::contents_of;
using zorv_test::crc_of;
using zorv_test::stream_of;

// The copies through the fixture's contexts, as the commands make them (a
// failure is reported at once): stored data and the encoder's reads through
// the encoder context, expanded data through the decoder context.
class data_copy : public zorv_test::quiet_engine_test {
protected:
    std::int64_t copy_member_data(std::FILE* input, std::FILE* output, std::int64_t size, int flags,
                                  std::uint16_t* crc) {
        // Starts at -1, which no expectation here accepts, so a copy that never sets the count
        // fails the comparison.
        std::int64_t count = -1;
        zorv::copy_member_data(decoder(), input, output, size, flags, crc, &count);
        zorv_test::report_if_failed(decoder());
        return count;
    }
    std::size_t read_text_block(std::uint8_t* buffer, std::size_t length, std::FILE* stream) {
        // Hands over the encoder's own budget, so CRs inserted by the read can be seen afterwards
        // in bitio.original_count.
        return zorv::read_text_block(encoder(), buffer, length, stream, encoder().bitio.original_count);
    }
    std::size_t read_input_block(std::uint16_t* crc, std::uint8_t* buffer, std::size_t length, std::FILE* stream) {
        std::size_t n = zorv::read_input_block(encoder(), crc, buffer, length, stream);
        zorv_test::report_if_failed(encoder());
        return n;
    }
    void write_output_block(std::uint16_t* crc, const std::uint8_t* buffer, std::size_t length, std::FILE* stream) {
        zorv::write_output_block(decoder(), crc, buffer, length, stream);
        zorv_test::report_if_failed(decoder());
    }
    // Conversion state outlives a single call (an LF can be held back for the next read), so both
    // contexts are reset before block calls whose converted output is compared.
    void reset_text_state() {
        zorv::reset_text_state(encoder());
        zorv::reset_text_state(decoder());
    }

    // Stores bytes as store_member_data does; returns the archive side.
    std::string store(const std::string& bytes, std::int64_t* count = nullptr, std::uint16_t* crc = nullptr) {
        std::FILE* in = stream_of(bytes);
        std::FILE* out = std::tmpfile();
        std::int64_t original = -1;
        std::int64_t packed = -1;
        std::uint16_t sum = 0;
        store_member_data(encoder(), in, out, static_cast<std::int64_t>(bytes.size()), &original, &packed, &sum);
        zorv_test::report_if_failed(encoder());
        // Stored data is not compressed, so both sizes count the converted bytes: "a\nb\n" gives 6
        // and 6, not the 4 bytes on disk.
        EXPECT_EQ(original, packed);
        if (count != nullptr)
            *count = original;
        if (crc != nullptr)
            *crc = sum;
        std::string result = contents_of(out);
        std::fclose(in);
        std::fclose(out);
        return result;
    }

    // Extracts archive-side bytes as decode_member does for stored data.
    std::string extract(const std::string& bytes, std::uint16_t* crc = nullptr) {
        std::FILE* in = stream_of(bytes);
        std::FILE* out = std::tmpfile();
        std::uint16_t sum = 0;
        // The size passed and the count returned are both archive-side bytes. They match even when
        // conversion writes fewer: "a\r\nb\r\n" counts 6 though only 4 bytes reach the file.
        std::int64_t count =
            copy_member_data(in, out, static_cast<std::int64_t>(bytes.size()), convert_on_write, &sum);
        EXPECT_EQ(count, static_cast<std::int64_t>(bytes.size()));
        if (crc != nullptr)
            *crc = sum;
        std::string result = contents_of(out);
        std::fclose(in);
        std::fclose(out);
        return result;
    }
};

TEST_F(data_copy, size_zero_moves_nothing) {
    std::FILE* in = stream_of("abc");
    std::FILE* out = std::tmpfile();
    // A nonzero start shows that the copy sets the CRC itself: it must come back as 0 although no
    // byte was read.
    std::uint16_t crc = 0x5555;
    EXPECT_EQ(copy_member_data(in, out, 0, 0, &crc), 0);
    EXPECT_EQ(crc, 0);
    EXPECT_EQ(std::ftell(in), 0);
    EXPECT_EQ(contents_of(out), "");
    std::fclose(in);
    std::fclose(out);
}

TEST_F(data_copy, plain_copy_in_blocks_keeps_every_byte_and_the_crc) {
    std::string bytes;
    // Since 7 and 256 share no factor, 5000 steps pass through each byte value, CR, LF and 0x1A
    // included; a conversion applied by mistake would change the result.
    for (int i = 0; i < 5000; ++i)
        bytes.push_back(static_cast<char>(i * 7));
    bytes += "\r\n\x1A";
    // The copy has to stop at the given size, so "tail" must appear in neither the output nor the
    // CRC.
    std::FILE* in = stream_of(bytes + "tail");
    std::FILE* out = std::tmpfile();
    std::uint16_t crc = 0;
    // Without text mode the conversion flags are ignored.
    EXPECT_EQ(copy_member_data(in, out, static_cast<std::int64_t>(bytes.size()), convert_on_write, &crc),
              static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(contents_of(out), bytes);
    EXPECT_EQ(crc, crc_of(bytes));
    std::fclose(in);
    std::fclose(out);
}

// Output and CRC may both be null; the input still moves forward by the full size, which lets a
// caller skip over a member.
TEST_F(data_copy, copy_without_output_or_crc) {
    std::FILE* in = stream_of("0123456789");
    EXPECT_EQ(copy_member_data(in, nullptr, 10, 0, nullptr), 10);
    EXPECT_EQ(std::ftell(in), 10);
    std::fclose(in);
}

TEST_F(data_copy, text_mode_stores_cr_lf_and_extracts_lf) {
    options.text_mode = 1;
    std::int64_t count = 0;
    std::uint16_t crc = 0;
    std::string stored = store("a\nb\n", &count, &crc);
    EXPECT_EQ(stored, "a\r\nb\r\n");
    EXPECT_EQ(count, 6);
    EXPECT_EQ(crc, crc_of("a\r\nb\r\n"));
    std::uint16_t extract_crc = 0;
    EXPECT_EQ(extract(stored, &extract_crc), "a\nb\n");
    // The CRC is that of the archive side.
    EXPECT_EQ(extract_crc, crc);
}

struct text_case {
    // Also becomes the suffix of the test's name, so it must be unique within its suite and hold
    // only letters, digits and underscores.
    const char* label;
    int euc;
    std::string file;     // as on disk
    std::string archive;  // as stored in text mode
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a parameter instead
// of its raw bytes.
void PrintTo(const text_case& c, std::ostream* os) { *os << c.label; }

class text_conversion : public data_copy, public ::testing::WithParamInterface<text_case> {};

TEST_P(text_conversion, stores_as_archive_form) {
    options.text_mode = 1;
    options.euc_text = GetParam().euc;
    EXPECT_EQ(store(GetParam().file), GetParam().archive);
}

// The pairs follow the EUC-JP and Shift JIS layouts. For A4 A2, clearing the high bits gives 24
// 22; row 24 is even, so the trail is 22 + 7E = A0, and the lead is 81 + (24 - 21) / 2 = 82. Odd
// rows add 1F instead, plus one more from 7F up: B1 E0 gives 31 60, then 7F, then 80. Leads above
// 9F skip 40 further, so row DF lands on E0. An LF gains a CR even after an existing CR, but the
// LF right after a lone 8E passes unchanged.
INSTANTIATE_TEST_SUITE_P(
    cases, text_conversion,
    ::testing::Values(text_case{"cr_lf_grows", 0, "x\r\ny", "x\r\r\ny"},
                      text_case{"no_euc_leaves_high_bytes", 0, "\xA4\xA2\x8E\xB1", "\xA4\xA2\x8E\xB1"},
                      text_case{"euc_pair_to_sjis", 1, "\xA4\xA2", "\x82\xA0"},
                      text_case{"euc_odd_row", 1, "\xA1\xA1\xB1\xE0", "\x81\x40\x89\x80"},
                      text_case{"euc_high_rows", 1, "\xDF\xA1\xFE\xFE", "\xE0\x40\xEF\xFC"},
                      text_case{"katakana_single_shift", 1, "\x8E\xB1", "\xB1"},
                      text_case{"single_shift_without_cell", 1, "\x8E\x0Aq", "\x8E\x0Aq"},
                      text_case{"lead_without_trail", 1, "\xA4z\n", "\xA4z\r\n"},
                      text_case{"lead_at_the_end", 1, "ab\xA4", "ab\xA4"},
                      text_case{"euc_with_lines", 1, "\xA4\xA2\n\xA4\xA4\n", "\x82\xA0\r\n\x82\xA2\r\n"}),
    [](const auto& info) { return std::string(info.param.label); });

// The opposite direction to text_case: archive bytes go in, file bytes come out.
struct extract_case {
    const char* label;
    int euc;
    std::string archive;
    std::string file;
};

void PrintTo(const extract_case& c, std::ostream* os) { *os << c.label; }

class text_extraction : public data_copy, public ::testing::WithParamInterface<extract_case> {};

TEST_P(text_extraction, writes_the_file_form) {
    options.text_mode = 1;
    options.euc_text = GetParam().euc;
    EXPECT_EQ(extract(GetParam().archive), GetParam().file);
}

// Extraction is not an exact inverse of storing: each CR is dropped, not just those before an LF,
// so a file's own CRs do not survive text mode. A lead byte that ends the data is lost here, while
// storing keeps one; extract still expects it in the count, 3 for "ab\x82". The literal "a\x1A"
// "b\x1A" is split because b would otherwise be read as another hex digit of the escape.
INSTANTIATE_TEST_SUITE_P(
    cases, text_extraction,
    ::testing::Values(extract_case{"every_cr_dropped", 0, "x\r\r\ny\rz", "x\nyz"},
                      extract_case{"eof_marks_dropped", 0, "a\x1A" "b\x1A", "ab"},
                      extract_case{"sjis_pair_to_euc", 1, "\x82\xA0", "\xA4\xA2"},
                      extract_case{"sjis_odd_row", 1, "\x81\x40\x89\x80\xE0\x40\xEF\xFC", "\xA1\xA1\xB1\xE0\xDF\xA1\xFE\xFE"},
                      extract_case{"katakana_gets_single_shift", 1, "\xB1", "\x8E\xB1"},
                      extract_case{"lead_at_the_end_is_not_written", 1, "ab\x82", "ab"},
                      extract_case{"no_euc_leaves_high_bytes", 0, "\x82\xA0\xB1", "\x82\xA0\xB1"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(data_copy, every_euc_character_survives_a_round_trip) {
    options.text_mode = 1;
    options.euc_text = 1;
    std::string file;
    for (int c = 0xA1; c <= 0xFE; ++c) {
        for (int d = 0xA1; d <= 0xFE; ++d) {
            file.push_back(static_cast<char>(c));
            file.push_back(static_cast<char>(d));
        }
    }
    // Single-shift katakana take two bytes in EUC but one in Shift JIS.
    for (int k = 0xA1; k <= 0xDF; ++k) {
        file.push_back('\x8E');
        file.push_back(static_cast<char>(k));
    }
    std::string stored = store(file);
    // The 94 * 94 pairs keep their 17672 bytes, and each of the 63 katakana loses its 8E prefix:
    // 17798 bytes become 17735.
    EXPECT_EQ(stored.size(), file.size() - (0xDF - 0xA1 + 1));
    EXPECT_EQ(extract(stored), file);
}

TEST_F(data_copy, lf_after_the_last_cr_that_fits_comes_with_the_next_read) {
    options.text_mode = 1;
    reset_text_state();
    bit_stream& bitio = encoder().bitio;
    bitio.original_count = 10;
    std::FILE* in = stream_of("\n\n");
    std::uint8_t buffer[4] = {};
    // There is room only for the CR of the first line end; its LF has to wait for the next call.
    EXPECT_EQ(read_text_block(buffer, 1, in), 1u);
    EXPECT_EQ(buffer[0], '\r');
    // The held LF comes first, then the CR of the second line end, whose LF is held in turn.
    EXPECT_EQ(read_text_block(buffer, 2, in), 2u);
    EXPECT_EQ(buffer[0], '\n');
    EXPECT_EQ(buffer[1], '\r');
    // A read of length zero must not lose the held LF, which the next call delivers although the
    // stream has no more bytes.
    EXPECT_EQ(read_text_block(buffer, 0, in), 0u);
    EXPECT_EQ(read_text_block(buffer, 4, in), 1u);
    EXPECT_EQ(buffer[0], '\n');
    EXPECT_EQ(read_text_block(buffer, 4, in), 0u);
    // Each inserted CR raised the encoder's budget by one.
    EXPECT_EQ(bitio.original_count, 12);
    std::fclose(in);
}

TEST_F(data_copy, read_input_block_counts_after_conversion) {
    options.text_mode = 1;
    quiet = 0;
    reset_text_state();
    std::FILE* in = stream_of("ab\ncd");
    std::uint8_t buffer[16];
    std::uint16_t crc = 0;
    // With quiet off, opening the progress display prints; the capture keeps that out of the
    // test's own output.
    zorv_test::stdout_capture capture;
    progress_state& progress = encoder().progress;
    progress_open(progress, "f", 6, "Freezing", 1);
    EXPECT_EQ(read_input_block(&crc, buffer, sizeof buffer, in), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "ab\r\ncd");
    EXPECT_EQ(crc, crc_of("ab\r\ncd"));
    // Progress advances by the 6 converted bytes, the size given to progress_open, not by the 5
    // bytes on disk.
    EXPECT_EQ(progress.progress_done, 6);
    EXPECT_EQ(read_input_block(&crc, buffer, sizeof buffer, in), 0u);
    std::fclose(in);
}

// The CRC and the progress count still advance by the 5 bytes; only the write to the stream is
// left out.
TEST_F(data_copy, test_mode_counts_and_checks_but_writes_nothing) {
    options.test_only = 1;
    std::FILE* out = std::tmpfile();
    std::uint16_t crc = 0;
    const std::uint8_t bytes[] = {'h', 'e', 'l', 'l', 'o'};
    write_output_block(&crc, bytes, sizeof bytes, out);
    EXPECT_EQ(crc, crc_of("hello"));
    EXPECT_EQ(decoder().progress.progress_done, 5);
    EXPECT_EQ(contents_of(out), "");
    std::fclose(out);
}

TEST_F(data_copy, output_block_goes_through_text_conversion) {
    options.text_mode = 1;
    reset_text_state();
    std::FILE* out = std::tmpfile();
    std::uint16_t crc = 0;
    const std::string bytes = "one\r\ntwo\x1A";
    write_output_block(&crc, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out);
    // An empty block may come with a null buffer and a null stream, and it leaves the CRC as it
    // was.
    write_output_block(&crc, nullptr, 0, nullptr);
    EXPECT_EQ(contents_of(out), "one\ntwo");
    // The CRC covers the 9 bytes before conversion, though only 7 are written.
    EXPECT_EQ(crc, crc_of(bytes));
    std::fclose(out);
}

TEST_F(data_copy, short_input_is_a_read_error) {
    // With no output stream, the failure can only come from the input, which ends after 3 of the
    // 10 bytes asked for.
    EXPECT_EXIT(
        {
            std::FILE* in = stream_of("abc");
            copy_member_data(in, nullptr, 10, 0, nullptr);
        },
        ::testing::ExitedWithCode(1), "^Zorv: Fatal error: file read error\n$");
}

TEST_F(data_copy, failing_writes_are_fatal_with_their_own_messages) {
    // Each statement runs in its own child with its own streams.
    auto copy_to_read_only = [this](int flags) {
        std::FILE* in = stream_of("abc");
        // A stream opened for reading refuses writes, so the first output fails without needing a
        // full disk.
        copy_member_data(in, std::fopen("/dev/null", "r"), 3, flags, nullptr);
    };
    auto block_to_read_only = [this] {
        std::uint16_t crc = 0;
        const std::uint8_t bytes[] = {'x'};
        write_output_block(&crc, bytes, 1, std::fopen("/dev/null", "r"));
    };
    // The patterns are case-sensitive: "file" marks the member copy and "File" the block write,
    // which tells the two failure paths apart.
    EXPECT_EXIT(copy_to_read_only(0), ::testing::ExitedWithCode(1), "^Zorv: Fatal error: file write error");
    EXPECT_EXIT(block_to_read_only(), ::testing::ExitedWithCode(1), "^Zorv: Fatal error: File write error");
    // Both calls are repeated because converted output must report a failed write just as plain
    // output does.
    options.text_mode = 1;
    EXPECT_EXIT(copy_to_read_only(convert_on_write), ::testing::ExitedWithCode(1),
                "^Zorv: Fatal error: file write error");
    EXPECT_EXIT(block_to_read_only(), ::testing::ExitedWithCode(1), "^Zorv: Fatal error: File write error");
}

TEST_F(data_copy, store_restores_quiet_and_shows_no_marks) {
    quiet = 0;
    zorv_test::stdout_capture capture;
    progress_open(encoder().progress, "f", 3, "Freezing", 1);
    // Ends the first capture, so that the second holds only what store prints.
    std::string opened = capture.finish();
    zorv_test::stdout_capture second;
    EXPECT_EQ(store("abc"), "abc");
    EXPECT_EQ(second.finish(), "");
    EXPECT_EQ(settings.quiet, 0);
    EXPECT_FALSE(encoder().progress.silent);
    // Proves that progress output did reach a capture with quiet off, so the empty second capture
    // means that store was silent.
    EXPECT_FALSE(opened.empty());
}

}  // namespace
}  // namespace zorv
