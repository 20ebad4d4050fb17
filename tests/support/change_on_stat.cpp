// A library that the command-line tests preload into zorv to change a file
// at a known point of a run: right after the program looks at a given file
// through its descriptor (fstat), which is where adding takes the status
// that the file's member is made from. What the program reads afterwards
// then differs from what it looked at, as when another process writes the
// file while it is read, but without depending on timing.
//
// ZORV_CHANGE_WHEN  the last component of the file whose first fstat sets
//                   off the change
// ZORV_CHANGE_FILE  the file to change (default: that same file), a path
// ZORV_CHANGE_HOW   shrink (cut to half its size), grow (4096 bytes more),
//                   touch (the modification time one hour back, same bytes)
//                   or rewrite (the same size, other bytes)
//
// The change is made once per process.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "descriptor_path.h"

namespace {

std::atomic<bool> changed{false};

// The last component of the file open on descriptor fd, or "".
std::string file_name_of(int fd) {
    std::string path = zorv_test::descriptor_path(fd);
    std::size_t slash = path.rfind('/');
    return slash != std::string::npos ? path.substr(slash + 1) : path;
}

void change(const char* path, const char* how, const struct stat& looked) {
    if (std::strcmp(how, "shrink") == 0) {
        if (::truncate(path, looked.st_size / 2) != 0)
            return;
    } else if (std::strcmp(how, "grow") == 0) {
        int fd = ::open(path, O_WRONLY | O_APPEND);
        if (fd >= 0) {
            static const char more[4096] = {'+'};
            bool written = ::write(fd, more, sizeof more) == static_cast<ssize_t>(sizeof more);
            ::close(fd);
            if (!written)
                return;
        }
    } else if (std::strcmp(how, "touch") == 0) {
        struct timeval times[2] = {{looked.st_atime, 0}, {looked.st_mtime - 3600, 0}};
        ::utimes(path, times);
    } else if (std::strcmp(how, "rewrite") == 0) {
        int fd = ::open(path, O_WRONLY);
        if (fd >= 0) {
            struct stat status;
            if (::fstat(fd, &status) == 0)
                for (off_t i = 0; i < status.st_size; ++i)
                    if (::pwrite(fd, "#", 1, i) != 1)
                        break;
            ::close(fd);
        }
        // A clock of one-second steps would leave the time as it was.
        struct timeval times[2] = {{looked.st_atime, 0}, {looked.st_mtime + 3600, 0}};
        ::utimes(path, times);
    }
}

using fstat_function = int (*)(int, struct stat*);

void after_fstat(int fd, const struct stat& status) {
    const char* when = std::getenv("ZORV_CHANGE_WHEN");
    const char* how = std::getenv("ZORV_CHANGE_HOW");
    if (when == nullptr || how == nullptr || changed.load() || !S_ISREG(status.st_mode) ||
        file_name_of(fd) != when)
        return;
    if (changed.exchange(true))
        return;
    const char* file = std::getenv("ZORV_CHANGE_FILE");
    if (file != nullptr) {
        struct stat other;
        if (::lstat(file, &other) == 0)
            change(file, how, other);
        return;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    change(link, how, status);
}

}  // namespace

extern "C" int fstat(int fd, struct stat* status) {
    static auto next = reinterpret_cast<fstat_function>(::dlsym(RTLD_NEXT, "fstat"));
    int result = next(fd, status);
    if (result == 0)
        after_fstat(fd, *status);
    return result;
}
