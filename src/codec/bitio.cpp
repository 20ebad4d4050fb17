#include "codec/bitio.h"

#include <cerrno>

#include "frontend/diagnostics.h"

namespace zorv {

bit_stream bitio;

namespace {

// The next packed byte, or 0 once the member's packed bytes are used up.
// errno is cleared first so that a plain end of the input is reported
// without the text of some earlier, unrelated failure.
std::uint8_t next_packed_byte() {
    if (bitio.packed_count == 0)
        return 0;
    errno = 0;
    int c = std::getc(bitio.coder_input);
    if (c == EOF)
        report_fatal("cannot read stream");
    --bitio.packed_count;
    return static_cast<std::uint8_t>(c);
}

void write_byte(std::uint8_t byte) {
    if (bitio.packed_count < bitio.original_count) {
        errno = 0;
        if (std::putc(byte, bitio.coder_output) == EOF)
            report_fatal("Write error in bitio(putcode)");
        ++bitio.packed_count;
    } else {
        bitio.output_overflow = true;
    }
}

}  // namespace

void fill_bit_buffer(int n) {
    if (n > bitio.pending_count) {
        n -= bitio.pending_count;
        bitio.bit_buffer = static_cast<std::uint16_t>(
            (bitio.bit_buffer << bitio.pending_count) + (bitio.pending_byte >> (8 - bitio.pending_count)));
        bitio.pending_byte = next_packed_byte();
        bitio.pending_count = 8;
        while (n > 8) {
            bitio.bit_buffer = static_cast<std::uint16_t>((bitio.bit_buffer << 8) | bitio.pending_byte);
            bitio.pending_byte = next_packed_byte();
            n -= 8;
        }
    }
    bitio.bit_buffer = static_cast<std::uint16_t>((bitio.bit_buffer << n) + (bitio.pending_byte >> (8 - n)));
    bitio.pending_count = static_cast<std::uint8_t>(bitio.pending_count - n);
    bitio.pending_byte = static_cast<std::uint8_t>(bitio.pending_byte << n);
}

std::uint16_t take_bits(int n) {
    if (n == 0)
        return 0;
    auto value = static_cast<std::uint16_t>(bitio.bit_buffer >> (16 - n));
    fill_bit_buffer(n);
    return value;
}

void start_bit_reader() {
    bitio.bit_buffer = 0;
    bitio.pending_byte = 0;
    bitio.pending_count = 0;
    fill_bit_buffer(16);
}

void start_bit_writer() {
    bitio.pending_count = 8;
    bitio.pending_byte = 0;
}

void putcode(int n, std::uint16_t code) {
    if (n < bitio.pending_count) {
        bitio.pending_byte = static_cast<std::uint8_t>(bitio.pending_byte + (code >> (16 - bitio.pending_count)));
        bitio.pending_count = static_cast<std::uint8_t>(bitio.pending_count - n);
        return;
    }
    write_byte(static_cast<std::uint8_t>(bitio.pending_byte + (code >> (16 - bitio.pending_count))));
    code = static_cast<std::uint16_t>(code << bitio.pending_count);
    n -= bitio.pending_count;
    while (n >= 8) {
        write_byte(static_cast<std::uint8_t>(code >> 8));
        code = static_cast<std::uint16_t>(code << 8);
        n -= 8;
    }
    bitio.pending_byte = static_cast<std::uint8_t>(code >> 8);
    bitio.pending_count = static_cast<std::uint8_t>(8 - n);
}

void put_low_bits(int n, unsigned value) {
    if (n == 0)
        return;
    putcode(n, static_cast<std::uint16_t>(value << (16 - n)));
}

}  // namespace zorv
