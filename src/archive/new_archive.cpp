#include "archive/new_archive.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "archive/cleanup.h"
#include "archive/engine_report.h"
#include "base/bounded_text.h"
#include "base/file_mode.h"
#include "codec/codec.h"
#include "format/header.h"

namespace zorv {

namespace {

// Links met on the way from a name to the file: a loop ends the search.
constexpr int most_links_followed = 40;

struct file_closer {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
// A stream that is closed when it goes out of scope; one written to is
// closed by hand first, so that the close is checked.
using stream_ptr = std::unique_ptr<std::FILE, file_closer>;

// Closes a descriptor that no stream took, if any, keeping errno for the
// report of why.
void close_keeping_errno(int fd) {
    int error = errno;
    if (fd != -1)
        ::close(fd);
    errno = error;
}

// Holds off SIGPIPE on this thread while the new archive is copied to the
// run's output: a reader that went away is then a write error like any
// other (EPIPE), not an interrupt. The signal that such a write raised is
// taken before the thread's mask is given back, so that it is never
// delivered; the process's handling of signals is not touched.
class broken_pipe_held {
public:
    broken_pipe_held() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t previous;
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous);
        was_held_ = sigismember(&previous, SIGPIPE) == 1;
    }
    ~broken_pipe_held() {
        if (was_held_)
            return;
        int saved_errno = errno;
        sigset_t pending;
        if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now = {0, 0};
            ::sigtimedwait(&pipe_, nullptr, &now);
        }
        ::pthread_sigmask(SIG_UNBLOCK, &pipe_, nullptr);
        errno = saved_errno;
    }
    broken_pipe_held(const broken_pipe_held&) = delete;
    broken_pipe_held& operator=(const broken_pipe_held&) = delete;

private:
    sigset_t pipe_;
    bool was_held_;
};

}  // namespace

// ---------------------------------------------------------------- the temporary archive's stream

ssize_t archive_rebuild::positioned_file::write(void* cookie, const char* bytes, std::size_t count) {
    auto* file = static_cast<positioned_file*>(cookie);
    if (file->fd < 0) {
        errno = EBADF;
        return -1;
    }
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(file->fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            int error = errno;
            try {
                file->unwritten.assign(bytes + done, count - done);
            } catch (const std::bad_alloc&) {
                file->unwritten.clear();
            }
            errno = error;
            break;
        }
        done += static_cast<std::size_t>(n);
        file->position += n;
    }
    return static_cast<ssize_t>(done);
}

int archive_rebuild::positioned_file::seek(void* cookie, off64_t* offset, int whence) {
    auto* file = static_cast<positioned_file*>(cookie);
    if (whence == SEEK_CUR && *offset == 0) {
        *offset = file->position;
        return 0;
    }
    off64_t at = ::lseek64(file->fd, *offset, whence);
    if (at < 0)
        return -1;
    file->position = *offset = at;
    return 0;
}

int archive_rebuild::positioned_file::close(void* cookie) {
    auto* file = static_cast<positioned_file*>(cookie);
    int fd = file->fd;
    file->fd = -1;
    return fd < 0 ? 0 : ::close(fd);
}

// ---------------------------------------------------------------- the rebuild

archive_rebuild::archive_rebuild(run_context& run, archive_locator& archive)
    : run_part(run), archive_(archive), lock_(run) {}

// A stream still open here belongs to a run that ended before its
// temporary archive was finished.
archive_rebuild::~archive_rebuild() {
    abandon_temporary_stream();
    std::free(temporary_buffer_);
}

void archive_rebuild::abandon_temporary_stream() {
    if (temporary_stream_ == nullptr)
        return;
    temporary_file_.fd = -1;
    std::fclose(temporary_stream_);
    temporary_stream_ = nullptr;
}

void archive_rebuild::refuse_existing_name() {
    report_error("\"%s\" already exists; the new archive of \"%s\" is not written over it", new_archive_name,
                 settings.archive_name);
    abort_run(1);
}

// Puts the file `from`, open as fd, in the place of `to` by a rename. A new
// archive with a name of its own takes it only while no file has it.
// Returns 0 or the error number.
int archive_rebuild::move_into_place(const char* from, int fd, const char* to) {
    lock_.lock_before_commit(fd);
    if (!own_name)
        return std::rename(from, to) == 0 ? 0 : errno;
#if ZORV_HAVE_RENAMEAT2
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
#endif
    // A system or file system that cannot rename without replacing: a
    // second link, which fails on an existing name, then the first one goes.
    if (::link(from, to) != 0)
        return errno;
    ::unlink(from);
    return 0;
}

// The temporary archive is in place, or copied there, and no longer needed.
void archive_rebuild::release_temporary_archive() {
    ::close(cleanup.temporary_archive_fd);
    cleanup.temporary_archive_fd = -1;
    cleanup.temporary_archive_keep = keep_never;
}

// The temporary archive took the archive's name: its descriptor now keeps
// the lock that went on with it.
void archive_rebuild::release_committed_temporary_archive() {
    lock_.keep_commit_lock(cleanup.temporary_archive_fd);
    cleanup.temporary_archive_fd = -1;
    cleanup.temporary_archive_keep = keep_never;
}

// Copies the finished temporary archive, archive_length bytes, into output.
void archive_rebuild::copy_finished_archive(std::FILE* output, std::int64_t archive_length) {
    stream_ptr input(std::fopen(cleanup.temporary_archive_name, "rb"));
    if (input == nullptr)
        report_fatal("Cannot open file \"%s\"", cleanup.temporary_archive_name);
    engine_context copier;
    std::int64_t copied = 0;
    check_engine_status(copy_member_data(copier, input.get(), output, archive_length, 0, nullptr, &copied), copier);
}

// The commit into the run's output. A failed write loses nothing that a
// second run cannot make again: the temporary archive goes with it, and a
// reader that went away is a write error like any other.
void archive_rebuild::commit_to_standard_output(std::int64_t archive_length) {
    cleanup.temporary_archive_keep = keep_never;
    std::FILE* out = run_.out;
    {
        broken_pipe_held pipe;
        if (out == nullptr) {
            errno = EBADF;
            report_fatal("file write error");
        }
        copy_finished_archive(out, archive_length);
        if (std::fflush(out) != 0 || std::ferror(out))
            report_fatal("file write error");
    }
    interrupts_held held;
    // Held to the end of the run (a library call restores the mask then).
    held.keep_to_the_end();
    ::unlink(cleanup.temporary_archive_name);
    release_temporary_archive();
}

// The commit when the archive's directory takes no new file: the archive is
// written over in place. Until that copy is written, flushed and closed, the
// finished temporary archive is its only whole copy, and an abnormal end
// leaves it and says where it is.
void archive_rebuild::commit_in_place(std::int64_t archive_length) {
    cleanup.temporary_archive_keep = keep_always;
    int fd = ::open(commit_target, O_WRONLY | O_CLOEXEC);
    stream_ptr output(fd == -1 ? nullptr : ::fdopen(fd, "wb"));
    if (output == nullptr) {
        close_keeping_errno(fd);
        report_fatal("Cannot open file \"%s\"", new_archive_name);
    }
    copy_finished_archive(output.get(), archive_length);
    // Written over from its start, the old archive may have been longer.
    if (std::fflush(output.get()) != 0 || std::ferror(output.get()) || ::ftruncate(fd, archive_length) != 0 ||
        ::fsync(fd) != 0 || std::fclose(output.release()) != 0)
        report_fatal("file write error");
    interrupts_held held;
    // Held to the end of the run (a library call restores the mask then).
    held.keep_to_the_end();
    apply_archive_attributes(commit_target);
    ::unlink(cleanup.temporary_archive_name);
    release_temporary_archive();
}

bool follow_links(const char* path, char* target, std::size_t size) {
    if (static_cast<std::size_t>(bounded_copy(target, path, static_cast<long>(size))) != std::strlen(path))
        return false;
    for (int hops = 0; hops < most_links_followed; ++hops) {
        struct stat status;
        if (::lstat(target, &status) != 0 || !S_ISLNK(status.st_mode))
            return true;
        char link[path_buffer_size];
        ssize_t n = ::readlink(target, link, sizeof link - 1);
        if (n < 0 || n == static_cast<ssize_t>(sizeof link - 1))
            return false;
        link[n] = '\0';
        // A relative link is read from the directory that holds it.
        char next[path_buffer_size];
        const char* slash = std::strrchr(target, '/');
        int length = link[0] == '/' || slash == nullptr
                         ? bounded_format(next, sizeof next, "%s", link)
                         : bounded_format(next, sizeof next, "%.*s/%s", static_cast<int>(slash - target), target, link);
        if (length < 0 || static_cast<std::size_t>(length) >= size)
            return false;
        std::memcpy(target, next, static_cast<std::size_t>(length) + 1);
    }
    return false;
}

std::FILE* archive_rebuild::open_archive_to_rewrite() {
    if (settings.no_execute || std::strcmp(settings.archive_name, "-") == 0)
        return archive_.open_for_reading();
    // The lock is taken before anything of the archive is read: that of the
    // file opened, or the claim of the name when none could be. Either way
    // another writer may have replaced or made the archive while this run
    // waited, and it is opened again until what it opens is what it holds.
    char* given = settings.archive_name;
    for (;;) {
        stream_ptr old(archive_.open_for_reading());
        char target[path_buffer_size];
        // A link that cannot be followed ends the run later, where the new
        // archive is named.
        if (!follow_links(old != nullptr ? settings.archive_name : given, target, sizeof target))
            return old.release();
        if (old != nullptr && lock_.lock_archive(target, ::fileno(old.get())))
            return old.release();
        if (old == nullptr) {
            lock_.lock_archive(target, -1);
            old.reset(archive_.open_for_reading());
            if (old == nullptr)
                return nullptr;
        }
        old.reset();
        settings.archive_name = given;
    }
}

void archive_rebuild::refuse_unreadable_archive() {
    if (const char* name = archive_.unreadable_name()) {
        errno = archive_.unreadable_error();
        report_fatal("Cannot open archive file \"%s\"", name);
    }
}

int replace_suffix(char* destination, const char* source, int size) {
    bounded_copy(destination, source, size);
    char* dot = nullptr;
    for (char* p = destination; *p != '\0'; ++p) {
        if (*p == '/')
            dot = nullptr;
        else if (*p == '.')
            dot = p;
    }
    if (dot == nullptr)
        dot = destination + std::strlen(destination);
    return bounded_copy(dot, ".lzh", size - (dot - destination));
}

int archive_rebuild::make_temporary_archive_name() {
    if (settings.extract_directory != nullptr)
        bounded_format(cleanup.temporary_archive_name, sizeof cleanup.temporary_archive_name, "%s/zrXXXXXX",
                       settings.extract_directory);
    else
        bounded_copy(cleanup.temporary_archive_name, "/tmp/zrXXXXXX", sizeof cleanup.temporary_archive_name);
    return make_private_file(cleanup.temporary_archive_name);
}

std::FILE* archive_rebuild::create_temporary_archive() {
    if (temporary_buffer_ == nullptr)
        temporary_buffer_ = static_cast<char*>(checked_alloc(temporary_buffer_size));
    install_interrupt_handler();
    int fd;
    {
        interrupts_held held;
        fd = make_temporary_archive_name();
        cleanup.temporary_archive_fd = fd;
    }
    temporary_file_.fd = fd;
    temporary_file_.position = 0;
    temporary_file_.unwritten.clear();
    std::FILE* temp = fd == -1 ? nullptr
                               : ::fopencookie(&temporary_file_, "wb",
                                               {nullptr, positioned_file::write, positioned_file::seek,
                                                positioned_file::close});
    if (temp == nullptr)
        report_fatal("Cannot open temporary file \"%s\"", cleanup.temporary_archive_name);
    std::setvbuf(temp, temporary_buffer_, _IOFBF, temporary_buffer_size);
    temporary_stream_ = temp;
    return temp;
}

// Once a write failed, what the stream holds comes after what it left
// unwritten: only that is written, as far as it goes before start.
bool archive_rebuild::keep_temporary_archive_before(std::FILE* temp, std::int64_t start) {
    positioned_file& file = temporary_file_;
    std::string unwritten;
    unwritten.swap(file.unwritten);
    if (file.position >= start)
        return true;
    if (unwritten.empty())
        return std::fflush(temp) == 0 && file.position >= start;
    auto missing = static_cast<std::size_t>(start - file.position);
    if (missing > unwritten.size())
        return false;
    for (std::size_t done = 0; done < missing;) {
        ssize_t n = ::pwrite(file.fd, unwritten.data() + done, missing - done,
                             static_cast<off_t>(file.position + static_cast<off64_t>(done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void write_end_marker(std::FILE* stream) { std::fputc(0, stream); }

int archive_rebuild::read_old_member_header(std::FILE* old, member_header* header, header_reader& reader) {
    off_t start = ::ftello(old);
    if (read_member_header(reader, old, header))
        return 1;
    // A header error reads like the end of the archive; only the end mark or
    // the end of the file really is one.
    if (start >= 0 && ::fseeko(old, start, SEEK_SET) == 0) {
        int c = std::getc(old);
        if (c != EOF && c != 0)
            old_archive_damaged = true;
    }
    return 0;
}

void archive_rebuild::copy_old_member(std::FILE* old, std::FILE* temp, std::int64_t start,
                                      const member_header& header) {
    if (::fseeko(old, start, SEEK_SET) != 0)
        report_fatal("Cannot seek to next header position from \"%s\"", header.name);
    engine_context copier;
    std::int64_t copied = 0;
    check_engine_status(copy_member_data(copier, old, temp,
                                         static_cast<std::int64_t>(header.header_size) + header.packed_size, 0,
                                         nullptr, &copied),
                        copier);
    raise_newest_member_time(header);
}

void archive_rebuild::skip_member_data(std::FILE* old, const member_header& header) {
    if (::fseeko(old, header.packed_size, SEEK_CUR) != 0)
        report_fatal("Cannot seek to next header position from \"%s\"", header.name);
}

void archive_rebuild::carry_over_old_member(std::FILE* old, std::FILE* temp, std::int64_t start,
                                            const member_header& header) {
    if (settings.no_execute)
        skip_member_data(old, header);
    else
        copy_old_member(old, temp, start, header);
}

void archive_rebuild::raise_newest_member_time(const member_header& header) {
    if (std::memcmp(header.method, "-lhd-", 5) != 0 && header.modified_time > newest_member_time)
        newest_member_time = header.modified_time;
}

void archive_rebuild::remember_old_archive(std::FILE* old) {
    struct stat status;
    old_archive_known = ::fstat(::fileno(old), &status) == 0;
    if (old_archive_known) {
        old_archive_device = status.st_dev;
        old_archive_inode = status.st_ino;
    }
}

std::FILE* archive_rebuild::start_rewrite(std::FILE* old) {
    remember_old_archive(old);
    struct stat status;
    archive_start start = archive_.seek_start(old);
    if (has_executable_suffix(settings.archive_name) || start.skipped > 0) {
        replace_suffix(suffixed_archive_name, settings.archive_name, sizeof suffixed_archive_name);
        new_archive_name = suffixed_archive_name;
        own_name = true;
        if (old_archive_known && ::stat(suffixed_archive_name, &status) == 0 &&
            status.st_dev == old_archive_device && status.st_ino == old_archive_inode) {
            report_error("\"%s\" has %lld bytes before its first header; it is not rewritten", settings.archive_name,
                         static_cast<long long>(start.skipped));
            abort_run(1);
        }
    }
    return start.stream;
}

void archive_rebuild::check_new_archive_target() {
    if (std::strcmp(new_archive_name, "-") == 0)
        return;
    if (!follow_links(new_archive_name, commit_target, sizeof commit_target)) {
        report_error("cannot follow the symbolic link \"%s\"", new_archive_name);
        abort_run(1);
    }
    // A name of its own is a new archive beside the old one: claimed, so
    // that two runs never make it at once.
    if (own_name && !settings.no_execute)
        lock_.lock_archive(commit_target, -1);
    struct stat status;
    if (::lstat(commit_target, &status) != 0)
        return;
    if (own_name)
        refuse_existing_name();
    if (!S_ISREG(status.st_mode)) {
        report_error("\"%s\" is not a regular file", new_archive_name);
        abort_run(1);
    }
}

bool archive_rebuild::is_old_archive(const struct stat& status) const {
    return old_archive_known && status.st_dev == old_archive_device && status.st_ino == old_archive_inode;
}

void archive_rebuild::finish_temporary_archive(std::FILE* temp) {
    if (old_archive_damaged) {
        abandon_temporary_stream();
        report_error("the archive \"%s\" is damaged; it is left as it was", settings.archive_name);
        abort_run(1);  // the clean-up removes the temporary archive
    }
    write_end_marker(temp);
    if (std::fflush(temp) != 0 || std::ferror(temp))
        report_fatal("Cannot write to temporary file");
    archive_length = ::ftello(temp);
    if (archive_length < 0) {
        report_warning("ftello(): %s", std::strerror(errno));
        // Without its length the new archive can neither be copied nor taken
        // for empty: it stays where it is, and the old archive as it was.
        temporary_stream_ = nullptr;
        std::fclose(temp);
        cleanup.temporary_archive_fd = -1;
        report_error("the new archive is left in \"%s\"", cleanup.temporary_archive_name);
        abort_run(1);
    }
    // The finished archive stays registered until its commit ends, on a
    // descriptor of its own once the stream is closed.
    int kept = ::dup(cleanup.temporary_archive_fd);
    temporary_stream_ = nullptr;
    bool closed = std::fclose(temp) == 0;
    cleanup.temporary_archive_fd = kept;
    if (!closed)
        report_fatal("Cannot write to temporary file");
}

void archive_rebuild::discard_temporary_archive(std::FILE* temp) {
    interrupts_held held;
    if (temp != nullptr) {
        temporary_stream_ = nullptr;
        std::fclose(temp);
    } else if (cleanup.temporary_archive_fd != -1) {
        ::close(cleanup.temporary_archive_fd);
    }
    ::unlink(cleanup.temporary_archive_name);
    cleanup.temporary_archive_fd = -1;
}

void archive_rebuild::commit_by_copy(std::int64_t archive_length) {
    if (std::strcmp(new_archive_name, "-") == 0) {
        commit_to_standard_output(archive_length);
        return;
    }
    // Copy next to the target and rename over it once complete, so that
    // the old archive is never removed before the new one is whole. A
    // failure on the way keeps the finished archive and names it; an
    // interrupt removes it with the copy, leaving the old archive as it was.
    cleanup.temporary_archive_keep = keep_on_failure;
    const char* target = commit_target;
    const char* slash = std::strrchr(target, '/');
    int directory_length = slash == nullptr ? 1 : static_cast<int>(slash - target);
    const char* directory = slash == nullptr ? "." : target;
    if (slash == target)
        directory_length = 1;  // the target is in "/"
    int fd = -1;
    int error = 0;
    {
        interrupts_held held;
        if (bounded_format(cleanup.commit_copy_name, sizeof cleanup.commit_copy_name, "%.*s/zrXXXXXX",
                           directory_length, directory) >= 0) {
            fd = make_private_file(cleanup.commit_copy_name);
            error = errno;
        }
        cleanup.commit_copy_fd = fd;
    }
    if (fd == -1 && (error == EACCES || error == EPERM) && !own_name) {
        commit_in_place(archive_length);
        return;
    }
    if (fd == -1) {
        errno = error;
        report_fatal("Cannot open file \"%s\"", new_archive_name);
    }
    // The stream has a descriptor of its own: the registered one stays open
    // until the copy is in place.
    int own = ::dup(fd);
    stream_ptr output(::fdopen(own, "wb"));
    if (output == nullptr) {
        close_keeping_errno(own);
        report_fatal("Cannot open file \"%s\"", new_archive_name);
    }
    copy_finished_archive(output.get(), archive_length);
    if (std::fflush(output.get()) != 0 || std::ferror(output.get()) || ::fsync(::fileno(output.get())) != 0 ||
        std::fclose(output.release()) != 0)
        report_fatal("Cannot write to temporary file");
    // The copy gets the archive's attributes before it takes the archive's
    // place, so that the archive appears whole and with them at once.
    apply_archive_attributes(cleanup.commit_copy_name);
    interrupts_held held;
    error = move_into_place(cleanup.commit_copy_name, cleanup.commit_copy_fd, target);
    if (error == EEXIST && own_name)
        refuse_existing_name();
    if (error != 0) {
        errno = error;
        report_fatal("Cannot open file \"%s\"", new_archive_name);
    }
    // Held to the end of the run (a library call restores the mask then).
    held.keep_to_the_end();
    lock_.keep_commit_lock(cleanup.commit_copy_fd);
    cleanup.commit_copy_fd = -1;
    ::unlink(cleanup.temporary_archive_name);
    release_temporary_archive();
}

void archive_rebuild::commit_new_archive() {
    // The temporary archive is complete: interrupts wait until it is in place
    // with its attributes, and from then on to the end of the run, whose
    // work is done. A copy lets them through until it is in place, and the
    // clean-up then removes both the copy and the temporary archive.
    if (std::strcmp(new_archive_name, "-") != 0) {
        interrupts_held held;
        int error = move_into_place(cleanup.temporary_archive_name, cleanup.temporary_archive_fd, commit_target);
        if (error == 0) {
            // To the end of the run: the program's ends with the process, a
            // library call gives the thread its mask back as it returns.
            held.keep_to_the_end();
            release_committed_temporary_archive();
            apply_archive_attributes(commit_target);
            return;
        }
        if (error == EEXIST && own_name) {
            cleanup.temporary_archive_keep = keep_on_failure;
            refuse_existing_name();
        }
    }
    commit_by_copy(archive_length);
}

void archive_rebuild::announce_and_commit_new_archive() {
    if (!settings.quiet && new_archive_name == suffixed_archive_name)
        report_message("New archive file is \"%s\"", new_archive_name);
    if (!settings.no_execute)
        commit_new_archive();
}

void archive_rebuild::set_archive_attributes() { apply_archive_attributes(commit_target); }

void archive_rebuild::apply_archive_attributes(const char* path) {
    mode_t mode;
    gid_t group = static_cast<gid_t>(-1);
    bool has_group = false;
    if (archive_.gid == -1) {
        mode = 0666 & ~current_umask();
        struct stat current;
        if (::stat(".", &current) == 0) {
            group = current.st_gid;
            has_group = true;
        }
    } else {
        mode = archive_.mode;
        group = static_cast<gid_t>(archive_.gid);
        has_group = true;
    }
    if (has_group && ::chown(path, ::getuid(), group) != 0) {
        // Only the group matters here, and a user may not be allowed to give it.
    }
    ::chmod(path, mode & 07777);
    if (settings.timestamp_archive && newest_member_time != 0) {
        timeval times[2] = {{static_cast<time_t>(newest_member_time), 0},
                            {static_cast<time_t>(newest_member_time), 0}};
        ::utimes(path, times);
    }
}

}  // namespace zorv
