// The bit stream that every entropy coder reads and writes: codes of 0 to 16
// bits, most significant bit first, within the byte budgets of one member.
#pragma once

#include <cstdint>
#include <cstdio>

namespace zorv {

struct bit_stream {
    std::uint16_t bit_buffer;     // reader: the next 16 bits, next bit in bit 15
    std::uint8_t pending_byte;    // reader: rest of the last byte; writer: byte being filled
    std::uint8_t pending_count;   // reader: unconsumed bits; writer: free bit positions
    std::int64_t packed_count;    // decoding: packed bytes left; encoding: bytes written
    std::int64_t original_count;  // the member's original size (the encoder's budget)
    bool output_overflow;         // encoding: a byte was dropped at the budget
    std::FILE* coder_input;
    std::FILE* coder_output;
};
extern bit_stream bitio;

void start_bit_reader();
void fill_bit_buffer(int n);
std::uint16_t take_bits(int n);

void start_bit_writer();
void putcode(int n, std::uint16_t code);
void put_low_bits(int n, unsigned value);

}  // namespace zorv
