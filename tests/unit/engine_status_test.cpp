// The entry points give their failures back: the status, the message the
// commands report for it and the error number that came with it. The engine
// itself prints nothing on standard error and does not end the process, and
// a context that failed codes the next member as a fresh one would.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "codec/context.h"
#include "cli/settings.h"
#include "unit/block_streams.h"
#include "unit/codec_test_support.h"
#include "unit/sample_data.h"

namespace zorv {
namespace {

using zorv_test::block_writer;
using zorv_test::contents_of;
using zorv_test::crc_of;
using zorv_test::lengths_of;
using zorv_test::stream_of;

// The text is built in a local array and returned as a std::string, whose copy outlives the array
// and compares by content, not by address.
std::string text_of(const engine_failure& failure) {
    char text[128];
    engine_failure_text(failure, text, sizeof text);
    return text;
}

// A stream the engine cannot write to.
std::FILE* read_only_stream() { return std::fopen("/dev/null", "r"); }

// A "-lh5-" member of data, with its packed size.
std::string compressed_lh5(const std::string& data) {
    encoder_context_ptr context = create_encoder_context();
    zorv_test::configured(*context);
    setup_encoder(*context, method_lh5);
    std::FILE* in = stream_of(data);
    std::FILE* out = std::tmpfile();
    encode_job job{in, out, static_cast<std::int64_t>(data.size()), 0};
    slide_encode(*context, job);
    // Read before the close, since a std::tmpfile file is deleted when its stream closes.
    std::string packed = contents_of(out);
    std::fclose(in);
    std::fclose(out);
    return packed;
}

// A "-lh3-" block of one symbol, given as its value: three lengths of 1,
// then the value in 9 bits.
std::string lh3_single_symbol(unsigned value) {
    // For value 300 the stream is 16 bits of block size 1, then 1 0000 three times, then 300 in 9
    // bits: 16 + 15 + 9 = 40 bits, exactly 5 bytes. Nothing follows the value, so the decoder has
    // to refuse it before it needs a position code.
    zorv_test::bit_builder b;
    b.bits(16, 1);
    for (int i = 0; i < 3; ++i)
        b.bits(1, 1).bits(4, 0);
    return b.bits(9, value).bytes();
}

// The tests built on this fixture reuse one context for several members, which is how they check
// that a failure does not carry over into the next one.
class engine_status_test : public zorv_test::quiet_engine_test {
protected:
    // What one decode gave back; output stays empty when the caller supplied the output stream.
    struct decoded {
        engine_status status;
        std::string output;
        std::uint16_t crc;
    };

    // Decodes a member with the fixture's decoder context; output to a
    // temporary file, or to `output` when given.
    decoded decode(int method, const std::string& packed, std::int64_t original, std::int64_t packed_size = -1,
                   std::FILE* output = nullptr) {
        // A negative packed_size stands for the real length of packed. An explicit figure can
        // claim more or fewer bytes than the stream holds.
        std::FILE* in = stream_of(packed);
        std::FILE* out = output != nullptr ? output : std::tmpfile();
        decoded d{};
        std::int64_t consumed = 0;
        d.status = decode_member(decoder(), in, out, original,
                                 packed_size < 0 ? static_cast<std::int64_t>(packed.size()) : packed_size, "member",
                                 method, &d.crc, &consumed);
        // Only the temporary file is read back, and this has to come before the closes below,
        // which delete it.
        if (output == nullptr)
            d.output = contents_of(out);
        // Both streams are closed here, a passed-in output too, so the caller hands it over and
        // must not use it again.
        std::fclose(in);
        std::fclose(out);
        return d;
    }
};

// Each damaged member is followed by an intact one on the same decoder, so every pass checks both
// the reported failure and the recovery from it.
TEST_F(engine_status_test, damaged_and_short_members_come_back_as_failures) {
    const std::string data = zorv_test::text_data(40000, 5);
    const std::string packed = compressed_lh5(data);
    // A literal-and-length code whose value is out of range, and one whose
    // lengths do not fill the code space.
    block_writer out_of_range(method_lh5);
    // After the block size of 10, a count of 0 in 5 bits means that a single value, here 0, stands
    // for the whole first code. The 9-bit count of 0 does the same for the literal-and-length
    // code, whose 510 symbols are 0 to 509, so 510 is one past the end.
    out_of_range.bits().bits(16, 10).bits(5, 0).bits(5, 0).bits(9, 0).bits(9, 510);
    block_writer overfull(method_lh5);
    // Each 1-bit code takes half of the code space, so three of them claim 3/2 of it.
    overfull.head(10, zorv_test::lengths_of(510, {{'a', 1}, {'b', 1}, {'c', 1}}));
    struct failing_case {
        const char* label;
        int method;
        std::string packed;
        std::int64_t original;
        std::int64_t packed_size;
        engine_status status;
        const char* text;
    };
    // The claimed size decides between the stream failures. Half the stream with the full size
    // claimed runs dry inside the member, which is short_input; the whole stream with half the
    // size claimed is read past the claim, which is past_packed_data. In the -lz5- case the flag
    // byte 0xFF announces eight literals, but the 4 claimed bytes leave room for three of the 10
    // wanted. That string is written in two pieces because a hex escape takes in all hex digits
    // after it, and a, b and c are hex digits.
    const std::vector<failing_case> cases = {
        {"code value out of range", method_lh5, out_of_range.bytes(), 10, -1, engine_status::bad_table_a,
         "Bad table (case a)"},
        {"over-full code", method_lh5, overfull.bytes(), 10, -1, engine_status::bad_table_b,
         "make_table(): Bad table (case b)"},
        {"stream ends inside the member", method_lh5, packed.substr(0, packed.size() / 2),
         static_cast<std::int64_t>(data.size()), static_cast<std::int64_t>(packed.size()),
         engine_status::short_input, "cannot read stream"},
        {"-lh3- single symbol out of range", method_lh3, lh3_single_symbol(300), 5, -1, engine_status::bad_table,
         "Bad table"},
        {"stored member cut short", method_lh0, "abc", 10, 10, engine_status::read_failed, "file read error"},
        {"directory method", method_lhd, "", 0, 0, engine_status::no_decoder, "unknown method 11"},
        {"codes past the packed size", method_lh5, packed, static_cast<std::int64_t>(data.size()),
         static_cast<std::int64_t>(packed.size()) / 2, engine_status::past_packed_data,
         "Packed data ends before the member does: \"member\""},
        {"-lz5- byte past the packed size", method_lz5, "\xFF" "abc", 10, 4, engine_status::past_packed_data,
         "Packed data ends before the member does: \"member\""},
        {"stored member claiming more than it holds", method_lh0, "abcdef", 10, 6,
         engine_status::past_packed_data, "Packed data ends before the member does: \"member\""},
    };
    for (const failing_case& c : cases) {
        SCOPED_TRACE(c.label);
        // The capture has to be open before the decode; reading it back closes it, so it is opened
        // anew for each case.
        testing::internal::CaptureStderr();
        const decoded d = decode(c.method, c.packed, c.original, c.packed_size);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(d.status, c.status);
        // The failure is read before the next decode, since a member that succeeds leaves the
        // context with no failure recorded.
        EXPECT_EQ(text_of(common(decoder()).failure), c.text);
        // A stream that merely ends is no failure of the system.
        if (c.status == engine_status::short_input || c.status == engine_status::read_failed) {
            EXPECT_EQ(common(decoder()).failure.error_number, 0);
        }

        // The same context expands the next member afterwards.
        const decoded good = decode(method_lh5, packed, static_cast<std::int64_t>(data.size()));
        EXPECT_EQ(good.status, engine_status::ok);
        // Compared as a bool so that a mismatch does not print two strings of 40000 bytes.
        EXPECT_TRUE(good.output == data);
        EXPECT_FALSE(common(decoder()).failed());
    }
}

TEST_F(engine_status_test, failed_writes_come_back_with_their_error_number) {
    const std::string data = zorv_test::text_data(20000, 6);
    const std::string packed = compressed_lh5(data);
    // The two methods reach the output by different paths, -lh5- with expanded data and -lh0- as a
    // plain copy, each with a status of its own.
    for (int method : {method_lh5, method_lh0}) {
        SCOPED_TRACE(method);
        // A stored member is its data unchanged, so the -lh0- pass needs no encoder.
        const std::string& member = method == method_lh5 ? packed : data;
        testing::internal::CaptureStderr();
        const decoded d = decode(method, member, static_cast<std::int64_t>(data.size()), -1, read_only_stream());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(d.status, method == method_lh5 ? engine_status::output_write_failed
                                                 : engine_status::copy_write_failed);
        // The two messages differ only in the case of their first letter, so the exact comparison
        // is what tells them apart.
        EXPECT_EQ(text_of(common(decoder()).failure), method == method_lh5 ? "File write error" : "file write error");
        // A write to a stream opened only for reading fails with EBADF, and that number has to be
        // kept in the failure itself.
        EXPECT_EQ(common(decoder()).failure.error_number, EBADF);
    }
}

TEST_F(engine_status_test, encoder_failures_come_back_and_the_context_codes_on) {
    const std::string data = zorv_test::text_data(30000, 7);
    // encode_member is given no method as an argument; it takes the one set in options.
    options.method = method_lh5;
    // Runs one member through the fixture's encoder. The caller closes both streams; the sizes, id
    // and CRC are needed by the call but not checked here.
    auto encode = [this, &data](std::FILE* in, std::FILE* out, std::string* packed) {
        std::int64_t original = 0;
        std::int64_t written = 0;
        char id[5];
        std::uint16_t crc = 0;
        engine_status status = encode_member(encoder(), in, out, static_cast<std::int64_t>(data.size()), &original,
                                             &written, "member", id, &crc);
        // The failing runs pass null, as their output is of no interest.
        if (packed != nullptr)
            *packed = contents_of(out);
        return status;
    };

    // One capture spans both failing runs and is read after the second.
    testing::internal::CaptureStderr();
    std::FILE* in = stream_of(data);
    std::FILE* out = read_only_stream();
    EXPECT_EQ(encode(in, out, nullptr), engine_status::code_write_failed);
    std::fclose(in);
    std::fclose(out);
    EXPECT_EQ(text_of(common(encoder()).failure), "Write error in bitio(putcode)");
    EXPECT_EQ(common(encoder()).failure.error_number, EBADF);

    // A file that cannot be read.
    in = std::fopen("/dev/null", "w");
    // The output is writable this time, so the failure has to come from the read.
    out = std::tmpfile();
    EXPECT_EQ(encode(in, out, nullptr), engine_status::read_failed);
    std::fclose(in);
    std::fclose(out);
    EXPECT_EQ(text_of(common(encoder()).failure), "file read error");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // The context compresses the next file as a fresh one does.
    in = stream_of(data);
    out = std::tmpfile();
    std::string packed;
    EXPECT_EQ(encode(in, out, &packed), engine_status::ok);
    std::fclose(in);
    std::fclose(out);
    // compressed_lh5 makes a new context on each call, so equal bytes mean that the two failures
    // above did not affect this one's output.
    EXPECT_TRUE(packed == compressed_lh5(data));
}

TEST_F(engine_status_test, a_method_without_an_encoder_is_settled_again_next_time) {
    options.method = method_lh2;
    std::FILE* in = stream_of("abc");
    std::FILE* out = std::tmpfile();
    std::int64_t original = 0;
    std::int64_t written = 0;
    char id[5];
    std::uint16_t crc = 0;
    // The failed call must not tie the encoder to -lh2-: the second call uses the same context and
    // has to pick up the changed method.
    EXPECT_EQ(encode_member(encoder(), in, out, 3, &original, &written, "member", id, &crc), engine_status::no_encoder);
    EXPECT_EQ(text_of(common(encoder()).failure), "unknown method 2");
    EXPECT_EQ(engine_status_report(engine_status::no_encoder), failure_report::error_ending_run);

    options.method = method_lh5;
    // Back to the start, so that the second call gets all 3 bytes whatever the first one read.
    std::rewind(in);
    EXPECT_EQ(encode_member(encoder(), in, out, 3, &original, &written, "member", id, &crc), engine_status::ok);
    // The id is five characters without a terminator, so its length is given.
    EXPECT_EQ(std::string(id, 5), "-lh5-");
    // The CRC is that of the uncompressed bytes, not of the packed ones.
    EXPECT_EQ(crc, crc_of("abc"));
    std::fclose(in);
    std::fclose(out);
}

TEST_F(engine_status_test, each_failure_is_reported_as_the_commands_always_did) {
    struct report_case {
        engine_status status;
        failure_report report;
    };
    // The missing-encoder and missing-decoder statuses share the text "unknown method" but not the
    // report: of the two, only no_encoder is error_ending_run.
    const report_case cases[] = {
        {engine_status::bad_table, failure_report::error_ending_run},
        {engine_status::bad_table_a, failure_report::error_ending_run},
        {engine_status::bad_table_b, failure_report::error_ending_run},
        {engine_status::no_encoder, failure_report::error_ending_run},
        {engine_status::no_decoder, failure_report::error},
        {engine_status::short_input, failure_report::fatal},
        {engine_status::code_write_failed, failure_report::fatal},
        {engine_status::read_failed, failure_report::fatal},
        {engine_status::output_write_failed, failure_report::fatal},
        {engine_status::copy_write_failed, failure_report::fatal},
        {engine_status::unusable_dictionary, failure_report::fatal},
        {engine_status::out_of_memory, failure_report::fatal},
    };
    for (const report_case& c : cases)
        EXPECT_EQ(engine_status_report(c.status), c.report) << static_cast<int>(c.status);
    // The fields are status, error number and value; the value supplies the figure in the text,
    // here 16384.
    EXPECT_EQ(text_of({engine_status::unusable_dictionary, 0, 16384}), "Cannot use 16384 bytes dictionary");
    EXPECT_EQ(text_of({engine_status::out_of_memory, ENOMEM, 0}), "Not enough memory");
    // EXPECT_EXIT runs the call in a child process, because it ends the run. The system's text for
    // ENOMEM follows the message here, though engine_failure_text above leaves it out.
    EXPECT_EXIT(report_engine_failure(program_reports(), {engine_status::out_of_memory, ENOMEM, 0}),
                ::testing::ExitedWithCode(1), "^Zorv: Fatal error: Not enough memory: Cannot allocate memory\n$");
    // With error number 0 no system text follows the message. The prefix is Error instead of Fatal
    // error, yet the exit status is 1 as well.
    EXPECT_EXIT(report_engine_failure(program_reports(), {engine_status::bad_table, 0, 0}),
                ::testing::ExitedWithCode(1), "^Zorv: Error: Bad table\n$");
}

}  // namespace
}  // namespace zorv
