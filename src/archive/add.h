// Adding members to an archive: the commands a, u, m and c, and the steps
// that write one new member, which every writer of archives shares.
//
// A new member is written by new_member_writer: its provisional header at
// the output's position, its data coded from an input stream (stored
// instead when coding does not pay), then its final header in the
// provisional one's place. The input is any stream that can go back to its
// start and whose size the header gives: a file of the file system, or
// (for a library caller) a stream over the caller's memory, or over a read
// callback's data gathered first, since the header needs the data's size.
// The header comes from the file (header_from_file) or from the caller's
// fields (header_from_fields: a name, a time, a mode, the size; a directory
// member has no data). The output is any stream that can seek back to the
// header and be cut short (cut_output): the temporary archive of a rebuild
// (archive/new_archive.h), or, for an archive written as a stream, a spool
// that holds one member whole until it goes out.
//
// The library's writer builds on the same pieces. Writing to a path, it owns
// an archive_rebuild (lock, temporary archive beside the archive, atomic
// commit, clean-up of what it leaves unfinished); on an update it copies the
// old members into the temporary archive first, each byte for byte (as the
// rebuild copies them), noting where each lies. Each new member (a file or
// tree by path, memory, a read callback, a directory) is written at the
// temporary archive's end; a member of another archive is copied byte for
// byte from the reader's source, header and data as they stand. A delete
// drops every member of the name noted so far. At the commit the members
// are put in their order by moving them within the temporary archive, which
// is then finished and committed. That order:
//  - the old members in their order;
//  - a member added under the name of a member already noted (an old one,
//    or one added before on this writer) takes the place of the first
//    member of that name, and every other member of the name goes;
//  - the other new members after the old ones, in the order they were added.
// The program's a and u order their files by name and merge them with the
// old members instead (add_files below); a writer keeps what its caller
// gave in the order given. Writing to a stream, there is no old archive and
// nothing can be taken back once it went out: each member goes out once it
// is whole, in the order added, and a name given again is a second member.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "archive/archive.h"
#include "archive/engine_report.h"
#include "archive/run.h"
#include "codec/codec.h"
#include "format/header.h"

namespace zorv {

class archive_rebuild;

// Adds the files that the run's settings name to the run's archive (found
// and opened by `archive`) or makes it: a (add and replace), u (replace
// only what is older), m (move: the files stored are removed) and c
// (create anew).
void add_files(run_context& run, archive_locator& archive);

// How reading a file for its member went, against the status it was looked
// at with: read whole and unchanged; changed while it was read (another
// size, or another modification or change time), the member holding what
// was read, as GNU tar stores such a file; or failed (a read error, or the
// file shrank, which would leave the member short of what its header
// says), and then the member is not stored.
struct file_read {
    enum class outcome { whole, changed, failed } how = outcome::whole;
    int error_number = 0;  // for a read error; 0 when the file shrank
};

// Writes new members, one at a time, at the position of an output stream.
// Owned by whoever writes the archive; the encoder is the owner's too.
class new_member_writer : public run_part {
public:
    // Headers written as `how` says, their names converted through the
    // run's reporter.
    new_member_writer(run_context& run, const header_writing& how);
    virtual ~new_member_writer() = default;
    new_member_writer(const new_member_writer&) = delete;
    new_member_writer& operator=(const new_member_writer&) = delete;

    header_writing writing;
    name_converter names;
    // Codes the members' data; set before the first member with data.
    encoder_context* encoder = nullptr;
    // The rewrite whose newest member time the members raise, or null.
    archive_rebuild* rewrite = nullptr;

    // Writes one new member: a provisional header, the data (compressed, or
    // stored when that does not pay), then the final header in its place.
    // Both headers carry the same stored path. With a file (input, looked
    // at with *looked), returns how it was read; a member whose file failed
    // to read is dropped again. Without one (looked null), an input that
    // fails to read is a failure of its own, and the member is dropped too.
    file_read write_member(std::FILE* input, std::FILE* output, member_header* header, const stored_path& stored,
                           const struct stat* looked);

    // Looks at a file to be added. A regular file is opened and looked at
    // through its descriptor (*fd): one look-up of its name, and the file
    // read is the one looked at, never a link put in its place in between.
    // Anything else (a link, or what does not open) is looked at by name
    // without being followed. False when the file cannot be looked at.
    bool look_at_file(const char* path, struct stat* status, int* fd);

    // After a file's data was coded (`read` bytes taken, `failure` the
    // engine's): what its descriptor shows of it now against the status
    // looked at before.
    file_read check_file_read(int fd, const struct stat& looked, std::int64_t read, const engine_failure& failure);

protected:
    // The steps of write_member, for members whose data is coded elsewhere.
    // The start of a new member: its provisional header (and the line of a
    // link). Returns where the header starts.
    off_t begin_member(std::FILE* output, member_header* header, const stored_path& stored);
    // After a file was stored as it is: the end of its data, where the
    // output is cut in case the compressed data went further.
    off_t end_stored_data(std::FILE* output, member_header* header);
    // The end of a new member: the final header in place of the provisional
    // one, and the output left at the end of the data.
    void end_member(std::FILE* output, member_header* header, const stored_path& stored, off_t header_start,
                    off_t data_end, std::uint16_t crc, std::int64_t read, std::int64_t written);
    // Drops what was written of a member that is not stored after all: the
    // output is cut back to where the member began.
    void drop_written_member(std::FILE* output, std::int64_t start);

    // Cuts the output (flushed) to length bytes; false when it cannot. The
    // run's temporary archive unless an owner writes elsewhere.
    virtual bool cut_output(std::FILE* output, std::int64_t length);
};

}  // namespace zorv
