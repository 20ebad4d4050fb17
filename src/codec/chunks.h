// Large members coded in chunks. A member of chunked_member_size bytes or
// more, compressed by a block Huffman method ("-lh5-" to "-lh7-"), is cut
// into chunks of member_chunk_size bytes of its data as stored (the last
// one shorter). Each chunk is coded on its own, with the dictionary primed
// by the bytes before it, and ends on a block boundary; the chunks' bit
// streams are joined in order into the member's packed data, each starting
// at the bit where the one before it ended. A chunk needs nothing of the
// chunks before it but their bytes, so that chunks may be coded on
// different contexts (and threads) at once and joined on one thread as
// they come; the bytes depend only on the member's data, the method and
// the parser, never on where or in what order the chunks were coded.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "codec/codec.h"

namespace zorv {

// The threads that an owner of contexts lets the chunks of its large members
// be coded on, beside the threads it codes members on (which may take from
// it too): a member's chunks take what is free when the member starts and
// give it back at its end. Owned by the owner; shared by its threads.
class thread_budget {
public:
    explicit thread_budget(int threads) : free_(threads > 0 ? threads : 0) {}
    thread_budget(const thread_budget&) = delete;
    thread_budget& operator=(const thread_budget&) = delete;

    // Takes up to most threads (at least 0) and returns how many.
    int take(int most) {
        int free = free_.load(std::memory_order_relaxed);
        int taken;
        do {
            taken = free < most ? free : most;
            if (taken <= 0)
                return 0;
        } while (!free_.compare_exchange_weak(free, free - taken, std::memory_order_relaxed));
        return taken;
    }
    void give(int count) { free_.fetch_add(count, std::memory_order_relaxed); }

private:
    std::atomic<int> free_;
};

// Members this large or larger are coded in chunks of this size.
constexpr std::int64_t chunked_member_size = std::int64_t{4} << 20;
constexpr std::size_t member_chunk_size = std::size_t{1} << 20;

// Whether encode_member codes a member of this size (the file's size as
// given) in chunks with the context's method.
bool codes_in_chunks(const encoder_context& context, std::int64_t size);

// One chunk to code.
struct chunk_input {
    // The member's bytes just before the chunk (none for its first chunk),
    // of which the last, up to one less than a dictionary (no match reaches
    // farther), prime the dictionary.
    const std::uint8_t* window = nullptr;
    std::size_t window_size = 0;
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;  // at least 1
    bool last = false;     // the chunk ends the member
    // Where the chunk starts in the member's packed data: after stream_bytes
    // whole bytes and start_bits bits (0 to 7) of the next one. Only the
    // last chunk's bits depend on it (the stream's last block takes the form
    // that the stream's end needs): any other chunk may be coded at 0 bytes
    // and 0 bits and joined wherever the chunk before it ends.
    std::int64_t stream_bytes = 0;
    int start_bits = 0;
};

// A chunk's bit stream, most significant bit first: the top start_bits bits
// of its first byte are not its own (they are zero, in place of the bits
// before the chunk), and of its last byte the top end_bits bits (1 to 8) are
// used, the rest zero.
struct chunk_stream {
    std::unique_ptr<std::uint8_t, block_release> bytes;
    std::size_t size = 0;
    std::size_t capacity = 0;
    int start_bits = 0;
    int end_bits = 8;

    void clear(int first_bits) {
        size = 0;
        start_bits = first_bits;
        end_bits = 8;
    }
    // Appends count bytes; false when there is not enough memory.
    bool append(const std::uint8_t* data, std::size_t count);
};

// Codes one chunk with the context's method, which the context settles at
// its first member or chunk as encode_member does; *stream gets the chunk's
// bit stream. The chunk is read from memory only: the context's text-mode
// reading state is left as it was. A method without blocks ("-lh1-", or
// storing) has no chunks: the run ends with no_encoder.
engine_status encode_chunk(encoder_context& context, const chunk_input& chunk, chunk_stream& stream);

// Joins chunk streams in member order into a member's packed data, written
// to output. Like the bit writer it writes no more than its limit, the
// budget of the member: bytes beyond it are dropped and overflow() is set,
// after which the member is stored instead.
class chunk_joiner {
public:
    chunk_joiner(std::FILE* output, std::int64_t limit) : output_(output), limit_(limit) {}
    chunk_joiner(const chunk_joiner&) = delete;
    chunk_joiner& operator=(const chunk_joiner&) = delete;

    // Where the next chunk starts: the whole bytes so far and the bits of
    // the byte after them (those of chunk_input).
    std::int64_t stream_bytes() const { return whole_; }
    int start_bits() const { return carry_bits_; }
    // The limit grows as text mode adds bytes to the member.
    void raise_limit(std::int64_t limit) { limit_ = limit > limit_ ? limit : limit_; }

    // Appends a chunk's stream at the current bit. Its start_bits may be
    // at most start_bits(): a stream coded at bit 0 is shifted into place a
    // word at a time, one coded at the current bit is joined as it is.
    // Returns ok or the status of the first failure.
    engine_status append(const chunk_stream& stream);
    // Writes the last byte begun, its free bits zero.
    engine_status finish();

    std::int64_t written() const { return written_; }
    bool overflow() const { return overflow_; }
    const engine_failure& failure() const { return failure_; }

private:
    // Writes count whole bytes of the member within the limit.
    void put(const std::uint8_t* data, std::size_t count);
    void fail(engine_status status, int error_number);

    std::FILE* output_;
    std::int64_t limit_;
    std::int64_t whole_ = 0;    // whole bytes of the member so far
    std::int64_t written_ = 0;  // of those, written (the others dropped at the limit)
    std::uint8_t carry_ = 0;    // the byte begun, its carry_bits_ top bits used
    int carry_bits_ = 0;
    bool overflow_ = false;
    engine_failure failure_;
    // The shifted bytes on their way out, taken at the first shift.
    std::unique_ptr<std::uint8_t, block_release> staging_;
};

}  // namespace zorv
