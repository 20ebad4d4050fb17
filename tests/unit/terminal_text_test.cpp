#include "base/terminal_text.h"

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "cli/diagnostics.h"

namespace zorv {
namespace {

TEST(terminal_text, escapes_by_character_set) {
    struct {
        std::string text;
        std::string utf8;         // as shown in a UTF-8 locale
        std::string single_byte;  // as shown in any other
    } cases[] = {
        {"plain name.txt", "plain name.txt", "plain name.txt"},
        {"", "", ""},
        {"a\\b", "a\\\\b", "a\\\\b"},
        {"\x1b]2;owned\x07", "\\033]2;owned\\a", "\\033]2;owned\\a"},
        {"line\nforged", "line\\nforged", "line\\nforged"},
        {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r", "\\a\\b\\t\\n\\v\\f\\r"},
        {std::string("\x01\x06\x0e\x1f\x7f", 5), "\\001\\006\\016\\037\\177", "\\001\\006\\016\\037\\177"},
        // A raw CSI byte: no UTF-8, and a C1 control on an 8-bit terminal.
        {"\x9b" "31m", "\\x9b31m", "\\x9b31m"},
        // U+009B, the same control in UTF-8; U+00A0 is no control.
        {"\xc2\x9b" "x\xc2\xa0", "\\xc2\\x9bx\xc2\xa0", "\xc2\\x9bx\xc2\xa0"},
        {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f", "\xc2\\x80\xc2\\x9f"},
        // Valid UTF-8 of every length is left alone in a UTF-8 locale; in
        // another, its bytes 0x80 to 0x9F are controls.
        {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe6\\x97\xa5 \xf0\\x9f\\x98\\x80"},
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xef\xbf\xbf\xf4\\x8f\xbf\xbf"},
        // Latin-1 and Shift_JIS bytes, a lone continuation, overlong forms,
        // a surrogate, beyond U+10FFFF, a sequence cut short: each byte that
        // is not part of a valid sequence is escaped on its own, and what
        // follows it is read afresh.
        {"caf\xe9", "caf\\xe9", "caf\xe9"},
        {"\x93\xfa\x96\x7b", "\\x93\\xfa\\x96{", "\\x93\xfa\\x96{"},
        {"\x80", "\\x80", "\\x80"},
        {"\xc0\xaf", "\\xc0\\xaf", "\xc0\xaf"},
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf", "\xe0\\x80\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\xed\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\xf4\\x90\\x80\\x80"},
        {"\xe6\x97", "\\xe6\\x97", "\xe6\\x97"},
        {"\xe6\xc3\xa9", "\\xe6\xc3\xa9", "\xe6\xc3\xa9"},
        {"\xff\xfe", "\\xff\\xfe", "\xff\xfe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shown_text(c.text, text_charset::utf8), c.utf8);
        EXPECT_EQ(shown_text(c.text, text_charset::single_byte), c.single_byte);
        EXPECT_EQ(shown_length(c.text, text_charset::utf8), c.utf8.size());
    }
}

// Reads a shown form back into bytes; nothing when it is not one.
std::optional<std::string> unescape(const std::string& shown) {
    static const std::string named = "abtnvfr";
    std::string bytes;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            bytes += shown[i];
            continue;
        }
        if (++i >= shown.size())
            return std::nullopt;
        char c = shown[i];
        if (c == '\\') {
            bytes += '\\';
        } else if (auto k = named.find(c); k != std::string::npos) {
            bytes += static_cast<char>(0x07 + k);
        } else if (c >= '0' && c <= '3' && i + 2 < shown.size()) {
            bytes += static_cast<char>((c - '0') * 64 + (shown[i + 1] - '0') * 8 + (shown[i + 2] - '0'));
            i += 2;
        } else if (c == 'x' && i + 2 < shown.size()) {
            bytes += static_cast<char>(std::stoi(shown.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return bytes;
}

// Whether s is all valid UTF-8 without any control character.
bool clean_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f)
                return false;
            ++i;
            continue;
        }
        std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
        std::string piece = s.substr(i, length);
        // A C1 control, or no valid sequence: the escaper should have taken it.
        if (c == 0xc2 && piece.size() == 2 && static_cast<unsigned char>(piece[1]) <= 0x9f)
            return false;
        if (shown_text(piece, text_charset::utf8) != piece)
            return false;
        i += length;
    }
    return true;
}

// On any bytes, the shown form reads back to them and holds nothing a
// terminal acts on.
TEST(terminal_text, every_shown_form_is_clean_and_reads_back) {
    std::mt19937 random(20261231);
    for (int round = 0; round < 20000; ++round) {
        std::string text(random() % 12, '\0');
        for (char& c : text) {
            // Mostly the interesting bytes: controls, backslashes, UTF-8 lead
            // and continuation bytes.
            static const unsigned char pool[] = {0x00, 0x07, 0x0a, 0x1b, 0x5c, 0x7f, 'a',  0x80, 0x9b,
                                                 0xa0, 0xbf, 0xc2, 0xc3, 0xe0, 0xed, 0xf0, 0xf4, 0xff};
            c = static_cast<char>(random() % 4 == 0 ? random() % 256 : pool[random() % sizeof pool]);
        }
        for (text_charset charset : {text_charset::utf8, text_charset::single_byte}) {
            std::string shown = shown_text(text, charset);
            SCOPED_TRACE(testing::PrintToString(text) + " shown as " + testing::PrintToString(shown));
            EXPECT_EQ(unescape(shown), text);
            if (charset == text_charset::utf8) {
                EXPECT_TRUE(clean_utf8(shown));
            } else {
                for (char c : shown) {
                    auto b = static_cast<unsigned char>(c);
                    EXPECT_FALSE(b < 0x20 || (b >= 0x7f && b <= 0x9f));
                }
            }
        }
    }
}

TEST(terminal_text, the_locale_decides_the_character_set) {
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    EXPECT_EQ(terminal_charset(), text_charset::utf8);
    EXPECT_EQ(shown_text("\xe9\xc3\xa9"), "\\xe9\xc3\xa9");
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    EXPECT_EQ(terminal_charset(), text_charset::single_byte);
    EXPECT_EQ(shown_text("\xe9\xc3\xa9"), "\xe9\xc3\xa9");
}

// The reporters escape the whole message; their own texts and the system's
// error text are left as they are.
TEST(terminal_text, reporters_show_names_escaped) {
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    testing::internal::CaptureStderr();
    report_warning("cannot open \"%s\"", "\x1b]2;x\x07\n\x9b\\");
    report_error("CRC error: \"%s\"", "a\tb");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Zorv: Warning: cannot open \"\\033]2;x\\a\\n\\x9b\\\\\"\n"
              "Zorv: Error: CRC error: \"a\\tb\"\n");
    EXPECT_EXIT(
        {
            errno = ENOENT;
            report_fatal("cannot open %s", "\x1b[2J");
        },
        testing::ExitedWithCode(1), "^Zorv: Fatal error: cannot open \\\\033\\[2J: No such file or directory\n$");
    exit_status = 0;
    std::setlocale(LC_CTYPE, "C");
}

}  // namespace
}  // namespace zorv
