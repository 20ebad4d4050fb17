#include "archive/writer_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/bounded_text.h"

namespace zorv {

writer_lock::~writer_lock() {
    for (int i = 0; i < count_; ++i)
        ::close(held_[i].fd);
}

void writer_lock::keep(lock_kind kind, dev_t device, ino_t inode, std::uint64_t name_hash, int fd) {
    if (count_ == most_locks) {
        ::close(fd);  // not reached: a run takes far fewer
        return;
    }
    held_[count_++] = {kind, device, inode, name_hash, fd};
    locking_ = true;
}

bool writer_lock::held_already(lock_kind kind, dev_t device, ino_t inode, std::uint64_t name_hash) const {
    for (int i = 0; i < count_; ++i) {
        const held_lock& lock = held_[i];
        bool same_kind = lock.kind == kind || (kind == lock_kind::file && lock.kind == lock_kind::commit);
        if (same_kind && lock.device == device && lock.inode == inode &&
            (kind != lock_kind::claim || lock.name_hash == name_hash))
            return true;
    }
    return false;
}

namespace {

// A file system without locks: the run goes on, as it would have without
// them. That is the only failure to lock that lets it go on.
bool has_no_locks(int error) { return error == ENOLCK || error == EOPNOTSUPP; }

// A descriptor that is closed unless it was given to the locks held: a run
// that ends while it waits or fails to lock leaves none open.
class descriptor {
public:
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor() { reset(-1); }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace

void writer_lock::warn_unlocked(const char* name, int error) {
    report_warning("cannot lock \"%s\" against other writers: %s", name, std::strerror(error));
}

void writer_lock::refuse_unlocked(const char* name, int error) {
    report_error("cannot lock \"%s\" against other writers: %s", name, std::strerror(error));
    abort_run(1);
}

// Another run holds the lock: with --no-wait the run ends here, else the
// caller waits, saying so once.
void writer_lock::on_busy(const char* name) {
    if (settings.no_wait) {
        report_error("another run is writing \"%s\"; not waiting (--no-wait)", name);
        abort_run(1);
    }
    if (!waiting_said_)
        report_message("another run is writing \"%s\"; waiting for it to finish", name);
    waiting_said_ = true;
}

// Locks an open file, waiting while another run holds it. True when the
// lock is held; false on a file system without locks (warned).
bool writer_lock::lock_file(int fd, const char* name) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    int result = -1;
    if (errno == EWOULDBLOCK) {
        on_busy(name);
        while ((result = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
    }
    if (result == 0)
        return true;
    int error = errno;
    if (!has_no_locks(error))
        refuse_unlocked(name, error);
    warn_unlocked(name, error);
    return false;
}

namespace {

// ---------------------------------------------------------------- claims

// The directory part of a path: "." for a name without '/', "/" for a name
// right below the root; and the name after it.
const char* split_directory(const char* path, char* directory, std::size_t size) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr)
        bounded_copy(directory, ".", static_cast<long>(size));
    else if (slash == path)
        bounded_copy(directory, "/", static_cast<long>(size));
    else
        bounded_format(directory, size, "%.*s", static_cast<int>(slash - path), path);
    return slash == nullptr ? path : slash + 1;
}

#if ZORV_HAVE_ABSTRACT_SOCKETS

// FNV-1a: the name stands in the socket's name by its hash, which keeps
// that short and shows nothing of the name to whoever lists sockets. Two
// names of one hash would only take turns.
std::uint64_t name_hash(const char* name) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; ++p)
        hash = (hash ^ *p) * 0x100000001b3ull;
    return hash;
}

struct claim_address {
    sockaddr_un address;
    socklen_t length;
};

// The abstract name (a leading zero byte, no file) of a claim.
claim_address claim_address_of(dev_t device, ino_t inode, std::uint64_t hash) {
    claim_address claim{};
    claim.address.sun_family = AF_UNIX;
    int length = std::snprintf(claim.address.sun_path + 1, sizeof claim.address.sun_path - 1,
                               "zorv-archive-lock/%llx/%llx/%016llx", static_cast<unsigned long long>(device),
                               static_cast<unsigned long long>(inode), static_cast<unsigned long long>(hash));
    claim.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(length));
    return claim;
}

// Waits until the run that holds the claim lets it go: a connection to its
// socket, never accepted, breaks when that socket closes. A socket that is
// bound but not yet listening (its run is between the two calls) refuses
// the connection: the caller tries again at once, and after a hundred
// refusals with a pause between tries, in case something that never
// listens holds the name. Returns 0, or the error that keeps it from
// waiting.
int wait_for_claim(const claim_address& claim, int* refused) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&claim.address), claim.length) == 0) {
        *refused = 0;
        pollfd ended = {fd, POLLIN, 0};
        while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
        }
    } else if (errno == ECONNREFUSED || errno == EAGAIN || errno == EINTR) {
        ++*refused;
        if (*refused < 100) {
            ::sched_yield();
        } else {
            timespec pause = {0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    } else {
        int error = errno;
        ::close(fd);
        return error;
    }
    ::close(fd);
    return 0;
}

#endif

// Whether a name leads to the file of status.
bool leads_to(const char* name, const struct stat& status) {
    struct stat now;
    return ::stat(name, &now) == 0 && now.st_dev == status.st_dev && now.st_ino == status.st_ino;
}

}  // namespace

#if ZORV_HAVE_ABSTRACT_SOCKETS

// Claims the name of target, in the directory of `status`, by its socket.
void writer_lock::claim_by_socket(const char* target, const struct stat& status, const char* base) {
    std::uint64_t hash = name_hash(base);
    if (held_already(lock_kind::claim, status.st_dev, status.st_ino, hash))
        return;
    claim_address claim = claim_address_of(status.st_dev, status.st_ino, hash);
    for (int refused = 0;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            int error = errno;
            if (!has_no_locks(error))
                refuse_unlocked(target, error);
            warn_unlocked(target, error);
            return;
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&claim.address), claim.length) == 0) {
            if (::listen(fd, SOMAXCONN) != 0) {
                int error = errno;
                ::close(fd);
                refuse_unlocked(target, error);
            }
            keep(lock_kind::claim, status.st_dev, status.st_ino, hash, fd);
            return;
        }
        int error = errno;
        ::close(fd);
        if (error != EADDRINUSE)
            refuse_unlocked(target, error);
        on_busy(target);
        if (int failed = wait_for_claim(claim, &refused); failed != 0)
            refuse_unlocked(target, failed);
    }
}

#else

// Without the abstract namespace, which is Linux's, the directory stands
// for every name in it that no file holds: writers of new archives in one
// directory take turns (those of existing archives never wait for them),
// and the directory must be readable.
void writer_lock::claim_by_directory(const char* target, const char* directory, const struct stat& status) {
    if (held_already(lock_kind::claim, status.st_dev, status.st_ino, 0))
        return;
    descriptor fd(::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        refuse_unlocked(target, errno);
    if (!lock_file(fd.get(), target))
        return;
    keep(lock_kind::claim, status.st_dev, status.st_ino, 0, fd.release());
}

#endif

// Claims a name that no file holds, waiting while another run claims it.
void writer_lock::claim_name(const char* target) {
    char directory[path_buffer_size];
    const char* base = split_directory(target, directory, sizeof directory);
    struct stat status;
    if (::stat(directory, &status) != 0) {
        // A directory that is not there fails later, where the archive is
        // written, with its own message.
        if (errno == ENOENT || errno == ENOTDIR)
            return;
        refuse_unlocked(target, errno);
    }
#if ZORV_HAVE_ABSTRACT_SOCKETS
    claim_by_socket(target, status, base);
#else
    (void)base;
    claim_by_directory(target, directory, status);
#endif
}

// ---------------------------------------------------------------- files

// Locks the file of `archive`, opened at target. False when the name no
// longer leads to it once locked.
bool writer_lock::lock_archive_file(const char* target, int archive) {
    struct stat status;
    if (::fstat(archive, &status) != 0)
        refuse_unlocked(target, errno);
    if (held_already(lock_kind::file, status.st_dev, status.st_ino, 0))
        return true;
    // A descriptor of its own, since the archive's stream is closed before
    // the locks go.
    descriptor fd(::fcntl(archive, F_DUPFD_CLOEXEC, 0));
    if (fd.get() < 0)
        refuse_unlocked(target, errno);
    bool locked = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno == EBADF) {
        // NFS takes a file's lock on the server, which gives an exclusive
        // one only to a descriptor open for writing.
        fd.reset(::open(target, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0)
            refuse_unlocked(target, errno);
        if (!leads_to(target, status))
            return false;
    }
    if (!locked && !lock_file(fd.get(), target))
        return true;
    if (!leads_to(target, status))
        return false;
    keep(lock_kind::file, status.st_dev, status.st_ino, 0, fd.release());
    return true;
}

bool writer_lock::lock_archive(const char* target, int archive) {
    if (archive >= 0)
        return lock_archive_file(target, archive);
    claim_name(target);
    return true;
}

void writer_lock::lock_before_commit(int fd) {
    // The file is the run's own and nobody waits for it yet; a file system
    // without locks was warned about when the archive was locked.
    if (locking_)
        ::flock(fd, LOCK_EX | LOCK_NB);
}

void writer_lock::keep_commit_lock(int fd) {
    struct stat status;
    if (!locking_ || ::fstat(fd, &status) != 0) {
        ::close(fd);
        return;
    }
    keep(lock_kind::commit, status.st_dev, status.st_ino, 0, fd);
}

}  // namespace zorv
