#include "commands/archive.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "frontend/diagnostics.h"
#include "frontend/settings.h"
#include "header/header.h"

namespace zorv {

std::uint16_t archive_mode = 0;
std::int32_t archive_gid = 0;

namespace {

// Default archive suffixes, comma-separated and without their dot.
constexpr const char archive_suffixes[] = "lzh,";

// Bytes read when looking for the first header behind a program part.
constexpr std::size_t header_search_window = 65536;

struct archive_state {
    // Holds "name.suffix" when the archive was found under a default suffix;
    // archive_name then points here.
    char suffixed_name[path_buffer_size];
};
archive_state archive;

struct free_deleter {
    void operator()(void* block) const { std::free(block); }
};

// A private writable copy of the suffix list, split in place on ','.
class suffix_list {
public:
    suffix_list() : copy_(checked_strdup(archive_suffixes)), next_(copy_.get()) {}

    // The next non-empty entry, or null at the end.
    const char* next() {
        while (next_ != nullptr) {
            char* entry = next_;
            char* comma = std::strchr(entry, ',');
            if (comma != nullptr) {
                *comma = '\0';
                next_ = comma + 1;
            } else {
                next_ = nullptr;
            }
            if (*entry != '\0')
                return entry;
        }
        return nullptr;
    }

private:
    std::unique_ptr<char, free_deleter> copy_;
    char* next_;
};

// Opens one candidate name: it must be an existing regular file that can be
// opened for reading. Records its mode and group, or -1 as the group on
// failure.
std::FILE* try_candidate(const char* name) {
    struct stat status;
    if (::stat(name, &status) == 0 && S_ISREG(status.st_mode)) {
        if (std::FILE* stream = std::fopen(name, "rb")) {
            archive_mode = static_cast<std::uint16_t>(status.st_mode);
            archive_gid = static_cast<std::int32_t>(status.st_gid);
            return stream;
        }
    }
    archive_gid = -1;
    return nullptr;
}

// Whether a window candidate at `b` (with `available` bytes from there on)
// has the outline of a level 0, 1 or 2 header. A test that would need a byte
// past the window makes the candidate fail.
bool looks_like_header(const unsigned char* b, std::size_t available) {
    if (available < 21)
        return false;
    if (b[2] != '-' || (b[3] != 'l' && b[3] != 'p') || b[6] != '-')
        return false;
    switch (b[20]) {
    case 0:
    case 1: {
        unsigned size = b[0];
        if (size < 21)
            return false;
        if (available < size + 2u)
            return false;
        unsigned sum = 0;
        for (unsigned i = 2; i < size + 2u; ++i)
            sum += b[i];
        return (sum & 0xFF) == b[1];
    }
    case 2:
        return b[0] >= 24 && b[19] == 0x20;
    default:
        return false;
    }
}

}  // namespace

std::FILE* open_archive_for_reading() {
    const char* name = settings.archive_name;
    if (std::strcmp(name, "-") == 0) {
        if (settings.command == command_extract || settings.command == command_list)
            return stdin;
        // No system call failed: whatever the error number holds is stale.
        errno = 0;
        return nullptr;
    }

    if (const char* dot = std::strrchr(name, '.')) {
        const char* extension = dot + 1;
        suffix_list suffixes;
        while (const char* entry = suffixes.next()) {
            if (strcasecmp(entry, extension) != 0)
                return try_candidate(name);
        }
    }

    if (std::FILE* stream = try_candidate(name))
        return stream;

    suffix_list suffixes;
    while (const char* entry = suffixes.next()) {
        bounded_format(archive.suffixed_name, sizeof archive.suffixed_name, "%s.%s", name, entry);
        if (std::FILE* stream = try_candidate(archive.suffixed_name)) {
            settings.archive_name = archive.suffixed_name;
            return stream;
        }
    }
    return nullptr;
}

bool has_executable_suffix(const char* name) {
    std::size_t length = std::strlen(name);
    if (length >= 4) {
        const char* tail = name + length - 4;
        if (strcasecmp(tail, ".COM") == 0 || strcasecmp(tail, ".EXE") == 0)
            return true;
    }
    return length >= 2 && strcasecmp(name + length - 2, ".x") == 0;
}

bool seek_first_header(std::FILE* stream) {
    std::unique_ptr<unsigned char, free_deleter> window(
        static_cast<unsigned char*>(checked_alloc(header_search_window)));
    std::size_t n = std::fread(window.get(), 1, header_search_window, stream);
    if (n == 0)
        return false;

    std::size_t found = n;
    for (std::size_t p = 0; p < n; ++p) {
        if (looks_like_header(window.get() + p, n - p)) {
            found = p;
            break;
        }
    }
    // From the position after the read, back to the header's first byte or,
    // when nothing was found, back to where the read began.
    off_t back = found < n ? static_cast<off_t>(n - found) : static_cast<off_t>(n);
    if (::fseeko(stream, -back, SEEK_CUR) != 0)
        report_fatal("cannot seek header");
    return found < n;
}

// A name given as "./d/f" or "d//f" selects the member stored as "d/f", as
// adding that path would have named it; the name as given still selects a
// member stored under it.
bool is_member_selected(const char* name) {
    if (settings.file_count == 0)
        return true;
    for (int i = 0; i < settings.file_count; ++i) {
        const char* pattern = settings.file_names[i];
        if (wildcard_match(pattern, name))
            return true;
        if (std::strstr(pattern, "./") != nullptr || std::strstr(pattern, "//") != nullptr) {
            char stored[member_name_size];
            member_name_of_path(pattern, stored);
            if (std::strcmp(stored, ".") != 0 && wildcard_match(stored, name))
                return true;
        }
    }
    return false;
}

// '*' matches any run of characters (separators included), '?' any one
// character, everything else itself. Walks both strings once, going back to
// the last '*' on a mismatch; that finds a match whenever one exists.
bool wildcard_match(const char* pattern, const char* name) {
    const char* star = nullptr;      // just after the last '*' seen
    const char* star_name = nullptr; // where that '*' currently stops in name
    while (*name != '\0') {
        if (*pattern == '*') {
            while (*pattern == '*')
                ++pattern;
            star = pattern;
            star_name = name;
        } else if (*pattern != '\0' && (*pattern == '?' || *pattern == *name)) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            pattern = star;
            name = ++star_name;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

}  // namespace zorv
