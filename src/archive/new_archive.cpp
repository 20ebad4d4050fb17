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
#include <new>
#include <string>

#include "codec/codec.h"
#include "archive/archive.h"
#include "archive/engine_report.h"
#include "archive/writer_lock.h"
#include "cli/diagnostics.h"
#include "format/header.h"

namespace zorv {

new_archive_state rebuild;

namespace {

// mkstemp with the umask at 077, so that nobody else can read the file.
int make_private_file(char* name_template) {
    mode_t old_mask = ::umask(077);
    int fd = ::mkstemp(name_template);
    ::umask(old_mask);
    return fd;
}

// Links met on the way from a name to the file: a loop ends the search.
constexpr int most_links_followed = 40;

[[noreturn]] void refuse_existing_name() {
    report_error("\"%s\" already exists; the new archive of \"%s\" is not written over it",
                 rebuild.new_archive_name, settings.archive_name);
    abort_run(1);
}

// Puts the file `from`, open as fd, in the place of `to` by a rename. A new
// archive with a name of its own takes it only while no file has it.
// Returns 0 or the error number.
int move_into_place(const char* from, int fd, const char* to) {
    lock_before_commit(fd);
    if (!rebuild.own_name)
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
void release_temporary_archive() {
    ::close(cleanup.temporary_archive_fd);
    cleanup.temporary_archive_fd = -1;
    cleanup.temporary_archive_keep = keep_never;
}

// The temporary archive took the archive's name: its descriptor now keeps
// the lock that went on with it.
void release_committed_temporary_archive() {
    keep_commit_lock(cleanup.temporary_archive_fd);
    cleanup.temporary_archive_fd = -1;
    cleanup.temporary_archive_keep = keep_never;
}

// Copies the finished temporary archive, archive_length bytes, into output.
void copy_finished_archive(std::FILE* output, std::int64_t archive_length) {
    std::FILE* input = std::fopen(cleanup.temporary_archive_name, "rb");
    if (input == nullptr)
        report_fatal("Cannot open file \"%s\"", cleanup.temporary_archive_name);
    engine_context copier;
    std::int64_t copied = 0;
    check_engine_status(copy_member_data(copier, input, output, archive_length, 0, nullptr, &copied), copier);
    std::fclose(input);
}

// The commit into standard output. A failed write loses nothing that a
// second run cannot make again: the temporary archive goes with it, and a
// reader that went away is a write error like any other.
void commit_to_standard_output(std::int64_t archive_length) {
    cleanup.temporary_archive_keep = keep_never;
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    copy_finished_archive(stdout, archive_length);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        report_fatal("file write error");
    interrupts_held held;
    held.keep_to_the_end();
    ::sigaction(SIGPIPE, &previous, nullptr);
    ::unlink(cleanup.temporary_archive_name);
    release_temporary_archive();
}

// The commit when the archive's directory takes no new file: the archive is
// written over in place. Until that copy is written, flushed and closed, the
// finished temporary archive is its only whole copy, and an abnormal end
// leaves it and says where it is.
void commit_in_place(std::int64_t archive_length) {
    cleanup.temporary_archive_keep = keep_always;
    int fd = ::open(rebuild.commit_target, O_WRONLY | O_CLOEXEC);
    std::FILE* output = fd == -1 ? nullptr : ::fdopen(fd, "wb");
    if (output == nullptr)
        report_fatal("Cannot open file \"%s\"", rebuild.new_archive_name);
    copy_finished_archive(output, archive_length);
    // Written over from its start, the old archive may have been longer.
    if (std::fflush(output) != 0 || std::ferror(output) || ::ftruncate(fd, archive_length) != 0 ||
        ::fsync(fd) != 0 || std::fclose(output) != 0)
        report_fatal("file write error");
    interrupts_held held;
    held.keep_to_the_end();
    apply_archive_attributes(rebuild.commit_target);
    ::unlink(cleanup.temporary_archive_name);
    release_temporary_archive();
}

}  // namespace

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

std::FILE* open_archive_to_rewrite() {
    if (settings.no_execute || std::strcmp(settings.archive_name, "-") == 0)
        return program_archive().open_for_reading();
    // The lock is taken before anything of the archive is read: that of the
    // file opened, or the claim of the name when none could be. Either way
    // another writer may have replaced or made the archive while this run
    // waited, and it is opened again until what it opens is what it holds.
    char* given = settings.archive_name;
    for (;;) {
        std::FILE* old = program_archive().open_for_reading();
        char target[path_buffer_size];
        // A link that cannot be followed ends the run later, where the new
        // archive is named.
        if (!follow_links(old != nullptr ? settings.archive_name : given, target, sizeof target))
            return old;
        if (old != nullptr && lock_archive(target, ::fileno(old)))
            return old;
        if (old == nullptr) {
            lock_archive(target, -1);
            old = program_archive().open_for_reading();
            if (old == nullptr)
                return nullptr;
        }
        std::fclose(old);
        settings.archive_name = given;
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

int make_temporary_archive_name() {
    if (settings.extract_directory != nullptr)
        bounded_format(cleanup.temporary_archive_name, sizeof cleanup.temporary_archive_name, "%s/zrXXXXXX",
                       settings.extract_directory);
    else
        bounded_copy(cleanup.temporary_archive_name, "/tmp/zrXXXXXX", sizeof cleanup.temporary_archive_name);
    return make_private_file(cleanup.temporary_archive_name);
}

// The buffer of the temporary archive: 64 KiB a write instead of the file
// system's 4 KiB, so that a small member (written out at its end) goes out
// in one write with its header rather than in three.
static char temporary_archive_buffer[64 * 1024];

namespace {

// The temporary archive's stream keeps its own position: the C library
// asks the kernel for it at every ftello of a stream on a descriptor, and
// writing a member asks several times. A write that fails keeps what it
// could not write (the C library drops its buffer then), for a member that
// is written again after a fall-back: the bytes of the members before it
// among them still go to the file (keep_temporary_archive_before).
struct positioned_file {
    int fd = -1;
    off64_t position = 0;
    std::string unwritten;  // from position on

    static ssize_t write(void* cookie, const char* bytes, std::size_t count) {
        auto* file = static_cast<positioned_file*>(cookie);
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

    static int seek(void* cookie, off64_t* offset, int whence) {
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

    static int close(void* cookie) { return ::close(static_cast<positioned_file*>(cookie)->fd); }
};
positioned_file temporary_archive_file;

}  // namespace

std::FILE* create_temporary_archive() {
    install_interrupt_handler();
    int fd;
    {
        interrupts_held held;
        fd = make_temporary_archive_name();
        cleanup.temporary_archive_fd = fd;
    }
    temporary_archive_file.fd = fd;
    temporary_archive_file.position = 0;
    temporary_archive_file.unwritten.clear();
    std::FILE* temp = fd == -1 ? nullptr
                               : ::fopencookie(&temporary_archive_file, "wb",
                                               {nullptr, positioned_file::write, positioned_file::seek,
                                                positioned_file::close});
    if (temp == nullptr)
        report_fatal("Cannot open temporary file \"%s\"", cleanup.temporary_archive_name);
    std::setvbuf(temp, temporary_archive_buffer, _IOFBF, sizeof temporary_archive_buffer);
    return temp;
}

// Once a write failed, what the stream holds comes after what it left
// unwritten: only that is written, as far as it goes before start.
bool keep_temporary_archive_before(std::FILE* temp, std::int64_t start) {
    positioned_file& file = temporary_archive_file;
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

int read_old_member_header(std::FILE* old, member_header* header, header_reader& reader) {
    off_t start = ::ftello(old);
    if (read_member_header(reader, old, header))
        return 1;
    // A header error reads like the end of the archive; only the end mark or
    // the end of the file really is one.
    if (start >= 0 && ::fseeko(old, start, SEEK_SET) == 0) {
        int c = std::getc(old);
        if (c != EOF && c != 0)
            rebuild.old_archive_damaged = true;
    }
    return 0;
}

void copy_old_member(std::FILE* old, std::FILE* temp, std::int64_t start, const member_header& header) {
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

void skip_member_data(std::FILE* old, const member_header& header) {
    if (::fseeko(old, header.packed_size, SEEK_CUR) != 0)
        report_fatal("Cannot seek to next header position from \"%s\"", header.name);
}

void carry_over_old_member(std::FILE* old, std::FILE* temp, std::int64_t start, const member_header& header) {
    if (settings.no_execute)
        skip_member_data(old, header);
    else
        copy_old_member(old, temp, start, header);
}

void raise_newest_member_time(const member_header& header) {
    if (std::memcmp(header.method, "-lhd-", 5) != 0 && header.modified_time > rebuild.newest_member_time)
        rebuild.newest_member_time = header.modified_time;
}

void remember_old_archive(std::FILE* old) {
    struct stat status;
    rebuild.old_archive_known = ::fstat(::fileno(old), &status) == 0;
    if (rebuild.old_archive_known) {
        rebuild.old_archive_device = status.st_dev;
        rebuild.old_archive_inode = status.st_ino;
    }
}

std::FILE* start_rewrite(std::FILE* old) {
    remember_old_archive(old);
    struct stat status;
    archive_start start = program_archive().seek_start(old);
    if (has_executable_suffix(settings.archive_name) || start.skipped > 0) {
        replace_suffix(rebuild.suffixed_archive_name, settings.archive_name, sizeof rebuild.suffixed_archive_name);
        rebuild.new_archive_name = rebuild.suffixed_archive_name;
        rebuild.own_name = true;
        if (rebuild.old_archive_known && ::stat(rebuild.suffixed_archive_name, &status) == 0 &&
            status.st_dev == rebuild.old_archive_device && status.st_ino == rebuild.old_archive_inode) {
            report_error("\"%s\" has %lld bytes before its first header; it is not rewritten", settings.archive_name,
                         static_cast<long long>(start.skipped));
            abort_run(1);
        }
    }
    return start.stream;
}

void check_new_archive_target() {
    if (std::strcmp(rebuild.new_archive_name, "-") == 0)
        return;
    if (!follow_links(rebuild.new_archive_name, rebuild.commit_target, sizeof rebuild.commit_target)) {
        report_error("cannot follow the symbolic link \"%s\"", rebuild.new_archive_name);
        abort_run(1);
    }
    // A name of its own is a new archive beside the old one: claimed, so
    // that two runs never make it at once.
    if (rebuild.own_name && !settings.no_execute)
        lock_archive(rebuild.commit_target, -1);
    struct stat status;
    if (::lstat(rebuild.commit_target, &status) != 0)
        return;
    if (rebuild.own_name)
        refuse_existing_name();
    if (!S_ISREG(status.st_mode)) {
        report_error("\"%s\" is not a regular file", rebuild.new_archive_name);
        abort_run(1);
    }
}

bool is_old_archive(const struct stat& status) {
    return rebuild.old_archive_known && status.st_dev == rebuild.old_archive_device &&
           status.st_ino == rebuild.old_archive_inode;
}

void finish_temporary_archive(std::FILE* temp) {
    if (rebuild.old_archive_damaged) {
        std::fclose(temp);
        report_error("the archive \"%s\" is damaged; it is left as it was", settings.archive_name);
        abort_run(1);  // the clean-up removes the temporary archive
    }
    write_end_marker(temp);
    if (std::fflush(temp) != 0 || std::ferror(temp))
        report_fatal("Cannot write to temporary file");
    rebuild.archive_length = ::ftello(temp);
    if (rebuild.archive_length < 0) {
        report_warning("ftello(): %s", std::strerror(errno));
        // Without its length the new archive can neither be copied nor taken
        // for empty: it stays where it is, and the old archive as it was.
        std::fclose(temp);
        cleanup.temporary_archive_fd = -1;
        report_error("the new archive is left in \"%s\"", cleanup.temporary_archive_name);
        abort_run(1);
    }
    // The finished archive stays registered until its commit ends, on a
    // descriptor of its own once the stream is closed.
    int kept = ::dup(cleanup.temporary_archive_fd);
    if (std::fclose(temp) != 0)
        report_fatal("Cannot write to temporary file");
    cleanup.temporary_archive_fd = kept;
}

void discard_temporary_archive(std::FILE* temp) {
    interrupts_held held;
    if (temp != nullptr)
        std::fclose(temp);
    else if (cleanup.temporary_archive_fd != -1)
        ::close(cleanup.temporary_archive_fd);
    ::unlink(cleanup.temporary_archive_name);
    cleanup.temporary_archive_fd = -1;
}

void commit_by_copy(std::int64_t archive_length) {
    if (std::strcmp(rebuild.new_archive_name, "-") == 0) {
        commit_to_standard_output(archive_length);
        return;
    }
    // Copy next to the target and rename over it once complete, so that
    // the old archive is never removed before the new one is whole. A
    // failure on the way keeps the finished archive and names it; an
    // interrupt removes it with the copy, leaving the old archive as it was.
    cleanup.temporary_archive_keep = keep_on_failure;
    const char* target = rebuild.commit_target;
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
    if (fd == -1 && (error == EACCES || error == EPERM) && !rebuild.own_name) {
        commit_in_place(archive_length);
        return;
    }
    if (fd == -1) {
        errno = error;
        report_fatal("Cannot open file \"%s\"", rebuild.new_archive_name);
    }
    // The stream has a descriptor of its own: the registered one stays open
    // until the copy is in place.
    std::FILE* output = ::fdopen(::dup(fd), "wb");
    if (output == nullptr)
        report_fatal("Cannot open file \"%s\"", rebuild.new_archive_name);
    copy_finished_archive(output, archive_length);
    if (std::fflush(output) != 0 || std::ferror(output) || ::fsync(::fileno(output)) != 0 ||
        std::fclose(output) != 0)
        report_fatal("Cannot write to temporary file");
    // The copy gets the archive's attributes before it takes the archive's
    // place, so that the archive appears whole and with them at once.
    apply_archive_attributes(cleanup.commit_copy_name);
    interrupts_held held;
    error = move_into_place(cleanup.commit_copy_name, cleanup.commit_copy_fd, target);
    if (error == EEXIST && rebuild.own_name)
        refuse_existing_name();
    if (error != 0) {
        errno = error;
        report_fatal("Cannot open file \"%s\"", rebuild.new_archive_name);
    }
    held.keep_to_the_end();
    keep_commit_lock(cleanup.commit_copy_fd);
    cleanup.commit_copy_fd = -1;
    ::unlink(cleanup.temporary_archive_name);
    release_temporary_archive();
}

void commit_new_archive() {
    // The temporary archive is complete: interrupts wait until it is in place
    // with its attributes, and from then on to the end of the run, whose
    // work is done. A copy lets them through until it is in place, and the
    // clean-up then removes both the copy and the temporary archive.
    if (std::strcmp(rebuild.new_archive_name, "-") != 0) {
        interrupts_held held;
        int error = move_into_place(cleanup.temporary_archive_name, cleanup.temporary_archive_fd,
                                    rebuild.commit_target);
        if (error == 0) {
            held.keep_to_the_end();
            release_committed_temporary_archive();
            apply_archive_attributes(rebuild.commit_target);
            return;
        }
        if (error == EEXIST && rebuild.own_name) {
            cleanup.temporary_archive_keep = keep_on_failure;
            refuse_existing_name();
        }
    }
    commit_by_copy(rebuild.archive_length);
}

void announce_and_commit_new_archive() {
    if (!settings.quiet && rebuild.new_archive_name == rebuild.suffixed_archive_name)
        report_message("New archive file is \"%s\"", rebuild.new_archive_name);
    if (!settings.no_execute)
        commit_new_archive();
}

void set_archive_attributes() { apply_archive_attributes(rebuild.commit_target); }

void apply_archive_attributes(const char* path) {
    mode_t mode;
    gid_t group = static_cast<gid_t>(-1);
    bool has_group = false;
    if (program_archive().gid == -1) {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
        struct stat current;
        if (::stat(".", &current) == 0) {
            group = current.st_gid;
            has_group = true;
        }
    } else {
        mode = program_archive().mode;
        group = static_cast<gid_t>(program_archive().gid);
        has_group = true;
    }
    if (has_group && ::chown(path, ::getuid(), group) != 0) {
        // Only the group matters here, and a user may not be allowed to give it.
    }
    ::chmod(path, mode & 07777);
    if (settings.timestamp_archive && rebuild.newest_member_time != 0) {
        timeval times[2] = {{static_cast<time_t>(rebuild.newest_member_time), 0},
                            {static_cast<time_t>(rebuild.newest_member_time), 0}};
        ::utimes(path, times);
    }
}

}  // namespace zorv
