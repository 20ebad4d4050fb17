// Members coded in chunks: the joiner puts chunk streams together at every
// bit exactly, a chunk codes to the same bits on any context, in any order
// and (but the last) at any bit, each ends on a block boundary, and the
// chunks joined in member order expand to the member on both decoder paths.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/chunks.h"
#include "codec/context.h"
#include "codec/method_table.h"
#include "codec/slide.h"
#include "support/block_stream_reader.h"
#include "unit/codec_test_support.h"
#include "unit/sample_data.h"

namespace zorv {
namespace {

using zorv_test::contents_of;
using zorv_test::crc_of;
using zorv_test::stream_of;

// A chunk stream of the bits given as '0' and '1', after start_bits bits
// that are not its own.
chunk_stream stream_of_bits(const std::string& bits, int start_bits) {
    const std::size_t total = static_cast<std::size_t>(start_bits) + bits.size();
    std::vector<std::uint8_t> bytes((total + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1')
            bytes[(start_bits + i) / 8] |= static_cast<std::uint8_t>(0x80 >> ((start_bits + i) % 8));
    chunk_stream stream;
    stream.clear(start_bits);
    EXPECT_TRUE(stream.append(bytes.data(), bytes.size()));
    stream.end_bits = total % 8 == 0 ? 8 : static_cast<int>(total % 8);
    return stream;
}

// The bits of a stream that are its own, as '0' and '1'.
std::string own_bits(const chunk_stream& stream) {
    std::string bits;
    const std::size_t end = 8 * (stream.size - 1) + static_cast<std::size_t>(stream.end_bits);
    for (std::size_t i = static_cast<std::size_t>(stream.start_bits); i < end; ++i)
        bits += (stream.bytes.get()[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return bits;
}

std::string random_bits(zorv_test::sample_random& random, std::size_t n) {
    std::string bits(n, '0');
    for (char& bit : bits)
        bit = random.below(2) != 0 ? '1' : '0';
    return bits;
}

// The bits as bytes, padded with zero bits.
std::string packed_bits(const std::string& bits) {
    std::string bytes((bits.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1')
            bytes[i / 8] = static_cast<char>(bytes[i / 8] | (0x80 >> (i % 8)));
    return bytes;
}

TEST(chunk_joiner, joins_streams_at_every_bit_exactly) {
    zorv_test::sample_random random(1);
    // After a first stream of 1 to 16 bits (every bit of a byte begun, and
    // whole bytes), second streams that end at every bit of their last
    // byte, short and long (words, and more than the joiner writes at a
    // time), coded at bit 0 or at the bit where they are joined.
    const std::size_t lengths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 63, 64, 65, 8 * 72 + 5, 8 * 70000 + 3};
    for (std::size_t first_length = 1; first_length <= 16; ++first_length) {
        for (std::size_t second_length : lengths) {
            for (bool at_place : {false, true}) {
                SCOPED_TRACE(testing::Message() << first_length << " bits, then " << second_length
                                                << (at_place ? " coded in place" : " coded at bit 0"));
                const std::string first = random_bits(random, first_length);
                const std::string second = random_bits(random, second_length);
                const std::string third = random_bits(random, 11);
                std::FILE* out = std::tmpfile();
                chunk_joiner joiner(out, std::int64_t{1} << 40);
                ASSERT_EQ(joiner.append(stream_of_bits(first, 0)), engine_status::ok);
                EXPECT_EQ(joiner.stream_bytes(), static_cast<std::int64_t>(first_length / 8));
                EXPECT_EQ(joiner.start_bits(), static_cast<int>(first_length % 8));
                const int place = at_place ? joiner.start_bits() : 0;
                ASSERT_EQ(joiner.append(stream_of_bits(second, place)), engine_status::ok);
                ASSERT_EQ(joiner.append(stream_of_bits(third, 0)), engine_status::ok);
                ASSERT_EQ(joiner.finish(), engine_status::ok);
                const std::string expected = packed_bits(first + second + third);
                EXPECT_EQ(joiner.written(), static_cast<std::int64_t>(expected.size()));
                EXPECT_TRUE(contents_of(out) == expected);
                std::fclose(out);
            }
        }
    }
}

// As the bit writer does, the joiner writes up to its limit and no more.
TEST(chunk_joiner, stops_at_its_limit) {
    zorv_test::sample_random random(2);
    const std::string bits = random_bits(random, 100);  // 12 bytes and 4 bits
    for (const std::int64_t limit : {13, 12, 5}) {
        SCOPED_TRACE(limit);
        std::FILE* out = std::tmpfile();
        chunk_joiner joiner(out, limit);
        ASSERT_EQ(joiner.append(stream_of_bits(bits.substr(0, 3), 0)), engine_status::ok);
        ASSERT_EQ(joiner.append(stream_of_bits(bits.substr(3), 0)), engine_status::ok);
        ASSERT_EQ(joiner.finish(), engine_status::ok);
        EXPECT_EQ(joiner.overflow(), limit < 13);
        EXPECT_EQ(joiner.written(), std::min<std::int64_t>(limit, 13));
        EXPECT_TRUE(contents_of(out) == packed_bits(bits).substr(0, static_cast<std::size_t>(joiner.written())));
        std::fclose(out);
    }
}

class member_chunks : public zorv_test::quiet_engine_test {
protected:
    // A context that codes by method (with the optimal parser when best).
    static encoder_context_ptr coder(int method, bool best, engine_path path = engine_path::fast) {
        encoder_context_ptr context = create_encoder_context(path);
        common(*context).options.method = method;
        common(*context).options.best_parse = best;
        return context;
    }

    static std::size_t dictionary_of(int method) {
        return std::size_t{1} << method_table[static_cast<std::size_t>(method)].dictionary_bits;
    }

    // Chunk k of data cut into chunks of size bytes, primed with up to a
    // dictionary before it; the last one starts at its place.
    static chunk_input chunk_of(const std::string& data, std::size_t size, std::size_t k, std::size_t dictionary) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
        const std::size_t at = k * size;
        const std::size_t window = std::min(at, dictionary);
        const bool last = at + size >= data.size();
        return {bytes + at - window, window, bytes + at, std::min(size, data.size() - at), last, 0, 0};
    }

    static std::size_t chunk_count(const std::string& data, std::size_t size) { return (data.size() + size - 1) / size; }

    // A member coded chunk by chunk, each chunk on a fresh context.
    struct coded_alone {
        std::vector<chunk_stream> streams;
        std::int64_t last_bytes = 0;  // where the last chunk starts
        int last_bits = 0;
        std::string packed;  // the streams joined
    };
    static coded_alone code_alone(int method, bool best, const std::string& data, std::size_t size) {
        coded_alone coded;
        coded.streams.resize(chunk_count(data, size));
        std::FILE* out = std::tmpfile();
        chunk_joiner joiner(out, std::int64_t{1} << 40);
        for (std::size_t k = 0; k < coded.streams.size(); ++k) {
            encoder_context_ptr context = coder(method, best);
            chunk_input chunk = chunk_of(data, size, k, dictionary_of(method));
            if (chunk.last) {
                coded.last_bytes = chunk.stream_bytes = joiner.stream_bytes();
                coded.last_bits = chunk.start_bits = joiner.start_bits();
            }
            EXPECT_EQ(encode_chunk(*context, chunk, coded.streams[k]), engine_status::ok);
            EXPECT_EQ(joiner.append(coded.streams[k]), engine_status::ok);
        }
        EXPECT_EQ(joiner.finish(), engine_status::ok);
        coded.packed = contents_of(out);
        std::fclose(out);
        return coded;
    }

    static std::string expand(engine_path path, int method, const std::string& packed, std::size_t size,
                              std::uint16_t& crc) {
        decoder_context_ptr context = create_decoder_context(path);
        std::FILE* in = stream_of(packed);
        std::FILE* out = std::tmpfile();
        decode_job job{in, out, static_cast<std::int64_t>(size), static_cast<std::int64_t>(packed.size()), 0,
                       static_cast<std::uint16_t>(method_table[static_cast<std::size_t>(method)].dictionary_bits),
                       method};
        crc = slide_decode(*context, job);
        zorv_test::report_if_failed(*context);
        EXPECT_EQ(job.consumed, static_cast<std::int64_t>(packed.size()));
        std::string data = contents_of(out);
        std::fclose(in);
        std::fclose(out);
        return data;
    }
};

// What a chunk codes to depends on its bytes and the bytes before it only:
// not on the context (fresh, or one that coded another member and other
// chunks first, in any order), nor on the engine path, nor (but for the
// member's last chunk) on the bit it starts at. Each chunk ends on a block
// boundary, and the chunks joined in order expand to the member.
TEST_F(member_chunks, code_alike_anywhere_and_join_to_the_member) {
    // Five chunks of 90000 bytes and a short last one: runs, noise, copies
    // from near and far (beyond a chunk), and text.
    const std::string data = zorv_test::mixed_data(300000, 3) + zorv_test::text_data(160000, 4);
    const std::size_t size = 90000;
    const std::size_t count = chunk_count(data, size);
    const int position_code[][2] = {{14, 4}, {16, 5}, {17, 5}};
    for (bool best : {false, true}) {
        for (int method : {method_lh5, method_lh6, method_lh7}) {
            SCOPED_TRACE(testing::Message() << "method " << method << (best ? ", --best" : ""));
            const std::size_t dictionary = dictionary_of(method);
            const coded_alone coded = code_alone(method, best, data, size);
            const std::vector<chunk_stream>& alone = coded.streams;

            for (engine_path path : {engine_path::fast, engine_path::straightforward}) {
                // One context: another member first, then the chunks from
                // the last to the first, each but the last at a bit and
                // byte of its own.
                encoder_context_ptr context = coder(method, best, path);
                std::int64_t original = 0;
                std::int64_t written = 0;
                std::uint16_t crc = 0;
                char id[5];
                std::FILE* other_in = stream_of(zorv_test::noise_data(5000, 5) + zorv_test::text_data(70000, 6));
                std::FILE* other_out = std::tmpfile();
                ASSERT_EQ(encode_member(*context, other_in, other_out, 75000, &original, &written, "other", id, &crc),
                          engine_status::ok);
                std::fclose(other_in);
                std::fclose(other_out);
                for (std::size_t k = count; k-- > 0;) {
                    SCOPED_TRACE(testing::Message() << "chunk " << k << (path == engine_path::fast ? "" : ", straightforward"));
                    chunk_input chunk = chunk_of(data, size, k, dictionary);
                    if (chunk.last) {
                        chunk.stream_bytes = coded.last_bytes;
                        chunk.start_bits = coded.last_bits;
                    } else {
                        chunk.stream_bytes = static_cast<std::int64_t>(k);
                        chunk.start_bits = static_cast<int>(3 * k % 8);
                    }
                    chunk_stream stream;
                    ASSERT_EQ(encode_chunk(*context, chunk, stream), engine_status::ok);
                    EXPECT_EQ(stream.start_bits, chunk.start_bits);
                    EXPECT_TRUE(own_bits(stream) == own_bits(alone[k]));
                }
            }

            for (engine_path path : {engine_path::fast, engine_path::straightforward}) {
                std::uint16_t crc = 0;
                EXPECT_TRUE(expand(path, method, coded.packed, data.size(), crc) == data);
                EXPECT_EQ(crc, crc_of(data));
            }
            for (std::size_t k = 0; k + 1 < count; ++k) {
                // The chunk's stream holds its blocks and nothing more.
                const std::string bytes(reinterpret_cast<const char*>(alone[k].bytes.get()), alone[k].size);
                zorv_test::block_reader reader(bytes);
                zorv_test::read_stream(reader, size, position_code[method - method_lh5][0],
                                       position_code[method - method_lh5][1]);
                EXPECT_EQ(reader.position(), 8 * (alone[k].size - 1) + static_cast<std::size_t>(alone[k].end_bits))
                    << "chunk " << k;
            }
        }
    }
}

// A stream that writes through to another until that holds room bytes,
// and then fails as a full disk does, from then on (room < 0: the other
// stream itself).
class failing_after {
public:
    failing_after(std::FILE* to, long room) : to_(to), room_(room) {
        cookie_io_functions_t io{nullptr, write, nullptr, nullptr};
        stream_ = room < 0 ? to : ::fopencookie(this, "w", io);
        if (stream_ != to_)
            std::setvbuf(stream_, nullptr, _IONBF, 0);
    }
    ~failing_after() {
        if (stream_ != to_)
            std::fclose(stream_);
    }
    failing_after(const failing_after&) = delete;
    failing_after& operator=(const failing_after&) = delete;
    std::FILE* stream() const { return stream_; }

private:
    static ssize_t write(void* cookie, const char* bytes, std::size_t size) {
        auto* self = static_cast<failing_after*>(cookie);
        if (static_cast<long>(size) > self->room_) {
            self->room_ = 0;  // full from now on
            errno = ENOSPC;
            return -1;
        }
        self->room_ -= static_cast<long>(size);
        return static_cast<ssize_t>(std::fwrite(bytes, 1, size, self->to_));
    }
    std::FILE* to_;
    long room_;
    std::FILE* stream_;
};

// A large member whose chunks are coded on threads of a budget gives the
// bytes, sizes and CRC of one coded on the calling thread alone, whatever
// the threads the budget holds, in text mode too (whose budget of bytes
// grows as the member is read) and for data that does not pay, with the
// same progress line, also when the output fails midway; the threads go
// back to the budget. (Named for the thread tests, which the thread
// sanitizer runs.)
class engine_threads_chunks : public member_chunks {};

TEST_F(engine_threads_chunks, chunks_on_threads_code_as_on_one) {
    struct member_case {
        const char* what;
        std::string data;
        bool text;
    };
    std::string lines;
    while (lines.size() < 5 * member_chunk_size + 12345)
        lines += zorv_test::text_data(3000, static_cast<std::uint32_t>(lines.size())) + "\n";
    const member_case cases[] = {
        {"mixed", zorv_test::mixed_data(5 * member_chunk_size + 777, 21), false},
        {"text mode", lines, true},
        {"noise", zorv_test::noise_data(4 * member_chunk_size + 1, 22), false},
    };
    struct coded {
        std::string packed;
        std::string lines;  // the progress line
        std::int64_t original = 0;
        std::int64_t written = 0;
        std::uint16_t crc = 0;
        engine_status status = engine_status::ok;
    };
    // The member coded into an output that fails once it holds more than
    // room bytes (or never), its progress line drawn.
    auto code = [](const member_case& c, int method, thread_budget* threads, long room = -1) {
        encoder_context_ptr context = coder(method, false);
        common(*context).options.text_mode = c.text;
        common(*context).options.chunk_threads = threads;
        std::FILE* lines = std::tmpfile();
        common(*context).progress.out = lines;
        common(*context).progress.stdout_is_tty = 0;
        std::FILE* in = stream_of(c.data);
        std::FILE* out = std::tmpfile();
        coded result;
        {
            failing_after failing(out, room);
            char id[5];
            result.status = encode_member(*context, in, failing.stream(), static_cast<std::int64_t>(c.data.size()),
                                          &result.original, &result.written, "large", id, &result.crc);
            std::fflush(failing.stream());
        }
        result.packed = contents_of(out);
        result.lines = contents_of(lines);
        std::fclose(in);
        std::fclose(out);
        std::fclose(lines);
        return result;
    };
    for (const member_case& c : cases) {
        for (int method : {method_lh5, method_lh7}) {
            SCOPED_TRACE(testing::Message() << c.what << ", method " << method);
            const coded alone = code(c, method, nullptr);
            ASSERT_EQ(alone.status, engine_status::ok);
            for (int count : {0, 1, 3, 15}) {
                thread_budget threads(count);
                const coded shared = code(c, method, &threads);
                EXPECT_EQ(shared.status, alone.status);
                EXPECT_TRUE(shared.packed == alone.packed) << count << " threads";
                EXPECT_EQ(shared.original, alone.original);
                EXPECT_EQ(shared.written, alone.written);
                EXPECT_EQ(shared.crc, alone.crc);
                EXPECT_EQ(shared.lines, alone.lines);
                EXPECT_EQ(threads.take(count + 1), count);
            }
            // An output that fails midway stops both at the same mark.
            const coded cut_alone = code(c, method, nullptr, 1 << 20);
            thread_budget threads(7);
            const coded cut_shared = code(c, method, &threads, 1 << 20);
            EXPECT_EQ(cut_shared.status, cut_alone.status);
            EXPECT_EQ(cut_shared.lines, cut_alone.lines);
            EXPECT_TRUE(cut_shared.packed == cut_alone.packed);
        }
    }
}

// Storing, and "-lh1-", whose stream has no blocks, code no chunks.
TEST_F(member_chunks, only_block_methods_have_chunks) {
    const std::string data = zorv_test::text_data(20000, 7);
    for (int method : {method_lh0, method_lh1}) {
        encoder_context_ptr context = coder(method, false);
        chunk_stream stream;
        EXPECT_EQ(encode_chunk(*context, chunk_of(data, data.size(), 0, 4096), stream), engine_status::no_encoder);
        EXPECT_FALSE(codes_in_chunks(*context, chunked_member_size));
    }
}

}  // namespace
}  // namespace zorv
