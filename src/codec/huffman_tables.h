// Code-length and decoding tables of the Huffman coders, one set in each
// context, and make_table, the builder of the fast decoding tables.
#pragma once

#include <array>
#include <cstdint>

#include "codec/codec.h"

namespace zorv {

constexpr int literal_symbols = 510;  // 256 literals and 254 match lengths

struct huffman_tables {
    std::array<std::uint8_t, literal_symbols> symbol_lengths;
    std::array<std::uint16_t, 4096> symbol_table;  // 12 table bits
    // For a small block of the block Huffman methods: per entry of
    // symbol_table, the length of its code (of no meaning for a tree root),
    // so that the bits of a symbol can be taken without waiting for it.
    std::array<std::uint8_t, 4096> symbol_entry_lengths;
    std::array<std::uint16_t, literal_symbols> symbol_codes;
    std::array<std::uint8_t, 128> small_lengths;
    std::array<std::uint16_t, 256> small_table;  // 8 table bits
    std::array<std::uint16_t, 128> small_codes;
    std::array<std::uint16_t, 1024> tree_left;
    std::array<std::uint16_t, 1024> tree_right;
};

// The position code of the block format for a dictionary of 2^bits bytes:
// how many codes it has and how many bits carry their count; size 0 for a
// dictionary the format has no code for.
struct position_code_shape {
    int size;
    int count_bits;
};
position_code_shape position_code_of_dictionary(int dictionary_bits);

struct coding_context;
// The position code for the context's dictionary into size and count_bits;
// false (the run stopped) for a dictionary without one, or whose code has
// more than largest_size symbols (the coder has no room for it).
bool take_position_code(coding_context& context, int largest_size, int& size, int& count_bits);

// Builds the decoding table of a canonical prefix code of n symbols, with
// its tree in the context's tables. False (the run stopped) when the
// lengths do not make a code. With entry_lengths, each entry's code length
// is stored there as well; lengths that make no code at all (each 0) leave
// the table as it is and every entry length 0.
bool make_table(decoder_context& context, int n, const std::uint8_t* lengths, int table_bits,
                std::uint16_t* table, std::uint8_t* entry_lengths = nullptr);

}  // namespace zorv
