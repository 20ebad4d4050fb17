// The two sliding-dictionary loops shared by every compressed method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "codec/codec.h"

namespace zorv {

struct chunk_input;

struct encode_job {
    std::FILE* input;
    std::FILE* output;
    std::int64_t original_size;  // in: the file's size; out: bytes consumed
    std::int64_t packed_size;    // out: compressed bytes written
    // A chunk of a member in place of input and output: its bytes come from
    // memory, after the bytes before it, and its stream goes to the bit
    // writer's memory_output, ended on a block boundary (at the member's end
    // as a stream ends). The CRC is not taken.
    const chunk_input* chunk = nullptr;
};

struct decode_job {
    std::FILE* input;
    std::FILE* output;
    std::int64_t original_size;
    std::int64_t packed_size;
    std::int64_t consumed;  // out: packed bytes read
    std::uint16_t dictionary_bits;
    int method_index;
};

// State of the decoder loop that the coders of some methods read: where the
// next byte goes, how many bytes were produced, and the dictionary itself
// (the context's dictionary buffer).
struct slide_decoder_state {
    std::uint8_t* dictionary;
    std::int64_t position;
    std::uint64_t produced;
    int length_bias;
};

// The dictionary as the fast decoder loops write it, held in locals while a
// loop runs: bytes go in at position, a full dictionary goes out through
// write_output_block, exactly as the general loop does it byte by byte.
struct dictionary_cursor {
    decoder_context* context;
    std::uint8_t* dictionary;
    std::size_t size;  // a power of two
    std::size_t position;

    static dictionary_cursor of_slide(decoder_context& context, std::int64_t size);

    template <std::size_t n>
    static void copy_word(std::uint8_t* to, const std::uint8_t* from) {
        std::uint8_t word[n];
        std::memcpy(word, from, n);
        std::memcpy(to, word, n);
    }

    // A copy from at least 8 bytes behind: whole words, then one last word
    // that ends with the copy and overlaps the one before it (its source
    // bytes are final by then, as they lie 8 or more bytes behind).
    static void copy_behind(std::uint8_t* to, const std::uint8_t* from, std::size_t count) {
        if (count < 8) {
            if (count >= 4) {
                copy_word<4>(to, from);
                copy_word<4>(to + count - 4, from + count - 4);
            } else {
                for (; count > 0; --count)
                    *to++ = *from++;
            }
            return;
        }
        std::size_t done = 0;
        for (; done + 8 <= count; done += 8)
            copy_word<8>(to + done, from + done);
        if (done < count)
            copy_word<8>(to + count - 8, from + count - 8);
    }

    // Writes the full dictionary out. The CRC goes through a copy: a loop's
    // own stays in a register.
    void flush(std::uint16_t& crc);
    void put(std::uint8_t byte, std::uint16_t& crc) {
        dictionary[position] = byte;
        if (++position == size)
            flush(crc);
    }

    // Copies count bytes from distance back (taken modulo the size), byte
    // for byte in effect: a distance below the count repeats the bytes just
    // written. Copies that neither wrap nor reach the end move in words.
    void copy(std::size_t distance, std::size_t count, std::uint16_t& crc) {
        const std::size_t mask = size - 1;
        std::size_t source = (position - distance) & mask;
        if (position + count < size && source + count <= size) [[likely]] {
            std::uint8_t* to = dictionary + position;
            const std::uint8_t* from = dictionary + source;
            // A source at least 8 bytes behind, or at or past the position
            // (older data), is never overwritten before it is read.
            const bool behind = source < position;
            const std::size_t gap = position - source;
            position += count;
            if (behind && gap >= 8) {
                copy_behind(to, from, count);
                return;
            }
            if (!behind) {
                for (; count >= 8; count -= 8, to += 8, from += 8)
                    copy_word<8>(to, from);
            } else if (gap == 1) {
                std::memset(to, *from, count);
                return;
            }
            for (; count > 0; --count)
                *to++ = *from++;
            return;
        }
        for (; count > 0; --count) {
            put(dictionary[source], crc);
            source = (source + 1) & mask;
        }
    }
};

// The dictionary as the block Huffman loop writes it: one buffer with the
// previous `size` bytes in front and the output being produced behind them,
// so that no copy wraps and copies may write whole words past their end
// (into bytes not yet produced). Full dictionaries are gathered and go out
// through write_output_block at least 256 KiB at a time: the same bytes, CRC
// and progress marks as the general loop's pieces of one dictionary, in
// fewer writes. Before a run stops on a damaged or short stream, the pieces
// completed so far are written, as the general loop would have done.
constexpr std::size_t window_slack = 256 + 32;  // the longest match and a word
constexpr std::size_t least_gathered_output = 262144;
constexpr std::size_t gathered_output_size(std::size_t size) {
    return size > least_gathered_output ? size : least_gathered_output;
}
constexpr std::size_t output_window_buffer_size(std::size_t size) {
    return size + gathered_output_size(size) + window_slack;
}

struct output_window {
    decoder_context* context;
    std::uint8_t* buffer;
    std::size_t size;      // the dictionary size, a power of two
    std::size_t gathered;  // output written at a time, a multiple of size
    std::size_t index;     // where the next byte goes, from size to size + gathered
    std::uint16_t crc;

    // The dictionary of the general loop at position 0 is the front part.
    static output_window of_slide(decoder_context& context, std::int64_t size, std::uint16_t crc);
    // Leaves what is not written yet at the dictionary's start, where the
    // general loop's final write takes it.
    void store_to_slide();

    void put(std::uint8_t byte) {
        buffer[index++] = byte;
        if (index == size + gathered)
            flush();
    }

    // Copies count bytes (at most 256) from distance back, taken modulo the
    // size, as a copy byte by byte would: a distance below the count
    // repeats the bytes just written.
    void copy(std::size_t distance, std::size_t count) {
        copy_back(buffer + index, ((distance - 1) & (size - 1)) + 1, count);
        index += count;
        if (index >= size + gathered)
            flush();
    }

    // The copy of count bytes (at most 256) from gap bytes back (1 to the
    // size) at to, as a copy byte by byte would do it. It may write up to
    // 16 bytes past the copy's end, into bytes not yet produced.
    static void copy_back(std::uint8_t* to, std::size_t gap, std::size_t count) {
        const std::uint8_t* from = to - gap;
        std::uint8_t* const end = to + count;
        // Each word read lies at least a word behind: it is final already.
        if (gap >= 16) [[likely]] {
            do {
                copy_word<16>(to, from);
                to += 16;
                from += 16;
            } while (to < end);
        } else if (gap >= 8) {
            do {
                copy_word<8>(to, from);
                to += 8;
                from += 8;
            } while (to < end);
        } else if (gap == 1) {
            std::memset(to, *from, count);
        } else {
            while (to < end)
                *to++ = *from++;
        }
    }

    // For a loop that writes through a pointer of its own: the output now
    // ends at end (at most a longest match past the gathered size), and a
    // complete gathering goes out.
    void advance_to(const std::uint8_t* end) {
        index = static_cast<std::size_t>(end - buffer);
        if (index >= size + gathered)
            flush();
    }

    // The whole dictionaries produced and not yet written.
    void write_complete_pieces();

private:
    template <std::size_t n>
    static void copy_word(std::uint8_t* to, const std::uint8_t* from) {
        std::uint8_t word[n];
        std::memcpy(word, from, n);
        std::memcpy(to, word, n);
    }

    // Writes a complete gathering out.
    void flush();
};

// The match finder's buffers, allocated once per context by setup_encoder
// and sized for the largest dictionary.
struct match_head {
    std::uint32_t position;         // latest position with this hash, 0 = none
    std::uint32_t chain_saturated;  // a search of this chain once saw 256 or more candidates
};
// The match finder compares words of 8 bytes: the window has that much
// room past its largest use.
constexpr std::size_t text_window_capacity = 2 * 65536 + 256 + 8;
constexpr std::size_t match_head_count = 32768;  // one per 15-bit hash value
constexpr std::size_t match_chain_capacity = 65536;
struct encoder_buffers {
    std::uint8_t* text_window;  // text_window_capacity bytes
    match_head* match_heads;    // match_head_count entries
    std::uint32_t* match_chain; // match_chain_capacity entries
    // The fast match finder's tables in place of those two: heads in one
    // word each (match_head_count entries), chain links as distances
    // (match_chain_capacity entries) and the number of positions within
    // reach on each chain (match_head_count entries); see slide_encode.cpp.
    std::uint32_t* packed_heads;
    std::uint16_t* packed_links;
    std::uint16_t* chain_counts;
};

// What the encoder loops share about their job (encoder.cpp).
// The bit writer's streams and budget for the job's run; a chunk's writer
// counts on from the member's bytes before it, and has no budget.
void start_job_writer(encoder_context& context, const encode_job& job);
// After the coder's start_encoding: a chunk's writer is put at its bit.
void place_job_writer(encoder_context& context, const encode_job& job);
// Ends the job's stream: a member's, or its last chunk's, as finish_encoding
// ends a stream; any other chunk's with its last block; then writes the
// bytes gathered. Returns the bytes of the job's output.
std::int64_t end_job_stream(encoder_context& context, const encode_job& job);
// The bytes of a chunk's window that prime the dictionary: the last of
// them, at most one less than the dictionary (no match reaches farther).
// None for a file.
std::uint32_t priming_size(const encode_job& job, std::uint32_t dictionary);
// Copies a chunk's priming bytes to end at history_end; returns how many.
std::uint32_t prime_history(const encode_job& job, std::uint8_t* history_end, std::uint32_t dictionary);

// Where a run's input comes from: the file, through read_input_block, or a
// chunk's bytes in memory, after the priming bytes for a run that reads
// those first.
struct job_input {
    std::FILE* file;
    const std::uint8_t* next;  // bytes in memory not yet taken
    std::size_t left;
    const std::uint8_t* then;  // and after those
    std::size_t then_left;

    static job_input of(const encode_job& job);
    static job_input with_priming(const encode_job& job, std::uint32_t primed);
    std::size_t take(encoder_context& context, std::uint16_t* crc, std::uint8_t* to, std::size_t length);
};

std::uint16_t slide_encode(encoder_context& context, encode_job& job);
std::uint16_t slide_decode(decoder_context& context, decode_job& job);

}  // namespace zorv
