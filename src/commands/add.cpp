#include "commands/commands.h"

#include "frontend/diagnostics.h"

namespace zorv {

void add_command() { report_fatal("the add command is not built yet"); }

}  // namespace zorv
