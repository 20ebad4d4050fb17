#include "archive/archive.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "format/header.h"

namespace zorv {

namespace {

// Default archive suffixes, comma-separated and without their dot.
constexpr const char archive_suffixes[] = "lzh,";

// Bytes read when looking for the first header behind a program part.
constexpr std::size_t header_search_window = 65536;

// The bytes up to the end of a method identifier at offset 2.
constexpr std::size_t outline_length = 7;

struct free_deleter {
    void operator()(void* block) const { std::free(block); }
};

// The suffix list, entry by entry.
class suffix_list {
public:
    suffix_list() : next_(archive_suffixes) {}

    // The next non-empty entry, or null at the end.
    const char* next() {
        while (next_ != nullptr) {
            const char* entry = next_;
            const char* comma = std::strchr(entry, ',');
            std::size_t length = comma != nullptr ? static_cast<std::size_t>(comma - entry) : std::strlen(entry);
            next_ = comma != nullptr ? comma + 1 : nullptr;
            if (length != 0 && length < sizeof entry_) {
                std::memcpy(entry_, entry, length);
                entry_[length] = '\0';
                return entry_;
            }
        }
        return nullptr;
    }

private:
    const char* next_;
    char entry_[16];
};

// Opens one candidate name: it must be an existing regular file that can be
// opened for reading. Records its mode and group, or -1 as the group on
// failure.
// Null with errno set to the reason, or 0 for a file that is no regular
// file and no directory (nothing the system refused).
}  // namespace

std::FILE* archive_locator::try_candidate(const char* name) {
    gid = -1;
    struct stat status;
    if (::stat(name, &status) != 0)
        return nullptr;
    if (!S_ISREG(status.st_mode)) {
        errno = S_ISDIR(status.st_mode) ? EISDIR : 0;
        return nullptr;
    }
    std::FILE* stream = std::fopen(name, "rb");
    if (stream != nullptr) {
        mode = static_cast<std::uint16_t>(status.st_mode);
        gid = static_cast<std::int32_t>(status.st_gid);
    } else if (unreadable_error_ == 0 && errno != 0) {
        const int error = errno;
        bounded_copy(unreadable_name_, name, sizeof unreadable_name_);
        unreadable_error_ = error;
        errno = error;
    }
    return stream;
}

namespace {

// The bytes read from a pipe, while they are read again: the window from
// the first header on, then the rest of the pipe.
struct window_rest {
    void** open_in;         // the locator's note of the stream while it is open
    unsigned char* window;  // owned
    std::size_t next;
    std::size_t end;
    int rest;  // the pipe's descriptor
};

ssize_t read_window_rest(void* cookie, char* buffer, std::size_t size) {
    auto* source = static_cast<window_rest*>(cookie);
    if (source->next < source->end) {
        std::size_t n = source->end - source->next < size ? source->end - source->next : size;
        std::memcpy(buffer, source->window + source->next, n);
        source->next += n;
        return static_cast<ssize_t>(n);
    }
    // What has arrived, as a read of the pipe gives it: a member is read
    // while the rest of the input is still on its way.
    ssize_t got;
    while ((got = ::read(source->rest, buffer, size)) < 0 && errno == EINTR) {
    }
    return got;
}

int close_window_rest(void* cookie) {
    auto* source = static_cast<window_rest*>(cookie);
    if (*source->open_in == source)
        *source->open_in = nullptr;
    std::free(source->window);
    std::free(source);
    return 0;
}

}  // namespace

// A stream that reads window[start, end) and then what the pipe `rest` has
// left. The window passes to the new stream.
std::FILE* archive_locator::reread_window(int rest, unsigned char* window, std::size_t start, std::size_t end) {
    auto* source = static_cast<window_rest*>(std::malloc(sizeof(window_rest)));
    if (source == nullptr) {
        std::free(window);
        errno = ENOMEM;
        report_fatal("Not enough memory");
    }
    *source = {&open_window_, window, start, end, rest};
    open_window_ = source;
    cookie_io_functions_t functions{};
    functions.read = read_window_rest;
    functions.close = close_window_rest;
    std::FILE* stream = ::fopencookie(source, "rb", functions);
    if (stream == nullptr) {
        close_window_rest(source);
        report_fatal("Not enough memory");
    }
    return stream;
}

namespace {

// Whether a method identifier's outline ("-l??-" or "-p??-") stands at
// offset 2, where a level 0, 1 or 2 header has it.
bool has_header_outline(const unsigned char* b, std::size_t available) {
    return available >= 7 && b[2] == '-' && (b[3] == 'l' || b[3] == 'p') && b[6] == '-';
}

}  // namespace

bool looks_like_header(const unsigned char* b, std::size_t available) {
    if (available < 21 || !has_header_outline(b, available))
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
        // The 16-bit size of the whole header: at least the base part.
        return (b[0] | b[1] << 8) >= 26 && b[19] == 0x20;
    default:
        return false;
    }
}

std::size_t find_header_in_window(const unsigned char* window, std::size_t n) {
    for (std::size_t p = 0; p < n; ++p)
        if (looks_like_header(window + p, n - p))
            return p;
    return n;
}

archive_locator::archive_locator(run_context& run) : run_part(run) {}

std::FILE* archive_locator::open_for_reading() {
    const char* name = settings.archive_name;
    unreadable_error_ = 0;
    if (std::strcmp(name, "-") == 0) {
        if (settings.command == command_extract || settings.command == command_list)
            return stdin;
        // No system call failed: whatever the error number holds is stale.
        errno = 0;
        return nullptr;
    }

    if (settings.exact_archive_name)
        return try_candidate(name);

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
    // The name as given is the one the messages name, with its reason.
    int error = errno;

    suffix_list suffixes;
    while (const char* entry = suffixes.next()) {
        bounded_format(suffixed_name_, sizeof suffixed_name_, "%s.%s", name, entry);
        if (std::FILE* stream = try_candidate(suffixed_name_)) {
            settings.archive_name = suffixed_name_;
            return stream;
        }
    }
    errno = error;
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

bool archive_locator::seek_first_header(std::FILE* stream) {
    std::unique_ptr<unsigned char, free_deleter> window(
        static_cast<unsigned char*>(checked_alloc(header_search_window)));
    std::size_t n = std::fread(window.get(), 1, header_search_window, stream);
    if (n == 0)
        return false;

    std::size_t found = find_header_in_window(window.get(), n);
    // From the position after the read, back to the header's first byte or,
    // when nothing was found, back to where the read began.
    off_t back = found < n ? static_cast<off_t>(n - found) : static_cast<off_t>(n);
    if (::fseeko(stream, -back, SEEK_CUR) != 0)
        report_fatal("cannot seek header");
    return found < n;
}

archive_start archive_locator::seek_start(std::FILE* stream) {
    // The first bytes decide whether the window is searched at all, so that
    // a pipe is read no further than a header's outline before the first
    // member is. A pipe cannot seek back to them: it is read without a
    // buffer of its own (nothing read ahead), and its bytes are given again
    // from the window.
    int fd = ::fileno(stream);
    bool pipe = fd >= 0 && ::lseek(fd, 0, SEEK_CUR) == -1 && errno == ESPIPE;
    if (pipe)
        std::setvbuf(stream, nullptr, _IONBF, 0);
    auto* window = static_cast<unsigned char*>(checked_alloc(header_search_window));
    std::size_t n = std::fread(window, 1, outline_length, stream);
    if (n == 0) {
        std::free(window);
        return {stream, 0};  // an empty file: no members
    }

    // A file of the one byte 0 is an empty archive. A method identifier's
    // dashes at the start are read as a header, so that a damaged first
    // header is reported as such; behind a program (an executable suffix)
    // the search looks on past it, as it always did.
    const char* name = settings.archive_name;
    bool executable = has_executable_suffix(name);
    bool outline_first = n == outline_length && window[0] != 0 && window[2] == '-' && window[6] == '-';
    bool empty = n == 1 && window[0] == 0;
    std::size_t start = 0;
    if (!empty && !(outline_first && !executable)) {
        if (n == outline_length)
            n += std::fread(window + n, 1, header_search_window - n, stream);
        start = find_header_in_window(window, n);
        // A zero first byte reads as the end mark, whatever follows.
        if (start == n || (start == 0 && window[0] == 0)) {
            if (!outline_first) {
                std::free(window);
                report_error("\"%s\" is not an LZH archive", name);
                abort_run(1);
            }
            start = 0;
        }
    }
    if (start > 0 && !executable)
        report_warning("%lld bytes before the first header of \"%s\" skipped", static_cast<long long>(start),
                       name);

    if (pipe)
        return {reread_window(fd, window, start, n), static_cast<std::int64_t>(start)};
    std::free(window);
    if (::fseeko(stream, -static_cast<off_t>(n - start), SEEK_CUR) != 0)
        report_fatal("cannot seek header");
    return {stream, static_cast<std::int64_t>(start)};
}

namespace {

// A name given as "./d/f" or "d//f" selects the member stored as "d/f", as
// adding that path would have named it; the name as given still selects a
// member stored under it. Exact names select the member of that name alone,
// whatever characters they hold.
bool pattern_selects(const run_settings& settings, const char* pattern, const char* name) {
    if (settings.exact_names)
        return std::strcmp(pattern, name) == 0;
    if (wildcard_match(pattern, name))
        return true;
    if (std::strstr(pattern, "./") != nullptr || std::strstr(pattern, "//") != nullptr) {
        char stored[member_name_size];
        member_name_of_path(pattern, stored);
        if (std::strcmp(stored, ".") != 0 && wildcard_match(stored, name))
            return true;
    }
    return false;
}

}  // namespace

bool is_member_selected(const run_settings& settings, const char* name) {
    if (settings.file_count == 0)
        return true;
    for (int i = 0; i < settings.file_count; ++i)
        if (pattern_selects(settings, settings.file_names[i], name))
            return true;
    return false;
}

member_selection::member_selection(run_context& run)
    : run_(run),
      matched_(static_cast<std::size_t>(run.settings.file_count), false),
      unmatched_count_(static_cast<std::size_t>(run.settings.file_count)) {}

// Once every name has selected a member, the first that selects this one
// is enough; until then each name not yet noted is tried as well.
bool member_selection::selects(const char* name) {
    const run_settings& settings = run_.settings;
    if (settings.file_count == 0)
        return true;
    bool selected = false;
    for (std::size_t i = 0; i < matched_.size(); ++i) {
        if ((selected && matched_[i]) || !pattern_selects(settings, settings.file_names[i], name))
            continue;
        selected = true;
        if (!matched_[i]) {
            matched_[i] = true;
            --unmatched_count_;
        }
        if (unmatched_count_ == 0)
            return true;
    }
    return selected;
}

std::vector<const char*> member_selection::unmatched() const {
    std::vector<const char*> names;
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < matched_.size(); ++i) {
        const char* name = run_.settings.file_names[i];
        if (!matched_[i] && seen.insert(name).second)
            names.push_back(name);
    }
    return names;
}

std::size_t member_selection::report_unmatched() const {
    std::vector<const char*> names = unmatched();
    for (const char* name : names)
        run_.reports.failing_warning("\"%s\": no such member", name);
    return names.size();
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
