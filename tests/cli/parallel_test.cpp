// Runs with threads against runs on one thread: the same archives byte for
// byte, the same standard output and standard error, the same exit status
// and the same files left, on trees and archives of every kind that changes
// what a run does: many small files, a large one among small ones, files
// that do not compress, text mode, names that cannot be converted, a file
// that cannot be read, members that fail, and overwrite questions answered
// on a terminal.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/add_support.h"

namespace zorv_test {
namespace {

namespace fs = std::filesystem;

// When the tests began: taken as the program starts, not at the first
// snapshot, which may come after files that a test's first runs made.
const std::time_t tests_start = std::time(nullptr) - 1;

// Everything below a directory, as it stands: for each entry (links not
// followed) its type, permission bits, modification time and contents or
// link target. A time from the tests' start on (that of an archive, a link,
// a directory made on the way) is when it was made, which is not compared:
// every time the tests give is years before.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat status {};
        if (::lstat(it->path().c_str(), &status) != 0)
            continue;
        bool made_now = status.st_mtime >= tests_start;
        std::string what = std::to_string(status.st_mode) + " " + (made_now ? "now" : std::to_string(status.st_mtime)) + " ";
        if (S_ISLNK(status.st_mode)) {
            what += fs::read_symlink(it->path(), ec).string();
        } else if (S_ISREG(status.st_mode)) {
            std::FILE* f = std::fopen(it->path().c_str(), "rb");
            if (f != nullptr) {
                char buffer[65536];
                std::size_t n;
                while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
                    what.append(buffer, n);
                std::fclose(f);
            }
        }
        entries[fs::relative(it->path(), root).string()] = what;
    }
    return entries;
}

class parallel_runs : public add_test {
protected:
    using tree_maker = std::function<void(const fs::path& root)>;

    // Makes the same tree in two directories and runs the same command in
    // each, with one thread and with four (or as many as many says).
    struct pair_of_runs {
        run_result one;
        run_result four;
    };
    pair_of_runs run_both(const tree_maker& make, const std::vector<std::string>& args,
                          const run_options& options = {}, const std::string& many = "--threads=4") {
        for (const char* side : {"one", "four"}) {
            fs::remove_all(path(side));
            fs::create_directories(path(side));
            make(path(side));
        }
        pair_of_runs runs;
        runs.one = run_in("one", args, "--threads=1", options);
        runs.four = run_in("four", args, many, options);
        return runs;
    }

    // threads empty: the default thread count.
    run_result run_in(const std::string& side, std::vector<std::string> args, const std::string& threads,
                      run_options options) {
        if (!threads.empty())
            args.insert(args.begin() + 1, threads);
        options.cwd = path(side);
        return zorv(args, options);
    }

    // What both runs showed and left must be the same.
    void expect_same(const pair_of_runs& runs) {
        EXPECT_EQ(runs.one.status, runs.four.status);
        EXPECT_EQ(runs.one.signal, runs.four.signal);
        EXPECT_EQ(runs.one.out, runs.four.out);
        EXPECT_EQ(runs.one.err, runs.four.err);
        auto one = snapshot(path("one"));
        auto four = snapshot(path("four"));
        EXPECT_EQ(one.size(), four.size());
        for (const auto& [name, what] : one) {
            auto found = four.find(name);
            if (found == four.end())
                ADD_FAILURE() << name << " is left with one thread only";
            else
                EXPECT_TRUE(found->second == what) << name << " differs";
        }
        for (const auto& [name, what] : four)
            if (one.find(name) == one.end())
                ADD_FAILURE() << name << " is left with four threads only";
    }

    static void write(const fs::path& file, const std::string& bytes) {
        fs::create_directories(file.parent_path());
        std::FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr) << file;
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        // Fixed times, so that the headers of both sides agree.
        timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }

    static void fix_directory_times(const fs::path& root) {
        timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
        for (auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_directory() && !entry.is_symlink())
                ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
        ::utimensat(AT_FDCWD, root.c_str(), times, 0);
    }

    // An archive of the tree made by make, on one thread.
    void archive_of(const tree_maker& make, const std::string& name, const std::string& command = "aq") {
        fs::remove_all(path("source"));
        fs::create_directories(path("source"));
        make(path("source"));
        run_result r = zorv({command, "--threads=1", "../" + name, "tree"}, in_directory(path("source")));
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // The name of the i-th of the many small files.
    static std::string small_file(int i) {
        return "tree/d" + std::to_string(i % 7) + "/s" + std::to_string(i / 60) + "/f" + std::to_string(i) +
               (i % 5 == 0 ? ".txt" : ".c");
    }

    // Many small files in nested directories, some empty, and a link.
    static void many_small_files(const fs::path& root) {
        for (int i = 0; i < 240; ++i)
            write(root / small_file(i), i % 11 == 0 ? std::string() : mixed(100 + 37 * i, static_cast<std::uint32_t>(i)));
        fs::create_symlink("d0/s0/f0.txt", root / "tree/link");
        timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
        ::utimensat(AT_FDCWD, (root / "tree/link").c_str(), times, AT_SYMLINK_NOFOLLOW);
        fix_directory_times(root / "tree");
    }

    // A large file (several blocks of coded data) among small ones.
    static void large_among_small(const fs::path& root) {
        for (int i = 0; i < 30; ++i)
            write(root / ("tree/a" + std::to_string(100 + i)), mixed(2000 + i, static_cast<std::uint32_t>(i)));
        write(root / "tree/b_large", mixed(5 << 20, 3));
        for (int i = 0; i < 30; ++i)
            write(root / ("tree/c" + std::to_string(100 + i)), mixed(3000 + i, static_cast<std::uint32_t>(i + 50)));
        fix_directory_times(root / "tree");
    }

    // Files that do not compress and are stored: small ones, and one whose
    // compressed data outgrows a worker's share of memory.
    static void incompressible(const fs::path& root) {
        for (int i = 0; i < 12; ++i)
            write(root / ("tree/n" + std::to_string(10 + i)), noise(20000 + 1000 * i, static_cast<std::uint32_t>(i)));
        write(root / "tree/n15_big", noise(9 << 20, 99));
        fix_directory_times(root / "tree");
    }

    // Text with LF and with CR LF line ends, for text mode.
    static void text_files(const fs::path& root) {
        std::string lf, crlf;
        for (int i = 0; i < 4000; ++i) {
            lf += "line " + std::to_string(i) + " of the text\n";
            crlf += "line " + std::to_string(i) + " of the text\r\n";
        }
        write(root / "tree/lf.txt", lf);
        write(root / "tree/crlf.txt", crlf);
        write(root / "tree/short.txt", "a\nb\n");
        fix_directory_times(root / "tree");
    }

    // Names that the archive's encoding cannot hold, among others.
    static void unconvertible_names(const fs::path& root) {
        write(root / "tree/a_plain", mixed(5000, 1));
        write(root / "tree/b_\xf0\x9f\x98\x80.txt", mixed(6000, 2));
        write(root / "tree/c_\xff\xfe_bytes", mixed(7000, 3));
        write(root / "tree/d_plain", mixed(8000, 4));
        fix_directory_times(root / "tree");
    }
};

TEST_F(parallel_runs, adding_gives_the_same_archive_and_output_as_one_thread) {
    struct row {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::vector<std::string> args;
        // The run compared with one thread's; on two, the main thread codes
        // small files beside the one worker, and on fifteen workers start
        // as the work queued pays for them.
        const char* many = "--threads=4";
    };
    const row rows[] = {
        {"many small files", many_small_files, {"a", "arc.lzh", "tree"}},
        {"many small files, two threads", many_small_files, {"a", "arc.lzh", "tree"}, "--threads=2"},
        {"many small files, fifteen threads", many_small_files, {"a", "arc.lzh", "tree"}, "--threads=15"},
        {"one large file among small ones, two threads", large_among_small, {"a", "arc.lzh", "tree"}, "--threads=2"},
        {"one large file among small ones", large_among_small, {"a", "arc.lzh", "tree"}},
        {"incompressible files, stored", incompressible, {"a", "arc.lzh", "tree"}},
        {"incompressible files, -lh7-", incompressible, {"ao7", "arc.lzh", "tree"}},
        {"stored with z", large_among_small, {"az", "arc.lzh", "tree"}},
        {"-lh1-", many_small_files, {"ao", "arc.lzh", "tree"}},
        {"text mode", text_files, {"at", "arc.lzh", "tree"}},
        {"names that fail conversion", unconvertible_names, {"a", "arc.lzh", "tree"}},
        {"quiet", many_small_files, {"aq", "arc.lzh", "tree"}},
        {"a move removes what it stored", many_small_files, {"m", "arc.lzh", "tree"}},
        {"header level 0", many_small_files, {"a0", "arc.lzh", "tree"}},
        {"--best", many_small_files, {"ao6", "--best", "arc.lzh", "tree"}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        expect_same(run_both(c.make, c.args, {}, c.many));
    }
}

// A member coded in chunks (4 MiB and more, with a block method), by either
// parser: the same archive on one thread, on two and on fifteen, which
// zorv t reads back.
TEST_F(parallel_runs, a_member_coded_in_chunks_is_the_same_on_any_number_of_threads) {
    write(path("tree/large"), mixed(9 << 19, 7) + noise(100000, 8) + mixed(200000, 9));
    write(path("tree/small"), mixed(3000, 10));
    const std::vector<std::vector<std::string>> methods = {{"aq"}, {"aqo7"}, {"aqo6", "--best"}};
    for (const auto& method : methods) {
        SCOPED_TRACE(method.front() + (method.size() > 1 ? " --best" : ""));
        std::string first;
        for (const char* threads : {"--threads=1", "--threads=2", "--threads=15"}) {
            fs::remove(path("arc.lzh"));
            std::vector<std::string> args = method;
            args.insert(args.begin() + 1, threads);
            args.insert(args.end(), {"arc.lzh", "tree"});
            const run_result r = zorv(args);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string archive = read_file("arc.lzh");
            if (first.empty())
                first = archive;
            else
                EXPECT_TRUE(archive == first) << threads;
        }
        const run_result tested = zorv({"t", "arc.lzh"});
        EXPECT_EQ(tested.status, 0) << tested.err;
    }
}

TEST_F(parallel_runs, updating_merges_old_members_as_one_thread_does) {
    for (const char* side : {"one", "four"}) {
        fs::remove_all(path(side));
        fs::create_directories(path(side));
        many_small_files(path(side));
        // An old archive of the tree as it was, made on one thread, then
        // a tree that changed: new files, changed files, files gone.
        ASSERT_EQ(run_in(side, {"aq", "arc.lzh", "tree"}, "--threads=1", {}).status, 0);
        for (int i = 0; i < 240; i += 3)
            write(path(side) / small_file(i), mixed(500 + i, static_cast<std::uint32_t>(i + 1000)));
        timespec later[2] = {{1600000000, 0}, {1600000000, 0}};
        for (int i = 0; i < 240; i += 6)
            ::utimensat(AT_FDCWD, (path(side) / small_file(i)).c_str(), later, 0);
        write(path(side) / "tree/d3/new_file", mixed(9000, 77));
        fix_directory_times(path(side) / "tree");
    }
    for (const char* command : {"u", "a", "c"}) {
        SCOPED_TRACE(command);
        fs::copy_file(path("one/arc.lzh"), path("one/keep.lzh"), fs::copy_options::overwrite_existing);
        fs::copy_file(path("four/arc.lzh"), path("four/keep.lzh"), fs::copy_options::overwrite_existing);
        pair_of_runs runs;
        runs.one = run_in("one", {command, "arc.lzh", "tree"}, "--threads=1", {});
        runs.four = run_in("four", {command, "arc.lzh", "tree"}, "--threads=4", {});
        expect_same(runs);
        fs::rename(path("one/keep.lzh"), path("one/arc.lzh"));
        fs::rename(path("four/keep.lzh"), path("four/arc.lzh"));
    }
}

TEST_F(parallel_runs, an_unreadable_file_is_reported_in_its_place) {
    uid_t uid = 0;
    gid_t gid = 0;
    bool as_other = unprivileged_user(&uid, &gid);
    if (::getuid() == 0 && !as_other)
        GTEST_SKIP() << "no unprivileged user to run as";
    auto make = [](const fs::path& root) {
        many_small_files(root);
        fs::permissions(root / small_file(128), fs::perms::none);
    };
    open_up();
    run_options o = as_other ? as_user(uid, gid) : run_options{};
    for (const char* side : {"one", "four"}) {
        fs::remove_all(path(side));
        fs::create_directories(path(side));
        make(path(side));
        fs::permissions(path(side), fs::perms::all);
    }
    pair_of_runs runs;
    runs.one = run_in("one", {"a", "arc.lzh", "tree"}, "--threads=1", o);
    runs.four = run_in("four", {"a", "arc.lzh", "tree"}, "--threads=4", o);
    EXPECT_EQ(runs.one.status, 1);
    EXPECT_NE(runs.one.err.find("Cannot open file \"" + small_file(128) + "\": Permission denied"), std::string::npos)
        << runs.one.err;
    expect_same(runs);
}

// The archive of a tree, made on one thread, for the runs that read it.
class parallel_reading : public parallel_runs {
protected:
    // Runs the command on the archive in two fresh directories (each given
    // the same files first), with one thread and with four.
    pair_of_runs read_both(const std::string& archive, const std::vector<std::string>& args,
                           const tree_maker& before = nullptr, const run_options& options = {},
                           const std::string& many = "--threads=4") {
        auto make = [&](const fs::path& root) {
            fs::copy_file(path(archive), root / "arc.lzh");
            if (before)
                before(root);
        };
        return run_both(make, args, options, many);
    }
};

TEST_F(parallel_reading, testing_and_extracting_show_and_leave_what_one_thread_does) {
    archive_of(many_small_files, "small.lzh");
    archive_of(large_among_small, "large.lzh");
    archive_of(incompressible, "noise.lzh");
    archive_of(text_files, "text.lzh", "atq");
    struct row {
        const char* archive;
        std::vector<std::string> args;
        // The run compared with one thread's; on two, one worker decodes and
        // the main thread reads the headers itself.
        const char* many = "--threads=4";
    };
    const row rows[] = {
        {"small.lzh", {"t", "arc.lzh"}},      {"small.lzh", {"tq", "arc.lzh"}},
        {"small.lzh", {"x", "arc.lzh"}},      {"small.lzh", {"xv", "arc.lzh"}},
        {"small.lzh", {"xq", "-w=out", "arc.lzh"}},
        {"small.lzh", {"e", "arc.lzh", "tree/d3"}},
        {"small.lzh", {"xi", "arc.lzh"}},     {"large.lzh", {"x", "arc.lzh"}},
        {"large.lzh", {"t", "arc.lzh"}},      {"noise.lzh", {"x", "arc.lzh"}},
        {"text.lzh", {"xt", "arc.lzh"}},      {"text.lzh", {"t", "arc.lzh"}},
        {"small.lzh", {"t", "arc.lzh"}, "--threads=2"},
        {"large.lzh", {"x", "arc.lzh"}, "--threads=2"},
        {"small.lzh", {"x", "arc.lzh"}, "--threads=2"},
        {"small.lzh", {"t", "arc.lzh"}, "--threads=15"},
        {"small.lzh", {"x", "arc.lzh"}, "--threads=15"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(std::string(c.archive) + " " + c.args[0] + " " + c.many);
        expect_same(read_both(c.archive, c.args, nullptr, {}, c.many));
    }
}

// Damaged archives end as they end on one thread at every thread count:
// two (a worker, the main thread reading the headers), three (and a thread
// for the headers) and the default. Each holds many good members before the
// damage, so that workers have decoded past it when it is met.
TEST_F(parallel_reading, damaged_archives_end_as_on_one_thread_at_every_thread_count) {
    // Stored members, by hand.
    std::vector<lzh::member> stored;
    for (int i = 0; i < 40; ++i)
        stored.push_back(lzh::file("m" + std::to_string(100 + i), mixed(2000 + 50 * i, static_cast<std::uint32_t>(i))));
    const std::string whole = lzh::archive(stored);
    auto start_of = [&](int index) {
        std::size_t at = 0;
        for (int i = 0; i < index; ++i)
            at += lzh::member_bytes(stored[static_cast<std::size_t>(i)]).size();
        return at;
    };
    std::vector<lzh::member> longer = stored;
    longer[25].packed_size = 1000000;  // and the original size with it
    longer[25].original_size = 1000000;
    std::vector<lzh::member> past_its_data = stored;
    past_its_data[25].packed_size = 1000000;  // the data is whole, the next header past the end
    std::string bad_header = whole;
    bad_header[start_of(25) + 20] = '\x07';  // a header level that does not exist

    // Compressed members with level-0 headers, whose checksum is a sum.
    archive_of(many_small_files, "small.lzh", "a0q");
    std::vector<std::string> members = members_of(read_file("small.lzh"));
    ASSERT_GT(members.size(), 150u);
    std::size_t chosen = 0;
    for (std::size_t i = 120; i < members.size() && chosen == 0; ++i)
        if (members[i].substr(2, 5) == "-lh5-" && members[i].size() > 1500)
            chosen = i;
    ASSERT_NE(chosen, 0u);
    std::string before;
    for (std::size_t i = 0; i < chosen; ++i)
        before += members[i];
    std::string claims_more = members[chosen];
    claims_more[10] = static_cast<char>(claims_more[10] + 1);  // 16 MiB more packed data
    claims_more[1] = static_cast<char>(claims_more[1] + 1);
    std::string after;
    for (std::size_t i = chosen + 1; i < members.size(); ++i)
        after += members[i];
    after += '\0';

    struct row {
        const char* what;
        std::string bytes;
        const char* message;  // in the one-thread run's standard error
    };
    const row rows[] = {
        {"a stored member cut short", whole.substr(0, start_of(25) + 1000),
         "Zorv: Fatal error: The archive \"arc.lzh\" ends inside the data of \"m125\"\n"},
        {"a compressed member cut short", before + members[chosen].substr(0, 700), "ends inside the data of"},
        {"a stored member claiming more than the file holds", lzh::archive(longer),
         "Zorv: Fatal error: The archive \"arc.lzh\" ends inside the data of \"m125\"\n"},
        {"a stored member whose packed size runs past the end", lzh::archive(past_its_data),
         "Zorv: Fatal error: The archive \"arc.lzh\" ends inside the data of \"m125\"\n"},
        {"a compressed member whose packed size runs past the end", before + claims_more + after,
         "ends inside the data of"},
        {"a bad header after good members", bad_header, "Zorv: Error: "},
    };
    for (const row& c : rows) {
        write_file("damaged.lzh", c.bytes);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"t", "arc.lzh"}, {"x", "arc.lzh"}, {"xq", "-w=out", "arc.lzh"}}) {
            for (const char* many : {"--threads=2", "--threads=3", ""}) {
                SCOPED_TRACE(std::string(c.what) + ", " + args[0] + " " + many);
                pair_of_runs runs = read_both("damaged.lzh", args, nullptr, {}, many);
                EXPECT_EQ(runs.one.status, 1);
                EXPECT_NE(runs.one.err.find(c.message), std::string::npos) << runs.one.err;
                expect_same(runs);
            }
        }
    }
}

TEST_F(parallel_reading, a_member_that_fails_its_crc_is_reported_in_its_place) {
    // Stored members, one with a byte changed in its data.
    std::vector<lzh::member> members;
    for (int i = 0; i < 40; ++i)
        members.push_back(lzh::file("m" + std::to_string(100 + i), mixed(3000 + 10 * i, static_cast<std::uint32_t>(i))));
    members[17].crc = static_cast<std::uint16_t>(bitwise_crc16(members[17].data) ^ 0x5a5a);
    members[31].data[100] ^= 1;
    members[31].crc = bitwise_crc16(mixed(3000 + 310, 31));
    write_archive(members, "crc.lzh");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"t", "arc.lzh"}, {"x", "arc.lzh"}, {"xq", "arc.lzh"}}) {
        SCOPED_TRACE(args[0]);
        pair_of_runs runs = read_both("crc.lzh", args);
        EXPECT_EQ(runs.one.status, 1);
        EXPECT_NE(runs.one.err.find("CRC error: \"m117\""), std::string::npos) << runs.one.err;
        EXPECT_NE(runs.one.err.find("CRC error: \"m131\""), std::string::npos) << runs.one.err;
        expect_same(runs);
    }
}

// Members whose codes go on past their packed data end with an error of
// their own, as a CRC error does: no CRC is checked and no attributes are
// set on what they leave, and the members after them follow.
TEST_F(parallel_reading, a_member_whose_codes_run_past_its_data_ends_alone) {
    // "-lh5-": a block of 1000 'A's in codes of no bits, then zero bits that
    // go on past the member's data.
    std::string block(16, '\0');
    block[0] = '\x03';
    block[1] = '\xE8';
    block[4] = '\x04';
    block[5] = '\x10';
    const std::string noise = "\x9d\x21\xe7\x5a\x03\xc8\x7b\x44\x10\xfe\x62\xb9\x35\x8c\xd0\x17";
    std::vector<lzh::member> members;
    for (int i = 0; i < 24; ++i) {
        members.push_back(lzh::file("m" + std::to_string(100 + i), mixed(3000 + 10 * i, static_cast<std::uint32_t>(i))));
        if (i % 8 == 3) {
            lzh::member bomb = lzh::file("bomb" + std::to_string(i), i % 16 == 3 ? block : noise);
            bomb.method = i % 16 == 3 ? "-lh5-" : "-lh2-";
            bomb.original_size = 0x7FFFFFFF;
            members.push_back(bomb);
        }
    }
    write_archive(members, "bombs.lzh");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"t", "arc.lzh"}, {"x", "arc.lzh"}, {"xq", "-w=out", "arc.lzh"}}) {
        SCOPED_TRACE(args[0]);
        pair_of_runs runs = read_both("bombs.lzh", args);
        EXPECT_EQ(runs.one.status, 1);
        EXPECT_NE(runs.one.err.find("Packed data ends before the member does"), std::string::npos) << runs.one.err;
        EXPECT_EQ(runs.four.err.find("CRC error"), std::string::npos) << runs.four.err;
        expect_same(runs);
    }
}

TEST_F(parallel_reading, a_member_that_ends_the_run_leaves_nothing_of_the_members_after_it) {
    // Compressed members; one in the middle holds a damaged table, so that
    // decoding it ends the run there.
    archive_of(many_small_files, "small.lzh");
    std::string archive = read_file("small.lzh");
    std::vector<std::string> members = members_of(archive);
    ASSERT_GT(members.size(), 100u);
    std::size_t damaged = 0;
    for (std::size_t i = 60; i < members.size(); ++i) {
        if (members[i].find("-lh5-") != std::string::npos && members[i].size() > 400) {
            damaged = i;
            break;
        }
    }
    ASSERT_NE(damaged, 0u);
    std::string& member = members[damaged];
    std::size_t header = static_cast<unsigned char>(member[0]) | static_cast<unsigned char>(member[1]) << 8;
    for (std::size_t i = header; i < header + 6 && i < member.size(); ++i)
        member[i] = static_cast<char>(0xff);
    std::string damaged_archive;
    for (const std::string& m : members)
        damaged_archive += m;
    damaged_archive += '\0';
    write_file("damaged.lzh", damaged_archive);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"x", "arc.lzh"}, {"t", "arc.lzh"}, {"xq", "-w=out", "arc.lzh"}}) {
        SCOPED_TRACE(args[0]);
        pair_of_runs runs = read_both("damaged.lzh", args);
        EXPECT_EQ(runs.one.status, 1) << runs.one.err;
        EXPECT_NE(runs.one.err.find("Bad table"), std::string::npos) << runs.one.err;
        if (args[0] != "t") {
            EXPECT_NE(runs.one.err.find("Zorv: Removing: "), std::string::npos) << runs.one.err;
        }
        expect_same(runs);
    }
}

TEST_F(parallel_reading, existing_files_are_asked_about_and_replaced_in_member_order) {
    archive_of(many_small_files, "small.lzh");
    // Some of the files exist already: older, or a link or a FIFO in the
    // way (which f replaces, reading the member's data where it is).
    auto existing = [](const fs::path& root) {
        for (int i = 0; i < 240; i += 17)
            write(root / small_file(i), "an older file\n");
        fs::create_directories((root / small_file(1)).parent_path());
        fs::create_symlink("elsewhere", root / small_file(1));
        fs::create_directories((root / small_file(2)).parent_path());
        ASSERT_EQ(::mkfifo((root / small_file(2)).c_str(), 0644), 0);
    };
    struct row {
        const char* what;
        std::vector<std::string> args;
        run_options options;
    };
    const row rows[] = {
        {"no terminal: skipped with a warning", {"x", "arc.lzh"}, {}},
        {"forced", {"xf", "arc.lzh"}, {}},
        {"answered on a terminal", {"x", "arc.lzh"}, on_terminal("y\nn\n\ny\nn\nS\n")},
        {"all, on a terminal", {"x", "arc.lzh"}, on_terminal("n\nA\n")},
        {"answers that repeat the question", {"x", "arc.lzh"}, on_terminal("what\ny\nno\n" + std::string(14, '\n'))},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        pair_of_runs runs = read_both("small.lzh", c.args, existing, c.options);
        expect_same(runs);
        EXPECT_EQ(entries_of(path("four")).size(), entries_of(path("one")).size());
    }
}

// A write that fails ends the run at the member where one thread ends it,
// with the same messages, the old archive as it was and the same files
// left: what workers coded or decoded ahead of that member leaves no trace.
TEST_F(parallel_runs, a_write_failure_ends_the_run_at_the_same_member) {
    auto tree = [](const fs::path& root) {
        many_small_files(root);
        large_among_small(root);
    };
    run_options limited;
    limited.file_size_limit = 256 * 1024;
    struct row {
        const char* what;
        std::vector<std::string> args;
    };
    const row rows[] = {
        {"compressing", {"aq", private_temp(), "arc.lzh", "tree"}},
        {"storing", {"azq", private_temp(), "arc.lzh", "tree"}},
        {"with progress lines", {"a", private_temp(), "arc.lzh", "tree"}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        pair_of_runs runs = run_both(tree, c.args, limited);
        EXPECT_EQ(runs.one.status, 1);
        EXPECT_NE(runs.one.err.find("File too large"), std::string::npos) << runs.one.err;
        expect_same(runs);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }

    // Extracting: a file of the tree is larger than the limit.
    archive_of(large_among_small, "large.lzh");
    run_options small_limit;
    small_limit.file_size_limit = 1 << 20;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"x", "arc.lzh"}, {"xq", "-w=out", "arc.lzh"}}) {
        SCOPED_TRACE(args[0]);
        pair_of_runs runs = run_both(
            [&](const fs::path& root) { fs::copy_file(path("large.lzh"), root / "arc.lzh"); }, args, small_limit);
        EXPECT_EQ(runs.one.status, 1);
        EXPECT_NE(runs.one.err.find("File write error"), std::string::npos) << runs.one.err;
        EXPECT_EQ(fs::exists(path("four/tree/c100")), false);
        expect_same(runs);
    }
}

// A file system that fills up: adding with the temporary archive there, and
// extracting into it, end where one thread ends, though workers wrote ahead.
TEST_F(parallel_runs, a_full_file_system_ends_the_run_at_the_same_member) {
    archive_of(many_small_files, "small.lzh");
    for (const char* command : {"x", "xq"}) {
        SCOPED_TRACE(command);
        run_result results[2];
        std::map<std::string, std::string> left[2];
        int i = 0;
        for (const char* threads : {"--threads=1", "--threads=4"}) {
            small_file_system full(path("full"), "600k");
            if (!full.mounted())
                GTEST_SKIP() << "cannot mount a small tmpfs here";
            fs::copy_file(path("small.lzh"), path("full/arc.lzh"));
            results[i] = zorv({command, threads, "arc.lzh"}, in_directory(path("full")));
            left[i] = snapshot(path("full"));
            ++i;
        }
        EXPECT_EQ(results[0].status, 1);
        EXPECT_NE(results[0].err.find("No space left on device"), std::string::npos) << results[0].err;
        EXPECT_EQ(results[0].status, results[1].status);
        EXPECT_EQ(results[0].out, results[1].out);
        EXPECT_EQ(results[0].err, results[1].err);
        EXPECT_TRUE(left[0] == left[1]) << left[0].size() << " entries left with one thread, " << left[1].size()
                                        << " with four";
    }
    write_file("big", noise(1 << 20));
    for (const char* command : {"aq", "a"}) {
        SCOPED_TRACE(command);
        run_result results[2];
        int i = 0;
        for (const char* threads : {"--threads=1", "--threads=4"}) {
            small_file_system full(path("full"), "128k");
            if (!full.mounted())
                GTEST_SKIP() << "cannot mount a small tmpfs here";
            fs::remove_all(path("src"));
            fs::create_directories(path("src"));
            many_small_files(path("src"));
            fs::copy_file(path("big"), path("src/tree/big"));
            results[i] = zorv({command, threads, "-w=" + path("full").string(), "../arc.lzh", "tree"},
                              in_directory(path("src")));
            EXPECT_EQ(entries_of(path("full")), std::vector<std::string>{});
            EXPECT_FALSE(fs::exists(path("arc.lzh")));
            ++i;
        }
        EXPECT_EQ(results[0].status, 1);
        EXPECT_NE(results[0].err.find("No space left on device"), std::string::npos) << results[0].err;
        EXPECT_EQ(results[0].status, results[1].status);
        EXPECT_EQ(results[0].err, results[1].err);
        // The lines are the same but for the progress marks of the member
        // that meets the full disk: with threads it is coded again in its
        // turn, and meets it a little earlier.
        auto without_last_marks = [](std::string out) {
            while (!out.empty() && out.back() == 'o')
                out.pop_back();
            return out;
        };
        EXPECT_EQ(without_last_marks(results[0].out), without_last_marks(results[1].out));
    }

    // Room enough for one thread, not for the workers' spill files beside
    // the temporary archive: the run codes the member again in its turn, and
    // makes the same archive with the same lines.
    fs::remove_all(path("src"));
    for (int i = 0; i < 3; ++i)
        write(path("src/n" + std::to_string(i)), noise(3 << 20, static_cast<std::uint32_t>(40 + i)));
    for (const char* command : {"aq", "a"}) {
        SCOPED_TRACE(std::string(command) + ", room for one thread");
        run_result results[2];
        std::string archives[2];
        int i = 0;
        for (const char* threads : {"--threads=1", "--threads=4"}) {
            small_file_system full(path("full"), "9800k");
            if (!full.mounted())
                GTEST_SKIP() << "cannot mount a small tmpfs here";
            results[i] = zorv({command, threads, "-w=" + path("full").string(), "../arc.lzh", "n0", "n1", "n2"},
                              in_directory(path("src")));
            EXPECT_EQ(entries_of(path("full")), std::vector<std::string>{});
            archives[i] = read_file("arc.lzh");
            fs::remove(path("arc.lzh"));
            ++i;
        }
        EXPECT_EQ(results[0].status, 0) << results[0].err;
        EXPECT_EQ(results[1].status, 0) << results[1].err;
        EXPECT_EQ(results[0].out, results[1].out);
        EXPECT_EQ(results[0].err, results[1].err);
        EXPECT_TRUE(archives[0] == archives[1]);
    }
}

// A spill file that meets a full file system: the workers' data that did
// not reach it is never taken for the member's. The member is coded again
// in its turn, as on one thread, and the run shows and leaves what one
// thread does. A library preloaded into zorv gives the spill files their
// room, and holds the temporary archive's writes until a spill has failed,
// so that a worker does spill (its data outgrows its share of memory): the
// member is the archive's only one, and its data the first to be written.
TEST_F(parallel_runs, a_spill_file_out_of_room_loses_no_data) {
    auto make = [](const fs::path& root) {
        write(root / "big", noise(4 << 20, 8));
        fs::create_directory(root / "tmp");
    };
    struct row {
        const char* command;
        const char* room;                // of each spill file
        long long file_size_limit = -1;  // of every file: none
    };
    const row rows[] = {
        {"az", "0"},       // stored as it is
        {"a", "0"},        // compressed, which does not pay, then stored
        {"az", "300000"},  // a spill file that takes part of a write, then fails
        // The temporary archive has no room for the member either: the run
        // ends as on one thread, without an archive.
        {"az", "0", 3 << 20},
    };
    for (const row& c : rows) {
        for (const char* threads : {"--threads=2", "--threads=4"}) {
            SCOPED_TRACE(std::string(c.command) + " in " + c.room + " bytes, " + threads);
            run_options o;
            o.env = {"LD_PRELOAD=" ZORV_SPILL_ROOM, "ASAN_OPTIONS=verify_asan_link_order=0",
                     std::string("ZORV_SPILL_ROOM=") + c.room};
            o.file_size_limit = c.file_size_limit;
            pair_of_runs runs = run_both(make, {c.command, "-w=tmp", "arc.lzh", "big"}, o, threads);
            if (c.file_size_limit < 0) {
                EXPECT_EQ(runs.one.status, 0) << runs.one.err;
                EXPECT_EQ(runs.one.err, "");
            } else {
                EXPECT_EQ(runs.one.status, 1);
                EXPECT_EQ(runs.one.err, "Zorv: Fatal error: file write error: File too large\n");
            }
            expect_same(runs);
        }
    }
}

// An interrupt leaves no temporary file, the old archive as it was, and no
// partly written file, whenever it comes.
TEST_F(parallel_runs, an_interrupt_leaves_nothing_behind) {
    for (int signal_number : {SIGINT, SIGHUP, SIGTERM}) {
        int interrupted_adds = 0;
        int interrupted_extractions = 0;
        for (int moment_file : {7, 73, 236}) {
            std::string moment = small_file(moment_file);
            SCOPED_TRACE(std::to_string(signal_number) + " at " + moment);
            fs::remove_all(path("src"));
            fs::create_directories(path("src"));
            many_small_files(path("src"));
            write(path("src/tree/big"), mixed(6 << 20, 5));
            write_file("src/arc.lzh", "");
            ASSERT_EQ(zorv({"aq", "--threads=1", "arc.lzh", "tree/d0"}, in_directory(path("src"))).status, 0);
            std::string old_archive = read_file("src/arc.lzh");
            run_options o = in_directory(path("src"));
            bool sent = false;
            o.on_output = [&](pid_t pid, const run_result& so_far) {
                if (!sent && so_far.out.find(moment) != std::string::npos) {
                    ::kill(pid, signal_number);
                    sent = true;
                }
            };
            run_result r = zorv({"a", "--threads=4", private_temp(), "arc.lzh", "tree"}, o);
            if (r.signal == 0) {
                EXPECT_EQ(r.status, 0) << "finished before the signal";
            } else {
                ++interrupted_adds;
                EXPECT_EQ(r.signal, signal_number);
                EXPECT_TRUE(read_file("src/arc.lzh") == old_archive);
            }
            EXPECT_EQ(leftovers(), std::vector<std::string>{});

            // Extracting, interrupted: every file left is complete.
            fs::remove_all(path("out"));
            fs::create_directories(path("out"));
            run_options x = in_directory(path("out"));
            sent = false;
            x.on_output = o.on_output;
            ASSERT_EQ(zorv({"aq", "--threads=1", "../all.lzh", "tree"}, in_directory(path("src"))).status, 0);
            r = zorv({"x", "--threads=4", "../all.lzh"}, x);
            interrupted_extractions += r.signal == signal_number ? 1 : 0;
            auto left = snapshot(path("out"));
            auto source = snapshot(path("src"));
            for (const auto& [name, what] : left) {
                struct stat status {};
                if (::lstat(path("out/" + name).c_str(), &status) != 0 || !S_ISREG(status.st_mode))
                    continue;
                auto found = source.find(name);
                ASSERT_NE(found, source.end()) << name;
                EXPECT_EQ(read_file("out/" + name), read_file("src/" + name)) << name << " is incomplete";
                EXPECT_EQ(name.find(".zorv"), std::string::npos) << name;
            }
            fs::remove(path("all.lzh"));
        }
        EXPECT_GT(interrupted_adds, 0);
        EXPECT_GT(interrupted_extractions, 0);
    }
}

// The memory a run holds stays within the one-thread figure and 8 MiB more
// per thread, whatever the size of the files: coded data beyond a worker's
// share goes to its spill file.
TEST_F(parallel_runs, memory_stays_within_its_bound_for_files_of_any_size) {
    if (!memory_is_measured)
        GTEST_SKIP() << "peak sizes mean nothing under the sanitizers";
    for (int i = 0; i < 6; ++i)
        write(path("big/n" + std::to_string(i)), noise(12 << 20, static_cast<std::uint32_t>(i)));
    // Each extra thread adds at most 8 MiB, and 12 MiB with --best.
    for (const bool best : {false, true}) {
        SCOPED_TRACE(best ? "--best" : "default");
        const int mib = best ? 12 : 8;
        auto add = [&](const char* threads, const char* archive) {
            std::vector<std::string> args = {"aq", threads, private_temp(), archive, "."};
            if (best)
                args.insert(args.begin() + 1, "--best");
            fs::remove(path(std::string(archive).substr(3)));
            return zorv(args, in_directory(path("big")));
        };
        run_result one = add("--threads=1", "../one.lzh");
        ASSERT_EQ(one.status, 0) << one.err;
        run_result four = add("--threads=4", "../four.lzh");
        ASSERT_EQ(four.status, 0) << four.err;
        EXPECT_TRUE(read_file("one.lzh") == read_file("four.lzh"));
        EXPECT_LE(four.max_rss_kb, one.max_rss_kb + 3 * mib * 1024) << one.max_rss_kb << " KiB with one thread";
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

// A thread beside the main one that cannot have the memory or the
// descriptors a member needs there: a worker's stream of the file it adds
// or of the file it extracts, or the converter that the thread reading the
// headers ahead takes for a name. What the workers hold may be what is
// missing, and none of it tells anything of the file or the member: the
// member is done again in its turn on the main thread, and the run shows and
// leaves what one thread does, never a file not stored or a name not
// converted. A library preloaded into zorv makes those calls fail on every
// thread but the main one.
TEST_F(parallel_reading, a_shortage_beside_the_main_thread_changes_nothing) {
    auto tree = [](const fs::path& root) {
        large_among_small(root);
        write(root / "tree/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", mixed(4000, 9));  // 日本語.txt
        fix_directory_times(root / "tree");
    };
    archive_of(tree, "all.lzh");
    struct row {
        std::vector<std::string> args;
        const char* shortage;
    };
    const row rows[] = {
        {{"a", "arc.lzh", "tree"}, "fdopen ENOMEM tree/a105"},
        {{"a", "arc.lzh", "tree"}, "dup EMFILE tree/a105"},
        {{"a", "arc.lzh", "tree"}, "dup ENFILE tree/a105"},
        {{"x", "arc.lzh"}, "fdopen ENOMEM tree/a105"},
        {{"x", "arc.lzh"}, "iconv_open EMFILE"},
        {{"t", "arc.lzh"}, "iconv_open ENOMEM"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.args[0] + ", " + c.shortage);
        run_options o;
        o.env = {"LD_PRELOAD=" ZORV_SHORTAGE_OFF_MAIN, "ASAN_OPTIONS=verify_asan_link_order=0",
                 std::string("ZORV_SHORTAGE=") + c.shortage};
        pair_of_runs runs = c.args[0] == "a" ? run_both(tree, c.args, o) : read_both("all.lzh", c.args, nullptr, o);
        EXPECT_EQ(runs.one.status, 0) << runs.one.err;
        EXPECT_EQ(runs.one.err, "");
        expect_same(runs);
    }
}

// Limits of descriptors and of memory at which one thread succeeds: fifteen
// threads start fewer workers (down to none), give back what the workers
// hold when a member cannot have what it needs, and show and leave what one
// thread does, never ending by an exception.
TEST_F(parallel_reading, limits_of_descriptors_and_memory_change_nothing) {
    auto tree = [](const fs::path& root) {
        many_small_files(root);
        large_among_small(root);
    };
    archive_of(tree, "all.lzh");
    struct limit {
        const char* what;
        long descriptors;
        long long address_space;
    };
    std::vector<limit> limits = {{"10 descriptors", 10, -1}, {"16 descriptors", 16, -1}, {"24 descriptors", 24, -1}};
    // Under the sanitizers the program maps far more than it uses.
    if (memory_is_measured)
        limits.insert(limits.end(), {{"24 MiB", -1, 24ll << 20}, {"32 MiB", -1, 32ll << 20}, {"48 MiB", -1, 48ll << 20}});
    for (const limit& l : limits) {
        run_options limited;
        limited.descriptor_limit = l.descriptors;
        limited.address_space_limit = l.address_space;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"t", "arc.lzh"}, {"x", "arc.lzh"}, {"xq", "-w=out", "arc.lzh"}}) {
            SCOPED_TRACE(std::string(l.what) + ", " + args[0]);
            pair_of_runs runs = read_both("all.lzh", args, nullptr, limited, "--threads=15");
            EXPECT_EQ(runs.one.status, 0) << runs.one.err;
            expect_same(runs);
        }
        SCOPED_TRACE(std::string(l.what) + ", a");
        pair_of_runs runs = run_both(tree, {"a", private_temp(), "arc.lzh", "tree"}, limited, "--threads=15");
        EXPECT_EQ(runs.one.status, 0) << runs.one.err;
        expect_same(runs);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace zorv_test
