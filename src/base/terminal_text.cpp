#include "base/terminal_text.h"

#include <langinfo.h>
#include <strings.h>

#include <atomic>

namespace zorv {

namespace {

// The length of the valid UTF-8 sequence at p (at most `left` bytes long),
// or 0 when p does not start one: no overlong forms, no surrogates, nothing
// beyond U+10FFFF.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t left) {
    unsigned char c = p[0];
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || p[1] < low || p[1] > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if ((p[k] & 0xC0) != 0x80)
            return 0;
    return length;
}

// Writes the escape of one byte into out; returns its length (2 or 4).
std::size_t escape_byte(unsigned char c, char* out) {
    static constexpr char named[] = "abtnvfr";  // 0x07 to 0x0D
    static constexpr char hex[] = "0123456789abcdef";
    out[0] = '\\';
    if (c == '\\') {
        out[1] = '\\';
        return 2;
    }
    if (c >= 0x07 && c <= 0x0D) {
        out[1] = named[c - 0x07];
        return 2;
    }
    if (c < 0x80) {
        out[1] = static_cast<char>('0' + (c >> 6));
        out[2] = static_cast<char>('0' + ((c >> 3) & 7));
        out[3] = static_cast<char>('0' + (c & 7));
        return 4;
    }
    out[1] = 'x';
    out[2] = hex[c >> 4];
    out[3] = hex[c & 0x0F];
    return 4;
}

// The answer of the last look-up, for the interrupt handler. Atomic (and
// lock-free, so the handler may read it), since members coded on several
// threads look the character set up at once for their progress lines.
}  // namespace

text_charset terminal_charset() {
    const char* codeset = ::nl_langinfo(CODESET);
    bool utf8 = codeset != nullptr && (::strcasecmp(codeset, "UTF-8") == 0 || ::strcasecmp(codeset, "UTF8") == 0);
    return utf8 ? text_charset::utf8 : text_charset::single_byte;
}

void escape_text(std::string_view text, text_charset charset, text_sink put, void* context) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t plain_start = 0;  // where the bytes shown as they are begin
    std::size_t i = 0;
    while (i < size) {
        unsigned char c = bytes[i];
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            ++i;
            continue;
        }
        std::size_t length = 1;
        bool escaped = true;
        if (c >= 0x80) {
            if (charset == text_charset::utf8) {
                std::size_t sequence = utf8_sequence_length(bytes + i, size - i);
                if (sequence != 0) {
                    length = sequence;
                    escaped = c == 0xC2 && bytes[i + 1] <= 0x9F;  // U+0080 to U+009F
                }
            } else {
                escaped = c <= 0x9F;
            }
        }
        if (!escaped) {
            i += length;
            continue;
        }
        if (i > plain_start)
            put(context, text.data() + plain_start, i - plain_start);
        char code[8];  // a C1 control is the longest: two bytes of four
        std::size_t used = 0;
        for (std::size_t k = 0; k < length; ++k)
            used += escape_byte(bytes[i + k], code + used);
        put(context, code, used);
        i += length;
        plain_start = i;
    }
    if (size > plain_start)
        put(context, text.data() + plain_start, size - plain_start);
}

std::string shown_text(std::string_view text, text_charset charset) {
    std::string shown;
    escape_text(
        text, charset,
        [](void* context, const char* bytes, std::size_t count) {
            static_cast<std::string*>(context)->append(bytes, count);
        },
        &shown);
    return shown;
}

std::size_t shown_length(std::string_view text, text_charset charset) {
    std::size_t length = 0;
    escape_text(
        text, charset,
        [](void* context, const char*, std::size_t count) { *static_cast<std::size_t*>(context) += count; }, &length);
    return length;
}

void put_shown(std::FILE* stream, std::string_view text) {
    escape_text(
        text, terminal_charset(),
        [](void* context, const char* bytes, std::size_t count) {
            std::fwrite(bytes, 1, count, static_cast<std::FILE*>(context));
        },
        stream);
}

}  // namespace zorv
