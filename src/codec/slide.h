// The two sliding-dictionary loops shared by every compressed method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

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
