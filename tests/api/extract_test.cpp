// The extraction of the C API: every kind of source, the outcome of each
// member, the rules of the program (names that climb out of the target and
// paths through links refused, existing files kept or replaced by a new
// file), exact names, damaged archives, the files not yet finished, and
// extractions on several threads at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_support.h"
#include "support/manifest.h"
#include "support/scratch_directory.h"
#include "support/sha256.h"
#include "zorv.h"

namespace {

namespace fs = std::filesystem;
using namespace zorv_test;
using namespace zorv_test::api;

// One member's record as the outcome callback heard it.
struct heard {
    std::string name;
    std::string path;
    std::string outcome;
    int status;
    std::string reason;  // "(none)" for a null reason

    bool operator==(const heard&) const = default;
};

std::ostream& operator<<(std::ostream& out, const heard& record) {
    return out << "{" << record.name << ", " << record.path << ", " << record.outcome << ", "
               << zorv_status_name(record.status) << ", " << record.reason << "}";
}

void hear(void* user, const zorv_extract_record* record) {
    EXPECT_EQ(record->size, sizeof(zorv_extract_record));
    static_cast<std::vector<heard>*>(user)->push_back({record->name, record->path,
                                                       zorv_outcome_name(record->outcome), record->status,
                                                       record->reason != nullptr ? record->reason : "(none)"});
}

struct extraction {
    int status;
    std::string message;
    std::vector<heard> records;
};

extraction extract_from(zorv_reader* reader, const char* directory, const std::vector<std::string>& names = {},
                        unsigned flags = 0) {
    std::vector<const char*> pointers;
    for (const std::string& name : names)
        pointers.push_back(name.c_str());
    extraction result;
    result.status = zorv_reader_extract(reader, directory, pointers.data(), pointers.size(), flags, hear,
                                        &result.records);
    result.message = zorv_reader_message(reader);
    return result;
}

// The archive's bytes extracted through a reader over memory.
extraction extract(const std::string& archive, const char* directory, const std::vector<std::string>& names = {},
                   unsigned flags = 0, const zorv_options* options = nullptr) {
    reader_ptr reader = new_reader(options);
    EXPECT_EQ(zorv_reader_open_memory(reader.get(), archive.data(), archive.size()), ZORV_OK);
    return extract_from(reader.get(), directory, names, flags);
}

struct options_deleter {
    void operator()(zorv_options* options) const { zorv_options_free(options); }
};
using options_ptr = std::unique_ptr<zorv_options, options_deleter>;

options_ptr overwriting() {
    options_ptr options(zorv_options_new());
    EXPECT_EQ(zorv_options_set_overwrite(options.get(), 1), ZORV_OK);
    return options;
}

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Everything under the directory, by relative name.
std::set<std::string> tree(const fs::path& directory) {
    std::set<std::string> names;
    for (auto it = fs::recursive_directory_iterator(directory); it != fs::recursive_directory_iterator(); ++it)
        names.insert(it->path().lexically_relative(directory).string());
    return names;
}

const std::string words = text_bytes(200000, 3);
const std::string noise = random_bytes(5000, 4);

std::vector<lzh::member> sample_members() {
    lzh::member old = lzh::file("OLD.TXT", "level 0, stored\n");
    old.level = 0;
    old.os_id = 'M';
    lzh::member owned = compressed("d/words.txt", words);
    owned.mode = 0100640;
    return {lzh::directory("d/"), owned, compressed("noise.bin", noise, "-lh6-"), old,
            lzh::symlink("link", "d/words.txt")};
}
const std::string sample_archive = lzh::archive(sample_members());

class api_extract : public scratch_directory_test {};

// Each member is made with its data, mode and time, the directory's time
// set at the end, whatever the source; the record gives the path made, and
// the reader reads the archive again from its start afterwards.
TEST_F(api_extract, every_kind_of_source_extracts_the_same_tree) {
    write_file("sample.lzh", sample_archive);
    const char* const kinds[] = {"path", "descriptor", "memory", "seekable callbacks", "callbacks"};
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        fs::remove_all("out");
        fs::create_directory("out");
        reader_ptr reader = new_reader();
        string_source source{&sample_archive};
        const int fd = ::open("sample.lzh", O_RDONLY);
        const std::string which = kind;
        if (which == "path")
            ASSERT_EQ(zorv_reader_open_path(reader.get(), "sample.lzh"), ZORV_OK);
        else if (which == "descriptor")
            ASSERT_EQ(zorv_reader_open_fd(reader.get(), fd), ZORV_OK);
        else if (which == "memory")
            ASSERT_EQ(zorv_reader_open_memory(reader.get(), sample_archive.data(), sample_archive.size()), ZORV_OK);
        else
            ASSERT_EQ(zorv_reader_open_callbacks(reader.get(), string_source::read,
                                                 which == "callbacks" ? nullptr : string_source::seek, &source),
                      ZORV_OK);

        const extraction result = extract_from(reader.get(), "out");
        EXPECT_EQ(result.status, ZORV_OK) << result.message;
        EXPECT_EQ(result.records, (std::vector<heard>{
                                      {"d/", "out/d/", "extracted", ZORV_OK, "(none)"},
                                      {"d/words.txt", "out/d/words.txt", "extracted", ZORV_OK, "(none)"},
                                      {"noise.bin", "out/noise.bin", "extracted", ZORV_OK, "(none)"},
                                      {"OLD.TXT", "out/OLD.TXT", "extracted", ZORV_OK, "(none)"},
                                      {"link", "out/link", "extracted", ZORV_OK, "(none)"}}));
        EXPECT_EQ(tree("out"), (std::set<std::string>{"d", "d/words.txt", "noise.bin", "OLD.TXT", "link"}));
        EXPECT_TRUE(file_bytes("out/d/words.txt") == words);
        EXPECT_TRUE(file_bytes("out/noise.bin") == noise);
        EXPECT_EQ(file_bytes("out/OLD.TXT"), "level 0, stored\n");
        EXPECT_EQ(fs::read_symlink("out/link"), "d/words.txt");
        struct stat status;
        ASSERT_EQ(::stat("out/d/words.txt", &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        EXPECT_EQ(status.st_mtime, 1000000000);
        ASSERT_EQ(::stat("out/d", &status), 0);
        EXPECT_EQ(status.st_mtime, 1000000000);

        const zorv_member* member = nullptr;
        if (which != "callbacks") {
            ASSERT_EQ(zorv_reader_next(reader.get(), &member), ZORV_OK) << zorv_reader_message(reader.get());
            EXPECT_STREQ(zorv_member_name(member), "d/");
        } else {
            EXPECT_EQ(zorv_reader_next(reader.get(), &member), ZORV_END);
            EXPECT_EQ(extract_from(reader.get(), "out").status, ZORV_ERROR_ARGUMENT);
        }
        reader.reset();
        ::close(fd);
    }
}

// A name that climbs out of the target, or a path through a symbolic link
// (one the archive makes, or one that was there), ends the extraction with
// ZORV_ERROR_REFUSED: the member is told as unsafe, what came before it
// stays, and nothing is written outside the target.
TEST_F(api_extract, names_that_leave_the_target_are_refused) {
    fs::create_directory("outside");
    fs::create_directory("out");
    fs::create_directory_symlink("../outside", "out/old-link");
    struct row {
        std::vector<lzh::member> members;
        std::string refused;
        const char* message;
    };
    const row rows[] = {
        {{lzh::file("first", "1\n"), lzh::file("../x", "out\n"), lzh::file("later", "2\n")}, "../x",
         "Possible directory traversal hack attempt in ../x"},
        {{lzh::file("first", "1\n"), lzh::file("a/../../x", "out\n")}, "a/../../x",
         "Possible directory traversal hack attempt in a/../../x"},
        {{lzh::file("first", "1\n"), lzh::file("/../x", "out\n")}, "/../x",
         "Possible directory traversal hack attempt in /../x"},
        {{lzh::file("first", "1\n"), lzh::symlink("a", "../outside"), lzh::file("a/x", "through\n")}, "a/x",
         "Possible symlink traversal hack attempt in a/x"},
        {{lzh::file("first", "1\n"), lzh::file("old-link/x", "through\n")}, "old-link/x",
         "Possible symlink traversal hack attempt in old-link/x"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.refused);
        const extraction result = extract(lzh::archive(r.members), "out");
        EXPECT_EQ(result.status, ZORV_ERROR_REFUSED);
        EXPECT_EQ(result.message, r.message);
        ASSERT_FALSE(result.records.empty());
        EXPECT_EQ(result.records.front().outcome, "extracted");
        const heard& last = result.records.back();
        EXPECT_EQ(last.name, r.refused);
        EXPECT_EQ(last.outcome, "unsafe_path");
        EXPECT_EQ(last.status, ZORV_ERROR_REFUSED);
        EXPECT_EQ(last.reason, r.message);
        EXPECT_EQ(file_bytes("out/first"), "1\n");
        EXPECT_EQ(tree("outside"), std::set<std::string>{});
        EXPECT_FALSE(fs::exists("x"));
        EXPECT_FALSE(fs::exists("out/later"));
        fs::remove("out/first");
        fs::remove("out/a");
    }
}

// An existing file is kept unless overwriting is asked for; then it is
// replaced by a new file that takes its name: a hard link to the old one
// keeps the old data, and a symbolic link in its place is replaced, never
// followed.
TEST_F(api_extract, existing_files_are_kept_or_replaced_by_a_new_file) {
    fs::create_directory("outside");
    fs::create_directory("out");
    write_file("outside/victim", "victim\n");
    write_file("out/a.txt", "old\n");
    fs::create_hard_link("out/a.txt", "kept");
    fs::create_symlink("../outside/victim", "out/l.txt");
    const std::string archive = lzh::archive({lzh::file("a.txt", "new\n"), lzh::file("l.txt", "new link\n")});

    const extraction kept = extract(archive, "out");
    EXPECT_EQ(kept.status, ZORV_ERROR_EXISTS);
    EXPECT_EQ(kept.message, "skip to extract out/a.txt.");
    EXPECT_EQ(kept.records, (std::vector<heard>{
                                {"a.txt", "out/a.txt", "skipped_existing", ZORV_ERROR_EXISTS, kept.message},
                                {"l.txt", "out/l.txt", "skipped_existing", ZORV_ERROR_EXISTS,
                                 "skip to extract out/l.txt."}}));
    EXPECT_EQ(file_bytes("out/a.txt"), "old\n");
    EXPECT_TRUE(fs::is_symlink("out/l.txt"));

    const options_ptr options = overwriting();
    const extraction replaced = extract(archive, "out", {}, 0, options.get());
    EXPECT_EQ(replaced.status, ZORV_OK) << replaced.message;
    EXPECT_EQ(replaced.records.size(), 2u);
    EXPECT_EQ(file_bytes("out/a.txt"), "new\n");
    EXPECT_EQ(file_bytes("kept"), "old\n");
    EXPECT_FALSE(fs::is_symlink("out/l.txt"));
    EXPECT_EQ(file_bytes("out/l.txt"), "new link\n");
    EXPECT_EQ(file_bytes("outside/victim"), "victim\n");
    EXPECT_EQ(tree("out"), (std::set<std::string>{"a.txt", "l.txt"}));

    // A file member whose path names a directory there (here the target
    // itself, by an empty name with the directories ignored) replaces
    // nothing, and nothing is left beside it.
    const extraction directory = extract(lzh::archive({lzh::file("", "data\n")}), "out", {},
                                         ZORV_EXTRACT_IGNORE_DIRECTORIES, options.get());
    EXPECT_EQ(directory.status, ZORV_ERROR_EXISTS);
    EXPECT_EQ(directory.message, "\"out/\" already exists (not a file)");
    EXPECT_EQ(tree("out"), (std::set<std::string>{"a.txt", "l.txt"}));
}

// A member whose data does not come out whole leaves the file it would have
// replaced as it was, and nothing beside it; the run's end gives the
// thread back its signal mask. A CRC that differs keeps the file made.
TEST_F(api_extract, a_member_that_fails_leaves_the_file_it_would_replace) {
    fs::create_directory("out");
    write_file("out/a.txt", "old\n");
    std::string cut = lzh::archive({compressed("a.txt", words)});
    cut.resize(cut.size() - 1000);
    const options_ptr options = overwriting();

    sigset_t blocked, before, after;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    const extraction truncated = extract(cut, "out", {}, 0, options.get());
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, &after), 0);
    EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
    EXPECT_EQ(sigismember(&after, SIGINT), 0);

    EXPECT_EQ(truncated.status, ZORV_ERROR_TRUNCATED);
    EXPECT_EQ(truncated.message, "The archive \"archive\" ends inside the data of \"a.txt\"");
    EXPECT_EQ(truncated.records,
              (std::vector<heard>{{"a.txt", "out/a.txt", "failed", ZORV_ERROR_TRUNCATED, truncated.message}}));
    EXPECT_EQ(file_bytes("out/a.txt"), "old\n");
    EXPECT_EQ(tree("out"), std::set<std::string>{"a.txt"});

    lzh::member bad = lzh::file("a.txt", "bad crc\n");
    bad.crc = 0x1234;
    const extraction crc = extract(lzh::archive({bad, lzh::file("b.txt", "b\n")}), "out", {}, 0, options.get());
    EXPECT_EQ(crc.status, ZORV_ERROR_CRC);
    EXPECT_EQ(crc.message, "CRC error: \"out/a.txt\"");
    EXPECT_EQ(crc.records,
              (std::vector<heard>{{"a.txt", "out/a.txt", "crc_error", ZORV_ERROR_CRC, "CRC error: \"out/a.txt\""},
                                  {"b.txt", "out/b.txt", "extracted", ZORV_OK, "(none)"}}));
    EXPECT_EQ(file_bytes("out/a.txt"), "bad crc\n");
}

// Exact names select the member of that name alone, wildcard characters
// and all; patterns select as the program's do. A name that selects
// nothing is ZORV_ERROR_NO_MEMBER.
TEST_F(api_extract, exact_names_select_by_equality) {
    const std::string archive = lzh::archive({lzh::file("a*", "1"), lzh::file("a?c", "2"), lzh::file("abc", "3")});
    struct row {
        std::vector<std::string> names;
        unsigned flags;
        std::set<std::string> made;
        int status;
    };
    const row rows[] = {
        {{"a*"}, ZORV_EXTRACT_EXACT_NAMES, {"a*"}, ZORV_OK},
        {{"a*"}, 0, {"a*", "a?c", "abc"}, ZORV_OK},
        {{"a?c"}, ZORV_EXTRACT_EXACT_NAMES, {"a?c"}, ZORV_OK},
        {{"a?c"}, 0, {"a?c", "abc"}, ZORV_OK},
        {{"abc", "zzz"}, ZORV_EXTRACT_EXACT_NAMES, {"abc"}, ZORV_ERROR_NO_MEMBER},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.names.front() + (r.flags != 0 ? " exact" : " pattern"));
        fs::remove_all("out");
        fs::create_directory("out");
        const extraction result = extract(archive, "out", r.names, r.flags);
        EXPECT_EQ(result.status, r.status) << result.message;
        EXPECT_EQ(tree("out"), r.made);
        if (r.status == ZORV_ERROR_NO_MEMBER) {
            EXPECT_EQ(result.message, "\"zzz\": no such member");
        }
    }
}

// Damaged and foreign archives return their error, write nothing outside
// the target, and the reader goes on with another archive.
TEST_F(api_extract, damaged_archives_return_their_error_and_the_reader_goes_on) {
    fs::create_directory("out");
    std::string cut = sample_archive;
    cut.resize(40);
    // Each with the status it returns; the fuzz regressions with whatever
    // status they come to.
    std::vector<std::tuple<std::string, std::string, int>> inputs = {
        {"text", "this is no archive, only words and more words to fill the window\n", ZORV_ERROR_NOT_ARCHIVE},
        {"cut header", cut, ZORV_ERROR_HEADER}};
    for (const auto& entry : fs::directory_iterator(ZORV_FUZZ_INPUTS))
        inputs.emplace_back(entry.path().filename().string(), file_bytes(entry.path()), 1);
    reader_ptr reader = new_reader();
    for (const auto& [name, bytes, expected] : inputs) {
        SCOPED_TRACE(name);
        ASSERT_EQ(zorv_reader_open_memory(reader.get(), bytes.data(), bytes.size()), ZORV_OK);
        const extraction result = extract_from(reader.get(), "out");
        if (expected != 1) {
            EXPECT_EQ(result.status, expected) << result.message;
            EXPECT_NE(result.message, "");
        }
        for (const std::string& made : tree("."))
            EXPECT_TRUE(made == "out" || made.starts_with("out/")) << made;
    }
    ASSERT_EQ(zorv_reader_open_memory(reader.get(), sample_archive.data(), sample_archive.size()), ZORV_OK);
    fs::remove_all("out");
    EXPECT_EQ(extract_from(reader.get(), "good").status, ZORV_OK);
    EXPECT_TRUE(file_bytes("good/d/words.txt") == words);
}

// While a member is written, the file being written is what the reader
// has not finished: under its own name when it is new, beside the file it
// replaces else. Once the call returns, nothing is.
TEST_F(api_extract, unfinished_files_name_the_file_being_written) {
    const std::string archive = lzh::archive({compressed("big.txt", words)});
    const options_ptr options = overwriting();
    for (const char* const expected : {"out/big.txt", "out/.zorv"}) {
        SCOPED_TRACE(expected);
        fs::create_directory("out");
        reader_ptr reader = new_reader(options.get());
        // Reads of a few bytes each, so that many come while the member is
        // written, each looking at what the reader has not finished.
        std::set<std::string> unfinished;
        string_source source{&archive, 0, 512, [&] {
                                 const char* names[4] = {};
                                 const size_t count = zorv_reader_unfinished_files(reader.get(), names, 4);
                                 unfinished.insert(names, names + count);
                             }};
        ASSERT_EQ(zorv_reader_open_callbacks(reader.get(), string_source::read, string_source::seek, &source),
                  ZORV_OK);
        EXPECT_EQ(extract_from(reader.get(), "out").status, ZORV_OK);
        ASSERT_EQ(unfinished.size(), 1u);
        EXPECT_TRUE(unfinished.begin()->starts_with(expected)) << *unfinished.begin();
        const char* names[2] = {};
        EXPECT_EQ(zorv_reader_unfinished_files(reader.get(), names, 2), 0u);
        EXPECT_TRUE(file_bytes("out/big.txt") == words);
    }
    EXPECT_EQ(tree("out"), std::set<std::string>{"big.txt"});
}

// The sample archives of other archivers extract as their manifest says.
TEST_F(api_extract, sample_archives_extract_as_their_manifest_says) {
    const fs::path dir = ZORV_FIXTURE_DIR;
    if (!fs::exists(dir / "MANIFEST.tsv"))
        GTEST_SKIP() << "sample archives not found in " << dir;
    for (const auto& [name, rows] : read_manifest_by_archive(dir)) {
        SCOPED_TRACE(name);
        reader_ptr reader = new_reader();
        ASSERT_EQ(zorv_reader_open_path(reader.get(), (dir / name).c_str()), ZORV_OK);
        const fs::path target = fs::path("out") / name;
        fs::create_directories(target);
        const extraction result = extract_from(reader.get(), target.c_str());
        EXPECT_EQ(result.status, ZORV_OK) << result.message;
        ASSERT_EQ(result.records.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(result.records[i].outcome, "extracted") << result.records[i];
            if (rows[i].is_directory())
                EXPECT_TRUE(fs::is_directory(target / rows[i].member)) << rows[i].member;
            else
                EXPECT_EQ(sha256_hex(file_bytes(target / rows[i].member)), rows[i].sha256) << rows[i].member;
        }
    }
}

// Two readers extract two archives on two threads at once, each into its
// own directory, as each would alone.
TEST(api_threads_extraction, two_extractions_at_once) {
    const fs::path scratch = fs::temp_directory_path() / ("zorv-api-threads-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    std::vector<std::string> texts, archives;
    for (unsigned i = 0; i < 2; ++i) {
        texts.push_back(text_bytes(300000 + i * 1000, 30 + i));
        archives.push_back(lzh::archive({lzh::directory("d/"),
                                         compressed("d/large", texts.back(), i ? "-lh7-" : "-lh5-"),
                                         compressed("small", texts.back().substr(0, 1000))}));
    }
    std::vector<int> statuses(2, -100);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < archives.size(); ++i) {
        threads.emplace_back([&, i] {
            reader_ptr reader = new_reader();
            if (zorv_reader_open_memory(reader.get(), archives[i].data(), archives[i].size()) != ZORV_OK)
                return;
            const std::string target = (scratch / std::to_string(i)).string();
            statuses[i] = zorv_reader_extract(reader.get(), target.c_str(), nullptr, 0, 0, nullptr, nullptr);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(statuses, (std::vector<int>{ZORV_OK, ZORV_OK}));
    for (std::size_t i = 0; i < archives.size(); ++i) {
        EXPECT_TRUE(file_bytes(scratch / std::to_string(i) / "d/large") == texts[i]);
        EXPECT_TRUE(file_bytes(scratch / std::to_string(i) / "small") == texts[i].substr(0, 1000));
    }
    fs::remove_all(scratch);
}

}  // namespace
