// The optimal parser of the block Huffman methods ("-lh5-" to "-lh7-"): for
// each stretch of input, the sequence of literals and matches whose coded
// size under the block's own Huffman codes is least, rather than the lazy
// choice of slide_encode.
#pragma once

#include <cstdint>

#include "codec/slide.h"

namespace zorv {

// Compresses one file as slide_encode does (the same job, budget, CRC and
// progress), with the tokens chosen by the optimal parser and written
// through the block Huffman encoder. The context has been set up for a
// block Huffman method; the parser's state is taken at the first call and
// kept with the context.
std::uint16_t optimal_encode(encoder_context& context, encode_job& job);

}  // namespace zorv
