// "-lh3-" decoding: blocks with a static code for the 286 literal-and-length
// symbols and a code for the upper seven bits of match positions, either
// transmitted or the built-in one. Positions are decoded by the fixed
// position decoder of "-lh1-".

#include <algorithm>

#include "codec/bitio.h"
#include "codec/coders.h"
#include "codec/context.h"
#include "codec/data_copy.h"
#include "codec/huffman_tables.h"

namespace zorv {

// The built-in position code: length 2 for value 0, growing twice at 1.
const std::uint8_t lh3_position_lengths[] = {2, 1, 1, 3, 6, 13, 31, 78, 0};

namespace {

constexpr int lh3_symbols = 286;
constexpr int lh3_escape = 285;  // followed by 8 bits: symbols 285 to 540
constexpr int lh3_position_values = 128;
constexpr int symbol_table_bits = 12;
constexpr int position_table_bits = 8;

// A table entry that no walk accepts: it stands in every entry of a code
// without any symbol, so that using such a code ends the run instead of
// reading tables left from an earlier block or member.
constexpr std::uint16_t no_code = 0xFFFF;

// A damaged code stops the run.
void bad_table(decoder_context& context) { stop_run(context, engine_status::bad_table); }

// A length of 0 (flag bit 0) or 1 to 16 (flag bit 1 and 4 bits).
std::uint8_t read_symbol_length(decoder_context& context) {
    if (take_bits(context, 1) == 0)
        return 0;
    return static_cast<std::uint8_t>(take_bits(context, 4) + 1);
}

bool any_length(const std::uint8_t* lengths, int n) {
    return std::any_of(lengths, lengths + n, [](std::uint8_t l) { return l != 0; });
}

void read_symbol_code(decoder_context& context) {
    huffman_tables& tables = context.tables;
    auto& lengths = tables.symbol_lengths;
    for (int i = 0; i < 3; ++i)
        lengths[i] = read_symbol_length(context);
    if (lengths[0] == 1 && lengths[1] == 1 && lengths[2] == 1) {
        int s = take_bits(context, 9);
        if (s >= lh3_symbols) {
            bad_table(context);
            return;
        }
        std::fill(lengths.begin(), lengths.begin() + lh3_symbols, 0);
        tables.symbol_table.fill(static_cast<std::uint16_t>(s));
        return;
    }
    for (int i = 3; i < lh3_symbols; ++i)
        lengths[i] = read_symbol_length(context);
    if (!any_length(lengths.data(), lh3_symbols)) {
        tables.symbol_table.fill(no_code);
        return;
    }
    make_table(context, lh3_symbols, lengths.data(), symbol_table_bits, tables.symbol_table.data());
}

void read_position_code(decoder_context& context) {
    huffman_tables& tables = context.tables;
    auto& lengths = tables.small_lengths;
    if (take_bits(context, 1) == 0) {
        set_fixed_position_code(context, lh3_position_lengths);
    } else {
        for (int i = 0; i < 3; ++i)
            lengths[i] = static_cast<std::uint8_t>(take_bits(context, 4));
        if (lengths[0] == 1 && lengths[1] == 1 && lengths[2] == 1) {
            auto v = take_bits(context, 7);
            std::fill(lengths.begin(), lengths.begin() + lh3_position_values, 0);
            tables.small_table.fill(v);
            return;
        }
        for (int i = 3; i < lh3_position_values; ++i)
            lengths[i] = static_cast<std::uint8_t>(take_bits(context, 4));
        if (!any_length(lengths.data(), lh3_position_values)) {
            // Harmless while the block has no match; a match ends the run.
            tables.small_table.fill(no_code);
            return;
        }
    }
    make_table(context, lh3_position_values, lengths.data(), position_table_bits, tables.small_table.data());
}

void read_block_header(decoder_context& context) {
    fixed_table_state& fixed_table = context.fixed_table;
    fixed_table.lh3_block_remaining = take_bits(context, 16);
    read_symbol_code(context);
    read_position_code(context);
}

}  // namespace

std::uint16_t decode_lh3_symbol(decoder_context& context) {
    huffman_tables& tables = context.tables;
    const bit_stream& bitio = context.bitio;
    fixed_table_state& fixed_table = context.fixed_table;
    if (fixed_table.lh3_block_remaining == 0) {
        read_block_header(context);
        if (context.failed())
            return 0;
    }
    --fixed_table.lh3_block_remaining;  // a size of 0 stands for 65536

    int e = tables.symbol_table[bitio.bit_buffer >> (16 - symbol_table_bits)];
    if (e < lh3_symbols) {
        fill_bit_buffer(context, tables.symbol_lengths[e]);
    } else {
        fill_bit_buffer(context, symbol_table_bits);
        std::uint16_t mask = 0x8000;
        int steps = 0;
        while (e >= lh3_symbols) {
            if (steps == 16 - symbol_table_bits || e >= static_cast<int>(tables.tree_left.size())) {
                bad_table(context);
                return 0;
            }
            e = (bitio.bit_buffer & mask) ? tables.tree_right[e] : tables.tree_left[e];
            mask = static_cast<std::uint16_t>(mask >> 1);
            ++steps;
        }
        fill_bit_buffer(context, steps);
    }
    if (e == lh3_escape)
        e += take_bits(context, 8);
    return static_cast<std::uint16_t>(e);
}

void start_lh3_decoding(decoder_context& context) {
    fixed_table_state& fixed_table = context.fixed_table;
    adaptive_huffman_state& adaptive = context.adaptive;
    start_bit_reader(context);
    reset_text_state(context);
    adaptive.position_symbols = lh3_position_values;
    fixed_table.lh3_block_remaining = 0;
}

}  // namespace zorv
