// The one record of run settings, filled from the command line before any
// command runs and read by every part of the program.
#pragma once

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
};

extern run_settings settings;

// Sets every field of `settings` to its initial value, and the clean-up
// registry and exit status to their empty values.
void reset_settings();

// Start-up steps of the entry point: fills `settings` from the command line,
// and sorts the file names. Help, version and malformed
// command lines end the process from inside (status 0 or 2).
void parse_command_line(int argc, char** argv);

// The engine's options of the run, from the settings: the names'
// encodings, how headers are read (the trace on standard output with the
// long listing's verbose form, unless the listing is JSON) and written.
name_encodings name_encodings_of_settings();
header_reading header_reading_of_settings();
header_writing header_writing_of_settings();

// Ordering of path names for qsort: a and b point to `const char*`.
int compare_names(const void* a, const void* b);

// 1 when iconv can open `name` both ways, else reports and returns 0.
int check_encoding_name(const char* name);

void print_usage();
void print_short_usage();

}  // namespace zorv
