// The settings of one run of a command: what to do, to which archive and
// which files, and how. A plain record that the caller fills (the program
// from its command line, a library handle from its options) and that the
// run reads; the run changes quiet, verbose and force_overwrite as it goes.
#pragma once

#include "codec/codec.h"
#include "format/header.h"
#include "format/name_conversion.h"

namespace zorv {

// Which command runs.
enum archive_command : int {
    command_none = 0,
    command_extract = 1,  // x, e, p, t
    command_add = 2,      // a, u, m, c
    command_list = 3,     // l, v
    command_delete = 4,   // d
};

constexpr int path_buffer_size = 1024;

struct run_settings {
    archive_command command;
    char* archive_name;
    int file_count;
    char** file_names;
    int quiet;
    int quiet_level;
    int verbose;
    int no_execute;
    int force_overwrite;
    int text_mode;
    int euc_text;
    int compress_method;
    int write_header_level;
    int delete_after;
    int ignore_directory;
    int generic_format;
    char* extract_directory;
    char** exclude_patterns;  // null-terminated, or null when none were given
    kanji_code system_kanji_code;
    kanji_code archive_kanji_code;
    char system_encoding_name[path_buffer_size];
    char archive_encoding_name[path_buffer_size];
    int extract_broken_archive;
    int convert_filename_case;
    int timestamp_archive;
    int no_recursion;
    int no_sort;
    int dump_lzss;
    int print_to_stdout;
    int test_only;
    int update_only;
    int create_new;
    int verbose_listing;
    int no_wait;  // a writing command fails at once when another writer holds the lock
    int json_output;    // --json: the listing, test or extraction as one JSON document (l, v, t, x, e)
    int scan_archives;  // --scan: every archive found anywhere in the file (l, v, t, x, e, p)
    int threads;        // --threads=N: the threads that code members; 0 when not given (the default)
    int best_parse;     // --best: members coded by the optimal parser (a, u, m, c with -lh5- to -lh7-)
    int exact_names;    // the file names select members by equality, not as patterns (a library caller's)
    // x, e: an existing file is replaced by a new file written beside it,
    // which takes its name once it is whole (a library caller's extraction);
    // else it is removed before the new one is written.
    int replace_by_rename;
    // The archive is opened under its name alone, never under the name with
    // a default suffix added (a library caller's).
    int exact_archive_name;
};

// The engine's options that the settings give: the names' encodings, how
// headers are read (the trace of each field to trace, with the long
// listing's verbose form) and written, and how members are coded.
name_encodings name_encodings_of(const run_settings& settings);
header_reading header_reading_of(const run_settings& settings, std::FILE* trace);
header_writing header_writing_of(const run_settings& settings);
coding_options coding_options_of(const run_settings& settings);

// Whether the long listing traces every field of every header (v at the
// second verbose level, unless the listing is for programs).
bool traces_headers(const run_settings& settings);

}  // namespace zorv
