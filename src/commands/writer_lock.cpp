#include "commands/writer_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frontend/diagnostics.h"
#include "frontend/settings.h"

namespace zorv {

namespace {

// A run locks the directory of the archive and, through a symbolic link,
// that of the file it names: two, and a few to spare.
constexpr int most_locks = 4;

struct held_lock {
    dev_t device;
    ino_t inode;
    int fd;  // open to the end of the run: closing it would end the lock
};

struct lock_state {
    held_lock held[most_locks];
    int count;
};
lock_state locks = {{}, 0};

// The directory part of a path: "." for a name without '/', "/" for a name
// right below the root.
void directory_of(const char* path, char* directory, std::size_t size) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr)
        bounded_copy(directory, ".", static_cast<long>(size));
    else if (slash == path)
        bounded_copy(directory, "/", static_cast<long>(size));
    else
        bounded_format(directory, size, "%.*s", static_cast<int>(slash - path), path);
}

void warn_unlocked(const char* directory) {
    report_warning("cannot lock \"%s\" against other writers: %s", directory, std::strerror(errno));
}

}  // namespace

bool lock_directory_of(const char* path) {
    char directory[path_buffer_size];
    directory_of(path, directory, sizeof directory);
    int fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // A directory that is not there fails later, where the archive is
        // written, with its own message.
        if (errno != ENOENT && errno != ENOTDIR)
            warn_unlocked(directory);
        return false;
    }
    struct stat status;
    bool held_already = ::fstat(fd, &status) != 0 || locks.count == most_locks;
    for (int i = 0; !held_already && i < locks.count; ++i)
        held_already = locks.held[i].device == status.st_dev && locks.held[i].inode == status.st_ino;
    if (held_already) {
        ::close(fd);
        return false;
    }

    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int result = -1;
        if (errno == EWOULDBLOCK) {
            if (settings.no_wait) {
                report_error("another run is writing an archive in \"%s\"; not waiting (--no-wait)", directory);
                abort_run(1);
            }
            report_message("another run is writing an archive in \"%s\"; waiting for it to finish", directory);
            while ((result = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
            }
        }
        // A file system without locks: the run goes on, as it would have
        // without them.
        if (result != 0) {
            warn_unlocked(directory);
            ::close(fd);
            return false;
        }
    }
    locks.held[locks.count++] = {status.st_dev, status.st_ino, fd};
    return true;
}

}  // namespace zorv
