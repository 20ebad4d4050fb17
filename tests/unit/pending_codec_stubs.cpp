// Temporary stand-ins for the codec pieces that other branches are building
// (data copy, method table instance, shared Huffman tables, "-lh1-" coder),
// so that the encoder's unit tests link. Removed when those land.
#include <cstdio>

#include "codec/coders.h"
#include "codec/data_copy.h"
#include "codec/huffman_tables.h"
#include "codec/method_table.h"
#include "frontend/crc16.h"

namespace zorv {

huffman_tables tables;
coding_parameters coding;
text_state text;

void reset_text_state() {
    text.pending_input_char = -1;
    text.pending_lead_byte = -1;
}

std::size_t read_input_block(std::uint16_t* crc, std::uint8_t* buffer, std::size_t length, std::FILE* stream) {
    std::size_t n = std::fread(buffer, 1, length, stream);
    *crc = crc16_update(*crc, buffer, n);
    return n;
}

void emit_adaptive_token(std::uint16_t, std::uint16_t) {}
void start_lh1_encoding() {}
void finish_lh1_encoding() {}

}  // namespace zorv
