/*
 * Packs and unpacks codes bit by bit between the coders and the streams of a member. For reading,
 * start_bit_reader resets the read-ahead and loads a 16-bit window; take_bits takes codes from its
 * top while fill_bit_buffer shifts in new bits, with bytes coming from next_packed_byte. For
 * writing, putcode completes bytes and hands them to write_packed_byte, which gathers them until
 * flush_bit_writer sends them on, or sends each at once in straightforward mode. Both directions
 * use the same bit_stream fields with different meanings, so the matching start function has to
 * run first. Failures go to stop_run, and the functions then return normally.
 */
#include "codec/bitio.h"

#include <cerrno>

#include "codec/chunks.h"
#include "codec/context.h"

namespace zorv {

// Bytes count against the budget when accepted here, not when they reach the output. With
// original_count 3, the fourth byte is dropped and only sets output_overflow.
void write_packed_byte(encoder_context& context, std::uint8_t byte) {
    bit_stream& bitio = context.bitio;
    if (bitio.packed_count < bitio.original_count) {
        if (context.straightforward()) {
            if (context.failed())
                return;
            errno = 0;
            if (bitio.memory_output != nullptr) {
                if (!bitio.memory_output->append(&byte, 1)) {
                    stop_run(context, engine_status::out_of_memory, errno);
                    return;
                }
            } else if (std::putc(byte, bitio.coder_output) == EOF) {
                stop_run(context, engine_status::code_write_failed, errno);
                return;
            }
        } else {
            gathered_output& gathered = context.gathered;
            // Flushing before the store keeps the index in range: flush_bit_writer resets count
            // even when the run has failed.
            if (gathered.count == gathered.buffer.size())
                flush_bit_writer(context);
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
std::uint8_t read_one_byte(decoder_context& context) {
    errno = 0;
    int c = std::getc(context.bitio.coder_input);
    if (c == EOF) {
        stop_on_short_input(context, errno);
        return 0;
    }
    --context.packed.unread;
    return static_cast<std::uint8_t>(c);
}

}  // namespace

void start_packed_input(decoder_context& context) {
    packed_input& packed = context.packed;
    packed.next = packed.buffer.data();
    packed.end = packed.next;
    // packed_count must already hold the member's packed size; size then stays fixed while unread
    // falls, which packed_bytes_read relies on.
    packed.size = context.bitio.packed_count;
    packed.unread = context.bitio.packed_count;
    packed.stream_short = false;
    packed.read_errno = 0;
    packed.zero_bytes = 0;
}

std::size_t refill_packed_input(decoder_context& context) {
    packed_input& packed = context.packed;
    packed.next = packed.buffer.data();
    packed.end = packed.next;
    if (packed.unread <= 0 || packed.stream_short)
        return 0;
    // A member of 70000 bytes is read as 65536 and then 4464.
    std::size_t wanted = packed.unread < static_cast<std::int64_t>(packed_buffer_size)
                             ? static_cast<std::size_t>(packed.unread)
                             : packed_buffer_size;
    errno = 0;
    std::size_t got = std::fread(packed.buffer.data(), 1, wanted, context.bitio.coder_input);
    // The bytes that did arrive are still handed out; stream_short makes the next refill return 0
    // without touching the stream again.
    if (got < wanted) {
        packed.stream_short = true;
        packed.read_errno = errno;
    }
    packed.unread -= static_cast<std::int64_t>(got);
    packed.end = packed.next + got;
    return got;
}

void stop_on_short_input(decoder_context& context, int error_number) {
    stop_run(context, engine_status::short_input, error_number);
    // With the count at 0, next_packed_byte supplies zeros from now on and no longer reads the
    // stream.
    context.bitio.packed_count = 0;
}

void stop_past_packed_data(decoder_context& context) { stop_run(context, engine_status::past_packed_data); }

std::uint8_t next_packed_byte(decoder_context& context) {
    bit_stream& bitio = context.bitio;
    if (bitio.packed_count == 0) {
        ++context.packed.zero_bytes;
        return 0;
    }
    if (context.straightforward()) {
        std::uint8_t byte = read_one_byte(context);
        // A failed read has just set the count to 0; decrementing it to -1 would defeat the test
        // for 0 above.
        if (bitio.packed_count != 0)
            --bitio.packed_count;
        return byte;
    }
    packed_input& packed = context.packed;
    if (packed.next == packed.end && refill_packed_input(context) == 0) {
        stop_on_short_input(context, packed.read_errno);
        return 0;
    }
    --bitio.packed_count;
    return *packed.next++;
}

// Discards the top n bits of the window (0 to 16) and shifts n new ones in below. With n = 10 and
// 3 bits pending, those 3 go in first, a fresh byte is loaded, and 7 of its bits follow, leaving 1
// pending.
void fill_bit_buffer(decoder_context& context, int n) {
    bit_stream& bitio = context.bitio;
    if (n > bitio.pending_count) {
        n -= bitio.pending_count;
        bitio.bit_buffer = static_cast<std::uint16_t>(
            (bitio.bit_buffer << bitio.pending_count) + (bitio.pending_byte >> (8 - bitio.pending_count)));
        bitio.pending_byte = next_packed_byte(context);
        bitio.pending_count = 8;
        while (n > 8) {
            bitio.bit_buffer = static_cast<std::uint16_t>((bitio.bit_buffer << 8) | bitio.pending_byte);
            bitio.pending_byte = next_packed_byte(context);
            n -= 8;
        }
    }
    // Here n is at most pending_count, so one byte is enough. Unconsumed bits stay at the top of
    // pending_byte, with zeros below them.
    bitio.bit_buffer = static_cast<std::uint16_t>((bitio.bit_buffer << n) + (bitio.pending_byte >> (8 - n)));
    bitio.pending_count = static_cast<std::uint8_t>(bitio.pending_count - n);
    bitio.pending_byte = static_cast<std::uint8_t>(bitio.pending_byte << n);
    // The reader holds 16 + pending_count bits not yet consumed; when fewer
    // than the zero bytes it was given, a bit of them has been consumed.
    const std::int64_t zero_bytes = context.packed.zero_bytes;
    // For a one-byte member, consuming 8 bits leaves 2 zero bytes and nothing pending: 16 > 16 is
    // false. The ninth bit loads a third zero byte and leaves 7 pending: 24 > 23 stops the run.
    if (zero_bytes != 0 && 8 * zero_bytes > 16 + bitio.pending_count) [[unlikely]]
        stop_past_packed_data(context);
}

std::uint16_t take_bits(decoder_context& context, int n) {
    if (n == 0)
        return 0;
    auto value = static_cast<std::uint16_t>(context.bitio.bit_buffer >> (16 - n));
    fill_bit_buffer(context, n);
    return value;
}

void start_bit_reader(decoder_context& context) {
    start_packed_input(context);
    bit_stream& bitio = context.bitio;
    bitio.bit_buffer = 0;
    bitio.pending_byte = 0;
    bitio.pending_count = 0;
    // With nothing pending, this loads exactly two bytes. An empty member gets two zero bytes
    // here, which does not yet stop the run.
    fill_bit_buffer(context, 16);
}

void flush_bit_writer(encoder_context& context) {
    gathered_output& gathered = context.gathered;
    if (gathered.count == 0)
        return;
    std::size_t count = gathered.count;
    // Cleared before the failure check, so that bytes gathered before a stop are discarded and the
    // buffer has room again.
    gathered.count = 0;
    if (context.failed())
        return;
    errno = 0;
    if (context.bitio.memory_output != nullptr) {
        if (!context.bitio.memory_output->append(gathered.buffer.data(), count))
            stop_run(context, engine_status::out_of_memory, errno);
    } else if (std::fwrite(gathered.buffer.data(), 1, count, context.bitio.coder_output) != count) {
        stop_run(context, engine_status::code_write_failed, errno);
    }
}

void start_bit_writer(encoder_context& context) {
    context.gathered.count = 0;
    context.bitio.pending_count = 8;
    context.bitio.pending_byte = 0;
}

void place_bit_writer(encoder_context& context, int start_bits) {
    context.bitio.pending_count = static_cast<std::uint8_t>(8 - start_bits);
    context.bitio.pending_byte = 0;
}

// Expects the code left-aligned in 16 bits with zeros below its n bits, since stray bits would be
// added into positions that later codes fill. With 3 positions free and n = 10, the top 3 bits
// complete a byte and the other 7 start the next, leaving 1 free.
void putcode(encoder_context& context, int n, std::uint16_t code) {
    bit_stream& bitio = context.bitio;
    if (n < bitio.pending_count) {
        bitio.pending_byte = static_cast<std::uint8_t>(bitio.pending_byte + (code >> (16 - bitio.pending_count)));
        bitio.pending_count = static_cast<std::uint8_t>(bitio.pending_count - n);
        return;
    }
    write_packed_byte(context,
                      static_cast<std::uint8_t>(bitio.pending_byte + (code >> (16 - bitio.pending_count))));
    code = static_cast<std::uint16_t>(code << bitio.pending_count);
    n -= bitio.pending_count;
    while (n >= 8) {
        write_packed_byte(context, static_cast<std::uint8_t>(code >> 8));
        code = static_cast<std::uint16_t>(code << 8);
        n -= 8;
    }
    bitio.pending_byte = static_cast<std::uint8_t>(code >> 8);
    // A code that ends on a byte boundary leaves n at 0, hence an empty byte with 8 free
    // positions.
    bitio.pending_count = static_cast<std::uint8_t>(8 - n);
}

void put_low_bits(encoder_context& context, int n, unsigned value) {
    if (n == 0)
        return;
    // The shift aligns the value for putcode, and the cast drops bits above the low n: 5 in 6 bits
    // becomes 5 << 10 = 5120.
    putcode(context, n, static_cast<std::uint16_t>(value << (16 - n)));
}

}  // namespace zorv
