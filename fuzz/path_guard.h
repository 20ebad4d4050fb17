// What every fuzz target may use to report, to guard the file system and
// to clear what a run made there.
#pragma once

namespace zorv_fuzz {

// Ends the process as a finding: an invariant of the engine was broken.
[[noreturn]] void finding(const char* what);

// Guards a directory (path_guard.cpp): until guard_directory(nullptr), a
// call that creates, removes or changes an entry outside it is a finding.
void guard_directory(const char* root);
void check_stream_path(const char* path, const char* mode);

// Makes every directory below root (root included) readable and writable
// again, after a run that gave some the modes of an archive's members.
void open_up_tree(const char* root);
// Removes root and everything below it, opened up first.
void remove_tree(const char* root);

}  // namespace zorv_fuzz
