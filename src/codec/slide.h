// The two sliding-dictionary loops shared by every compressed method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "codec/bitio.h"
#include "codec/data_copy.h"

namespace zorv {

struct encode_job {
    std::FILE* input;
    std::FILE* output;
    std::int64_t original_size;  // in: the file's size; out: bytes consumed
    std::int64_t packed_size;    // out: compressed bytes written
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
// next byte goes, how many bytes were produced, and the dictionary itself.
struct slide_decoder_state {
    std::uint8_t* dictionary;
    std::int64_t position;
    std::uint64_t produced;
    int length_bias;
};
extern slide_decoder_state slide;

// The dictionary as the fast decoder loops write it, held in locals while a
// loop runs: bytes go in at position, a full dictionary goes out through
// write_output_block, exactly as the general loop does it byte by byte.
struct dictionary_cursor {
    std::uint8_t* dictionary;
    std::size_t size;  // a power of two
    std::size_t position;

    static dictionary_cursor of_slide(std::int64_t size) {
        return {slide.dictionary, static_cast<std::size_t>(size), static_cast<std::size_t>(slide.position)};
    }
    void store_to_slide() const { slide.position = static_cast<std::int64_t>(position); }

    void flush(std::uint16_t& crc) {
        write_output_block(&crc, dictionary, size, bitio.coder_output);
        position = 0;
    }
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
            if (!behind || gap >= 8) {
                for (; count >= 8; count -= 8, to += 8, from += 8) {
                    std::uint64_t word;
                    std::memcpy(&word, from, sizeof word);
                    std::memcpy(to, &word, sizeof word);
                }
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

// The match finder's buffers, allocated once per run by setup_encoder and
// sized for the largest dictionary.
struct match_head {
    std::uint32_t position;         // latest position with this hash, 0 = none
    std::uint32_t chain_saturated;  // a search of this chain once saw 256 or more candidates
};
constexpr std::size_t text_window_capacity = 2 * 65536 + 256;
constexpr std::size_t match_head_count = 32768;  // one per 15-bit hash value
constexpr std::size_t match_chain_capacity = 65536;
struct encoder_buffers {
    std::uint8_t* text_window;  // text_window_capacity bytes
    match_head* match_heads;    // match_head_count entries
    std::uint32_t* match_chain; // match_chain_capacity entries
};
extern encoder_buffers match_buffers;

std::uint16_t slide_encode(encode_job& job);
std::uint16_t slide_decode(decode_job& job);

}  // namespace zorv
