// The four commands the entry point dispatches to. Each reads run_settings.
#pragma once

namespace zorv {

void extract_command();  // x, e, p, t
// The program's driver of add_files (archive/add.h), in src/cli/.
void add_command();      // a, u, m, c
void list_command();     // l, v
// The program's driver of delete_members (archive/delete.h), in src/cli/.
void delete_command();   // d

}  // namespace zorv
