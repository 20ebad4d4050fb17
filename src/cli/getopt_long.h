// The program's own option scanner: short options with bracketed sets,
// long options with unique prefixes, and permutation of the argument vector
// so that options may stand anywhere among the arguments.
//
// The names follow the familiar scanner interface and so clash with the C
// library's: they live in zorv::options, and the system's <getopt.h> must
// not be included beside this header.
#pragma once

namespace zorv::options {

// Scanner state, process-wide; all zero at load.
struct scanner_state {
    int optind;            // next argument to examine; 0 means start afresh
    char* optarg;          // argument of the option just returned, or null
    int opterr;            // nonzero: write the two diagnostics to stderr
    int optopt;            // offending letter of an invalid short option; 0 after a long failure
    int first_nonoption;   // first skipped non-option not yet moved behind the options; 0 none
    int cluster_position;  // next letter inside the argument at optind; 0 between arguments
};
extern scanner_state scanner;

// One row of a long-option table; the table ends with a row whose name is null.
struct long_option {
    const char* name;  // without the leading "--"
    int has_argument;  // 0 none, 1 required, 2 optional
    int* flag;         // when not null, `value` is stored here and 0 returned
    int value;
};

// One option per call: a letter, a long option's value, 0 for a flag row,
// '?' for any failure, -1 when no options remain (optind then indexes the
// first non-option). The vector is reordered in place. `long_index` must not
// be null; it receives the row number of a long option found.
int getopt_long(int argc, char** argv, const char* short_options,
                const long_option* long_options, int* long_index);

// Class of the option letter at `letter` (the character after it is looked
// at too): -1 not an option letter, 0 no argument, 1 the rest of this
// argument, 2 the next argument, 3 a set character follows.
int classify_short_option(const char* letter, const char* short_options);

// Row of the only row whose name starts with `name` (up to its first '='),
// or -1 when none or several match.
int find_long_option(const char* name, const long_option* long_options);

// Arguments that the long option `name` (text after "--") occupies beyond
// itself: 1 for a single required-argument row without "=", else 0.
int has_argument_long(const char* name, const long_option* long_options);

}  // namespace zorv::options
