// The header units called as the program calls them: with the options that
// the run settings give as they stand, and the program's reporter.
#pragma once

#include <cstdio>

#include "cli/diagnostics.h"
#include "cli/settings.h"
#include "format/header.h"
#include "format/name_conversion.h"

namespace zorv_test {

// The converter is built anew at each call, so the encodings come from zorv::settings as they
// stand at that moment. A test must change the settings before the call.
inline int convert_member_name(char* name, int length, int capacity, int from_code, int to_code,
                               const char* from_separators, const char* to_separators, int case_mode,
                               zorv::name_purpose purpose = zorv::name_purpose::plain) {
    zorv::name_converter names(zorv::name_encodings_of(zorv::settings), zorv::program_reports());
    return names.convert(name, length, capacity, from_code, to_code, from_separators, to_separators, case_mode,
                         purpose);
}

inline char* convert_to_utf8(char* dst, const char* src, int size, int code) {
    zorv::name_converter names(zorv::name_encodings_of(zorv::settings), zorv::program_reports());
    return names.to_utf8(dst, src, size, code);
}

inline char* convert_from_utf8(char* dst, const char* src, int size, int code) {
    zorv::name_converter names(zorv::name_encodings_of(zorv::settings), zorv::program_reports());
    return names.from_utf8(dst, src, size, code);
}

inline int iconv_convert_name(const char* src, char* dst, std::size_t size, const char* from_encoding,
                              const char* to_encoding) {
    zorv::name_converter names(zorv::name_encodings_of(zorv::settings), zorv::program_reports());
    return names.iconv_convert(src, dst, size, from_encoding, to_encoding);
}

// The header is filled under the writing options, not the reading ones, taken afresh from the
// settings at each call.
inline bool header_from_file(const char* path, const struct stat* status, zorv::member_header* header) {
    return zorv::header_from_file(path, status, header, zorv::header_writing_of(zorv::settings), zorv::program_reports());
}

// One header_writing value supplies both the converter's encodings and the options for the path,
// so the two agree within a call.
inline zorv::stored_path prepare_stored_path(zorv::member_header* header) {
    const zorv::header_writing how = zorv::header_writing_of(zorv::settings);
    zorv::name_converter names(how.names, zorv::program_reports());
    return zorv::prepare_stored_path(header, how, names);
}

// The header is not const because the writer changes it: at level 1, for one, its packed size
// grows by the length of the chain.
inline void write_member_header(std::FILE* stream, zorv::member_header* header) {
    const zorv::header_writing how = zorv::header_writing_of(zorv::settings);
    zorv::name_converter names(how.names, zorv::program_reports());
    zorv::write_member_header(stream, header, how, names);
}

// A header reader with the settings' options, and the converter it reads
// names with.
class settings_header_reader {
public:
    // The options are worked out once, here, so the settings must be in place before the object is
    // made.
    settings_header_reader() : reader_(zorv::header_reading_of(zorv::settings, stdout), names_) {}
    // Lets the object stand where a zorv::header_reader& is wanted. The reference is good for as
    // long as the object lives.
    operator zorv::header_reader&() { return reader_; }
    int read_member_header(std::FILE* stream, zorv::member_header* header) {
        return reader_.read_member_header(stream, header);
    }
    std::int64_t read_extended_headers(std::FILE* stream, zorv::member_header* header, std::uint32_t first_size,
                                       std::uint16_t* crc) {
        return reader_.read_extended_headers(stream, header, first_size, crc);
    }

private:
    // Must stay declared before reader_: members are constructed in the order of declaration, and
    // the initializer of reader_ is handed names_, which has to exist by then.
    zorv::name_converter names_{zorv::name_encodings_of(zorv::settings), zorv::program_reports()};
    zorv::header_reader reader_;
};

}  // namespace zorv_test
