// The steps shared by the commands that rewrite an archive: the temporary
// archive, the end mark, the commit into place and the attributes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "archive/archive.h"
#include "archive/run.h"
#include "archive/writer_lock.h"
#include "format/header.h"
#include "format/member_header.h"

namespace zorv {

// Copies source into destination and puts ".lzh" in place of its suffix.
int replace_suffix(char* destination, const char* source, int size);

void write_end_marker(std::FILE* stream);

// Follows symbolic links from `path` to the name of the file they lead to,
// which need not exist. False for a loop or a name that does not fit.
bool follow_links(const char* path, char* target, std::size_t size);

// One rewrite of the run's archive by a command that changes it (add,
// delete): the lock against other writers, what is known of the old
// archive, the temporary archive the new one is written to and its commit
// into the archive's place, with the old archive's mode and group (from the
// run's archive locator). Owned by the command that rewrites; the locks it
// takes are held until it goes.
class archive_rebuild : public run_part {
public:
    archive_rebuild(run_context& run, archive_locator& archive);
    ~archive_rebuild();
    archive_rebuild(const archive_rebuild&) = delete;
    archive_rebuild& operator=(const archive_rebuild&) = delete;

    const char* new_archive_name = nullptr;  // "-" is the run's output
    char suffixed_archive_name[path_buffer_size] = {};
    // A name of its own (that of a self-extracting archive with ".lzh"): the
    // new archive never replaces a file there.
    bool own_name = false;
    // new_archive_name with symbolic links followed: the file the commit
    // writes, through a link to the file it names.
    char commit_target[path_buffer_size] = {};
    // The old archive file, by device and inode, once opened.
    bool old_archive_known = false;
    dev_t old_archive_device = 0;
    ino_t old_archive_inode = 0;
    std::int64_t newest_member_time = 0;  // of the members written, directories aside
    std::int64_t archive_length = 0;      // of the finished temporary archive
    bool old_archive_damaged = false;     // reading the old archive ended on a header error

    // The temporary archive: registered for the clean-up, with the interrupt
    // handler armed. Ends the run when it cannot be made.
    std::FILE* create_temporary_archive();
    int make_temporary_archive_name();

    // Before the temporary archive goes back to `start` (a member written again
    // in its turn after a fall-back, whose first try began there): everything
    // before it goes to the file, what the stream holds and what a write that
    // failed for want of room left unwritten. False when that cannot be had.
    bool keep_temporary_archive_before(std::FILE* temp, std::int64_t start);

    // Reads the next header of the old archive; a 0 that is not the end of the
    // archive (a reported header error) marks the old archive as damaged.
    int read_old_member_header(std::FILE* old, member_header* header, header_reader& reader);

    // Copies an old member unchanged from `start` (its first header byte).
    void copy_old_member(std::FILE* old, std::FILE* temp, std::int64_t start, const member_header& header);

    // Skips the packed data of the member just read.
    void skip_member_data(std::FILE* old, const member_header& header);

    // Carries the old member just read into the new archive unchanged; a dry
    // run only skips its data.
    void carry_over_old_member(std::FILE* old, std::FILE* temp, std::int64_t start, const member_header& header);

    // Raises newest_member_time to the member's time; directories do not count.
    void raise_newest_member_time(const member_header& header);

    // Locks out other writers (unless this is a dry run or the archive is
    // standard output), then opens the archive as the run's archive locator
    // does.
    std::FILE* open_archive_to_rewrite();
    // After open_archive_to_rewrite opened nothing: ends the run when the
    // archive is there but could not be opened, which must not be replaced
    // by an archive without its members.
    void refuse_unreadable_archive();

    // For the old archive just opened: leaves it at its first header (ending the
    // run when it is not an archive) and names the new archive. That is the
    // archive's own name, or, for a self-extracting archive or one whose first
    // header lies behind other bytes, the name with ".lzh" in place of its
    // suffix, a name of its own. Returns the stream to read the old members from.
    std::FILE* start_rewrite(std::FILE* old);
    // Notes the old archive file's device and inode (start_rewrite does so too).
    void remember_old_archive(std::FILE* old);

    // Ends the run (status 1, nothing changed) when the new archive cannot take
    // its name: a name of its own that exists already, or a file there that is
    // not a regular file (a device, a FIFO, a directory). Sets commit_target.
    void check_new_archive_target();

    // Whether a file is the old archive itself.
    bool is_old_archive(const struct stat& status) const;

    // Ends the temporary archive: end mark, length, close. When the old archive
    // was damaged, or the length cannot be known, nothing is committed and the
    // run ends with status 1.
    void finish_temporary_archive(std::FILE* temp);

    // Removes the temporary archive when nothing is to be committed; temp is
    // its stream, or null once finish_temporary_archive has closed it.
    void discard_temporary_archive(std::FILE* temp);

    // Moves the finished temporary archive to new_archive_name and gives it its
    // attributes: a rename; else a copy beside the target that replaces it only
    // once it is complete; else, where the directory takes no new file, a copy
    // into the archive in place. A failure keeps the finished archive and says
    // where it is, unless it was meant for the run's output.
    void commit_new_archive();
    // Names the new archive when it took the ".lzh" name (unless quiet), then
    // commits it unless this is a dry run.
    void announce_and_commit_new_archive();
    void commit_by_copy(std::int64_t archive_length);
    // Group, mode and (with --timestamp-archive) time of new_archive_name, or of
    // the file at path that is about to become it.
    void set_archive_attributes();
    void apply_archive_attributes(const char* path);

private:
    // The temporary archive's stream keeps its own position: the C library
    // asks the kernel for it at every ftello of a stream on a descriptor, and
    // writing a member asks several times. A write that fails keeps what it
    // could not write (the C library drops its buffer then), for a member that
    // is written again after a fall-back: the bytes of the members before it
    // among them still go to the file (keep_temporary_archive_before).
    struct positioned_file {
        int fd = -1;  // -1 once the stream is given up: nothing more is written
        off64_t position = 0;
        std::string unwritten;  // from position on

        static ssize_t write(void* cookie, const char* bytes, std::size_t count);
        static int seek(void* cookie, off64_t* offset, int whence);
        static int close(void* cookie);
    };

    [[noreturn]] void refuse_existing_name();
    int move_into_place(const char* from, int fd, const char* to);
    void release_temporary_archive();
    void release_committed_temporary_archive();
    void copy_finished_archive(std::FILE* output, std::int64_t archive_length);
    void commit_to_standard_output(std::int64_t archive_length);
    void commit_in_place(std::int64_t archive_length);
    // Lets the temporary archive's stream go without a word more to its
    // file: its descriptor is the clean-up registry's, whose owner closes it
    // and removes the file.
    void abandon_temporary_stream();

    archive_locator& archive_;
    writer_lock lock_;
    positioned_file temporary_file_;
    // The temporary archive's stream while it is open, and its buffer: 64 KiB
    // a write instead of the file system's 4 KiB, so that a small member
    // (written out at its end) goes out in one write with its header rather
    // than in three.
    std::FILE* temporary_stream_ = nullptr;
    char* temporary_buffer_ = nullptr;
    static constexpr std::size_t temporary_buffer_size = 64 * 1024;
};

}  // namespace zorv
