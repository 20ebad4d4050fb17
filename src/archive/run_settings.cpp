/*
 * Turns the int flags of a run's settings into the option records for reading and writing headers
 * and for coding members, each built afresh from the settings as they stand at the call.
 */
#include "archive/run_settings.h"

namespace zorv {

name_encodings name_encodings_of(const run_settings& settings) {
    name_encodings encodings;
    encodings.system = settings.system_kanji_code;
    encodings.archive = settings.archive_kanji_code;
    encodings.system_name = settings.system_encoding_name;
    encodings.archive_name = settings.archive_encoding_name;
    return encodings;
}

bool traces_headers(const run_settings& settings) {
    // With verbose_listing set, verbose 1 gives false and verbose 2 gives true, unless json_output
    // is set too.
    return settings.verbose_listing && settings.verbose >= 2 && !settings.json_output;
}

header_reading header_reading_of(const run_settings& settings, std::FILE* trace) {
    header_reading how;
    how.lower_case_names = settings.convert_filename_case != 0;
    // Null turns the trace off, so a caller can pass its stream whatever the settings say.
    how.trace = traces_headers(settings) ? trace : nullptr;
    how.warn_unknown_records = settings.verbose >= 1;
    return how;
}

header_writing header_writing_of(const run_settings& settings) {
    header_writing how;
    how.names = name_encodings_of(settings);
    how.level = settings.write_header_level;
    how.generic_format = settings.generic_format != 0;
    // The same flag asks for lower case when headers are read; here it counts only together with
    // generic_format.
    how.upper_case_names = settings.generic_format && settings.convert_filename_case;
    how.text_mode = settings.text_mode != 0;
    return how;
}

coding_options coding_options_of(const run_settings& settings) {
    coding_options options;
    options.method = settings.compress_method;
    options.best_parse = settings.best_parse != 0;
    // Taken from the same flag as in header_writing_of, so header and data agree on text mode.
    options.text_mode = settings.text_mode != 0;
    options.euc_text = settings.euc_text != 0;
    options.test_only = settings.test_only != 0;
    options.zero_dictionary = settings.extract_broken_archive != 0;
    options.trace_matches = settings.dump_lzss != 0;
    return options;
}

}  // namespace zorv
