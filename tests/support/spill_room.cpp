// A library that the command-line tests preload into zorv to give the
// workers' spill files little room, as a file system that fills up would,
// at a known point of a run and without depending on timing.
//
// ZORV_SPILL_ROOM  the bytes a spill file (a file without a name) may hold:
//                  a write past them writes what fits, and the next one
//                  fails with "No space left on device"
//
// So that the workers do spill, the writes to the temporary archive (a file
// named zr*) wait, while a spill file is open, until a write to one has
// failed: the main thread then takes none of the workers' data, which
// fills their share of memory and goes to their spill files. On one thread
// there is no spill file, and nothing waits. A test that sets the room must
// give the workers more to spill than it, and have nothing written to the
// temporary archive before the data of the member that spills (a new archive
// of one large member): a write that waits before a worker has that
// member's data would wait for good.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "descriptor_path.h"

namespace {

std::atomic<bool> room_ran_out{false};

bool is_nameless(const std::string& file) {
    static const std::string deleted = " (deleted)";
    return file.size() > deleted.size() && file.compare(file.size() - deleted.size(), deleted.size(), deleted) == 0;
}

bool is_temporary_archive(const std::string& file) {
    std::size_t slash = file.rfind('/');
    return slash != std::string::npos && file.compare(slash + 1, 2, "zr") == 0 && !is_nameless(file);
}

bool spill_file_open() {
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr)
        return false;
    bool found = false;
    while (dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] != '.' && is_nameless(zorv_test::descriptor_path(std::atoi(entry->d_name)))) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

long long room() {
    const char* room = std::getenv("ZORV_SPILL_ROOM");
    return room != nullptr ? std::atoll(room) : -1;
}

using pwrite_function = ssize_t (*)(int, const void*, std::size_t, off_t);
using write_function = ssize_t (*)(int, const void*, std::size_t);

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* bytes, std::size_t count, off_t offset) {
    static auto next = reinterpret_cast<pwrite_function>(::dlsym(RTLD_NEXT, "pwrite"));
    const long long limit = room();
    if (limit < 0 || count == 0 || !is_nameless(zorv_test::descriptor_path(fd)))
        return next(fd, bytes, count, offset);
    if (offset >= limit) {
        room_ran_out.store(true);
        room_ran_out.notify_all();
        errno = ENOSPC;
        return -1;
    }
    std::size_t fits = static_cast<std::size_t>(limit - offset);
    return next(fd, bytes, count < fits ? count : fits, offset);
}

extern "C" ssize_t write(int fd, const void* bytes, std::size_t count) {
    static auto next = reinterpret_cast<write_function>(::dlsym(RTLD_NEXT, "write"));
    if (room() >= 0 && !room_ran_out.load() && is_temporary_archive(zorv_test::descriptor_path(fd)) &&
        spill_file_open())
        room_ran_out.wait(false);
    return next(fd, bytes, count);
}
