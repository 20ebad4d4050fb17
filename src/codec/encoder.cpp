// The encoder rows of the method table, and the set-up of a compression run:
// parameters of the chosen method and the buffers of the match finder and
// the block coder, allocated once and kept for the whole run.
#include "codec/coders.h"
#include "codec/method_table.h"
#include "codec/slide.h"
#include "frontend/diagnostics.h"

namespace zorv {

const std::array<encoder_row, 2> encoder_table = {{
    {emit_adaptive_token, start_lh1_encoding, finish_lh1_encoding},
    {block_huffman::emit_token, block_huffman::start_encoding, block_huffman::finish_encoding},
}};

encoder_buffers match_buffers;

int setup_encoder(int method) {
    int row;
    std::uint16_t longest;
    std::uint16_t bits;
    switch (method) {
    case method_lh1:
        row = 0, longest = 60, bits = 12;
        break;
    case method_lh5:
        row = 1, longest = 256, bits = 13;
        break;
    case method_lh6:
        row = 1, longest = 256, bits = 15;
        break;
    case method_lh7:
        row = 1, longest = 256, bits = 16;
        break;
    default:
        report_error("unknown method %d", method);
        abort_run(1);
    }
    coding.encoder = encoder_table[row];
    coding.longest_match = longest;
    coding.dictionary_bits = bits;
    coding.dictionary_size = std::int64_t{1} << bits;
    coding.window_size = static_cast<std::uint32_t>(2 * coding.dictionary_size + longest);

    if (match_buffers.text_window == nullptr) {
        block_huffman::allocate_token_buffer();
        match_buffers.match_heads = static_cast<match_head*>(checked_alloc(match_head_count * sizeof(match_head)));
        match_buffers.match_chain =
            static_cast<std::uint32_t*>(checked_alloc(match_chain_capacity * sizeof(std::uint32_t)));
        match_buffers.text_window = static_cast<std::uint8_t*>(checked_alloc(text_window_capacity));
    }
    return method;
}

}  // namespace zorv
