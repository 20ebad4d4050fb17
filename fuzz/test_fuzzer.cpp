// The whole test command (t) over an arbitrary archive file: every member is
// decoded and its CRC checked, nothing is written. The last input byte
// chooses the settings (options.h). The byte before it adds: bit 0
// extract-broken-archive, bit 1 option i (directories ignored), bit 2 an
// archive name with a self-extracting suffix (".exe"), bit 3 a target
// directory (option w), bit 4 the dry run (option n), bit 5 the outcomes as
// JSON (--json). The progress lines and what else the run shows must hold no
// terminal control.
//
// Expanding a member takes time in proportion to what it expands to, at
// most its original size: a valid stream may expand a large original size
// from little data. That is not a hang, but it stalls the fuzzer, so
// archives whose members claim more than original_size_limit are walked
// first and left out, except for members of a few packed bytes, which end
// where their packed data does (claims_more_than).
#include <cstdint>

#include "archive/commands.h"
#include "cli/settings.h"
#include "fuzz_support.h"
#include "options.h"

namespace {

constexpr std::int64_t original_size_limit = 1 << 21;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zorv_fuzz::initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t options = size > 0 ? data[size - 1] : 0;
    const std::uint8_t more = size > 1 ? data[size - 2] : 0;
    const char* name = (more >> 2) & 1 ? "archive.exe" : "archive.lzh";
    const char* path = zorv_fuzz::write_scratch_file(name, data, size);
    if (zorv_fuzz::claims_more_than(path, original_size_limit, INT64_MAX))
        return 0;

    zorv_fuzz::capture_output();
    zorv_fuzz::run_one([&] {
        zorv_fuzz::apply_name_options(options);
        zorv_fuzz::select_archive(zorv::command_extract, name);
        zorv::settings.test_only = 1;
        zorv::settings.extract_broken_archive = more & 1;
        zorv::settings.ignore_directory = (more >> 1) & 1;
        static char target[] = "target";
        zorv::settings.extract_directory = (more >> 3) & 1 ? target : nullptr;
        zorv::settings.no_execute = (more >> 4) & 1;
        zorv::settings.json_output = (more >> 5) & 1;
        zorv::extract_command();
    });
    zorv_fuzz::check_output_inert();
    if (zorv_fuzz::scratch_entries() != 1)
        zorv_fuzz::finding("the test command created a file");
    return 0;
}
