// The program's commands, each a driver that runs the library's command on
// the program's run.
#include "archive/commands.h"
#include "archive/add.h"
#include "archive/delete.h"
#include "cli/diagnostics.h"

namespace zorv {

void add_command() { add_files(program_run(), program_archive()); }

void delete_command() { delete_members(program_run(), program_archive()); }

}  // namespace zorv
