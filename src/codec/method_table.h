// The method table and the parameters of the member being coded.
#pragma once

#include <array>
#include <cstdint>

#include "codec/codec.h"

namespace zorv {

enum class method_kind { stored, compressed, directory };

// One method of the format: identifier, kind and dictionary size.
struct method_entry {
    char id[6];
    method_kind kind;
    int dictionary_bits;  // 0 for methods without a dictionary
};
extern const std::array<method_entry, method_count> method_table;

// The coder operations through which the sliding-dictionary loops code a
// member. A row with null slots means the method has no coder of that kind.
struct decoder_row {
    std::uint16_t (*decode_symbol)(decoder_context&);  // 0..255 literal, 256 and above a length code
    std::uint32_t (*decode_offset)(decoder_context&);  // match distance minus one
    void (*start_decoding)(decoder_context&);
};
struct encoder_row {
    void (*emit_token)(encoder_context&, std::uint16_t code, std::uint16_t position);
    void (*start_encoding)(encoder_context&);
    void (*finish_encoding)(encoder_context&);
};
extern const std::array<decoder_row, method_count> decoder_table;  // indexed by method_index
extern const std::array<encoder_row, 2> encoder_table;             // "-lh1-", then block Huffman

// Parameters of the run under way, set before each member; part of the
// run's context.
struct coding_parameters {
    std::uint16_t dictionary_bits;
    std::int64_t dictionary_size;
    std::uint16_t longest_match;
    std::uint32_t window_size;  // encoder: 2 * dictionary_size + longest_match
    decoder_row decoder;        // current coder, copied from the table
    encoder_row encoder;
};
// Chooses the encoder row and parameters for method 1, 5, 6 or 7 and
// allocates the context's encoder buffers on first use. Returns the method,
// or -1 when the run stopped (no encoder for it, or not enough memory).
int setup_encoder(encoder_context& context, int method);

}  // namespace zorv
