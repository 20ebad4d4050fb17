// The tokens of the block that the block Huffman encoder is gathering, with
// their symbol frequencies. A group is a flag byte followed by eight tokens:
// a literal takes one byte, a match three (its length code less 256, then
// its position), and the flag byte has a bit set, from bit 7 down, for each
// match of the group. A full buffer is coded as one block when the next
// group begins. Inline, so that the sliding encoder's loop appends its
// tokens without a call each.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "codec/bitio.h"
#include "codec/coders.h"
#include "codec/huffman_tables.h"

namespace zorv::block_huffman {

constexpr int largest_position_code = 17;

// A group (flag byte and eight tokens of up to three bytes) always fits in
// the room left before a flush.
constexpr std::uint32_t group_room = 24;

struct token_block {
    std::uint8_t* buffer;
    std::uint32_t buffer_size;
    std::uint16_t position;
    std::uint16_t flag_position;
    std::uint16_t flag_mask;
    // Counts of the symbols; the entries above the symbols hold the inner
    // nodes while a code is built.
    std::array<std::uint16_t, 2 * literal_symbols - 1> symbol_freq;
    std::array<std::uint16_t, 2 * largest_position_code - 1> position_freq;
};
extern token_block tokens;

// Adds a literal (code below 256) or a match (code 256 and above, with the
// position: distance minus one).
inline void add_token(std::uint16_t code, std::uint16_t position) {
    token_block& t = tokens;
    t.flag_mask >>= 1;
    if (t.flag_mask == 0) [[unlikely]] {
        t.flag_mask = 0x80;
        if (t.position >= t.buffer_size - group_room) {
            flush_block();
            if (bitio.output_overflow)
                return;
            t.position = 0;
        }
        t.flag_position = t.position;
        t.buffer[t.position++] = 0;
    }
    t.buffer[t.position++] = static_cast<std::uint8_t>(code);
    ++t.symbol_freq[code];
    if (code >= 256) {
        t.buffer[t.flag_position] |= static_cast<std::uint8_t>(t.flag_mask);
        t.buffer[t.position++] = static_cast<std::uint8_t>(position >> 8);
        t.buffer[t.position++] = static_cast<std::uint8_t>(position);
        ++t.position_freq[static_cast<std::size_t>(std::bit_width(position))];
    }
}

}  // namespace zorv::block_huffman
