/*
 * Answers the list command with a fatal report, without opening any archive.
 */
#include "commands/commands.h"

#include "frontend/diagnostics.h"

namespace zorv {

void list_command() { report_fatal("the list command is not built yet"); }

}  // namespace zorv
