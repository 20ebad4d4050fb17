// The encoder rows of the method table, and the set-up of a compression run:
// parameters of the chosen method and the buffers of the match finder and
// the block coder, allocated once per context and kept for its life.
#include <cerrno>
#include <cstdlib>
#include <type_traits>

#include "codec/coders.h"
#include "codec/context.h"
#include "codec/method_table.h"
#include "codec/slide.h"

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
        stop_run(context, engine_status::no_encoder, 0, method);
        return -1;
    }
    coding_parameters& coding = context.coding;
    coding.encoder = encoder_table[static_cast<std::size_t>(choice->row)];
    coding.longest_match = choice->longest_match;
    coding.dictionary_bits = choice->dictionary_bits;
    coding.dictionary_size = std::int64_t{1} << choice->dictionary_bits;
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

}  // namespace zorv
