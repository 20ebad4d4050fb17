// The pieces that runs with threads rest on: the default number of threads
// and --threads, the clean-up of what is made ahead of its turn, reports
// kept on another thread and replayed, and the main thread's lines held
// back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "cli/diagnostics.h"
#include "base/output_hold.h"
#include "base/processors.h"
#include "base/report.h"
#include "base/terminal_text.h"

namespace zorv {
namespace {

TEST(thread_count, a_control_group_quota_is_read_as_threads_rounded_up) {
    struct row {
        const char* cpu_max;
        int threads;
    };
    const row rows[] = {
        {"max 100000\n", 0},     {"100000 100000\n", 1}, {"150000 100000\n", 2}, {"50000 100000", 1},
        {"1600000 100000\n", 16}, {"", 0},                {"garbage", 0},         {"100000 0", 0},
        {"-5 100000", 0},        {"100000", 0},
    };
    for (const row& c : rows)
        EXPECT_EQ(threads_of_cpu_max(c.cpu_max), c.threads) << '"' << c.cpu_max << '"';
    EXPECT_EQ(threads_of_cfs_quota("-1\n", "100000\n"), 0);
    EXPECT_EQ(threads_of_cfs_quota("250000\n", "100000\n"), 3);
    EXPECT_EQ(threads_of_cfs_quota("", ""), 0);
}

TEST(thread_count, the_default_lies_between_one_and_the_ceiling) {
    int threads = default_thread_count();
    EXPECT_GE(threads, 1);
    EXPECT_LE(threads, default_thread_ceiling);
}

TEST(thread_count, the_option_takes_a_plain_number_from_one_to_the_most) {
    struct row {
        const char* text;
        int threads;
    };
    const row rows[] = {
        {"1", 1}, {"4", 4}, {"16", 16}, {"256", 256}, {"257", 0}, {"0", 0},  {"-1", 0},
        {"4x", 0}, {"", 0}, {" 4", 0},  {"4 ", 0},    {"+4", 0},  {"99999999999999999999", 0},
    };
    for (const row& c : rows)
        EXPECT_EQ(parse_thread_count(c.text), c.threads) << '"' << c.text << '"';
}

// What is made ahead of its turn goes at an abnormal end: files first, then
// directories, deepest first whatever the order they were registered in; a
// slot given back keeps its file.
class cleanup_ahead : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zorv-unit-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        release_ahead_slots();
        std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string path(const std::string& relative) const { return dir_ + "/" + relative; }
    bool exists(const std::string& relative) const {
        struct stat status;
        return ::lstat(path(relative).c_str(), &status) == 0;
    }
    void make_file(const std::string& relative) const {
        int fd = ::open(path(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << relative;
        ::close(fd);
    }

    std::string dir_;
};

TEST_F(cleanup_ahead, files_and_then_directories_are_removed) {
    ASSERT_TRUE(reserve_ahead_slots(8));
    ASSERT_EQ(::mkdir(path("a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("a/b").c_str(), 0755), 0);
    make_file("a/b/ahead");
    make_file("a/kept");
    ASSERT_GE(register_ahead(path("a").c_str(), true), 0);
    ASSERT_GE(register_ahead(path("a/b").c_str(), true), 0);
    ASSERT_GE(register_ahead(path("a/b/ahead").c_str(), false), 0);
    int given_back = register_ahead(path("a/kept").c_str(), false);
    ASSERT_GE(given_back, 0);
    forget_ahead(given_back);
    run_cleanup();
    EXPECT_FALSE(exists("a/b/ahead"));
    EXPECT_FALSE(exists("a/b"));
    EXPECT_TRUE(exists("a/kept"));
    EXPECT_TRUE(exists("a"));  // not empty: it holds what was not made ahead
    // A second clean-up finds nothing registered.
    make_file("a/b");
    run_cleanup();
    EXPECT_TRUE(exists("a/b"));
}

TEST_F(cleanup_ahead, the_slots_run_out_and_come_back) {
    ASSERT_TRUE(reserve_ahead_slots(2));
    int first = register_ahead(path("one").c_str(), false);
    int second = register_ahead(path("two").c_str(), false);
    EXPECT_GE(first, 0);
    EXPECT_GE(second, 0);
    EXPECT_EQ(register_ahead(path("three").c_str(), false), -1);
    EXPECT_EQ(free_ahead_slots(), 0u);
    forget_ahead(first);
    EXPECT_EQ(free_ahead_slots(), 1u);
    EXPECT_GE(register_ahead(path("three").c_str(), false), 0);
}

TEST_F(cleanup_ahead, an_interrupt_removes_them_too) {
    GTEST_FLAG_SET(death_test_style, "fast");
    ASSERT_TRUE(reserve_ahead_slots(4));
    ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
    make_file("d/f");
    register_ahead(path("d").c_str(), true);
    register_ahead(path("d/f").c_str(), false);
    EXPECT_EXIT(
        {
            install_interrupt_handler();
            std::raise(SIGTERM);
        },
        testing::KilledBySignal(SIGTERM), "Zorv: Interrupted");
    EXPECT_FALSE(exists("d/f"));
    EXPECT_FALSE(exists("d"));
}

// Leaves a replayed end of the run through a throw instead of the process's
// end, for one test.
class parallel_replayed_reports : public testing::Test {
protected:
    struct replay_ended {
        int status;
    };
    [[noreturn]] static void throw_replay_ended(int status) { throw replay_ended{status}; }
    void SetUp() override {
        exit_status = 0;
        previous_ = set_run_exit_handler(throw_replay_ended);
    }
    void TearDown() override {
        set_run_exit_handler(previous_);
        exit_status = 0;
    }
    // Replays reports through the program's reporter: what it wrote to
    // standard error, and the status the run ended with (-1: it went on).
    std::pair<std::string, int> replay(const deferred_reports& reports) {
        int status = -1;
        testing::internal::CaptureStderr();
        try {
            reports.replay(program_reports());
        } catch (const replay_ended& end) {
            status = end.status;
        }
        return {testing::internal::GetCapturedStderr(), status};
    }

private:
    run_exit_handler previous_ = nullptr;
};

// Reports made on another thread wait for the main thread, which makes them
// as the program's reporter does; an end of the run there only ends that
// thread's work, and ends the run when its turn comes.
TEST_F(parallel_replayed_reports, are_made_by_the_main_thread_in_their_turn) {
    deferred_reports reports;
    int status = 0;
    std::thread reader([&] {
        reports.warning("unknown extended header 0x%02x", 0x7f);
        reports.error("Invalid header: %d", 3);
        try {
            reports.end(1);
        } catch (const run_ended& end) {
            status = end.status;
        }
    });
    reader.join();
    EXPECT_EQ(exit_status, 0);
    EXPECT_EQ(status, 1);
    auto [err, ended] = replay(reports);
    EXPECT_EQ(err, "Zorv: Warning: unknown extended header 0x7f\nZorv: Error: Invalid header: 3\n");
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(exit_status, 1);
}

TEST_F(parallel_replayed_reports, a_fatal_report_keeps_its_system_text_and_a_name_shows_escaped) {
    deferred_reports reports;
    std::thread reader([&] {
        try {
            errno = ENOENT;
            reports.fatal("Cannot open \"%s\"", "a\x1b[2Jb");
        } catch (const run_ended& end) {
            EXPECT_EQ(end.status, 1);
        }
    });
    reader.join();
    auto [err, ended] = replay(reports);
    EXPECT_EQ(err, "Zorv: Fatal error: Cannot open \"a\\033[2Jb\": " + std::string(std::strerror(ENOENT)) + "\n");
    EXPECT_EQ(ended, 1);
}

// A holder that takes everything while it holds, marking where the stream
// changes.
class recording_holder final : public output_holder {
public:
    bool holding() const override { return on; }
    void hold(std::FILE* stream, const char* bytes, std::size_t count) override {
        if (stream != last)
            text += stream == stdout ? "[out]" : "[err]";
        last = stream;
        text.append(bytes, count);
    }
    bool on = true;
    std::string text;
    std::FILE* last = nullptr;
};

TEST(parallel_held_output, the_main_threads_lines_wait_while_the_holder_holds) {
    recording_holder holder;
    program_run().holder = &holder;
    testing::internal::CaptureStderr();
    report_message("Symbolic Link %s -> %s", "a", "b\n");
    print_shown("", "name\twith tab", " : Skipped...\n");
    holder.on = false;
    report_warning("skip to extract %s.", "c");
    program_run().holder = nullptr;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Zorv: Warning: skip to extract c.\n");
    EXPECT_EQ(holder.text,
              "[err]Zorv: Symbolic Link a -> b\\n\n"
              "[out]name\\twith tab : Skipped...\n");
}

}  // namespace
}  // namespace zorv
