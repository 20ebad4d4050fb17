// Conversion of member names between the archive's conventions and the local
// file system's: cap escapes, encodings, separators and letter case.
#pragma once

#include <cstddef>

namespace zorv {

// Case modes of convert_member_name.
constexpr int case_unchanged = 0;
constexpr int case_to_lower = 1;
constexpr int case_to_upper = 2;

// Converts a member name in place. Returns 0, or -1 when the encoding step
// failed (reported; the name then keeps its bytes).
int convert_member_name(char* name, int length, int capacity, int from_code, int to_code,
                        const char* from_separators, const char* to_separators, int case_mode);

int decode_cap_name(char* dst, const char* src, int size);
void encode_cap_name(char* dst, const char* src, int size);
char* convert_to_utf8(char* dst, const char* src, int size, int code);
char* convert_from_utf8(char* dst, const char* src, int size, int code);
int iconv_convert_name(const char* src, char* dst, std::size_t size, const char* from_encoding,
                       const char* to_encoding);

}  // namespace zorv
