// Deleting members from an archive (the command d).
#pragma once

#include "archive/archive.h"
#include "archive/run.h"

namespace zorv {

// Rewrites the run's archive (found and opened by `archive`) without the
// members that the names of the settings select, and tells each one
// deleted; an archive left without members is removed. A name that selects
// nothing leaves the archive as it was.
void delete_members(run_context& run, archive_locator& archive);

}  // namespace zorv
