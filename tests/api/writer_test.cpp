// The writer of the C API: archives at a path (new, updated, exclusive)
// and as a stream, members from memory, callbacks, directories, files and
// trees (the same bytes as the program's a), copies of another archive's
// members, the order of members on an update, replacement and deletion, a
// writer freed without a commit, the writers' lock, the misuse of each
// call, and peers reading what was written.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_support.h"
#include "support/manifest.h"
#include "support/scratch_directory.h"
#include "zorv.h"

namespace {

namespace fs = std::filesystem;
using namespace zorv_test;
using namespace zorv_test::api;

// Drives the writer of the C API through whole archives and checks the bytes it leaves behind. A
// test makes a writer, opens it on a path or a callback, adds, copies or deletes members, and
// commits; the result is then read back through the reader, compared with bytes built by hand, or
// handed to other programs. Writers and most options sit in owning pointers, so resetting a writer
// before its commit is how a test abandons an archive. Many tests also list the whole scratch
// directory, to show that no temporary file stays.
struct writer_deleter {
    void operator()(zorv_writer* writer) const { zorv_writer_free(writer); }
};
using writer_ptr = std::unique_ptr<zorv_writer, writer_deleter>;

struct options_deleter {
    void operator()(zorv_options* options) const { zorv_options_free(options); }
};
using options_ptr = std::unique_ptr<zorv_options, options_deleter>;

// With no options a null pointer goes to zorv_writer_new, and the writer then codes with -lh5-
// until told otherwise, as the stream test expects of its first members.
writer_ptr new_writer(const zorv_options* options = nullptr) { return writer_ptr(zorv_writer_new(options)); }

// Runs the command through the shell with its output thrown away and gives its exit status, or -1
// when it did not exit by itself, for instance when a signal ended it. The redirections are put at
// the end of the text, so the command should be a single one: in a list they would silence only
// the last.
int run_quietly(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "command -v" is the shell's own lookup, so the program is found or missed just as it will be
// when run_quietly runs it, without being started.
bool on_path(const std::string& program) { return run_quietly("command -v " + program) == 0; }

// One member as the reader gives it back.
struct read_member_record {
    std::string name;
    std::string method;
    int level;
    std::string data;
    std::int64_t time;
    unsigned mode;
    // Lets a test cut the archive's bytes at member borders, as member_bytes_at and the stream
    // test do.
    std::int64_t header_offset;

    std::string name_and_method() const { return name + " " + method; }
};

// Every member of the archive in the bytes, with its data, read back.
std::vector<read_member_record> read_back(const std::string& archive) {
    // The reader works on the caller's bytes, so the string must last for the whole call. Failures
    // are recorded with EXPECT, not ASSERT, since a function that returns a value cannot use
    // ASSERT; a caller that indexes the result should check its size first.
    std::vector<read_member_record> members;
    const reader_ptr reader = new_reader();
    EXPECT_EQ(zorv_reader_open_memory(reader.get(), archive.data(), archive.size()), ZORV_OK);
    const zorv_member* member = nullptr;
    int status;
    while ((status = zorv_reader_next(reader.get(), &member)) == ZORV_OK) {
        // Filled by position, so these values must keep the order of the fields. The data starts
        // empty and is read in the next step, while this member is still the reader's current one.
        read_member_record record{zorv_member_name(member), zorv_member_method(member),
                                  zorv_member_header_level(member), "", zorv_member_time(member, nullptr),
                                  zorv_member_mode(member), zorv_member_header_offset(member)};
        // Starts as ZORV_OK, which is not the expected value, so the check below passes only if
        // read_member really reported the end of the data. Directories and links go through here
        // too and must also end with ZORV_END.
        int data_status = ZORV_OK;
        record.data = read_member(reader.get(), 65536, &data_status);
        EXPECT_EQ(data_status, ZORV_END) << record.name << ": " << zorv_reader_message(reader.get());
        members.push_back(record);
    }
    // The loop stops at any status but ZORV_OK, so this tells an archive read to its end from one
    // that broke off at a bad member.
    EXPECT_EQ(status, ZORV_END) << zorv_reader_message(reader.get());
    return members;
}

// Keeps the archive's order and any repeated names, so one comparison with a list checks names,
// methods, count and order together.
std::vector<std::string> names_and_methods(const std::vector<read_member_record>& members) {
    std::vector<std::string> names;
    for (const read_member_record& member : members)
        names.push_back(member.name_and_method());
    return names;
}

// The bytes of the member whose header is at offset in the archive, as far
// as the next member's header (or the end mark).
std::string member_bytes_at(const std::string& archive, const std::vector<read_member_record>& members,
                            std::size_t index) {
    const std::int64_t start = members[index].header_offset;
    // The last member has no next header to stop at, so it ends one byte before the end of the
    // archive: the end mark is a single zero byte. In an archive of 101 bytes whose last header is
    // at 60, the member is bytes 60 to 99, 40 in all. The index must be below members.size().
    const std::int64_t end = index + 1 < members.size() ? members[index + 1].header_offset
                                                        : static_cast<std::int64_t>(archive.size()) - 1;
    return archive.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// An even number of seconds: MS-DOS timestamps, as level 0 and 1 headers hold them, count in steps
// of two seconds, so this time and a_time + 2 can pass through one unchanged, where an odd one
// would be rounded.
constexpr std::int64_t a_time = 1000000000;

// The tests use relative names and compare the full listing of the current directory, so each
// needs to start in an empty directory of its own.
class api_writer : public scratch_directory_test {};

// Members of every kind, with every method and header level the writer
// writes, read back as they were given.
TEST_F(api_writer, writes_every_method_and_level_and_reads_back) {
    const std::string text = text_bytes(200000, 3);
    const std::string noise = random_bytes(5000, 4);
    // Five methods at three levels make fifteen archives, each from a fresh writer, so no setting
    // carries over from one pass to the next.
    for (const char* method : {"-lh0-", "-lh1-", "-lh5-", "-lh6-", "-lh7-"}) {
        for (int level = 0; level <= 2; ++level) {
            SCOPED_TRACE(std::string(method) + " level " + std::to_string(level));
            const writer_ptr writer = new_writer();
            ASSERT_EQ(zorv_writer_set_method(writer.get(), method), ZORV_OK);
            ASSERT_EQ(zorv_writer_set_header_level(writer.get(), level), ZORV_OK);
            ASSERT_EQ(zorv_writer_open_path(writer.get(), "out.lzh", 0), ZORV_OK) << zorv_writer_message(writer.get());
            string_source source{&text};
            source.most = 1000;
            ASSERT_EQ(zorv_writer_add_directory(writer.get(), "dir", a_time, 0750), ZORV_OK);
            ASSERT_EQ(zorv_writer_add_memory(writer.get(), "dir/text.txt", text.data(), text.size(), a_time, 0640),
                      ZORV_OK)
                << zorv_writer_message(writer.get());
            // The same text as the member from memory, but pulled through a read callback. Its
            // time is two seconds later, so the check below shows that each member keeps its own
            // time.
            ASSERT_EQ(zorv_writer_add_callback(writer.get(), "called.txt", string_source::read, &source, a_time + 2,
                                               0600),
                      ZORV_OK)
                << zorv_writer_message(writer.get());
            ASSERT_EQ(zorv_writer_add_memory(writer.get(), "noise.bin", noise.data(), noise.size(), a_time, 0),
                      ZORV_OK);
            ASSERT_EQ(zorv_writer_add_memory(writer.get(), "empty", "", 0, a_time, 0644), ZORV_OK);
            ASSERT_EQ(zorv_writer_commit(writer.get()), ZORV_OK) << zorv_writer_message(writer.get());
            EXPECT_STREQ(zorv_writer_message(writer.get()), "");

            const auto members = read_back(file_bytes("out.lzh"));
            const std::string packed = method;
            // The random bytes and the empty member come back as -lh0- whatever method was set:
            // data that coding would not make smaller is stored. The directory is given as "dir"
            // and comes back as "dir/" with -lhd-.
            EXPECT_EQ(names_and_methods(members),
                      (std::vector<std::string>{"dir/ -lhd-", "dir/text.txt " + packed, "called.txt " + packed,
                                                "noise.bin -lh0-", "empty -lh0-"}));
            ASSERT_EQ(members.size(), 5u);
            for (const read_member_record& member : members)
                EXPECT_EQ(member.level, level) << member.name;
            EXPECT_TRUE(members[1].data == text);
            EXPECT_TRUE(members[2].data == text);
            EXPECT_TRUE(members[3].data == noise);
            EXPECT_EQ(members[4].data, "");
            EXPECT_EQ(members[2].time, a_time + 2);
            if (level > 0) {
                // The writer supplies the file type itself: 0750 given for a directory reads back
                // as 040750, 0640 for a file as 0100640, and a mode of 0 as the bare type 0100000.
                // Modes are compared from level 1 up only.
                EXPECT_EQ(members[0].mode, 040750u);
                EXPECT_EQ(members[1].mode, 0100640u);
                EXPECT_EQ(members[3].mode, 0100000u);
            }
            EXPECT_EQ(names_in("."), std::set<std::string>{"out.lzh"});
            // Removed so that every pass creates its archive anew rather than writing over the
            // last one.
            fs::remove("out.lzh");
        }
    }
}

// Files, trees and links added by path are the same bytes as the program's
// a makes of them: the same headers, the same data, the same order.
TEST_F(api_writer, files_and_trees_by_path_are_the_programs_archive) {
    fs::create_directories("tree/sub");
    // Each stream is a temporary, closed at the end of its statement, so the files are complete
    // before the program or the writer reads them. Opening alone is enough to make the empty file.
    std::ofstream("tree/a.txt", std::ios::binary) << text_bytes(30000, 5);
    std::ofstream("tree/sub/b.bin", std::ios::binary) << random_bytes(3000, 6);
    std::ofstream("tree/sub/empty", std::ios::binary);
    std::ofstream("top.txt", std::ios::binary) << text_bytes(500, 7);
    fs::create_symlink("a.txt", "tree/link");
    // The arguments are in the same order as the add_path calls below; members follow that order,
    // so a different one would give different bytes.
    ASSERT_EQ(run_quietly(std::string(ZORV_BINARY) + " aq program.lzh top.txt tree"), 0);

    const writer_ptr writer = new_writer();
    ASSERT_EQ(zorv_writer_open_path(writer.get(), "library.lzh", 0), ZORV_OK);
    ASSERT_EQ(zorv_writer_add_path(writer.get(), "top.txt", nullptr), ZORV_OK) << zorv_writer_message(writer.get());
    ASSERT_EQ(zorv_writer_add_path(writer.get(), "tree", nullptr), ZORV_OK) << zorv_writer_message(writer.get());
    ASSERT_EQ(zorv_writer_commit(writer.get()), ZORV_OK) << zorv_writer_message(writer.get());
    // Compared inside EXPECT_TRUE so that a failure does not print two binary archives; the other
    // large comparisons do the same.
    EXPECT_TRUE(file_bytes("library.lzh") == file_bytes("program.lzh"));

    // Under a name of the caller's, a tree's entries are named under it.
    const writer_ptr named = new_writer();
    ASSERT_EQ(zorv_writer_open_path(named.get(), "named.lzh", 0), ZORV_OK);
    ASSERT_EQ(zorv_writer_add_path(named.get(), "tree/sub", "elsewhere"), ZORV_OK);
    ASSERT_EQ(zorv_writer_add_path(named.get(), "tree/link", "other/link"), ZORV_OK);
    ASSERT_EQ(zorv_writer_commit(named.get()), ZORV_OK);
    const auto members = read_back(file_bytes("named.lzh"));
    // The named directory comes first and its entries follow under the new name. The link is
    // written with -lhd- like a directory, but without the final slash, so the method alone does
    // not tell the two apart.
    EXPECT_EQ(names_and_methods(members),
              (std::vector<std::string>{"elsewhere/ -lhd-", "elsewhere/b.bin -lh0-", "elsewhere/empty -lh0-",
                                        "other/link -lhd-"}));
    // The records of read_back hold no link target, so a second reader walks to the fourth and
    // last member, the link, and asks for it. The target is still "a.txt": renaming the member
    // does not change where it points.
    const reader_ptr reader = new_reader();
    ASSERT_EQ(zorv_reader_open_path(reader.get(), "named.lzh"), ZORV_OK);
    const zorv_member* member = nullptr;
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
    EXPECT_TRUE(zorv_member_is_symlink(member));
    EXPECT_STREQ(zorv_member_link_target(member), "a.txt");
}

// A member large enough to be coded in chunks is coded on the threads the
// options give, and is the same bytes on any number of them.
TEST_F(api_writer, a_large_member_is_the_same_on_any_number_of_threads) {
    // 5 << 20 is 5242880 bytes of text; with 100000 random bytes the member has 5342880. Both
    // kinds of data have to come out the same however the work is divided.
    const std::string large = text_bytes(5 << 20, 8) + random_bytes(100000, 9);
    std::string first;
    // The pass with 1 thread gives the reference; those with 4 and with 0 must match it byte for
    // byte.
    for (int threads : {1, 4, 0}) {
        SCOPED_TRACE(threads);
        zorv_options* options = zorv_options_new();
        ASSERT_EQ(zorv_options_set_threads(options, threads), ZORV_OK);
        const writer_ptr writer = new_writer(options);
        // Freed before the writer has opened anything, so the test also requires the writer to
        // need nothing of the options once it is made.
        zorv_options_free(options);
        ASSERT_EQ(zorv_writer_open_path(writer.get(), "large.lzh", 0), ZORV_OK);
        ASSERT_EQ(zorv_writer_add_memory(writer.get(), "large", large.data(), large.size(), a_time, 0644), ZORV_OK);
        ASSERT_EQ(zorv_writer_commit(writer.get()), ZORV_OK) << zorv_writer_message(writer.get());
        const std::string archive = file_bytes("large.lzh");
        // Only the first pass decodes the archive. The later ones are compared with its bytes, so
        // reading them back would prove nothing more.
        if (first.empty()) {
            first = archive;
            const auto members = read_back(archive);
            ASSERT_EQ(members.size(), 1u);
            EXPECT_TRUE(members[0].data == large);
        }
        EXPECT_TRUE(archive == first);
        fs::remove("large.lzh");
    }
}

// An update keeps the old members byte for byte in their order; a member
// of a name noted already takes the first one's place and the others of
// the name go; new names come after the old members, in the order added;
// a delete drops every member of the name, old or new.
TEST_F(api_writer, update_replaces_in_place_appends_and_deletes) {
    // "twice" is there two times and another member stands between them, so the result shows which
    // of the two places a replacement takes.
    const std::vector<lzh::member> old = {lzh::file("keep", "kept as it was"), lzh::file("twice", "first"),
                                          lzh::file("gone", "deleted"), lzh::file("twice", "second"),
                                          lzh::directory("dir/")};
    const std::string old_archive = lzh::archive(old);
    std::ofstream("arc.lzh", std::ios::binary) << old_archive;

    const writer_ptr writer = new_writer();
    ASSERT_EQ(zorv_writer_open_path(writer.get(), "arc.lzh", ZORV_WRITE_UPDATE), ZORV_OK)
        << zorv_writer_message(writer.get());
    // An ASSERT in here leaves only the lambda, not the test: after a failed add the following
    // calls still run, and the failure is already recorded.
    auto add = [&](const char* name, const std::string& data) {
        ASSERT_EQ(zorv_writer_add_memory(writer.get(), name, data.data(), data.size(), a_time, 0644), ZORV_OK)
            << name << ": " << zorv_writer_message(writer.get());
    };
    add("new-b", "added first");
    add("twice", "replaced");
    add("new-a", "added second");
    // Replaces the "new-b" added a moment ago and keeps its place, so it stays ahead of anything
    // added after it.
    add("new-b", "added first, replaced");
    ASSERT_EQ(zorv_writer_delete(writer.get(), "gone"), ZORV_OK);
    ASSERT_EQ(zorv_writer_delete(writer.get(), "dir"), ZORV_OK) << "a directory by its name without '/'";
    // Takes back a member added by this same writer, whereas the two deletes above drop members of
    // the old archive.
    ASSERT_EQ(zorv_writer_delete(writer.get(), "new-a"), ZORV_OK);
    // The writer goes by its own pending list, not by the file: arc.lzh still holds "gone" at this
    // point, but the name has already been deleted here.
    EXPECT_EQ(zorv_writer_delete(writer.get(), "gone"), ZORV_ERROR_NO_MEMBER);
    EXPECT_STREQ(zorv_writer_message(writer.get()), "\"gone\": no such member");
    // Since its delete, "new-a" is a new name again and joins the end of the list.
    add("new-a", "added third");
    EXPECT_EQ(file_bytes("arc.lzh"), old_archive) << "nothing changes before the commit";
    ASSERT_EQ(zorv_writer_commit(writer.get()), ZORV_OK) << zorv_writer_message(writer.get());

    const std::string archive = file_bytes("arc.lzh");
    const auto members = read_back(archive);
    std::vector<std::string> contents;
    for (const read_member_record& member : members)
        contents.push_back(member.name + "=" + member.data);
    // Traced: "keep" stays; the replacement stands where the first "twice" was and the second has
    // gone; "gone" and "dir/" were deleted; "new-b" holds its second content; "new-a" comes last
    // with its third.
    EXPECT_EQ(contents, (std::vector<std::string>{"keep=kept as it was", "twice=replaced",
                                                  "new-b=added first, replaced", "new-a=added third"}));
    // The old member has to be carried over as raw bytes. Decoding and coding it again could give
    // the same data under a different header.
    EXPECT_EQ(member_bytes_at(archive, members, 0), lzh::member_bytes(old[0]));
    EXPECT_EQ(archive.back(), '\0');
    EXPECT_EQ(names_in("."), std::set<std::string>{"arc.lzh"});
}

// Without a commit nothing changes: the archive stays byte for byte, and
// neither the temporary archive beside it nor the lock outlives the writer.
TEST_F(api_writer, free_without_commit_leaves_the_archive_and_nothing_beside_it) {
    const std::string old_archive = lzh::archive({lzh::file("old", "old data")});
    std::ofstream("arc.lzh", std::ios::binary) << old_archive;
    const std::string data = text_bytes(100000);
    // Writing the archive anew and updating it must both leave the old file alone until the
    // commit. The cast gives both entries one type, as a loop over a braced list needs.
    for (unsigned flags : {0u, static_cast<unsigned>(ZORV_WRITE_UPDATE)}) {
        writer_ptr writer = new_writer();
        ASSERT_EQ(zorv_writer_open_path(writer.get(), "arc.lzh", flags), ZORV_OK);
        ASSERT_EQ(zorv_writer_add_memory(writer.get(), "new", data.data(), data.size(), a_time, 0644), ZORV_OK);
        const char* names[4] = {};
        // There is room for four names but exactly one file is unfinished: the temporary archive
        // that the commit would put in place.
        ASSERT_EQ(zorv_writer_unfinished_files(writer.get(), names, 4), 1u);
        const fs::path temporary = names[0];
        // Both sides are made canonical because the reported name may spell the same directory in
        // another way, such as a full path against ".".
        EXPECT_EQ(fs::canonical(temporary.parent_path()), fs::canonical(".")) << "beside the archive";
        EXPECT_TRUE(fs::exists(temporary));
        // Frees the writer without a commit. The checks that follow must come after this, since
        // the temporary file exists as long as the writer does.
        writer.reset();
        EXPECT_EQ(file_bytes("arc.lzh"), old_archive);
        EXPECT_EQ(names_in("."), std::set<std::string>{"arc.lzh"});
    }
    // A new archive that was never committed is never made.
    writer_ptr writer = new_writer();
    ASSERT_EQ(zorv_writer_open_path(writer.get(), "never.lzh", 0), ZORV_OK);
    ASSERT_EQ(zorv_writer_add_memory(writer.get(), "x", "x", 1, a_time, 0644), ZORV_OK);
    writer.reset();
    EXPECT_EQ(names_in("."), std::set<std::string>{"arc.lzh"});
    // The lock went with the writers: another opens at once.
    options_ptr options(zorv_options_new());
    // With no waiting, a lock left behind would show as an error at the open below; otherwise the
    // test could hang there.
    zorv_options_set_no_wait(options.get(), 1);
    writer = new_writer(options.get());
    EXPECT_EQ(zorv_writer_open_path(writer.get(), "arc.lzh", ZORV_WRITE_UPDATE), ZORV_OK);
}

// A second writer of the same archive waits, or with no waiting asked
// fails at once with ZORV_ERROR_LOCKED, and may open it once the first
// is done; writers of other archives do not wait.
TEST_F(api_writer, a_second_writer_of_an_archive_is_locked_out) {
    options_ptr options(zorv_options_new());
    ASSERT_EQ(zorv_options_set_no_wait(options.get(), 1), ZORV_OK);
    // The order matters: arc.lzh must not exist in the first pass, whose commit creates it, and
    // the second pass writes its own archive over that one. The first pass also shows that
    // ZORV_WRITE_UPDATE accepts a path with no archive yet.
    for (bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "an existing archive" : "a new archive");
        if (exists)
            std::ofstream("arc.lzh", std::ios::binary) << lzh::archive({lzh::file("old", "old data")});
        const writer_ptr first = new_writer(options.get());
        ASSERT_EQ(zorv_writer_open_path(first.get(), "arc.lzh", ZORV_WRITE_UPDATE), ZORV_OK);
        const writer_ptr second = new_writer(options.get());
        // The refused writer is kept and opens the same archive further down, so a failed open
        // must leave it fit for another try.
        EXPECT_EQ(zorv_writer_open_path(second.get(), "arc.lzh", ZORV_WRITE_UPDATE), ZORV_ERROR_LOCKED);
        EXPECT_NE(std::strstr(zorv_writer_message(second.get()), "arc.lzh"), nullptr)
            << zorv_writer_message(second.get());
        // Where no socket can claim a new archive's name, its directory is
        // locked instead, and a new archive beside it waits.
        const writer_ptr other = new_writer(options.get());
        // The expectation is ZORV_ERROR_LOCKED only when arc.lzh is new and there are no abstract
        // sockets; in the other three cases it is ZORV_OK. This writer is freed without a commit,
        // so other.lzh does not appear.
        EXPECT_EQ(zorv_writer_open_path(other.get(), "other.lzh", 0),
                  exists || ZORV_HAVE_ABSTRACT_SOCKETS ? ZORV_OK : ZORV_ERROR_LOCKED);
        ASSERT_EQ(zorv_writer_add_memory(first.get(), "a", "1", 1, a_time, 0644), ZORV_OK);
        ASSERT_EQ(zorv_writer_commit(first.get()), ZORV_OK);
        // The first writer has committed but is still alive, so the lock has to go with the commit
        // and not only with the free.
        EXPECT_EQ(zorv_writer_open_path(second.get(), "arc.lzh", ZORV_WRITE_UPDATE), ZORV_OK)
            << zorv_writer_message(second.get());
    }
}

// An archive written as a stream is the same bytes as the one written to a
// path; a name given again is a second member; members larger than what
// memory holds go through a spill file, which nothing leaves behind.
TEST_F(api_writer, a_stream_is_the_archive_a_path_gets) {
    // 5 MiB of random bytes keep the packed member large, and 1 MiB of text lets it shrink enough
    // to be coded, not stored: the method expected below is -lh5-.
    const std::string large = random_bytes(5 << 20, 9) + text_bytes(1 << 20, 10);
    const std::string text = text_bytes(50000, 11);
    // Both writers get the same calls from here, so their archives can differ only by where they
    // write. The source is made inside, because the first writer reads its own to the end.
    auto write_members = [&](zorv_writer* writer) {
        string_source source{&large};
        source.most = 65536;
        ASSERT_EQ(zorv_writer_add_directory(writer, "d", a_time, 0755), ZORV_OK);
        ASSERT_EQ(zorv_writer_add_callback(writer, "d/large", string_source::read, &source, a_time, 0644), ZORV_OK)
            << zorv_writer_message(writer);
        ASSERT_EQ(zorv_writer_add_memory(writer, "text", text.data(), text.size(), a_time, 0644), ZORV_OK);
        ASSERT_EQ(zorv_writer_add_memory(writer, "again", "1", 1, a_time, 0644), ZORV_OK);
        // A change of method holds for the members added after it, so the second "again" is -lh7-
        // while "text" before it stays -lh5-.
        ASSERT_EQ(zorv_writer_set_method(writer, "-lh7-"), ZORV_OK);
        ASSERT_EQ(zorv_writer_add_memory(writer, "again", text.data(), text.size(), a_time, 0644), ZORV_OK);
    };
    std::string streamed;
    const writer_ptr stream = new_writer();
    ASSERT_EQ(zorv_writer_open_callback(stream.get(), append_to, &streamed), ZORV_OK);
    write_members(stream.get());
    // Members already handed to the callback cannot be taken back, so a stream refuses a delete
    // even for a name it has written.
    EXPECT_EQ(zorv_writer_delete(stream.get(), "text"), ZORV_ERROR_ARGUMENT);
    EXPECT_EQ(zorv_writer_unfinished_files(stream.get(), nullptr, 0), 0u);
    ASSERT_EQ(zorv_writer_commit(stream.get()), ZORV_OK) << zorv_writer_message(stream.get());

    const auto members = read_back(streamed);
    EXPECT_EQ(names_and_methods(members), (std::vector<std::string>{"d/ -lhd-", "d/large -lh5-", "text -lh5-",
                                                                    "again -lh0-", "again -lh7-"}));
    ASSERT_EQ(members.size(), 5u);
    EXPECT_TRUE(members[1].data == large);
    EXPECT_TRUE(members[4].data == text);

    // To a path, where "again" the second time replaces the first.
    const writer_ptr path = new_writer();
    ASSERT_EQ(zorv_writer_open_path(path.get(), "arc.lzh", 0), ZORV_OK);
    write_members(path.get());
    ASSERT_EQ(zorv_writer_commit(path.get()), ZORV_OK);
    const std::string archive = file_bytes("arc.lzh");
    // The stream holds both members named "again", and the path's archive only the second. Cutting
    // out the bytes from the first one's header to the second one's must therefore give the path's
    // archive; the tail kept after the cut includes the end mark. This works because the replaced
    // member was the last one, so its place is also the end.
    const std::size_t replaced = static_cast<std::size_t>(members[3].header_offset);
    const std::size_t second = static_cast<std::size_t>(members[4].header_offset);
    EXPECT_TRUE(archive == streamed.substr(0, replaced) + streamed.substr(second));
    EXPECT_EQ(names_in("."), std::set<std::string>{"arc.lzh"});
}

// A write callback that fails ends the stream's writer: its calls fail
// from then on.
TEST_F(api_writer, a_failing_write_callback_ends_the_stream) {
    const writer_ptr writer = new_writer();
    // Without captures the lambda converts to the plain function pointer the C call takes. It
    // refuses everything, whatever it is given.
    auto refuse = [](void*, const void*, size_t) { return -1; };
    ASSERT_EQ(zorv_writer_open_callback(writer.get(), refuse, nullptr), ZORV_OK);
    // The failure shows at the add itself, not at the commit: a stream passes bytes on as members
    // come.
    EXPECT_EQ(zorv_writer_add_memory(writer.get(), "a", "1", 1, a_time, 0644), ZORV_ERROR_CALLBACK);
    EXPECT_STREQ(zorv_writer_message(writer.get()), "the write callback failed");
    // The same call now gives ZORV_ERROR_ARGUMENT, as the callback is not tried again: part of the
    // output may be lost, and nothing written after that could make the archive whole.
    EXPECT_EQ(zorv_writer_add_memory(writer.get(), "a", "1", 1, a_time, 0644), ZORV_ERROR_ARGUMENT);
    EXPECT_EQ(zorv_writer_commit(writer.get()), ZORV_ERROR_ARGUMENT);
}

// The reader's current member, copied header and data byte for byte, from
// each sample archive of other archivers; the reader still reads its data.
TEST_F(api_writer, copies_members_of_the_sample_archives_byte_for_byte) {
    const fs::path dir = ZORV_FIXTURE_DIR;
    if (!fs::exists(dir / "MANIFEST.tsv"))
        GTEST_SKIP() << "sample archives not found in " << dir;
    for (const auto& [name, rows] : read_manifest_by_archive(dir)) {
        SCOPED_TRACE(name);
        const std::string original = file_bytes(dir / name);
        const reader_ptr reader = new_reader();
        ASSERT_EQ(zorv_reader_open_path(reader.get(), (dir / name).c_str()), ZORV_OK);
        std::string streamed;
        const writer_ptr writer = new_writer();
        ASSERT_EQ(zorv_writer_open_callback(writer.get(), append_to, &streamed), ZORV_OK);
        std::string expected;
        const zorv_member* member = nullptr;
        while (zorv_reader_next(reader.get(), &member) == ZORV_OK) {
            // A member runs from its header to the end of its packed data. Whatever lies outside
            // these spans in the sample is left out of the expected bytes.
            const auto start = static_cast<std::size_t>(zorv_member_header_offset(member));
            const auto end = static_cast<std::size_t>(zorv_member_data_offset(member) +
                                                      zorv_member_packed_size(member));
            expected += original.substr(start, end - start);
            // Copied before its data is read, so the read below also shows that the copy leaves
            // the reader at this member, with its data still to come.
            ASSERT_EQ(zorv_writer_copy_member(writer.get(), reader.get()), ZORV_OK)
                << zorv_writer_message(writer.get());
            if (zorv_member_is_directory(member) || zorv_member_is_symlink(member))
                continue;
            int status = ZORV_OK;
            const std::string data = read_member(reader.get(), 4096, &status);
            // A method the reader cannot decode is accepted here, since a copy moves the packed
            // bytes and has no need to decode them. The size is checked only when the data was
            // read to its end.
            EXPECT_TRUE(status == ZORV_END || status == ZORV_ERROR_METHOD) << zorv_reader_message(reader.get());
            if (status == ZORV_END) {
                EXPECT_EQ(static_cast<std::int64_t>(data.size()), zorv_member_size(member));
            }
        }
        ASSERT_EQ(zorv_writer_commit(writer.get()), ZORV_OK);
        // The writer adds a single zero byte after the last copy, its own end mark.
        EXPECT_TRUE(streamed == expected + std::string(1, '\0'));
        // The copies are whole members: the new archive reads as the old.
        const reader_ptr copies = new_reader();
        ASSERT_EQ(zorv_reader_open_memory(copies.get(), streamed.data(), streamed.size()), ZORV_OK);
        // The loop above stops at any status but ZORV_OK, so a sample read only in part would also
        // give matching bytes. Counting against the manifest's rows catches that: each row needs
        // its member, and after the last row the reader must be at the end.
        for (const manifest_row& row : rows) {
            ASSERT_EQ(zorv_reader_next(copies.get(), &member), ZORV_OK) << zorv_reader_message(copies.get());
            EXPECT_EQ(zorv_member_size(member), row.original_size) << row.member;
            EXPECT_EQ(zorv_member_packed_size(member), row.packed_size) << row.member;
        }
        EXPECT_EQ(zorv_reader_next(copies.get(), &member), ZORV_END);
    }
}

// Copying from an archive at a path into an update of another, and the
// copy's failures: no member, a source that cannot seek, a member cut
// short (the writer goes on without it).
TEST_F(api_writer, copy_member_into_an_update_and_its_failures) {
    const std::string source_archive = lzh::archive({compressed("packed", text_bytes(20000, 12)),
                                                     lzh::file("kept", "kept")});
    std::ofstream("arc.lzh", std::ios::binary) << lzh::archive({lzh::file("kept", "old")});
    const reader_ptr reader = new_reader();
    ASSERT_EQ(zorv_reader_open_memory(reader.get(), source_archive.data(), source_archive.size()), ZORV_OK);
    const writer_ptr writer = new_writer();
    ASSERT_EQ(zorv_writer_open_path(writer.get(), "arc.lzh", ZORV_WRITE_UPDATE), ZORV_OK);
    // The reader is open but has not moved to a member yet, so there is nothing to copy; ZORV_OK
    // comes only after zorv_reader_next.
    EXPECT_EQ(zorv_writer_copy_member(writer.get(), reader.get()), ZORV_ERROR_ARGUMENT);
    EXPECT_EQ(zorv_writer_copy_member(writer.get(), nullptr), ZORV_ERROR_ARGUMENT);
    const zorv_member* member = nullptr;
    ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
    ASSERT_EQ(zorv_writer_copy_member(writer.get(), reader.get()), ZORV_OK);
    ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
    ASSERT_EQ(zorv_writer_copy_member(writer.get(), reader.get()), ZORV_OK);

    // Half of the archive falls inside the packed data of its first member, far longer than the
    // small "kept" after it. The header is therefore whole and zorv_reader_next succeeds; only the
    // copy meets the end.
    const std::string cut = source_archive.substr(0, source_archive.size() / 2);
    const reader_ptr short_reader = new_reader();
    ASSERT_EQ(zorv_reader_open_memory(short_reader.get(), cut.data(), cut.size()), ZORV_OK);
    ASSERT_EQ(zorv_reader_next(short_reader.get(), &member), ZORV_OK);
    EXPECT_EQ(zorv_writer_copy_member(writer.get(), short_reader.get()), ZORV_ERROR_TRUNCATED);
    EXPECT_STREQ(zorv_writer_message(writer.get()), "the archive ends inside \"packed\"");

    string_source unseekable{&source_archive};
    const reader_ptr pipe_reader = new_reader();
    // The null pointer stands where the seek callback would go. The reader can still walk the
    // members in order, but a copy needs the header again, which has already been read past.
    ASSERT_EQ(zorv_reader_open_callbacks(pipe_reader.get(), string_source::read, nullptr, &unseekable), ZORV_OK);
    ASSERT_EQ(zorv_reader_next(pipe_reader.get(), &member), ZORV_OK);
    EXPECT_EQ(zorv_writer_copy_member(writer.get(), pipe_reader.get()), ZORV_ERROR_ARGUMENT);

    ASSERT_EQ(zorv_writer_commit(writer.get()), ZORV_OK) << zorv_writer_message(writer.get());
    // "kept" comes first though it was copied second, as it takes the place of the old member of
    // that name; "packed" is new and follows. The two failed copies have left no bytes. The
    // comparison relies on text_bytes giving the same text for the same arguments.
    EXPECT_EQ(file_bytes("arc.lzh"), lzh::member_bytes(lzh::file("kept", "kept")) +
                                         lzh::member_bytes(compressed("packed", text_bytes(20000, 12))) +
                                         std::string(1, '\0'));
}

// Each call's misuse: out of order, bad arguments, names the archive's
// encoding cannot hold, files that are not there, archives that cannot be
// opened as asked.
TEST_F(api_writer, misuse_and_failures_of_each_call) {
    // A null writer gives an error, an empty message or a count of 0, and freeing it does nothing.
    EXPECT_EQ(zorv_writer_open_path(nullptr, "a.lzh", 0), ZORV_ERROR_ARGUMENT);
    EXPECT_STREQ(zorv_writer_message(nullptr), "");
    EXPECT_EQ(zorv_writer_unfinished_files(nullptr, nullptr, 0), 0u);
    zorv_writer_free(nullptr);

    const writer_ptr writer = new_writer();
    EXPECT_EQ(zorv_writer_add_memory(writer.get(), "a", "1", 1, a_time, 0644), ZORV_ERROR_ARGUMENT);
    EXPECT_STREQ(zorv_writer_message(writer.get()), "no archive is open");
    EXPECT_EQ(zorv_writer_commit(writer.get()), ZORV_ERROR_ARGUMENT);
    // Names must match in full: "lh5" lacks the dashes and "-lh5-x" has a letter too many. "-lhd-"
    // is refused as well, although the writer uses it itself for directories and links.
    for (const char* method : {"-lh4-", "-lzs-", "-lhd-", "lh5", "", "-lh5-x"})
        EXPECT_EQ(zorv_writer_set_method(writer.get(), method), ZORV_ERROR_ARGUMENT) << method;
    EXPECT_EQ(zorv_writer_set_method(writer.get(), nullptr), ZORV_ERROR_ARGUMENT);
    EXPECT_EQ(zorv_writer_set_header_level(writer.get(), 3), ZORV_ERROR_ARGUMENT);
    EXPECT_EQ(zorv_writer_set_header_level(writer.get(), -1), ZORV_ERROR_ARGUMENT);
    EXPECT_EQ(zorv_writer_open_path(writer.get(), nullptr, 0), ZORV_ERROR_ARGUMENT);
    // 4 is not a flag the call takes, and it is refused rather than ignored.
    EXPECT_EQ(zorv_writer_open_path(writer.get(), "a.lzh", 4), ZORV_ERROR_ARGUMENT);
    EXPECT_EQ(zorv_writer_open_callback(writer.get(), nullptr, nullptr), ZORV_ERROR_ARGUMENT);

    std::ofstream("exists.lzh", std::ios::binary) << lzh::archive({lzh::file("a", "1")});
    std::ofstream("text.txt", std::ios::binary) << "not an archive at all, just some text\n";
    fs::create_directory("dir.lzh");
    // One writer goes through all these failing opens, and the exclusive open further down must
    // still succeed with it: a failed open leaves the writer with no archive open.
    EXPECT_EQ(zorv_writer_open_path(writer.get(), "exists.lzh", ZORV_WRITE_EXCLUSIVE), ZORV_ERROR_EXISTS);
    EXPECT_EQ(zorv_writer_open_path(writer.get(), "text.txt", ZORV_WRITE_UPDATE), ZORV_ERROR_NOT_ARCHIVE);
    EXPECT_EQ(zorv_writer_open_path(writer.get(), "dir.lzh", 0), ZORV_ERROR_SYSTEM);
    // Asked for straight after the failing call, before another call can replace the number.
    EXPECT_EQ(zorv_writer_error_number(writer.get()), EISDIR);
    EXPECT_EQ(zorv_writer_open_path(writer.get(), "missing/a.lzh", 0), ZORV_ERROR_SYSTEM);
    // A damaged archive is left as it was.
    std::string damaged = lzh::member_bytes(lzh::file("a", "1")) + lzh::member_bytes(lzh::file("b", "2")) + '\0';
    // Byte 20 of a member's header is its level. The index starts at the size of the first member,
    // so the first stays whole and the second is spoiled: an update has to look through all the
    // old members before it accepts the archive.
    damaged[lzh::member_bytes(lzh::file("a", "1")).size() + 20] = 9;  // no such header level
    std::ofstream("damaged.lzh", std::ios::binary) << damaged;
    EXPECT_EQ(zorv_writer_open_path(writer.get(), "damaged.lzh", ZORV_WRITE_UPDATE), ZORV_ERROR_HEADER)
        << zorv_writer_message(writer.get());
    EXPECT_EQ(file_bytes("damaged.lzh"), damaged);
    // The failed opens must leave no temporary file, and neither "missing" nor a.lzh may have been
    // created.
    EXPECT_EQ(names_in("."), (std::set<std::string>{"exists.lzh", "text.txt", "dir.lzh", "damaged.lzh"}));

    ASSERT_EQ(zorv_writer_open_path(writer.get(), "new.lzh", ZORV_WRITE_EXCLUSIVE), ZORV_OK)
        << zorv_writer_message(writer.get());
    EXPECT_EQ(zorv_writer_open_path(writer.get(), "other.lzh", 0), ZORV_ERROR_ARGUMENT);
    EXPECT_EQ(zorv_writer_add_path(writer.get(), "missing", nullptr), ZORV_ERROR_SYSTEM);
    EXPECT_EQ(zorv_writer_error_number(writer.get()), ENOENT);
    EXPECT_EQ(zorv_writer_add_path(writer.get(), nullptr, nullptr), ZORV_ERROR_ARGUMENT);
    EXPECT_EQ(zorv_writer_add_memory(writer.get(), "", "1", 1, a_time, 0644), ZORV_ERROR_ARGUMENT);
    EXPECT_EQ(zorv_writer_add_memory(writer.get(), nullptr, "1", 1, a_time, 0644), ZORV_ERROR_ARGUMENT);
    EXPECT_EQ(zorv_writer_add_memory(writer.get(), "a", nullptr, 1, a_time, 0644), ZORV_ERROR_ARGUMENT);
    // The type bits in a mode must agree with the call: a link's are refused for data from memory,
    // and a regular file's for a directory just below.
    EXPECT_EQ(zorv_writer_add_memory(writer.get(), "a", "1", 1, a_time, S_IFLNK | 0777), ZORV_ERROR_ARGUMENT);
    EXPECT_EQ(zorv_writer_add_directory(writer.get(), "d", a_time, S_IFREG | 0644), ZORV_ERROR_ARGUMENT);
    EXPECT_EQ(zorv_writer_add_callback(writer.get(), "a", nullptr, nullptr, a_time, 0644), ZORV_ERROR_ARGUMENT);
    auto failing = [](void*, void*, size_t) -> ptrdiff_t { return -1; };
    // A failing read callback costs only its own member; the writer goes on. A failing write
    // callback, by contrast, ends the writer.
    EXPECT_EQ(zorv_writer_add_callback(writer.get(), "a", failing, nullptr, a_time, 0644), ZORV_ERROR_CALLBACK);
    // The archive's encoding has no way to hold this name, so the add fails instead of storing
    // another one. The name added further down is not ASCII either, but it can be held and reads
    // back as the same bytes.
    EXPECT_EQ(zorv_writer_add_memory(writer.get(), "caf\xc3\xa9", "1", 1, a_time, 0644), ZORV_ERROR_NAME);
    EXPECT_NE(std::strstr(zorv_writer_message(writer.get()), "\"archive encoding\""), nullptr)
        << zorv_writer_message(writer.get());
    // Every add of "a" above failed, so the name must be unknown here.
    EXPECT_EQ(zorv_writer_delete(writer.get(), "a"), ZORV_ERROR_NO_MEMBER);
    // The failures above left nothing in the archive, and the writer goes on.
    ASSERT_EQ(zorv_writer_add_memory(writer.get(), "\xe6\x97\xa5\xe6\x9c\xac.txt", "1", 1, a_time, 0644), ZORV_OK);
    // A null new mask makes pthread_sigmask only report the current one. The masks are taken just
    // before and just after the commit, so a signal still blocked by it would show.
    sigset_t before, after;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
    ASSERT_EQ(zorv_writer_commit(writer.get()), ZORV_OK);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT)) << "the signal mask is given back";
    EXPECT_EQ(names_and_methods(read_back(file_bytes("new.lzh"))),
              std::vector<std::string>{"\xe6\x97\xa5\xe6\x9c\xac.txt -lh0-"});
    // Once committed, only free is left.
    EXPECT_EQ(zorv_writer_add_memory(writer.get(), "b", "1", 1, a_time, 0644), ZORV_ERROR_ARGUMENT);
    EXPECT_STREQ(zorv_writer_message(writer.get()), "the archive was committed");
    EXPECT_EQ(zorv_writer_commit(writer.get()), ZORV_ERROR_ARGUMENT);
    EXPECT_EQ(zorv_writer_set_method(writer.get(), "-lh5-"), ZORV_ERROR_ARGUMENT);
    EXPECT_EQ(zorv_writer_unfinished_files(writer.get(), nullptr, 0), 0u);
}

// The defaults of method and header level come from the options; the
// progress callback hears of each member coded.
TEST_F(api_writer, method_level_and_progress_come_from_the_options) {
    // Unlike in the thread test, the options stay alive here until the writer is gone.
    options_ptr options(zorv_options_new());
    ASSERT_EQ(zorv_options_set_method(options.get(), "-lh6-"), ZORV_OK);
    ASSERT_EQ(zorv_options_set_header_level(options.get(), 1), ZORV_OK);
    // Passed to the callback as its user pointer. It is declared before the writer and so
    // destroyed after it, which keeps the pointer good for any call the writer makes.
    struct heard_progress {
        std::string name;
        std::int64_t done = -1;
        std::int64_t total = -1;
        int calls = 0;
    } heard;
    auto progress = [](void* user, const char* name, int64_t done, int64_t total) {
        auto* record = static_cast<heard_progress*>(user);
        // Within one member the count may stand still but not go back; for a new name it starts
        // again from 0. The first call finds an empty name, so its floor is 0, and the next call
        // for "a" must reach at least what this one reported.
        EXPECT_GE(done, record->name == name ? record->done : 0);
        *record = {name, done, total, record->calls + 1};
    };
    ASSERT_EQ(zorv_options_set_progress(options.get(), progress, &heard), ZORV_OK);
    const std::string text = text_bytes(20000, 13);
    std::string streamed;
    const writer_ptr writer = new_writer(options.get());
    ASSERT_EQ(zorv_writer_open_callback(writer.get(), append_to, &streamed), ZORV_OK);
    ASSERT_EQ(zorv_writer_add_memory(writer.get(), "a", text.data(), text.size(), a_time, 0644), ZORV_OK);
    ASSERT_EQ(zorv_writer_commit(writer.get()), ZORV_OK);
    const auto members = read_back(streamed);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].method, "-lh6-");
    EXPECT_EQ(members[0].level, 1);
    EXPECT_EQ(heard.name, "a");
    // The last call must report the whole member, 20000 of 20000 bytes, and one call alone is not
    // enough.
    EXPECT_EQ(heard.done, 20000);
    EXPECT_EQ(heard.total, 20000);
    EXPECT_GE(heard.calls, 2);
}

// The program and the peers read what the writer wrote as they read the
// program's own archives.
TEST_F(api_writer, the_program_and_peers_read_what_was_written) {
    const std::string text = text_bytes(300000, 14);
    for (const char* method : {"-lh0-", "-lh5-", "-lh6-", "-lh7-"}) {
        SCOPED_TRACE(method);
        // Cleared at the start of each pass, so that neither an archive nor a file unpacked with
        // the previous method can stand in for a new one.
        fs::remove_all("out");
        fs::remove("arc.lzh");
        const writer_ptr writer = new_writer();
        ASSERT_EQ(zorv_writer_set_method(writer.get(), method), ZORV_OK);
        ASSERT_EQ(zorv_writer_open_path(writer.get(), "arc.lzh", 0), ZORV_OK);
        ASSERT_EQ(zorv_writer_add_directory(writer.get(), "d", a_time, 0755), ZORV_OK);
        ASSERT_EQ(zorv_writer_add_memory(writer.get(), "d/text.txt", text.data(), text.size(), a_time, 0644),
                  ZORV_OK);
        ASSERT_EQ(zorv_writer_commit(writer.get()), ZORV_OK);
        EXPECT_EQ(run_quietly(std::string(ZORV_BINARY) + " tq arc.lzh"), 0);
        // Each program's name, used to see whether it is installed, with the command that unpacks
        // the archive into "out".
        const std::vector<std::pair<std::string, std::string>> peers = {
            {"bsdtar", "bsdtar -x -f arc.lzh -C out"},
            {"7zz", "7zz x -y -oout arc.lzh"},
            {"unar", "unar -q -f -o out arc.lzh"},
        };
        for (const auto& [peer, command] : peers) {
            // A peer that is not installed is passed over, so on a machine with none of them only
            // the program's own test of the archive counts.
            if (!on_path(peer))
                continue;
            // Emptied before each peer, or the file left by one would pass for the work of the
            // next. The directory is made again because a command that changes into it, as with
            // -C, needs it to exist.
            fs::remove_all("out");
            fs::create_directory("out");
            EXPECT_EQ(run_quietly(command), 0) << peer;
            EXPECT_TRUE(file_bytes("out/d/text.txt") == text) << peer;
        }
    }
}

}  // namespace
