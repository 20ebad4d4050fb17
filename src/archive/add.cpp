#include "archive/add.h"

#include <fcntl.h>
#include <libgen.h>
#if ZORV_HAVE_STDIO_EXT_FPURGE
#include <stdio_ext.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/gather.h"
#include "archive/member_pipeline.h"
#include "archive/new_archive.h"
#include "base/terminal_text.h"
#include "codec/progress.h"

namespace zorv {

namespace {

// What a stored file was when it was looked at to be read, by stored_paths
// index: a move removes it only if it is still that file, unchanged.
struct file_identity {
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec modified;
    struct timespec changed;
};

file_identity identity_of(const struct stat& status) {
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

bool same_identity(const file_identity& a, const file_identity& b) {
    auto same_time = [](const struct timespec& x, const struct timespec& y) {
        return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.device == b.device && a.inode == b.inode && a.size == b.size && same_time(a.modified, b.modified) &&
           same_time(a.changed, b.changed);
}

// The merge also holds for old archives whose members are out of order or
// repeated (as those of other archivers often are): every old member of a
// new member's name goes, wherever it stands, and the rest keep their order.
// An old member met after the new one is passed over. One copied before it
// (the names of new members need not rise: a directory's tree is written
// before a name such as "dir.c") is cut out of the temporary archive at its
// end. With u, an old member at least as new as the file stays instead, and
// the new member is cut if it was written already.
// Members are known by the piece of the temporary archive they are: where
// it starts, and for a new member how long it is. A piece is known once
// written, which for members coded on other threads is in their turn.
struct archive_piece {
    std::int64_t start = -1;
    std::int64_t length = -1;
};

// Whether a new member coded on another thread came to nothing in its turn
// (its file could not be read whole): the old members of its name that it
// was to replace then stay. Read and written by the main thread alone.
struct member_fate {
    bool failed = false;
};
using fate_ptr = std::shared_ptr<member_fate>;

struct written_member {
    int piece;
    std::int64_t modified_time;
    int stored_index;  // in stored_paths
    fate_ptr fate;     // with threads; null when the member is written already
};

// An old member copied already that a new member of its name cuts out.
struct member_cut {
    int piece;
    std::int64_t length;  // -1: the piece's
    fate_ptr fate;        // the new member's, with threads: no cut if it fails
};

struct copied_member {
    std::uint64_t name_hash;
    int piece;
    bool cut;
};

struct merge_state {
    std::unordered_map<std::string, written_member> written;  // the new members by name
    std::deque<copied_member> copied;                         // the old members copied, in order
    std::vector<archive_piece> pieces;                        // of the members noted
    std::string greatest_name;                                // of the new members written
    std::vector<member_cut> cut;                              // what goes
    std::vector<int> unstored;                                // stored_paths indices of new members cut
    std::FILE* reader = nullptr;                              // the temporary archive, to read back
};

// With --threads above 1: the members' data is coded by the pipeline's
// workers, and the old members are copied in their turn from a descriptor
// of the old archive of their own.
struct parallel_adding {
    member_pipeline* pipeline;
    std::FILE* temp;
    int old_fd;
};

std::uint64_t name_hash(const char* name) {
    std::uint64_t hash = 0xcbf29ce484222325u;  // FNV-1a
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; ++p)
        hash = (hash ^ *p) * 0x100000001b3u;
    return hash;
}

// Whether a member name, taken as a path to update, stays inside the
// current directory: not absolute, and without a ".." component.
bool stays_inside(const char* name) {
    if (name[0] == '/')
        return false;
    for (const char* p = name; *p != '\0';) {
        const char* end = std::strchr(p, '/');
        std::size_t length = end == nullptr ? std::strlen(p) : static_cast<std::size_t>(end - p);
        if (length == 2 && p[0] == '.' && p[1] == '.')
            return false;
        if (end == nullptr)
            break;
        p = end + 1;
    }
    return true;
}

// The file being added: a stream on one thread; with threads, a descriptor
// that the member's worker reads through a stream of its own (the main
// thread then keeps no stream per pending file, each of which would make
// closing the others slower).
struct member_input {
    std::FILE* stream = nullptr;
    int fd = -1;

    member_input() = default;
    member_input(const member_input&) = delete;
    member_input& operator=(const member_input&) = delete;
    ~member_input() { close(); }

    bool is_open() const { return stream != nullptr || fd >= 0; }
    void close() {
        if (stream != nullptr)
            std::fclose(stream);
        stream = nullptr;
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// Frees a name_array (gather.h) when it goes.
struct name_array_free {
    void operator()(char** array) const { free_name_array(array); }
};
using name_array_ptr = std::unique_ptr<char*, name_array_free>;

// One run of a, u, m or c: the rewrite of the archive, the files gathered,
// the new members written and what the merge with the old members knows of
// them. Owned by add_files while the run lasts; what it holds goes with it,
// however the run ends.
class adding_run final : public new_member_writer {
public:
    adding_run(run_context& run, archive_locator& archive);
    ~adding_run() override;

    void add();

private:
    class member_start;
    class plain_member_entry;
    class coded_member_entry;
    class old_copy_entry;

    int new_piece();
    bool merging_by_name() const;
    void copy_and_note(std::FILE* old, std::FILE* temp, std::int64_t start, const member_header& member);
    void carry_over(std::FILE* old, std::FILE* temp, std::int64_t start, const member_header& member);
    bool replaces_earlier_copies(std::FILE* temp, const member_header& header, std::vector<member_cut>* cuts);
    void apply_cuts(std::vector<member_cut>& cuts, const fate_ptr& fate);
    void cut_members_out(std::FILE* temp);
    bool is_path_excluded(const char* path) const;
    bool report_file_read(const char* path, const file_read& read);
    bool writes_member(const member_input& input) const;
    void rewind_temporary_archive(std::FILE* temp, std::int64_t start);
    void note_piece(int piece, std::int64_t start, std::FILE* temp);
    void queue_old_copy(std::FILE* old, std::int64_t start, const member_header& member, int piece,
                        fate_ptr only_if_failed = nullptr);
    bool write_new_member(member_input& input, std::FILE* temp, member_header* header, const char* path,
                          const struct stat& looked, const stored_path* prepared, fate_ptr* fate);
    bool refused_for_move(const char* path, bool name_whole, const stored_path& stored);
    void add_path(const char* path, std::FILE* temp);
    void gather_member_paths(std::FILE* old);
    void remove_stored_paths();
    // The buffer of the old members copied in their turn.
    std::uint8_t* copy_block();

    archive_rebuild rebuild_;
    file_gathering gathering_;
    header_reader reader;  // of the old archive and the temporary one
    // The names given, in the settings while the run lasts; the caller's
    // come back as it ends.
    int caller_file_count_;
    char** caller_file_names_;
    std::vector<char*> names_given_;
    name_array_ptr gathered_names_;  // an update's names, from the old members
    // The old archive, read as the new members are merged into it.
    std::FILE* old_ = nullptr;
    // The paths whose members this run wrote, in the order written: after a
    // move only these are removed, so that nothing the archive lacks is lost.
    path_list stored_paths;
    std::vector<file_identity> stored_identities;  // by stored_paths index
    merge_state merge;
    parallel_adding adding = {nullptr, nullptr, -1};
    std::unique_ptr<std::uint8_t, block_release> copy_block_;
};

int adding_run::new_piece() {
    merge.pieces.emplace_back();
    return static_cast<int>(merge.pieces.size() - 1);
}

bool adding_run::merging_by_name() const { return !settings.no_sort && !settings.no_execute; }

// Copies the old member just read, noting where it went.
void adding_run::copy_and_note(std::FILE* old, std::FILE* temp, std::int64_t start, const member_header& member) {
    int piece = -1;
    if (merging_by_name()) {
        piece = new_piece();
        merge.copied.push_back({name_hash(member.name), piece, false});
    }
    if (adding.pipeline != nullptr) {
        queue_old_copy(old, start, member, piece);
        return;
    }
    if (piece >= 0)
        merge.pieces[static_cast<std::size_t>(piece)].start = ::ftello(temp);
    rebuild_.copy_old_member(old, temp, start, member);
}

// Carries an old member over unless a new member of its name was written.
void adding_run::carry_over(std::FILE* old, std::FILE* temp, std::int64_t start, const member_header& member) {
    if (!merging_by_name()) {
        if (adding.pipeline != nullptr)
            queue_old_copy(old, start, member, -1);
        else
            rebuild_.carry_over_old_member(old, temp, start, member);
        return;
    }
    auto found = merge.written.find(member.name);
    if (found != merge.written.end()) {
        if (!settings.update_only || member.modified_time < found->second.modified_time) {
            // A new member still to be written on another thread: the old
            // one stays if the new one fails.
            if (found->second.fate != nullptr)
                queue_old_copy(old, start, member, -1, found->second.fate);
            else
                rebuild_.skip_member_data(old, member);
            return;
        }
        // As new as the file: the old member stays, the new one goes.
        merge.cut.push_back({found->second.piece, -1, nullptr});
        merge.unstored.push_back(found->second.stored_index);
        merge.written.erase(found);
    }
    copy_and_note(old, temp, start, member);
}

// Before a new member is written: the old members of its name copied
// already are to be cut (into *cuts, which apply_cuts applies once the
// member is written), unless (with u) one of them is at least as new as the
// file, which then stays and the new member is not written (false).
bool adding_run::replaces_earlier_copies(std::FILE* temp, const member_header& header, std::vector<member_cut>* cuts) {
    if (!merging_by_name() || merge.greatest_name.empty() ||
        std::strcmp(header.name, merge.greatest_name.c_str()) > 0)
        return true;  // every name copied so far is smaller
    std::uint64_t hash = name_hash(header.name);
    std::vector<copied_member*> same;
    std::vector<std::int64_t> lengths;
    bool stays = false;
    bool flushed = false;
    for (copied_member& copy : merge.copied) {
        if (copy.name_hash != hash || copy.cut)
            continue;
        // Read back, to be sure of the name: once every member before it is
        // in the temporary archive.
        if (adding.pipeline != nullptr)
            adding.pipeline->drain();
        if (!flushed && std::fflush(temp) != 0)
            report_fatal("Cannot write to temporary file");
        flushed = true;
        if (merge.reader == nullptr && (merge.reader = std::fopen(cleanup.temporary_archive_name, "rb")) == nullptr)
            report_fatal("Cannot open temporary file \"%s\"", cleanup.temporary_archive_name);
        member_header earlier;
        if (::fseeko(merge.reader, merge.pieces[static_cast<std::size_t>(copy.piece)].start, SEEK_SET) != 0 ||
            !read_member_header(reader, merge.reader, &earlier))
            report_fatal("Cannot read temporary file \"%s\"", cleanup.temporary_archive_name);
        if (std::strcmp(earlier.name, header.name) != 0)
            continue;
        same.push_back(&copy);
        lengths.push_back(static_cast<std::int64_t>(earlier.header_size) + earlier.packed_size);
        stays = stays || (settings.update_only && earlier.modified_time >= header.modified_time);
    }
    if (stays)
        return false;
    for (std::size_t i = 0; i < same.size(); ++i)
        cuts->push_back({same[i]->piece, lengths[i], nullptr});
    return true;
}

// The cuts of a new member that is written (or, with threads, whose fate
// says whether it was).
void adding_run::apply_cuts(std::vector<member_cut>& cuts, const fate_ptr& fate) {
    for (member_cut& cut : cuts) {
        for (copied_member& copy : merge.copied)
            if (copy.piece == cut.piece)
                copy.cut = true;
        cut.fate = fate;
        merge.cut.push_back(cut);
    }
}

// Moves what follows each cut member down over it and shortens the
// temporary archive, which is then positioned at its new end.
void adding_run::cut_members_out(std::FILE* temp) {
    if (merge.reader != nullptr)
        std::fclose(merge.reader);
    merge.reader = nullptr;
    if (merge.cut.empty())
        return;
    std::vector<std::pair<std::int64_t, std::int64_t>> cut;
    for (const member_cut& each : merge.cut) {
        if (each.fate != nullptr && each.fate->failed)
            continue;  // the new member failed: the old one stays
        const archive_piece& where = merge.pieces[static_cast<std::size_t>(each.piece)];
        cut.emplace_back(where.start, each.length < 0 ? where.length : each.length);
    }
    if (cut.empty())
        return;
    std::sort(cut.begin(), cut.end());
    off_t end = ::ftello(temp);
    if (end < 0 || std::fflush(temp) != 0)
        report_fatal("Cannot write to temporary file");
    int fd = cleanup.temporary_archive_fd;
    std::int64_t to = cut[0].first;
    std::uint8_t* buffer = copy_block();
    constexpr std::size_t buffer_size = member_pipeline::data_block_size;
    for (std::size_t i = 0; i < cut.size(); ++i) {
        std::int64_t from = cut[i].first + cut[i].second;
        std::int64_t until = i + 1 < cut.size() ? cut[i + 1].first : static_cast<std::int64_t>(end);
        while (from < until) {
            std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(until - from, buffer_size));
            ssize_t got = ::pread(fd, buffer, n, from);
            if (got <= 0 || ::pwrite(fd, buffer, static_cast<std::size_t>(got), to) != got)
                report_fatal("Cannot write to temporary file");
            from += got;
            to += got;
        }
    }
    if (::ftruncate(fd, to) != 0 || ::fseeko(temp, to, SEEK_SET) != 0)
        report_fatal("Cannot write to temporary file");
}

// Whether the last component of a path matches an exclude pattern.
bool adding_run::is_path_excluded(const char* path) const {
    char copy[path_buffer_size];
    bounded_copy(copy, path, sizeof copy);
    return is_excluded(settings, ::basename(copy));
}

}  // namespace

// ---------------------------------------------------------------- writing a new member

new_member_writer::new_member_writer(run_context& run, const header_writing& how)
    : run_part(run), writing(how), names(how.names, run.reports) {}

bool new_member_writer::cut_output(std::FILE*, std::int64_t length) {
    return ::ftruncate(cleanup.temporary_archive_fd, static_cast<off_t>(length)) == 0;
}

bool new_member_writer::look_at_file(const char* path, struct stat* status, int* fd) {
    *fd = -1;
    if (!settings.no_execute) {
        int opened = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (opened >= 0) {
            bool looked = ::fstat(opened, status) == 0;
            if (looked && S_ISREG(status->st_mode)) {
                *fd = opened;
                return true;
            }
            ::close(opened);
            if (looked && S_ISDIR(status->st_mode))
                return true;
        }
    }
    return ::lstat(path, status) == 0;
}

file_read new_member_writer::check_file_read(int fd, const struct stat& looked, std::int64_t read,
                                             const engine_failure& failure) {
    using outcome = file_read::outcome;
    if (failure.status == engine_status::read_failed)
        return {outcome::failed, failure.error_number};
    struct stat now;
    if (fd < 0 || ::fstat(fd, &now) != 0)
        return {};
    // In text mode the bytes taken are those after the conversion.
    if (now.st_size < looked.st_size || (!settings.text_mode && read < looked.st_size))
        return {outcome::failed, 0};
    if (!same_identity(identity_of(now), identity_of(looked)))
        return {outcome::changed, 0};
    return {};
}

void new_member_writer::drop_written_member(std::FILE* output, std::int64_t start) {
    if (std::fflush(output) != 0 || !cut_output(output, start) ||
        ::fseeko(output, static_cast<off_t>(start), SEEK_SET) != 0)
        report_fatal("Cannot write to temporary file");
}

off_t new_member_writer::begin_member(std::FILE* output, member_header* header, const stored_path& stored) {
    if (rewrite != nullptr)
        rewrite->raise_newest_member_time(*header);
    off_t header_start = ::ftello(output);
    write_member_header(output, header, stored, writing, run_.reports);
    if (is_symbolic_link(*header) && !settings.quiet) {
        print_shown("", header->name, " -> ");
        print_shown("", header->link_target, "\t- Symbolic Link\n");
    }
    return header_start;
}

off_t new_member_writer::end_stored_data(std::FILE* output, member_header* header) {
    if (std::fflush(output) != 0)
        report_fatal("Cannot write to temporary file");
    off_t data_end = ::ftello(output);
    if (!cut_output(output, data_end))
        report_error("cannot truncate archive");
    std::memcpy(header->method, "-lh0-", 5);
    return data_end;
}

void new_member_writer::end_member(std::FILE* output, member_header* header, const stored_path& stored,
                                   off_t header_start, off_t data_end, std::uint16_t crc, std::int64_t read,
                                   std::int64_t written) {
    header->data_crc = crc;
    header->original_size = read;
    header->packed_size = written;
    // Each seek flushes what is buffered: a failed one is a failed write.
    if (header_start < 0 || data_end < 0 || ::fseeko(output, header_start, SEEK_SET) != 0)
        report_fatal("Cannot write to temporary file");
    write_member_header(output, header, stored, writing, run_.reports);
    if (::fseeko(output, data_end, SEEK_SET) != 0)
        report_fatal("Cannot write to temporary file");
}

file_read new_member_writer::write_member(std::FILE* input, std::FILE* output, member_header* header,
                                          const stored_path& stored, const struct stat* looked) {
    off_t header_start = begin_member(output, header, stored);
    const int input_fd = input != nullptr ? ::fileno(input) : -1;
    // How the input was read: a file against how it was looked at; any
    // other input fails only when a read of it does.
    auto read_check = [&](std::int64_t read, const engine_failure& failure) {
        if (looked != nullptr)
            return check_file_read(input_fd, *looked, read, failure);
        if (failure.status == engine_status::read_failed)
            return file_read{file_read::outcome::failed, failure.error_number};
        return file_read{};
    };
    if (header->original_size == 0) {
        progress_close_ratio(common(*encoder).progress, header->name, "Frozen", 0);
        return read_check(0, {});
    }
    // A read that fails is the file's failure, reported by the caller; any
    // other ends the run.
    auto coded = [&](engine_status status) {
        if (status == engine_status::read_failed)
            return false;
        check_engine_status(status, common(*encoder));
        return true;
    };
    auto dropped = [&](const file_read& read) {
        drop_written_member(output, header_start);
        return read;
    };
    off_t input_start = ::ftello(input);
    off_t data_start = ::ftello(output);
    std::int64_t read = 0, written = 0;
    std::uint16_t crc = 0;
    if (!coded(encode_member(*encoder, input, output, header->original_size, &read, &written, header->name,
                             header->method, &crc)))
        return dropped(read_check(read, common(*encoder).failure));
    off_t data_end;
    if (written >= read) {
        if (::fseeko(input, input_start, SEEK_SET) != 0 || ::fseeko(output, data_start, SEEK_SET) != 0)
            report_fatal("cannot seek to store \"%s\"", header->name);
        if (!coded(store_member_data(*encoder, input, output, header->original_size, &read, &written, &crc)))
            return dropped(read_check(read, common(*encoder).failure));
        data_end = end_stored_data(output, header);
    } else {
        data_end = ::ftello(output);
    }
    end_member(output, header, stored, header_start, data_end, crc, read, written);
    file_read outcome = read_check(read, {});
    return outcome.how == file_read::outcome::failed ? dropped(outcome) : outcome;
}

namespace {

// Reports how a file was read; false when its member is not stored. Either
// way the run goes on with the next file, and ends with status 1.
bool adding_run::report_file_read(const char* path, const file_read& read) {
    switch (read.how) {
    case file_read::outcome::whole:
        return true;
    case file_read::outcome::changed:
        report_failing_warning("\"%s\": file changed as we read it", path);
        return true;
    case file_read::outcome::failed:
        if (read.error_number != 0)
            report_error("Cannot read file \"%s\": %s; not stored", path, std::strerror(read.error_number));
        else
            report_error("\"%s\" shrank while it was read; not stored", path);
        return false;
    }
    return true;
}

// Whether a member is written for what add_path found: generic archives
// hold no directory or link members, and a dry run writes nothing.
bool adding_run::writes_member(const member_input& input) const {
    return !settings.no_execute && (input.is_open() || !settings.generic_format);
}

// Before a member is written again after a fall-back: the temporary archive
// goes back to where its first try began, whatever of the try is still
// buffered dropped. The members before it stay whole: what is still to be
// written of them goes to the file first, and when it cannot, the archive
// would have a hole there, and the run ends instead.
void adding_run::rewind_temporary_archive(std::FILE* temp, std::int64_t start) {
    bool whole = rebuild_.keep_temporary_archive_before(temp, start);
#if ZORV_HAVE_STDIO_EXT_FPURGE
    ::__fpurge(temp);
#elif ZORV_HAVE_FPURGE
    ::fpurge(temp);
#else
    std::fflush(temp);  // written, then cut off below
#endif
    std::clearerr(temp);
    if (!whole || ::ftruncate(cleanup.temporary_archive_fd, static_cast<off_t>(start)) != 0 ||
        ::fseeko(temp, static_cast<off_t>(start), SEEK_SET) != 0)
        report_fatal("Cannot write to temporary file");
}

// The start of a member's first try in the temporary archive; on a second
// try (after a fall-back) the archive goes back there first.
class adding_run::member_start {
public:
    std::int64_t take(adding_run& owner, std::FILE* temp) {
        if (start_ >= 0)
            owner.rewind_temporary_archive(temp, start_);
        else
            start_ = ::ftello(temp);
        return start_;
    }

private:
    std::int64_t start_ = -1;
};

// Where a member written in its turn went in the temporary archive.
void adding_run::note_piece(int piece, std::int64_t start, std::FILE* temp) {
    if (piece < 0)
        return;
    archive_piece& where = merge.pieces[static_cast<std::size_t>(piece)];
    where.start = start;
    where.length = static_cast<std::int64_t>(::ftello(temp)) - start;
}

// A new member that needs no coding (a directory, a link, an empty file),
// written in its turn.
class adding_run::plain_member_entry final : public pipeline_entry {
public:
    plain_member_entry(adding_run& owner, std::FILE* temp, const member_header& header, const stored_path& stored,
                       int piece)
        : owner_(owner), temp_(temp), header_(header), stored_(stored), piece_(piece) {}

    void finish(member_pipeline&) override {
        std::int64_t start = start_.take(owner_, temp_);
        member_header header = header_;
        owner_.write_member(nullptr, temp_, &header, stored_, nullptr);
        owner_.note_piece(piece_, start, temp_);
    }

private:
    adding_run& owner_;
    std::FILE* temp_;
    member_header header_;
    stored_path stored_;
    int piece_;
    member_start start_;
};

// A new member whose file a worker compresses (or stores, when that does
// not pay) while the main thread goes on; the main thread writes its
// headers and data in its turn, from a copy of the header, which the
// worker only reads.
class adding_run::coded_member_entry final : public pipeline_entry {
public:
    // The file at path was looked at with `looked`; its path is the
    // stored_index-th of the stored paths; fate says in its turn whether
    // it was stored.
    coded_member_entry(adding_run& owner, std::FILE* temp, int input_fd, const member_header& header,
                       const stored_path& stored, int piece, const char* path, const struct stat& looked,
                       int stored_index, fate_ptr fate)
        : owner_(owner), temp_(temp), input_fd_(input_fd), header_(header), stored_(stored), piece_(piece), path_(path),
          looked_(looked), stored_index_(stored_index), fate_(std::move(fate)) {}
    ~coded_member_entry() override { close_input(); }

    bool has_work() const override { return true; }
    std::int64_t work_size() const override { return header_.original_size; }

    void work(pipeline_worker& worker) override {
        encoder_context* encoder = worker.encoder();
        std::FILE* input = encoder == nullptr ? nullptr : open_input();
        if (encoder == nullptr)
            failure_ = {engine_status::out_of_memory, ENOMEM, 0};
        else if (input == nullptr)
            failure_ = {engine_status::read_failed, errno, 0};
        else
            code(worker, *encoder, input);
        // Data that did not all reach the pipeline is never taken for the
        // member's, whatever the engine made of the failed write.
        if (failure_.status == engine_status::ok && worker.data_error() != 0)
            failure_ = {stored_data_ ? engine_status::copy_write_failed : engine_status::code_write_failed,
                        worker.data_error(), 0};
        // A stream of the file, or a read of it, that failed for want of
        // memory or descriptors tells nothing of the file: what the workers
        // hold may be what is missing.
        if (failure_.status == engine_status::read_failed && is_resource_shortage(failure_.error_number))
            fall_short();
        else if (failure_.status == engine_status::ok || failure_.status == engine_status::read_failed)
            read_check_ = owner_.check_file_read(input_fd_, looked_, read_, failure_);
        if (input != nullptr)
            std::fclose(input);
    }

    void finish(member_pipeline& pipeline) override {
        if (pipeline.fallen_back()) {
            write_here(pipeline);
            return;
        }
        std::int64_t start = start_.take(owner_, temp_);
        member_header header = header_;
        // A file coded by now has its final header written at once, without
        // the seek back over its data to write it again.
        bool final_header = work_done() && failure_.status == engine_status::ok && !seek_failed_;
        if (final_header)
            settle_header(&header);
        off_t header_start = owner_.begin_member(temp_, &header, stored_);
        off_t data_start = ::ftello(temp_);
        bool after_rewind = false;
        pipeline.follow(*this, [&](const data_piece& piece) {
            // A failed write is reported as the engine reports its own: the
            // compressed data's, or the stored copy's.
            engine_failure write_failure{after_rewind ? engine_status::copy_write_failed
                                                      : engine_status::code_write_failed,
                                         0, 0};
            switch (piece.what) {
            case data_piece::kind::memory:
                errno = 0;
                if (std::fwrite(piece.block, 1, piece.length, temp_) != piece.length) {
                    write_failure.error_number = errno;
                    owner_.report_engine_failure(write_failure);
                }
                break;
            case data_piece::kind::spilled: {
                bool read_failed = false;
                if (!pipeline.copy_spilled(piece, temp_, &read_failed)) {
                    if (read_failed)
                        owner_.report_fatal("Cannot read temporary file");
                    write_failure.error_number = errno;
                    owner_.report_engine_failure(write_failure);
                }
                break;
            }
            case data_piece::kind::filler: {
                static const std::uint8_t zeros[64 * 1024] = {};
                for (std::size_t done = 0; done < piece.length;) {
                    std::size_t n = std::min(piece.length - done, sizeof zeros);
                    errno = 0;
                    if (std::fwrite(zeros, 1, n, temp_) != n) {
                        write_failure.error_number = errno;
                        owner_.report_engine_failure(write_failure);
                    }
                    done += n;
                }
                break;
            }
            case data_piece::kind::rewind:
                after_rewind = true;
                if (::fseeko(temp_, data_start, SEEK_SET) != 0)
                    owner_.report_fatal("cannot seek to store \"%s\"", header.name);
                break;
            }
        });
        // A file that could not be read is this member's failure alone.
        if (failure_.status != engine_status::read_failed)
            owner_.report_engine_failure(failure_);
        if (seek_failed_) {
            errno = seek_errno_;
            owner_.report_fatal("cannot seek to store \"%s\"", header.name);
        }
        if (read_check_.how == file_read::outcome::failed) {
            owner_.drop_written_member(temp_, start);
            settle_fate(start, read_check_);
            return;
        }
        off_t data_end;
        if (stored_data_) {
            data_end = owner_.end_stored_data(temp_, &header);
        } else {
            data_end = ::ftello(temp_);
            std::memcpy(header.method, method_, 5);
        }
        if (!final_header) {
            owner_.end_member(temp_, &header, stored_, header_start, data_end, crc_, read_, written_);
        } else if (data_end < 0 || std::fflush(temp_) != 0) {
            // Flushed where the seeks would have flushed it, so that a write
            // that fails does so at the same member as on one thread.
            owner_.report_fatal("Cannot write to temporary file");
        }
        settle_fate(start, read_check_);
    }

private:
    // After a fall-back: the file is compressed here, as on one thread, over
    // whatever its first try left.
    void write_here(member_pipeline& pipeline) {
        pipeline.discard(*this);
        std::int64_t start = start_.take(owner_, temp_);
        std::FILE* input = open_input();
        if (input == nullptr || ::fseeko(input, 0, SEEK_SET) != 0)
            owner_.report_fatal("cannot seek to store \"%s\"", header_.name);
        member_header header = header_;
        progress_state& progress = common(*owner_.encoder).progress;
        progress.out = pipeline.lines_in_turn();
        file_read read = owner_.write_member(input, temp_, &header, stored_, &looked_);
        progress.out = owner_.run_.out;
        std::fclose(input);
        settle_fate(start, read);
    }

    // The end of the member's turn: where it went (nowhere when its file
    // could not be read whole, and then the old members it was to replace
    // stay and a move keeps the file), and how the file was read.
    void settle_fate(std::int64_t start, const file_read& read) {
        owner_.note_piece(piece_, start, temp_);
        close_input();
        if (!owner_.report_file_read(path_.c_str(), read)) {
            fate_->failed = true;
            owner_.merge.unstored.push_back(stored_index_);
        }
    }

    // The header as end_member makes it, from what the worker found.
    void settle_header(member_header* header) const {
        std::memcpy(header->method, stored_data_ ? "-lh0-" : method_, 5);
        header->data_crc = crc_;
        header->original_size = read_;
        header->packed_size = written_;
    }

    // A stream of the file of its own (sharing the descriptor's offset).
    std::FILE* open_input() {
        int fd = ::dup(input_fd_);
        std::FILE* input = fd < 0 ? nullptr : ::fdopen(fd, "rb");
        if (input == nullptr && fd >= 0) {
            int error = errno;
            ::close(fd);
            errno = error;
        }
        return input;
    }

    void close_input() {
        if (input_fd_ >= 0)
            ::close(input_fd_);
        input_fd_ = -1;
    }

    // What write_member does between the headers, on the worker.
    void code(pipeline_worker& worker, encoder_context& encoder, std::FILE* input) {
        std::FILE* output = worker.data();
        off_t input_start = ::ftello(input);
        if (encode_member(encoder, input, output, header_.original_size, &read_, &written_, header_.name, method_,
                          &crc_) !=
            engine_status::ok) {
            failure_ = common(encoder).failure;
            return;
        }
        if (written_ < read_)
            return;
        if (::fseeko(input, input_start, SEEK_SET) != 0) {
            seek_failed_ = true;
            seek_errno_ = errno;
            return;
        }
        worker.rewind_data();
        if (store_member_data(encoder, input, output, header_.original_size, &read_, &written_, &crc_) !=
            engine_status::ok) {
            failure_ = common(encoder).failure;
            return;
        }
        stored_data_ = true;
    }

    adding_run& owner_;
    std::FILE* temp_;
    int input_fd_;
    member_header header_;
    stored_path stored_;
    int piece_;
    std::string path_;
    struct stat looked_;
    int stored_index_;
    fate_ptr fate_;
    member_start start_;
    // The worker's; header_, path_ and looked_ are only read, by both.
    std::int64_t read_ = 0;
    std::int64_t written_ = 0;
    std::uint16_t crc_ = 0;
    char method_[5] = {'-', 'l', 'h', '0', '-'};
    bool stored_data_ = false;
    bool seek_failed_ = false;
    int seek_errno_ = 0;
    engine_failure failure_;
    file_read read_check_;
};

// An old member copied unchanged in its turn.
class adding_run::old_copy_entry final : public pipeline_entry {
public:
    // With only_if_failed: the old member of a new one that is to take its
    // place, copied only if that new member failed in its turn.
    old_copy_entry(adding_run& owner, std::int64_t start, const member_header& member, int piece,
                   fate_ptr only_if_failed)
        : owner_(owner), start_(start), member_(member), piece_(piece), only_if_failed_(std::move(only_if_failed)) {}

    void finish(member_pipeline&) override {
        if (only_if_failed_ != nullptr && !only_if_failed_->failed)
            return;
        std::FILE* temp = owner_.adding.temp;
        std::int64_t start_in_temp = start_in_temp_.take(owner_, temp);
        if (piece_ >= 0)
            owner_.merge.pieces[static_cast<std::size_t>(piece_)].start = start_in_temp;
        std::uint8_t* buffer = owner_.copy_block();
        constexpr std::size_t buffer_size = member_pipeline::data_block_size;
        std::int64_t length = static_cast<std::int64_t>(member_.header_size) + member_.packed_size;
        for (std::int64_t done = 0; done < length;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(length - done, buffer_size));
            ssize_t got = ::pread(owner_.adding.old_fd, buffer, n, static_cast<off_t>(start_ + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                owner_.report_engine_failure({engine_status::read_failed, got < 0 ? errno : 0, 0});
            errno = 0;
            if (std::fwrite(buffer, 1, static_cast<std::size_t>(got), temp) != static_cast<std::size_t>(got))
                owner_.report_engine_failure({engine_status::copy_write_failed, errno, 0});
            done += got;
        }
        owner_.rebuild_.raise_newest_member_time(member_);
    }

private:
    adding_run& owner_;
    std::int64_t start_;
    member_header member_;
    int piece_;
    fate_ptr only_if_failed_;
    member_start start_in_temp_;
};

// The old stream is left after the member, as a copy leaves it, whether its
// data was skipped already or not.
void adding_run::queue_old_copy(std::FILE* old, std::int64_t start, const member_header& member, int piece,
                                fate_ptr only_if_failed) {
    if (::fseeko(old, static_cast<off_t>(start + static_cast<std::int64_t>(member.header_size) + member.packed_size),
                 SEEK_SET) != 0)
        report_fatal("Cannot seek to next header position from \"%s\"", member.name);
    adding.pipeline->emplace<old_copy_entry>(*this, start, member, piece, std::move(only_if_failed));
}

// Writes a new member for the file at path, looked at with `looked`, unless
// (with u) an old member of its name copied already stays, or the file
// cannot be read whole; returns whether it was written. With threads, a
// file with data is handed to the pipeline, which then owns its descriptor;
// whether it is stored is known in its turn, which *fate then tells.
// Its stored path is prepared here unless a move prepared it before the
// merge.
bool adding_run::write_new_member(member_input& input, std::FILE* temp, member_header* header, const char* path,
                                  const struct stat& looked, const stored_path* prepared, fate_ptr* fate) {
    std::vector<member_cut> cuts;
    if (!replaces_earlier_copies(temp, *header, &cuts))
        return false;
    if (!writes_member(input)) {
        apply_cuts(cuts, nullptr);
        rebuild_.raise_newest_member_time(*header);
        return true;  // nothing written, nothing to note
    }
    stored_path own;
    if (prepared == nullptr) {
        own = prepare_stored_path(header, writing, names);
        prepared = &own;
    }
    report_cut_path(*prepared, run_.reports);
    int piece = -1;
    if (adding.pipeline != nullptr) {
        if (merging_by_name())
            piece = new_piece();
        if (input.fd >= 0 && header->original_size != 0) {
            *fate = std::make_shared<member_fate>();
            adding.pipeline->emplace<coded_member_entry>(*this, temp, input.fd, *header, *prepared, piece, path,
                                                         looked, stored_paths.count, *fate);
            input.fd = -1;
        } else {
            // An empty file is not read: it is only looked at again.
            if (input.fd >= 0 && !report_file_read(path, check_file_read(input.fd, looked, 0, {})))
                return false;
            adding.pipeline->emplace<plain_member_entry>(*this, temp, *header, *prepared, piece);
        }
    } else {
        std::int64_t start = ::ftello(temp);
        if (!report_file_read(path, write_member(input.stream, temp, header, *prepared, &looked)))
            return false;
        if (merging_by_name()) {
            piece = new_piece();
            merge.pieces[static_cast<std::size_t>(piece)] = {start, static_cast<std::int64_t>(::ftello(temp)) - start};
        }
    }
    apply_cuts(cuts, *fate);
    if (merging_by_name()) {
        merge.written[header->name] = {piece, header->modified_time, stored_paths.count, *fate};
        if (std::strcmp(header->name, merge.greatest_name.c_str()) > 0)
            merge.greatest_name = header->name;
    }
    path_list_append(&stored_paths, path, std::strlen(path) + 1);
    stored_identities.push_back(identity_of(looked));
    return true;
}

// A move removes what it stored: a name the archive cannot hold as it is
// (cut for its length, or not convertible) is refused before any old member
// of that name is dropped, so that the file stays where it is.
bool adding_run::refused_for_move(const char* path, bool name_whole, const stored_path& stored) {
    if (name_whole && stored.whole)
        return false;
    if (name_whole && stored.too_long_for_level)
        report_error("the length of pathname \"%s\" is too long for header level 0; use header level 1 or 2",
                     path);
    else
        report_error("\"%s\" cannot be stored under its own name; it is not moved", path);
    return true;
}

void adding_run::add_path(const char* path, std::FILE* temp) {
    struct stat status;
    member_input input;
    if (!look_at_file(path, &status, &input.fd)) {
        report_error("Cannot access file \"%s\": %s", path, std::strerror(errno));
        return;
    }
    // A file that did not open above: one that cannot be read (this open
    // gives the reason), or one put in its place since.
    if (input.fd < 0 && !settings.no_execute && !S_ISDIR(status.st_mode) && !S_ISLNK(status.st_mode) &&
        (input.fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
        report_error("Cannot open file \"%s\": %s", path, std::strerror(errno));
        return;
    }
    // On one thread the file is read through a stream.
    if (input.fd >= 0 && adding.pipeline == nullptr) {
        input.stream = ::fdopen(input.fd, "rb");
        if (input.stream == nullptr) {
            report_error("Cannot open file \"%s\": %s", path, std::strerror(errno));
            input.close();
            return;
        }
        input.fd = -1;
    }
    member_header header;
    bool name_whole = header_from_file(path, &status, &header, writing, run_.reports);
    // The current directory itself gets no member: its entries are stored
    // under names relative to it, and the extraction root is never given an
    // archive's attributes.
    bool root = S_ISDIR(status.st_mode) && std::strcmp(header.name, "./") == 0;

    // Refused before any old member of its name is dropped.
    stored_path prepared;
    const stored_path* ready = nullptr;
    bool refused = false;
    if (!fits_header_level(header)) {
        report_error("\"%s\" is too large for header level %d; use header level 1 or 2", path,
                     header.header_level);
        refused = true;
    } else if (settings.delete_after && !root && writes_member(input)) {
        prepared = prepare_stored_path(&header, writing, names);
        ready = &prepared;
        refused = refused_for_move(path, name_whole, prepared);
    }
    if (refused) {
        input.close();
        return;
    }

    bool written = false;
    while (old_ != nullptr && !root) {
        std::FILE* old = old_;
        off_t start = ::ftello(old);
        member_header member;
        if (!rebuild_.read_old_member_header(old, &member, reader)) {
            std::fclose(old_);
            old_ = nullptr;
            break;
        }
        int order = settings.no_sort ? -1 : std::strcmp(member.name, header.name);
        if (order > 0) {
            ::fseeko(old, start, SEEK_SET);  // the member stays for later
            break;
        }
        if (order < 0) {
            carry_over(old, temp, start, member);
            continue;
        }
        rebuild_.skip_member_data(old, member);
        fate_ptr fate;
        if (settings.update_only && member.modified_time >= header.modified_time) {
            if (!settings.no_execute)
                copy_and_note(old, temp, start, member);
        } else if (settings.no_execute) {
            print_shown("REPLACE ", path, "\n");
        } else if (!write_new_member(input, temp, &header, path, status, ready, &fate)) {
            // An earlier one of its name stays, or the file could not be
            // read: so does this.
            copy_and_note(old, temp, start, member);
        } else if (fate != nullptr) {
            queue_old_copy(old, start, member, -1, fate);  // stays if the new member fails in its turn
        }
        written = true;
        break;
    }
    if (!written && !root) {
        fate_ptr fate;
        if (settings.no_execute)
            print_shown("ADD ", path, "\n");
        else
            write_new_member(input, temp, &header, path, status, ready, &fate);
    }
    input.close();

    if (S_ISDIR(status.st_mode) && !settings.no_recursion) {
        int count;
        char** entries;
        if (gathering_.list_directory(path, &count, &entries)) {
            name_array_ptr listed(entries);
            for (int i = 0; i < count; ++i)
                add_path(entries[i], temp);
        } else {
            // Its member stands, but holds none of what is in it.
            report_warning("Cannot open directory \"%s\": %s", path, std::strerror(errno));
        }
    }
}

// For an update without names: the members whose files still exist.
void adding_run::gather_member_paths(std::FILE* old) {
    off_t start = ::ftello(old);
    path_list list;
    path_list_init(&list, run_);
    member_header member;
    while (rebuild_.read_old_member_header(old, &member, reader)) {
        char name[path_buffer_size];
        bounded_copy(name, member.name, sizeof name);
        std::size_t length = std::strlen(name);
        bool directory = S_ISDIR(member.unix_mode);
        if (directory && length > 0 && name[length - 1] == '/')
            name[--length] = '\0';
        struct stat status;
        if ((directory || S_ISREG(member.unix_mode)) && ::stat(name, &status) == 0) {
            if (stays_inside(name))
                path_list_append(&list, name, length + 1);
            else
                report_warning("\"%s\" leads outside the current directory; not updated", name);
        }
        rebuild_.skip_member_data(old, member);
    }
    ::fseeko(old, start, SEEK_SET);
    char** gathered;
    path_list_to_array(&list, &settings.file_count, &gathered);
    gathered_names_.reset(gathered);
    settings.file_names = gathered;
}

// After a move: removes what the new archive holds, entries before the
// directories that contain them. A directory still holding files that were
// not stored stays.
void adding_run::remove_stored_paths() {
    int count;
    char** paths;
    path_list_to_array(&stored_paths, &count, &paths);
    name_array_ptr owned(paths);
    std::vector<bool> unstored(static_cast<std::size_t>(count), false);
    for (int index : merge.unstored)
        unstored[static_cast<std::size_t>(index)] = true;
    for (int i = count - 1; i >= 0; --i) {
        if (unstored[static_cast<std::size_t>(i)])
            continue;  // its new member was cut again: the archive holds the old one
        struct stat status;
        const bool looked = ::lstat(paths[i], &status) == 0;
        const file_identity& stored = stored_identities[static_cast<std::size_t>(i)];
        if (looked && !S_ISDIR(status.st_mode) && !same_identity(identity_of(status), stored)) {
            // Rewritten, replaced or touched since it was read: what the
            // archive holds is not what would be lost.
            report_failing_warning("\"%s\" changed after it was stored; not removed", paths[i]);
            continue;
        }
        if (looked && S_ISDIR(status.st_mode)) {
            if (settings.no_execute) {
                report_message("REMOVE DIRECTORY %s", paths[i]);
            } else if (::rmdir(paths[i]) != 0) {
                report_warning("Cannot remove directory \"%s\": %s", paths[i], std::strerror(errno));
            } else if (settings.verbose) {
                report_message("Removed %s.", paths[i]);
            }
        } else {
            gathering_.remove_files(1, &paths[i]);
        }
    }
}

adding_run::adding_run(run_context& run, archive_locator& archive)
    : new_member_writer(run, header_writing_of(run.settings)),
      rebuild_(run, archive),
      gathering_(run),
      reader(header_reading_of(run.settings, run.out), names),
      caller_file_count_(run.settings.file_count),
      caller_file_names_(run.settings.file_names) {
    rewrite = &rebuild_;
    // The run works on its own list of the names given, which it screens
    // and orders: the caller's stays as it was.
    if (caller_file_count_ > 0)
        names_given_.assign(caller_file_names_, caller_file_names_ + caller_file_count_);
    settings.file_names = names_given_.data();
}

adding_run::~adding_run() {
    if (old_ != nullptr)
        std::fclose(old_);
    if (merge.reader != nullptr)
        std::fclose(merge.reader);
    if (adding.old_fd >= 0)
        ::close(adding.old_fd);
    settings.file_count = caller_file_count_;
    settings.file_names = caller_file_names_;
}

std::uint8_t* adding_run::copy_block() {
    if (copy_block_ == nullptr)
        copy_block_.reset(static_cast<std::uint8_t*>(checked_alloc(member_pipeline::data_block_size)));
    return copy_block_.get();
}

void adding_run::add() {
    archive_rebuild& rebuild = rebuild_;
    file_gathering& gathering = gathering_;
    if (settings.file_count == 0 && !settings.update_only) {
        report_error("No files given in argument, do nothing.");
        abort_run(1);
    }
    old_ = rebuild.open_archive_to_rewrite();
    if (old_ == nullptr && !settings.create_new)
        rebuild.refuse_unreadable_archive();
    if (settings.update_only && settings.file_count == 0) {
        report_warning("No files given in argument");
        if (old_ == nullptr) {
            report_error("archive file \"%s\" does not exists.", settings.archive_name);
            abort_run(1);
        }
    }
    rebuild.new_archive_name = settings.archive_name;
    if (old_ != nullptr && settings.create_new) {
        rebuild.remember_old_archive(old_);
        std::fclose(old_);
        old_ = nullptr;
    } else if (old_ != nullptr) {
        // A stream other than the one given reads on from where that one
        // stands (a pipe's first bytes): the stream given stays open under it.
        old_ = rebuild.start_rewrite(old_);
    }
    rebuild.check_new_archive_target();
    // The archive is never added to itself, under whatever name it is met.
    if (rebuild.old_archive_known)
        gathering.skip_when_gathering(rebuild.old_archive_device, rebuild.old_archive_inode);

    std::FILE* temp = settings.no_execute ? nullptr : rebuild.create_temporary_archive();
    path_list_init(&stored_paths, run_);

    if (settings.update_only && settings.file_count == 0)
        gather_member_paths(old_);
    else if (!settings.no_sort)
        gathering.sort_by_member_name(settings.file_count, settings.file_names);
    gathering.screen_names(&settings.file_count, &settings.file_names);
    if (settings.file_count == 0) {
        if (old_ != nullptr)
            std::fclose(old_);
        old_ = nullptr;
        if (temp != nullptr)
            rebuild.discard_temporary_archive(temp);
        return;
    }

    encoder_context_ptr encoder = create_encoder_context();
    if (encoder == nullptr)
        report_fatal("Not enough memory");
    apply_run_settings(common(*encoder));
    this->encoder = encoder.get();
    // With more than one thread, workers compress the files while this
    // thread, the run's other one, walks them and writes the archive in
    // member order.
    std::unique_ptr<member_pipeline> pipeline;
    int threads = settings.no_execute ? 1 : run_threads(settings);
    if (threads > 1 && (old_ == nullptr || ::fileno(old_) >= 0)) {
        member_pipeline::setup how;
        how.workers = threads - 1;
        how.coding = coding_options_of(settings);
        how.quiet = settings.quiet != 0;
        how.names_only = settings.quiet_level == 1;
        // A quarter as many made adding a tree of 20,000 files 6 % slower
        // (the others wait behind a large file), with 27 MiB less at
        // fifteen threads.
        how.pending_per_worker = 512;
        how.spill_directory = settings.extract_directory != nullptr ? settings.extract_directory : "/tmp";
        how.descriptors_per_worker = 1;  // a stream of the file it compresses
        // Without a descriptor of the old archive of their own, or workers,
        // the members are added on this thread alone.
        adding.old_fd = old_ != nullptr ? ::dup(::fileno(old_)) : -1;
        if (old_ == nullptr || adding.old_fd >= 0)
            pipeline = member_pipeline::start(run_, how);
        if (pipeline == nullptr && adding.old_fd >= 0) {
            ::close(adding.old_fd);
            adding.old_fd = -1;
        }
        adding.pipeline = pipeline.get();
        adding.temp = temp;
    }
    for (int i = 0; i < settings.file_count;) {
        const char* name = settings.file_names[i];
        struct stat status;
        if (std::strcmp(name, settings.archive_name) == 0 ||
            (::lstat(name, &status) == 0 && S_ISREG(status.st_mode) && rebuild.is_old_archive(status))) {
            report_warning("specified file \"%s\" is the generating archive. skip", name);
            for (int j = i + 1; j < settings.file_count; ++j)
                settings.file_names[j - 1] = settings.file_names[j];
            --settings.file_count;
            continue;
        }
        if (!is_path_excluded(name))
            add_path(name, temp);
        ++i;
    }

    if (old_ != nullptr) {
        for (;;) {
            off_t start = ::ftello(old_);
            member_header member;
            if (!rebuild.read_old_member_header(old_, &member, reader))
                break;
            carry_over(old_, temp, start, member);
        }
        std::fclose(old_);
        old_ = nullptr;
    }
    if (pipeline != nullptr) {
        pipeline->drain();
        pipeline.reset();
        adding.pipeline = nullptr;
        if (adding.old_fd >= 0)
            ::close(adding.old_fd);
        adding.old_fd = -1;
    }

    if (!settings.no_execute) {
        cut_members_out(temp);
        rebuild.finish_temporary_archive(temp);
        // Nothing stored, and something failed: an archive without members
        // would only take the old one's place, or stand where none was.
        if (rebuild.archive_length <= 1 && run_.reports.failed()) {
            rebuild.discard_temporary_archive(nullptr);
            return;
        }
    }
    rebuild.announce_and_commit_new_archive();

    if (settings.delete_after) {
        if (settings.no_execute)
            gathering.remove_files(settings.file_count, settings.file_names);
        else
            remove_stored_paths();
    }
}

}  // namespace

void add_files(run_context& run, archive_locator& archive) {
    adding_run adding(run, archive);
    adding.add();
}

}  // namespace zorv
