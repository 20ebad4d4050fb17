// The encoder rows of the method table, and the set-up of a compression run:
// parameters of the chosen method and the buffers of the match finder and
// the block coder, allocated once per context and kept for its life.
#include "codec/coders.h"
#include "codec/context.h"
#include "codec/method_table.h"
#include "codec/slide.h"
#include "frontend/diagnostics.h"

namespace zorv {

const std::array<encoder_row, 2> encoder_table = {{
    {emit_adaptive_token, start_lh1_encoding, finish_lh1_encoding},
    {block_huffman::emit_token, block_huffman::start_encoding, block_huffman::finish_encoding},
}};

namespace {

struct encoder_choice {
    int method;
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

int setup_encoder(encoder_context& context, int method) {
    const encoder_choice* choice = nullptr;
    for (const auto& c : encoder_choices)
        if (c.method == method)
            choice = &c;
    if (choice == nullptr) {
        report_error("unknown method %d", method);
        abort_run(1);
    }
    coding_parameters& coding = context.coding;
    coding.encoder = encoder_table[static_cast<std::size_t>(choice->row)];
    coding.longest_match = choice->longest_match;
    coding.dictionary_bits = choice->dictionary_bits;
    coding.dictionary_size = std::int64_t{1} << choice->dictionary_bits;
    coding.window_size = static_cast<std::uint32_t>(2 * coding.dictionary_size + choice->longest_match);

    encoder_buffers& match_buffers = context.match_buffers;
    if (match_buffers.text_window == nullptr) {
        block_huffman::allocate_token_buffer(context);
        match_buffers.match_heads = static_cast<match_head*>(checked_alloc(match_head_count * sizeof(match_head)));
        match_buffers.match_chain =
            static_cast<std::uint32_t*>(checked_alloc(match_chain_capacity * sizeof(std::uint32_t)));
        match_buffers.text_window = static_cast<std::uint8_t*>(checked_alloc(text_window_capacity));
        match_buffers.packed_heads =
            static_cast<std::uint32_t*>(checked_alloc(match_head_count * sizeof(std::uint32_t)));
        match_buffers.packed_links =
            static_cast<std::uint16_t*>(checked_alloc(match_chain_capacity * sizeof(std::uint16_t)));
        match_buffers.chain_counts =
            static_cast<std::uint16_t*>(checked_alloc(match_head_count * sizeof(std::uint16_t)));
    }
    return method;
}

}  // namespace zorv
