// "-lzs-" and "-lz5-" decoding: items that are a literal byte or a match
// given by an absolute dictionary position and a short length, without any
// entropy coding. "-lzs-" is read through the bit reader; "-lz5-" byte by
// byte, with a flag byte before every eight items, and its dictionary starts
// with a fixed pattern.

#include <cstring>

#include "codec/bitio.h"
#include "codec/coders.h"
#include "codec/context.h"
#include "codec/data_copy.h"
#include "codec/slide.h"

namespace zorv {

namespace {

// The next byte of the member's packed data for "-lz5-", counted like the
// bit reader counts. A byte asked for once the packed bytes are used up
// stops the run (and reads as zero): the member never reads the next
// member's data, nor expands from bytes that are not its own.
int next_lz5_byte(decoder_context& context) {
    if (context.bitio.packed_count == 0) [[unlikely]] {
        stop_past_packed_data(context);
        return 0;
    }
    return next_packed_byte(context);
}

}  // namespace

std::uint16_t decode_lzs_symbol(decoder_context& context) {
    short_window_state& short_window = context.short_window;
    if (take_bits(context, 1) == 1)
        return take_bits(context, 8);
    short_window.match_position = take_bits(context, 11);
    return static_cast<std::uint16_t>(256 + take_bits(context, 4));
}

std::uint32_t decode_lzs_offset(decoder_context& context) {
    short_window_state& short_window = context.short_window;
    const slide_decoder_state& slide = context.slide;
    return static_cast<std::uint16_t>((slide.position - short_window.match_position - 18) & 0x7FF);
}

void start_lzs_decoding(decoder_context& context) {
    start_bit_reader(context);
    reset_text_state(context);
}

std::uint16_t decode_lz5_symbol(decoder_context& context) {
    auto& s = context.short_window;
    if (s.lz5_flag_count == 0) {
        s.lz5_flag_count = 8;
        s.lz5_flags = next_lz5_byte(context);
    }
    --s.lz5_flag_count;
    int c = next_lz5_byte(context);
    int flag = s.lz5_flags & 1;
    s.lz5_flags >>= 1;
    if (flag)
        return static_cast<std::uint16_t>(c);
    int d = next_lz5_byte(context);
    s.match_position = c + ((d << 4) & 0xF00);
    return static_cast<std::uint16_t>(256 + (d & 15));
}

std::uint32_t decode_lz5_offset(decoder_context& context) {
    short_window_state& short_window = context.short_window;
    const slide_decoder_state& slide = context.slide;
    return static_cast<std::uint16_t>((slide.position - short_window.match_position - 19) & 0xFFF);
}

// Fills the "-lz5-" dictionary with its initial pattern: zero bytes at
// positions 0 to 17 (whatever the loop filled it with), then the runs of
// every byte value, the ascending and descending values, zeros and spaces.
// Reads nothing.
void start_lz5_decoding(decoder_context& context) {
    short_window_state& short_window = context.short_window;
    const slide_decoder_state& slide = context.slide;
    short_window.lz5_flag_count = 0;
    reset_text_state(context);
    std::memset(slide.dictionary, 0, 18);
    std::uint8_t* d = slide.dictionary + 18;
    for (int value = 0; value < 256; ++value) {
        std::memset(d, value, 13);
        d += 13;
    }
    for (int value = 0; value < 256; ++value)
        *d++ = static_cast<std::uint8_t>(value);
    for (int value = 255; value >= 0; --value)
        *d++ = static_cast<std::uint8_t>(value);
    std::memset(d, 0, 128);
    d += 128;
    std::memset(d, ' ', 110);
}

}  // namespace zorv
