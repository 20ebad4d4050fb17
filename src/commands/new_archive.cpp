#include "commands/new_archive.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "commands/archive.h"
#include "frontend/diagnostics.h"
#include "header/header.h"

namespace zorv {

new_archive_state rebuild;

namespace {

// Holds the interrupting signals off while a file is made and registered,
// or moved into place, so that an interrupt never meets a file the clean-up
// does not know of; a signal that came meanwhile is delivered when this
// ends.
class interrupts_held {
public:
    interrupts_held() {
        sigset_t interrupts;
        interrupt_signal_set(&interrupts);
        ::sigprocmask(SIG_BLOCK, &interrupts, &previous_);
    }
    ~interrupts_held() { release(); }
    void release() {
        if (held_)
            ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
        held_ = false;
    }
    interrupts_held(const interrupts_held&) = delete;
    interrupts_held& operator=(const interrupts_held&) = delete;

private:
    sigset_t previous_;
    bool held_ = true;
};

// mkstemp with the umask at 077, so that nobody else can read the file.
int make_private_file(char* name_template) {
    mode_t old_mask = ::umask(077);
    int fd = ::mkstemp(name_template);
    ::umask(old_mask);
    return fd;
}

}  // namespace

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

std::FILE* create_temporary_archive() {
    install_interrupt_handler();
    int fd;
    {
        interrupts_held held;
        fd = make_temporary_archive_name();
        cleanup.temporary_archive_fd = fd;
    }
    std::FILE* temp = fd == -1 ? nullptr : ::fdopen(fd, "wb");
    if (temp == nullptr)
        report_fatal("Cannot open temporary file \"%s\"", cleanup.temporary_archive_name);
    return temp;
}

void write_end_marker(std::FILE* stream) { std::fputc(0, stream); }

int read_old_member_header(std::FILE* old, member_header* header) {
    off_t start = ::ftello(old);
    if (read_member_header(old, header))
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
    copy_member_data(old, temp, static_cast<std::int64_t>(header.header_size) + header.packed_size, 0, nullptr);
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

void prepare_self_extracting_rewrite(std::FILE* old) {
    seek_first_header(old);
    replace_suffix(rebuild.suffixed_archive_name, settings.archive_name, sizeof rebuild.suffixed_archive_name);
    rebuild.new_archive_name = rebuild.suffixed_archive_name;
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
    if (std::fclose(temp) != 0)
        report_fatal("Cannot write to temporary file");
}

void discard_temporary_archive(std::FILE* temp) {
    interrupts_held held;
    if (temp != nullptr)
        std::fclose(temp);
    ::unlink(cleanup.temporary_archive_name);
    cleanup.temporary_archive_fd = -1;
}

void commit_by_copy(std::int64_t archive_length) {
    // The finished temporary archive is no longer registered: an abnormal end
    // from here on leaves it in place. The registry now guards the copy.
    char finished[path_buffer_size];
    bounded_copy(finished, cleanup.temporary_archive_name, sizeof finished);

    std::FILE* input = std::fopen(finished, "rb");
    if (input == nullptr)
        report_fatal("Cannot open file \"%s\"", finished);

    bool to_stdout = std::strcmp(rebuild.new_archive_name, "-") == 0;
    std::FILE* output = stdout;
    if (!to_stdout) {
        // Copy next to the target and rename over it once complete, so that
        // the old archive is never removed before the new one is whole.
        const char* slash = std::strrchr(rebuild.new_archive_name, '/');
        int directory_length = slash == nullptr ? 1 : static_cast<int>(slash - rebuild.new_archive_name);
        const char* directory = slash == nullptr ? "." : rebuild.new_archive_name;
        if (slash == rebuild.new_archive_name)
            directory_length = 1;  // the target is in "/"
        int fd = -1;
        {
            interrupts_held held;
            if (bounded_format(cleanup.temporary_archive_name, sizeof cleanup.temporary_archive_name,
                               "%.*s/zrXXXXXX", directory_length, directory) >= 0)
                fd = make_private_file(cleanup.temporary_archive_name);
            cleanup.temporary_archive_fd = fd;
        }
        output = fd == -1 ? nullptr : ::fdopen(fd, "wb");
        if (output == nullptr)
            report_fatal("Cannot open file \"%s\"", rebuild.new_archive_name);
    }
    copy_member_data(input, output, archive_length, 0, nullptr);
    std::fclose(input);
    if (to_stdout) {
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            report_fatal("file write error");
        ::unlink(finished);
        return;
    }
    if (std::fflush(output) != 0 || std::ferror(output) || ::fsync(::fileno(output)) != 0)
        report_fatal("Cannot write to temporary file");
    // The copy gets the archive's attributes before it takes the archive's
    // place, so that the archive appears whole and with them at once.
    interrupts_held held;
    int closed = std::fclose(output);
    cleanup.temporary_archive_fd = -1;
    if (closed != 0) {
        ::unlink(cleanup.temporary_archive_name);
        report_fatal("Cannot write to temporary file");
    }
    apply_archive_attributes(cleanup.temporary_archive_name);
    if (std::rename(cleanup.temporary_archive_name, rebuild.new_archive_name) != 0) {
        ::unlink(cleanup.temporary_archive_name);
        report_fatal("Cannot open file \"%s\"", rebuild.new_archive_name);
    }
    ::unlink(finished);
}

void commit_new_archive() {
    // The temporary archive is complete: interrupts wait until it is in place
    // with its attributes. A copy lets them through, as its own file is
    // registered meanwhile.
    interrupts_held held;
    cleanup.temporary_archive_fd = -1;
    if (std::strcmp(rebuild.new_archive_name, "-") != 0 &&
        std::rename(cleanup.temporary_archive_name, rebuild.new_archive_name) == 0) {
        set_archive_attributes();
        return;
    }
    held.release();
    commit_by_copy(rebuild.archive_length);
}

void announce_and_commit_new_archive() {
    if (!settings.quiet && rebuild.new_archive_name == rebuild.suffixed_archive_name)
        report_message("New archive file is \"%s\"", rebuild.new_archive_name);
    if (!settings.no_execute)
        commit_new_archive();
}

void set_archive_attributes() { apply_archive_attributes(rebuild.new_archive_name); }

void apply_archive_attributes(const char* path) {
    mode_t mode;
    gid_t group = static_cast<gid_t>(-1);
    bool has_group = false;
    if (archive_gid == -1) {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
        struct stat current;
        if (::stat(".", &current) == 0) {
            group = current.st_gid;
            has_group = true;
        }
    } else {
        mode = archive_mode;
        group = static_cast<gid_t>(archive_gid);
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
