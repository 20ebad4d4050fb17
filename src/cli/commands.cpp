// The program's drivers of the engine's commands: each runs the library's
// command on the program's run, with what the program adds around it (the
// JSON document, the buffering of standard output).
#include <unistd.h>

#include <cstdio>

#include "archive/add.h"
#include "archive/commands.h"
#include "archive/delete.h"
#include "archive/extract.h"
#include "cli/diagnostics.h"
#include "cli/json_listing.h"
#include "cli/settings.h"

namespace zorv {

namespace {

// The buffer of standard output while members are printed into a pipe or
// a file: 64 KiB a write instead of the stream's 4 KiB, a fraction of the
// system calls for the same bytes. A terminal keeps its own buffering.
char printed_output_buffer[64 * 1024];

void buffer_printed_output() {
    if (!settings.print_to_stdout || ::isatty(STDOUT_FILENO))
        return;
    std::fflush(stdout);
    std::setvbuf(stdout, printed_output_buffer, _IOFBF, sizeof printed_output_buffer);
}

}  // namespace

void add_command() { add_files(program_run(), program_archive()); }

void delete_command() { delete_members(program_run(), program_archive()); }

void extract_command() {
    if (settings.json_output)
        json_listing::begin();
    buffer_printed_output();
    extract_archive(program_run(), program_archive());
    if (settings.json_output)
        json_listing::end();
}

}  // namespace zorv
