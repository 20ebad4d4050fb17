/*
 * Ends the run through a fatal report, without opening or changing an archive.
 */
#include "commands/commands.h"

#include "frontend/diagnostics.h"

namespace zorv {

void delete_command() { report_fatal("the delete command is not built yet"); }

}  // namespace zorv
