// Files of the process's own, and the mask their modes are made with, got
// without changing what other threads of the process see.
#pragma once

#include <sys/types.h>

namespace zorv {

// A new file of a unique name made from name_template (its last six
// characters "XXXXXX"), readable and writable by its owner alone whatever
// the umask, as mkstemp makes it; closed on exec. The descriptor, or -1.
int make_private_file(char* name_template);

// The process's file mode creation mask. The system's status file tells it
// without changing it, so that what other threads make meanwhile gets the
// mask it would have; where it does not, the mask is set back at once.
mode_t current_umask();

}  // namespace zorv
