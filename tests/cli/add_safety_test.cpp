// Nothing is lost: interrupts, write failures, files that vanish, damaged
// old archives and files too large for their header level leave either the
// old archive as it was or the complete new one.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cli/add_support.h"

namespace zorv_test {
namespace {

namespace fs = std::filesystem;

const int interrupt_signals[] = {SIGINT, SIGHUP, SIGTERM};
const int delays_us[] = {0, 500, 2000, 5000, 10000, 20000, 40000, 80000, 160000, 320000};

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

    // Runs zorv and sends it a signal after a delay.
    run_result interrupt_after(const std::vector<std::string>& args, int signal_number,
                               std::chrono::microseconds delay) {
        run_options o;
        o.cwd = dir();
        process p(args, o);
        p.close_input();
        std::this_thread::sleep_for(delay);
        ::kill(p.pid(), signal_number);
        return p.wait();
    }

    // Runs `args` on the old archive once for each delay, interrupting it by
    // the signal after that delay.
    void interrupt_after_each_delay(const std::vector<std::string>& args, int signal_number,
                                    const std::string& old_archive, const std::string& complete) {
        for (int delay : delays_us) {
            SCOPED_TRACE(std::to_string(signal_number) + " after " + std::to_string(delay) + " us");
            write_file("arc.lzh", old_archive);
            expect_old_or_complete(interrupt_after(args, signal_number, std::chrono::microseconds(delay)),
                                   signal_number, old_archive, complete);
        }
    }

    static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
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
        interrupt_after_each_delay(add, sig, old_archive, complete);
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
    for (int sig : interrupt_signals) {
        for (int delay : delays_us) {
            SCOPED_TRACE(std::to_string(sig) + " after " + std::to_string(delay) + " us");
            write_file("arc.lzh", old_archive);
            make_files();
            run_result r = interrupt_after(move, sig, std::chrono::microseconds(delay));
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
        interrupt_after_each_delay(del, sig, old_archive, complete);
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
    // The finished temporary archive stays where it was made.
    std::vector<std::string> left = leftovers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(zorv({"t", "tmp/" + left[0]}).status, 0);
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
    run_result r = zorv({"a", "arc.lzh", "d"}, o);
    ASSERT_TRUE(removed);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "Zorv: Error: Cannot access file \"d/b_gone\"\n")) << r.err;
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

}  // namespace
}  // namespace zorv_test
