// Run settings chosen by one byte of a fuzz input, so that the fuzzer also
// explores the settings that change how headers and names are read.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cli/settings.h"

namespace zorv_fuzz {

// bits 0-1: verbose 0 to 2 (3 counts as 2); bit 2: the v command's listing
// (with verbose 2 the header trace); bits 3-5: the archive's name encoding,
// 0 to 5, 6 a named iconv encoding, 7 the default; bit 6: EUC-JP on the
// system side; bit 7: case conversion of MS-DOS names.
inline void apply_name_options(std::uint8_t options) {
    using namespace zorv;
    int verbose = options & 3;
    settings.verbose = verbose == 3 ? 2 : verbose;
    settings.verbose_listing = (options >> 2) & 1;
    int archive_code = (options >> 3) & 7;
    if (archive_code == kanji_named)
        std::snprintf(settings.archive_encoding_name, sizeof settings.archive_encoding_name, "CP932");
    settings.archive_kanji_code = archive_code <= kanji_named ? static_cast<kanji_code>(archive_code) : kanji_none;
    if (options & 0x40)
        settings.system_kanji_code = kanji_euc;
    settings.convert_filename_case = (options >> 7) & 1;
}

}  // namespace zorv_fuzz
