// Extracting, printing and testing the members of an archive: the x, e, p
// and t commands, as the run's settings ask for them, and the library's
// extraction into a directory.
#pragma once

#include <cstdint>

#include "archive/archive.h"
#include "archive/run.h"

namespace zorv {

// Walks the archive that the run's settings name (or, with --scan, every
// archive found in that file) and, for each selected member, makes a
// directory or a symbolic link, writes a file under the target directory,
// prints the data to the run's output, or decodes it only to check its CRC.
// The archive is found and opened by the caller's locator, which keeps the
// name it was found under, that the settings' archive_name may then point
// to, for as long as the caller reads it. Every rule of extraction holds: a
// name that climbs out of the target or leads through a symbolic link ends
// the run, an existing file is replaced only when the settings or the host's
// answer say so, and the directories get their attributes at the end. What
// it tells goes through the run: its reporter, its output, its records (each
// selected member, in member order) and its host (the overwrite question). A
// fatal error ends it by run_ended, with what it left unfinished in the
// run's registry.
void extract_archive(run_context& run, archive_locator& archive);

// The same on an archive that the caller opened and found the first header
// of (start: as archive_locator::seek_start gives it; the stream stays the
// caller's), whose name for the messages is the settings' archive_name; not
// a scan. size is the length of what the stream reads, so that a member
// whose data would reach past it is told as the end of the archive inside
// it; -1 when it is not known.
void extract_archive(run_context& run, const archive_start& start, std::int64_t size);

}  // namespace zorv
