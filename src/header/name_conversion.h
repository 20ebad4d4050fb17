// Conversion of member names between the archive's conventions and the local
// file system's: cap escapes, encodings, separators and letter case.
#pragma once

#include <cstddef>

namespace zorv {

// Case modes of convert_member_name.
constexpr int case_unchanged = 0;
constexpr int case_to_lower = 1;
constexpr int case_to_upper = 2;

// What a name is converted for, where that changes how a failed encoding
// conversion is handled.
enum class name_purpose {
    plain,
    // A name read from an archive whose encoding was not given: one that is
    // not valid Shift_JIS but is valid UTF-8 (as newer archivers write) is
    // taken as UTF-8, without an error.
    reading_default_encoding,
    // A name written into an archive: the error for a character that the
    // archive's encoding lacks says how to store such names.
    writing,
    // A text read beside a name (a file note): converted as a name read
    // with the default encoding is, but a conversion that fails leaves its
    // bytes as they are without a report.
    note,
};

// Converts the name in place. Returns the encoding it was taken in:
// from_code, or kanji_utf8 when it was read as UTF-8 instead of Shift_JIS,
// or kanji_none when a conversion failed (reported) and the name kept its
// bytes.
int convert_member_name(char* name, int length, int capacity, int from_code, int to_code,
                        const char* from_separators, const char* to_separators, int case_mode,
                        name_purpose purpose = name_purpose::plain);

// Whether the name, in the encoding of code, holds the character '\' (not
// the second byte of a Shift_JIS character). Reading takes it for a
// directory separator, as the archivers of MS-DOS wrote them.
bool holds_backslash(const char* name, int code);

int decode_cap_name(char* dst, const char* src, int size);
void encode_cap_name(char* dst, const char* src, int size);
char* convert_to_utf8(char* dst, const char* src, int size, int code);
char* convert_from_utf8(char* dst, const char* src, int size, int code);
int iconv_convert_name(const char* src, char* dst, std::size_t size, const char* from_encoding,
                       const char* to_encoding);

}  // namespace zorv
