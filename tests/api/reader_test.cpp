// The reader of the C API: every kind of source, the members' records, their
// data in pieces of any size, through a callback or tested, offsets and
// scans, and the sample archives of other archivers.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_support.h"
#include "support/manifest.h"
#include "support/scratch_directory.h"
#include "support/sha256.h"
#include "zorv.h"

namespace {

using namespace zorv_test;
using namespace zorv_test::api;

// Larger than what the reader expands whole: given by its thread.
const std::string large_text = text_bytes(1 << 20, 7);
// Stands above sample_archive because globals of one file are initialized in the order of their
// definitions, and sample_members() reads both this string and large_text.
const std::string small_random = random_bytes(3000, 8);

// The order matters to the tests: two calls of zorv_reader_next reach docs/large.txt, the third
// reaches small.bin. A change here also needs a change of sample_contents.
std::vector<lzh::member> sample_members() {
    // Built apart from the others since its level and system byte are set by hand. The 'M' is read
    // back as "MS-DOS" in members_carry_their_headers.
    lzh::member old = lzh::file("OLD.TXT", "level 0, stored");
    old.level = 0;
    old.os_id = 'M';
    return {lzh::directory("docs/"), compressed("docs/large.txt", large_text, "-lh5-"),
            compressed("small.bin", small_random, "-lh6-"), old, lzh::symlink("link", "docs/large.txt")};
}
// Built once and only read by the tests, which open it in memory, through callbacks or from a
// file.
const std::string sample_archive = lzh::archive(sample_members());

// Each member's name and data (or the status its data ended with).
std::map<std::string, std::string> contents(zorv_reader* reader, std::size_t piece = 65536) {
    // Keyed by name, so the result does not show the order of the members, and a second member of
    // the same name would replace the first.
    std::map<std::string, std::string> found;
    const zorv_member* member = nullptr;
    int status;
    while ((status = zorv_reader_next(reader, &member)) == ZORV_OK) {
        int end = 0;
        // The data belongs to the member the reader stands at, so it is read before the next call
        // of zorv_reader_next.
        std::string data = read_member(reader, piece, &end);
        // A member whose data fails gets text such as "status crc_error" in place of its data, so
        // a comparison with sample_contents fails and shows the reason.
        found[zorv_member_name(member)] = end == ZORV_END ? data : std::string("status ") + zorv_status_name(end);
    }
    // The loop stops at the first status that is not ZORV_OK. ZORV_END means that all members were
    // seen, anything else that the walk broke off.
    EXPECT_EQ(status, ZORV_END) << zorv_reader_message(reader);
    return found;
}

// What contents() must give for sample_archive. The directory and the link have no data: the
// link's target is part of its header and is asked for with zorv_member_link_target.
const std::map<std::string, std::string> sample_contents = {
    {"docs/", ""}, {"docs/large.txt", large_text}, {"small.bin", small_random}, {"OLD.TXT", "level 0, stored"},
    {"link", ""}};

class api_reader : public scratch_directory_test {};

TEST_F(api_reader, every_kind_of_source_gives_the_same_members) {
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before any source opens it.
    std::ofstream("sample.lzh", std::ios::binary) << sample_archive;
    // Each entry opens the reader it is given. Only the two callback entries use the
    // string_source, the others ignore it.
    const std::vector<std::pair<const char*, std::function<int(zorv_reader*, string_source&)>>> sources = {
        {"memory", [](zorv_reader* r, string_source&) {
             return zorv_reader_open_memory(r, sample_archive.data(), sample_archive.size());
         }},
        {"path", [](zorv_reader* r, string_source&) { return zorv_reader_open_path(r, "sample.lzh"); }},
        {"descriptor", [](zorv_reader* r, string_source&) {
             return zorv_reader_open_fd(r, ::open("sample.lzh", O_RDONLY | O_CLOEXEC));
         }},
        {"callbacks that seek", [](zorv_reader* r, string_source& s) {
             return zorv_reader_open_callbacks(r, string_source::read, string_source::seek, &s);
         }},
        {"callbacks that cannot seek", [](zorv_reader* r, string_source& s) {
             // No seek callback means that the source can only be read forward.
             return zorv_reader_open_callbacks(r, string_source::read, nullptr, &s);
         }},
    };
    for (const auto& [what, open] : sources) {
        SCOPED_TRACE(what);
        // Declared before the reader and so destroyed after it: the callbacks hold a pointer to
        // this object for as long as the reader lives.
        string_source source{&sample_archive};
        reader_ptr reader = new_reader();
        ASSERT_EQ(open(reader.get(), source), ZORV_OK) << zorv_reader_message(reader.get());
        EXPECT_EQ(contents(reader.get()), sample_contents);
    }
}

TEST_F(api_reader, pieces_of_one_byte_give_the_same_data) {
    reader_ptr reader = new_reader();
    ASSERT_EQ(zorv_reader_open_memory(reader.get(), sample_archive.data(), sample_archive.size()), ZORV_OK);
    // A piece size of 1 makes the pieces end at every position of the data, so bytes lost or
    // doubled between two calls would show in the comparison.
    EXPECT_EQ(contents(reader.get(), 1), sample_contents);
}

TEST_F(api_reader, members_carry_their_headers) {
    reader_ptr reader = new_reader();
    ASSERT_EQ(zorv_reader_open_memory(reader.get(), sample_archive.data(), sample_archive.size()), ZORV_OK);
    const zorv_member* member = nullptr;
    // The one pointer is set anew by each call of zorv_reader_next, so everything about a member
    // is checked before moving on.
    ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
    EXPECT_TRUE(zorv_member_is_directory(member));
    ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
    EXPECT_STREQ(zorv_member_name(member), "docs/large.txt");
    size_t length = 0;
    // The name as the archive holds it comes with a length, which the comparison uses rather than
    // counting on a final zero. The byte 0xff separates directories here, where zorv_member_name
    // gives '/'.
    const unsigned char* stored = zorv_member_stored_name(member, &length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored), length), "docs\xff" "large.txt");
    EXPECT_STREQ(zorv_member_method(member), "-lh5-");
    EXPECT_EQ(zorv_member_size(member), static_cast<int64_t>(large_text.size()));
    EXPECT_LT(zorv_member_packed_size(member), zorv_member_size(member));
    unsigned crc = 0;
    ASSERT_TRUE(zorv_member_crc(member, &crc));
    // Compared with a CRC computed separately from the plain text, so the value is that of the
    // expanded data and not of the packed bytes.
    EXPECT_EQ(crc, bitwise_crc16(large_text));
    // Starts at -1, so the 0 expected below must have been written by the call. The time itself is
    // in seconds since 1970.
    int local = -1;
    EXPECT_EQ(zorv_member_time(member, &local), 1000000000);
    EXPECT_EQ(local, 0);
    // Octal: 0100000 marks a regular file, and 0644 lets the owner read and write and everyone
    // else read.
    EXPECT_EQ(zorv_member_mode(member), 0100644u);
    // Both start at 1, so the 0 expected for uid has to come from the header.
    unsigned uid = 1, gid = 1;
    EXPECT_TRUE(zorv_member_owner(member, &uid, &gid));
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(zorv_member_header_level(member), 2);
    EXPECT_STREQ(zorv_member_os_name(member), "UNIX");
    // The data begins right behind the header, so the distance between the two offsets is the
    // header's size: the bytes of the whole member less those of its packed data. This counts on
    // compress() giving the same size for the same text each time.
    EXPECT_EQ(zorv_member_data_offset(member) - zorv_member_header_offset(member),
              static_cast<int64_t>(lzh::member_bytes(sample_members()[1]).size() -
                                   compress("-lh5-", large_text).size()));
    EXPECT_FALSE(zorv_member_is_directory(member));
    // Two steps: the first lands on small.bin, the second passes over its unread data to OLD.TXT.
    ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
    ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
    EXPECT_STREQ(zorv_member_name(member), "OLD.TXT");
    EXPECT_EQ(zorv_member_header_level(member), 0);
    EXPECT_STREQ(zorv_member_os_name(member), "MS-DOS");
    // A level 0 header holds an MS-DOS time, which has no time zone, so the reader marks it as
    // local. The level 2 member above gave 0 here.
    zorv_member_time(member, &local);
    EXPECT_EQ(local, 1);
    ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
    EXPECT_TRUE(zorv_member_is_symlink(member));
    EXPECT_STREQ(zorv_member_link_target(member), "docs/large.txt");
    EXPECT_EQ(zorv_reader_next(reader.get(), &member), ZORV_END);
    // Asked again at the end, the reader repeats ZORV_END and does not start over or fail.
    EXPECT_EQ(zorv_reader_next(reader.get(), &member), ZORV_END);
}

TEST_F(api_reader, data_is_given_once_through_a_callback_or_a_test_and_again_after_a_seek) {
    reader_ptr reader = new_reader();
    ASSERT_EQ(zorv_reader_open_memory(reader.get(), sample_archive.data(), sample_archive.size()), ZORV_OK);
    const zorv_member* member = nullptr;
    // The first call gives the directory, the second the large member used below.
    ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
    ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
    // Kept now because the seek below needs the place of the header, not that of the data.
    const int64_t offset = zorv_member_header_offset(member);
    std::string data;
    ASSERT_EQ(zorv_reader_write_to(reader.get(), append_to, &data), ZORV_OK);
    EXPECT_EQ(data, large_text);
    // zorv_reader_write_to has used up the member's data, so testing it is refused as a call out
    // of order, with a message to explain it.
    EXPECT_EQ(zorv_reader_test(reader.get()), ZORV_ERROR_ARGUMENT);
    EXPECT_STRNE(zorv_reader_message(reader.get()), "");
    char byte;
    // Starts at 9 to show that a refused read still sets the count to 0, so a caller never takes
    // old bytes for new ones.
    size_t produced = 9;
    EXPECT_EQ(zorv_reader_read(reader.get(), &byte, 1, &produced), ZORV_ERROR_ARGUMENT);
    EXPECT_EQ(produced, 0u);

    // After the seek, zorv_reader_next reads the same header again and its data can be had a
    // second time.
    ASSERT_EQ(zorv_reader_seek(reader.get(), offset), ZORV_OK);
    ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
    EXPECT_STREQ(zorv_member_name(member), "docs/large.txt");
    EXPECT_EQ(zorv_reader_test(reader.get()), ZORV_OK);
    // The message of the refused calls above must not outlast the calls that succeeded since.
    EXPECT_STREQ(zorv_reader_message(reader.get()), "");
    // A tested member is finished, so the walk goes on with the one behind it.
    ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
    EXPECT_STREQ(zorv_member_name(member), "small.bin");
}

TEST_F(api_reader, progress_is_told_for_every_way_of_giving_data) {
    // Declared before the reader, which reports into it through a plain pointer.
    std::vector<int64_t> done;
    zorv_options* options = zorv_options_new();
    ASSERT_NE(options, nullptr);
    // The C interface takes a plain function pointer, so the lambda captures nothing: it reaches
    // the vector through `user` and large_text as a global.
    zorv_options_set_progress(
        options,
        [](void* user, const char* name, int64_t so_far, int64_t total) {
            EXPECT_STREQ(name, "docs/large.txt");
            EXPECT_EQ(total, static_cast<int64_t>(large_text.size()));
            static_cast<std::vector<int64_t>*>(user)->push_back(so_far);
        },
        &done);
    reader_ptr reader = new_reader(options);
    // Freed before the reader is used. Progress must still arrive, so the reader may not depend on
    // the options object after it was made.
    zorv_options_free(options);
    std::string ignored;
    // The three ways to consume a member, brought to one form so that the loop below can check
    // them alike.
    const std::vector<std::function<int(zorv_reader*)>> ways = {
        [](zorv_reader* r) {
            int status = 0;
            read_member(r, 100000, &status);
            // Reading in pieces finishes with ZORV_END where the other two ways finish with
            // ZORV_OK, so the good end is mapped to ZORV_OK.
            return status == ZORV_END ? ZORV_OK : status;
        },
        [&](zorv_reader* r) { return zorv_reader_write_to(r, append_to, &ignored); },
        [](zorv_reader* r) { return zorv_reader_test(r); },
    };
    for (const auto& way : ways) {
        done.clear();
        // Opening again on the same reader replaces its source, so each way starts from the first
        // member.
        ASSERT_EQ(zorv_reader_open_memory(reader.get(), sample_archive.data(), sample_archive.size()), ZORV_OK);
        const zorv_member* member = nullptr;
        ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
        ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
        ASSERT_EQ(way(reader.get()), ZORV_OK);
        // A single report at the end would not be progress: there must be several, none smaller
        // than the one before, and the last equal to the full size. Equal neighbours are allowed
        // by is_sorted.
        ASSERT_GT(done.size(), 1u);
        EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
        EXPECT_EQ(done.back(), static_cast<int64_t>(large_text.size()));
    }
}

TEST_F(api_reader, a_reading_stopped_early_passes_over_the_rest) {
    // Without a seek callback the reader can get past the unread data only by reading through it,
    // so both cases are tried.
    for (bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "seekable" : "not seekable");
        string_source source{&sample_archive};
        reader_ptr reader = new_reader();
        ASSERT_EQ(zorv_reader_open_callbacks(reader.get(), string_source::read, seekable ? string_source::seek : nullptr,
                                             &source),
                  ZORV_OK);
        const zorv_member* member = nullptr;
        ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
        ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
        std::vector<char> some(5000);
        size_t produced = 0;
        // Far less than the member's size, so the expansion is still under way when the reader is
        // told to go on. The call may give fewer than 5000 bytes, hence the comparison of just
        // `produced` bytes.
        ASSERT_EQ(zorv_reader_read(reader.get(), some.data(), some.size(), &produced), ZORV_OK);
        EXPECT_EQ(std::string(some.data(), produced), large_text.substr(0, produced));
        ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
        EXPECT_STREQ(zorv_member_name(member), "small.bin");
        int status = 0;
        // Right data here shows that the reader found the true start of the next member and that
        // nothing of the abandoned one is left in its output.
        EXPECT_EQ(read_member(reader.get(), 100, &status), small_random);
        EXPECT_EQ(status, ZORV_END);
        // Going back is possible only with a seek callback. Without one it is refused as an
        // argument error.
        EXPECT_EQ(zorv_reader_seek(reader.get(), 0), seekable ? ZORV_OK : ZORV_ERROR_ARGUMENT);
    }
    // A reader freed in the middle of a large member stops its thread.
    reader_ptr reader = new_reader();
    ASSERT_EQ(zorv_reader_open_memory(reader.get(), sample_archive.data(), sample_archive.size()), ZORV_OK);
    const zorv_member* member = nullptr;
    ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
    ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
    char byte;
    size_t produced = 0;
    // One byte is enough to have the expansion started while nearly all of the data is still to
    // come.
    ASSERT_EQ(zorv_reader_read(reader.get(), &byte, 1, &produced), ZORV_OK);
    // There is nothing to compare here: a thread that was not stopped would show as a hang or a
    // crash.
    reader.reset();
}

TEST_F(api_reader, a_wrong_crc_comes_with_the_last_piece_and_stays) {
    // The small member is expanded whole and the large one by the reader's thread, and both must
    // report a wrong CRC in the same way.
    for (const std::string& data : {small_random, large_text}) {
        SCOPED_TRACE(data.size());
        lzh::member bad = compressed("bad", data);
        // Flipping the lowest bit gives a value that is sure to differ from the right one, while
        // the packed data stays sound.
        bad.crc = static_cast<std::uint16_t>(bitwise_crc16(data) ^ 1);
        const std::string archive = lzh::archive({bad});
        reader_ptr reader = new_reader();
        ASSERT_EQ(zorv_reader_open_memory(reader.get(), archive.data(), archive.size()), ZORV_OK);
        const zorv_member* member = nullptr;
        ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
        int status = 0;
        // The CRC can be judged only after the last byte, so all of the data is delivered although
        // the reading ends in an error.
        EXPECT_EQ(read_member(reader.get(), 4096, &status), data);
        EXPECT_EQ(status, ZORV_ERROR_CRC);
        EXPECT_STREQ(zorv_reader_message(reader.get()), "CRC error: \"bad\"");
        size_t produced = 0;
        char byte;
        // Reading on repeats the error and its message. A ZORV_END here would let a caller that
        // missed the first status believe the data was good.
        EXPECT_EQ(zorv_reader_read(reader.get(), &byte, 1, &produced), ZORV_ERROR_CRC);
        EXPECT_STREQ(zorv_reader_message(reader.get()), "CRC error: \"bad\"");

        // The error belongs to this pass over the data: after a seek the member can be opened
        // again, and a test must find the same fault as the reading did.
        ASSERT_EQ(zorv_reader_seek(reader.get(), 0), ZORV_OK);
        ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
        EXPECT_EQ(zorv_reader_test(reader.get()), ZORV_ERROR_CRC);
    }
}

TEST_F(api_reader, data_cut_short_or_refused_by_the_caller_is_an_error) {
    const std::string whole = lzh::archive({compressed("cut", large_text)});
    // The header survives and the cut falls in the packed data, so zorv_reader_next succeeds and
    // only the reading of the data fails.
    const std::string cut = whole.substr(0, whole.size() / 2);
    reader_ptr reader = new_reader();
    ASSERT_EQ(zorv_reader_open_memory(reader.get(), cut.data(), cut.size()), ZORV_OK);
    const zorv_member* member = nullptr;
    ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
    int status = 0;
    const std::string data = read_member(reader.get(), 65536, &status);
    EXPECT_EQ(status, ZORV_ERROR_TRUNCATED) << zorv_reader_message(reader.get());
    // How much comes out before the cut is not fixed, but it must be a true beginning of the text.
    EXPECT_EQ(data, large_text.substr(0, data.size()));
    // Nothing is left behind the cut, so the walk ends normally after the member's error.
    EXPECT_EQ(zorv_reader_next(reader.get(), &member), ZORV_END);

    ASSERT_EQ(zorv_reader_open_memory(reader.get(), whole.data(), whole.size()), ZORV_OK);
    ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
    // Any data handed over is refused with -1, which must come back as the callback's failure and
    // not as damage to the archive.
    auto refuse = [](void*, const void*, size_t) { return -1; };
    EXPECT_EQ(zorv_reader_write_to(reader.get(), refuse, nullptr), ZORV_ERROR_CALLBACK);
}

TEST_F(api_reader, the_first_header_is_found_behind_a_program_part) {
    std::vector<std::string> warnings;
    zorv_options* options = zorv_options_new();
    ASSERT_NE(options, nullptr);
    zorv_options_set_warnings(
        options, [](void* user, const char* text) { static_cast<std::vector<std::string>*>(user)->push_back(text); },
        &warnings);
    // Stands for the program in front of a self-extracting archive. It holds no header, so the
    // search must pass all 1000 bytes.
    const std::string program(1000, 'P');
    const std::string archive = program + sample_archive;
    reader_ptr reader = new_reader(options);
    zorv_options_free(options);
    ASSERT_EQ(zorv_reader_open_memory(reader.get(), archive.data(), archive.size()), ZORV_OK);
    const zorv_member* member = nullptr;
    ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
    // Offsets count from the start of the source, so the first header is at 1000 and not at 0.
    EXPECT_EQ(zorv_member_header_offset(member), 1000);
    // Exactly one warning, and it arrives although the options were freed before the archive was
    // opened.
    EXPECT_EQ(warnings, std::vector<std::string>{"1000 bytes before the first header skipped"});
    // The first member was already taken above, so contents() finds the other four of the five.
    EXPECT_EQ(contents(reader.get()).size(), sample_contents.size() - 1);

    struct plain_case {
        const char* what;
        std::string bytes;
        int status;
    };
    // A source without bytes, or with only the end mark, is an archive with no members and ends at
    // once. Bytes in which no header can be found are not an archive.
    const std::vector<plain_case> cases = {
        {"empty", "", ZORV_END},
        {"the end mark alone", std::string(1, '\0'), ZORV_END},
        {"text", std::string(70000, 't'), ZORV_ERROR_NOT_ARCHIVE},
        {"random bytes", random_bytes(5000, 9), ZORV_ERROR_NOT_ARCHIVE},
    };
    for (const auto& c : cases) {
        // One reader serves all the cases, so nothing of an earlier source or its error may leak
        // into the next.
        ASSERT_EQ(zorv_reader_open_memory(reader.get(), c.bytes.data(), c.bytes.size()), ZORV_OK);
        EXPECT_EQ(zorv_reader_next(reader.get(), &member), c.status) << c.what;
    }
}

TEST_F(api_reader, a_scan_finds_archives_anywhere) {
    const std::string first = lzh::archive({lzh::file("one", "1")});
    const std::string second = lzh::archive({lzh::file("two", "22"), lzh::file("three", "333")});
    // Two archives with random bytes before them, zeros between them and a tail behind them. The
    // first starts at 70000, the second 5000 bytes after the end of the first.
    const std::string image = random_bytes(70000, 10) + first + std::string(5000, '\0') + second + "tail";
    const auto first_at = static_cast<int64_t>(70000);
    const auto second_at = static_cast<int64_t>(70000 + first.size() + 5000);
    using found_list = std::vector<std::pair<int64_t, int64_t>>;
    // Returning 0 asks the scan to go on; `stop` below returns 1 to end it.
    auto note = [](void* user, int64_t offset, int64_t end) {
        static_cast<found_list*>(user)->emplace_back(offset, end);
        return 0;
    };
    for (bool seekable : {true, false}) {
        string_source source{&image};
        reader_ptr reader = new_reader();
        ASSERT_EQ(zorv_reader_open_callbacks(reader.get(), string_source::read, seekable ? string_source::seek : nullptr,
                                             &source),
                  ZORV_OK);
        found_list found;
        ASSERT_EQ(zorv_reader_scan(reader.get(), note, &found), ZORV_OK);
        // The second number of each pair is one past the archive's last byte, so the zeros and the
        // tail are not counted as part of an archive.
        EXPECT_EQ(found, (found_list{{first_at, first_at + static_cast<int64_t>(first.size())},
                                     {second_at, second_at + static_cast<int64_t>(second.size())}}));
        // The rest goes back to an archive already passed, which needs the seek callback.
        if (!seekable)
            continue;
        const zorv_member* member = nullptr;
        // An offset reported by the scan can be given to zorv_reader_seek as it is, and the
        // members are then read from there.
        ASSERT_EQ(zorv_reader_seek(reader.get(), second_at), ZORV_OK);
        ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK);
        EXPECT_STREQ(zorv_member_name(member), "two");
    }
    // The callback stops the scan.
    reader_ptr reader = new_reader();
    ASSERT_EQ(zorv_reader_open_memory(reader.get(), image.data(), image.size()), ZORV_OK);
    int calls = 0;
    auto stop = [](void* user, int64_t, int64_t) {
        ++*static_cast<int*>(user);
        return 1;
    };
    // A stop asked for by the callback is no error. The one call shows that the second archive was
    // not looked for any further.
    EXPECT_EQ(zorv_reader_scan(reader.get(), stop, &calls), ZORV_OK);
    EXPECT_EQ(calls, 1);

    // A last member that claims more data than the source holds: its
    // archive ends with the source.
    std::string cut = random_bytes(1000, 11) + lzh::member_bytes(lzh::file("cut", std::string(60, 'x')));
    // The header still claims 60 bytes of data, but only 40 of them are left.
    cut.resize(cut.size() - 20);
    for (bool seekable : {true, false}) {
        string_source source{&cut};
        reader_ptr cut_reader = new_reader();
        ASSERT_EQ(zorv_reader_open_callbacks(cut_reader.get(), string_source::read,
                                             seekable ? string_source::seek : nullptr, &source),
                  ZORV_OK);
        found_list found;
        zorv_reader_scan(cut_reader.get(), note, &found);
        // The end is held to the size of the source. Trusting the header would put it 20 bytes
        // beyond.
        EXPECT_EQ(found, (found_list{{1000, static_cast<int64_t>(cut.size())}})) << seekable;
    }
}

// Every member of the source, its data read too: the statuses met, which
// must all be the reader's own.
std::vector<int> statuses_of(const std::string& bytes) {
    std::vector<int> statuses;
    reader_ptr reader = new_reader();
    // EXPECT_EQ and not ASSERT_EQ, because the latter returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(zorv_reader_open_memory(reader.get(), bytes.data(), bytes.size()), ZORV_OK);
    const zorv_member* member = nullptr;
    int status;
    while ((status = zorv_reader_next(reader.get(), &member)) == ZORV_OK) {
        int end = 0;
        read_member(reader.get(), 4096, &end);
        // One entry for each member, then the status that ended the walk: two members give three
        // entries.
        statuses.push_back(end);
        // A bad member does not stop the walk, but it must leave a message.
        if (end != ZORV_END) {
            EXPECT_STRNE(zorv_reader_message(reader.get()), "");
        }
    }
    // Added even when there was no member, so the list is never empty and its back() can be used.
    statuses.push_back(status);
    return statuses;
}

// The statuses that bad bytes may lead to. Others, such as ZORV_ERROR_ARGUMENT,
// ZORV_ERROR_CALLBACK or ZORV_ERROR_SYSTEM, would blame the caller or the system for a fault in
// the data, so they count as failures.
bool is_hostile_outcome(int status) {
    switch (status) {
    case ZORV_END:
    case ZORV_ERROR_NOT_ARCHIVE:
    case ZORV_ERROR_HEADER:
    case ZORV_ERROR_TRUNCATED:
    case ZORV_ERROR_DATA:
    case ZORV_ERROR_CRC:
    case ZORV_ERROR_METHOD:
        return true;
    default:
        return false;
    }
}

TEST_F(api_reader, hostile_sources_end_in_statuses_and_the_process_goes_on) {
    std::vector<std::pair<std::string, std::string>> sources;
    for (const auto& entry : std::filesystem::directory_iterator(ZORV_FUZZ_INPUTS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        sources.emplace_back(entry.path().filename(), std::string(std::istreambuf_iterator<char>(in), {}));
    }
    // Without this, an empty directory of inputs would pass unnoticed.
    ASSERT_FALSE(sources.empty());
    // Cut anywhere in the headers, and at every few bytes in the data.
    for (std::size_t length = 1; length < sample_archive.size(); length += length < 200 ? 1 : 4099)
        sources.emplace_back("cut at " + std::to_string(length), sample_archive.substr(0, length));
    // Random bytes behind a header's outline, and random damage to the
    // sample.
    for (unsigned seed = 1; seed <= 100; ++seed) {
        // The size grows with the seed, from 201 to 300 bytes, so there is always room for the
        // bytes set below.
        std::string bytes = random_bytes(200 + seed, seed);
        bytes.replace(2, 5, "-lh5-");
        // The byte at 20 is the header level. The seeds go through 0 to 3 in turn, so each level
        // gets 25 of the 100 sources.
        bytes[20] = static_cast<char>(seed % 4);
        sources.emplace_back("outline " + std::to_string(seed), bytes);
        std::string damaged = sample_archive.substr(0, 3000);
        // Each seed damages one byte of its own: seed 1 the byte at 29, seed 100 the one at 2900.
        // The seed is never 0, so the XOR always changes the byte.
        damaged[seed * 29 % damaged.size()] ^= static_cast<char>(seed);
        sources.emplace_back("damaged " + std::to_string(seed), damaged);
    }
    for (const auto& [what, bytes] : sources) {
        for (int status : statuses_of(bytes))
            EXPECT_TRUE(is_hostile_outcome(status)) << what << ": " << zorv_status_name(status);
    }
    // The sample cut inside its first header, and inside its large member.
    EXPECT_EQ(statuses_of(sample_archive.substr(0, 10)).back(), ZORV_ERROR_HEADER);
    // The directory is whole, the large member is cut, and then nothing follows.
    EXPECT_EQ(statuses_of(sample_archive.substr(0, 20000)),
              (std::vector<int>{ZORV_END, ZORV_ERROR_TRUNCATED, ZORV_END}));
}

TEST_F(api_reader, a_failing_read_callback_is_the_callers_failure) {
    // Fails once the source has given `limit` bytes.
    struct failing_source {
        const std::string* bytes;
        std::size_t limit;
        std::size_t at = 0;
        // Static, so that it can be passed as a C callback. The object comes back through `user`.
        static ptrdiff_t read(void* user, void* buffer, size_t size) {
            auto* source = static_cast<failing_source*>(user);
            // The limits used below are smaller than their sources, so the failure always comes
            // before the source's true end.
            if (source->at >= source->limit)
                return -1;
            // The smallest of what is asked for, what the limit still allows and what the source
            // still holds. With a limit of 500 and 400 bytes given, a request for 4096 gets 100,
            // and the next call fails.
            const std::size_t n = std::min({size, source->limit - source->at, source->bytes->size() - source->at});
            std::memcpy(buffer, source->bytes->data() + source->at, n);
            source->at += n;
            return static_cast<ptrdiff_t>(n);
        }
    };
    // The random bytes give the scan a long stretch to search. The limits 10 and 90000 fail inside
    // it, the last one inside the archive behind it.
    const std::string image = random_bytes(100000, 11) + sample_archive;
    for (std::size_t limit : {std::size_t{10}, std::size_t{90000}, image.size() - 100}) {
        SCOPED_TRACE(limit);
        failing_source source{&image, limit};
        reader_ptr reader = new_reader();
        ASSERT_EQ(zorv_reader_open_callbacks(reader.get(), failing_source::read, nullptr, &source), ZORV_OK);
        EXPECT_EQ(zorv_reader_scan(reader.get(), [](void*, int64_t, int64_t) { return 0; }, nullptr),
                  ZORV_ERROR_CALLBACK);
    }
    // From a failure inside the first header to one just before the end of the archive, so that
    // headers and data are both hit.
    for (std::size_t limit : {std::size_t{3}, std::size_t{500}, std::size_t{50000}, sample_archive.size() - 10}) {
        SCOPED_TRACE(limit);
        failing_source source{&sample_archive, limit};
        reader_ptr reader = new_reader();
        ASSERT_EQ(zorv_reader_open_callbacks(reader.get(), failing_source::read, nullptr, &source), ZORV_OK);
        const zorv_member* member = nullptr;
        int status;
        while ((status = zorv_reader_next(reader.get(), &member)) == ZORV_OK) {
            // The status is shared with the loop: ZORV_END here only means that this member is
            // done, and the loop then asks for the next one.
            read_member(reader.get(), 4096, &status);
            if (status != ZORV_END)
                break;
        }
        // Whether the header or the data met the failure, it must be told as the callback's, not
        // as a truncated archive or a normal end.
        EXPECT_EQ(status, ZORV_ERROR_CALLBACK) << zorv_reader_message(reader.get());
    }
}

TEST_F(api_reader, calls_out_of_order_are_argument_errors) {
    reader_ptr reader = new_reader();
    const zorv_member* member = nullptr;
    // Nothing has been opened yet, so there is no member to go to and none to test.
    EXPECT_EQ(zorv_reader_next(reader.get(), &member), ZORV_ERROR_ARGUMENT);
    EXPECT_EQ(zorv_reader_test(reader.get()), ZORV_ERROR_ARGUMENT);
    EXPECT_EQ(zorv_reader_open_path(reader.get(), "no-such-archive.lzh"), ZORV_ERROR_SYSTEM);
    // The system's own error number is kept, so the caller can tell a missing file from other
    // failures.
    EXPECT_EQ(zorv_reader_error_number(reader.get()), ENOENT);
    // The failed open left the reader without an archive, and the message now speaks of this call
    // instead of the missing file.
    EXPECT_EQ(zorv_reader_extract(reader.get(), nullptr, nullptr, 0, 0, nullptr, nullptr), ZORV_ERROR_ARGUMENT);
    EXPECT_STREQ(zorv_reader_message(reader.get()), "no archive is open");
    EXPECT_EQ(zorv_reader_next(nullptr, &member), ZORV_ERROR_ARGUMENT);
    zorv_reader_free(nullptr);
}

// The sample archives of other archivers, read member by member, match
// their manifest.
TEST_F(api_reader, sample_archives_match_their_manifest) {
    const std::filesystem::path dir = ZORV_FIXTURE_DIR;
    // The samples may be absent, in which case the test is skipped rather than failed.
    if (!std::filesystem::exists(dir / "MANIFEST.tsv"))
        GTEST_SKIP() << "sample archives not found in " << dir;
    for (const auto& [name, rows] : read_manifest_by_archive(dir)) {
        SCOPED_TRACE(name);
        reader_ptr reader = new_reader();
        ASSERT_EQ(zorv_reader_open_path(reader.get(), (dir / name).c_str()), ZORV_OK);
        // The rows are taken in order and each is held against the next member, so they must
        // follow the order of the archive.
        for (const manifest_row& row : rows) {
            const zorv_member* member = nullptr;
            ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK) << zorv_reader_message(reader.get());
            std::string member_name = zorv_member_name(member);
            // The reader ends a directory's name with '/', which is taken off before the
            // comparison with the manifest.
            if (!member_name.empty() && member_name.back() == '/')
                member_name.pop_back();
            EXPECT_EQ(member_name, row.member);
            EXPECT_STREQ(zorv_member_method(member), row.method.c_str());
            EXPECT_EQ(zorv_member_header_level(member), row.header_level);
            EXPECT_EQ(zorv_member_size(member), row.original_size);
            if (row.is_directory())
                continue;
            int status = 0;
            const std::string data = read_member(reader.get(), 10000, &status);
            // The method is one the reader does not expand. The header fields were checked above;
            // only the data is left out.
            if (status == ZORV_ERROR_METHOD)
                continue;
            EXPECT_EQ(status, ZORV_END) << row.member << ": " << zorv_reader_message(reader.get());
            // The manifest holds a hash of the expanded data, so any wrong, lost or extra byte
            // shows here.
            EXPECT_EQ(sha256_hex(data), row.sha256) << row.member;
        }
    }
}

}  // namespace
