/*
 * Checks the engine's bit reader and bit writer against byte strings worked out by hand. One
 * fixture feeds a temporary stream to the decoder context, the other collects the encoder
 * context's output in one. Both work directly on the context's bit_stream, whose stream and counts
 * are set before the coder is started. Their wrappers pass each engine call's outcome to
 * report_if_failed, so a failure ends the process with a message that the exit tests can match.
 * The last test joins both sides by reading back what was written.
 */
#include "codec/bitio.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec_test_support.h"

namespace zorv {
namespace {

using zorv_test::contents_of;
using zorv_test::stream_of;

class bit_reader : public zorv_test::engine_test {
protected:
    // The stream and packed size must be in place first: start_bit_reader already fills the 16-bit
    // window from them. `packed` may differ from the length of `bytes`, to model a member followed
    // by other data or one cut short.
    void start(const std::string& bytes, std::int64_t packed) {
        input_ = stream_of(bytes);
        bitio.coder_input = input_;
        bitio.packed_count = packed;
        start_bit_reader(decoder());
        zorv_test::report_if_failed(decoder());
    }
    // As a caller of the engine: a failure is reported at once.
    std::uint16_t take_bits(int n) {
        std::uint16_t value = zorv::take_bits(decoder(), n);
        zorv_test::report_if_failed(decoder());
        return value;
    }
    long bytes_read() const { return std::ftell(input_); }
    // Packed bytes the bit reader has taken.
    std::int64_t packed_taken() { return decoder().packed.size - bitio.packed_count; }
    void TearDown() override {
        // EXPECT_EXIT runs its statement in a child process, so in the parent of such a test
        // start() was never called and there is no stream to close.
        if (input_ != nullptr)
            std::fclose(input_);
        engine_test::TearDown();
    }
    std::FILE* input_ = nullptr;
    bit_stream& bitio = decoder().bitio;
};

TEST_F(bit_reader, packed_size_zero_reads_nothing_and_yields_zero_bits) {
    start("\xFF\xFF", 0);
    EXPECT_EQ(bitio.bit_buffer, 0);
    EXPECT_EQ(bytes_read(), 0);
    EXPECT_EQ(take_bits(16), 0);
    EXPECT_EQ(take_bits(7), 0);
    EXPECT_EQ(bytes_read(), 0);
}

// The one byte lands in bits 15 to 8 and zeros fill the rest: B7 gives 0xB700.
TEST_F(bit_reader, packed_size_one_fills_the_high_half_only) {
    start("\xB7\xFF", 1);
    EXPECT_EQ(bitio.bit_buffer, 0xB700);
    EXPECT_EQ(bitio.pending_count, 0);
    EXPECT_EQ(bytes_read(), 1);
    EXPECT_EQ(bitio.packed_count, 0);
    // The bytes past the packed size stay unread.
    EXPECT_EQ(take_bits(16), 0xB700);
    EXPECT_EQ(bytes_read(), 1);
}

// Starting takes two of the five bytes, which leaves a packed count of 3. The last refill has only
// 9A left and pads it to 0x9A00; a width of 0 leaves the window alone.
TEST_F(bit_reader, take_16_returns_the_window_and_refills_it) {
    start("\x12\x34\x56\x78\x9A", 5);
    EXPECT_EQ(bitio.bit_buffer, 0x1234);
    EXPECT_EQ(bitio.packed_count, 3);
    EXPECT_EQ(take_bits(16), 0x1234);
    EXPECT_EQ(bitio.bit_buffer, 0x5678);
    EXPECT_EQ(take_bits(0), 0);
    EXPECT_EQ(bitio.bit_buffer, 0x5678);
    EXPECT_EQ(take_bits(16), 0x5678);
    EXPECT_EQ(bitio.bit_buffer, 0x9A00);
}

// The widths add up to 88 bits over 72 bits of data. The 12 bits at offset 68 are thus the last
// four, 1010, and eight zeros, 0xA00, and the final 8 bits are zero.
TEST_F(bit_reader, mixed_widths_read_one_most_significant_first_bit_string) {
    const std::string bytes = "\xA5\x3C\xF0\x0F\x96\x69\xC3\x3C\x5A";
    auto bit_at = [&](std::size_t i) -> unsigned {
        if (i / 8 >= bytes.size())
            return 0;
        return (static_cast<unsigned char>(bytes[i / 8]) >> (7 - i % 8)) & 1;
    };
    start(bytes, static_cast<std::int64_t>(bytes.size()));
    std::size_t offset = 0;
    const std::vector<int> widths = {3, 5, 9, 16, 1, 3, 5, 9, 16, 1, 12, 8};
    for (int n : widths) {
        unsigned expected = 0;
        for (int k = 0; k < n; ++k)
            expected = (expected << 1) | bit_at(offset + static_cast<std::size_t>(k));
        EXPECT_EQ(take_bits(n), expected) << "at bit " << offset << ", width " << n;
        offset += static_cast<std::size_t>(n);
        // The bit reader takes no more than the window plus one byte ahead
        // of the consumer; the stream is read ahead within the member only.
        EXPECT_LE(static_cast<std::size_t>(packed_taken()) * 8, std::max<std::size_t>(offset + 16 + 8, 16));
        EXPECT_LE(static_cast<std::size_t>(bytes_read()), bytes.size());
    }
}

// Five bytes are promised but two exist. Unlike reading past the packed size, which yields zeros,
// running out of stream within it is an error.
TEST_F(bit_reader, input_ending_before_the_packed_size_is_fatal) {
    EXPECT_EXIT(
        {
            start("\x01\x02", 5);
            take_bits(16);
            take_bits(16);
        },
        ::testing::ExitedWithCode(1), "^Zorv: Fatal error: cannot read stream\n$");
}

class bit_writer : public zorv_test::engine_test {
protected:
    void SetUp() override {
        engine_test::SetUp();
        output_ = std::tmpfile();
        bitio.coder_output = output_;
        bitio.packed_count = 0;
        // The budget of output bytes, far above what these tests write unless one lowers it.
        bitio.original_count = 1000;
        bitio.output_overflow = false;
        start_bit_writer(encoder());
    }
    void TearDown() override {
        std::fclose(output_);
        engine_test::TearDown();
    }
    // As a caller of the engine: a failure is reported at once.
    void putcode(int n, std::uint16_t code) {
        // The qualified name is needed: the member hides the engine's function and would call
        // itself.
        zorv::putcode(encoder(), n, code);
        zorv_test::report_if_failed(encoder());
    }
    void put_low_bits(int n, unsigned value) {
        zorv::put_low_bits(encoder(), n, value);
        zorv_test::report_if_failed(encoder());
    }
    void flush_bit_writer() {
        zorv::flush_bit_writer(encoder());
        zorv_test::report_if_failed(encoder());
    }
    // Flushing brings completed bytes to the file but leaves a partial byte pending, so tests that
    // want it written first add 7 zero bits.
    std::string written() {
        flush_bit_writer();
        return contents_of(output_);
    }
    std::FILE* output_ = nullptr;
    bit_stream& bitio = encoder().bitio;
};

// The bits 101 and seven zeros make ten: A0 is complete and the last two zeros stay pending.
TEST_F(bit_writer, three_bits_and_the_flush_make_one_byte) {
    put_low_bits(1, 1);
    put_low_bits(1, 0);
    put_low_bits(1, 1);
    put_low_bits(7, 0);
    EXPECT_EQ(written(), "\xA0");
    EXPECT_EQ(bitio.packed_count, 1);
}

TEST_F(bit_writer, flush_with_nothing_pending_writes_nothing) {
    putcode(16, 0xBEEF);
    put_low_bits(7, 0);
    EXPECT_EQ(written(), "\xBE\xEF");
}

// putcode takes its code from the top of the 16 bits, so 0xF000 with width 4 writes 1111. After F1
// 23 the nibble 4 waits as 0x40. The writer's pending_count is the room left in that byte: 8 when
// empty, 4 here.
TEST_F(bit_writer, whole_codes_cross_byte_boundaries) {
    putcode(16, 0xABCD);
    EXPECT_EQ(written(), "\xAB\xCD");
    EXPECT_EQ(bitio.pending_count, 8);
    putcode(4, 0xF000);
    putcode(16, 0x1234);
    EXPECT_EQ(written(), "\xAB\xCD\xF1\x23");
    EXPECT_EQ(bitio.pending_byte, 0x40);
    EXPECT_EQ(bitio.pending_count, 4);
}

TEST_F(bit_writer, low_bits_drop_what_lies_above_the_width) {
    put_low_bits(4, 0x1F);  // only 1111
    put_low_bits(0, 0xFFFF);
    put_low_bits(12, 0xABC);
    put_low_bits(16, 0x8001);
    EXPECT_EQ(written(), "\xFA\xBC\x80\x01");
}

// Filling the budget exactly is no overflow; the third byte raises the flag and is not counted in
// packed_count.
TEST_F(bit_writer, bytes_past_the_budget_are_dropped_and_flagged) {
    bitio.original_count = 2;
    putcode(16, 0x1122);
    EXPECT_FALSE(bitio.output_overflow);
    putcode(8, 0x3300);
    EXPECT_EQ(written(), "\x11\x22");
    EXPECT_EQ(bitio.packed_count, 2);
    EXPECT_TRUE(bitio.output_overflow);
}

// Writes to a stream opened for reading fail. The stream is replaced in the child process only, so
// TearDown still closes the temporary file.
TEST_F(bit_writer, write_failure_is_fatal) {
    EXPECT_EXIT(
        {
            std::FILE* read_only = std::fopen("/dev/null", "r");
            bitio.coder_output = read_only;
            putcode(16, 0x1234);
            flush_bit_writer();
            std::fflush(read_only);
        },
        ::testing::ExitedWithCode(1), "^Zorv: Fatal error: Write error in bitio\\(putcode\\)");
}

TEST_F(bit_writer, written_bits_read_back_unchanged) {
    const std::vector<std::pair<int, unsigned>> codes = {{3, 5}, {9, 0x1A5}, {16, 0xFFFF}, {1, 0}, {13, 0x1234},
                                                         {7, 0x55}, {16, 0}, {2, 3}, {11, 0x7FF}};
    for (auto [n, v] : codes)
        put_low_bits(n, v);
    // The codes take 78 bits; seven more complete the tenth byte, whatever the alignment, and the
    // reader stops before the padding.
    put_low_bits(7, 0);
    std::string bytes = written();
    std::FILE* input = stream_of(bytes);
    decoder().bitio.coder_input = input;
    decoder().bitio.packed_count = static_cast<std::int64_t>(bytes.size());
    start_bit_reader(decoder());
    for (auto [n, v] : codes)
        EXPECT_EQ(zorv::take_bits(decoder(), n), v) << "width " << n;
    std::fclose(input);
}

}  // namespace
}  // namespace zorv
