// The contexts of the engine in full: everything that one member's coding
// needs, in one object per direction, which the caller owns and passes to
// the entry points. Nothing of a run lives outside them, so that two
// contexts used on two threads at once share nothing that changes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/bitio.h"
#include "codec/chunks.h"
#include "codec/codec.h"
#include "codec/coders.h"
#include "codec/huffman_tables.h"
#include "codec/method_table.h"
#include "codec/slide.h"

namespace zorv {

// What both directions use: the bit stream with the member's budgets, the
// method's parameters and coder row, the Huffman tables and the adaptive
// Huffman trees.
struct coding_context : engine_context {
    bit_stream bitio;
    coding_parameters coding;
    huffman_tables tables;
    adaptive_huffman_state adaptive;
};

// Records a failure of a coding run and stops it: the encoder's loops end
// on the overflow mark, as they do at the budget, and the decoder's loops
// look at the failure where they already branch. Nothing is written or
// shown after it.
inline void stop_run(coding_context& context, engine_status status, int error_number = 0, int value = 0) {
    context.fail(status, error_number, value);
    context.bitio.output_overflow = true;
}

// ---------------------------------------------------------------- decoders

constexpr int length_code_symbols = 19;
// The position code of the largest dictionary read (1 MiB, "-lhx-").
constexpr int largest_decoded_position_code = 21;

// The block Huffman decoder's block.
struct block_decoder_state {
    std::uint16_t block_remaining;  // symbols left in the current block
    int position_code_size;         // 14, 16, 17 or 21
    int position_count_bits;        // 4 or 5
    // Whether symbol_table and small_table were built in the member being
    // decoded: a code sent without lengths keeps what its table holds, and
    // before that the table is taken as a fresh context has it.
    bool symbol_table_built;
    bool small_table_built;
    // The bits that symbol_table is looked up by: 12, or fewer for a small
    // block, whose table is sized to it. A code sent without lengths keeps
    // them with its table.
    int symbol_table_bits;
};

// The lookup tables of the block Huffman decoder's fast loop, rebuilt after
// each block header from symbol_table and small_table: each entry holds the
// table's symbol (or tree node) in its low 16 bits and, for a symbol, its
// code length above them, so that a symbol costs one lookup. The run
// tables' entries are described in block_huffman_decoder.cpp.
struct alignas(64) fast_lookup_tables {
    std::array<std::uint32_t, 4096> literal;
    std::array<std::uint32_t, 256> position;
    // Four entries more, read (never used) by the run loop's 16-byte copy
    // of the literals of the last entry.
    std::array<std::uint32_t, 4096 + 4> run_literal;
    std::array<std::uint32_t, 256> run_position;
};

// The bits looked up at once by the loop of blocks of mostly literals:
// enough for two literal codes of 7 bits each, or of 6 and 8.
constexpr int literal_pair_bits = 14;

// The table of that loop, rebuilt after each block header of such a block
// from symbol_table: per value of the next literal_pair_bits bits, the bits
// taken by the one or two literals whose codes lie within them (bits 0-4)
// and their number (bits 6-7); 0 where the first code is no literal of at
// most 12 bits. The literal bytes come from symbol_table.
struct literal_pair_table {
    std::array<std::uint8_t, std::size_t{1} << literal_pair_bits> codes;
    // Its making's work space: per value of the next 12 bits, the entry of
    // the literal whose code they begin with, as the second of a pair (0
    // for none).
    std::array<std::uint8_t, 4096> second;
};

// The runs of equal entries of a fast table, in table order.
struct code_run {
    std::uint32_t start;
    std::uint32_t span;
    std::uint32_t entry;  // the fast entry: symbol and code length, or a tree node
};
struct run_list {
    std::array<code_run, 4096> runs;
    std::size_t count;
};

// The "-lh3-" decoder's block.
struct fixed_table_state {
    std::uint16_t lh3_block_remaining;
};

// The "-lzs-" and "-lz5-" decoders' items.
struct short_window_state {
    int match_position;  // dictionary position of the last match read
    int lz5_flags;       // current flag byte, shifted right once per item
    int lz5_flag_count;  // items left under it
};

// A "-pm2-" code tree: node values below 0x80 are internal nodes (indices
// into the child tables, the root being node 0), values of 0x80 and more are
// leaves.
template <int nodes>
struct code_tree {
    std::uint16_t root;
    std::array<std::uint16_t, nodes> zero_child;
    std::array<std::uint16_t, nodes> one_child;
};

struct pm2_state {
    std::array<std::uint8_t, 256> history_next;  // toward less recent values
    std::array<std::uint8_t, 256> history_prev;  // toward more recent values
    std::uint8_t history_head;                   // rank 0
    std::int64_t history_fed;                    // dictionary position entered so far
    int dictionary_mask;

    code_tree<32> pm2_symbol_code;
    code_tree<8> pm2_offset_code;
    // The trees outlive the member; a distance class may only be decoded
    // with an offset code built in the member being decoded.
    bool offset_code_built;
    std::uint8_t symbol_code_size;
    std::uint8_t symbol_code_base;
    std::int64_t next_code_update;
    std::uint8_t last_pm2_symbol;
};

// The bytes of the dictionary buffer that hold the fill byte: [0, filled)
// but the two ranges an earlier member may have written, [0, front) and
// [back_start, back_end) (empty when back_end is 0). A fill of -1 knows
// nothing of the buffer.
struct dictionary_fill_marks {
    int fill = -1;
    std::size_t filled = 0;
    std::size_t front = 0;
    std::size_t back_start = 0;
    std::size_t back_end = 0;
};

struct decoder_context : coding_context {
    packed_input packed;        // the member's packed bytes read ahead
    slide_decoder_state slide;  // the decoder loop's dictionary and counts
    // The dictionary, with room for the block Huffman loop's layout
    // (output_window_buffer_size) of dictionaries up to 64 KiB, or of the
    // largest one a member so far needed; taken at the first member.
    std::uint8_t* dictionary_buffer;
    std::size_t dictionary_buffer_size;
    // What the dictionary buffer is known to hold, so that a member restores
    // only the initial content that the one before it overwrote.
    dictionary_fill_marks dictionary_marks;
    block_decoder_state block;
    fast_lookup_tables fast_tables;
    literal_pair_table literal_pairs;
    run_list literal_runs;
    run_list position_runs;
    fixed_table_state fixed_table;
    short_window_state short_window;
    pm2_state pm2;

    decoder_context() = default;
    decoder_context(const decoder_context&) = delete;
    decoder_context& operator=(const decoder_context&) = delete;
    ~decoder_context();
};

// ---------------------------------------------------------------- encoders

namespace block_huffman {

constexpr int largest_position_code = 17;  // of the largest dictionary written (64 KiB)

// The tokens of the block that the block Huffman encoder is gathering, with
// their symbol frequencies (see block_tokens.h).
struct token_block {
    std::uint8_t* buffer;  // taken by allocate_token_buffer
    std::uint32_t buffer_size;
    std::uint16_t position;
    std::uint16_t flag_position;
    std::uint16_t flag_mask;
    // Counts of the symbols; the entries above the symbols hold the inner
    // nodes while a code is built.
    std::array<std::uint16_t, 2 * literal_symbols - 1> symbol_freq;
    std::array<std::uint16_t, 2 * largest_position_code - 1> position_freq;
};

constexpr int max_code_length = 16;

// The position code and the code-length code's counts of the block being
// written.
struct encoder_state {
    int position_code_size;
    int position_count_bits;
    std::array<std::uint16_t, 2 * length_code_symbols - 1> length_code_freq;
};

// Work space of build_huffman_code.
struct code_builder {
    int symbol_count;
    std::array<int, literal_symbols + 1> heap;  // slots 1 to heap_size
    int heap_size;
    std::array<int, literal_symbols> leaf_order;
    int leaf_count;
    std::array<int, max_code_length + 1> depth_count;
    const std::uint16_t* freq;
};

}  // namespace block_huffman

// The optimal parser's tables and buffers (optimal_parse.cpp), taken at the
// first member that a context codes with it.
struct optimal_parser;
struct optimal_parser_release {
    void operator()(optimal_parser* parser) const;
};

// A member coded in chunks on the calling thread: its bytes from a
// dictionary before the chunk to the byte after it (read to learn whether
// the chunk ends the member), and the chunk's stream; taken at the first
// such member and kept.
struct member_chunk_buffers {
    std::unique_ptr<std::uint8_t, block_release> input;
    chunk_stream stream;
};

struct encoder_context : coding_context {
    gathered_output gathered;  // the bit writer's bytes on their way out
    block_huffman::token_block tokens;
    block_huffman::encoder_state block;
    block_huffman::code_builder builder;
    encoder_buffers match_buffers;  // taken by setup_encoder at the first member
    int settled_method = -1;        // the method of the run, settled at the first member; -1 before
    // Whether the run's members are coded by the optimal parser (settled
    // with the method), and its state, taken at the first such member.
    bool best_parse = false;
    std::unique_ptr<optimal_parser, optimal_parser_release> parser;
    member_chunk_buffers chunks;

    encoder_context() = default;
    encoder_context(const encoder_context&) = delete;
    encoder_context& operator=(const encoder_context&) = delete;
    ~encoder_context();
};

}  // namespace zorv
