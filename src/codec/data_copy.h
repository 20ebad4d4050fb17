// Block reads and writes of member data with CRC, progress and the text-mode
// conversions, used by the sliding-dictionary loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zorv {

struct text_state {
    int pending_input_char;  // reading: a byte produced but not yet delivered, -1 none
    int pending_lead_byte;   // writing: a Shift_JIS lead byte held back, -1 none
};
extern text_state text;

void reset_text_state();

std::size_t read_input_block(std::uint16_t* crc, std::uint8_t* buffer, std::size_t length, std::FILE* stream);
std::size_t read_text_block(std::uint8_t* buffer, std::size_t length, std::FILE* stream);
void write_output_block(std::uint16_t* crc, const std::uint8_t* buffer, std::size_t length, std::FILE* stream);
int write_text_block(const std::uint8_t* buffer, std::size_t length, std::FILE* stream);
int put_text_char(int byte, std::FILE* stream);

}  // namespace zorv
