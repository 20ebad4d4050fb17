// The coder operations of every method, as the rows of the method table
// name them.
#pragma once

#include <array>
#include <cstdint>

#include "codec/codec.h"

namespace zorv {

struct coding_context;

// "-lh4-" to "-lh7-" and "-lhx-": block Huffman.
namespace block_huffman {
std::uint16_t decode_symbol(decoder_context& context);
std::uint32_t decode_offset(decoder_context& context);
void start_decoding(decoder_context& context);
// The decoder loop for these methods after start_decoding: expands the
// member until original bytes are produced, into the loop's dictionary.
void expand(decoder_context& context, std::uint64_t original, std::uint16_t& crc);
void emit_token(encoder_context& context, std::uint16_t code, std::uint16_t position);
void start_encoding(encoder_context& context);
void finish_encoding(encoder_context& context);

// Encoder steps below the row operations, reached by setup_encoder and the
// tests.
// False (the run stopped) when there is not enough memory for it.
bool allocate_token_buffer(encoder_context& context);
void flush_block(encoder_context& context);
void write_small_lengths(encoder_context& context, int size, int count_bits, int zero_run_at);
// Writes the block gathered so far now, whatever room is left, and starts
// the next block empty. Not for the last block of a stream, which
// finish_encoding writes.
void end_block(encoder_context& context);
// The bits that flush_block would write for a block of these symbol counts
// (literal_symbols of them) and position counts (the position code's size,
// set by start_encoding), or -1 for a block that the format cannot hold
// (no symbol, or more than 65535). Uses the context's code builder.
std::int64_t block_bits(encoder_context& context, const std::uint32_t* symbol_counts,
                        const std::uint32_t* position_counts);
// Builds a length-limited (16-bit) canonical Huffman code over n symbols;
// freq needs 2n - 1 entries (inner nodes are counted above n). Returns the
// root: a node number of n or more, or the one used symbol when fewer than
// two symbols occur. The tree goes into the context's tables.
int build_huffman_code(encoder_context& context, int n, std::uint16_t* freq, std::uint8_t* lengths,
                       std::uint16_t* codes);
}  // namespace block_huffman

// "-lh1-" and "-lh2-": adaptive Huffman.
std::uint16_t decode_adaptive_symbol(decoder_context& context);
std::uint32_t decode_fixed_position(decoder_context& context);
std::uint32_t decode_adaptive_position(decoder_context& context);
void start_lh1_decoding(decoder_context& context);
void start_lh2_decoding(decoder_context& context);
void emit_adaptive_token(encoder_context& context, std::uint16_t code, std::uint16_t position);
void start_lh1_encoding(encoder_context& context);
void finish_lh1_encoding(encoder_context& context);

// The adaptive coder's trees: the symbol tree in nodes 0 up, its root at 0,
// and the "-lh2-" position tree from node 628 up (at most node 882). One more
// node after the last is always present with block 0, meaning "no block".
constexpr int adaptive_node_count = 884;
constexpr int adaptive_block_count = 628;
constexpr int adaptive_leaf_count = 442;  // 314 symbols and 128 position values
constexpr int position_tree_root = 628;

struct adaptive_huffman_state {
    int symbol_count;   // N: 314 for "-lh1-", 286 for "-lh2-"
    int escape_symbol;  // the symbol followed by 8 extra bits, 512 for none
    std::array<std::uint16_t, adaptive_node_count> node_weight;
    std::array<std::int16_t, adaptive_node_count> node_child;  // leaf: -1 - symbol
    std::array<std::uint16_t, adaptive_node_count> node_parent;
    std::array<std::uint16_t, adaptive_leaf_count> symbol_leaf;
    std::array<std::uint16_t, adaptive_node_count> node_block;
    std::array<std::uint16_t, adaptive_block_count> block_head;
    std::array<std::uint16_t, adaptive_block_count> free_blocks;
    int free_block_top;
    // "-lh2-" position tree.
    std::uint16_t position_total;  // root weight; node 628 holds 0xFFFF meanwhile
    int last_position_node;
    int position_limit;
    std::uint64_t next_position_step;
    // Fixed position code: 64 values for "-lh1-", 128 for "-lh3-".
    int position_symbols;
};

// Length lists of the fixed position codes: a start length, then the
// position values at which the length grows by one, ending with 0.
extern const std::uint8_t lh1_position_lengths[];
extern const std::uint8_t lh3_position_lengths[];
// Expands a length list into the context's small_lengths and small_codes
// for adaptive.position_symbols values.
void set_fixed_position_code(coding_context& context, const std::uint8_t* list);

// "-lh3-": fixed tables (positions as "-lh1-").
std::uint16_t decode_lh3_symbol(decoder_context& context);
void start_lh3_decoding(decoder_context& context);

// "-lzs-" and "-lz5-": short windows.
std::uint16_t decode_lzs_symbol(decoder_context& context);
std::uint32_t decode_lzs_offset(decoder_context& context);
void start_lzs_decoding(decoder_context& context);
std::uint16_t decode_lz5_symbol(decoder_context& context);
std::uint32_t decode_lz5_offset(decoder_context& context);
void start_lz5_decoding(decoder_context& context);

// "-pm2-".
std::uint16_t decode_pm2_symbol(decoder_context& context);
std::uint32_t decode_pm2_offset(decoder_context& context);
void start_pm2_decoding(decoder_context& context);

}  // namespace zorv
