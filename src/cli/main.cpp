// zorv: an archiver for LZH archives.
#include <clocale>
#include <csignal>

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
    zorv::parse_command_line(argc, argv);
    command_table[zorv::settings.command]();
    zorv::finish_standard_output();
    return zorv::exit_status;
}
