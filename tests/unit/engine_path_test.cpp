// The regression guard of the engine's fast paths: on a table of inputs,
// every decoder and every encoder gives the same bytes under the fast paths
// as under the straightforward ones (the context's engine_path), including
// damaged data, short streams, codes that go on past the packed size,
// messages and the point at which a run stops. Each decoding runs in a child process,
// since the fatal paths end the process.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/bitio.h"
#include "codec/codec.h"
#include "codec/context.h"
#include "codec/huffman_tables.h"
#include "codec/method_table.h"
#include "codec/slide.h"
#include "frontend/settings.h"
#include "codec/coders.h"
#include "unit/block_streams.h"
#include "unit/codec_test_support.h"
#include "unit/sample_data.h"

namespace zorv {
namespace {

using zorv_test::bit_builder;
using zorv_test::block_writer;
using zorv_test::contents_of;
using zorv_test::stream_of;

// Bytes before the member's data and after it in the input stream: the
// decoder must start past the first and never reach the second.
const std::string lead = "HEAD:";
const std::string trailer = "NEXT HEADER, NOT MEMBER DATA";

struct run_options {
    bool through_pipe = false;
    bool show_progress = false;
    bool text_mode = false;
    bool test_only = false;
    bool broken_archive = false;
    bool dump_lzss = false;
};

struct decode_case {
    std::string label;
    int method;
    std::string stream;        // what the input holds after the lead
    std::int64_t original;     // the member's original size
    std::int64_t packed;       // the member's packed size
    bool stream_has_trailer;   // the trailer follows the stream
    run_options options;
};

// Everything a decoding shows: exit status, both standard streams, the
// bytes written, and, when it returned, the CRC, the packed bytes it says
// it read and the bytes it really took from the input.
struct decode_outcome {
    int status = -1;
    std::string errors;
    std::string printed;
    std::string output;
    bool returned = false;
    std::uint16_t crc = 0;
    std::int64_t consumed = -1;
    std::int64_t taken = -1;
};

std::string temporary_path(const char* tag) {
    std::string path = std::string(::testing::TempDir()) + "zorv-engine-" + tag + "-XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd < 0)
        std::abort();
    ::close(fd);
    return path;
}

std::string file_contents(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "";
    std::string text = contents_of(f);
    std::fclose(f);
    return text;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// The child's side: decode the member, then report what it returned and how
// far into the input it went (what is left is read to the end, so that a
// pipe shows it too).
[[noreturn]] void decode_in_child(const decode_case& c, bool straightforward, std::FILE* in,
                                  const std::string& data_path, const std::string& result_path) {
    decoder_context_ptr context =
        create_decoder_context(straightforward ? engine_path::straightforward : engine_path::fast);
    settings.quiet = c.options.show_progress ? 0 : 1;
    settings.text_mode = c.options.text_mode;
    settings.test_only = c.options.test_only;
    settings.extract_broken_archive = c.options.broken_archive;
    settings.dump_lzss = c.options.dump_lzss;
    std::FILE* out = std::fopen(data_path.c_str(), "wb");
    char skipped[8];
    if (std::fread(skipped, 1, lead.size(), in) != lead.size())
        std::_Exit(90);
    std::int64_t consumed = -1;
    std::uint16_t crc = 0;
    decode_member(*context, in, out, c.original, c.packed, "member", c.method, &crc, &consumed);
    // As the commands do: a failure is reported at once and ends the run.
    zorv_test::report_if_failed(*context);
    std::int64_t rest = 0;
    for (int ch; (ch = std::getc(in)) != EOF;)
        ++rest;
    std::int64_t total = static_cast<std::int64_t>(c.stream.size() + (c.stream_has_trailer ? trailer.size() : 0));
    std::FILE* result = std::fopen(result_path.c_str(), "w");
    std::fprintf(result, "%u %lld %lld", crc, static_cast<long long>(consumed), static_cast<long long>(total - rest));
    std::fclose(result);
    std::exit(0);
}

decode_outcome decode(const decode_case& c, bool straightforward) {
    const std::string input = lead + c.stream + (c.stream_has_trailer ? trailer : "");
    const std::string input_path = temporary_path("input");
    const std::string data_path = temporary_path("data");
    const std::string printed_path = temporary_path("printed");
    const std::string errors_path = temporary_path("errors");
    const std::string result_path = temporary_path("result");
    write_file(input_path, input);
    std::remove(result_path.c_str());

    int pipe_ends[2] = {-1, -1};
    if (c.options.through_pipe && ::pipe(pipe_ends) != 0)
        std::abort();
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        int printed = ::open(printed_path.c_str(), O_WRONLY | O_TRUNC);
        int errors = ::open(errors_path.c_str(), O_WRONLY | O_TRUNC);
        ::dup2(printed, STDOUT_FILENO);
        ::dup2(errors, STDERR_FILENO);
        std::FILE* in;
        if (c.options.through_pipe) {
            ::close(pipe_ends[1]);
            in = ::fdopen(pipe_ends[0], "rb");
        } else {
            in = std::fopen(input_path.c_str(), "rb");
        }
        decode_in_child(c, straightforward, in, data_path, result_path);
    }
    if (c.options.through_pipe) {
        // The child may stop reading early: a broken pipe is no failure here.
        struct sigaction ignore = {}, saved = {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &saved);
        ::close(pipe_ends[0]);
        std::size_t sent = 0;
        while (sent < input.size()) {
            ssize_t n = ::write(pipe_ends[1], input.data() + sent, input.size() - sent);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(pipe_ends[1]);
        ::sigaction(SIGPIPE, &saved, nullptr);
    }
    int status = 0;
    ::waitpid(child, &status, 0);

    decode_outcome o;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.errors = file_contents(errors_path);
    o.printed = file_contents(printed_path);
    o.output = file_contents(data_path);
    std::string result = file_contents(result_path);
    unsigned crc = 0;
    long long consumed = 0;
    long long taken = 0;
    if (!result.empty() && std::sscanf(result.c_str(), "%u %lld %lld", &crc, &consumed, &taken) == 3) {
        o.returned = true;
        o.crc = static_cast<std::uint16_t>(crc);
        o.consumed = consumed;
        o.taken = taken;
    }
    for (const auto* path : {&input_path, &data_path, &printed_path, &errors_path, &result_path})
        std::remove(path->c_str());
    return o;
}

// ------------------------------------------------------------ inputs

// A compressed stream of data: with the encoder of method, or for "-lh4-"
// the block Huffman encoder over a 4096-byte dictionary.
std::string compress(int method, const std::string& data) {
    encoder_context_ptr context = create_encoder_context();
    coding_parameters& coding = context->coding;
    setup_encoder(*context, method == method_lh4 ? method_lh5 : method);
    if (method == method_lh4) {
        coding.dictionary_bits = 12;
        coding.dictionary_size = 4096;
        coding.window_size = static_cast<std::uint32_t>(2 * coding.dictionary_size + coding.longest_match);
    }
    std::FILE* in = stream_of(data);
    std::FILE* out = std::tmpfile();
    // A budget beyond the size: the whole stream, even of noise.
    encode_job job{in, out, static_cast<std::int64_t>(data.size()) * 2 + 100, 0};
    slide_encode(*context, job);
    std::string stream = contents_of(out);
    std::fclose(in);
    std::fclose(out);
    return stream;
}

std::string with_flipped_byte(std::string s, std::size_t at) {
    if (!s.empty())
        s[at % s.size()] = static_cast<char>(s[at % s.size()] ^ 0x5A);
    return s;
}

// Code lengths of a random code over n symbols, from random counts: a few
// symbols or many, counts alike or far apart, so that codes of 1 to 16 bits
// come out. Fewer than two symbols give all lengths 0 (no used symbol).
std::vector<int> random_code(int n, zorv_test::sample_random& r) {
    std::vector<std::uint16_t> counts(static_cast<std::size_t>(2 * n - 1), 0);
    const std::uint32_t used = 1 + r.below(static_cast<std::uint32_t>(n));
    const std::uint32_t spread = r.below(14);
    std::uint32_t total = 0;
    for (std::uint32_t k = 0; k < used && total < 60000; ++k) {
        const auto count = static_cast<std::uint16_t>(1 + r.below(1u << r.below(spread + 1)));
        auto& slot = counts[r.below(static_cast<std::uint32_t>(n))];
        if (slot == 0) {
            slot = count;
            total += count;
        }
    }
    std::vector<std::uint8_t> lengths(static_cast<std::size_t>(n));
    std::vector<std::uint16_t> codes(static_cast<std::size_t>(n));
    encoder_context_ptr context = create_encoder_context();
    block_huffman::build_huffman_code(*context, n, counts.data(), lengths.data(), codes.data());
    return {lengths.begin(), lengths.end()};
}

// Code lengths of a random code in which literals take nearly all of the
// code space, as in data that has few matches: random counts for a few of
// the literals or for all of them, and a few match lengths with a count
// of a four-hundredth of theirs.
std::vector<int> mostly_literals_code(zorv_test::sample_random& r) {
    std::vector<std::uint16_t> counts(static_cast<std::size_t>(2 * literal_symbols - 1), 0);
    const std::uint32_t used = 2 + r.below(255);
    const std::uint32_t spread = r.below(12);
    std::uint32_t total = 0;
    for (std::uint32_t k = 0; k < used; ++k) {
        auto& slot = counts[r.below(256)];
        if (slot == 0) {
            slot = static_cast<std::uint16_t>(1 + r.below(1u << r.below(spread + 1)));
            total += slot;
        }
    }
    for (std::uint32_t k = 1 + r.below(8); k > 0; --k)
        counts[256 + r.below(literal_symbols - 256)] = static_cast<std::uint16_t>(1 + total / 400);
    std::vector<std::uint8_t> lengths(static_cast<std::size_t>(literal_symbols));
    std::vector<std::uint16_t> codes(static_cast<std::size_t>(literal_symbols));
    encoder_context_ptr context = create_encoder_context();
    block_huffman::build_huffman_code(*context, literal_symbols, counts.data(), lengths.data(), codes.data());
    return {lengths.begin(), lengths.end()};
}

struct block_stream {
    std::string label;
    int method;
    std::string stream;
};

// Block headers with random codes, and the ones whose codes have no used
// symbol (one value for every symbol, or tables left as the block before
// made them), each followed by noise as its symbols.
std::vector<block_stream> hand_made_block_streams() {
    std::vector<block_stream> streams;
    const int methods[] = {method_lh4, method_lh5, method_lh6, method_lh7};
    const auto position_symbols = block_writer::position_code_size;
    const auto count_bits = block_writer::position_count_bits;
    // Seeds 25 to 32 are those of "-lhx-". From seed 33 on the codes are
    // of mostly literals, which the fast loop takes two literals a lookup
    // where their codes are short enough (41 and 42 "-lhx-").
    for (std::uint32_t seed = 1; seed <= 42; ++seed) {
        zorv_test::sample_random r(seed);
        const bool mostly_literals = seed > 32;
        const int method = (seed > 24 && seed <= 32) || seed > 40 ? int{method_lhx} : methods[seed % 4];
        const std::vector<int> literal = mostly_literals ? mostly_literals_code(r) : random_code(literal_symbols, r);
        const std::vector<int> position = random_code(position_symbols(method), r);
        block_writer w(method);
        // A block size of 0 stands for 65536.
        w.block(seed % 5 == 0 ? 0 : (mostly_literals ? 4096 : 2000) + r.below(60000), literal, position);
        streams.push_back({std::string(method_table[static_cast<std::size_t>(method)].id) +
                               (mostly_literals ? " mostly literals " : " random codes ") + std::to_string(seed),
                           method, w.bytes() + zorv_test::noise_data(300000, 100 + seed)});
    }
    // Blocks of a few thousand symbols and less, which the fast loop takes
    // one symbol per lookup, with random codes too; noise makes the blocks
    // after them.
    for (std::uint32_t seed = 25; seed <= 36; ++seed) {
        zorv_test::sample_random r(seed);
        const int method = methods[seed % 4];
        const std::vector<int> literal = random_code(literal_symbols, r);
        const std::vector<int> position = random_code(position_symbols(method), r);
        block_writer w(method);
        w.block(1 + r.below(4200), literal, position);
        streams.push_back({std::string(method_table[static_cast<std::size_t>(method)].id) + " small block " +
                               std::to_string(seed),
                           method, w.bytes() + zorv_test::noise_data(100000, 100 + seed)});
    }
    // A literal-and-length code with match lengths of codes of 1 to 6 bits.
    const std::vector<int> lengths_first = zorv_test::lengths_of(
        literal_symbols, {{'a', 6}, {256, 1}, {257, 2}, {258, 3}, {259, 4}, {260, 5}, {300, 6}});
    for (int method : {method_lh4, method_lh5, method_lh6, method_lh7, method_lhx}) {
        const std::string id = method_table[static_cast<std::size_t>(method)].id;
        const std::string noise = zorv_test::noise_data(200000, 200 + static_cast<std::uint32_t>(method));
        // Position lengths sent with a count but all 0: the table keeps
        // what the code-length code left in it, and the codes take no bits.
        block_writer left_over(method);
        left_over.head(60000, lengths_first);
        left_over.bits().bits(count_bits(method), 3).bits(3, 0).bits(3, 0).bits(3, 0);
        streams.push_back({id + " position table left from the code-length code", method,
                           left_over.bytes() + noise});
        // The position code as one value for every symbol.
        block_writer one_position(method);
        one_position.head(60000, lengths_first);
        one_position.bits().bits(count_bits(method), 0).bits(count_bits(method), 5);
        streams.push_back({id + " one position value", method, one_position.bytes() + noise});
        // The literal-and-length code as one match length, and as one literal.
        const std::vector<int> four_positions = zorv_test::lengths_of(
            static_cast<std::size_t>(position_symbols(method)), {{0, 2}, {1, 2}, {2, 2}, {5, 2}});
        for (std::uint32_t value : {300u, std::uint32_t{'q'}}) {
            block_writer one_symbol(method);
            one_symbol.bits().bits(16, 50000).bits(5, 0).bits(5, 0).bits(9, 0).bits(9, value);
            one_symbol.small_lengths(four_positions, count_bits(method), -1);
            streams.push_back({id + " one literal-and-length value " + std::to_string(value), method,
                               one_symbol.bytes() + noise});
        }
        // A literal-and-length code sent with a count but all lengths 0: the
        // table is the one of the block before.
        block_writer second(method);
        second.block(3, zorv_test::lengths_of(literal_symbols, {{'a', 1}, {256, 2}, {257, 2}}),
                     zorv_test::lengths_of(static_cast<std::size_t>(position_symbols(method)), {{0, 1}, {3, 1}}));
        second.literals("a").match(3, 1).match(4, 5);
        second.bits().bits(16, 40000);
        second.small_lengths(zorv_test::default_length_code, 5, 3);
        second.bits().bits(9, 5);
        for (int i = 0; i < 5; ++i)
            second.bits().bits(4, 0);  // code-length symbol 0: one zero length
        second.small_lengths(four_positions, count_bits(method), -1);
        streams.push_back({id + " literal table left from the block before", method, second.bytes() + noise});
    }
    return streams;
}

std::vector<decode_case> decode_cases() {
    std::vector<decode_case> cases;
    const std::vector<std::pair<const char*, std::string>> inputs = {
        {"text", zorv_test::text_data(30000, 31)},
        {"mixed", zorv_test::mixed_data(150000, 32)},
        {"noise", zorv_test::noise_data(3000, 33)},
        {"runs", std::string(20000, '\0') + zorv_test::mixed_data(5000, 34) + std::string(9000, 'x')},
        {"lines", "a\nb\r\nc\x1a" + zorv_test::text_data(5000, 35)},
        {"skewed", zorv_test::skewed_data(40000, 36)},
    };
    auto add = [&](std::string label, int method, std::string stream, std::int64_t original, std::int64_t packed,
                   bool trailer_follows = true, run_options options = {}) {
        cases.push_back({std::move(label), method, std::move(stream), original, packed, trailer_follows, options});
    };

    // A whole stream of original bytes, and the stream changed in the ways
    // that damaged archives are.
    auto add_variants = [&](const std::string& label, int method, const std::string& s, std::int64_t original) {
        const auto size = static_cast<std::int64_t>(s.size());
        add(label + " whole", method, s, original, size);
        add(label + " through a pipe", method, s, original, size, true, {.through_pipe = true});
        add(label + " packed size cut in half: codes go on past it", method, s, original, size / 2);
        add(label + " packed size 3", method, s, original, 3);
        add(label + " stream ends early", method, s.substr(0, s.size() / 2), original, size, false);
        add(label + " stream ends early, through a pipe", method, s.substr(0, s.size() / 2), original, size,
            false, {.through_pipe = true});
        add(label + " stream ends after 1 byte", method, s.substr(0, 1), original, size, false);
        add(label + " stream ends 1 byte early", method, s.substr(0, s.size() - 1), original, size, false);
        add(label + " damaged near the start", method, with_flipped_byte(s, 7), original, size);
        add(label + " damaged in the middle", method, with_flipped_byte(s, s.size() / 3), original, size);
        add(label + " longer original size", method, s, original + 70000, size);
        // A decompression bomb: a few packed bytes that claim 2 GiB.
        add(label + " 16 packed bytes claiming 2 GiB", method, s.substr(0, 16), 0x7FFFFFFF, 16);
        // Past the last block, noise read as further blocks: a bad
        // table after the pieces written so far, mostly.
        for (std::uint32_t seed : {1u, 2u, 3u})
            add(label + " followed by noise " + std::to_string(seed), method,
                s + zorv_test::noise_data(3000, 80 + seed), original + 50000, size + 3000);
        add(label + " with progress", method, s, original, size, true, {.show_progress = true});
        add(label + " text mode", method, s, original, size, true, {.text_mode = true});
        add(label + " testing", method, s, original, size, true, {.show_progress = true, .test_only = true});
        add(label + " broken-archive dictionary", method, s, original, size, true, {.broken_archive = true});
    };

    // Streams of the encoders.
    for (int method : {method_lh1, method_lh4, method_lh5, method_lh6, method_lh7}) {
        for (const auto& [name, data] : inputs)
            add_variants(std::string(method_table[static_cast<std::size_t>(method)].id) + " " + name, method,
                         compress(method, data), static_cast<std::int64_t>(data.size()));
        // A stream read with a dictionary other than its own: distances
        // beyond the dictionary and codes that do not fit.
        const std::string s = compress(method, inputs[1].second);
        for (int other : {method_lh4, method_lh5, method_lh6, method_lh7, method_lhx}) {
            if (other != method)
                add(std::string(method_table[static_cast<std::size_t>(method)].id) + " mixed read as " +
                        method_table[static_cast<std::size_t>(other)].id,
                    other, s, static_cast<std::int64_t>(inputs[1].second.size()),
                    static_cast<std::int64_t>(s.size()));
        }
        add(std::string(method_table[static_cast<std::size_t>(method)].id) + " traced", method,
            compress(method, inputs[0].second.substr(0, 3000)), 3000,
            static_cast<std::int64_t>(compress(method, inputs[0].second.substr(0, 3000)).size()), true,
            {.dump_lzss = true});
    }

    // A hand-made "-lhx-" stream of distances up to 1 MiB, and the same read
    // as "-lh7-".
    const zorv_test::expanded_stream far = zorv_test::long_distance_stream(9);
    add_variants("-lhx- long distances", method_lhx, far.packed, static_cast<std::int64_t>(far.expanded.size()));
    add("-lhx- long distances read as -lh7-", method_lh7, far.packed, static_cast<std::int64_t>(far.expanded.size()),
        static_cast<std::int64_t>(far.packed.size()));
    const zorv_test::expanded_stream small_blocks = zorv_test::long_distance_stream(11, 3000);
    add_variants("-lhx- long distances in small blocks", method_lhx, small_blocks.packed,
                 static_cast<std::int64_t>(small_blocks.expanded.size()));

    // Hand-made block Huffman streams, whose symbols are noise: every entry
    // of the decoder's tables is reached, for codes of every shape.
    for (const auto& [label, method, stream] : hand_made_block_streams()) {
        const auto size = static_cast<std::int64_t>(stream.size());
        add(label, method, stream, 3000000, size);
        add(label + ", the block ending the member", method, stream, 70000, size);
    }

    // Noise as the packed data of every method, the older ones included:
    // whatever it decodes to, or wherever it stops, both paths agree.
    for (int method : {method_lh0, method_lh1, method_lh2, method_lh3, method_lh4, method_lh5, method_lh6, method_lh7,
                       method_lzs, method_lz5, method_lz4, method_pm0, method_pm2, method_lhx}) {
        const std::string label = method_table[static_cast<std::size_t>(method)].id;
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            const std::string noise = zorv_test::noise_data(2000 + 1500 * seed, 40 + seed);
            const auto size = static_cast<std::int64_t>(noise.size());
            add(label + " noise " + std::to_string(seed), method, noise, 3 * size, size);
            add(label + " noise " + std::to_string(seed) + " ending early", method, noise, 3 * size, size + 500,
                false);
        }
        const std::string noise = zorv_test::noise_data(9000, 50);
        add(label + " noise through a pipe", method, noise, 20000, 9000, true, {.through_pipe = true});
        add(label + " noise in text mode", method, noise, 20000, 9000, true, {.text_mode = true});
        add(label + " noise with progress", method, noise, 20000, 9000, true, {.show_progress = true});
        add(label + " noise traced", method, noise.substr(0, 300), 600, 300, true, {.dump_lzss = true});
        add(label + " empty member", method, noise.substr(0, 40), 0, 40);
        add(label + " 16 bytes of noise claiming 2 GiB", method, noise.substr(0, 16), 0x7FFFFFFF, 16);
        add(label + " nothing packed", method, "", 5000, 0);
    }
    return cases;
}

class engine_paths : public zorv_test::engine_test {};

TEST_F(engine_paths, every_decoder_gives_the_same_bytes_and_stops_at_the_same_point) {
    int stopped = 0;
    int short_input = 0;
    int bad_table = 0;
    int past_data = 0;
    for (const decode_case& c : decode_cases()) {
        SCOPED_TRACE(c.label);
        const decode_outcome plain = decode(c, true);
        const decode_outcome fast = decode(c, false);
        EXPECT_EQ(fast.status, plain.status);
        EXPECT_EQ(fast.errors, plain.errors);
        EXPECT_TRUE(fast.printed == plain.printed) << "standard output differs";
        EXPECT_TRUE(fast.output == plain.output) << "output differs: " << fast.output.size() << " against "
                                                 << plain.output.size() << " bytes";
        EXPECT_EQ(fast.returned, plain.returned);
        if (fast.returned && plain.returned) {
            EXPECT_EQ(fast.crc, plain.crc);
            // Read ahead or not, nothing past the member's packed data is
            // taken, and the count says where the stream stands.
            for (const decode_outcome* o : {&plain, &fast}) {
                EXPECT_LE(o->consumed, c.packed);
                EXPECT_EQ(o->taken, o->consumed);
            }
        }
        stopped += plain.status != 0;
        short_input += plain.errors.find("cannot read stream") != std::string::npos;
        bad_table += plain.errors.find("Bad table") != std::string::npos;
        past_data += plain.errors.find("Packed data ends before the member does") != std::string::npos;
    }
    // The table does reach the paths it is meant to compare.
    EXPECT_GT(stopped, 0);
    EXPECT_GT(short_input, 0);
    EXPECT_GT(bad_table, 0);
    EXPECT_GT(past_data, 0);
}

// Output goes out a dictionary at a time, so that is where the point at which
// a short stream stops shows. For streams that end at every byte around the
// lengths at which one more piece comes out, both paths write the same.
TEST_F(engine_paths, streams_ending_around_each_piece_stop_alike) {
    const std::string data = zorv_test::mixed_data(40000, 71);
    struct stream_of_method {
        int method;
        std::string stream;
        std::size_t original;
    };
    std::vector<stream_of_method> streams;
    for (int method : {method_lh1, method_lh4, method_lh5, method_lh6, method_lh7})
        streams.push_back({method, compress(method, data), data.size()});
    // The pieces of "-lhx-" are 1 MiB.
    const zorv_test::expanded_stream far = zorv_test::long_distance_stream(10);
    streams.push_back({method_lhx, far.packed, far.expanded.size()});
    for (const stream_of_method& entry : streams) {
        const int method = entry.method;
        const std::string& s = entry.stream;
        const std::size_t original = entry.original;
        const std::string label = method_table[static_cast<std::size_t>(method)].id;
        auto ending_after = [&](std::size_t length) {
            return decode_case{label + " ending after " + std::to_string(length), method, s.substr(0, length),
                               static_cast<std::int64_t>(original), static_cast<std::int64_t>(s.size()), false,
                               {}};
        };
        const std::size_t piece = std::size_t{1} << method_table[static_cast<std::size_t>(method)].dictionary_bits;
        for (std::size_t pieces = 1; pieces * piece < original && pieces <= 3; ++pieces) {
            // The shortest stream whose straightforward run writes that many
            // pieces.
            std::size_t low = 1;
            std::size_t high = s.size();
            while (low < high) {
                std::size_t middle = (low + high) / 2;
                if (decode(ending_after(middle), true).output.size() >= pieces * piece)
                    high = middle;
                else
                    low = middle + 1;
            }
            for (std::size_t length = low > 2 ? low - 2 : 1; length <= low + 1 && length < s.size(); ++length) {
                const decode_case c = ending_after(length);
                SCOPED_TRACE(c.label);
                const decode_outcome plain = decode(c, true);
                const decode_outcome fast = decode(c, false);
                EXPECT_EQ(fast.status, plain.status);
                EXPECT_EQ(fast.errors, plain.errors);
                EXPECT_EQ(fast.output.size(), plain.output.size());
                EXPECT_TRUE(fast.output == plain.output);
            }
        }
    }
}

// ------------------------------------------------------------ encoders

struct encode_outcome {
    std::string bytes;
    std::uint16_t crc;
    std::int64_t consumed;
    std::int64_t packed;
    bool overflow;
    std::int64_t budget;
};

encode_outcome encode(bool straightforward, int method, const std::string& data, std::int64_t budget,
                      bool text_mode) {
    encoder_context_ptr context =
        create_encoder_context(straightforward ? engine_path::straightforward : engine_path::fast);
    const bit_stream& bitio = context->bitio;
    settings.text_mode = text_mode;
    setup_encoder(*context, method);
    std::FILE* in = stream_of(data);
    std::FILE* out = std::tmpfile();
    encode_job job{in, out, budget, 0};
    encode_outcome o;
    o.crc = slide_encode(*context, job);
    o.bytes = contents_of(out);
    o.consumed = job.original_size;
    o.packed = job.packed_size;
    o.overflow = bitio.output_overflow;
    o.budget = bitio.original_count;
    std::fclose(in);
    std::fclose(out);
    return o;
}

TEST_F(engine_paths, every_encoder_writes_the_same_bytes_and_stops_at_the_same_point) {
    settings.quiet = 1;
    const std::vector<std::pair<const char*, std::string>> inputs = {
        {"text", zorv_test::text_data(120000, 61)},
        {"mixed", zorv_test::mixed_data(300000, 62)},
        {"crowded prefix", zorv_test::crowded_prefix_data(50000, 63)},
        {"noise", zorv_test::noise_data(30000, 64)},
        // Short chains over several slides of the largest dictionary.
        {"long noise", zorv_test::noise_data(200000, 66)},
        {"runs", std::string(70000, 'a') + zorv_test::mixed_data(20000, 65) + std::string(140000, '\0')},
        {"short", "abcabcabcab"},
        {"one byte", "z"},
    };
    for (int method : {method_lh1, method_lh5, method_lh6, method_lh7}) {
        for (const auto& [name, data] : inputs) {
            const auto size = static_cast<std::int64_t>(data.size());
            // The file's own budget, a budget that stops the run part way,
            // and text mode, whose line ends move the budget while it runs.
            const std::vector<std::pair<std::int64_t, bool>> runs = {
                {size, false}, {size / 3, false}, {size, true}, {size / 2, true}};
            for (auto [budget, text_mode] : runs) {
                SCOPED_TRACE(::testing::Message() << method_table[static_cast<std::size_t>(method)].id << " " << name
                                                  << ", budget " << budget << (text_mode ? ", text mode" : ""));
                const encode_outcome plain = encode(true, method, data, budget, text_mode);
                const encode_outcome fast = encode(false, method, data, budget, text_mode);
                EXPECT_TRUE(fast.bytes == plain.bytes) << "compressed bytes differ";
                EXPECT_EQ(fast.crc, plain.crc);
                EXPECT_EQ(fast.consumed, plain.consumed);
                EXPECT_EQ(fast.packed, plain.packed);
                EXPECT_EQ(fast.overflow, plain.overflow);
                EXPECT_EQ(fast.budget, plain.budget);
            }
        }
    }
}

}  // namespace
}  // namespace zorv
