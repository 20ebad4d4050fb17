// Conversion of member names between the archive's conventions and the local
// file system's: cap escapes, encodings, separators and letter case.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <string>

#include "base/report.h"

namespace zorv {

// Character encoding of file names, one value per side (system, archive).
enum kanji_code : int {
    kanji_none = 0,  // not given: archive side sjis, system side utf8
    kanji_euc = 1,
    kanji_sjis = 2,
    kanji_utf8 = 3,
    kanji_cap = 4,
    kanji_latin1 = 5,
    kanji_named = 6,  // an iconv encoding name, kept beside the code
};

// The encodings of a name's two sides, as chosen (kanji_none: the
// defaults, Shift_JIS in the archive and UTF-8 on the system), with the
// iconv names of those given by name.
struct name_encodings {
    kanji_code system = kanji_none;
    kanji_code archive = kanji_none;
    std::string system_name;   // of a kanji_named system side
    std::string archive_name;  // of a kanji_named archive side

    int system_code() const { return system != kanji_none ? system : kanji_utf8; }
    int archive_code() const { return archive != kanji_none ? archive : kanji_sjis; }
};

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

int decode_cap_name(char* dst, const char* src, int size);
void encode_cap_name(char* dst, const char* src, int size);

// Whether a name in the system's encoding (code) holds a backslash, which
// the archive's readers take for a separator. A backslash inside a
// Shift_JIS character does not count.
bool holds_backslash(const char* name, int code);

// Converts names between encodings, reporting what does not convert. It
// keeps the conversion descriptor of the last pair of encodings for the
// next name (a run converts every member's name between the same two, and
// opening one costs more than converting a short name): one converter per
// walk or writer, used by one thread at a time.
class name_converter {
public:
    name_converter(const name_encodings& encodings, reporter& reports);
    ~name_converter();
    name_converter(const name_converter&) = delete;
    name_converter& operator=(const name_converter&) = delete;

    const name_encodings& encodings() const { return encodings_; }
    reporter& reports() const { return *reports_; }

    // Converts the name in place. Returns the encoding it was taken in:
    // from_code, or kanji_utf8 when it was read as UTF-8 instead of
    // Shift_JIS, or kanji_none when a conversion failed (reported) and the
    // name kept its bytes.
    int convert(char* name, int length, int capacity, int from_code, int to_code, const char* from_separators,
                const char* to_separators, int case_mode, name_purpose purpose = name_purpose::plain);

    char* to_utf8(char* dst, const char* src, int size, int code);
    char* from_utf8(char* dst, const char* src, int size, int code);
    // One conversion between two iconv encodings: 0, or -1 after a report.
    int iconv_convert(const char* src, char* dst, std::size_t size, const char* from_encoding,
                      const char* to_encoding);

private:
    struct iconv_failure {
        const char* call;  // "iconv_open()" or "iconv()"
        int error;
    };
    enum class failure_report;

    const char* encoding_name(int code) const;
    const char* encoding_label(int code) const;
    iconv_t open_descriptor(const char* from_encoding, const char* to_encoding);
    void release_descriptor();
    int iconv_quietly(const char* src, char* dst, std::size_t size, const char* from_encoding,
                      const char* to_encoding, iconv_failure* failure);
    void report_iconv_failure(const iconv_failure& failure, const char* src);
    int convert_with_utf8(char* dst, const char* src, int size, int code, bool to_utf8, failure_report report);

    name_encodings encodings_;
    reporter* reports_;
    iconv_t descriptor_;
    std::string descriptor_from_;
    std::string descriptor_to_;
};

}  // namespace zorv
