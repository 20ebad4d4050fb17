// The bit stream that every entropy coder reads and writes: codes of 0 to 16
// bits, most significant bit first, within the byte budgets of one member.
// Its state lives in the decoder or encoder context of the run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "codec/codec.h"

namespace zorv {

struct chunk_stream;

struct bit_stream {
    std::uint16_t bit_buffer;     // reader: the next 16 bits, next bit in bit 15
    std::uint8_t pending_byte;    // reader: rest of the last byte; writer: byte being filled
    std::uint8_t pending_count;   // reader: unconsumed bits; writer: free bit positions
    std::int64_t packed_count;    // decoding: packed bytes not yet taken; encoding: bytes written
    std::int64_t original_count;  // the member's original size (the encoder's budget)
    bool output_overflow;         // encoding: a byte was dropped at the budget, or the run failed
    std::FILE* coder_input;
    std::FILE* coder_output;
    // Encoding a chunk: its bytes go to the end of this stream in memory
    // instead of to coder_output.
    chunk_stream* memory_output;
};

// The member's packed bytes are read ahead into a buffer in block reads that
// never go past the member: coder_input ends each member standing where its
// packed data ends (or where the decoder stopped needing it), so that the
// next header follows at once, also on a pipe. A stream that ends early is
// not reported when the read comes up short, only when the decoder takes a
// byte that is missing, just as with reads of one byte at a time.
constexpr std::size_t packed_buffer_size = 65536;
struct alignas(64) packed_input {
    std::array<std::uint8_t, packed_buffer_size> buffer;
    const std::uint8_t* next;  // next byte not yet taken
    const std::uint8_t* end;   // end of the bytes read into the buffer
    std::int64_t size;         // the member's packed size
    std::int64_t unread;       // packed bytes still in coder_input
    bool stream_short;         // coder_input ended or failed before the packed size
    int read_errno;            // errno of that read
    std::int64_t zero_bytes;   // bytes given as zero past the member's packed data
};

// Empties the read-ahead for a member of bitio.packed_count bytes in
// bitio.coder_input. start_bit_reader and the decoder loop call it.
void start_packed_input(decoder_context& context);
// Reads the next block of the member into the empty buffer; returns the
// bytes now there (0 at the member's or the stream's end).
std::size_t refill_packed_input(decoder_context& context);
// Packed bytes taken from coder_input since start_packed_input.
inline std::int64_t packed_bytes_read(const packed_input& packed) { return packed.size - packed.unread; }
// Stops the run on a stream that is shorter than the member's packed size;
// the rest of the member reads as zero bits.
void stop_on_short_input(decoder_context& context, int error_number);
// Stops the run of a member whose decoder has taken a bit past its packed
// data: the coded data goes on beyond the packed size, so what the rest of
// it would expand to is not in the member (and zero bits would let a few
// packed bytes claim any size). No valid member does this.
void stop_past_packed_data(decoder_context& context);

// The next packed byte for the bit reader (and the byte-wise "-lz5-"
// decoder), or 0 once the member's packed bytes are used up (counted in
// packed.zero_bytes; the bit reader may hold such bytes in its window, but
// a decoder that consumes a bit of them stops the run) or the stream ended
// before them (which stops the run).
std::uint8_t next_packed_byte(decoder_context& context);

void start_bit_reader(decoder_context& context);
void fill_bit_buffer(decoder_context& context, int n);
std::uint16_t take_bits(decoder_context& context, int n);

// The bit writer gathers its bytes here and writes them to coder_output in
// blocks; the budget of the member is kept byte by byte as before.
struct gathered_output {
    std::array<std::uint8_t, packed_buffer_size> buffer;
    std::size_t count;
};
// Writes the gathered bytes out; slide_encode calls it after
// finish_encoding, so that the member's bytes are all in coder_output (or
// in memory_output).
void flush_bit_writer(encoder_context& context);

void start_bit_writer(encoder_context& context);
// Puts the writer start_bits bits (0 to 7) into a byte: the first byte it
// writes begins with that many zero bits, in place of bits written before.
void place_bit_writer(encoder_context& context, int start_bits);
// One whole byte of the writer's output, within the member's budget.
void write_packed_byte(encoder_context& context, std::uint8_t byte);
void putcode(encoder_context& context, int n, std::uint16_t code);
void put_low_bits(encoder_context& context, int n, unsigned value);

}  // namespace zorv
