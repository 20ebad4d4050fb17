#include "codec/data_copy.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "codec/codec.h"
#include "codec/context.h"
#include "frontend/crc16.h"
#include "frontend/diagnostics.h"
#include "frontend/progress.h"
#include "frontend/settings.h"

namespace zorv {

namespace {

constexpr std::size_t copy_buffer_size = 2048;

bool is_euc_byte(int c) { return c >= 0xA1 && c <= 0xFE; }

// Converts the EUC-JP pair (c, d) to Shift_JIS: *first and *second.
void euc_to_sjis(int c, int d, int* first, int* second) {
    int j1 = c & 0x7F;
    int j2 = d & 0x7F;
    int quotient = (j1 - ((j1 & 1) == 0 ? 1 : 0)) / 2;
    *first = quotient + 0x71 + (quotient >= 0x2F ? 0x40 : 0);
    if (j1 & 1)
        *second = j2 + 0x1F + (j2 >= 0x60 ? 1 : 0);
    else
        *second = j2 + 0x7E;
}

// Writes the Shift_JIS pair (s1, s2) as EUC-JP; returns the last byte
// written, or EOF on error.
int put_sjis_as_euc(int s1, int s2, std::FILE* stream) {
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

void reset_text_state(engine_context& context) { context.text = text_state{}; }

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
        if (settings.euc_text && (c == 0x8E || is_euc_byte(c))) {
            int d = std::getc(stream);
            if (d == EOF) {
                buffer[i++] = static_cast<std::uint8_t>(c);
                return i;
            }
            if (c == 0x8E) {
                // Single shift to half-width katakana: one byte in place of two.
                int cell = d & 0x7F;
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

int put_text_char(engine_context& context, int byte, std::FILE* stream) {
    text_state& text = context.text;
    if (text.pending_lead_byte != -1) {
        int lead = text.pending_lead_byte;
        text.pending_lead_byte = -1;
        return put_sjis_as_euc(lead, byte, stream);
    }
    if (settings.euc_text && byte >= 0x81 && byte <= 0xFC) {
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
                             std::size_t length, std::FILE* stream) {
    errno = 0;
    std::size_t n = settings.text_mode
                        ? read_text_block(context, buffer, length, stream, context.bitio.original_count)
                        : std::fread(buffer, 1, length, stream);
    // A failing read must not pass for the end of the file.
    if (std::ferror(stream))
        report_fatal("file read error");
    *crc = crc16_update(*crc, buffer, n);
    progress_advance(context.progress, static_cast<std::int64_t>(n));
    return n;
}

void write_output_block(decoder_context& context, std::uint16_t* crc, const std::uint8_t* buffer,
                        std::size_t length, std::FILE* stream) {
    *crc = crc16_update(*crc, buffer, length);
    progress_advance(context.progress, static_cast<std::int64_t>(length));
    if (stream == nullptr || settings.test_only)
        return;
    errno = 0;
    if (settings.text_mode) {
        if (write_text_block(context, buffer, length, stream))
            report_fatal("File write error");
    } else if (std::fwrite(buffer, 1, length, stream) != length) {
        report_fatal("File write error");
    }
}

namespace {

// Whole runs of copy blocks at a time, for copies without conversion. A read
// that comes up short first delivers the whole blocks it holds, as the copy
// block by block would have done before it failed.
constexpr std::size_t copy_run_size = 128 * copy_buffer_size;

std::int64_t copy_in_runs(engine_context& context, std::FILE* input, std::FILE* output, std::int64_t size,
                          std::uint16_t* crc) {
    // Owned, so that a run ended from inside the copy does not leak it.
    std::unique_ptr<std::uint8_t, void (*)(void*)> owner(
        static_cast<std::uint8_t*>(checked_alloc(copy_run_size)), std::free);
    std::uint8_t* buffer = owner.get();
    std::int64_t count = 0;
    auto deliver = [&](std::size_t length) {
        if (output != nullptr) {
            errno = 0;
            if (std::fwrite(buffer, 1, length, output) != length)
                report_fatal("file write error");
        }
        if (crc != nullptr) {
            *crc = crc16_update(*crc, buffer, length);
            progress_advance(context.progress, static_cast<std::int64_t>(length));
        }
        count += static_cast<std::int64_t>(length);
    };
    while (size > 0) {
        std::size_t n = size < static_cast<std::int64_t>(copy_run_size) ? static_cast<std::size_t>(size)
                                                                        : copy_run_size;
        errno = 0;
        std::size_t got = std::fread(buffer, 1, n, input);
        if (got < n) {
            int read_errno = errno;
            deliver(got / copy_buffer_size * copy_buffer_size);
            errno = read_errno;
            report_fatal("file read error");
        }
        size -= static_cast<std::int64_t>(n);
        deliver(n);
    }
    return count;
}

}  // namespace

std::int64_t copy_member_data(engine_context& context, std::FILE* input, std::FILE* output, std::int64_t size,
                              int flags, std::uint16_t* crc) {
    if (!settings.text_mode)
        flags = 0;
    if (flags == 0 && !context.straightforward()) {
        if (crc != nullptr)
            *crc = 0;
        return copy_in_runs(context, input, output, size, crc);
    }
    if (crc != nullptr)
        *crc = 0;
    if (flags != 0)
        reset_text_state(context);
    // A stored copy has no budget to raise.
    std::int64_t budget = 0;
    // Owned, so that a run ended from inside the copy does not leak it.
    std::unique_ptr<std::uint8_t, void (*)(void*)> owner(
        static_cast<std::uint8_t*>(checked_alloc(copy_buffer_size)), std::free);
    std::uint8_t* buffer = owner.get();
    std::int64_t count = 0;
    while (size > 0) {
        std::size_t length;
        errno = 0;
        if (flags & convert_on_read) {
            // Text conversion changes the length, so the copy runs to the
            // end of the input.
            length = read_text_block(context, buffer, copy_buffer_size, input, budget);
            if (std::ferror(input))
                report_fatal("file read error");
            if (length == 0)
                break;
        } else {
            std::size_t n = size < static_cast<std::int64_t>(copy_buffer_size) ? static_cast<std::size_t>(size)
                                                                                : copy_buffer_size;
            if (std::fread(buffer, 1, n, input) != n)
                report_fatal("file read error");
            size -= static_cast<std::int64_t>(n);
            length = n;
        }
        if (output != nullptr) {
            errno = 0;
            if (flags & convert_on_write) {
                if (write_text_block(context, buffer, length, output))
                    report_fatal("file write error");
            } else if (std::fwrite(buffer, 1, length, output) != length) {
                report_fatal("file write error");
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

std::uint16_t store_member_data(encoder_context& context, std::FILE* input, std::FILE* output, std::int64_t size,
                                std::int64_t* original_size, std::int64_t* packed_size) {
    // The re-copy shows no progress of its own.
    const bool saved_silent = context.progress.silent;
    context.progress.silent = true;
    std::uint16_t crc = 0;
    std::int64_t count = copy_member_data(context, input, output, size, convert_on_read, &crc);
    *original_size = count;
    *packed_size = count;
    context.progress.silent = saved_silent;
    return crc;
}

}  // namespace zorv
