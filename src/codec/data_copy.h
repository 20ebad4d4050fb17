// Block reads and writes of member data with CRC, progress and the text-mode
// conversions, used by the sliding-dictionary loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "codec/codec.h"

namespace zorv {

void reset_text_state(engine_context& context);

// The encoder's reads of the file being compressed: through read_text_block
// in text mode, the CRC over the bytes placed, and progress. The bytes that
// text mode adds raise budget, by default the bit writer's original_count.
std::size_t read_input_block(encoder_context& context, std::uint16_t* crc, std::uint8_t* buffer,
                             std::size_t length, std::FILE* stream, std::int64_t& budget);
std::size_t read_input_block(encoder_context& context, std::uint16_t* crc, std::uint8_t* buffer,
                             std::size_t length, std::FILE* stream);
// Reads with the text-mode conversions; each byte that they add raises
// budget by one (the encoder's original_count, which bounds its output).
std::size_t read_text_block(engine_context& context, std::uint8_t* buffer, std::size_t length, std::FILE* stream,
                            std::int64_t& budget);
// The decoder's writes of expanded data: the CRC, progress, and unless
// testing the write, in text mode through write_text_block.
void write_output_block(decoder_context& context, std::uint16_t* crc, const std::uint8_t* buffer,
                        std::size_t length, std::FILE* stream);
int write_text_block(engine_context& context, const std::uint8_t* buffer, std::size_t length, std::FILE* stream);
int put_text_char(engine_context& context, int byte, std::FILE* stream);

}  // namespace zorv
