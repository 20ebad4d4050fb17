#include "archive/gather.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/bounded_text.h"
#include "format/header.h"

namespace zorv {

namespace {

constexpr std::size_t initial_pool_capacity = 1016;

// The run's checked allocations, for the path lists.
class run_memory : public run_part {
public:
    explicit run_memory(run_context& run) : run_part(run) {}
    using run_part::checked_alloc;
    using run_part::checked_realloc;
};

struct free_deleter {
    void operator()(void* block) const { std::free(block); }
};

// An open directory stream, closed when it goes out of scope.
struct directory_closer {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// The kind a screened name has, or dropped.
enum name_kind : unsigned char { kind_dropped, kind_directory, kind_file };

bool same_file(const struct stat& a, dev_t device, ino_t inode) {
    return a.st_dev == device && a.st_ino == inode;
}

bool starts_with(const char* text, std::size_t text_length, const char* prefix, std::size_t prefix_length) {
    return text_length >= prefix_length && std::memcmp(text, prefix, prefix_length) == 0;
}

// Whether the directory D covers the later name E: E is D again, E lies
// below D, D ends in a separator and E begins with it, or D lies below E.
// (A directory named twice would otherwise be added twice, giving duplicate
// members.)
bool directory_covers(const char* d, std::size_t d_length, const char* e, std::size_t e_length) {
    if (starts_with(e, e_length, d, d_length)) {
        if (e_length == d_length)
            return true;
        if (e[d_length] == '/')
            return true;
        if (d_length > 0 && d[d_length - 1] == '/')
            return true;
    }
    return e_length < d_length && std::memcmp(d, e, e_length) == 0 && d[e_length] == '/';
}

// The member names that the paths are stored under, as a name_array of
// the same count.
char** member_names_of(run_context& run, int count, char* const* paths) {
    path_list list;
    path_list_init(&list, run);
    for (int i = 0; i < count; ++i) {
        char member_name[member_name_size];
        member_name_of_path(paths[i], member_name);
        path_list_append(&list, member_name, std::strlen(member_name) + 1);
    }
    int listed;
    char** array;
    path_list_to_array(&list, &listed, &array);
    return array;
}

}  // namespace

// Whether `path` is one of the files a listing must leave out.
bool file_gathering::is_skipped(const struct stat& status, const struct stat* temporary,
                                const struct stat* archive) const {
    if (temporary != nullptr && same_file(status, temporary->st_dev, temporary->st_ino))
        return true;
    if (archive != nullptr && same_file(status, archive->st_dev, archive->st_ino))
        return true;
    for (const skipped_file& skipped : skipped_)
        if (same_file(status, skipped.device, skipped.inode))
            return true;
    return false;
}

bool is_excluded(const run_settings& settings, const char* name) {
    if (settings.exclude_patterns == nullptr)
        return false;
    for (char** pattern = settings.exclude_patterns; *pattern != nullptr; ++pattern)
        if (::fnmatch(*pattern, name, FNM_NOESCAPE | FNM_PATHNAME | FNM_PERIOD) == 0)
            return true;
    return false;
}

int compare_path_names(const run_settings& settings, const char* a, const char* b) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    if (!settings.generic_format) {
        while (*x != '\0' && *x == *y) {
            ++x;
            ++y;
        }
        return *x - *y;
    }
    // Case folded through the locale. In a multibyte locale a byte above
    // 0x7f is part of a longer character and is never mapped.
    const bool single_byte_locale = MB_CUR_MAX == 1;
    auto fold = [single_byte_locale](int c) {
        bool single = single_byte_locale || c < 0x80;
        return single && std::islower(c) ? std::toupper(c) : c;
    };
    for (;; ++x, ++y) {
        if (*x == '\0' || *y == '\0')
            return *x - *y;
        int cx = fold(*x);
        int cy = fold(*y);
        if (cx != cy)
            return cx - cy;
    }
}

void path_list_init(path_list* list, run_context& run) {
    list->pool_used = 0;
    list->pool_capacity = initial_pool_capacity;
    list->count = 0;
    list->run = &run;
    std::free(list->pool);
    list->pool = nullptr;
    list->pool = static_cast<char*>(run_memory(run).checked_alloc(initial_pool_capacity));
}

void path_list_append(path_list* list, const char* bytes, std::size_t length) {
    if (list->pool_used + length > list->pool_capacity) {
        while (list->pool_used + length > list->pool_capacity)
            list->pool_capacity *= 2;
        list->pool = static_cast<char*>(run_memory(*list->run).checked_realloc(list->pool, list->pool_capacity));
    }
    std::memcpy(list->pool + list->pool_used, bytes, length);
    list->pool_used += length;
    list->count++;
}

void path_list_to_array(path_list* list, int* count, char*** array) {
    auto** slots = static_cast<char**>(
        run_memory(*list->run).checked_alloc(sizeof(char*) * (static_cast<std::size_t>(list->count) + 1)));
    slots[0] = list->pool;
    char* next = list->pool;
    for (int i = 0; i < list->count; ++i) {
        slots[i + 1] = next;
        next += std::strlen(next) + 1;
    }
    *count = list->count;
    *array = slots + 1;
    // The pool now belongs to the array.
    list->pool = nullptr;
    list->pool_used = 0;
    list->pool_capacity = 0;
    list->count = 0;
}

void free_name_array(char** array) {
    if (array == nullptr)
        return;
    std::free(array[-1]);
    std::free(array - 1);
}

void file_gathering::skip_when_gathering(dev_t device, ino_t inode) { skipped_.push_back({device, inode}); }

int file_gathering::list_directory(const char* directory, int* count, char*** array) {
    char path[path_buffer_size];
    std::size_t length = static_cast<std::size_t>(bounded_copy(path, directory, sizeof path));
    if (length > 0 && path[length - 1] != '/') {
        if (length == sizeof path - 1) {
            report_warning("the length of pathname \"%s\" is too long.", directory);
        } else {
            path[length++] = '/';
            path[length] = '\0';
        }
    }

    // Reading a directory takes memory (and a descriptor): when it cannot be
    // had, room is made once and it is tried again.
    std::unique_ptr<DIR, directory_closer> stream(::opendir(directory));
    if (!stream && (errno == ENOMEM || errno == EMFILE || errno == ENFILE) && room_made_for_retry())
        stream.reset(::opendir(directory));
    if (!stream)
        return 0;

    struct stat temporary_status, archive_status;
    const struct stat* temporary = nullptr;
    const struct stat* archive = nullptr;
    if (::lstat(cleanup.temporary_archive_name, &temporary_status) == 0)
        temporary = &temporary_status;
    // The archive name "-" is standard output, not a file of that name.
    if (settings.archive_name != nullptr && std::strcmp(settings.archive_name, "-") != 0 &&
        ::lstat(settings.archive_name, &archive_status) == 0)
        archive = &archive_status;

    // Each entry is looked at once, here: its kind decides what screening
    // the names given on the command line does to it (entries of one
    // directory are distinct and none covers another, so nothing else of
    // that screening can apply).
    path_list list;
    path_list_init(&list, run_);
    std::vector<name_kind> kinds;
    while (const dirent* entry = ::readdir(stream.get())) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (is_excluded(settings, name))
            continue;
        std::size_t name_length = std::strlen(name);
        if (length + name_length >= sizeof path) {
            // Left out of what is added or removed: the run fails.
            report_error("filename is too long");
            continue;
        }
        std::memcpy(path + length, name, name_length + 1);
        // Looked at from the directory open here: the kernel walks one name,
        // not the whole path again.
        struct stat status;
        if (::fstatat(::dirfd(stream.get()), name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (is_skipped(status, temporary, archive))
            continue;
        path_list_append(&list, path, length + name_length + 1);
        kinds.push_back(S_ISDIR(status.st_mode)                                  ? kind_directory
                        : S_ISREG(status.st_mode) || S_ISLNK(status.st_mode) ? kind_file
                                                                                 : kind_dropped);
    }
    stream.reset();

    int listed;
    char** names;
    path_list_to_array(&list, &listed, &names);
    std::vector<int> order(static_cast<std::size_t>(listed));
    for (int i = 0; i < listed; ++i)
        order[static_cast<std::size_t>(i)] = i;
    if (listed >= 2 && !settings.no_sort)
        std::sort(order.begin(), order.end(),
                  [this, names](int a, int b) { return compare_path_names(settings, names[a], names[b]) < 0; });
    // The names kept, in their order, in a new array over the same pool.
    auto** kept = static_cast<char**>(checked_alloc(sizeof(char*) * (static_cast<std::size_t>(listed) + 1)));
    kept[0] = names[-1];
    int count_kept = 0;
    for (int i : order) {
        if (kinds[static_cast<std::size_t>(i)] == kind_dropped)
            report_warning("Cannot archive \"%s\", ignored.", names[i]);
        else
            kept[1 + count_kept++] = names[i];
    }
    std::free(names - 1);
    *count = count_kept;
    *array = kept + 1;
    return 1;
}

// The names are compared as they will be stored ("./x" and "x" are one
// member), each kept as the path it was given.
void file_gathering::sort_by_member_name(int count, char** names) {
    if (count < 2)
        return;
    char** stored = member_names_of(run_, count, names);
    struct keyed_name {
        const char* key;
        char* path;
        int position;
    };
    std::unique_ptr<keyed_name, free_deleter> keyed(
        static_cast<keyed_name*>(checked_alloc(sizeof(keyed_name) * static_cast<std::size_t>(count))));
    keyed_name* entries = keyed.get();
    for (int i = 0; i < count; ++i)
        entries[i] = {stored[i], names[i], i};
    // Names of one member keep their order, so that screening keeps the first.
    std::sort(entries, entries + count, [this](const keyed_name& a, const keyed_name& b) {
        int order = compare_path_names(settings, a.key, b.key);
        return order != 0 ? order < 0 : a.position < b.position;
    });
    for (int i = 0; i < count; ++i)
        names[i] = entries[i].path;
    free_name_array(stored);
}

void file_gathering::screen_names(int* count, char*** array) {
    int n = *count;
    if (n == 0)
        return;
    char** names = *array;
    std::unique_ptr<name_kind, free_deleter> kinds(
        static_cast<name_kind*>(checked_alloc(sizeof(name_kind) * static_cast<std::size_t>(n))));
    std::unique_ptr<std::size_t, free_deleter> lengths(
        static_cast<std::size_t*>(checked_alloc(sizeof(std::size_t) * static_cast<std::size_t>(n))));
    name_kind* kind = kinds.get();
    std::size_t* length = lengths.get();
    char** stored = member_names_of(run_, n, names);

    for (int i = 0; i < n; ++i) {
        length[i] = std::strlen(stored[i]);
        struct stat status;
        // A name given that cannot be stored fails the run: the archive
        // lacks what was asked for.
        if (::lstat(names[i], &status) != 0) {
            report_failing_warning("Cannot access \"%s\" : %s; ignored.", names[i], std::strerror(errno));
            kind[i] = kind_dropped;
        } else if (S_ISDIR(status.st_mode)) {
            kind[i] = kind_directory;
        } else if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) {
            kind[i] = kind_file;
        } else {
            report_failing_warning("Cannot archive \"%s\", ignored.", names[i]);
            kind[i] = kind_dropped;
        }
    }

    // The current directory covers every relative name, before or after it.
    for (int k = 0; k < n; ++k) {
        if (kind[k] == kind_directory && std::strcmp(stored[k], ".") == 0) {
            for (int j = 0; j < n; ++j)
                if (j != k && stored[j][0] != '/')
                    kind[j] = kind_dropped;
            break;
        }
    }
    for (int k = 0; k < n; ++k) {
        if (kind[k] == kind_directory) {
            for (int j = k + 1; j < n; ++j)
                if (kind[j] != kind_dropped && directory_covers(stored[k], length[k], stored[j], length[j]))
                    kind[j] = kind_dropped;
        } else if (kind[k] == kind_file) {
            for (int j = k + 1; j < n; ++j)
                if (kind[j] == kind_file && length[j] == length[k] &&
                    std::memcmp(stored[j], stored[k], length[k]) == 0)
                    kind[j] = kind_dropped;
        }
    }
    free_name_array(stored);

    int kept = 0;
    for (int i = 0; i < n; ++i)
        if (kind[i] != kind_dropped)
            names[kept++] = names[i];
    *count = kept;
}

void file_gathering::remove_files(int count, char** array) {
    for (int i = 0; i < count; ++i) {
        const char* name = array[i];
        struct stat status;
        if (::lstat(name, &status) != 0) {
            report_warning("Cannot access \"%s\": %s", name, std::strerror(errno));
            continue;
        }
        if (S_ISLNK(status.st_mode) || S_ISREG(status.st_mode)) {
            if (settings.no_execute) {
                report_message(S_ISLNK(status.st_mode) ? "REMOVE SYMBOLIC LINK %s." : "REMOVE FILE %s.", name);
                continue;
            }
            if (::unlink(name) != 0) {
                report_warning("Cannot remove \"%s\": %s", name, std::strerror(errno));
                continue;
            }
        } else if (S_ISDIR(status.st_mode)) {
            int entry_count = 0;
            char** entries = nullptr;
            if (list_directory(name, &entry_count, &entries)) {
                remove_files(entry_count, entries);
                free_name_array(entries);
            } else {
                report_warning("Cannot open directory \"%s\": %s", name, std::strerror(errno));
            }
            if (settings.no_execute) {
                report_message("REMOVE DIRECTORY %s", name);
                continue;
            }
            if (::rmdir(name) != 0) {
                report_warning("Cannot remove directory \"%s\": %s", name, std::strerror(errno));
                continue;
            }
        } else {
            report_error("Cannot remove file \"%s\" (not a file or directory)", name);
            continue;
        }
        if (settings.verbose)
            report_message("Removed %s.", name);
    }
}

}  // namespace zorv
