// The writer of the C API: an archive at a path, built in a temporary
// archive beside it and committed into its place by a rename, with the
// writers' lock held from the opening to the end (the rebuild of
// archive/new_archive.h), or an archive written as a stream through the
// caller's callback. Members are written by the engine's new_member_writer
// (archive/add.h), whose top comment gives the order of the members.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "api/handle.h"
#include "api/options.h"
#include "api/reader.h"
#include "api/spool.h"
#include "api/streams.h"
#include "archive/add.h"
#include "archive/archive.h"
#include "archive/gather.h"
#include "archive/new_archive.h"
#include "base/processors.h"
#include "codec/chunks.h"
#include "codec/codec.h"
#include "format/header.h"

using namespace zorv;
using namespace zorv::api;

namespace {

// Where a writer stands: no archive yet, one open, committed (only free is
// left), or ended by a failure that it cannot go on from (likewise).
enum class writer_state { fresh, open, committed, failed };

// The spill files of an archive written as a stream go here.
constexpr const char stream_spill_directory[] = "/tmp";
// Pieces in which members are copied and moved.
constexpr std::size_t copy_block_size = 64 * 1024;

struct name_array_release {
    void operator()(char** array) const { free_name_array(array); }
};

// An input stream over the caller's memory.
class memory_input {
public:
    memory_input(const void* data, std::size_t size) : data_(static_cast<const unsigned char*>(data)), size_(size) {}

    stream_ptr open() {
        return stream_ptr(::fopencookie(this, "rb", {read, nullptr, seek, nullptr}));
    }

private:
    static ssize_t read(void* cookie, char* buffer, std::size_t size) {
        auto* input = static_cast<memory_input*>(cookie);
        const std::size_t n = std::min(size, input->size_ - input->at_);
        std::memcpy(buffer, input->data_ + input->at_, n);
        input->at_ += n;
        return static_cast<ssize_t>(n);
    }
    static int seek(void* cookie, off64_t* offset, int whence) {
        auto* input = static_cast<memory_input*>(cookie);
        const off64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off64_t>(input->at_)
                                                                         : static_cast<off64_t>(input->size_);
        if (from + *offset < 0 || from + *offset > static_cast<off64_t>(input->size_)) {
            errno = EINVAL;
            return -1;
        }
        input->at_ = static_cast<std::size_t>(from + *offset);
        *offset = from + *offset;
        return 0;
    }

    const unsigned char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The steps that both kinds of writer share: new members from files,
// directory trees, links, the caller's data and directories, and members
// of another archive copied as they stand, each written at the end of the
// writer's output and then handed to the writer (member_written), which
// notes it or sends it on. A call's failure is recorded in the handle's
// outcome; what the engine reports goes to the handle's reporter, and what
// ends the run throws run_ended, after which the writer is dropped.
class archive_writer : public new_member_writer {
public:
    archive_writer(run_context& run, call_outcome& outcome, handle_reporter& reports, const zorv_options& options,
                   int method)
        : new_member_writer(run, header_writing_of(run.settings)),
          outcome_(outcome),
          reports_(reports),
          progress_{options.progress, options.progress_user},
          gathering_(run),
          method_(method),
          chunk_threads_((options.threads != 0 ? options.threads : default_thread_count()) - 1) {}

    void set_method(int method) { method_ = method; }
    void set_header_level(int level) { writing.level = level; }

    int add_path(const char* path, const char* name);
    int add_data(const char* name, std::FILE* input, std::int64_t size, std::int64_t time, unsigned mode);
    int copy_member(zorv_reader& reader);
    virtual int delete_members(const char* name) = 0;
    virtual int commit() = 0;
    // Whether a part of a member went out: the archive cannot go on.
    virtual bool broken() const { return false; }

protected:
    // Where new members are written, at its end.
    virtual std::FILE* output() = 0;
    // A member now lies in the output from start to where it stands.
    virtual int member_written(const char* name, std::int64_t start) = 0;

    int fail(int status, int error_number, const char* format, ...) __attribute__((format(printf, 4, 5)));

    call_outcome& outcome_;
    handle_reporter& reports_;

private:
    void add_entry(const char* path, const char* name, int* first);
    int write_new(member_header& header, std::FILE* input, const struct stat* looked, const char* what);
    // The first failure of a call that goes on after it (a tree), with its
    // message.
    void keep_first(int* first, int status) {
        if (*first != ZORV_OK)
            return;
        *first = status;
        first_message_ = outcome_.message();
        first_error_number_ = outcome_.error_number();
    }

    // The caller's progress callback, told of each member as it is coded.
    struct progress_callback {
        zorv_progress_fn progress;
        void* user;
    };
    static void tell_progress(void* context, const char* name, std::int64_t done, std::int64_t total) {
        const auto* callback = static_cast<const progress_callback*>(context);
        callback->progress(callback->user, name, done, total);
    }

    progress_callback progress_;
    file_gathering gathering_;
    std::string first_message_;
    int first_error_number_ = 0;
    int method_;
    // The threads beside the calling one that a large member's chunks are
    // coded on (the options' threads less the calling one).
    thread_budget chunk_threads_;
    // An encoder for each method used: a context keeps the method of its
    // first member.
    std::array<encoder_context_ptr, method_lh7 + 1> encoders_;
};

int archive_writer::fail(int status, int error_number, const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return outcome_.fail(status, text, error_number);
}

// Writes the member whose header is made, from input (null: no data), and
// hands it on. what names the member's source in messages.
int archive_writer::write_new(member_header& header, std::FILE* input, const struct stat* looked, const char* what) {
    if (!fits_header_level(header))
        return fail(ZORV_ERROR_ARGUMENT, 0, "\"%s\" is too large for header level %d; use header level 1 or 2",
                    what, header.header_level);
    // A name the archive cannot hold as it is is not stored.
    const unsigned long errors = reports_.error_count();
    const stored_path stored = prepare_stored_path(&header, writing, names);
    if (reports_.error_count() != errors) {
        if (status_of_report(reports_.last_text(), 0) == ZORV_ERROR_NAME)
            return fail(ZORV_ERROR_NAME, 0,
                        "\"%s\" cannot be written in the archive's encoding of names; the \"archive encoding\" "
                        "option chooses another",
                        header.name);
        return fail(ZORV_ERROR_NAME, 0, "%s", reports_.last_text());
    }
    report_cut_path(stored, run_.reports);
    encoder_context_ptr& encoder_slot = encoders_[static_cast<std::size_t>(method_)];
    if (encoder_slot == nullptr) {
        encoder_slot = create_encoder_context();
        if (encoder_slot == nullptr)
            return fail(ZORV_ERROR_MEMORY, 0, "Not enough memory");
        engine_context& context = common(*encoder_slot);
        apply_run_settings(context);
        context.options.method = method_;
        context.options.chunk_threads = &chunk_threads_;
        context.progress.silent = true;
        if (progress_.progress != nullptr) {
            context.progress.tell = tell_progress;
            context.progress.tell_context = &progress_;
        }
    }
    encoder = encoder_slot.get();
    std::FILE* out = output();
    const off_t start = ::ftello(out);
    if (start < 0)
        return fail(ZORV_ERROR_SYSTEM, errno, "cannot tell where the archive stands");
    const file_read read = write_member(input, out, &header, stored, looked);
    switch (read.how) {
    case file_read::outcome::whole:
        break;
    case file_read::outcome::changed:
        report_warning("\"%s\": file changed as we read it", what);
        break;
    case file_read::outcome::failed:
        if (read.error_number == 0)
            return fail(ZORV_ERROR_SYSTEM, 0, "\"%s\" shrank while it was read; not stored", what);
        return fail(ZORV_ERROR_SYSTEM, read.error_number, "cannot read \"%s\"; not stored", what);
    }
    return member_written(header.name, start);
}

// One file, directory or link, and a directory's tree after it, as the
// program's a stores them: named as the program names the path, or by
// name (a tree's entries by name and their path under the directory).
void archive_writer::add_entry(const char* path, const char* name, int* first) {
    struct stat status;
    int fd = -1;
    if (!look_at_file(path, &status, &fd)) {
        keep_first(first, fail(ZORV_ERROR_SYSTEM, errno, "cannot access \"%s\"", path));
        return;
    }
    const bool directory = S_ISDIR(status.st_mode);
    if (!directory && !S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) {
        keep_first(first, fail(ZORV_ERROR_ARGUMENT, 0, "\"%s\" is not a file, a directory or a link", path));
        return;
    }
    // A file that did not open above: one that cannot be read (this open
    // gives the reason), or one put in its place since.
    if (fd < 0 && S_ISREG(status.st_mode) && (fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
        keep_first(first, fail(ZORV_ERROR_SYSTEM, errno, "cannot open \"%s\"", path));
        return;
    }
    stream_ptr input(fd >= 0 ? ::fdopen(fd, "rb") : nullptr);
    if (fd >= 0 && input == nullptr) {
        keep_first(first, fail(ZORV_ERROR_SYSTEM, errno, "cannot open \"%s\"", path));
        ::close(fd);
        return;
    }
    member_header header;
    header_from_file(path, &status, &header, writing, run_.reports);
    if (name != nullptr) {
        member_name_of_path(name, header.name);
        const std::size_t length = std::strlen(header.name);
        if (directory && header.name[length - 1] != '/' && length + 1 < sizeof header.name)
            std::memcpy(header.name + length, "/", 2);
    }
    // The current directory itself gets no member: its entries are stored
    // under names relative to it.
    if (!(directory && std::strcmp(header.name, "./") == 0)) {
        const int status_written = write_new(header, input.get(), S_ISREG(status.st_mode) ? &status : nullptr, path);
        if (status_written != ZORV_OK) {
            keep_first(first, status_written);
            return;
        }
    }
    input.reset();
    if (!directory)
        return;
    int count = 0;
    char** entries = nullptr;
    if (!gathering_.list_directory(path, &count, &entries)) {
        // Its member stands, but holds none of what is in it.
        report_warning("Cannot open directory \"%s\": %s", path, std::strerror(errno));
        return;
    }
    std::unique_ptr<char*, name_array_release> listed(entries);
    const std::size_t prefix = std::strlen(path);
    std::string base = name != nullptr ? header.name : "";
    for (int i = 0; i < count; ++i) {
        const char* entry = entries[i];
        if (name == nullptr) {
            add_entry(entry, nullptr, first);
            continue;
        }
        const char* rest = entry + prefix;
        while (*rest == '/')
            ++rest;
        add_entry(entry, (base + rest).c_str(), first);
    }
}

int archive_writer::add_path(const char* path, const char* name) {
    int first = ZORV_OK;
    add_entry(path, name, &first);
    if (first != ZORV_OK)
        outcome_.fail(first, first_message_.c_str(), first_error_number_);
    return first;
}

int archive_writer::add_data(const char* name, std::FILE* input, std::int64_t size, std::int64_t time,
                             unsigned mode) {
    member_header header;
    header_from_fields(name, time, mode, size, &header, writing, run_.reports);
    if (std::strcmp(header.name, ".") == 0 || std::strcmp(header.name, "./") == 0)
        return fail(ZORV_ERROR_ARGUMENT, 0, "\"%s\" names no member", name);
    return write_new(header, input, nullptr, header.name);
}

// The reader's member, its header and data as they stand in its source,
// which is read from the header on again.
int archive_writer::copy_member(zorv_reader& reader) {
    if (!reader.have_member)
        return fail(ZORV_ERROR_ARGUMENT, 0, "the reader has no current member");
    if (!reader.source->can_seek())
        return fail(ZORV_ERROR_ARGUMENT, 0, "the reader's source cannot go back to the member's header");
    // A pull under way reads the same stream: it is stopped, and the
    // member's data is given no more.
    if (reader.use == data_use::pulling) {
        reader.pull.stop();
        reader.use = data_use::given;
    }
    const member_header& header = reader.member.header;
    std::FILE* source = reader.stream.get();
    if (::fseeko(source, static_cast<off_t>(reader.member.header_offset), SEEK_SET) != 0)
        return fail(ZORV_ERROR_SYSTEM, errno, "cannot seek header");
    std::FILE* out = output();
    const off_t start = ::ftello(out);
    if (start < 0)
        return fail(ZORV_ERROR_SYSTEM, errno, "cannot tell where the archive stands");
    const std::int64_t length = static_cast<std::int64_t>(header.header_size) + header.packed_size;
    engine_context copier;
    std::int64_t copied = 0;
    if (copy_member_data(copier, source, out, length, 0, nullptr, &copied) != engine_status::ok) {
        engine_failure failure = copier.failure;
        failure.member = header.name;
        if (failure.status == engine_status::copy_write_failed) {
            errno = failure.error_number;
            report_fatal("Cannot write to temporary file");
        }
        drop_written_member(out, start);
        if (reader.source->callback_failed())
            return fail(ZORV_ERROR_CALLBACK, 0, "\"%s\": the read callback failed", header.name);
        if ((failure.status == engine_status::short_input || failure.status == engine_status::read_failed) &&
            failure.error_number == 0)
            return fail(ZORV_ERROR_TRUNCATED, 0, "the archive ends inside \"%s\"", header.name);
        return fail_with_engine(outcome_, failure);
    }
    // The member's data may still be read from the reader.
    if (reader.use == data_use::none &&
        ::fseeko(source, static_cast<off_t>(reader.member.data_offset), SEEK_SET) != 0)
        reader.use = data_use::given;
    return member_written(header.name, start);
}

// ---------------------------------------------------------------- to a path

// A member noted in the temporary archive, where it lies.
struct noted_member {
    std::string name;
    std::int64_t start;
    std::int64_t length;
};

// Whether a member's name is the name given (a directory's also without
// its final '/').
bool is_named(const std::string& member, const char* name) {
    const std::size_t length = std::strlen(name);
    return member == name || (member.size() == length + 1 && member.back() == '/' && member.compare(0, length, name) == 0);
}

// The archive at a path: the old members (on an update) and the new ones
// in the temporary archive of the rebuild, which the commit puts in their
// order and moves into the archive's place.
class path_writer final : public archive_writer {
public:
    path_writer(run_context& run, call_outcome& outcome, handle_reporter& reports, const zorv_options& options,
                int method)
        : archive_writer(run, outcome, reports, options, method), locator_(run), rebuild_(run, locator_) {
        rewrite = &rebuild_;
    }
    ~path_writer() override {
        for (std::FILE* stream : {old_, opened_})
            if (stream != nullptr)
                std::fclose(stream);
    }

    int open(const char* path, unsigned flags);
    int delete_members(const char* name) override;
    int commit() override;

private:
    std::FILE* output() override { return temp_; }
    int member_written(const char* name, std::int64_t start) override;
    void copy_old_members();
    void put_in_order();
    std::uint8_t* block();

    archive_locator locator_;
    archive_rebuild rebuild_;
    std::FILE* old_ = nullptr;     // the old archive's members are read from
    std::FILE* opened_ = nullptr;  // the old archive as opened, when old_ is another
    std::FILE* temp_ = nullptr;    // the rebuild's
    // The members of the new archive, in their order.
    std::vector<noted_member> members_;
    std::unique_ptr<std::uint8_t[]> block_;
};

std::uint8_t* path_writer::block() {
    if (block_ == nullptr)
        block_.reset(new std::uint8_t[copy_block_size]);
    return block_.get();
}

int path_writer::open(const char* path, unsigned flags) {
    const bool exclusive = (flags & ZORV_WRITE_EXCLUSIVE) != 0;
    const bool update = (flags & ZORV_WRITE_UPDATE) != 0;
    struct stat status;
    const bool exists = ::stat(path, &status) == 0;
    if (exclusive && (exists || ::lstat(path, &status) == 0))
        return fail(ZORV_ERROR_EXISTS, EEXIST, "\"%s\" exists", path);
    if (exists && S_ISDIR(status.st_mode))
        return fail(ZORV_ERROR_SYSTEM, EISDIR, "\"%s\" is a directory", path);
    if (exists && !S_ISREG(status.st_mode))
        return fail(ZORV_ERROR_ARGUMENT, 0, "\"%s\" is not a regular file", path);
    // The writers' lock is taken here, and held until the writer goes.
    std::FILE* old = rebuild_.open_archive_to_rewrite();
    rebuild_.new_archive_name = settings.archive_name;
    if (old != nullptr && exclusive) {
        std::fclose(old);
        return fail(ZORV_ERROR_EXISTS, EEXIST, "\"%s\" exists", path);
    }
    if (old == nullptr && update && ::stat(path, &status) == 0) {
        // An archive that cannot be read is not replaced by one without its
        // members.
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        const int error = fd < 0 ? errno : EIO;
        if (fd >= 0)
            ::close(fd);
        return fail(ZORV_ERROR_SYSTEM, error, "cannot open \"%s\"", path);
    }
    if (old != nullptr && update) {
        // A stream other than the one given reads on from where that one
        // stands: the one given stays open under it.
        opened_ = old;
        old_ = rebuild_.start_rewrite(old);
        if (old_ == opened_)
            opened_ = nullptr;
    } else if (old != nullptr) {
        rebuild_.remember_old_archive(old);
        std::fclose(old);
    }
    // A new archive never replaces a file that appeared meanwhile.
    if (exclusive)
        rebuild_.own_name = true;
    rebuild_.check_new_archive_target();
    temp_ = rebuild_.create_temporary_archive();
    if (old_ != nullptr)
        copy_old_members();
    return ZORV_OK;
}

// An update keeps the old members, each copied byte for byte, in their
// order; a damaged archive is left as it was.
void path_writer::copy_old_members() {
    header_reader reader(header_reading_of(settings, nullptr), names);
    for (;;) {
        const off_t start = ::ftello(old_);
        member_header member;
        if (!rebuild_.read_old_member_header(old_, &member, reader))
            break;
        const off_t at = ::ftello(temp_);
        rebuild_.copy_old_member(old_, temp_, start, member);
        members_.push_back({member.name, at, static_cast<std::int64_t>(::ftello(temp_)) - at});
    }
    for (std::FILE** stream : {&old_, &opened_}) {
        if (*stream != nullptr)
            std::fclose(*stream);
        *stream = nullptr;
    }
    if (rebuild_.old_archive_damaged) {
        report_error("the archive \"%s\" is damaged; it is left as it was", settings.archive_name);
        abort_run(1);
    }
}

// A member of a name noted already takes the place of the first of that
// name, and the others of the name go; any other comes after the rest.
int path_writer::member_written(const char* name, std::int64_t start) {
    const std::int64_t length = static_cast<std::int64_t>(::ftello(temp_)) - start;
    auto same = [&](const noted_member& member) { return member.name == name; };
    auto first = std::find_if(members_.begin(), members_.end(), same);
    if (first == members_.end()) {
        members_.push_back({name, start, length});
        return ZORV_OK;
    }
    first->start = start;
    first->length = length;
    members_.erase(std::remove_if(first + 1, members_.end(), same), members_.end());
    return ZORV_OK;
}

int path_writer::delete_members(const char* name) {
    char member[member_name_size];
    member_name_of_path(name, member);
    const auto kept = std::remove_if(members_.begin(), members_.end(),
                                     [&](const noted_member& noted) { return is_named(noted.name, member); });
    if (kept == members_.end())
        return fail(ZORV_ERROR_NO_MEMBER, 0, "\"%s\": no such member", name);
    members_.erase(kept, members_.end());
    return ZORV_OK;
}

// Puts the members noted in their order at the temporary archive's start,
// and leaves it at their end. A member that lies before one that comes
// before it is first copied past the end, so that each is then moved down
// over what no member still to be moved holds.
void path_writer::put_in_order() {
    if (std::fflush(temp_) != 0)
        report_fatal("Cannot write to temporary file");
    const int fd = cleanup.temporary_archive_fd;
    std::uint8_t* buffer = block();
    auto move = [&](std::int64_t from, std::int64_t to, std::int64_t length) {
        for (std::int64_t done = 0; done < length;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(length - done, copy_block_size));
            const ssize_t got = ::pread(fd, buffer, n, static_cast<off_t>(from + done));
            if (got <= 0 || ::pwrite(fd, buffer, static_cast<std::size_t>(got), static_cast<off_t>(to + done)) != got)
                report_fatal("Cannot write to temporary file");
            done += got;
        }
    };
    std::int64_t end = ::ftello(temp_);
    if (end < 0)
        report_fatal("Cannot write to temporary file");
    std::int64_t last = -1;
    for (noted_member& member : members_) {
        if (member.start <= last) {
            move(member.start, end, member.length);
            member.start = end;
            end += member.length;
        }
        last = member.start;
    }
    std::int64_t to = 0;
    for (noted_member& member : members_) {
        if (member.start != to)
            move(member.start, to, member.length);
        member.start = to;
        to += member.length;
    }
    if (::ftruncate(fd, static_cast<off_t>(to)) != 0 || ::fseeko(temp_, static_cast<off_t>(to), SEEK_SET) != 0)
        report_fatal("Cannot write to temporary file");
}

int path_writer::commit() {
    put_in_order();
    rebuild_.finish_temporary_archive(temp_);
    temp_ = nullptr;
    rebuild_.announce_and_commit_new_archive();
    return ZORV_OK;
}

// ---------------------------------------------------------------- as a stream

// An archive written through the caller's callback: each member is held
// whole in a spool (its header is written again once its sizes are known)
// and then sent, in the order added.
class stream_writer final : public archive_writer {
public:
    stream_writer(run_context& run, call_outcome& outcome, handle_reporter& reports, const zorv_options& options,
                  int method, zorv_write_fn write, void* user)
        : archive_writer(run, outcome, reports, options, method), sink_(write, user), member_(stream_spill_directory) {}

    int prepare() {
        if (member_.stream() == nullptr)
            return fail(ZORV_ERROR_MEMORY, 0, "Not enough memory");
        return ZORV_OK;
    }
    int delete_members(const char*) override {
        return fail(ZORV_ERROR_ARGUMENT, 0, "an archive written as a stream cannot take members back");
    }
    int commit() override;
    bool broken() const override { return broken_; }

private:
    std::FILE* output() override { return member_.stream(); }
    int member_written(const char* name, std::int64_t start) override;
    bool cut_output(std::FILE*, std::int64_t length) override { return member_.cut(length); }
    int send(const void* bytes, std::size_t size);

    callback_sink sink_;
    spool member_;
    bool broken_ = false;
};

int stream_writer::send(const void* bytes, std::size_t size) {
    if (sink_.put(bytes, size))
        return ZORV_OK;
    broken_ = true;
    return fail(ZORV_ERROR_CALLBACK, 0, "the write callback failed");
}

int stream_writer::member_written(const char*, std::int64_t start) {
    std::FILE* held = member_.stream();
    if (std::fflush(held) != 0)
        report_fatal("Cannot write to temporary file");
    const std::int64_t end = ::ftello(held);
    char buffer[copy_block_size / 4];
    for (std::int64_t at = start; at < end;) {
        const ssize_t got = member_.read_at(at, buffer, static_cast<std::size_t>(
                                                            std::min<std::int64_t>(end - at, sizeof buffer)));
        if (got <= 0)
            report_fatal("Cannot read temporary file");
        if (const int status = send(buffer, static_cast<std::size_t>(got)); status != ZORV_OK)
            return status;
        at += got;
    }
    if (!member_.cut(0) || ::fseeko(held, 0, SEEK_SET) != 0)
        report_fatal("Cannot write to temporary file");
    return ZORV_OK;
}

int stream_writer::commit() {
    const unsigned char end_mark = 0;
    return send(&end_mark, 1);
}

}  // namespace

// ---------------------------------------------------------------- the handle

struct zorv_writer {
    explicit zorv_writer(const zorv_options& chosen)
        : options(chosen), run(reports), method(chosen.method), header_level(chosen.header_level) {
        reports.set_warning(options.warning, options.warning_user);
    }

    zorv_options options;
    call_outcome outcome;
    handle_reporter reports;
    handle_run run;
    std::string archive_name;  // the settings' archive_name and the directory
    std::string directory;     // of the temporary archive point here
    int method;
    int header_level;
    writer_state state = writer_state::fresh;
    // Goes before the run it works on.
    std::unique_ptr<archive_writer> session;
};

namespace {

// Gives the calling thread its signal mask back as a call returns: the
// commit holds the interrupts off to the end of its run.
class signal_mask_kept {
public:
    signal_mask_kept() { ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_); }
    ~signal_mask_kept() { ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr); }
    signal_mask_kept(const signal_mask_kept&) = delete;
    signal_mask_kept& operator=(const signal_mask_kept&) = delete;

private:
    sigset_t mask_;
};

// Drops the writer's work: its temporary archive, its lock, its spools.
void drop_session(zorv_writer& writer) {
    writer.session.reset();
    writer.run.cleanup.remove_unfinished(false, &writer.reports, nullptr, nullptr);
}

// The end of a writer that cannot go on: its work dropped; status and the
// outcome are the call's failure.
int end_writer(zorv_writer& writer, int status) {
    drop_session(writer);
    writer.state = writer_state::failed;
    return status;
}

// The call's failure when the engine ended the run: its first error.
int failure_of_end(zorv_writer& writer) {
    handle_reporter& reports = writer.reports;
    if (!reports.has_error())
        return writer.outcome.fail(ZORV_ERROR_SYSTEM, "the archive cannot be written on");
    const int status = status_of_report(reports.text(), reports.error_number());
    // The engine words it for the program, whose option is --no-wait.
    if (status == ZORV_ERROR_LOCKED)
        return writer.outcome.failf(status, "another writer is writing \"%s\"; not waiting (the no-wait option)",
                                    writer.archive_name.c_str());
    return writer.outcome.fail(status, reports.text(), status == ZORV_ERROR_SYSTEM ? reports.error_number() : 0);
}

// Runs one call of an open writer: the engine's end of the run, or memory
// that could not be had on the way, ends the writer.
template <class Body>
int writer_call(zorv_writer* writer, Body&& body) {
    if (writer == nullptr)
        return ZORV_ERROR_ARGUMENT;
    return guarded(writer->outcome, [&] {
        writer->reports.clear();
        signal_mask_kept mask;
        try {
            return body(*writer);
        } catch (const run_ended&) {
            return end_writer(*writer, failure_of_end(*writer));
        } catch (const std::bad_alloc&) {
            return end_writer(*writer, writer->outcome.fail(ZORV_ERROR_MEMORY, "Not enough memory"));
        }
    });
}

// Whether the writer has an archive open; the call's failure when not.
int check_open(zorv_writer& writer) {
    switch (writer.state) {
    case writer_state::open: return ZORV_OK;
    case writer_state::fresh: return writer.outcome.fail(ZORV_ERROR_ARGUMENT, "no archive is open");
    case writer_state::committed: return writer.outcome.fail(ZORV_ERROR_ARGUMENT, "the archive was committed");
    case writer_state::failed: break;
    }
    return writer.outcome.fail(ZORV_ERROR_ARGUMENT, "the writer failed and cannot go on");
}

// A call on the open writer's session.
template <class Body>
int session_call(zorv_writer* writer, Body&& body) {
    return writer_call(writer, [&](zorv_writer& open) {
        if (const int status = check_open(open); status != ZORV_OK)
            return status;
        const int status = body(*open.session);
        if (open.session != nullptr && open.session->broken())
            return end_writer(open, status);
        return status;
    });
}

// The settings of a writer's runs: the options, with the method and header
// level the writer has now.
void fill_settings(zorv_writer& writer) {
    run_settings& settings = writer.run.settings;
    settings = run_settings{};
    apply_options(writer.options, settings);
    settings.command = command_add;
    settings.quiet = 1;
    settings.compress_method = writer.method;
    settings.write_header_level = writer.header_level;
    settings.exact_archive_name = 1;
}

int open_path(zorv_writer& writer, const char* path, unsigned flags) {
    if (writer.state != writer_state::fresh)
        return writer.outcome.fail(ZORV_ERROR_ARGUMENT, "the writer has had an archive already");
    if (path == nullptr || *path == '\0')
        return writer.outcome.fail(ZORV_ERROR_ARGUMENT, "no path");
    if ((flags & ~(ZORV_WRITE_UPDATE | ZORV_WRITE_EXCLUSIVE)) != 0)
        return writer.outcome.fail(ZORV_ERROR_ARGUMENT, "unknown opening flags");
    if (std::strlen(path) >= path_buffer_size - 8)
        return writer.outcome.fail(ZORV_ERROR_ARGUMENT, "the path is too long");
    // "-" is the program's name of its standard output; here it is a file.
    writer.archive_name = std::strcmp(path, "-") == 0 ? "./-" : path;
    const std::size_t slash = writer.archive_name.rfind('/');
    writer.directory = slash == std::string::npos ? "." : slash == 0 ? "/" : writer.archive_name.substr(0, slash);
    fill_settings(writer);
    run_settings& settings = writer.run.settings;
    settings.archive_name = writer.archive_name.data();
    // The temporary archive is made beside the archive, so that the commit
    // is a rename.
    settings.extract_directory = writer.directory.data();
    auto session = std::make_unique<path_writer>(writer.run.context, writer.outcome, writer.reports, writer.options,
                                                 writer.method);
    path_writer& opened = *session;
    writer.session = std::move(session);
    writer.state = writer_state::open;
    // An archive that cannot be opened leaves the writer as it was, free to
    // open one again (another writer may be done by then).
    int status;
    try {
        status = opened.open(path, flags);
    } catch (const run_ended&) {
        status = failure_of_end(writer);
    }
    if (status != ZORV_OK) {
        drop_session(writer);
        writer.state = writer_state::fresh;
    }
    return status;
}

int open_callback(zorv_writer& writer, zorv_write_fn write, void* user) {
    if (writer.state != writer_state::fresh)
        return writer.outcome.fail(ZORV_ERROR_ARGUMENT, "the writer has had an archive already");
    if (write == nullptr)
        return writer.outcome.fail(ZORV_ERROR_ARGUMENT, "no write callback");
    fill_settings(writer);
    auto session = std::make_unique<stream_writer>(writer.run.context, writer.outcome, writer.reports, writer.options,
                                                   writer.method, write, user);
    if (const int status = session->prepare(); status != ZORV_OK)
        return status;
    writer.session = std::move(session);
    writer.state = writer_state::open;
    return ZORV_OK;
}

int check_name(zorv_writer& writer, const char* name) {
    if (name == nullptr || *name == '\0')
        return writer.outcome.fail(ZORV_ERROR_ARGUMENT, "no name");
    return ZORV_OK;
}

// A member of the caller's data: a name, and a mode of a regular file (whose
// type bits are added to a mode that has none).
int check_data_member(zorv_writer& writer, const char* name, unsigned mode) {
    if (const int status = check_name(writer, name); status != ZORV_OK)
        return status;
    if ((mode & S_IFMT) != 0 && (mode & S_IFMT) != S_IFREG)
        return writer.outcome.fail(ZORV_ERROR_ARGUMENT, "the mode is not a regular file's");
    return ZORV_OK;
}

// The data of a read callback, gathered whole (its size goes in the header
// first), then written as a member.
int add_from_callback(zorv_writer& writer, archive_writer& session, const char* name, zorv_read_fn read,
                      void* user, std::int64_t time, unsigned mode) {
    spool gathered(writer.directory.empty() ? stream_spill_directory : writer.directory);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[copy_block_size]);
    for (;;) {
        const ptrdiff_t got = read(user, buffer.get(), copy_block_size);
        if (got == 0)
            break;
        if (got < 0 || static_cast<std::size_t>(got) > copy_block_size)
            return writer.outcome.failf(ZORV_ERROR_CALLBACK, "\"%s\": the read callback failed", name);
        if (!gathered.append(buffer.get(), static_cast<std::size_t>(got))) {
            if (errno == ENOMEM)
                return writer.outcome.fail(ZORV_ERROR_MEMORY, "Not enough memory");
            return writer.outcome.fail(ZORV_ERROR_SYSTEM, "cannot hold the callback's data", errno);
        }
    }
    buffer.reset();
    std::FILE* input = gathered.stream();
    if (input == nullptr)
        return writer.outcome.fail(ZORV_ERROR_MEMORY, "Not enough memory");
    return session.add_data(name, gathered.size() > 0 ? input : nullptr, gathered.size(), time, mode);
}

// A choice of the members added from now on (a method, a header level),
// made before the archive is opened or while it is.
template <class Apply>
int set_choice(zorv_writer* writer, bool valid, const char* refusal, Apply&& apply) {
    return writer_call(writer, [&](zorv_writer& w) -> int {
        if (!valid)
            return w.outcome.fail(ZORV_ERROR_ARGUMENT, refusal);
        if (w.state == writer_state::committed || w.state == writer_state::failed)
            return check_open(w);
        apply(w);
        return ZORV_OK;
    });
}

}  // namespace

extern "C" {

zorv_writer* zorv_writer_new(const zorv_options* options) {
    try {
        return new zorv_writer(options != nullptr ? *options : zorv_options{});
    } catch (...) {
        return nullptr;
    }
}

void zorv_writer_free(zorv_writer* writer) {
    if (writer == nullptr)
        return;
    try {
        signal_mask_kept mask;
        drop_session(*writer);
    } catch (...) {
    }
    delete writer;
}

int zorv_writer_open_path(zorv_writer* writer, const char* path, unsigned flags) {
    return writer_call(writer, [&](zorv_writer& w) -> int { return open_path(w, path, flags); });
}

int zorv_writer_open_callback(zorv_writer* writer, zorv_write_fn write, void* user) {
    return writer_call(writer, [&](zorv_writer& w) -> int { return open_callback(w, write, user); });
}

int zorv_writer_add_path(zorv_writer* writer, const char* path, const char* name) {
    return session_call(writer, [&](archive_writer& session) -> int {
        if (path == nullptr || *path == '\0')
            return writer->outcome.fail(ZORV_ERROR_ARGUMENT, "no path");
        if (name != nullptr && *name == '\0')
            return writer->outcome.fail(ZORV_ERROR_ARGUMENT, "an empty name");
        return session.add_path(path, name);
    });
}

int zorv_writer_add_memory(zorv_writer* writer, const char* name, const void* data, size_t size, int64_t time,
                           unsigned mode) {
    return session_call(writer, [&](archive_writer& session) -> int {
        if (const int status = check_data_member(*writer, name, mode); status != ZORV_OK)
            return status;
        if (data == nullptr && size > 0)
            return writer->outcome.fail(ZORV_ERROR_ARGUMENT, "no data");
        memory_input memory(data, size);
        stream_ptr input = size > 0 ? memory.open() : nullptr;
        if (size > 0 && input == nullptr)
            return writer->outcome.fail(ZORV_ERROR_MEMORY, "Not enough memory");
        return session.add_data(name, input.get(), static_cast<std::int64_t>(size), time, mode);
    });
}

int zorv_writer_add_callback(zorv_writer* writer, const char* name, zorv_read_fn read, void* user, int64_t time,
                             unsigned mode) {
    return session_call(writer, [&](archive_writer& session) -> int {
        if (const int status = check_data_member(*writer, name, mode); status != ZORV_OK)
            return status;
        if (read == nullptr)
            return writer->outcome.fail(ZORV_ERROR_ARGUMENT, "no read callback");
        return add_from_callback(*writer, session, name, read, user, time, mode);
    });
}

int zorv_writer_add_directory(zorv_writer* writer, const char* name, int64_t time, unsigned mode) {
    return session_call(writer, [&](archive_writer& session) -> int {
        if (const int status = check_name(*writer, name); status != ZORV_OK)
            return status;
        if ((mode & S_IFMT) != 0 && (mode & S_IFMT) != S_IFDIR)
            return writer->outcome.fail(ZORV_ERROR_ARGUMENT, "the mode is not a directory's");
        return session.add_data(name, nullptr, 0, time, (mode & 07777) | S_IFDIR);
    });
}

int zorv_writer_copy_member(zorv_writer* writer, zorv_reader* reader) {
    return session_call(writer, [&](archive_writer& session) -> int {
        if (reader == nullptr)
            return writer->outcome.fail(ZORV_ERROR_ARGUMENT, "no reader");
        return session.copy_member(*reader);
    });
}

int zorv_writer_delete(zorv_writer* writer, const char* name) {
    return session_call(writer, [&](archive_writer& session) -> int {
        if (const int status = check_name(*writer, name); status != ZORV_OK)
            return status;
        return session.delete_members(name);
    });
}

int zorv_writer_set_method(zorv_writer* writer, const char* method) {
    const int index = method_of_name(method);
    return set_choice(writer, index == method_lh0 || index == method_lh1 || (index >= method_lh5 && index <= method_lh7),
                      "not a method the writer writes", [&](zorv_writer& w) {
                          w.method = index;
                          if (w.session != nullptr)
                              w.session->set_method(index);
                      });
}

int zorv_writer_set_header_level(zorv_writer* writer, int level) {
    return set_choice(writer, level >= 0 && level <= 2, "not a header level the writer writes", [&](zorv_writer& w) {
        w.header_level = level;
        if (w.session != nullptr)
            w.session->set_header_level(level);
    });
}

int zorv_writer_commit(zorv_writer* writer) {
    return session_call(writer, [&](archive_writer& session) -> int {
        const int status = session.commit();
        if (status == ZORV_OK) {
            drop_session(*writer);
            writer->state = writer_state::committed;
        }
        return status;
    });
}

size_t zorv_writer_unfinished_files(const zorv_writer* writer, const char** names, size_t max) {
    if (writer == nullptr || (names == nullptr && max > 0))
        return 0;
    return writer->run.cleanup.unfinished_names(names, max);
}

const char* zorv_writer_message(const zorv_writer* writer) { return writer != nullptr ? writer->outcome.message() : ""; }

int zorv_writer_error_number(const zorv_writer* writer) {
    return writer != nullptr ? writer->outcome.error_number() : 0;
}

}  // extern "C"
