/*
 * Moves member data between stdio streams: input blocks for the encoder, output blocks from the
 * decoder, and whole copies of data that is not compressed. On the way it can convert text, LF to
 * CR LF and EUC-JP to Shift_JIS when reading, and the reverse when writing. A conversion may end
 * in the middle of a pair, so the context's text state carries the odd byte from block to block
 * and has to be reset before a new member. CRC and progress are taken from the buffer, which holds
 * the converted form on reading and the unconverted form on writing. Failures are recorded in the
 * context.
 */
#include "codec/data_copy.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "codec/codec.h"
#include "codec/context.h"
#include "base/crc16.h"
#include "codec/progress.h"

namespace zorv {

namespace {

// The unit of the block copy, and the step to which a short read in copy_in_runs is rounded down.
constexpr std::size_t copy_buffer_size = 2048;

bool is_euc_byte(int c) { return c >= 0xA1 && c <= 0xFE; }

// Converts the EUC-JP pair (c, d) to Shift_JIS: *first and *second.
void euc_to_sjis(int c, int d, int* first, int* second) {
    // Without their high bits the two bytes are a row and a cell, each from 0x21 to 0x7E.
    int j1 = c & 0x7F;
    int j2 = d & 0x7F;
    // Two rows share one lead byte, the odd row first. For 0xA4 0xA2, j1 is 0x24 and j2 0x22: the
    // quotient is 35 / 2 = 0x11, the lead byte 0x82, and the even row gives 0x22 + 0x7E = 0xA0.
    // From quotient 0x2F on, the extra 0x40 jumps over 0xA0 to 0xDF, where the half-width katakana
    // lie.
    int quotient = (j1 - ((j1 & 1) == 0 ? 1 : 0)) / 2;
    *first = quotient + 0x71 + (quotient >= 0x2F ? 0x40 : 0);
    // Odd rows fill second bytes 0x40 to 0x9E, stepping over 0x7F: cell 0x5F gives 0x7E, cell 0x60
    // gives 0x80. Even rows follow from 0x9F to 0xFC, which is how the way back tells them apart.
    if (j1 & 1)
        *second = j2 + 0x1F + (j2 >= 0x60 ? 1 : 0);
    else
        *second = j2 + 0x7E;
}

// Writes the Shift_JIS pair (s1, s2) as EUC-JP; returns the last byte
// written, or EOF on error.
int put_sjis_as_euc(int s1, int s2, std::FILE* stream) {
    // Undoes euc_to_sjis; subtracting 0x80 takes back the doubled jump of 0x40. For 0x82 0xA0,
    // doubled is 0x104 and the second byte is not below 0x9F, so the row is 0x24, the cell 0x22,
    // and 0xA4 0xA2 is written.
    int doubled = s1 < 0xA0 ? 2 * s1 : 2 * s1 - 0x80;
    int first;
    int second;
    if (s2 < 0x9F) {
        first = doubled - 0xE1;
        second = s2 - 0x1F - (s2 >= 0x7F ? 1 : 0);
    } else {
        first = doubled - 0xE0;
        second = s2 - 0x7E;
    }
    if (std::putc((first & 0xFF) | 0x80, stream) == EOF)
        return EOF;
    return std::putc((second & 0xFF) | 0x80, stream);
}

}  // namespace

// Otherwise a lead byte still waiting at the end of one member would be paired with the first byte
// of the next.
void reset_text_state(engine_context& context) { context.text = text_state{}; }

// Returns the number of converted bytes stored, fewer than length only at the end of the input or
// on a read error, which the caller tells apart with ferror. One step yields at most two bytes:
// the first is stored, the second waits in pending_input_char, so the buffer cannot overrun. With
// length 2, "a\nb" gives 'a' and CR, then LF and 'b' on the next call.
std::size_t read_text_block(engine_context& context, std::uint8_t* buffer, std::size_t length, std::FILE* stream,
                            std::int64_t& budget) {
    text_state& text = context.text;
    std::size_t i = 0;
    while (i < length) {
        if (text.pending_input_char != -1) {
            buffer[i++] = static_cast<std::uint8_t>(text.pending_input_char);
            text.pending_input_char = -1;
            continue;
        }
        int c = std::getc(stream);
        if (c == EOF)
            return i;
        if (c == '\n') {
            // Every LF becomes CR LF; the data grows by one byte.
            buffer[i++] = '\r';
            text.pending_input_char = '\n';
            ++budget;
            continue;
        }
        if (context.options.euc_text && (c == 0x8E || is_euc_byte(c))) {
            int d = std::getc(stream);
            // A first byte with nothing after it is kept unchanged.
            if (d == EOF) {
                buffer[i++] = static_cast<std::uint8_t>(c);
                return i;
            }
            if (c == 0x8E) {
                // Single shift to half-width katakana: one byte in place of two.
                int cell = d & 0x7F;
                // The pair 0x8E 0xB1 becomes the single byte 0xB1; with a cell out of range both
                // bytes pass through as they are.
                if (cell >= 0x21 && cell <= 0x7E) {
                    buffer[i++] = static_cast<std::uint8_t>(d | 0x80);
                } else {
                    buffer[i++] = 0x8E;
                    text.pending_input_char = d;
                }
            } else if (is_euc_byte(d)) {
                int first;
                int second;
                euc_to_sjis(c, d, &first, &second);
                buffer[i++] = static_cast<std::uint8_t>(first);
                text.pending_input_char = second;
            } else {
                buffer[i++] = static_cast<std::uint8_t>(c);
                text.pending_input_char = d;
            }
            continue;
        }
        buffer[i++] = static_cast<std::uint8_t>(c);
    }
    return i;
}

// Returns EOF only for a failed write. A lead byte is held back until its second byte arrives, and
// is returned as if written.
int put_text_char(engine_context& context, int byte, std::FILE* stream) {
    text_state& text = context.text;
    if (text.pending_lead_byte != -1) {
        int lead = text.pending_lead_byte;
        text.pending_lead_byte = -1;
        return put_sjis_as_euc(lead, byte, stream);
    }
    if (context.options.euc_text && byte >= 0x81 && byte <= 0xFC) {
        // Has to come before the lead byte case, since 0xA0 to 0xDF lies inside the range tested
        // above but stands for single-byte katakana, which EUC-JP writes after 0x8E.
        if (byte >= 0xA0 && byte <= 0xDF) {
            if (std::putc(0x8E, stream) == EOF)
                return EOF;
            return std::putc(byte, stream);
        }
        text.pending_lead_byte = byte;
        return byte;
    }
    return std::putc(byte, stream);
}

// Returns nonzero on a stream error. Each CR is dropped, not just one before LF, and so is each
// 0x1A; Shift_JIS second bytes start at 0x40, so this cannot take one out of a pair.
int write_text_block(engine_context& context, const std::uint8_t* buffer, std::size_t length, std::FILE* stream) {
    for (std::size_t i = 0; i < length; ++i) {
        std::uint8_t b = buffer[i];
        if (b == '\r' || b == 0x1A)
            continue;
        if (put_text_char(context, b, stream) == EOF)
            break;
    }
    return std::ferror(stream);
}

std::size_t read_input_block(encoder_context& context, std::uint16_t* crc, std::uint8_t* buffer,
                             std::size_t length, std::FILE* stream, std::int64_t& budget) {
    // To the caller 0 looks like the end of the input, so a stopped run reads no further.
    if (context.failed())
        return 0;
    errno = 0;
    std::size_t n = context.options.text_mode ? read_text_block(context, buffer, length, stream, budget)
                                       : std::fread(buffer, 1, length, stream);
    // A failing read must not pass for the end of the file.
    if (std::ferror(stream)) {
        stop_run(context, engine_status::read_failed, errno);
        return 0;
    }
    *crc = crc16_update(*crc, buffer, n);
    progress_advance(context.progress, static_cast<std::int64_t>(n));
    return n;
}

// Uses the member's own count of original bytes as the budget, so each CR added raises it.
std::size_t read_input_block(encoder_context& context, std::uint16_t* crc, std::uint8_t* buffer,
                             std::size_t length, std::FILE* stream) {
    return read_input_block(context, crc, buffer, length, stream, context.bitio.original_count);
}

// The CRC and progress come before the check of the stream, so a test run or a null stream still
// gets the full checksum without writing.
void write_output_block(decoder_context& context, std::uint16_t* crc, const std::uint8_t* buffer,
                        std::size_t length, std::FILE* stream) {
    if (context.failed())
        return;
    *crc = crc16_update(*crc, buffer, length);
    progress_advance(context.progress, static_cast<std::int64_t>(length));
    if (stream == nullptr || context.options.test_only)
        return;
    errno = 0;
    if (context.options.text_mode) {
        if (write_text_block(context, buffer, length, stream))
            stop_run(context, engine_status::output_write_failed, errno);
    } else if (std::fwrite(buffer, 1, length, stream) != length) {
        stop_run(context, engine_status::output_write_failed, errno);
    }
}

namespace {

// Whole runs of copy blocks at a time, for copies without conversion. A read
// that comes up short first delivers the whole blocks it holds, as the copy
// block by block would have done before it failed.
constexpr std::size_t copy_run_size = 128 * copy_buffer_size;

// The context's copy buffer, of copy_run_size bytes, taken at its first
// copy and kept; null (and the run stopped) when there is not enough memory.
std::uint8_t* take_copy_buffer(engine_context& context) {
    if (context.copy_buffer == nullptr) {
        context.copy_buffer.reset(static_cast<std::uint8_t*>(std::malloc(copy_run_size)));
        if (context.copy_buffer == nullptr)
            context.fail(engine_status::out_of_memory, errno);
    }
    return context.copy_buffer.get();
}

std::int64_t copy_in_runs(engine_context& context, std::FILE* input, std::FILE* output, std::int64_t size,
                          std::uint16_t* crc) {
    std::uint8_t* buffer = take_copy_buffer(context);
    if (buffer == nullptr)
        return 0;
    std::int64_t count = 0;
    // False once a write failed.
    auto deliver = [&](std::size_t length) {
        // The order counts: a failed write returns before the CRC, progress and count take in the
        // run. Without a crc pointer no progress is shown either.
        if (output != nullptr) {
            errno = 0;
            if (std::fwrite(buffer, 1, length, output) != length) {
                context.fail(engine_status::copy_write_failed, errno);
                return false;
            }
        }
        if (crc != nullptr) {
            *crc = crc16_update(*crc, buffer, length);
            progress_advance(context.progress, static_cast<std::int64_t>(length));
        }
        count += static_cast<std::int64_t>(length);
        return true;
    };
    while (size > 0) {
        std::size_t n = size < static_cast<std::int64_t>(copy_run_size) ? static_cast<std::size_t>(size)
                                                                        : copy_run_size;
        errno = 0;
        std::size_t got = std::fread(buffer, 1, n, input);
        if (got < n) {
            // Saved because deliver clears errno. If 5000 bytes arrived, two blocks (4096 bytes)
            // are delivered and the other 904 dropped. When that delivery fails, its write error
            // stays the recorded one. An input that merely ends early counts as a read failure
            // too.
            int read_errno = errno;
            if (deliver(got / copy_buffer_size * copy_buffer_size))
                context.fail(engine_status::read_failed, read_errno);
            return count;
        }
        size -= static_cast<std::int64_t>(n);
        if (!deliver(n))
            return count;
    }
    return count;
}

// The copy block by block, with the text-mode conversions.
std::int64_t copy_in_blocks(engine_context& context, std::FILE* input, std::FILE* output, std::int64_t size,
                            int flags, std::uint16_t* crc) {
    if (flags != 0)
        reset_text_state(context);
    // A stored copy has no budget to raise.
    std::int64_t budget = 0;
    std::uint8_t* buffer = take_copy_buffer(context);
    if (buffer == nullptr)
        return 0;
    std::int64_t count = 0;
    while (size > 0) {
        std::size_t length;
        errno = 0;
        // This branch leaves size alone: it only has to be above 0 for the loop to start, and an
        // empty read or a failure ends it.
        if (flags & convert_on_read) {
            // Text conversion changes the length, so the copy runs to the
            // end of the input.
            length = read_text_block(context, buffer, copy_buffer_size, input, budget);
            if (std::ferror(input)) {
                context.fail(engine_status::read_failed, errno);
                return count;
            }
            if (length == 0)
                break;
        } else {
            std::size_t n = size < static_cast<std::int64_t>(copy_buffer_size) ? static_cast<std::size_t>(size)
                                                                                : copy_buffer_size;
            // Unlike the converting branch, a short read is a failure here, and the partial block
            // is not delivered.
            if (std::fread(buffer, 1, n, input) != n) {
                context.fail(engine_status::read_failed, errno);
                return count;
            }
            size -= static_cast<std::int64_t>(n);
            length = n;
        }
        if (output != nullptr) {
            errno = 0;
            bool written;
            if (flags & convert_on_write)
                written = write_text_block(context, buffer, length, output) == 0;
            else
                written = std::fwrite(buffer, 1, length, output) == length;
            if (!written) {
                context.fail(engine_status::copy_write_failed, errno);
                return count;
            }
        }
        if (crc != nullptr) {
            *crc = crc16_update(*crc, buffer, length);
            progress_advance(context.progress, static_cast<std::int64_t>(length));
        }
        count += static_cast<std::int64_t>(length);
    }
    return count;
}

}  // namespace

// Clears any earlier failure first, since the returned status is read back from the context.
// Conversion flags have no effect outside text mode. *count is set even on failure, to the bytes
// delivered until then.
engine_status copy_member_data(engine_context& context, std::FILE* input, std::FILE* output, std::int64_t size,
                               int flags, std::uint16_t* crc, std::int64_t* count) {
    context.failure = {};
    if (!context.options.text_mode)
        flags = 0;
    if (crc != nullptr)
        *crc = 0;
    if (flags == 0 && !context.straightforward())
        *count = copy_in_runs(context, input, output, size, crc);
    else
        *count = copy_in_blocks(context, input, output, size, flags, crc);
    return context.failure.status;
}

// Both sizes are set to the same count, the length after any text conversion, because the data is
// stored as it is.
engine_status store_member_data(encoder_context& context, std::FILE* input, std::FILE* output, std::int64_t size,
                                std::int64_t* original_size, std::int64_t* packed_size, std::uint16_t* crc) {
    // The re-copy shows no progress of its own.
    const bool saved_silent = context.progress.silent;
    context.progress.silent = true;
    std::int64_t count = 0;
    engine_status status = copy_member_data(context, input, output, size, convert_on_read, crc, &count);
    *original_size = count;
    *packed_size = count;
    // Restored on failure as well, as copy_member_data reports errors by its status.
    context.progress.silent = saved_silent;
    return status;
}

}  // namespace zorv
