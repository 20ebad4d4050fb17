// The two sliding-dictionary loops shared by every compressed method.
#pragma once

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

std::uint16_t slide_encode(encode_job& job);
std::uint16_t slide_decode(decode_job& job);

}  // namespace zorv
