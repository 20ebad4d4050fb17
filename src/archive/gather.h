// Gathering files for adding (directory listings, screening of names) and
// removing them afterwards.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace zorv {

// A growing pool of NUL-terminated strings.
struct path_list {
    char* pool;
    std::size_t pool_used;
    std::size_t pool_capacity;
    int count;
};

// A name_array is an array of count + 1 pointers: the hidden slot before
// element 0 holds the pool, so the whole array is freed as one block.
void path_list_init(path_list* list);
void path_list_append(path_list* list, const char* bytes, std::size_t length);
void path_list_to_array(path_list* list, int* count, char*** array);
void free_name_array(char** array);

int list_directory(const char* directory, int* count, char*** array);
// Besides the archive and the temporary archive named in the settings and the
// clean-up registry, which every listing looks up itself, a directory listing
// also leaves out each file registered here (by device and inode).
void skip_when_gathering(dev_t device, ino_t inode);
// Screens the names given for adding: drops those covered by an earlier
// one, and with a warning, which fails the run (status 1), those that do
// not exist or are of a kind that cannot be archived.
void screen_names(int* count, char*** array);
// Orders the names given for adding by the member names they are stored
// under ("./z" comes after "a"), the order the merge with the old members
// needs; names of the same member keep their order.
void sort_by_member_name(int count, char** names);
// Whether a file name (a single path component) matches one of the exclude
// patterns.
bool is_excluded(const char* name);
void remove_files(int count, char** array);

}  // namespace zorv
