// What every fuzz target may use to report and to guard the file system.
#pragma once

namespace zorv_fuzz {

// Ends the process as a finding: an invariant of the engine was broken.
[[noreturn]] void finding(const char* what);

// Guards a directory (path_guard.cpp): until guard_directory(nullptr), a
// call that creates, removes or changes an entry outside it is a finding.
void guard_directory(const char* root);
void check_stream_path(const char* path, const char* mode);

}  // namespace zorv_fuzz
