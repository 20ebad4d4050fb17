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
#include <vector>

#include "codec/codec.h"
#include "codec/slide.h"
#include "cli/settings.h"
#include "path_guard.h"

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

// The number of entries in the scratch directory, which holds nothing but
// what write_scratch_file wrote unless a command created something.
int scratch_entries();

// Points standard output at memory for the run of an input, and then puts
// it back and makes a finding of anything the run wrote there that a
// terminal would act on: a control character other than the line feeds,
// tabs and carriage returns of the program's own lines, a C1 control, or a
// byte that is not part of valid UTF-8. Whatever the archive's names hold,
// listings, progress lines and traces show them escaped.
void capture_output();
void check_output_inert();

// A stream that collects what is written into memory.
struct memory_output {
    char* bytes = nullptr;
    std::size_t size = 0;
    std::FILE* stream = nullptr;

    memory_output();
    ~memory_output();
    memory_output(const memory_output&) = delete;
    memory_output& operator=(const memory_output&) = delete;
    void finish();
};

// The file of a round-trip input: the bytes after the first two, copied
// 1 + (data[1] & 63) times (bit 6 of data[1] offsets each copy's bytes by
// its number), as long as the file stays within limit bytes. Empty for an
// input of fewer than three bytes.
std::vector<std::uint8_t> round_trip_file(const std::uint8_t* data, std::size_t size, std::size_t limit);

// Runs work(file, data[0]) on the round-trip file of the input, unless it is
// empty, through run_one; a run ended from inside is a finding.
template <class Work>
void run_round_trip(const std::uint8_t* data, std::size_t size, std::size_t limit, Work&& work);

// The checks of a file's compression, the job as the encoder left it and
// the bytes it wrote: the packed size is those bytes, at most the file's
// size, and a file that shrank was read whole and its CRC is crc. False for
// a file that did not shrink (the add command stores it: nothing to expand).
bool expect_compressed(const std::vector<std::uint8_t>& file, const zorv::encode_job& job,
                       const memory_output& packed, std::uint16_t crc);

// Expands the packed_size bytes of packed, a member of method holding file,
// on the engine path, and makes a finding of any difference: in the bytes,
// the CRC, or a decoder that read past the packed data.
void expect_expansion(const std::uint8_t* file, std::size_t size, int method, const memory_output& packed,
                      std::int64_t packed_size, zorv::engine_path path);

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

template <class Work>
void run_round_trip(const std::uint8_t* data, std::size_t size, std::size_t limit, Work&& work) {
    const std::vector<std::uint8_t> file = round_trip_file(data, size, limit);
    if (file.empty())
        return;
    if (run_one([&] { work(file, data[0]); }) != -1)
        finding("a round trip ended the run");
}

}  // namespace zorv_fuzz
