// The whole extract command (x) over an arbitrary archive file, into a fresh
// directory for every input, with that directory guarded (path_guard.cpp):
// whatever the archive holds, no file, directory or link may be made,
// removed or changed outside it, and no link may lead a write outside it.
// The last input byte chooses the settings (options.h). The byte before it
// adds: bit 0 extract-broken-archive, bit 1 option i, bit 2 an archive name
// with a self-extracting suffix, bit 3 a target directory below the guarded
// one (option w), bit 4 the dry run (option n), bit 5 option f (else existing
// files are kept: standard input is not a terminal), bit 6 text mode, bit 7
// EUC-JP text.
//
// Archives whose members claim more than 2 MiB each, or 8 MiB together, are
// left out, as in the test target (members of a few packed bytes aside).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "archive/commands.h"
#include "cli/settings.h"
#include "fuzz_support.h"
#include "options.h"

namespace {

constexpr std::int64_t member_size_limit = 1 << 21;
constexpr std::int64_t total_size_limit = 1 << 23;

char output_directory[4096];
char empty_archive[4096];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zorv_fuzz::initialize();
    zorv_fuzz::read_nothing_from_standard_input();
    zorv_fuzz::scratch_path(output_directory, sizeof output_directory, "out");
    zorv_fuzz::scratch_path(empty_archive, sizeof empty_archive, "empty.lzh");
    std::FILE* empty = std::fopen(empty_archive, "wb");
    if (empty == nullptr || std::fputc(0, empty) == EOF || std::fclose(empty) != 0)
        zorv_fuzz::finding("cannot write the empty archive");
    std::atexit([] { ::unlink(empty_archive); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t options = size > 0 ? data[size - 1] : 0;
    const std::uint8_t more = size > 1 ? data[size - 2] : 0;
    const char* path = zorv_fuzz::write_scratch_file((more >> 2) & 1 ? "archive.exe" : "archive.lzh", data, size);
    if (zorv_fuzz::claims_more_than(path, member_size_limit, total_size_limit))
        return 0;

    if (::mkdir(output_directory, 0700) != 0)
        zorv_fuzz::finding("cannot make the output directory");
    zorv_fuzz::guard_directory(output_directory);
    int status = zorv_fuzz::run_one([&] {
        if (::chdir(output_directory) != 0)
            zorv_fuzz::finding("cannot enter the output directory");
        zorv_fuzz::apply_name_options(options);
        zorv_fuzz::select_archive(zorv::command_extract, path);
        zorv::settings.quiet = 0;
        zorv::settings.extract_broken_archive = more & 1;
        zorv::settings.ignore_directory = (more >> 1) & 1;
        static char below[] = "below";
        zorv::settings.extract_directory = (more >> 3) & 1 ? below : nullptr;
        zorv::settings.no_execute = (more >> 4) & 1;
        zorv::settings.force_overwrite = (more >> 5) & 1;
        zorv::settings.text_mode = (more >> 6) & 1;
        zorv::settings.euc_text = (more >> 7) & 1;
        zorv::extract_command();
    });
    if (status != -1) {
        // A run ended halfway keeps the directories it made for their
        // attributes; a run over an empty archive sets them and lets them go,
        // so that nothing is left for the next input.
        zorv_fuzz::run_one([&] {
            if (::chdir(output_directory) != 0)
                zorv_fuzz::finding("cannot enter the output directory");
            zorv_fuzz::select_archive(zorv::command_extract, empty_archive);
            zorv::extract_command();
        });
    }
    zorv_fuzz::guard_directory(nullptr);
    // What the run made; directories the archive made unreadable too.
    zorv_fuzz::remove_tree(output_directory);
    return 0;
}
