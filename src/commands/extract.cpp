/*
 * Ends the run through a fatal report, before any member is read or written.
 */
#include "commands/commands.h"

#include "frontend/diagnostics.h"

namespace zorv {

void extract_command() { report_fatal("the extract command is not built yet"); }

}  // namespace zorv
