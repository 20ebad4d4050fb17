// Names as they are shown on a terminal. A member name can hold anything:
// an escape sequence that retitles the window or moves the cursor, a newline
// that forges a listing line, a byte that an 8-bit terminal takes for a
// control. Listings, progress lines and messages show such bytes escaped:
//
//   \a \b \t \n \v \f \r   those control characters
//   \ooo                   every other one of 0x00-0x1F and 0x7F, in octal
//                          (ESC is \033, DEL \177)
//   \xhh                   each byte of a C1 control (U+0080-U+009F, so
//                          \xc2\x9b) and each byte that is not part of valid
//                          UTF-8, in a UTF-8 locale; each byte 0x80-0x9F in
//                          any other locale
//   \\                     the backslash itself, so that the escapes are
//                          unambiguous
//
// Everything else is shown as it is. Only what is shown changes: names on
// disk and in archives keep their bytes.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace zorv {

enum class text_charset { single_byte, utf8 };

// The character set of the current locale (LC_CTYPE).
text_charset terminal_charset();

// Hands the shown form of text to put, piece by piece. It allocates nothing
// and looks nothing up, so the interrupt handler can use it.
using text_sink = void (*)(void* context, const char* bytes, std::size_t count);
void escape_text(std::string_view text, text_charset charset, text_sink put, void* context);

// The shown form as a string, and its length in bytes.
std::string shown_text(std::string_view text, text_charset charset = terminal_charset());
std::size_t shown_length(std::string_view text, text_charset charset = terminal_charset());

// Writes the shown form of text to stream, in the current locale.
void put_shown(std::FILE* stream, std::string_view text);

}  // namespace zorv
