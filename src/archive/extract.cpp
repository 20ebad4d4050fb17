// The x, e, p and t commands: walk the archive and, for each selected
// member, make a directory or a symbolic link, write a file, print the data
// to the run's output, or decode it only to check its CRC.
#include "archive/extract.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "archive/engine_report.h"
#include "archive/header_prefetch.h"
#include "archive/member_pipeline.h"
#include "archive/scan.h"
#include "base/file_mode.h"
#include "base/terminal_text.h"
#include "codec/codec.h"
#include "format/header.h"

namespace zorv {

namespace {

struct stream_closer {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using stream_ptr = std::unique_ptr<std::FILE, stream_closer>;

// With threads: the buffer of the stream that the walk reads the headers
// through, which holds a usual header whole, and often the next few small
// members: passing over their data costs no read.
constexpr std::size_t walk_buffer_size = 8192;

// The buffer of the stream of the file being written, one at a time: given
// to it so that the stream asks the file system for no size of its own.
constexpr std::size_t output_file_buffer_size = 64 * 1024;

// How a new file of a name of its own is opened: never over anything, and
// never through a link.
constexpr int new_file_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// What the attributes of a path are set from: a member's header, or what
// a deferred directory kept of it.
struct member_attributes {
    std::int64_t modified_time;
    std::uint16_t unix_mode;
    std::uint16_t unix_uid;
    std::uint16_t unix_gid;
    std::uint8_t os_id;
    const char* user_name;
    const char* group_name;
};

member_attributes attributes_of(const member_header& header) {
    return {header.modified_time, header.unix_mode, header.unix_uid, header.unix_gid,
            header.os_id,         header.user_name, header.group_name};
}

constexpr std::uint16_t type_mask = 0xF000;
constexpr std::uint16_t type_directory = 0x4000;
constexpr std::uint16_t type_regular = 0x8000;
constexpr std::uint16_t type_symlink = 0xA000;

std::uint16_t file_type(const member_header& header) { return header.unix_mode & type_mask; }

struct member_owner {
    uid_t uid;
    gid_t gid;
};

// The id of the user or group of the name in the system's databases, by
// the reentrant look-ups (extractions may run on several threads at once);
// false when the databases do not know the name, or the look-up cannot be
// made.
template <typename Entry, typename Id, typename Lookup>
bool id_of_name(const char* name, Lookup lookup, Id Entry::*field, Id* id) {
    for (std::size_t size = 4096; size <= (std::size_t{1} << 20); size *= 4) {
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
        if (buffer == nullptr)
            return false;
        Entry entry;
        Entry* found = nullptr;
        int error = lookup(name, &entry, buffer.get(), size, &found);
        if (error == ERANGE)
            continue;
        if (error != 0 || found == nullptr)
            return false;
        *id = found->*field;
        return true;
    }
    return false;
}

// The owner from the names when the databases know them, else the ids.
member_owner owner_of(const member_attributes& attributes) {
    member_owner owner = {attributes.unix_uid, attributes.unix_gid};
    if (attributes.user_name[0] != '\0')
        id_of_name<passwd>(attributes.user_name, ::getpwnam_r, &passwd::pw_uid, &owner.uid);
    if (attributes.group_name[0] != '\0')
        id_of_name<group>(attributes.group_name, ::getgrnam_r, &group::gr_gid, &owner.gid);
    return owner;
}

// Whether the header carries a Unix owner and mode.
bool has_unix_attributes(const member_attributes& attributes) {
    return attributes.os_id == 'K' || attributes.os_id == 'U' || attributes.os_id == 'X';
}

// The member's time as both times of what is made.
struct member_times {
    struct timespec times[2];
    explicit member_times(const member_attributes& attributes) {
        times[0].tv_sec = static_cast<time_t>(attributes.modified_time);
        times[0].tv_nsec = 0;
        times[1] = times[0];
    }
};

// Gives what the run made the attributes of its member: its time, and from
// a header that carries them its owner (only root changes one) and mode.
class attribute_setter {
public:
    // The attributes of a file member given to the file the run has open:
    // the time, then the owner and the mode.
    void apply_to_file(int fd, const member_attributes& attributes) const {
        member_times times(attributes);
        ::futimens(fd, times.times);
        if (!has_unix_attributes(attributes))
            return;
        struct stat found;
        set_owner_and_mode(
            attributes, ::fstat(fd, &found) == 0 ? &found : nullptr,
            [fd](uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); },
            [fd](mode_t mode) { ::fchmod(fd, mode); });
    }

    void apply_to_path(const char* path, const member_attributes& attributes) const {
        if ((attributes.unix_mode & type_mask) == type_symlink) {
            // A link's owner is that of the link itself.
            if (has_unix_attributes(attributes))
                set_owner_and_mode(
                    attributes, nullptr, [path](uid_t uid, gid_t gid) { return ::lchown(path, uid, gid); },
                    nullptr);
            return;
        }
        // Only what the run made is given attributes; a link that took its
        // place is not followed.
        struct stat status;
        if (::lstat(path, &status) != 0 || S_ISLNK(status.st_mode))
            return;
        member_times times(attributes);
        ::utimensat(AT_FDCWD, path, times.times, AT_SYMLINK_NOFOLLOW);
        if (!has_unix_attributes(attributes))
            return;
        set_owner_and_mode(
            attributes, &status, [path](uid_t uid, gid_t gid) { return ::chown(path, uid, gid); },
            [path](mode_t mode) { ::chmod(path, mode); });
    }

private:
    // The mode given to what is made. OS-9 attributes are no Unix mode of
    // this system's own: what is made of them is limited by the umask, as
    // for a new file.
    mode_t mode_of(const member_attributes& attributes) const {
        mode_t mode = attributes.unix_mode & 07777;
        if (attributes.os_id != 'U') {
            if (umask_ < 0)
                umask_ = static_cast<int>(current_umask());
            mode &= ~static_cast<mode_t>(umask_);
        }
        return mode;
    }

    // The member's owner (only root changes the owner), then its mode:
    // changing the owner clears the set-user-id and set-group-id bits, which
    // the mode then sets. Each is set only where it differs from what status
    // says the run made has (a change rewrites the inode); status null: not
    // known. chmod is null for a link, which has no mode of its own.
    template <typename Chown, typename Chmod>
    void set_owner_and_mode(const member_attributes& attributes, const struct stat* status, Chown chown,
                            Chmod chmod) const {
        bool owner_changed = false;
        if (root_) {
            member_owner owner = owner_of(attributes);
            if (status == nullptr || status->st_uid != owner.uid || status->st_gid != owner.gid) {
                int result = chown(owner.uid, owner.gid);  // a failure leaves the run's owner
                (void)result;
                owner_changed = true;
            }
        }
        if constexpr (!std::is_same_v<Chmod, std::nullptr_t>) {
            mode_t mode = mode_of(attributes);
            if (owner_changed || status == nullptr || (status->st_mode & 07777) != mode)
                chmod(mode);
        }
    }

    bool root_ = ::getuid() == 0;
    mutable int umask_ = -1;  // looked up for the first mode that it limits
};

// The directories made during the run, whose time, mode and owner are set
// after the last member, so that making their contents does not disturb
// them. Each entry is one block: the attributes, then the output path and
// the owner names. They are applied in descending byte order of the path,
// so that a directory comes before every directory that is a prefix of its
// path; entries of the same path in the order they came, so that the last
// one wins. Gathering costs one allocation each and the order one sort, so
// that an archive of many directories in any order costs n log n.
class deferred_directories : public run_part {
public:
    explicit deferred_directories(run_context& run) : run_part(run) {}
    deferred_directories(const deferred_directories&) = delete;
    deferred_directories& operator=(const deferred_directories&) = delete;
    ~deferred_directories() { release(); }

    void add(const member_header& header, const char* output_path) {
        std::size_t path_length = std::strlen(output_path);
        std::size_t user_length = std::strlen(header.user_name);
        std::size_t group_length = std::strlen(header.group_name);
        if (count_ == capacity_) {
            capacity_ = capacity_ == 0 ? 64 : 2 * capacity_;
            entries_ = static_cast<entry**>(checked_realloc(entries_, capacity_ * sizeof(entry*)));
        }
        auto* e = static_cast<entry*>(checked_alloc(sizeof(entry) + path_length + user_length + group_length + 3));
        e->attributes = attributes_of(header);
        e->sequence = count_;
        char* text = reinterpret_cast<char*>(e + 1);
        std::memcpy(text, output_path, path_length + 1);
        e->attributes.user_name = text + path_length + 1;
        std::memcpy(text + path_length + 1, header.user_name, user_length + 1);
        e->attributes.group_name = text + path_length + user_length + 2;
        std::memcpy(text + path_length + user_length + 2, header.group_name, group_length + 1);
        entries_[count_++] = e;
    }

    // Sets the attributes of every directory, in the order above.
    void apply(const attribute_setter& setter) {
        std::sort(entries_, entries_ + count_, [](const entry* a, const entry* b) {
            int order = std::strcmp(a->path(), b->path());
            return order != 0 ? order > 0 : a->sequence < b->sequence;
        });
        for (std::size_t i = 0; i < count_; ++i)
            setter.apply_to_path(entries_[i]->path(), entries_[i]->attributes);
        release();
    }

private:
    struct entry {
        member_attributes attributes;
        std::size_t sequence;  // the place among the directories of the run
        const char* path() const { return reinterpret_cast<const char*>(this + 1); }
    };

    void release() {
        for (std::size_t i = 0; i < count_; ++i)
            std::free(entries_[i]);
        std::free(entries_);
        entries_ = nullptr;
        count_ = capacity_ = 0;
    }

    entry** entries_ = nullptr;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
};

// The directories of the last output path looked at: the path up to its
// deepest component looked at, and whether that one was missing. Members of
// one directory come one after another, so each directory is looked at once
// for them all rather than once per member. A run that makes nothing (t and
// p) changes nothing on the way to them; one that makes files keeps only a
// component that was a directory, which stays one: nothing the run does
// removes a directory or puts anything in its place (unlink, rename and
// symlink all fail on one).
struct looked_at_directories {
    char path[path_buffer_size];
    std::size_t length;
    bool last_missing;

    // Whether the first `length` bytes of output_path, a directory ending at
    // a component, were looked at; *missing then tells what was found.
    bool known(const char* output_path, std::size_t prefix, bool* missing) const {
        if (prefix > length || std::memcmp(output_path, path, prefix) != 0)
            return false;
        if (prefix < length && path[prefix] != '/')
            return false;
        *missing = prefix == length && last_missing;
        return true;
    }
    void remember(const char* output_path, std::size_t prefix, bool missing) {
        std::memcpy(path, output_path, prefix);
        length = prefix;
        last_missing = missing;
    }
};

// A path as the file system takes it, for telling whether two names are
// one: without empty and "." components.
std::string path_key(std::string_view path) {
    std::string key;
    key.reserve(path.size());
    bool absolute = !path.empty() && path[0] == '/';
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string_view::npos)
            slash = path.size();
        std::string_view piece = path.substr(at, slash - at);
        if (!piece.empty() && piece != ".") {
            if (absolute || !key.empty())
                key.push_back('/');
            key.insert(key.end(), piece.begin(), piece.end());
        }
        at = slash + 1;
    }
    if (absolute && key.empty())
        key.push_back('/');
    return key;
}

// Whether a failure is one of the member's data that otherwise ends the
// run: a damaged code, or an archive that ends inside the member.
bool is_damaged_data(engine_status status) {
    switch (status) {
    case engine_status::bad_table:
    case engine_status::bad_table_a:
    case engine_status::bad_table_b:
    case engine_status::short_input:
        return true;
    default:
        return false;
    }
}

// Whether the engine met the end of the archive inside the member's packed
// data: a read of it came up short with no failure of the system (the copy
// of a stored member, or the coded data of a compressed one).
bool archive_ended(const engine_failure& failure) {
    return failure.error_number == 0 &&
           (failure.status == engine_status::short_input || failure.status == engine_status::read_failed);
}

bool is_stored_method(int method) { return method == method_lh0 || method == method_lz4 || method == method_pm0; }

// Whether a relative name stands for the target directory itself ("",
// ".", "./", "./." and the like): the extraction root is where the run
// writes, not something an archive may give a mode, an owner or a time.
bool is_extraction_root(const char* relative) {
    for (const char* p = relative; *p != '\0'; ++p)
        if (*p != '/' && !(*p == '.' && (p[1] == '/' || p[1] == '\0')))
            return false;
    return true;
}

// How a file member fares with threads.
enum class ahead_outcome { submitted, refused, here };

// What one member comes to, for the attribute step.
enum class member_result { skipped, done };

// One run of x, e, p or t: the decisions about each member and what they
// make, with what the run keeps from one member to the next.
class extraction_run final : public run_part {
public:
    explicit extraction_run(run_context& run)
        : run_part(run),
          directories_(run),
          selection_(run),
          names_(name_encodings_of(run.settings), run.reports),
          reader_(header_reading_of(run.settings, run.out), names_),
          name_state_(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      (static_cast<std::uint64_t>(::getpid()) << 32)) {}

    // The archive of the settings' name, found and opened by archive, and
    // walked (or scanned).
    void extract_named_archive(archive_locator& archive);
    // An archive the caller opened, from its first header.
    void extract_opened_archive(const archive_start& start, std::int64_t size);

private:
    class decoded_member_entry;
    class tested_member_entry;
    class extracted_member_entry;
    struct pipeline_release;

    void note_outcome(member_outcome outcome);
    [[noreturn]] void refuse_symlink_path(const char* relative);
    void refuse_directory_traversal(const char* name);
    const char* relative_name(const member_header& header);
    void build_output_path(const char* relative, char* output_path);
    bool may_write(const char* path, bool look_at_link);
    int confirm_overwrite(const char* path);
    int make_parent_directories(const char* path);
    void check_crc(bool has_data_crc, std::uint32_t data_crc, std::uint16_t crc, const char* output_path);
    void restore_member_attributes(const char* path, const member_header& header) {
        attributes_.apply_to_path(path, attributes_of(header));
    }

    void settle_pending_renames(const member_header& header);
    void settle_before_removing(const char* path);
    void note_made(const char* path, bool directory);
    void report_member_failure(const engine_failure& failure, const char* member_name);
    bool decode_member_data(std::FILE* archive, std::FILE* output, const member_header& header, int method,
                            const char* output_path, std::int64_t* consumed, std::uint16_t* crc);
    bool make_symbolic_link(const member_header& header, const char* output_path);
    std::FILE* with_output_buffer(std::FILE* stream);
    std::FILE* create_new_output_file(const char* path) { return with_output_buffer(std::fopen(path, "wbx")); }
    std::FILE* create_output_file(const char* path);
    bool write_member_data(std::FILE* archive, const member_header& header, int method, const char* output_path,
                           std::int64_t* consumed, bool with_attributes = false, std::FILE* opened = nullptr);
    void test_member_data(std::FILE* archive, const member_header& header, int method, const char* output_path,
                          std::int64_t* consumed);
    void decode_here();
    bool decodes_ahead(const member_header& header, int method);
    template <typename Open>
    int open_beside(const char* output_path, char* temporary_name, Open open_named);
    std::FILE* create_replacement_file(const char* output_path, char* temporary_name);
    bool take_the_name(const char* temporary_name, const char* output_path);
    int make_ahead_output(const char* output_path, bool replacing, char* temporary_name, int* slot);
    ahead_outcome extract_ahead(const member_header& header, int method, const char* output_path, bool root);
    std::unique_ptr<member_pipeline> start_pipeline(archive_walk& walk);
    void release_pipeline(std::unique_ptr<member_pipeline>& pipeline, archive_walk& walk);
    void stop_pipeline(std::unique_ptr<member_pipeline>& pipeline, archive_walk& walk);
    bool write_file_member(std::FILE* archive, const member_header& header, int method, const char* output_path,
                           std::int64_t* consumed, bool root, bool* attributes_later);
    void print_or_test_member(std::FILE* archive, const member_header& header, int method, const char* output_path,
                              std::int64_t* consumed);
    member_result extract_member(std::FILE* archive, const member_header& header, std::int64_t* consumed);
    void move_to_next_header(std::FILE* archive, const member_header& header, std::int64_t data_position,
                             std::int64_t consumed);
    void extract_members(archive_walk& walk);
    void restore_deferred_directories() { directories_.apply(attributes_); }
    void extract_scanned_archive(archive_walk& walk);
    void extract_walk(const archive_start& start);
    void start_run();
    void end_run();
    std::unique_ptr<char[]> buffer_archive_reads(std::FILE* archive);

    attribute_setter attributes_;
    // The directories made from the archive being extracted, whose
    // attributes wait for its end.
    deferred_directories directories_;
    // The names of the run's settings as they select members.
    member_selection selection_;
    name_converter names_;
    header_reader reader_;
    // The run's decoder context, made when the run starts.
    decoder_context_ptr decoder_;
    // Set when the user answered S: every later existing file is skipped.
    bool skip_existing_ = false;
    // The directory members go into: that of w, or in a scan the archive's
    // own directory.
    const char* target_directory_ = nullptr;
    // In a scan: the archive's directory cannot be used, so its members are
    // passed over.
    bool skip_archive_ = false;
    // The length of the archive the caller opened, when the stream cannot
    // tell it; -1 when not known.
    std::int64_t known_size_ = -1;
    looked_at_directories looked_at_ = {{}, 0, false};
    // The buffer of the file being written, taken at the first file.
    std::unique_ptr<char[]> output_file_buffer_;
    // The state of the names of the files made beside those they replace.
    std::uint64_t name_state_;
    // The output paths whose files wait to take their names.
    std::unordered_multiset<std::string> pending_renames_;
    // With more than one thread: the workers that decode the members' data
    // (owned by the walk that started them), the length of the archive file
    // they read, and where the data of the member at hand starts.
    member_pipeline* pipeline_ = nullptr;
    std::int64_t archive_size_ = 0;
    std::int64_t data_position_ = -1;
    std::FILE* walk_stream_ = nullptr;          // the stream the walk had before the workers started
    std::unique_ptr<pread_stream> walk_reader_;  // the walk's own stream
    // The headers read ahead, when a thread for them could be had; the
    // walk's stream then serves only the members decoded on this thread.
    std::unique_ptr<header_prefetch> prefetch_;
};

// What became of the member at hand, for the run's records, as soon as it
// is known: a failure that ends the run ends the record with it.
void extraction_run::note_outcome(member_outcome outcome) {
    if (run_.records != nullptr)
        run_.records->note_outcome(outcome);
}

void extraction_run::refuse_symlink_path(const char* relative) {
    note_outcome(member_outcome::unsafe_path);
    report_error("Possible symlink traversal hack attempt in %s", relative);
    abort_run(1);
}

// Ends the run when a component of the name is exactly "..".
void extraction_run::refuse_directory_traversal(const char* name) {
    const char* piece = name;
    for (;;) {
        const char* slash = std::strchr(piece, '/');
        std::size_t length = slash ? static_cast<std::size_t>(slash - piece) : std::strlen(piece);
        if (length == 2 && piece[0] == '.' && piece[1] == '.') {
            note_outcome(member_outcome::unsafe_path);
            report_error("Possible directory traversal hack attempt in %s", name);
            abort_run(1);
        }
        if (!slash)
            return;
        piece = slash + 1;
    }
}

// The member's name as a path relative to the target directory.
const char* extraction_run::relative_name(const member_header& header) {
    const char* name = header.name;
    if (settings.ignore_directory) {
        if (const char* slash = std::strrchr(name, '/'))
            return slash + 1;
    }
    if (*name != '\0')
        refuse_directory_traversal(name);
    if (*name != '/')
        return name;
    while (*name == '/')
        ++name;
    if (header.os_id == 'X' || header.os_id == 'K') {
        // Absolute paths of these systems begin with a device name.
        const char* slash = std::strchr(name, '/');
        if (!slash)
            return ".";
        name = slash + 1;
        while (*name == '/')
            ++name;
        if (*name == '\0')
            return ".";
    }
    return name;
}

// Builds the output path under the target directory. Every directory
// component that already exists is looked at with lstat; a symbolic link
// among them ends the run, so nothing is ever written through one.
void extraction_run::build_output_path(const char* relative, char* output_path) {
    const bool makes_nothing = settings.test_only || settings.print_to_stdout;
    std::size_t used = 0;
    output_path[0] = '\0';
    if (target_directory_) {
        int length = bounded_format(output_path, path_buffer_size, "%s/", target_directory_);
        if (length < 0)
            refuse_symlink_path(relative);
        used = static_cast<std::size_t>(length);
    }
    const char* piece = relative;
    while (const char* slash = std::strchr(piece, '/')) {
        std::size_t length = static_cast<std::size_t>(slash - piece);
        if (path_buffer_size - used < length + 2)
            refuse_symlink_path(relative);
        std::memcpy(output_path + used, piece, length);
        used += length;
        output_path[used] = '\0';
        piece = slash + 1;
        bool missing;
        if (!looked_at_.known(output_path, used, &missing)) {
            struct stat status;
            missing = ::lstat(output_path, &status) != 0;
            if (!missing && S_ISLNK(status.st_mode))
                refuse_symlink_path(relative);
            if (makes_nothing || (!missing && S_ISDIR(status.st_mode)))
                looked_at_.remember(output_path, used, missing);
        }
        output_path[used++] = '/';
        output_path[used] = '\0';
        if (missing)
            break;  // nothing below a missing directory can be a link
    }
    bounded_copy(output_path + used, piece, static_cast<long>(path_buffer_size - used));
}

// The overwrite decision for a member about to be written at path; the
// look-up for an already skipped-to run uses lstat for links, stat else.
bool extraction_run::may_write(const char* path, bool look_at_link) {
    if (!skip_existing_) {
        if (confirm_overwrite(path) == 0 && settings.force_overwrite == 0)
            return false;
        if (!skip_existing_)
            return true;
    }
    struct stat status;
    bool found = (look_at_link ? ::lstat(path, &status) : ::stat(path, &status)) == 0;
    if (found && settings.force_overwrite != 1) {
        if (!settings.quiet)
            print_shown("", path, " : Skipped...\n");
        note_outcome(member_outcome::skipped_existing);
        return false;
    }
    return true;
}

void extraction_run::check_crc(bool has_data_crc, std::uint32_t data_crc, std::uint16_t crc,
                               const char* output_path) {
    if (has_data_crc && crc != data_crc) {
        note_outcome(member_outcome::crc_error);
        report_error("CRC error: \"%s\"", output_path);
    }
}

// ---------------------------------------------------------------- with threads
//
// With more than one thread, workers decode the members' data while this
// thread walks the archive and takes every decision in member order; each
// member is then finished in its turn: its lines, its messages, its name and
// its attributes. A file member's output is made at once, when its decisions
// are taken: a new file under its own name when nothing is there (later
// decisions see it as they would see the finished file), else a file beside
// it that takes the name in the member's turn, so that no file is replaced
// before a run on one thread would have replaced it. What is made ahead of
// its turn is removed by an abnormal end before that turn.

// Before the decisions about a member: when its output path, or a directory
// on the way to it, waits to take the file that replaces it, the members
// before finish first, so that the decisions see what a run on one thread
// would see there.
void extraction_run::settle_pending_renames(const member_header& header) {
    if (pipeline_ == nullptr || pending_renames_.empty())
        return;
    std::string path;
    if (target_directory_ != nullptr)
        path = std::string(target_directory_) + "/";
    path += relative_name(header);
    std::string key = path_key(path);
    for (std::size_t slash = key.find('/', 1);; slash = key.find('/', slash + 1)) {
        if (pending_renames_.count(slash == std::string::npos ? key : key.substr(0, slash)) != 0) {
            pipeline_->drain();
            return;
        }
        if (slash == std::string::npos)
            return;
    }
}

// Before something at path is removed to make way for a member: nothing is
// removed ahead of its turn.
void extraction_run::settle_before_removing(const char* path) {
    struct stat status;
    if (pipeline_ != nullptr && pipeline_->pending() && ::lstat(path, &status) == 0)
        pipeline_->drain();
}

// A file, link or directory just made for a member.
void extraction_run::note_made(const char* path, bool directory) {
    if (pipeline_ != nullptr)
        pipeline_->made_ahead(path, directory);
}

// Reports a failure of the member's data as the engine's failures are
// reported, but for an end of the archive inside it, which names the
// archive and the member (and ends the run too).
void extraction_run::report_member_failure(const engine_failure& failure, const char* member_name) {
    if (archive_ended(failure))
        fail_at_end_inside_member(run_, member_name);
    report_engine_failure(failure);
}

// Decodes the member's data into output (decode_member). A failure is
// reported as always: coded data that goes on past the packed size ends the
// member, as a CRC error does, and the others end the run. In a scan, a
// member whose data is damaged is reported and skipped instead: its message
// as an error, the partial file removed, and the walk goes on; a failure to
// write or to get memory still ends the run. False when the data did not
// decode.
bool extraction_run::decode_member_data(std::FILE* archive, std::FILE* output, const member_header& header,
                                        int method, const char* output_path, std::int64_t* consumed,
                                        std::uint16_t* crc) {
    decoder_context& decoder = *decoder_;
    // What the member is shown with may have changed since the last one
    // (printing and testing show their own way).
    apply_run_settings(common(decoder));
    engine_status status = decode_member(decoder, archive, output, header.original_size, header.packed_size,
                                         output_path, method, crc, consumed);
    if (status == engine_status::ok)
        return true;
    const engine_failure& failure = common(decoder).failure;
    if (!settings.scan_archives || !is_damaged_data(status)) {
        report_member_failure(failure, header.name);
        return false;
    }
    char text[2 * path_buffer_size + 64];
    if (archive_ended(failure))
        end_inside_member_text(settings, text, sizeof text, header.name);
    else
        engine_failure_text(failure, text, sizeof text);
    report_error("%s", text);
    remove_partial_output();
    report_error("Skipped \"%s\": its data does not decode", output_path);
    return false;
}

// Makes a symbolic link member. Returns true when the link was made.
bool extraction_run::make_symbolic_link(const member_header& header, const char* output_path) {
    if (!may_write(output_path, true))
        return false;
    settle_before_removing(output_path);
    ::unlink(output_path);
    bool made = ::symlink(header.link_target, output_path) == 0;
    if (!made) {
        make_parent_directories(output_path);
        made = ::symlink(header.link_target, output_path) == 0;
        if (!made && !settings.quiet)
            report_warning("Can't make Symbolic Link \"%s\" -> \"%s\"", output_path, header.link_target);
        if (!made)
            note_outcome(member_outcome::failed);
    }
    if (made)
        note_made(output_path, false);
    if (!settings.quiet)
        report_message("Symbolic Link %s -> %s", output_path, header.link_target);
    return made;
}

// A new file's stream, given the run's buffer for the file being written
// (its own when there is no memory for that).
std::FILE* extraction_run::with_output_buffer(std::FILE* stream) {
    if (stream == nullptr)
        return nullptr;
    if (output_file_buffer_ == nullptr)
        output_file_buffer_.reset(new (std::nothrow) char[output_file_buffer_size]);
    if (output_file_buffer_ != nullptr)
        std::setvbuf(stream, output_file_buffer_.get(), _IOFBF, output_file_buffer_size);
    return stream;
}

// Opens a new file at path for the member's data. A free name is taken as
// a new file that nothing else can be; a taken one is removed first and
// never followed if something puts a link there in between.
std::FILE* extraction_run::create_output_file(const char* path) {
    std::FILE* stream = create_new_output_file(path);
    if (!stream && errno == EEXIST) {
        ::unlink(path);
        int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
        if (fd < 0)
            return nullptr;
        stream = with_output_buffer(::fdopen(fd, "wb"));
        if (!stream)
            ::close(fd);
    }
    return stream;
}

// Opens a new file beside output_path for the member that replaces the file
// there, registered as the file being written before it is made.
std::FILE* extraction_run::create_replacement_file(const char* output_path, char* temporary_name) {
    int fd = open_beside(output_path, temporary_name, [this](const char* name) {
        interrupts_held held;
        register_partial_output(name);
        int made = ::open(name, new_file_flags, 0666);
        if (made < 0) {
            int error = errno;
            clear_partial_output();
            errno = error;
        }
        return made;
    });
    if (fd < 0)
        return nullptr;
    std::FILE* stream = with_output_buffer(::fdopen(fd, "wb"));
    if (stream == nullptr) {
        int error = errno;
        ::close(fd);
        ::unlink(temporary_name);
        clear_partial_output();
        errno = error;
    }
    return stream;
}

// The replacement takes the name of the file it replaces, in one step with
// the end of its registration: an interrupt removes the one being written,
// never the file in place.
bool extraction_run::take_the_name(const char* temporary_name, const char* output_path) {
    interrupts_held held;
    if (std::rename(temporary_name, output_path) == 0) {
        clear_partial_output();
        return true;
    }
    int error = errno;
    ::unlink(temporary_name);
    clear_partial_output();
    held.release();
    report_error("Cannot extract a file \"%s\": %s", output_path, std::strerror(error));
    return false;
}

// Writes a file member's data from the archive, positioned at it, into a
// new file at output_path, as a run on one thread does (or, replacing a
// file when the settings ask for it, into a new file beside it that then
// takes its name). True when it was
// written; with_attributes, the member's attributes are then given to the
// file through its descriptor, after the last of its data and before it
// is closed. opened is the new file when the caller made it already (with
// the interrupt handler armed and the file registered for clean-up first).
bool extraction_run::write_member_data(std::FILE* archive, const member_header& header, int method,
                                       const char* output_path, std::int64_t* consumed, bool with_attributes,
                                       std::FILE* opened) {
    stream_ptr output(opened);
    char temporary_name[path_buffer_size] = "";
    bool replacing = false;
    if (opened == nullptr) {
        install_interrupt_handler();
        struct stat status;
        // Only a file (or a link to one) is replaced; anything else in its
        // place makes the new file fail as it would without replacing.
        replacing = settings.replace_by_rename && ::lstat(output_path, &status) == 0 &&
                    (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode));
        if (replacing) {
            output.reset(create_replacement_file(output_path, temporary_name));
        } else {
            register_partial_output(output_path);
            output.reset(create_output_file(output_path));
        }
    }
    int open_error = errno;
    if (!output && !replacing && make_parent_directories(output_path) == 1) {
        output.reset(create_output_file(output_path));
        open_error = errno;
    }
    if (!output)
        report_error("Cannot extract a file \"%s\": %s", output_path, std::strerror(open_error));

    std::uint16_t crc = 0;
    bool decoded = false;
    if (output) {
        decoded = decode_member_data(archive, output.get(), header, method, output_path, consumed, &crc);
        int error = std::fflush(output.get()) == 0 ? 0 : errno;
        if (error == 0 && decoded && with_attributes)
            attributes_.apply_to_file(::fileno(output.get()), attributes_of(header));
        if (std::fclose(output.release()) != 0 && error == 0)
            error = errno;
        if (error != 0 && decoded) {
            errno = error;
            report_fatal("File write error");  // the clean-up removes the incomplete file
        }
        if (replacing && !decoded)
            ::unlink(temporary_name);  // the file it was to replace stays
        else if (replacing)
            decoded = take_the_name(temporary_name, output_path);
    }
    clear_partial_output();
    if (pipeline_ == nullptr)
        restore_default_signals();  // with threads, files are written to the end
    if (!decoded)
        return false;
    check_crc(header.has_data_crc, header.data_crc, crc, output_path);
    return true;
}

// Prints or tests a member's data from the archive, positioned at it, as a
// run on one thread does.
void extraction_run::test_member_data(std::FILE* archive, const member_header& header, int method,
                                      const char* output_path, std::int64_t* consumed) {
    int saved_quiet = settings.quiet;
    int saved_verbose = settings.verbose;
    if (!settings.quiet && settings.print_to_stdout) {
        print_shown("::::::::\n", output_path, "\n::::::::\n");
        settings.quiet = 1;
        settings.verbose = 0;
    } else if (settings.test_only && !settings.json_output) {
        settings.quiet = 0;  // the progress line is always shown while testing
        settings.verbose = 1;
    }
    std::uint16_t crc = 0;
    bool decoded = decode_member_data(archive, run_.out, header, method, output_path, consumed, &crc);
    settings.quiet = saved_quiet;
    settings.verbose = saved_verbose;
    if (decoded)
        check_crc(header.has_data_crc, header.data_crc, crc, output_path);
}

// With threads, a member that is decoded here, exactly as on one thread:
// the members before it finish first, and the walk's stream is put at its
// data when the headers are read elsewhere.
void extraction_run::decode_here() {
    pipeline_->drain();
    if (prefetch_ != nullptr)
        walk_reader_->at(data_position_);
}

// Whether a worker can decode the member: its data lies whole in the file,
// and a stored member's copy reads just that. Otherwise it is decoded here.
bool extraction_run::decodes_ahead(const member_header& header, int method) {
    if (pipeline_ == nullptr)
        return false;
    std::int64_t position = data_position_;
    bool inside = position >= 0 && header.packed_size >= 0 && position <= archive_size_ &&
                  header.packed_size <= archive_size_ - position;
    if (inside && (!is_stored_method(method) || header.original_size == header.packed_size))
        return true;
    decode_here();
    return false;
}

// A member whose data a worker decodes: into the output file it is given,
// or into nothing when testing. It keeps of the header what decoding and
// the CRC's check take; an extracted member keeps the header whole.
class extraction_run::decoded_member_entry : public pipeline_entry {
public:
    decoded_member_entry(extraction_run& extraction, const member_header& header, int method,
                         const char* output_path, int output_fd)
        : extraction_(extraction),
          method_(method),
          data_position_(extraction.data_position_),
          original_size_(header.original_size),
          packed_size_(header.packed_size),
          data_crc_(header.data_crc),
          has_data_crc_(header.has_data_crc != 0),
          test_only_(extraction.settings.test_only != 0),
          output_fd_(output_fd) {
        bounded_copy(output_path_, output_path, sizeof output_path_);
    }
    ~decoded_member_entry() override {
        if (output_fd_ >= 0)
            ::close(output_fd_);
    }

    bool has_work() const override { return true; }
    std::int64_t work_size() const override { return original_size_; }

    void work(pipeline_worker& worker) override {
        std::FILE* output = nullptr;
        if (output_fd_ >= 0) {
            output = ::fdopen(output_fd_, "wb");
            if (output == nullptr) {
                failure_ = {engine_status::out_of_memory, errno, 0};
                return;
            }
            output_fd_ = -1;
        }
        decoder_context* decoder = worker.decoder();
        if (decoder == nullptr) {
            failure_ = {engine_status::out_of_memory, ENOMEM, 0};
        } else {
            // The progress line is always shown while testing.
            common(*decoder).progress.always_shown = test_only_;
            std::FILE* archive = worker.archive_at(data_position_, packed_size_);
            if (archive == nullptr) {
                failure_ = {engine_status::out_of_memory, ENOMEM, 0};
            } else {
                decode_member(*decoder, archive, output, original_size_, packed_size_, output_path_, method_, &crc_,
                              &consumed_);
                failure_ = common(*decoder).failure;
            }
        }
        if (output != nullptr && std::fclose(output) != 0) {
            close_failed_ = true;
            close_errno_ = errno;
        }
    }

protected:
    // What the engine met is reported as on one thread: a stop ends the run
    // here (the clean-up removes the partial file), coded data that goes on
    // past the packed size ends the member only. False when the data did
    // not decode: it then has no CRC to check and no attributes.
    bool report_decoding(const char* member_name) {
        if (failure_.status == engine_status::ok)
            return true;
        extraction_.report_member_failure(failure_, member_name);
        return false;
    }

    void check_decoded_crc() const { extraction_.check_crc(has_data_crc_, data_crc_, crc_, output_path_); }

    extraction_run& extraction_;
    int method_;
    std::int64_t data_position_;
    std::int64_t original_size_;
    std::int64_t packed_size_;
    std::uint32_t data_crc_;
    bool has_data_crc_;
    bool test_only_;
    char output_path_[path_buffer_size];
    int output_fd_;
    std::uint16_t crc_ = 0;
    std::int64_t consumed_ = 0;
    engine_failure failure_;
    bool close_failed_ = false;
    int close_errno_ = 0;
};

class extraction_run::tested_member_entry final : public decoded_member_entry {
public:
    tested_member_entry(extraction_run& extraction, const member_header& header, int method,
                        const char* output_path)
        : decoded_member_entry(extraction, header, method, output_path, -1) {
        bounded_copy(name_, header.name, sizeof name_);
    }

    void finish(member_pipeline& pipeline) override {
        if (pipeline.fallen_back()) {
            pipeline.discard(*this);
            // Testing reads no more of the header than the entry kept.
            member_header header;
            clear_member_header(header);
            header.original_size = original_size_;
            header.packed_size = packed_size_;
            header.data_crc = data_crc_;
            header.has_data_crc = has_data_crc_;
            bounded_copy(header.name, name_, sizeof header.name);
            progress_state& progress = common(*extraction_.decoder_).progress;
            progress.out = pipeline.lines_in_turn();
            extraction_.test_member_data(pipeline.archive_at(data_position_), header, method_, output_path_,
                                         &consumed_);
            progress.out = extraction_.run_.out;
            return;
        }
        pipeline.follow(*this, [](const data_piece&) {});
        if (report_decoding(name_))
            check_decoded_crc();
    }

private:
    char name_[member_name_size];  // the member's, for a message about the archive
};

class extraction_run::extracted_member_entry final : public decoded_member_entry {
public:
    extracted_member_entry(extraction_run& extraction, const member_header& header, int method,
                           const char* output_path, int fd, const char* temporary_name, int slot, bool root)
        : decoded_member_entry(extraction, header, method, output_path, fd), slot_(slot), root_(root) {
        copy_member_header(header_, header);
        bounded_copy(temporary_name_, temporary_name, sizeof temporary_name_);
        if (temporary_name_[0] != '\0')
            extraction_.pending_renames_.insert(path_key(output_path_));
    }
    ~extracted_member_entry() override { forget_rename(); }

    void finish(member_pipeline& pipeline) override {
        if (pipeline.fallen_back()) {
            write_here(pipeline);
            return;
        }
        {
            // The file takes its name, and becomes the file being written
            // that an interrupt removes with a message, in one step.
            interrupts_held held;
            if (temporary_name_[0] != '\0' && std::rename(temporary_name_, output_path_) != 0) {
                int error = errno;
                ::unlink(temporary_name_);
                forget_slot();
                held.release();
                forget_rename();
                pipeline.discard(*this);
                extraction_.report_error("Cannot extract a file \"%s\": %s", output_path_, std::strerror(error));
                return;
            }
            extraction_.register_partial_output(output_path_);
            forget_slot();
        }
        forget_rename();
        pipeline.follow(*this, [](const data_piece&) {});
        bool decoded = report_decoding(header_.name);
        if (close_failed_ && decoded) {
            errno = close_errno_;
            extraction_.report_fatal("File write error");  // the clean-up removes the incomplete file
        }
        extraction_.clear_partial_output();
        if (!decoded)
            return;
        check_decoded_crc();
        if (!root_)
            extraction_.restore_member_attributes(output_path_, header_);
    }

    void drop_ahead() override {
        const char* name = temporary_name_[0] != '\0' ? temporary_name_ : output_path_;
        int fd = ::open(name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (::ftruncate(fd, 0) != 0) {
                // It goes when its member is written again.
            }
            ::close(fd);
        }
    }

private:
    // After a fall-back: the member is written here, as on one thread, over
    // whatever its first try left.
    void write_here(member_pipeline& pipeline) {
        pipeline.discard(*this);
        {
            interrupts_held held;
            if (temporary_name_[0] != '\0')
                ::unlink(temporary_name_);
            forget_slot();
        }
        forget_rename();
        progress_state& progress = common(*extraction_.decoder_).progress;
        progress.out = pipeline.lines_in_turn();
        bool written = extraction_.write_member_data(pipeline.archive_at(data_position_), header_, method_,
                                                     output_path_, &consumed_);
        progress.out = extraction_.run_.out;
        if (written && !root_)
            extraction_.restore_member_attributes(output_path_, header_);
    }

    void forget_slot() {
        extraction_.cleanup.forget_ahead(slot_);
        slot_ = -1;
    }

    void forget_rename() {
        if (temporary_name_[0] == '\0')
            return;
        auto& pending = extraction_.pending_renames_;
        auto found = pending.find(path_key(output_path_));
        if (found != pending.end())
            pending.erase(found);
        temporary_name_[0] = '\0';
    }

    member_header header_;
    char temporary_name_[path_buffer_size];
    int slot_;
    bool root_;
};

// Makes a new file of a name of its own beside output_path, into
// temporary_name: open_named registers each name tried and opens it (the
// descriptor, or -1 with errno set). The descriptor, or -1 (temporary_name
// then empty).
template <typename Open>
int extraction_run::open_beside(const char* output_path, char* temporary_name, Open open_named) {
    const char* slash = std::strrchr(output_path, '/');
    int directory_length = slash == nullptr ? 1 : static_cast<int>(slash - output_path);
    const char* directory = slash == nullptr ? "." : output_path;
    if (slash == output_path)
        directory_length = 1;  // the file is in "/"
    std::uint64_t& state = name_state_;
    for (int attempt = 0; attempt < 100; ++attempt) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        char suffix[7];
        static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        for (int i = 0; i < 6; ++i)
            suffix[i] = letters[(state >> (6 * i)) % (sizeof letters - 1)];
        suffix[6] = '\0';
        if (bounded_format(temporary_name, path_buffer_size, "%.*s/.zorv%s", directory_length, directory, suffix) < 0)
            break;
        int fd = open_named(temporary_name);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            break;
    }
    temporary_name[0] = '\0';
    return -1;
}

// Makes the output of a member decoded ahead, registered before it is
// made: a new file at output_path, or (replacing) a new file of a name of
// its own beside it, into temporary_name. The descriptor, or -1.
int extraction_run::make_ahead_output(const char* output_path, bool replacing, char* temporary_name, int* slot) {
    member_pipeline& pipeline = *pipeline_;
    temporary_name[0] = '\0';
    auto open_registered = [&](const char* name) {
        pipeline.make_room_ahead();
        interrupts_held held;
        *slot = cleanup.register_ahead(name, false);
        int fd = ::open(name, new_file_flags, 0666);
        if (fd < 0) {
            int error = errno;
            cleanup.forget_ahead(*slot);
            errno = error;
        }
        return fd;
    };
    if (!replacing)
        return open_registered(output_path);
    return open_beside(output_path, temporary_name, open_registered);
}

// Makes the member's output and hands its data to the workers; `here` when
// this member is better extracted on this thread, as on one thread.
ahead_outcome extraction_run::extract_ahead(const member_header& header, int method, const char* output_path,
                                            bool root) {
    if (!decodes_ahead(header, method))
        return ahead_outcome::here;
    struct stat status;
    bool replacing = ::lstat(output_path, &status) == 0;
    if (replacing && !S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) {
        decode_here();  // something else in the way: as on one thread
        return ahead_outcome::here;
    }
    char temporary_name[path_buffer_size];
    int slot = -1;
    int fd = make_ahead_output(output_path, replacing, temporary_name, &slot);
    int open_error = errno;
    if (fd < 0 && make_parent_directories(output_path) == 1) {
        fd = make_ahead_output(output_path, replacing, temporary_name, &slot);
        open_error = errno;
    }
    if (fd < 0 && (open_error == EMFILE || open_error == ENFILE) && pipeline_->pending()) {
        // The members pending hold the descriptors: they finish first.
        decode_here();
        return ahead_outcome::here;
    }
    if (fd < 0) {
        report_error("Cannot extract a file \"%s\": %s", output_path, std::strerror(open_error));
        return ahead_outcome::refused;
    }
    pipeline_->emplace<extracted_member_entry>(*this, header, method, output_path, fd, temporary_name, slot, root);
    return ahead_outcome::submitted;
}

// Starts the workers for the archive being walked, when there are to be
// more threads than one and the members can be decoded from their offsets:
// the archive is a file, and what the run shows of each member is its
// progress line and its messages (a run with records tells each member in
// turn, as it is handled). The walk then reads the headers through a stream
// of its own that reads by position with a small buffer, so that passing
// over a member's data costs neither a copy nor a system call. The run's
// threads are the main thread, from three on one that reads the headers
// ahead, and workers: both serial threads are busy with every member, and a
// worker more would only take turns with them.
std::unique_ptr<member_pipeline> extraction_run::start_pipeline(archive_walk& walk) {
    if (settings.json_output || run_.records != nullptr || settings.print_to_stdout || settings.no_execute ||
        settings.dump_lzss)
        return nullptr;
    int threads = run_threads(settings);
    struct stat status;
    int fd = ::fileno(walk.stream);
    if (threads <= 1 || fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return nullptr;
    off_t position = ::ftello(walk.stream);
    if (position < 0)
        return nullptr;
    auto walk_reader = std::make_unique<pread_stream>(fd, walk_buffer_size);
    if (walk_reader->stream() == nullptr)
        return nullptr;
    member_pipeline::setup how;
    bool headers_ahead = threads >= 3;
    how.workers = headers_ahead ? threads - 2 : threads - 1;
    how.archive_fd = fd;
    how.coding = coding_options_of(settings);
    how.quiet = settings.quiet != 0;
    how.names_only = settings.quiet_level == 1;
    how.entries_hold_descriptors = !settings.test_only;
    how.makes_files_ahead = !settings.test_only;
    std::unique_ptr<member_pipeline> pipeline = member_pipeline::start(run_, how);
    if (pipeline == nullptr)
        return nullptr;  // the run goes on one thread
    if (!settings.test_only)
        install_interrupt_handler();  // files are being written from here to the end
    pipeline_ = pipeline.get();
    archive_size_ = static_cast<std::int64_t>(status.st_size);
    walk_stream_ = walk.stream;
    walk.stream = walk_reader->at(static_cast<std::int64_t>(position));
    walk_reader_ = std::move(walk_reader);
    if (!headers_ahead)
        return pipeline;
    std::unique_ptr<header_prefetch> prefetch(
        new (std::nothrow) header_prefetch(fd, static_cast<std::int64_t>(position), archive_size_,
                                           header_reading_of(settings, run_.out), name_encodings_of(settings)));
    if (prefetch != nullptr && prefetch->running()) {
        prefetch_ = std::move(prefetch);
        pipeline->stop_also([this] { prefetch_.reset(); });
    }
    return pipeline;
}

// Stops the workers and gives the walk its own stream back, without
// finishing what is pending: the end of stop_pipeline, and what is left to
// do when a run ends early.
void extraction_run::release_pipeline(std::unique_ptr<member_pipeline>& pipeline, archive_walk& walk) {
    if (pipeline == nullptr)
        return;
    pipeline.reset();  // the headers' thread stops with it
    prefetch_.reset();
    pipeline_ = nullptr;
    walk_reader_.reset();
    walk.stream = walk_stream_;
    if (!settings.test_only)
        restore_default_signals();
}

void extraction_run::stop_pipeline(std::unique_ptr<member_pipeline>& pipeline, archive_walk& walk) {
    if (pipeline == nullptr)
        return;
    pipeline->drain();
    release_pipeline(pipeline, walk);
}

// Releases the pipeline of a walk that ends before stop_pipeline, by a
// run_ended that unwinds (the engine called as a library), so that no
// thread of the run outlives it.
struct extraction_run::pipeline_release {
    extraction_run& extraction;
    std::unique_ptr<member_pipeline>& pipeline;
    archive_walk& walk;
    ~pipeline_release() { extraction.release_pipeline(pipeline, walk); }
};

// Writes one file member. Returns true when the file was written (the
// attributes are then applied, by the member's own finish when it was
// handed to the workers, or here, before the file is closed, unless it is
// the extraction root: *attributes_later).
bool extraction_run::write_file_member(std::FILE* archive, const member_header& header, int method,
                                       const char* output_path, std::int64_t* consumed, bool root,
                                       bool* attributes_later) {
    if (pipeline_ == nullptr && !skip_existing_ && !settings.no_execute) {
        // The usual case first: a name that nothing holds is taken as a new
        // file at once, which is all that the overwrite decision would have
        // found out about it.
        install_interrupt_handler();
        register_partial_output(output_path);
        if (std::FILE* output = create_new_output_file(output_path)) {
            *attributes_later = !root;
            return write_member_data(archive, header, method, output_path, consumed, !root, output);
        }
        clear_partial_output();
        restore_default_signals();
    }
    if (!may_write(output_path, false))
        return false;
    if (settings.no_execute) {
        note_outcome(member_outcome::not_extracted);
        return false;
    }
    if (pipeline_ != nullptr) {
        switch (extract_ahead(header, method, output_path, root)) {
        case ahead_outcome::submitted:
            *attributes_later = true;
            return true;
        case ahead_outcome::refused:
            return false;
        case ahead_outcome::here:
            break;
        }
    }

    *attributes_later = !root;
    return write_member_data(archive, header, method, output_path, consumed, !root);
}

void extraction_run::print_or_test_member(std::FILE* archive, const member_header& header, int method,
                                          const char* output_path, std::int64_t* consumed) {
    if (settings.no_execute) {
        if (!settings.json_output)
            print_shown(settings.test_only ? "VERIFY " : "EXTRACT ", output_path, "\n");
        note_outcome(member_outcome::not_tested);
        return;
    }
    if (settings.test_only && decodes_ahead(header, method)) {
        pipeline_->emplace<tested_member_entry>(*this, header, method, output_path);
        return;
    }
    test_member_data(archive, header, method, output_path, consumed);
}

member_result extraction_run::extract_member(std::FILE* archive, const member_header& header,
                                             std::int64_t* consumed) {
    char output_path[path_buffer_size];
    const char* relative = relative_name(header);
    build_output_path(relative, output_path);
    if (run_.records != nullptr)
        run_.records->member_path(output_path);
    bool root = is_extraction_root(relative);

    int method = method_index(header.method);
    bool no_data = method == method_lhd;
    bool attributes_later = false;
    if (!no_data && !can_decode_method(method)) {
        note_outcome(member_outcome::unknown_method);
        report_error("Unknown method \"%.*s\"; \"%s\" will be skipped ...", 5, header.method, output_path);
        return member_result::skipped;
    }

    std::uint16_t type = file_type(header);
    bool directory_or_link = no_data || type == type_directory || type == type_symlink;
    if (!directory_or_link && type != type_regular && !settings.force_overwrite) {
        // Whatever exists at the output path is left as it is.
        note_outcome(member_outcome::unknown_type);
        report_error("Unknown file type: \"%s\". use `f' option to force extract.", output_path);
        return member_result::skipped;
    }

    if (directory_or_link) {
        // Nothing is made, so nothing gets attributes either.
        if (settings.ignore_directory || settings.test_only || settings.print_to_stdout) {
            if (settings.ignore_directory && !settings.test_only)
                note_outcome(member_outcome::not_extracted);
            return member_result::skipped;
        }
        if (settings.no_execute) {
            if (!settings.quiet)
                print_shown("EXTRACT ", output_path, " (directory)\n");
            note_outcome(member_outcome::not_extracted);
            return member_result::skipped;
        }
        if (type == type_symlink) {
            if (!make_symbolic_link(header, output_path))
                return member_result::skipped;
        } else {
            if (make_parent_directories(output_path) == 0) {
                note_outcome(member_outcome::failed);
                return member_result::skipped;
            }
            if (no_data && !root)
                directories_.add(header, output_path);
        }
    } else if (settings.test_only || settings.print_to_stdout) {
        print_or_test_member(archive, header, method, output_path, consumed);
        return member_result::skipped;
    } else if (!write_file_member(archive, header, method, output_path, consumed, root, &attributes_later)) {
        return member_result::skipped;
    }

    if (type != type_directory && !root && !attributes_later)
        restore_member_attributes(output_path, header);
    note_outcome(member_outcome::extracted);
    return member_result::done;
}

// Leaves the stream at the next header, whatever part of the member's data
// the decoder read.
void extraction_run::move_to_next_header(std::FILE* archive, const member_header& header,
                                         std::int64_t data_position, std::int64_t consumed) {
    if (consumed == header.packed_size)
        return;
    // A size beyond any offset (from a 64-bit record) ends past the end too.
    if (header.packed_size < 0 || (data_position >= 0 && header.packed_size > INT64_MAX - data_position))
        fail_at_end_inside_member(run_, header.name);
    if (data_position >= 0) {
        // A seek past the end of a file succeeds, but leaves the rest of the
        // archive missing, as the end of a pipe does. With threads the walk
        // reads the file by position, through a stream that has no
        // descriptor of its own, and knows its length; so does the caller
        // of a stream it opened.
        std::int64_t target = data_position + header.packed_size;
        std::int64_t size = -1;
        struct stat status;
        if (pipeline_ != nullptr)
            size = archive_size_;
        else if (::fstat(::fileno(archive), &status) == 0 && S_ISREG(status.st_mode))
            size = static_cast<std::int64_t>(status.st_size);
        else
            size = known_size_;
        if (size >= 0 && target > size)
            fail_at_end_inside_member(run_, header.name);
        if (pipeline_ != nullptr) {
            off_t at = ::ftello(archive);
            if (at >= 0 && walk_reader_->skip_buffered(target - static_cast<std::int64_t>(at)))
                return;
        }
        errno = 0;
        if (::fseeko(archive, static_cast<off_t>(target), SEEK_SET) == 0)
            return;
        // A stream over the input that runs out on the way says so with no
        // error of the system.
        if (errno == 0)
            fail_at_end_inside_member(run_, header.name);
        report_fatal("Cannot seek to next header position from \"%s\"", header.name);
    }
    char buffer[4096];
    for (std::int64_t left = header.packed_size - consumed; left > 0;) {
        std::size_t n = left < static_cast<std::int64_t>(sizeof buffer) ? static_cast<std::size_t>(left)
                                                                        : sizeof buffer;
        errno = 0;
        std::size_t got = std::fread(buffer, 1, n, archive);
        left -= static_cast<std::int64_t>(got);
        if (got == n)
            continue;
        if (!std::ferror(archive))
            fail_at_end_inside_member(run_, header.name);
        report_fatal("Cannot seek to next header position from \"%s\"", header.name);
    }
}

// The member steps for every header of one archive.
void extraction_run::extract_members(archive_walk& walk) {
    member_header read_here;
    // The header read ahead, used in place and given back with the next.
    std::unique_ptr<header_prefetch::fetched> fetched;
    for (;;) {
        std::int64_t data_position;
        bool past_the_end = false;
        const member_header* current = &read_here;
        if (prefetch_ != nullptr) {
            // The header as the walk would have read it here, with its
            // reports.
            fetched = prefetch_->next(std::move(fetched));
            if (fetched == nullptr) {
                if (!prefetch_->gave_up())
                    break;
                // The headers' thread found no memory to go on: the walk
                // reads the rest of them itself, from where it stopped.
                std::int64_t resume_at = prefetch_->resume_at();
                prefetch_.reset();
                walk.stream = walk_reader_->at(resume_at);
                walk.next_offset = resume_at;
                continue;
            }
            fetched->reports.replay(run_.reports);
            if (fetched->status != 1)
                break;
            current = &fetched->header;
            data_position = fetched->data_position;
            past_the_end = fetched->past_the_end;
        } else {
            if (next_member_header(walk, &read_here) != 1)
                break;
            data_position = static_cast<std::int64_t>(::ftello(walk.stream));
        }
        const member_header& header = *current;
        std::int64_t consumed = 0;
        // Selected members of an archive passed over still count as found.
        if (selection_.selects(header.name) && !skip_archive_) {
            data_position_ = data_position;
            settle_pending_renames(header);
            if (run_.records != nullptr)
                run_.records->begin_member(header, walk.header_offset);
            extract_member(walk.stream, header, &consumed);
            if (run_.records != nullptr)
                run_.records->end_member();
        }
        if (prefetch_ == nullptr) {
            move_to_next_header(walk.stream, header, data_position, consumed);
        } else if (past_the_end && consumed != header.packed_size) {
            fail_at_end_inside_member(run_, header.name);
        }
    }
}

// One archive found by a scan. t tests it under its heading; x, e and p take
// its members into its own directory, which must not be anything but a
// directory of this run's making or a real one (never a link to elsewhere).
void extraction_run::extract_scanned_archive(archive_walk& walk) {
    if (run_.records != nullptr)
        run_.records->begin_archive(walk.start_offset);
    if (!settings.json_output && settings.test_only)
        print_scanned_archive_heading(walk);

    char directory[path_buffer_size];
    skip_archive_ = false;
    if (!settings.test_only) {
        if (!scanned_archive_directory(settings, directory, sizeof directory, walk.start_offset)) {
            report_error("Possible symlink traversal hack attempt in %s", directory);
            abort_run(1);
        }
        struct stat status;
        if (::lstat(directory, &status) == 0 && !S_ISDIR(status.st_mode)) {
            report_error("\"%s\" already exists (not a directory); the archive at offset %lld is skipped",
                         directory, static_cast<long long>(walk.start_offset));
            skip_archive_ = true;
        }
        target_directory_ = directory;
    }
    extract_members(walk);
    restore_deferred_directories();
    target_directory_ = settings.extract_directory;
    skip_archive_ = false;
    if (run_.records != nullptr)
        run_.records->end_archive(walk.end_offset);
}

// The archive is read in blocks of 64 KiB instead of the file system's
// 4 KiB when t or p reads every member's data in turn, from a file: a
// sixteenth of the system calls over many small members. A run that skips
// members, or x, which may skip those it keeps, seeks past data, and each
// seek would fill a larger block.
constexpr std::size_t archive_read_buffer_size = 64 * 1024;

std::unique_ptr<char[]> extraction_run::buffer_archive_reads(std::FILE* archive) {
    struct stat status;
    if (!(settings.test_only || settings.print_to_stdout) || settings.file_count != 0 ||
        settings.exclude_patterns != nullptr || settings.scan_archives || ::fstat(::fileno(archive), &status) != 0 ||
        !S_ISREG(status.st_mode))
        return nullptr;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[archive_read_buffer_size]);
    if (buffer != nullptr && std::setvbuf(archive, buffer.get(), _IOFBF, archive_read_buffer_size) != 0)
        buffer.reset();
    return buffer;
}

// What every run takes before its first member: its target and its decoder.
void extraction_run::start_run() {
    target_directory_ = settings.extract_directory;
    skip_archive_ = false;
    decoder_ = create_decoder_context();
    if (decoder_ == nullptr)
        report_fatal("Not enough memory");
    apply_run_settings(common(*decoder_));
}

// The members of an archive from its first header, with the workers when
// the run has them.
void extraction_run::extract_walk(const archive_start& start) {
    archive_walk walk = start_walk(run_, start, reader_);
    if (run_.records != nullptr)
        run_.records->begin_archive(walk.start_offset);
    std::unique_ptr<member_pipeline> pipeline = start_pipeline(walk);
    pipeline_release release{*this, pipeline, walk};
    extract_members(walk);
    stop_pipeline(pipeline, walk);
}

// At the end of the run: the names that selected nothing.
void extraction_run::end_run() {
    selection_.report_unmatched();
    if (run_.records != nullptr)
        run_.records->unmatched_names(selection_.unmatched());
}

void extraction_run::extract_named_archive(archive_locator& locator) {
    // The buffer outlives the stream it buffers, which is closed first.
    std::unique_ptr<char[]> archive_buffer;
    stream_ptr archive(locator.open_for_reading());
    if (!archive)
        report_fatal("Cannot open archive file \"%s\"", settings.archive_name);
    archive_buffer = buffer_archive_reads(archive.get());
    start_run();
    if (settings.scan_archives) {
        if (scan_for_archives(run_, archive.get(), reader_,
                              [this](archive_walk& walk) { extract_scanned_archive(walk); }) == 0)
            report_error("No archive found in \"%s\"", settings.archive_name);
        archive.reset();
    } else {
        archive_start start = locator.seek_start(archive.get());
        // A pipe's first bytes are read again through a stream of their own.
        stream_ptr reread(start.stream != archive.get() ? start.stream : nullptr);
        extract_walk(start);
        reread.reset();
        archive.reset();
        restore_deferred_directories();
    }
    end_run();
}

void extraction_run::extract_opened_archive(const archive_start& start, std::int64_t size) {
    known_size_ = size;
    start_run();
    extract_walk(start);
    restore_deferred_directories();
    end_run();
}

int extraction_run::make_parent_directories(const char* path) {
    char directory[path_buffer_size];
    bounded_copy(directory, path, sizeof directory);
    char* slash = std::strrchr(directory, '/');
    if (!slash || slash == directory) {
        report_message("invalid path name \"%s\"", path);
        return 0;
    }
    *slash = '\0';
    // Quietly the directory is made first and looked at only when it was
    // there already: one system call for each new one. The verbose run
    // looks first, to say which ones it makes.
    struct stat status;
    if (settings.verbose < 1) {
        if (::mkdir(directory, 0777) == 0) {
            note_made(directory, true);
            return 1;
        }
        if (errno == EEXIST && ::lstat(directory, &status) == 0 && S_ISDIR(status.st_mode))
            return 1;
    } else {
        if (::lstat(directory, &status) == 0 && S_ISDIR(status.st_mode))
            return 1;
        report_message("Making directory \"%s\".", directory);
        if (::mkdir(directory, 0777) == 0) {
            note_made(directory, true);
            return 1;
        }
    }
    // Its parents are made, and it is tried once more. A directory at the
    // top has none: when it cannot be made (a file in its place, say), that
    // is its own failure.
    const char* parent_slash = std::strrchr(directory, '/');
    if (parent_slash != nullptr && parent_slash != directory) {
        if (make_parent_directories(directory) == 0)
            return 0;
        if (::mkdir(directory, 0777) == 0) {
            note_made(directory, true);
            return 1;
        }
    }
    report_error("Cannot make directory \"%s\": %s", directory, std::strerror(errno));
    return 0;
}

// With --json the run's output holds the document alone, and no question
// is asked: an existing file is kept unless f is given, as when the host
// has no one to ask.
int extraction_run::confirm_overwrite(const char* path) {
    struct stat status;
    if (::lstat(path, &status) != 0) {
        if (settings.no_execute && !settings.json_output)
            print_shown("EXTRACT ", path, "\n");
        return 1;
    }
    if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) {
        note_outcome(member_outcome::not_a_file);
        report_error("\"%s\" already exists (not a file)", path);
        return 0;
    }
    if (settings.no_execute) {
        if (!settings.json_output)
            print_shown("EXTRACT ", path, " but file is exist.\n");
        note_outcome(member_outcome::not_extracted);
        return 0;
    }
    if (settings.force_overwrite)
        return 1;
    int answer = -1;
    if (!settings.json_output && run_.host.can_ask()) {
        // The question comes after the lines of every member before.
        if (pipeline_ != nullptr)
            pipeline_->drain();
        answer = run_.host.ask("OverWrite ?(Yes/[No]/All/Skip)", path, "YyNnAaSs\n");
    }
    switch (answer) {
    case -1:
        report_warning("skip to extract %s.", path);
        note_outcome(member_outcome::skipped_existing);
        return 0;
    case 0: case 1:
        return 1;
    case 4: case 5:
        settings.force_overwrite = 1;
        return 1;
    case 6: case 7:
        skip_existing_ = true;
        return 1;
    default:
        note_outcome(member_outcome::skipped_existing);
        return 0;
    }
}

}  // namespace

void extract_archive(run_context& run, archive_locator& archive) {
    extraction_run extraction(run);
    extraction.extract_named_archive(archive);
}

void extract_archive(run_context& run, const archive_start& start, std::int64_t size) {
    extraction_run extraction(run);
    extraction.extract_opened_archive(start, size);
}

}  // namespace zorv
