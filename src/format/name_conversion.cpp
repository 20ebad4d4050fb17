#include "format/name_conversion.h"

#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/bounded_text.h"
#include "base/report.h"

namespace zorv {

namespace {

constexpr int scratch_size = 1024;
constexpr std::size_t iconv_output_size = 2048;

unsigned char byte_at(const char* s, int i) { return static_cast<unsigned char>(s[i]); }

bool is_sjis_lead(unsigned char c) { return (c >= 0x80 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
bool is_sjis_trail(unsigned char c) { return c >= 0x40 && c <= 0xFC && c != 0x7F; }
bool is_sjis_katakana(unsigned char c) { return c >= 0xA1 && c <= 0xDF; }

// A Shift_JIS double-byte character starts at position i.
bool sjis_pair_at(const char* name, int i, int length) {
    return i + 1 < length && is_sjis_lead(byte_at(name, i)) && is_sjis_trail(byte_at(name, i + 1));
}

// An EUC-JP double-byte character starts at position i.
bool euc_pair_at(const char* name, int i, int length) {
    unsigned char c = byte_at(name, i);
    return i + 1 < length && c >= 0x80 && c <= 0xFE && byte_at(name, i + 1) >= 0x80;
}

bool is_ascii_lower(unsigned char c) { return c < 0x80 && std::islower(c); }
bool is_ascii_upper(unsigned char c) { return c < 0x80 && std::isupper(c); }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Replaces every byte `from` of name by `to`.
void replace_bytes(char* name, char from, char to) {
    for (char* p = name; *p != '\0'; ++p)
        if (*p == from)
            *p = to;
}

// Index of c in the separator table, or -1.
int separator_index(const char* separators, unsigned char c) {
    if (c == 0)
        return -1;
    for (int k = 0; separators[k] != '\0'; ++k)
        if (byte_at(separators, k) == c)
            return k;
    return -1;
}

// The index of each byte in a separator table, or -1: made once per name
// for the passes over its bytes.
class separator_lookup {
public:
    explicit separator_lookup(const char* separators) {
        index_.fill(-1);
        for (int k = static_cast<int>(std::strlen(separators)) - 1; k >= 0; --k)
            index_[byte_at(separators, k)] = static_cast<std::int8_t>(k);
    }
    int operator[](unsigned char c) const { return index_[c]; }

private:
    std::array<std::int8_t, 256> index_;
};

// iconv_open says EINVAL for a converter it cannot load as for one that does
// not exist: when no descriptor can be opened, that is the reason.
int converter_open_error(int error) {
    if (error != EINVAL)
        return error;
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return error;
    }
    return errno == EMFILE || errno == ENFILE ? errno : error;
}

// Whether an encoding that names are converted between writes ASCII as
// ASCII, byte for byte.
bool keeps_ascii(const char* encoding) {
    for (const char* known : {"UTF-8", "CP932", "EUC-JP", "CP1252"})
        if (std::strcmp(encoding, known) == 0)
            return true;
    return false;
}

// Copies count bytes into dst of size bytes as a string, cut to leave room
// for the terminator.
void copy_as_string(char* dst, std::size_t size, const char* bytes, std::size_t count) {
    if (size == 0)
        return;
    count = std::min(count, size - 1);
    std::memcpy(dst, bytes, count);
    dst[count] = '\0';
}

// Whether the first `length` bytes of name are valid UTF-8 (shortest forms,
// no surrogates, nothing above U+10FFFF), each byte of `separators` taken
// as a separator: 0xFF is no UTF-8 byte, yet it separates a name's parts.
bool is_utf8_name(const char* name, int length, const char* separators) {
    for (int i = 0; i < length;) {
        unsigned char c = byte_at(name, i);
        if (c < 0x80 || separator_index(separators, c) >= 0) {
            ++i;
            continue;
        }
        int extra = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
        if (extra == 0)
            return false;
        std::uint32_t code_point = c & (0x3Fu >> extra);
        for (int k = 1; k <= extra; ++k) {
            if (i + k >= length || (byte_at(name, i + k) & 0xC0) != 0x80)
                return false;
            code_point = (code_point << 6) | (byte_at(name, i + k) & 0x3Fu);
        }
        static constexpr std::uint32_t shortest[] = {0, 0x80, 0x800, 0x10000};
        if (code_point < shortest[extra] || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// Whether printable ASCII reads the same in an encoding: in the three of
// encoding_name it does (CP932, not JIS X 0201, keeps 0x5C and 0x7E a
// backslash and a tilde).
bool ascii_reads_the_same_in(int code) {
    return code == kanji_sjis || code == kanji_euc || code == kanji_latin1;
}

// Whether iconv would give the name back unchanged from code.
bool reads_as_ascii(const char* name, int length, int code) {
    if (!ascii_reads_the_same_in(code))
        return false;
    for (int i = 0; i < length; ++i) {
        unsigned char c = byte_at(name, i);
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

// Whether a name of one of those encodings holds only printable ASCII and
// separators (ASCII ones, or 0xFF, which begins no double-byte character).
bool reads_as_ascii_with_separators(const char* name, int length, int code,
                                    const separator_lookup& separator) {
    if (length == 0 || !ascii_reads_the_same_in(code))
        return false;
    for (int i = 0; i < length; ++i) {
        unsigned char c = byte_at(name, i);
        bool printable = c >= 0x20 && c <= 0x7E;
        if (!printable && !((c < 0x80 || c == 0xFF) && separator[c] >= 0))
            return false;
    }
    return true;
}

void sjis_to_euc(unsigned char s1, unsigned char s2, unsigned char* e1, unsigned char* e2) {
    if (s2 < 0x9F) {
        *e1 = static_cast<unsigned char>((2 * s1 - 1 + 0x20) | 0x80);
        *e2 = static_cast<unsigned char>((s2 < 0x80 ? s2 + 0x61 : s2 + 0x60) | 0x80);
    } else {
        *e1 = static_cast<unsigned char>((2 * s1 + 0x20) | 0x80);
        *e2 = static_cast<unsigned char>((s2 + 2) | 0x80);
    }
}

void euc_to_sjis(unsigned char e1, unsigned char e2, unsigned char* s1, unsigned char* s2) {
    int c = e1 & 0x7F;
    *s1 = static_cast<unsigned char>((c + 1) / 2 + 0x70 + (c >= 0x5F ? 0x40 : 0));
    if ((e1 & 1) == 0)
        *s2 = static_cast<unsigned char>(e2 + 0xFE);
    else
        *s2 = static_cast<unsigned char>((e2 & 0x60) == 0x60 ? e2 + 0xA0 : e2 + 0x9F);
}

// Replaces the double-byte character at position i by the pair `convert`
// makes of it (sjis_to_euc or euc_to_sjis).
void convert_pair_at(char* name, int i,
                     void (*convert)(unsigned char, unsigned char, unsigned char*, unsigned char*)) {
    unsigned char first, second;
    convert(byte_at(name, i), byte_at(name, i + 1), &first, &second);
    name[i] = static_cast<char>(first);
    name[i + 1] = static_cast<char>(second);
}

}  // namespace

bool holds_backslash(const char* name, int code) {
    int length = static_cast<int>(std::strlen(name));
    for (int i = 0; i < length; ++i) {
        if ((code == kanji_sjis || code == kanji_cap) && sjis_pair_at(name, i, length))
            ++i;
        else if (name[i] == '\\')
            return true;
    }
    return false;
}

int decode_cap_name(char* dst, const char* src, int size) {
    if (size <= 0)
        return 0;
    int limit = static_cast<int>(std::min<std::size_t>(std::strlen(src), static_cast<std::size_t>(size)));
    int out = 0;
    int i = 0;
    while (i < limit && out < size - 1) {
        if (src[i] != ':') {
            dst[out++] = src[i++];
            continue;
        }
        int high = hex_value(byte_at(src, i + 1));
        int low = high < 0 ? -1 : hex_value(byte_at(src, i + 2));
        if (low < 0) {
            // Not an escape: the rest goes through unchanged.
            while (i < limit && out < size - 1)
                dst[out++] = src[i++];
            break;
        }
        dst[out++] = static_cast<char>(high * 16 + low);
        i += 3;
    }
    dst[out] = '\0';
    return out;
}

void encode_cap_name(char* dst, const char* src, int size) {
    static const char digits[] = "0123456789abcdef";
    if (size <= 0)
        return;
    int limit = static_cast<int>(std::min<std::size_t>(std::strlen(src), static_cast<std::size_t>(size)));
    int out = 0;
    for (int i = 0; i < limit; ++i) {
        unsigned char c = byte_at(src, i);
        if (c != ':' && c < 0x80 && std::isprint(c)) {
            if (out + 1 > size - 1)
                break;
            dst[out++] = static_cast<char>(c);
        } else {
            if (out + 3 > size - 1)
                break;
            dst[out++] = ':';
            dst[out++] = digits[c >> 4];
            dst[out++] = digits[c & 0x0F];
        }
    }
    dst[out] = '\0';
}


name_converter::name_converter(const name_encodings& encodings, reporter& reports)
    : encodings_(encodings), reports_(&reports), descriptor_(reinterpret_cast<iconv_t>(-1)) {}

name_converter::~name_converter() { release_descriptor(); }

// The iconv name of an encoding code. A named encoding belongs to whichever
// side was given one: the archive side when its code is kanji_named, else
// the system side. (When both sides are named no iconv step runs.)
const char* name_converter::encoding_name(int code) const {
    switch (code) {
    case kanji_euc: return "EUC-JP";
    case kanji_sjis: return "CP932";
    case kanji_latin1: return "CP1252";
    case kanji_named:
        return encodings_.archive == kanji_named ? encodings_.archive_name.c_str() : encodings_.system_name.c_str();
    default: return nullptr;
    }
}

// The name of an archive encoding as messages give it.
const char* name_converter::encoding_label(int code) const {
    switch (code) {
    case kanji_euc: return "EUC-JP";
    case kanji_sjis: case kanji_cap: return "Shift_JIS";
    case kanji_latin1: return "latin1";
    default: return encoding_name(code);
    }
}

// The descriptor from one encoding to the other in its initial shift
// state, or (iconv_t)-1 with errno set: the one kept when the pair is the
// last one's.
iconv_t name_converter::open_descriptor(const char* from_encoding, const char* to_encoding) {
    if (descriptor_ != reinterpret_cast<iconv_t>(-1) && descriptor_from_ == from_encoding &&
        descriptor_to_ == to_encoding) {
        iconv(descriptor_, nullptr, nullptr, nullptr, nullptr);
        return descriptor_;
    }
    release_descriptor();
    descriptor_ = iconv_open(to_encoding, from_encoding);
    // A converter whose modules cannot be loaded, for want of memory or
    // descriptors, fails as one that does not exist: it is tried again once
    // room is made, and else named for what is missing.
    if (descriptor_ == reinterpret_cast<iconv_t>(-1) && reports_->room_for_retry())
        descriptor_ = iconv_open(to_encoding, from_encoding);
    if (descriptor_ == reinterpret_cast<iconv_t>(-1))
        errno = converter_open_error(errno);
    if (descriptor_ != reinterpret_cast<iconv_t>(-1)) {
        descriptor_from_ = from_encoding;
        descriptor_to_ = to_encoding;
    }
    return descriptor_;
}

void name_converter::release_descriptor() {
    if (descriptor_ != reinterpret_cast<iconv_t>(-1))
        iconv_close(descriptor_);
    descriptor_ = reinterpret_cast<iconv_t>(-1);
}

// The error for a failed conversion of the name src: a failed iconv() names
// the name, as the reporter shows it on a terminal (escaped).
void name_converter::report_iconv_failure(const iconv_failure& failure, const char* src) {
    if (std::strcmp(failure.call, "iconv()") == 0)
        reports_->error("%s failure: %s: \"%s\"", failure.call, std::strerror(failure.error), src);
    else
        reports_->error("%s failure: %s", failure.call, std::strerror(failure.error));
}

// One conversion between two named encodings, as iconv_convert makes it,
// but without a report: 0 on success, else -1 with *failure filled.
int name_converter::iconv_quietly(const char* src, char* dst, std::size_t size, const char* from_encoding,
                                  const char* to_encoding, iconv_failure* failure) {
    // dst is a string from here on: empty until a conversion fills it.
    if (size > 0)
        dst[0] = '\0';
    iconv_t descriptor = open_descriptor(from_encoding, to_encoding);
    if (descriptor == reinterpret_cast<iconv_t>(-1)) {
        *failure = {"iconv_open()", errno};
        return -1;
    }
    char* in = const_cast<char*>(src);
    std::size_t in_left = std::strlen(src);
    // A name of ASCII alone, the usual case, comes out of iconv as it went
    // in between these encodings: it is copied without the call.
    if (in_left < iconv_output_size && keeps_ascii(from_encoding) && keeps_ascii(to_encoding) &&
        std::all_of(src, src + in_left, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        copy_as_string(dst, size, src, in_left);
        return 0;
    }
    char iconv_output[iconv_output_size] = {};
    char* out = iconv_output;
    std::size_t out_left = iconv_output_size - 1;
    // The second call returns a stateful encoding to its initial shift state.
    if (iconv(descriptor, &in, &in_left, &out, &out_left) == static_cast<std::size_t>(-1) ||
        iconv(descriptor, nullptr, nullptr, &out, &out_left) == static_cast<std::size_t>(-1)) {
        *failure = {"iconv()", errno};
        return -1;
    }
    copy_as_string(dst, size, iconv_output, static_cast<std::size_t>(out - iconv_output));
    return 0;
}


// How convert_with_utf8 reports a failure.
enum class name_converter::failure_report {
    plain,
    none,
    // For a name written into an archive: a valid UTF-8 name with a
    // character that the archive's encoding lacks is stored unconverted,
    // which reads back as other characters; the error says what keeps it.
    advise_utf8_archive,
};

// Converts src between the encoding of `code` and UTF-8 into dst. Returns 0
// on success; on failure (reported as asked) dst holds src unchanged and -1
// is returned.
int name_converter::convert_with_utf8(char* dst, const char* src, int size, int code, bool to_utf8,
                                      failure_report report) {
    const char* name = encoding_name(code);
    int status = -1;
    if (name == nullptr) {
        if (report != failure_report::none)
            reports_->error("unsupported encoding");
    } else {
        iconv_failure failure{};
        status = iconv_quietly(src, dst, static_cast<std::size_t>(size), to_utf8 ? name : "UTF-8",
                               to_utf8 ? "UTF-8" : name, &failure);
        if (status != 0 && report == failure_report::advise_utf8_archive && !to_utf8 && failure.error == EILSEQ &&
            is_utf8_name(src, static_cast<int>(std::strlen(src)), "")) {
            reports_->error("%s failure: %s: \"%s\" cannot be written in %s; use --archive-kanji-code=utf8",
                         failure.call, std::strerror(failure.error), src, encoding_label(code));
        } else if (status != 0 && report != failure_report::none) {
            report_iconv_failure(failure, src);
        }
    }
    if (status != 0)
        bounded_copy(dst, src, size);
    return status;
}

int name_converter::iconv_convert(const char* src, char* dst, std::size_t size, const char* from_encoding,
                                  const char* to_encoding) {
    iconv_failure failure{};
    if (iconv_quietly(src, dst, size, from_encoding, to_encoding, &failure) == 0)
        return 0;
    report_iconv_failure(failure, src);
    return -1;
}

char* name_converter::to_utf8(char* dst, const char* src, int size, int code) {
    convert_with_utf8(dst, src, size, code, true, failure_report::plain);
    return dst;
}

char* name_converter::from_utf8(char* dst, const char* src, int size, int code) {
    convert_with_utf8(dst, src, size, code, false, failure_report::plain);
    return dst;
}

int name_converter::convert(char* name, int length, int capacity, int from_code, int to_code,
                            const char* from_separators, const char* to_separators, int case_mode,
                            name_purpose purpose) {
    if (capacity <= 0)
        return kanji_none;
    char scratch[scratch_size];
    length = std::clamp(length, 0, capacity - 1);
    name[length] = '\0';
    int taken_in = from_code;
    const bool quiet = purpose == name_purpose::note;

    // 1. Cap escapes in: the bytes underneath are Shift_JIS.
    if (from_code == kanji_cap) {
        decode_cap_name(scratch, name, scratch_size);
        length = bounded_copy(name, scratch, capacity);
        from_code = kanji_sjis;
    }

    // 2. The working target: cap output is Shift_JIS before it is escaped.
    int target = to_code == kanji_cap ? kanji_sjis : to_code;

    // 3. Only names without any lower-case letter have their case folded.
    if (from_code == kanji_sjis && case_mode == case_to_lower) {
        for (int i = 0; i < length;) {
            if (sjis_pair_at(name, i, length)) {
                i += 2;
                continue;
            }
            if (is_ascii_lower(byte_at(name, i))) {
                case_mode = case_unchanged;
                break;
            }
            ++i;
        }
    }

    // 4. Conversion through UTF-8. The separators are marked '/' around the
    // conversion; the marks then become the first byte of from_separators,
    // which the per-byte pass maps as it maps a separator: 0xFF for a name
    // read, '/' for a name written, so that a written name gets the
    // separator of its level ('\' at level 0) whatever the encodings.
    auto is_iconv_side = [](int code) {
        return code == kanji_euc || code == kanji_sjis || code == kanji_latin1 || code == kanji_named;
    };
    const char separator_mark = from_separators[0] != '\0' ? from_separators[0] : '\xff';
    const separator_lookup from_separator(from_separators);
    if (target == kanji_utf8 && to_separators[0] != '\0' && from_separators[0] != '\0' &&
        reads_as_ascii_with_separators(name, length, from_code, from_separator)) {
        // Most names: printable ASCII, which reads the same in each of these
        // encodings, and separators. What the passes below make of them: a
        // separator, or a '/' (the mark of one in the conversion), becomes
        // the first of to_separators, and letters take the case asked for.
        for (int i = 0; i < length; ++i) {
            unsigned char c = byte_at(name, i);
            if (c == '/' || from_separator[c] >= 0)
                name[i] = to_separators[0];
            else if (case_mode == case_to_lower && is_ascii_upper(c))
                name[i] = static_cast<char>(std::tolower(c));
            else if (case_mode == case_to_upper && is_ascii_lower(c))
                name[i] = static_cast<char>(std::toupper(c));
        }
        return taken_in;
    }
    bool skip_byte_pass = false;
    // Takes the conversion's result from scratch; a name that came through
    // is then in `converted`.
    auto take_conversion = [&](int status, int converted) {
        length = bounded_copy(name, scratch, capacity);
        if (status != 0)
            taken_in = kanji_none;
        if (length == 0) {
            skip_byte_pass = true;
            return;
        }
        replace_bytes(name, '/', separator_mark);
        // A name left unconverted keeps its encoding, so that its
        // double-byte characters are still stepped over below.
        if (status == 0)
            from_code = converted;
    };
    if (target == kanji_utf8 && is_iconv_side(from_code)) {
        // Newer archivers write UTF-8 names: under the default Shift_JIS, a
        // name that does not convert from it but is valid UTF-8 is taken as
        // UTF-8. (Many UTF-8 names are valid Shift_JIS as well, and stay so.)
        const bool may_be_utf8 = (purpose == name_purpose::reading_default_encoding || purpose == name_purpose::note) &&
                                 from_code == kanji_sjis && length < scratch_size &&
                                 is_utf8_name(name, length, from_separators);
        char original[scratch_size];
        if (may_be_utf8)
            std::memcpy(original, name, static_cast<std::size_t>(length) + 1);
        for (int i = 0; i < length;) {
            if (from_code == kanji_sjis && sjis_pair_at(name, i, length)) {
                i += 2;
                continue;
            }
            if (from_separator[byte_at(name, i)] >= 0)
                name[i] = '/';
            ++i;
        }
        int status = 0;
        if (reads_as_ascii(name, length, from_code))
            bounded_copy(scratch, name, scratch_size);  // most names: no call of iconv
        else
            status = convert_with_utf8(scratch, name, scratch_size, from_code, true,
                                       may_be_utf8 || quiet ? failure_report::none : failure_report::plain);
        if (status != 0 && may_be_utf8) {
            // Its separators are mapped byte by byte below.
            std::memcpy(name, original, static_cast<std::size_t>(length) + 1);
            from_code = kanji_utf8;
            taken_in = kanji_utf8;
        } else {
            take_conversion(status, kanji_utf8);
        }
    } else if (from_code == kanji_utf8 && is_iconv_side(target)) {
        replace_bytes(name, '\xff', '/');
        take_conversion(convert_with_utf8(scratch, name, scratch_size, target, false,
                                          purpose == name_purpose::writing ? failure_report::advise_utf8_archive
                                          : quiet                          ? failure_report::none
                                                                           : failure_report::plain),
                        target);
    }

    // 5. Per-byte pass: Shift_JIS <-> EUC-JP arithmetic, separators, case.
    int to_count = static_cast<int>(std::strlen(to_separators));
    for (int i = 0; !skip_byte_pass && i < length;) {
        unsigned char c = byte_at(name, i);
        if (from_code == kanji_sjis) {
            if (is_sjis_katakana(c)) {
                if (target == kanji_euc) {
                    int moved = length < capacity - 1 ? length - i : length - i - 1;
                    std::memmove(name + i + 1, name + i, static_cast<std::size_t>(moved));
                    name[i] = static_cast<char>(0x8E);
                    if (length < capacity - 1)
                        ++length;
                    name[length] = '\0';
                    i += 2;
                } else {
                    ++i;
                }
                continue;
            }
            if (sjis_pair_at(name, i, length)) {
                if (target == kanji_euc)
                    convert_pair_at(name, i, sjis_to_euc);
                i += 2;
                continue;
            }
        } else if (from_code == kanji_euc) {
            if (c == 0x8E) {
                if (target == kanji_sjis) {
                    std::memmove(name + i, name + i + 1, static_cast<std::size_t>(length - i));
                    --length;
                    i += 1;
                } else {
                    i += 2;
                }
                continue;
            }
            if (euc_pair_at(name, i, length)) {
                if (target == kanji_sjis)
                    convert_pair_at(name, i, euc_to_sjis);
                i += 2;
                continue;
            }
        }
        int k = from_separator[c];
        if (k >= 0 && k < to_count) {
            name[i] = to_separators[k];
        } else if (case_mode == case_to_lower && is_ascii_upper(c)) {
            name[i] = static_cast<char>(std::tolower(c));
        } else if (case_mode == case_to_upper && is_ascii_lower(c)) {
            name[i] = static_cast<char>(std::toupper(c));
        }
        ++i;
    }
    name[std::min(length, capacity - 1)] = '\0';

    // 6. Cap escapes out.
    if (to_code == kanji_cap) {
        encode_cap_name(scratch, name, scratch_size);
        bounded_copy(name, scratch, capacity);
    }
    return taken_in;
}

}  // namespace zorv
