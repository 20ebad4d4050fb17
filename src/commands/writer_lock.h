// Writers of one archive take turns: every command that rewrites an archive
// holds an exclusive advisory lock (flock) on the directory that holds it,
// from before it reads the old archive to the end of the run. A directory
// exists before a new archive does and outlives the renames that replace an
// archive in it; its lock ends with the process, so a crash leaves nothing
// behind. Readers take no lock.
#pragma once

namespace zorv {

// Locks the directory that holds `path` ("." for a name without one) unless
// this run holds its lock already. When another process holds it, says so
// once on standard error and waits, or with --no-wait ends the run with
// status 1. Returns true when a lock was taken now.
bool lock_directory_of(const char* path);

}  // namespace zorv
