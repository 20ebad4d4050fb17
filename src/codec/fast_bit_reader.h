// A 64-bit bit container over the member's read-ahead buffer, for the symbol
// loops of the decoders. It gives the same bits as the bit reader: the
// member's packed bytes, most significant bit first, then zero bits without
// end. It takes whole bytes from the buffer eight at a time, so it runs
// ahead of the bit reader; a stream that ends before the member's packed
// size stops the run only once the bits consumed reach the point where the
// bit reader would have needed the first missing byte, and a member whose
// decoder goes on past its packed data only once a bit past it has been
// consumed, as with the bit reader (check_input).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "codec/bitio.h"
#include "codec/context.h"

namespace zorv {

struct fast_bit_reader {
    std::uint64_t bits;            // the next bit in bit 63; `count` of them are valid
    int count;                     // valid bits, 0 to 64
    int check_count;               // fewer valid bits than this: look at the input
    const std::uint8_t* next;      // next byte of the read-ahead buffer
    const std::uint8_t* end;       // end of its bytes
    const std::uint8_t* fast_end;  // whole-word loads while 8 bytes are left before this
    std::int64_t zero_bytes;       // zero bytes given past the end of the input

    // Takes over the bit reader's state after start_bit_reader: its 16-bit
    // window and the unconsumed bits of its pending byte.
    void take_over_bit_reader(decoder_context& context) {
        const bit_stream& bitio = context.bitio;
        bits = (std::uint64_t{bitio.bit_buffer} << 48) | (std::uint64_t{bitio.pending_byte} << 40);
        count = 16 + bitio.pending_count;
        next = context.packed.next;
        end = context.packed.end;
        zero_bytes = context.packed.zero_bytes;
        settle_limits(context);
    }

    // The most bits one symbol takes: a literal-and-length code and a
    // position code of 16 bits each, and the 19 extra bits of the longest
    // position code (that of the 1 MiB dictionary).
    static constexpr int symbol_bits = 16 + 16 + 19;

    // At least symbol_bits valid bits afterwards.
    void refill(decoder_context& context) {
        if (count >= symbol_bits)
            return;
        if (has_word()) {
            refill_word();
        } else {
            // The slow paths work on a copy, so that the reader of a loop
            // never has its address taken and stays in registers.
            fast_bit_reader copy = *this;
            copy.refill_bytewise(context);
            *this = copy;
        }
    }

    // Whether refill_word may load: 8 bytes are left before fast_end.
    bool has_word() const { return fast_end - next >= 8; }
    // Loads the next 8 bytes whole. Afterwards at least 56 bits are valid,
    // and the bits below them are the stream's next bits too (the valid
    // bits end within the last byte loaded): all 64 bits are the stream's,
    // so that a run loop may look at the next 12 bits after taking a whole
    // symbol (symbol_bits) without a refill in between.
    void refill_word() {
        std::uint64_t word;
        std::memcpy(&word, next, sizeof word);
        bits |= __builtin_bswap64(word) >> count;
        next += (63 - count) >> 3;
        count |= 56;
    }

    std::uint16_t window() const { return static_cast<std::uint16_t>(bits >> 48); }
    unsigned peek(int n) const { return static_cast<unsigned>(bits >> (64 - n)); }
    // peek with n from 0 to 32: 0 for n = 0.
    unsigned peek_or_zero(int n) const { return static_cast<unsigned>((bits >> 1) >> (63 - n)); }
    void consume(int n) {
        bits <<= n;
        count -= n;
    }
    // consume of a table entry that holds the bits it takes in its low five
    // bits, with bit 5 clear: the shift takes the entry's low six bits as
    // they are, so the next lookup does not wait for a masking of them.
    void consume_entry(std::uint32_t entry) {
        bits <<= entry & 63;
        count -= static_cast<int>(entry & 31);
    }
    // Has the bits and count of the consumes so far worked out at this
    // point. Before a match's copy loop it keeps the compiler from sinking
    // them below the loop, where the next symbol's lookup, which depends on
    // them, would wait for the loop to end and its exit branch to resolve.
    void settle() { asm("" : "+r"(bits), "+r"(count)); }
    // take with n from 1 to 32.
    unsigned take(int n) {
        unsigned value = peek(n);
        consume(n);
        return value;
    }

    // Stops the run at the end of a short stream once the bits consumed
    // have gone past the bit reader's reach: it holds a 16-bit window ahead
    // of the consumer, so it reads a byte as soon as fewer than 16 bits are
    // left. Stops it too once a bit past the member's packed data has been
    // consumed. False when the run has stopped.
    bool check_input(decoder_context& context) {
        if (count < check_count) [[unlikely]] {
            fast_bit_reader copy = *this;
            const bool going = copy.check_input_slowly(context);
            *this = copy;
            return going;
        }
        return true;
    }

    // The bit reader's fill_bit_buffer(n) and take_bits(n), n from 0 to 16,
    // with its check of the input after every fill.
    void fill(decoder_context& context, int n) {
        consume(n);
        if (count < 32)
            refill(context);
        check_input(context);
    }
    std::uint16_t take_bits(decoder_context& context, int n) {
        if (n == 0)
            return 0;
        auto value = static_cast<std::uint16_t>(window() >> (16 - n));
        fill(context, n);
        return value;
    }

private:
    // With fewer than 16 bits left the bit reader would have read on, so
    // the next bytes are fetched (which shows whether the stream is short).
    // With a short stream, z zero bytes in place of the missing ones and b
    // real bytes not yet loaded, the bit reader would have failed once fewer
    // than 8 * (z - b) + 16 valid bits are left.
    int short_input_count() const { return past_data_count() + 16; }
    // The same with the packed data used up: once fewer valid bits are left
    // than zero bytes were given (less the real bytes not yet loaded), a bit
    // past the packed data has been consumed.
    int past_data_count() const { return static_cast<int>(8 * (zero_bytes - (end - next))); }

    [[gnu::noinline]] bool check_input_slowly(decoder_context& context) {
        refill(context);
        if (context.packed.stream_short && count < short_input_count()) {
            stop_on_short_input(context, context.packed.read_errno);
            return false;
        }
        if (count < past_data_count()) {
            stop_past_packed_data(context);
            return false;
        }
        return !context.failed();
    }

    [[gnu::noinline]] void refill_bytewise(decoder_context& context) {
        packed_input& packed = context.packed;
        while (count <= 56) {
            if (next == end) {
                packed.next = next;
                refill_packed_input(context);
                next = packed.next;
                end = packed.end;
            }
            std::uint64_t byte = 0;
            if (next != end)
                byte = *next++;
            else
                ++zero_bytes;
            bits |= byte << (56 - count);
            count += 8;
        }
        settle_limits(context);
    }

    // Once the stream is known to be short, whole-word loads stop so that
    // every later byte passes through refill_bytewise and the limit.
    void settle_limits(const decoder_context& context) {
        check_count = std::max(16, past_data_count());
        fast_end = end;
        if (context.packed.stream_short) {
            check_count = std::max(16, short_input_count());
            fast_end = next;
        }
    }
};

}  // namespace zorv
