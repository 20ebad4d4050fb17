// The tokens of the block that the block Huffman encoder is gathering, with
// their symbol frequencies (token_block in the encoder's context). A group
// is a flag byte followed by eight tokens: a literal takes one byte, a match
// three (its length code less 256, then its position), and the flag byte
// has a bit set, from bit 7 down, for each match of the group. A full buffer
// is coded as one block when the next group begins. Inline, so that the
// sliding encoder's loop appends its tokens without a call each.
#pragma once

#include <bit>
#include <cstdint>

#include "codec/coders.h"
#include "codec/context.h"

namespace zorv::block_huffman {

// A group (flag byte and eight tokens of up to three bytes) always fits in
// the room left before a flush.
constexpr std::uint32_t group_room = 24;

// Adds a literal (code below 256) or a match (code 256 and above, with the
// position: distance minus one).
inline void add_token(encoder_context& context, std::uint16_t code, std::uint16_t position) {
    token_block& t = context.tokens;
    t.flag_mask >>= 1;
    if (t.flag_mask == 0) [[unlikely]] {
        t.flag_mask = 0x80;
        if (t.position >= t.buffer_size - group_room) {
            flush_block(context);
            if (context.bitio.output_overflow)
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
