// The program's run settings, filled from the command line before the
// command runs.
#pragma once

#include "archive/run_settings.h"
#include "format/header.h"
#include "format/name_conversion.h"

namespace zorv {

extern run_settings settings;

// Sets every field of `settings` to its initial value, and the clean-up
// registry and exit status to their empty values.
void reset_settings();

// Start-up steps of the entry point: fills `settings` from the command line,
// and sorts the file names. Help, version and malformed
// command lines end the process from inside (status 0 or 2).
void parse_command_line(int argc, char** argv);


// Ordering of path names for qsort: a and b point to `const char*`.
int compare_names(const void* a, const void* b);

// 1 when iconv can open `name` both ways, else reports and returns 0.
int check_encoding_name(const char* name);

void print_usage();
void print_short_usage();

}  // namespace zorv
