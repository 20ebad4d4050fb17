// The encoder rows of the method table, and the set-up of a compression run:
// parameters of the chosen method and the buffers of the match finder and
// the block coder, allocated once per context and kept for its life.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "codec/bitio.h"
#include "codec/chunks.h"
#include "codec/coders.h"
#include "codec/context.h"
#include "codec/data_copy.h"
#include "codec/method_table.h"
#include "codec/slide.h"

namespace zorv {

// Prepares a context for one compression method and gives the encoding loops one view of their
// job, be it a whole file or a chunk held in memory. setup_encoder settles the coding parameters
// and buffers that the rest relies on. For each job, start_job_writer resets the bit writer's
// counts before data is taken through job_input, and end_job_stream closes the stream and measures
// it against the count it began with. A null job.chunk selects the one-stream path throughout;
// otherwise input and earlier history come from the chunk's memory.
const std::array<encoder_row, 2> encoder_table = {{
    {emit_adaptive_token, start_lh1_encoding, finish_lh1_encoding},
    {block_huffman::emit_token, block_huffman::start_encoding, block_huffman::finish_encoding},
}};

namespace {

struct encoder_choice {
    int method;
    // Tied to the order of the rows there: moving a row means changing this index in every choice
    // that uses it.
    int row;  // of encoder_table
    std::uint16_t longest_match;
    std::uint16_t dictionary_bits;
};
constexpr std::array<encoder_choice, 4> encoder_choices = {{
    {method_lh1, 0, 60, 12},
    {method_lh5, 1, 256, 13},
    {method_lh6, 1, 256, 15},
    {method_lh7, 1, 256, 16},
}};

}  // namespace

// Returns the method, or -1 with the run stopped when the method has no row or memory runs out.
// Buffer sizes come from fixed capacities and not from the method, so a later call with another
// method changes the parameters and keeps the buffers.
int setup_encoder(encoder_context& context, int method) {
    const encoder_choice* choice = nullptr;
    for (const auto& c : encoder_choices)
        if (c.method == method)
            choice = &c;
    if (choice == nullptr) {
        stop_run(context, engine_status::no_encoder, 0, method);
        return -1;
    }
    coding_parameters& coding = context.coding;
    coding.encoder = encoder_table[static_cast<std::size_t>(choice->row)];
    coding.longest_match = choice->longest_match;
    coding.dictionary_bits = choice->dictionary_bits;
    coding.dictionary_size = std::int64_t{1} << choice->dictionary_bits;
    // Two dictionaries and one longest match: for lh5, 2 * 8192 + 256 = 16640 bytes.
    coding.window_size = static_cast<std::uint32_t>(2 * coding.dictionary_size + choice->longest_match);

    encoder_buffers& match_buffers = context.match_buffers;
    if (match_buffers.chain_counts == nullptr) {
        // Taken in this order; the last one marks them all as there.
        auto take = [&context](auto*& buffer, std::size_t size) {
            buffer = static_cast<std::remove_reference_t<decltype(buffer)>>(std::malloc(size));
            if (buffer == nullptr)
                stop_run(context, engine_status::out_of_memory, errno);
            return buffer != nullptr;
        };
        // The token buffer is tested by itself because it may already be there while the match
        // buffers are not.
        if (!(context.tokens.buffer != nullptr || block_huffman::allocate_token_buffer(context)) ||
            !take(match_buffers.match_heads, match_head_count * sizeof(match_head)) ||
            !take(match_buffers.match_chain, match_chain_capacity * sizeof(std::uint32_t)) ||
            !take(match_buffers.text_window, text_window_capacity) ||
            !take(match_buffers.packed_heads, match_head_count * sizeof(std::uint32_t)) ||
            !take(match_buffers.packed_links, match_chain_capacity * sizeof(std::uint16_t)) ||
            !take(match_buffers.chain_counts, match_head_count * sizeof(std::uint16_t)))
            return -1;
    }
    return method;
}

namespace {

// A chunk's stream has no budget of its own: it is kept in memory whole,
// and whether the member pays is settled over the joined stream.
constexpr std::int64_t no_chunk_budget = std::numeric_limits<std::int64_t>::max() / 4;

}  // namespace

void start_job_writer(encoder_context& context, const encode_job& job) {
    bit_stream& bitio = context.bitio;
    bitio.coder_input = job.input;
    bitio.coder_output = job.output;
    bitio.output_overflow = false;
    if (job.chunk != nullptr) {
        // Counting goes on from the chunk's place in the member's stream; end_job_stream subtracts
        // the same number again.
        bitio.packed_count = job.chunk->stream_bytes;
        bitio.original_count = no_chunk_budget;
    } else {
        bitio.packed_count = 0;
        // Must be set before the first read, since text mode raises this count by each byte it
        // adds.
        bitio.original_count = job.original_size;
    }
}

void place_job_writer(encoder_context& context, const encode_job& job) {
    if (job.chunk != nullptr)
        place_bit_writer(context, job.chunk->start_bits);
}

// Only the end of the whole stream gets the coder's finish. An earlier chunk just flushes its open
// block, so that the next chunk's blocks can follow; calling block_huffman directly fits because
// chunks are coded with the block methods alone.
std::int64_t end_job_stream(encoder_context& context, const encode_job& job) {
    if (job.chunk == nullptr || job.chunk->last)
        context.coding.encoder.finish_encoding(context);
    else if (!context.bitio.output_overflow)
        block_huffman::flush_block(context);
    flush_bit_writer(context);
    return context.bitio.packed_count - (job.chunk != nullptr ? job.chunk->stream_bytes : 0);
}

std::uint32_t priming_size(const encode_job& job, std::uint32_t dictionary) {
    if (job.chunk == nullptr)
        return 0;
    // At most one byte less than the dictionary: a full lh5 window of 8192 bytes primes 8191, and
    // a member's first chunk, with an empty window, primes none.
    return static_cast<std::uint32_t>(std::min<std::size_t>(job.chunk->window_size, dictionary - 1));
}

// Copies the newest bytes of the window so that they end just before history_end; the caller needs
// priming_size bytes of room there.
std::uint32_t prime_history(const encode_job& job, std::uint8_t* history_end, std::uint32_t dictionary) {
    const std::uint32_t count = priming_size(job, dictionary);
    if (count > 0)
        std::memcpy(history_end - count, job.chunk->window + job.chunk->window_size - count, count);
    return count;
}

job_input job_input::of(const encode_job& job) { return with_priming(job, 0); }

job_input job_input::with_priming(const encode_job& job, std::uint32_t primed) {
    if (job.chunk == nullptr)
        return {job.input, nullptr, 0, nullptr, 0};
    const chunk_input& chunk = *job.chunk;
    // The primed bytes are the window's tail and come out ahead of the chunk's own. primed must
    // not exceed window_size, or the pointer would fall before the window.
    return {nullptr, chunk.window + chunk.window_size - primed, primed, chunk.bytes, chunk.size};
}

std::size_t job_input::take(encoder_context& context, std::uint16_t* crc, std::uint8_t* to, std::size_t length) {
    if (file != nullptr)
        return read_input_block(context, crc, to, length, file);
    // The CRC is left alone here, as chunk bytes were already counted and converted when the
    // member was read.
    std::size_t taken = 0;
    while (taken < length && (left > 0 || then_left > 0)) {
        // Happens once, as then_left drops to zero. With 100 bytes left, 1000 to follow and a
        // length of 300, the passes copy 100 and then 200.
        if (left == 0) {
            next = then;
            left = then_left;
            then_left = 0;
        }
        const std::size_t count = std::min(length - taken, left);
        std::memcpy(to + taken, next, count);
        next += count;
        left -= count;
        taken += count;
    }
    return taken;
}

}  // namespace zorv
