// Nothing is lost: interrupts, write failures, files that vanish, damaged
// old archives and files too large for their header level leave either the
// old archive as it was or the complete new one.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>

#include "cli/add_support.h"

namespace zorv_test {
namespace {

namespace fs = std::filesystem;

const int interrupt_signals[] = {SIGINT, SIGHUP, SIGTERM};

using moment = std::pair<std::string, std::function<bool()>>;

class add_safety : public add_test {
protected:
    // After a run that may have been interrupted: the archive is the old one
    // or the complete new one, and no temporary file is left but, at most,
    // the finished new archive.
    void expect_old_or_complete(const run_result& r, int signal_number, const std::string& old_archive,
                                const std::string& complete, const std::string& name = "arc.lzh") {
        if (r.signal != 0) {
            EXPECT_EQ(r.signal, signal_number);
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
        }
        std::string now = exists(name) ? read_file(name) : std::string("(removed)");
        bool is_old = now == old_archive;
        bool is_complete = now == complete;
        EXPECT_TRUE(is_old || is_complete) << "archive of " << now.size() << " bytes; " << r.err;
        if (r.signal == 0) {
            EXPECT_TRUE(is_complete);
        }
        std::vector<std::string> left = leftovers();
        if (!left.empty()) {
            EXPECT_EQ(left.size(), 1u);
            EXPECT_TRUE(read_file("tmp/" + left[0]) == complete) << left[0];
            fs::remove(path("tmp/" + left[0]));
        }
    }

    // Runs zorv and sends it a signal once `ready` holds for its output.
    run_result interrupt_when(const std::vector<std::string>& args, int signal_number,
                              const std::function<bool(const run_result&)>& ready) {
        run_options o;
        bool sent = false;
        o.on_output = [&](pid_t pid, const run_result& so_far) {
            if (!sent && ready(so_far)) {
                ::kill(pid, signal_number);
                sent = true;
            }
        };
        return zorv(args, o);
    }

    // Runs zorv and sends it a signal once `reached` holds for the files it
    // has made (or once it has ended).
    run_result interrupt_at(const std::vector<std::string>& args, int signal_number,
                            const std::function<bool()>& reached) {
        archive_before_ = exists("arc.lzh") ? stat_of("arc.lzh").st_ino : 0;
        process p(args, in_directory(dir()));
        p.close_input();
        p.wait_for([&](const run_result&) { return reached(); });
        ::kill(p.pid(), signal_number);
        return p.wait();
    }

    // The size of the one temporary file ("zr" and six characters) in a
    // directory, or -1 while there is none.
    static std::int64_t temporary_size(const fs::path& directory) {
        for (const std::string& name : entries_of(directory)) {
            struct stat status {};
            if (name.size() == 8 && name.rfind("zr", 0) == 0 && ::stat((directory / name).c_str(), &status) == 0)
                return static_cast<std::int64_t>(status.st_size);
        }
        return -1;
    }

    // The moments of a run that writes arc.lzh of `size` bytes, told by the
    // files it makes: its temporary archive made in `temporary`, half
    // written, whole, and arc.lzh replaced (by another file than the one
    // there as the run began), and the run's end.
    std::vector<moment> writing_moments(std::int64_t size, const fs::path& temporary) {
        const std::string archive = path("arc.lzh").string();
        return {
            {"at once", [] { return true; }},
            {"the temporary archive made", [=] { return temporary_size(temporary) >= 0; }},
            {"the temporary archive half written", [=] { return temporary_size(temporary) >= size / 2; }},
            {"the temporary archive whole", [=] { return temporary_size(temporary) >= size; }},
            {"the archive replaced",
             [this, archive] {
                 struct stat status {};
                 return ::stat(archive.c_str(), &status) == 0 && status.st_ino != archive_before_;
             }},
            {"the end", [] { return false; }},
        };
    }

    // Runs `args` on the old archive at each moment of its writing,
    // interrupting it by the signal then.
    void interrupt_at_each_moment(const std::vector<std::string>& args, int signal_number,
                                  const std::string& old_archive, const std::string& complete) {
        for (const auto& [name, reached] :
             writing_moments(static_cast<std::int64_t>(complete.size()), path("tmp"))) {
            SCOPED_TRACE(std::to_string(signal_number) + " at " + name);
            write_file("arc.lzh", old_archive);
            expect_old_or_complete(interrupt_at(args, signal_number, reached), signal_number, old_archive,
                                   complete);
        }
    }

    static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

    ino_t archive_before_ = 0;  // arc.lzh's inode as the run interrupted began
};

TEST_F(add_safety, an_interrupted_add_leaves_the_old_archive_or_the_complete_new_one) {
    write_file("a_old", mixed(1 << 20, 1));
    write_file("m_old", "m");
    write_file("z_old", noise(2 << 20, 2));
    ASSERT_EQ(zorv({"aq", "arc.lzh", "a_old", "m_old", "z_old"}).status, 0);
    const std::string old_archive = read_file("arc.lzh");
    write_file("b_new", mixed(2 << 20, 3));
    write_file("n_new", mixed(100000, 4));
    const std::vector<std::string> add{"a", private_temp(), "arc.lzh", "b_new", "n_new"};
    ASSERT_EQ(zorv(add).status, 0);
    const std::string complete = read_file("arc.lzh");
    ASSERT_NE(complete, old_archive);

    // Moments told by the progress lines: the first line, halfway through
    // compressing, after the first new member, after the last new member.
    const std::vector<std::pair<std::string, std::function<bool(const run_result&)>>> moments = {
        {"first output", [](const run_result& r) { return !r.out.empty(); }},
        {"compressing", [](const run_result& r) { return has(r.out, "b_new\t- Freezing :  ") && has(r.out, "ooo"); }},
        {"first member done", [](const run_result& r) { return has(r.out, "b_new\t- Frozen"); }},
        {"last member done", [](const run_result& r) { return has(r.out, "n_new\t- Frozen"); }},
    };
    for (int sig : interrupt_signals) {
        for (const auto& [moment, ready] : moments) {
            SCOPED_TRACE(std::to_string(sig) + " at " + moment);
            write_file("arc.lzh", old_archive);
            run_result r = interrupt_when(add, sig, ready);
            expect_old_or_complete(r, sig, old_archive, complete);
            if (r.signal != 0) {
                EXPECT_TRUE(has(r.err, "Zorv: Interrupted\n")) << r.err;
            }
        }
        interrupt_at_each_moment(add, sig, old_archive, complete);
    }
}

TEST_F(add_safety, an_interrupted_move_removes_no_file_before_the_archive_is_in_place) {
    write_file("a_old", "a");
    ASSERT_EQ(zorv({"aq", "arc.lzh", "a_old"}).status, 0);
    const std::string old_archive = read_file("arc.lzh");
    const std::string big = mixed(2 << 20, 5);
    auto make_files = [&] {
        write_file("b_new", big);
        write_file("c_new", "c");
        set_mtime("b_new", 1000000000);
        set_mtime("c_new", 1000000000);
    };
    make_files();
    const std::vector<std::string> move{"m", private_temp(), "arc.lzh", "b_new", "c_new"};
    ASSERT_EQ(zorv(move).status, 0);
    const std::string complete = read_file("arc.lzh");
    const std::vector<moment> moments = writing_moments(static_cast<std::int64_t>(complete.size()), path("tmp"));
    for (int sig : interrupt_signals) {
        for (const auto& [name, reached] : moments) {
            SCOPED_TRACE(std::to_string(sig) + " at " + name);
            write_file("arc.lzh", old_archive);
            make_files();
            run_result r = interrupt_at(move, sig, reached);
            expect_old_or_complete(r, sig, old_archive, complete);
            if (read_file("arc.lzh") == old_archive) {
                EXPECT_TRUE(exists("b_new"));
                EXPECT_TRUE(exists("c_new"));
            }
        }
    }
}

TEST_F(add_safety, an_interrupted_delete_leaves_the_old_archive_or_the_complete_new_one) {
    write_file("a", noise(3 << 20, 1));
    write_file("b", "b");
    write_file("c", noise(3 << 20, 2));
    write_file("d", noise(3 << 20, 3));
    ASSERT_EQ(zorv({"azq", "arc.lzh", "a", "b", "c", "d"}).status, 0);
    const std::string old_archive = read_file("arc.lzh");
    const std::vector<std::string> del{"d", private_temp(), "arc.lzh", "b"};
    ASSERT_EQ(zorv(del).status, 0);
    const std::string complete = read_file("arc.lzh");
    for (int sig : interrupt_signals) {
        {
            SCOPED_TRACE(std::to_string(sig) + " once b is deleted");
            write_file("arc.lzh", old_archive);
            run_result r = interrupt_when(del, sig, [](const run_result& so_far) {
                return has(so_far.err, "Zorv: delete b\n");
            });
            expect_old_or_complete(r, sig, old_archive, complete);
        }
        interrupt_at_each_moment(del, sig, old_archive, complete);
    }
}

// A reader of the progress lines that goes away (`zorv a arc.lzh ... |
// head`) ends the run as an interrupt does, before the commit: the old
// archive stays, with no temporary archive and no file moved. After the
// commit (with threads, the lines may all wait in the buffer until then)
// the work is done, and only the lines were lost: status 1.
TEST_F(add_safety, a_reader_that_goes_away_leaves_the_old_archive) {
    write_file("a_old", "a");
    ASSERT_EQ(zorv({"aq", "arc.lzh", "a_old"}).status, 0);
    const std::string old_archive = read_file("arc.lzh");
    auto make_files = [&] {
        write_file("b_new", mixed(2 << 20, 3));
        write_file("n_new", mixed(100000, 4));
    };
    make_files();
    ASSERT_EQ(zorv({"aq", "arc.lzh", "b_new", "n_new"}).status, 0);
    const std::string complete = read_file("arc.lzh");
    for (std::string threads : {"--threads=1", "--threads=4"}) {
        for (std::string command : {"a", "m"}) {
            SCOPED_TRACE(command + " " + threads);
            write_file("arc.lzh", old_archive);
            make_files();
            process p({command, threads, private_temp(), "arc.lzh", "b_new", "n_new"}, in_directory(dir()));
            p.close_output();
            p.close_input();
            run_result r = p.wait();
            if (threads == "--threads=1" || r.signal != 0) {
                EXPECT_EQ(r.signal, SIGPIPE) << r.err;
                EXPECT_EQ(r.err, "Zorv: Interrupted\n");
                EXPECT_TRUE(read_file("arc.lzh") == old_archive);
                EXPECT_TRUE(exists("b_new"));
                EXPECT_TRUE(exists("n_new"));
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err.rfind("Zorv: Error: Cannot write to standard output", 0), 0u) << r.err;
                EXPECT_EQ(count(r.err, "\n"), 1) << r.err;
                EXPECT_TRUE(read_file("arc.lzh") == complete);
                EXPECT_EQ(exists("b_new"), command == "a");
            }
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
        }
    }
}

// Signals that the program was started with ignored stay ignored (`nohup
// zorv a ...` and a hang-up, a script's background job and the terminal's
// interrupt): the run goes on to its end. So does one whose standard
// output's reader went away while SIGPIPE was ignored, which then ends
// with status 1 for the lines it could not write.
TEST_F(add_safety, signals_ignored_at_start_stay_ignored) {
    write_file("big", mixed(8 << 20, 5));
    ASSERT_EQ(zorv({"aq", "whole.lzh", "big"}).status, 0);
    const std::string whole = read_file("whole.lzh");
    struct row {
        std::vector<std::string> args;
        std::function<bool(const run_result&)> working;  // the moment the signal is sent
    };
    const row rows[] = {
        {{"a", "--threads=1", private_temp(), "arc.lzh", "big"},
         [](const run_result& so_far) { return has(so_far.out, "big\t- Freezing"); }},
        {{"x", "--threads=1", "-w=out", "whole.lzh"}, [this](const run_result&) { return exists("out/big"); }},
    };
    for (const row& c : rows) {
        for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) {
            SCOPED_TRACE(c.args[0] + " " + std::to_string(sig));
            fs::remove(path("arc.lzh"));
            fs::remove_all(path("out"));
            run_options o = in_directory(dir());
            o.ignored_signals = {sig};
            process p(c.args, o);
            p.close_input();
            if (sig == SIGPIPE) {
                p.close_output();
            } else {
                p.wait_for(c.working);
                ::kill(p.pid(), sig);
            }
            run_result r = p.wait();
            EXPECT_EQ(r.signal, 0);
            if (sig == SIGPIPE) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err.rfind("Zorv: Error: Cannot write to standard output", 0), 0u) << r.err;
                EXPECT_EQ(count(r.err, "\n"), 1) << r.err;
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
            }
            if (c.args[0] == "a")
                EXPECT_TRUE(read_file("arc.lzh") == whole);
            else
                EXPECT_TRUE(read_file("out/big") == read_file("big"));
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
        }
    }
}

TEST_F(add_safety, a_write_failure_is_fatal_and_leaves_the_old_archive) {
    write_file("small", "small");
    write_file("big", noise(1 << 20));
    ASSERT_EQ(zorv({"aq", "arc.lzh", "small"}).status, 0);
    ASSERT_EQ(zorv({"aq", "big.lzh", "big", "small"}).status, 0);
    struct row {
        std::vector<std::string> args;
        std::string archive;
    };
    const row rows[] = {
        {{"aq", private_temp(), "arc.lzh", "big"}, "arc.lzh"},          // storing after a failed attempt
        {{"azq", private_temp(), "arc.lzh", "big"}, "arc.lzh"},         // a plain copy
        {{"ao7q", private_temp(), "arc.lzh", "big"}, "arc.lzh"},        // compressing
        {{"dq", private_temp(), "big.lzh", "small"}, "big.lzh"},        // copying old members
        {{"aq", private_temp(), "big.lzh", "small"}, "big.lzh"},        // copying old members after a new one
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.args[0] + " " + c.archive);
        std::string before = read_file(c.archive);
        run_options o;
        o.file_size_limit = 256 * 1024;
        run_result r = zorv(c.args, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("Zorv: Fatal error: ", 0), 0u) << r.err;
        EXPECT_TRUE(has(r.err, "File too large")) << r.err;
        EXPECT_TRUE(read_file(c.archive) == before);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

// ---- writers one after another --------------------------------------------

// Holds the lock that writers take on an archive's file, as another writer
// would (not inherited by the runs it keeps waiting).
class file_lock {
public:
    explicit file_lock(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << file;
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << file;
    }
    ~file_lock() { release(); }
    void release() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    file_lock(const file_lock&) = delete;
    file_lock& operator=(const file_lock&) = delete;

private:
    int fd_;
};

TEST_F(add_safety, parallel_writers_of_one_archive_lose_nothing) {
    // Runs `command` on arc.lzh for each of `count` new files named with
    // `prefix`, all at once, and waits for them.
    auto in_parallel = [&](const std::string& command, const std::string& prefix, int count) {
        std::vector<std::unique_ptr<process>> runs;
        for (int i = 1; i <= count; ++i) {
            std::string name = prefix + std::to_string(i);
            write_file(name, mixed(1 << 20, static_cast<std::uint32_t>(prefix[0] + i)));
            runs.push_back(std::make_unique<process>(std::vector<std::string>{command, "arc.lzh", name},
                                                     in_directory(dir())));
        }
        for (auto& p : runs) {
            p->close_input();
            run_result r = p->wait();
            EXPECT_EQ(r.status, 0) << r.err;
        }
    };
    write_file("a_old", mixed(2 << 20, 9));  // so that every run takes a while
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        fs::remove(path("arc.lzh"));
        ASSERT_EQ(zorv({"azq", "arc.lzh", "a_old"}).status, 0);
        in_parallel("aq", "f", 4);
        EXPECT_EQ(member_names("arc.lzh"), (std::vector<std::string>{"a_old", "f1", "f2", "f3", "f4"}));
        // Two moves: no file is removed that no archive holds.
        in_parallel("mq", "m", 2);
        EXPECT_EQ(member_names("arc.lzh"), (std::vector<std::string>{"a_old", "f1", "f2", "f3", "f4", "m1", "m2"}));
        EXPECT_FALSE(exists("m1"));
        EXPECT_FALSE(exists("m2"));
        EXPECT_EQ(zorv({"t", "arc.lzh"}).status, 0);
    }
}

TEST_F(add_safety, a_writer_waits_for_the_lock_and_with_no_wait_fails_at_once) {
    write_file("a", "a");
    write_file("x", "x");
    ASSERT_EQ(zorv({"aq", "arc.lzh", "a"}).status, 0);
    ASSERT_EQ(zorv({"aq", "other.lzh", "a"}).status, 0);
    fs::create_directory(path("store"));
    ASSERT_EQ(zorv({"aq", "store/real.lzh", "a"}).status, 0);
    fs::create_symlink("store/real.lzh", path("link.lzh"));
    const std::string before = read_file("arc.lzh");
    const std::string busy = "another run is writing \"arc.lzh\"";
    {
        file_lock held(path("arc.lzh"));
        for (std::string command : {"a", "m", "d", "c"}) {
            SCOPED_TRACE(command);
            run_result r = zorv({command, "--no-wait", private_temp(), "arc.lzh", command == "d" ? "a" : "x"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Zorv: Error: " + busy + "; not waiting (--no-wait)\n");
            EXPECT_TRUE(read_file("arc.lzh") == before);
            EXPECT_TRUE(exists("x"));
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
        }
        // Readers and dry runs take no lock, and writers of other archives
        // in the same directory, new or not, do not wait.
        for (std::vector<std::string> args : {std::vector<std::string>{"l", "arc.lzh"},
                                              {"t", "arc.lzh"}, {"p", "arc.lzh"}, {"an", "arc.lzh", "x"},
                                              {"aq", "--no-wait", "other.lzh", "x"},
                                              {"aq", "--no-wait", "new.lzh", "x"}}) {
            SCOPED_TRACE(args[0] + " " + args[args.size() - 2]);
            run_result r = zorv(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_FALSE(has(r.err, "another run")) << r.err;
        }
        EXPECT_EQ(member_names("other.lzh"), (std::vector<std::string>{"a", "x"}));
        // A writer waits, saying so once, and goes on when the lock is free.
        process waiting({"aq", "arc.lzh", "x"}, in_directory(dir()));
        waiting.close_input();
        waiting.wait_for([&](const run_result& r) { return has(r.err, busy); });
        EXPECT_TRUE(read_file("arc.lzh") == before);
        held.release();
        run_result r = waiting.wait();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "Zorv: " + busy + "; waiting for it to finish\n");
        EXPECT_EQ(member_names("arc.lzh"), (std::vector<std::string>{"a", "x"}));
    }
    {
        // Through a link, the file it names is locked.
        file_lock held(path("store/real.lzh"));
        run_result r = zorv({"a", "--no-wait", "link.lzh", "x"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Zorv: Error: another run is writing \"store/real.lzh\"; not waiting (--no-wait)\n");
        EXPECT_EQ(member_names("store/real.lzh"), std::vector<std::string>{"a"});
    }
    {
        // The lock of the directory, which writers took once, keeps none out.
        int fd = ::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        run_result r = zorv({"aq", "--no-wait", "arc.lzh", "a"});
        ::close(fd);
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// A new archive has no file to lock yet: its name is held from the start
// of the run that makes it. Its writer, here kept before its commit by a
// reader of its progress lines that reads nothing, holds off the writers
// of that name and of no other.
TEST_F(add_safety, the_name_of_a_new_archive_is_held_until_it_is_made) {
    for (int i = 0; i < 3000; ++i)
        write_file("tree/file_with_a_name_long_enough_to_fill_the_progress_line_" + std::to_string(i), "f");
    write_file("x", "x");
    process maker({"c", private_temp(), "new.lzh", "tree"}, in_directory(dir()));
    maker.close_input();
    // Its temporary archive is there: the name is held, and the lines it
    // writes before its commit are far more than a pipe holds.
    while (leftovers().empty() && maker.running())
        ::sched_yield();
    run_result r = zorv({"aq", "--no-wait", "new.lzh", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Error: another run is writing \"new.lzh\"; not waiting (--no-wait)\n");
    EXPECT_FALSE(exists("new.lzh"));
    r = zorv({"aq", "--no-wait", "other.lzh", "x"});
#if ZORV_HAVE_ABSTRACT_SOCKETS
    EXPECT_EQ(r.status, 0) << r.err;
#else
    // Without a socket of its own to claim the name by, a new archive's
    // directory is locked: the writers of new names in it take turns.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Error: another run is writing \"other.lzh\"; not waiting (--no-wait)\n");
#endif
    // One that waits goes on once the archive is made, and adds to it.
    process waiting({"aq", "new.lzh", "x"}, in_directory(dir()));
    waiting.close_input();
    waiting.wait_for([](const run_result& so_far) { return has(so_far.err, "waiting for it to finish"); });
    EXPECT_FALSE(exists("new.lzh"));
    r = maker.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    r = waiting.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Zorv: another run is writing \"new.lzh\"; waiting for it to finish\n");
    std::vector<std::string> names = member_names("new.lzh");
    EXPECT_EQ(names.size(), 3002u);
    EXPECT_EQ(names.back(), "x");
}

// Writers that waited for a file that another writer's commit replaced
// start over with the file there, one after the other: nothing of any of
// them is lost.
TEST_F(add_safety, writers_that_waited_for_a_replaced_archive_add_to_the_new_one) {
    write_file("a", "a");
    write_file("x", "x");
    write_file("y", "y");
    write_file("z", "z");
    ASSERT_EQ(zorv({"aq", "arc.lzh", "a"}).status, 0);
    ASSERT_EQ(zorv({"aq", "replacement.lzh", "a", "z"}).status, 0);
    file_lock held(path("arc.lzh"));
    std::vector<std::unique_ptr<process>> waiting;
    for (std::string name : {"x", "y"}) {
        waiting.push_back(std::make_unique<process>(std::vector<std::string>{"aq", "arc.lzh", name},
                                                    in_directory(dir())));
        waiting.back()->close_input();
        waiting.back()->wait_for([](const run_result& so_far) { return has(so_far.err, "waiting for it"); });
    }
    // The commit of another writer: a rename over the archive, then the end
    // of its lock.
    fs::rename(path("replacement.lzh"), path("arc.lzh"));
    held.release();
    for (auto& p : waiting) {
        run_result r = p->wait();
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(member_names("arc.lzh"), (std::vector<std::string>{"a", "x", "y", "z"}));
}

// A run that has put its new archive in place keeps the lock to its end,
// the file now under the name included, and its work is done: an interrupt
// no longer ends it. Here a move is kept after its commit by a reader of
// its messages that reads nothing while it says which directories it
// removed.
TEST_F(add_safety, after_its_commit_a_run_keeps_its_lock_and_ends_with_the_status_of_its_work) {
    write_file("a", "a");
    write_file("x", "x");
    const std::string tree_name = "tree_of_directories_with_names_long_enough_to_fill_a_pipe";
    auto make_tree = [&] {
        for (int i = 0; i < 3000; ++i)
            fs::create_directories(path(tree_name + "/directory_" + std::to_string(i)));
    };
    for (int sig : {0, SIGINT, SIGHUP, SIGTERM}) {
        SCOPED_TRACE(sig);
        fs::remove(path("arc.lzh"));
        ASSERT_EQ(zorv({"aq", "arc.lzh", "a"}).status, 0);
        make_tree();
        const ino_t before = stat_of("arc.lzh").st_ino;
        process mover({"mqv", private_temp(), "arc.lzh", tree_name}, in_directory(dir()));
        mover.close_input();
        while (stat_of("arc.lzh").st_ino == before && mover.running())
            ::sched_yield();
        if (sig == 0) {
            run_result r = zorv({"aq", "--no-wait", "arc.lzh", "x"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Zorv: Error: another run is writing \"arc.lzh\"; not waiting (--no-wait)\n");
        } else {
            ::kill(mover.pid(), sig);
        }
        run_result r = mover.wait();
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(has(r.err, "Interrupted")) << r.err.substr(0, 200);
        EXPECT_EQ(count(r.err, "Zorv: Removed "), 3001);
        EXPECT_FALSE(exists(tree_name));
        EXPECT_EQ(member_names("arc.lzh").size(), 3002u);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

// A directory that its users may write but not read (a drop box): the
// archive in it is locked as anywhere else, and writers adding to it at
// once lose nothing. A failure to lock other than that of a file system
// without locks ends the run before anything is written.
TEST_F(add_safety, writers_in_a_drop_box_take_turns_and_a_lock_that_fails_ends_the_run) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!unprivileged_user(&uid, &gid))
        GTEST_SKIP() << "needs root and an unprivileged user";
    open_up();
    fs::permissions(path("tmp"), fs::perms::all);
    const run_options as = as_user(uid, gid);
    for (fs::perms mode : {fs::perms(0333), fs::perms(01733)}) {
        SCOPED_TRACE(static_cast<int>(mode));
        fs::remove_all(path("box"));
        fs::create_directory(path("box"));
        fs::permissions(path("box"), mode);
        std::vector<std::unique_ptr<process>> runs;
        std::vector<std::string> expected;
        for (int i = 0; i < 8; ++i) {
            std::string name = "f" + std::to_string(i);
            write_file(name, mixed(256 * 1024, static_cast<std::uint32_t>(i)));
            expected.push_back(name);
            run_options o = as;
            o.cwd = dir();
            runs.push_back(std::make_unique<process>(std::vector<std::string>{"aq", private_temp(), "box/arc.lzh", name}, o));
        }
#if ZORV_HAVE_ABSTRACT_SOCKETS
        for (auto& p : runs) {
            p->close_input();
            run_result r = p->wait();
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_FALSE(has(r.err, "cannot lock")) << r.err;
        }
        EXPECT_EQ(member_names("box/arc.lzh"), expected);
#else
        // A new archive's name is claimed by a lock on its directory, which
        // a directory that cannot be read refuses: every run ends before
        // it writes anything, naming the reason.
        for (auto& p : runs) {
            p->close_input();
            run_result r = p->wait();
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Zorv: Error: cannot lock \"box/arc.lzh\" against other writers: Permission denied\n");
        }
        EXPECT_FALSE(exists("box/arc.lzh"));
#endif
    }
    // Where the archive's directory cannot even be looked at, nothing is
    // made and the reason is named.
    fs::create_directories(path("closed/inner"));
    fs::permissions(path("closed"), fs::perms(0600));
    run_result r = zorv({"aq", private_temp(), "closed/inner/new.lzh", "f0"}, as);
    fs::permissions(path("closed"), fs::perms(0755));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Error: cannot lock \"closed/inner/new.lzh\" against other writers: Permission denied\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_EQ(entries_of(path("closed/inner")), std::vector<std::string>{});
}

TEST_F(add_safety, a_writer_that_dies_leaves_no_lock_behind) {
    write_file("a", "a");
    write_file("big", mixed(8 << 20, 3));
    write_file("x", "x");
    ASSERT_EQ(zorv({"aq", "arc.lzh", "a"}).status, 0);
    const std::string before = read_file("arc.lzh");
    const std::vector<std::string> entries = entries_of(dir());
    run_options o;
    bool killed = false;
    o.on_output = [&](pid_t pid, const run_result& so_far) {
        if (!killed && has(so_far.out, "big\t- Freezing")) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
    };
    run_result r = zorv({"a", private_temp(), "arc.lzh", "big"}, o);
    ASSERT_TRUE(killed);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_TRUE(read_file("arc.lzh") == before);
    EXPECT_EQ(entries_of(dir()), entries);  // nothing left beside the archive
    r = zorv({"aq", "--no-wait", "arc.lzh", "x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(member_names("arc.lzh"), (std::vector<std::string>{"a", "x"}));
}

TEST_F(add_safety, a_temporary_archive_that_cannot_be_made_is_fatal) {
    write_file("f", "f");
    ASSERT_EQ(zorv({"aq", "arc.lzh", "f"}).status, 0);
    std::string before = read_file("arc.lzh");
    for (std::string command : {"aq", "dq"}) {
        SCOPED_TRACE(command);
        run_result r = zorv({command, "-w=missing", "arc.lzh", "f"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("Zorv: Fatal error: Cannot open temporary file \"missing/zr", 0), 0u) << r.err;
        EXPECT_TRUE(has(r.err, "\": No such file or directory\n")) << r.err;
        EXPECT_TRUE(read_file("arc.lzh") == before);
    }
}

TEST_F(add_safety, a_full_temporary_directory_is_fatal_and_leaves_the_old_archive) {
    small_file_system full(path("full"), "128k");
    if (!full.mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    write_file("small", "small");
    write_file("big", noise(1 << 20));
    ASSERT_EQ(zorv({"aq", "arc.lzh", "small"}).status, 0);
    std::string before = read_file("arc.lzh");
    run_result r = zorv({"aq", "-w=" + path("full").string(), "arc.lzh", "big"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Zorv: Fatal error: ", 0), 0u) << r.err;
    EXPECT_TRUE(has(r.err, "No space left on device")) << r.err;
    EXPECT_TRUE(read_file("arc.lzh") == before);
    EXPECT_EQ(entries_of(path("full")), std::vector<std::string>{});
}

TEST_F(add_safety, a_failed_copy_commit_leaves_the_old_archive_and_keeps_the_finished_one) {
    small_file_system full(path("full"), "128k");
    if (!full.mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    // The archive lies on the small file system and the temporary directory
    // elsewhere, so the commit copies, and the copy does not fit.
    write_file("full/small", "small");
    write_file("big", noise(200 * 1024));
    ASSERT_EQ(zorv({"aq", "arc.lzh", "small"}, in_directory(path("full"))).status, 0);
    std::string before = read_file("full/arc.lzh");
    run_result r = zorv({"aq", private_temp(), "arc.lzh", path("big").string()}, in_directory(path("full")));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "Zorv: Fatal error: file write error: No space left on device\n")) << r.err;
    EXPECT_TRUE(read_file("full/arc.lzh") == before);
    EXPECT_EQ(entries_of(path("full")), (std::vector<std::string>{"arc.lzh", "small"}));
    // The finished temporary archive stays where it was made, and is named.
    std::vector<std::string> left = leftovers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(has(r.err, "Zorv: Error: the new archive is left in \"" + path("tmp").string() + "/" + left[0] +
                               "\"\n"))
        << r.err;
    EXPECT_EQ(zorv({"t", "tmp/" + left[0]}).status, 0);
}

// A directory that only an unprivileged user can be kept out of: ro/ with
// ro/arc.lzh (holding a), and a temporary directory that user may write.
class add_commit : public add_safety {
protected:
    bool set_up_as_user(run_options* as, bool archive_writable) {
        uid_t uid = 0;
        gid_t gid = 0;
        if (::getuid() != 0 || !unprivileged_user(&uid, &gid))
            return false;
        write_file("a", "a");
        write_file("x", "x");
        fs::create_directory(path("ro"));
        if (zorv({"aq", "ro/arc.lzh", "a"}).status != 0)
            return false;
        original_ = read_file("ro/arc.lzh");
        if (archive_writable && ::chown(path("ro/arc.lzh").c_str(), uid, gid) != 0)
            return false;
        ::chmod(path("ro").c_str(), 0555);
        open_up();
        fs::permissions(path("tmp"), fs::perms::all);
        *as = as_user(uid, gid);
        return true;
    }
    std::string original_;
};

TEST_F(add_commit, into_a_directory_that_takes_no_new_file_the_archive_is_written_in_place) {
    run_options as;
    if (!set_up_as_user(&as, true))
        GTEST_SKIP() << "needs root and an unprivileged user";
    small_file_system other(path("other"), "1m");
    std::vector<std::string> temporary_directories = {private_temp()};
    if (other.mounted())
        temporary_directories.push_back("-w=" + path("other").string());  // where a rename cannot reach
    for (const std::string& temporary : temporary_directories) {
        SCOPED_TRACE(temporary);
        ino_t inode = stat_of("ro/arc.lzh").st_ino;
        run_result r = zorv({"aq", temporary, "ro/arc.lzh", "x"}, as);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(member_names("ro/arc.lzh"), (std::vector<std::string>{"a", "x"}));
        EXPECT_EQ(stat_of("ro/arc.lzh").st_ino, inode);
        // Shorter than before, it is cut to its length.
        r = zorv({"dq", temporary, "ro/arc.lzh", "a"}, as);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(member_names("ro/arc.lzh"), std::vector<std::string>{"x"});
        EXPECT_EQ(zorv({"t", "ro/arc.lzh"}).status, 0);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        EXPECT_EQ(entries_of(path("ro")), std::vector<std::string>{"arc.lzh"});
        write_file("ro/arc.lzh", original_);  // the same file, written over
    }
}

TEST_F(add_commit, a_commit_that_fails_keeps_the_finished_archive_and_names_it) {
    run_options as;
    if (!set_up_as_user(&as, false))
        GTEST_SKIP() << "needs root and an unprivileged user";
    std::string before = read_file("ro/arc.lzh");
    run_result r = zorv({"aq", private_temp(), "ro/arc.lzh", "x"}, as);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> left = leftovers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(r.err, "Zorv: Fatal error: Cannot open file \"ro/arc.lzh\": Permission denied\n"
                     "Zorv: Error: the new archive is left in \"" + path("tmp").string() + "/" + left[0] + "\"\n");
    EXPECT_TRUE(read_file("ro/arc.lzh") == before);
    EXPECT_EQ(member_names("tmp/" + left[0]), (std::vector<std::string>{"a", "x"}));
    EXPECT_EQ(entries_of(path("ro")), std::vector<std::string>{"arc.lzh"});
}

TEST_F(add_safety, a_commit_to_standard_output_that_fails_removes_the_finished_archive) {
    if (!installed("bash"))
        GTEST_SKIP() << "needs bash";
    write_file("big", noise(1 << 20));
    const std::string run = "cd '" + dir().string() + "' && '" + zorv_binary() + "' az " + private_temp() + " - big";
    struct row {
        const char* what;
        std::string command;
        const char* error;
    };
    const row rows[] = {
        {"a full device", run + " >/dev/full 2>err", "file write error: No space left on device"},
        {"a reader that went away", "set -o pipefail; " + run + " 2>err | true", "file write error: Broken pipe"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shell("bash -c \"" + c.command + "\""), 1);
        EXPECT_TRUE(has(read_file("err"), std::string("Zorv: Fatal error: ") + c.error + "\n")) << read_file("err");
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        EXPECT_FALSE(exists("-"));
    }
}

TEST_F(add_safety, an_interrupt_during_a_commit_by_copy_leaves_no_temporary_archive) {
    small_file_system other(path("other"), "64m");
    if (!other.mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    // The temporary archive on another file system: the commit copies.
    write_file("a", "a");
    ASSERT_EQ(zorv({"aq", "arc.lzh", "a"}).status, 0);
    const std::string old_archive = read_file("arc.lzh");
    write_file("big", noise(24 << 20));
    const std::vector<std::string> add = {"az", "-w=" + path("other").string(), "arc.lzh", "big"};
    ASSERT_EQ(zorv(add).status, 0);
    const std::string complete = read_file("arc.lzh");
    const auto size = static_cast<std::int64_t>(complete.size());
    // The moments of the commit, told by the files it makes: the member in
    // the temporary archive, the copy beside the archive made, half written
    // and whole, and the archive replaced.
    std::vector<moment> moments = {
        {"the temporary archive whole", [&] { return temporary_size(path("other")) >= size; }},
        {"the copy made", [&] { return temporary_size(dir()) >= 0; }},
        {"the copy half written", [&] { return temporary_size(dir()) >= size / 2; }},
        {"the copy whole", [&] { return temporary_size(dir()) >= size; }},
    };
    moments.push_back(writing_moments(size, path("other"))[4]);
    for (int sig : interrupt_signals) {
        for (const auto& [name, reached] : moments) {
            SCOPED_TRACE(std::to_string(sig) + " at " + name);
            write_file("arc.lzh", old_archive);
            run_result r = interrupt_at(add, sig, reached);
            std::string now = read_file("arc.lzh");
            if (r.signal != 0) {
                EXPECT_EQ(r.signal, sig);
                EXPECT_TRUE(now == old_archive || now == complete);
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(now == complete);
            }
            EXPECT_EQ(entries_of(path("other")), std::vector<std::string>{});
            EXPECT_EQ(entries_of(dir()), (std::vector<std::string>{"a", "arc.lzh", "big", "other", "tmp"}));
        }
    }
}

TEST_F(add_safety, a_file_that_vanishes_before_it_is_added_is_reported_and_the_rest_added) {
    write_file("d/a_big", mixed(4 << 20));
    write_file("d/b_gone", "gone");
    write_file("d/c_kept", "kept");
    run_options o;
    bool removed = false;
    o.on_output = [&](pid_t pid, const run_result& so_far) {
        // The tree was listed before its first file is compressed.
        if (!removed && has(so_far.out, "d/a_big\t- Freezing")) {
            ::kill(pid, SIGSTOP);
            fs::remove(path("d/b_gone"));
            ::kill(pid, SIGCONT);
            removed = true;
        }
    };
    // One thread: with more, the files after the first are opened while it
    // is still being compressed, before its line comes out.
    run_result r = zorv({"a", "--threads=1", "arc.lzh", "d"}, o);
    ASSERT_TRUE(removed);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "Zorv: Error: Cannot access file \"d/b_gone\": No such file or directory\n")) << r.err;
    EXPECT_EQ(member_names("arc.lzh"), (std::vector<std::string>{"d/", "d/a_big", "d/c_kept"}));
}

// A file that cannot be read is an error and stays out; a directory that
// cannot be read is stored without its contents, with a warning that says
// why.
TEST_F(add_safety, an_unreadable_file_or_directory_is_reported_and_the_rest_added) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getuid() == 0 && !unprivileged_user(&uid, &gid))
        GTEST_SKIP() << "no unprivileged user to run as";
    struct row {
        std::string locked;
        fs::perms mode;
        int status;
        std::string err;
        std::vector<std::string> members;
    };
    const row rows[] = {
        {"d/b_locked", fs::perms::none, 1, "Zorv: Error: Cannot open file \"d/b_locked\": Permission denied\n",
         {"d/", "d/a", "d/c"}},
        {"d/b_closed/hidden", fs::perms(0311), 0,
         "Zorv: Warning: Cannot open directory \"d/b_closed\": Permission denied\n",
         {"d/", "d/a", "d/b_closed/", "d/c"}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.locked);
        fs::remove_all(path("d"));
        fs::remove(path("arc.lzh"));
        write_file("d/a", "a");
        write_file(c.locked, "secret");
        write_file("d/c", "c");
        const std::string locked = c.locked.substr(0, c.locked.find('/', 2));
        fs::permissions(path(locked), c.mode);
        run_options o;
        if (::getuid() == 0) {
            open_up();
            o = as_user(uid, gid);
        }
        run_result r = zorv({"aq", "arc.lzh", "d"}, o);
        fs::permissions(path(locked), fs::perms(0755));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(member_names("arc.lzh"), c.members);
    }
}

TEST_F(add_safety, a_damaged_old_archive_is_never_committed) {
    write_file("a", "a");
    write_file("b", "b");
    write_file("c", "c");
    write_file("x", "x");
    for (int level = 0; level <= 2; ++level) {
        for (std::string damage : {"level", "cut"}) {
            ASSERT_EQ(zorv({"c" + std::to_string(level) + "q", "good.lzh", "a", "b", "c"}).status, 0);
            std::string archive = read_file("good.lzh");
            std::size_t second = members_of(archive)[0].size();
            if (damage == "level")
                archive[second + 20] = '\x09';  // an unknown header level in the middle
            else
                archive.resize(second + 10);  // cut inside the second header
            write_file("arc.lzh", archive);
            for (std::vector<std::string> args : {std::vector<std::string>{"aq", private_temp(), "arc.lzh", "x"},
                                                  {"aq", private_temp(), "arc.lzh", "b"},
                                                  {"uq", private_temp(), "arc.lzh"},
                                                  {"mq", private_temp(), "arc.lzh", "x"},
                                                  {"dq", private_temp(), "arc.lzh", "a"},
                                                  {"dq", private_temp(), "arc.lzh", "c"}}) {
                SCOPED_TRACE(std::to_string(level) + " " + damage + ": " + args[0] + " " + args.back());
                run_result r = zorv(args);
                EXPECT_EQ(r.status, 1);
                EXPECT_TRUE(has(r.err, "Zorv: Error: the archive \"arc.lzh\" is damaged; it is left as it was\n"))
                    << r.err;
                EXPECT_TRUE(read_file("arc.lzh") == archive);
                EXPECT_TRUE(exists("x"));
                EXPECT_EQ(leftovers(), std::vector<std::string>{});
            }
        }
    }
}

TEST_F(add_safety, a_file_that_is_no_archive_is_refused_by_every_command) {
    write_file("notes.txt", "notes");
    write_file("x", "x");
    // Files that begin with a zero byte (as MP4, ICO and ISO images do), and
    // one that begins otherwise, without a header in them.
    const std::string samples[] = {std::string(1, '\0') + "\0\0\x18" + "ftypmp42" + noise(5000),
                                   std::string(2, '\0'), "plain text\n"};
    const std::vector<std::vector<std::string>> runs = {
        {"a", "video.mp4", "notes.txt"}, {"u", "video.mp4", "notes.txt"}, {"u", "video.mp4"},
        {"m", "video.mp4", "notes.txt"}, {"d", "video.mp4", "notes.txt"}, {"d", "video.mp4", "*"},
        {"x", "video.mp4"},              {"t", "video.mp4"},
    };
    for (const std::string& bytes : samples) {
        for (std::vector<std::string> args : runs) {
            SCOPED_TRACE(args[0] + " " + args.back() + " on " + std::to_string(bytes.size()) + " bytes");
            write_file("video.mp4", bytes);
            args.insert(args.begin() + 1, private_temp());
            run_result r = zorv(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(has(r.err, "Zorv: Error: \"video.mp4\" is not an LZH archive\n")) << r.err;
            EXPECT_TRUE(read_file("video.mp4") == bytes);
            EXPECT_TRUE(exists("notes.txt"));
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
        }
    }
    // No bytes, or the one byte 0: an empty archive, for writing as ever.
    for (const std::string& bytes : {std::string(), std::string(1, '\0')}) {
        SCOPED_TRACE(bytes.size());
        write_file("empty.bin", bytes);
        EXPECT_EQ(zorv({"aq", "empty.bin", "x"}).status, 0);
        EXPECT_EQ(member_names("empty.bin"), std::vector<std::string>{"x"});
    }
}

TEST_F(add_safety, an_archive_behind_other_bytes_is_rewritten_to_its_lzh_name) {
    write_file("a", "a");
    write_file("x", "x");
    ASSERT_EQ(zorv({"aq", "arc.lzh", "a"}).status, 0);
    const std::string prefix = std::string(3, '\0') + "resource";
    const std::string bytes = prefix + read_file("arc.lzh");
    write_file("data.bin", bytes);
    run_result r = zorv({"a", private_temp(), "data.bin", "x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Zorv: Warning: 11 bytes before the first header of \"data.bin\" skipped\n")) << r.err;
    EXPECT_TRUE(has(r.err, "Zorv: New archive file is \"data.lzh\"\n")) << r.err;
    EXPECT_TRUE(read_file("data.bin") == bytes);
    EXPECT_EQ(member_names("data.lzh"), (std::vector<std::string>{"a", "x"}));
    // When that name is the file itself, the bytes before the header would
    // be lost: refused.
    write_file("odd.lzh", bytes);
    for (std::string command : {"a", "d"}) {
        SCOPED_TRACE(command);
        r = zorv({command + "q", private_temp(), "odd.lzh", command == "a" ? "x" : "a"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, "Zorv: Error: \"odd.lzh\" has 11 bytes before its first header; it is not rewritten\n"))
            << r.err;
        EXPECT_TRUE(read_file("odd.lzh") == bytes);
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(add_safety, a_lzh_name_that_the_command_did_not_make_is_never_replaced_or_removed) {
    write_file("a", "a");
    write_file("f", "f");
    ASSERT_EQ(zorv({"aq", "arc.lzh", "a"}).status, 0);
    const std::string program = "MZ" + noise(2000, 4) + read_file("arc.lzh");
    const std::vector<std::vector<std::string>> runs = {
        {"a", "T.exe", "f"}, {"u", "T.exe", "f"}, {"m", "T.exe", "f"}, {"c", "T.lzh", "f"},
        {"d", "T.exe", "a"}, {"d", "T.exe", "*"},
    };
    for (std::vector<std::string> args : runs) {
        if (args[1] == "T.lzh")
            continue;  // c names the archive it makes
        SCOPED_TRACE(args[0] + " " + args.back());
        write_file("T.exe", program);
        write_file("T.lzh", "an unrelated file");
        args.insert(args.begin() + 1, private_temp());
        run_result r = zorv(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Zorv: Error: \"T.lzh\" already exists; the new archive of \"T.exe\" is not written over it\n");
        EXPECT_TRUE(read_file("T.exe") == program);
        EXPECT_EQ(read_file("T.lzh"), "an unrelated file");
        EXPECT_TRUE(exists("f"));
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

TEST_F(add_safety, an_archive_name_that_is_a_link_is_written_through_to_its_file) {
    write_file("a", "a");
    write_file("x", "x");
    write_file("zz", "zz");
    ASSERT_EQ(zorv({"aq", "one.lzh", "a", "zz"}).status, 0);
    const std::string old_archive = read_file("one.lzh");
    fs::create_directory(path("here"));
    fs::create_directory(path("store"));
    struct row {
        std::string target;  // as the link here/link.lzh names it
        std::string file;    // the file it leads to, which holds the archive
        bool dangling;       // the file is not there yet
    };
    const row rows[] = {
        {"real.lzh", "here/real.lzh", false},
        {"../store/real.lzh", "store/real.lzh", false},
        {path("store/real.lzh").string(), "store/real.lzh", false},
        {"hop.lzh", "store/real.lzh", false},  // here/hop.lzh leads on to it
        {"../store/new.lzh", "store/new.lzh", true},
    };
    small_file_system other(path("other"), "1m");
    for (const row& c : rows) {
        for (bool by_copy : {false, true}) {
            for (std::string command : {"a", "d"}) {
                if (c.dangling && command == "d")
                    continue;
                SCOPED_TRACE(c.target + (by_copy ? " by copy, " : " by rename, ") + command);
                fs::remove(path(c.file));
                if (!c.dangling)
                    write_file(c.file, old_archive);
                fs::remove(path("here/link.lzh"));
                fs::remove(path("here/hop.lzh"));
                fs::create_symlink(c.target, path("here/link.lzh"));
                fs::create_symlink("../store/real.lzh", path("here/hop.lzh"));
                std::vector<std::string> args = {command + "q", "link.lzh", command == "a" ? "../x" : "zz"};
                if (by_copy && other.mounted())
                    args.insert(args.begin() + 1, "-w=" + path("other").string());
                run_result r = zorv(args, in_directory(path("here")));
                EXPECT_EQ(r.status, 0) << r.err;
                ASSERT_TRUE(is_symlink("here/link.lzh"));
                EXPECT_EQ(fs::read_symlink(path("here/link.lzh")).string(), c.target);
                if (command == "d")
                    EXPECT_EQ(member_names(c.file), (std::vector<std::string>{"a"}));
                else if (c.dangling)
                    EXPECT_EQ(member_names(c.file), (std::vector<std::string>{"x"}));
                else
                    EXPECT_EQ(member_names(c.file), (std::vector<std::string>{"a", "x", "zz"}));
            }
        }
    }
    // An archive left without members: the file goes, the link stays.
    write_file("store/real.lzh", old_archive);
    fs::remove(path("here/link.lzh"));
    fs::create_symlink("../store/real.lzh", path("here/link.lzh"));
    run_result r = zorv({"dq", "link.lzh", "a", "zz"}, in_directory(path("here")));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Zorv: Warning: The archive file \"link.lzh\" was removed because it would be empty.\n");
    EXPECT_FALSE(exists("store/real.lzh"));
    EXPECT_TRUE(is_symlink("here/link.lzh"));
}

TEST_F(add_safety, an_archive_name_that_is_no_regular_file_is_refused) {
    write_file("x", "x");
    ASSERT_EQ(::mkfifo(path("pipe.lzh").c_str(), 0644), 0);
    fs::create_directory(path("dir.lzh"));
    std::vector<std::string> names = {"pipe.lzh", "dir.lzh"};
    if (::mknod(path("null.lzh").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        names.push_back("null.lzh");
    for (const std::string& name : names) {
        for (std::string command : {"a", "c", "m"}) {
            SCOPED_TRACE(command + " " + name);
            struct stat before = lstat_of(name);
            run_result r = zorv({command, private_temp(), name, "x"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Zorv: Error: \"" + name + "\" is not a regular file\n");
            struct stat after = lstat_of(name);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_TRUE(exists("x"));
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
        }
    }
}

TEST_F(add_safety, the_archive_is_not_added_to_itself_under_another_name) {
    write_file("d/a", "a");
    ASSERT_EQ(zorv({"aq", "g.lzh", "d/a"}, in_directory(path("."))).status, 0);
    fs::copy_file(path("g.lzh"), path("d/self.lzh"));
    fs::create_symlink("d/self.lzh", path("link.lzh"));
    struct row {
        std::vector<std::string> args;
        std::string archive;
        std::string warning;  // "" when the walk passes over it silently
    };
    const row rows[] = {
        {{"a", "g", "./g.lzh", "d/a"}, "g.lzh", "./g.lzh"},
        {{"a", "d/self.lzh", path("d/self.lzh").string()}, "d/self.lzh", path("d/self.lzh").string()},
        {{"a", "link.lzh", "d/self.lzh"}, "d/self.lzh", "d/self.lzh"},
        {{"a", "link.lzh", "d"}, "d/self.lzh", ""},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        run_result r = zorv(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(has(r.err, "is the generating archive"), !c.warning.empty()) << r.err;
        if (!c.warning.empty()) {
            EXPECT_TRUE(has(r.err, "Zorv: Warning: specified file \"" + c.warning +
                                       "\" is the generating archive. skip\n"))
                << r.err;
        }
        for (const std::string& name : member_names(c.archive))
            EXPECT_EQ(name.find("self.lzh"), std::string::npos) << name;
        EXPECT_NE(member_names(c.archive).size(), 0u);
    }
}

TEST_F(add_safety, a_file_of_4_gib_is_refused_at_level_0_and_its_old_member_stays) {
    write_file("huge", "small for now");
    write_file("x", "x");
    ASSERT_EQ(zorv({"a0q", "arc.lzh", "huge"}).status, 0);
    std::string before = read_file("arc.lzh");
    if (::truncate(path("huge").c_str(), 4LL << 30) != 0)
        GTEST_SKIP() << "the file system cannot hold a sparse file of 4 GiB";
    for (std::string command : {"a", "u", "an", "m"}) {
        SCOPED_TRACE(command);
        if (command == "u")
            set_mtime("huge", std::time(nullptr) + 100);
        run_result r = zorv({command + "0q", private_temp(), "arc.lzh", "huge", "x"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, "Zorv: Error: \"huge\" is too large for header level 0")) << r.err;
        if (command == "an") {
            EXPECT_EQ(r.out, "REPLACE x\n");
            continue;
        }
        std::vector<std::string> members = members_of(read_file("arc.lzh"));
        ASSERT_EQ(members.size(), 2u);
        EXPECT_TRUE(members[0] == members_of(before)[0]);
        EXPECT_EQ(member_names("arc.lzh"), (std::vector<std::string>{"huge", "x"}));
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
    // The move removed only what it stored.
    EXPECT_TRUE(exists("huge"));
    EXPECT_FALSE(exists("x"));
    // Refused for a new archive, the file leaves no archive behind.
    for (std::string command : {"a", "m", "c"}) {
        SCOPED_TRACE(command + " into a new archive");
        run_result r = zorv({command + "0q", private_temp(), "new.lzh", "huge"});
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(exists("new.lzh"));
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
    // Nor does it replace an archive with one that holds nothing.
    run_result r = zorv({"c0q", private_temp(), "arc.lzh", "huge"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(member_names("arc.lzh"), (std::vector<std::string>{"huge", "x"}));
    EXPECT_TRUE(exists("huge"));
}

// Level 0 holds 221 bytes of a path: names longer than that come out cut,
// here to the same member name. Adding warns once for each; a move refuses
// them, so that no file is removed whose member does not bear its name.
TEST_F(add_safety, a_move_at_level_0_refuses_names_it_would_cut) {
    const std::string stem = "d/" + std::string(230, 'n');
    const std::string first = stem + "1", second = stem + "2";
    auto make_files = [&] {
        write_file(first, "1");
        write_file(second, "2");
        write_file("s", "s");
    };
    const std::string warning = "Zorv: Warning: the length of pathname \"d";
    const std::string refusal = "Zorv: Error: the length of pathname \"";
    struct row {
        std::string command;
        int status;
        std::size_t members;
        bool moved;
    };
    const row rows[] = {
        {"a0q", 0, 3, false},
        {"m0q", 1, 1, true},
        {"m2q", 0, 3, true},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.command);
        fs::remove(path("arc.lzh"));
        make_files();
        run_result r = zorv({c.command, private_temp(), "arc.lzh", first, second, "s"});
        EXPECT_EQ(r.status, c.status) << r.err;
        bool level0 = c.command[1] == '0';
        bool move = c.command[0] == 'm';
        EXPECT_EQ(count(r.err, warning), level0 && !move ? 2 : 0) << r.err;
        EXPECT_EQ(count(r.err, refusal), level0 && move ? 2 : 0) << r.err;
        if (level0 && move) {
            const std::string reason = "\" is too long for header level 0; use header level 1 or 2\n";
            EXPECT_TRUE(contains(r.err, refusal + first + reason)) << r.err;
        }
        EXPECT_EQ(members_of(read_file("arc.lzh")).size(), c.members);
        // What was stored under its name is gone; what was refused stays.
        EXPECT_EQ(exists(first), !c.moved || level0);
        EXPECT_EQ(exists(second), !c.moved || level0);
        EXPECT_EQ(exists("s"), !c.moved);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

// An archive that is there but cannot be read is never replaced by one
// without its members: a, u and m end with the reason before anything is
// written and leave the archive and the files as they were; c, which makes
// the archive anew, replaces it.
TEST_F(add_safety, an_archive_that_cannot_be_read_is_not_replaced) {
    run_options as;
    uid_t uid;
    gid_t gid;
    if (::getuid() == 0) {
        if (!unprivileged_user(&uid, &gid))
            GTEST_SKIP() << "needs the user nobody when run as root";
        open_up();
        fs::permissions(dir() / "tmp", fs::perms::all);
        as = as_user(uid, gid);
    }
    write_file("f", "f\n");
    write_file("g", "g\n");
    ASSERT_EQ(zorv({"aq", "arc.lzh", "f"}).status, 0);
    const std::string before = read_file("arc.lzh");
    fs::permissions(path("arc.lzh"), fs::perms::none);
    for (const char* command : {"aq", "uq", "mq"}) {
        SCOPED_TRACE(command);
        run_result r = zorv({command, private_temp(), "arc.lzh", "g"}, as);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Zorv: Fatal error: Cannot open archive file \"arc.lzh\": Permission denied\n");
        EXPECT_TRUE(exists("g"));
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
    fs::permissions(path("arc.lzh"), fs::perms::owner_read);
    EXPECT_TRUE(read_file("arc.lzh") == before);
    fs::permissions(path("arc.lzh"), fs::perms::none);
    run_result created = zorv({"cq", private_temp(), "arc.lzh", "g"}, as);
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(members_of(read_file("arc.lzh")).size(), 1u);
}

}  // namespace
}  // namespace zorv_test
