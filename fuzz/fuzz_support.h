// What every fuzz target shares. A run ends from inside through report_fatal
// and abort_run; here that end becomes an exception, caught around each
// input, so that one process can run millions of inputs with coverage
// feedback. Between inputs the settings are put back, and what a run ended
// halfway leaves behind (streams the commands opened) is released; the
// engine's state lives in the contexts that each input makes and drops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "frontend/settings.h"

namespace zorv_fuzz {

// Thrown by the exit handler that the targets install.
struct run_ended {
    int status;
};

// Once per process: the exit handler, the C.UTF-8 character classes, UTC, the
// CRC table, and a scratch directory, which is the working directory while an
// input runs.
void initialize();

// Runs one input's work between a reset of the engine's state and the
// release of what it left. Returns the status the run was ended with, or -1
// when it returned normally.
template <class Work>
int run_one(Work&& work);

void begin_input();
void end_input();

// A read-only stream over the bytes, closed at the end of the input at the
// latest. An empty input reads as an empty file.
std::FILE* open_bytes(const std::uint8_t* data, std::size_t size);

// Writes the bytes to `name` in the scratch directory; returns its path.
const char* write_scratch_file(const char* name, const std::uint8_t* data, std::size_t size);
// The path of `name` in the scratch directory, for a directory that a
// target makes and removes there, into buffer.
void scratch_path(char* buffer, std::size_t size, const char* name);

// Standard input from /dev/null: never a question, as when it is no
// terminal.
void read_nothing_from_standard_input();

// Sets the command and the archive it works on ("-" for standard input),
// over all members: no file names are given.
void select_archive(zorv::archive_command command, const char* archive_name);

// Walks the archive's headers as the commands do (skipping a program part
// when the name says it is self-extracting); true when a member claims an
// original size above member_limit, or all of them together above
// total_limit. A member of at most bomb_packed_size packed bytes counts for
// nothing, whatever it claims: its decoder ends where its packed data does,
// after at most a few MiB per packed byte (blocks whose codes take no bits),
// so that the bombs, which claim gigabytes of a few bytes, are fuzzed too.
constexpr std::int64_t bomb_packed_size = 16;
bool claims_more_than(const char* archive_path, std::int64_t member_limit, std::int64_t total_limit);

// Makes every directory below root (root included) readable and writable
// again, after a run that gave some the modes of an archive's members.
void open_up_tree(const char* root);
// Removes root and everything below it, opened up first.
void remove_tree(const char* root);

// The number of entries in the scratch directory, which holds nothing but
// what write_scratch_file wrote unless a command created something.
int scratch_entries();

// Guards a directory (path_guard.cpp): until guard_directory(nullptr), a
// call that creates, removes or changes an entry outside it is a finding.
void guard_directory(const char* root);
void check_stream_path(const char* path, const char* mode);

// Points standard output at memory for the run of an input, and then puts
// it back and makes a finding of anything the run wrote there that a
// terminal would act on: a control character other than the line feeds,
// tabs and carriage returns of the program's own lines, a C1 control, or a
// byte that is not part of valid UTF-8. Whatever the archive's names hold,
// listings, progress lines and traces show them escaped.
void capture_output();
void check_output_inert();

// Ends the process as a finding: an invariant of the engine was broken.
[[noreturn]] void finding(const char* what);

template <class Work>
int run_one(Work&& work) {
    begin_input();
    int status = -1;
    try {
        work();
    } catch (const run_ended& end) {
        status = end.status;
    }
    end_input();
    return status;
}

}  // namespace zorv_fuzz
