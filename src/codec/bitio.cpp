#include "codec/bitio.h"

#include <cerrno>

#include "codec/engine_path.h"
#include "frontend/diagnostics.h"

namespace zorv {

bit_stream bitio;
packed_input packed;
gathered_output gathered;
engine_path_switch engine_path;

void write_packed_byte(std::uint8_t byte) {
    if (bitio.packed_count < bitio.original_count) {
        if (engine_path.straightforward) {
            errno = 0;
            if (std::putc(byte, bitio.coder_output) == EOF)
                report_fatal("Write error in bitio(putcode)");
        } else {
            if (gathered.count == gathered.buffer.size())
                flush_bit_writer();
            gathered.buffer[gathered.count++] = byte;
        }
        ++bitio.packed_count;
    } else {
        bitio.output_overflow = true;
    }
}

namespace {

// The straightforward reader: one stream call per byte. errno is cleared
// first so that a plain end of the input is reported without the text of
// some earlier, unrelated failure.
std::uint8_t read_one_byte() {
    errno = 0;
    int c = std::getc(bitio.coder_input);
    if (c == EOF)
        report_fatal("cannot read stream");
    --packed.unread;
    return static_cast<std::uint8_t>(c);
}

}  // namespace

void start_packed_input() {
    packed.next = packed.buffer.data();
    packed.end = packed.next;
    packed.size = bitio.packed_count;
    packed.unread = bitio.packed_count;
    packed.stream_short = false;
    packed.read_errno = 0;
}

std::size_t refill_packed_input() {
    packed.next = packed.buffer.data();
    packed.end = packed.next;
    if (packed.unread <= 0 || packed.stream_short)
        return 0;
    std::size_t wanted = packed.unread < static_cast<std::int64_t>(packed_buffer_size)
                             ? static_cast<std::size_t>(packed.unread)
                             : packed_buffer_size;
    errno = 0;
    std::size_t got = std::fread(packed.buffer.data(), 1, wanted, bitio.coder_input);
    if (got < wanted) {
        packed.stream_short = true;
        packed.read_errno = errno;
    }
    packed.unread -= static_cast<std::int64_t>(got);
    packed.end = packed.next + got;
    return got;
}

void report_short_input() {
    errno = packed.read_errno;
    report_fatal("cannot read stream");
}

std::uint8_t next_packed_byte() {
    if (bitio.packed_count == 0)
        return 0;
    std::uint8_t byte;
    if (engine_path.straightforward) {
        byte = read_one_byte();
    } else {
        if (packed.next == packed.end && refill_packed_input() == 0)
            report_short_input();
        byte = *packed.next++;
    }
    --bitio.packed_count;
    return byte;
}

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
    start_packed_input();
    bitio.bit_buffer = 0;
    bitio.pending_byte = 0;
    bitio.pending_count = 0;
    fill_bit_buffer(16);
}

void flush_bit_writer() {
    if (gathered.count == 0)
        return;
    std::size_t count = gathered.count;
    gathered.count = 0;
    errno = 0;
    if (std::fwrite(gathered.buffer.data(), 1, count, bitio.coder_output) != count)
        report_fatal("Write error in bitio(putcode)");
}

void start_bit_writer() {
    gathered.count = 0;
    bitio.pending_count = 8;
    bitio.pending_byte = 0;
}

void putcode(int n, std::uint16_t code) {
    if (n < bitio.pending_count) {
        bitio.pending_byte = static_cast<std::uint8_t>(bitio.pending_byte + (code >> (16 - bitio.pending_count)));
        bitio.pending_count = static_cast<std::uint8_t>(bitio.pending_count - n);
        return;
    }
    write_packed_byte(static_cast<std::uint8_t>(bitio.pending_byte + (code >> (16 - bitio.pending_count))));
    code = static_cast<std::uint16_t>(code << bitio.pending_count);
    n -= bitio.pending_count;
    while (n >= 8) {
        write_packed_byte(static_cast<std::uint8_t>(code >> 8));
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
