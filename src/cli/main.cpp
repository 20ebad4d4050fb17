// zorv: an archiver for LZH archives.
#include <cerrno>
#include <clocale>
#include <csignal>
#include <new>

#include "archive/commands.h"
#include "cli/diagnostics.h"
#include "cli/settings.h"

namespace {

// The command of each archive_command value.
constexpr void (*command_table[])() = {
    nullptr,                // command_none never reaches dispatch
    zorv::extract_command,  // command_extract
    zorv::add_command,      // command_add
    zorv::list_command,     // command_list
    zorv::delete_command,   // command_delete
};

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_CTYPE, "");
    // A file-size limit makes writes fail with an error, which reaches the
    // fatal path and its clean-up, instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // Memory that cannot be had first ends the workers of a run with
    // threads, which then goes on as on one thread.
    zorv::install_new_handler();
    zorv::parse_command_line(argc, argv);
    try {
        command_table[zorv::settings.command]();
    } catch (const std::bad_alloc&) {
        // Memory the run could not do without: it ends as every failed
        // allocation does, with the clean-up of what it left unfinished.
        errno = ENOMEM;
        zorv::report_fatal("Not enough memory");
    }
    zorv::finish_standard_output();
    return zorv::exit_status;
}
