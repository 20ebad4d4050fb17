// The coder operations of every method, as the rows of the method table
// name them.
#pragma once

#include <cstdint>

namespace zorv {

// "-lh4-" to "-lh7-": block Huffman.
namespace block_huffman {
std::uint16_t decode_symbol();
std::uint16_t decode_offset();
void start_decoding();
void emit_token(std::uint16_t code, std::uint16_t position);
void start_encoding();
void finish_encoding();

// Encoder steps below the row operations, reached by setup_encoder and the
// tests.
void allocate_token_buffer();
void flush_block();
void write_small_lengths(int size, int count_bits, int zero_run_at);
// Builds a length-limited (16-bit) canonical Huffman code over n symbols;
// freq needs 2n - 1 entries (inner nodes are counted above n). Returns the
// root: a node number of n or more, or the one used symbol when fewer than
// two symbols occur.
int build_huffman_code(int n, std::uint16_t* freq, std::uint8_t* lengths, std::uint16_t* codes);
}  // namespace block_huffman

// "-lh1-" and "-lh2-": adaptive Huffman.
std::uint16_t decode_adaptive_symbol();
std::uint16_t decode_fixed_position();
std::uint16_t decode_adaptive_position();
void start_lh1_decoding();
void start_lh2_decoding();
void emit_adaptive_token(std::uint16_t code, std::uint16_t position);
void start_lh1_encoding();
void finish_lh1_encoding();

// "-lh3-": fixed tables (positions as "-lh1-").
std::uint16_t decode_lh3_symbol();
void start_lh3_decoding();

// "-lzs-" and "-lz5-": short windows.
std::uint16_t decode_lzs_symbol();
std::uint16_t decode_lzs_offset();
void start_lzs_decoding();
std::uint16_t decode_lz5_symbol();
std::uint16_t decode_lz5_offset();
void start_lz5_decoding();

// "-pm2-".
std::uint16_t decode_pm2_symbol();
std::uint16_t decode_pm2_offset();
void start_pm2_decoding();

}  // namespace zorv
