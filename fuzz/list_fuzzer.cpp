// The whole list command (l and v) over an arbitrary archive file. The last
// input byte chooses the settings (options.h); its bit 2 also chooses v over
// l. The byte before it adds: bit 0 quiet, bit 1 the archive read from
// standard input ("-"), bit 2 an archive name with a self-extracting suffix
// (".exe"), so that the first header is searched for, bit 3 the search
// through the whole file (--scan), bit 4 the JSON listing (--json). What the
// listing shows must hold no terminal control, whatever the names hold.
#include "archive/commands.h"
#include "cli/settings.h"
#include "fuzz_support.h"
#include "options.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zorv_fuzz::initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t options = size > 0 ? data[size - 1] : 0;
    const std::uint8_t more = size > 1 ? data[size - 2] : 0;
    const bool from_stdin = (more >> 1) & 1;
    const char* name = (more >> 2) & 1 ? "archive.exe" : "archive.lzh";
    if (!from_stdin)
        zorv_fuzz::write_scratch_file(name, data, size);

    std::FILE* saved_stdin = stdin;
    zorv_fuzz::capture_output();
    zorv_fuzz::run_one([&] {
        zorv_fuzz::apply_name_options(options);
        zorv_fuzz::select_archive(zorv::command_list, from_stdin ? "-" : name);
        zorv::settings.quiet = more & 1;
        zorv::settings.scan_archives = (more >> 3) & 1;
        zorv::settings.json_output = (more >> 4) & 1;
        if (from_stdin)
            stdin = zorv_fuzz::open_bytes(data, size);
        zorv::list_command();
    });
    stdin = saved_stdin;
    zorv_fuzz::check_output_inert();
    if (zorv_fuzz::scratch_entries() > 1)
        zorv_fuzz::finding("the list command created a file");
    return 0;
}
