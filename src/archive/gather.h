// Gathering files for adding (directory listings, screening of names) and
// removing them afterwards.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <vector>

#include "archive/run.h"

namespace zorv {

// A growing pool of NUL-terminated strings, whose memory is the run's
// (memory it cannot have ends the run). The pool goes with the list unless
// an array took it (path_list_to_array).
struct path_list {
    char* pool = nullptr;
    std::size_t pool_used = 0;
    std::size_t pool_capacity = 0;
    int count = 0;
    run_context* run = nullptr;

    path_list() = default;
    path_list(const path_list&) = delete;
    path_list& operator=(const path_list&) = delete;
    ~path_list() { std::free(pool); }
};

// A name_array is an array of count + 1 pointers: the hidden slot before
// element 0 holds the pool, so the whole array is freed as one block.
void path_list_init(path_list* list, run_context& run);
void path_list_append(path_list* list, const char* bytes, std::size_t length);
void path_list_to_array(path_list* list, int* count, char*** array);
void free_name_array(char** array);

// Whether a file name (a single path component) matches one of the exclude
// patterns.
bool is_excluded(const run_settings& settings, const char* name);

// The order of path names: byte by byte, or with generic_format without
// regard to case (folded through the locale, single bytes alone).
int compare_path_names(const run_settings& settings, const char* a, const char* b);

// The files of a run that adds: the listings of directories, the screening
// of the names given, and their removal after a move. Owned by the command.
class file_gathering : public run_part {
public:
    explicit file_gathering(run_context& run) : run_part(run) {}

    int list_directory(const char* directory, int* count, char*** array);
    // Besides the archive and the temporary archive named in the settings and
    // the clean-up registry, which every listing looks up itself, a directory
    // listing also leaves out each file registered here (by device and inode).
    void skip_when_gathering(dev_t device, ino_t inode);
    // Screens the names given for adding: drops those covered by an earlier
    // one, and with a warning, which fails the run (status 1), those that do
    // not exist or are of a kind that cannot be archived.
    void screen_names(int* count, char*** array);
    // Orders the names given for adding by the member names they are stored
    // under ("./z" comes after "a"), the order the merge with the old members
    // needs; names of the same member keep their order.
    void sort_by_member_name(int count, char** names);
    void remove_files(int count, char** array);

private:
    struct skipped_file {
        dev_t device;
        ino_t inode;
    };

    bool is_skipped(const struct stat& status, const struct stat* temporary, const struct stat* archive) const;

    std::vector<skipped_file> skipped_;  // files registered with skip_when_gathering
};

}  // namespace zorv
