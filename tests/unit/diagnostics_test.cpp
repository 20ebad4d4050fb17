#include "cli/diagnostics.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorv {
namespace {

bool file_exists(const std::string& name) {
    struct stat st;
    return ::lstat(name.c_str(), &st) == 0;
}

// A scratch directory with two files standing for the temporary archive and
// a half-written extracted file. The death tests fork (the "fast" style), so
// the child sees the very files that the parent checks afterwards.
class cleanup_test : public testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "fast");
        char pattern[] = "/tmp/zorv-unit-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        archive_ = dir_ + "/zrABCDEF";
        partial_ = dir_ + "/extracted.txt";
        create_files();
        cleanup.temporary_archive_fd = -1;
        cleanup.partial_output_pending = 0;
    }
    void TearDown() override {
        ::unlink(archive_.c_str());
        ::unlink(partial_.c_str());
        ::rmdir(dir_.c_str());
        cleanup.temporary_archive_fd = -1;
        cleanup.partial_output_pending = 0;
    }

    void create_files() const {
        for (const std::string& name : {archive_, partial_}) {
            int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, "data", 4), 4);
            ::close(fd);
        }
    }

    // Registers both files as the running command would.
    void register_both() const {
        cleanup.temporary_archive_fd = ::open(archive_.c_str(), O_RDWR);
        bounded_copy(cleanup.temporary_archive_name, archive_.c_str(), sizeof cleanup.temporary_archive_name);
        register_partial_output(partial_.c_str());
    }

    std::string dir_, archive_, partial_;
};

TEST(reporters, prefixes_and_exit_status) {
    struct {
        void (*report)(const char*, ...);
        const char* expected;
        int status_after;
    } cases[] = {
        {report_message, "Zorv: x 7\n", 0},
        {report_warning, "Zorv: Warning: x 7\n", 0},
        {report_error, "Zorv: Error: x 7\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        exit_status = 0;
        errno = ENOENT;
        testing::internal::CaptureStderr();
        c.report("x %d", 7);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
        EXPECT_EQ(exit_status, c.status_after);
        EXPECT_EQ(errno, ENOENT);  // the caller's error number survives
    }
    exit_status = 0;
}

TEST(reporters, fatal_with_and_without_an_error_number) {
    EXPECT_EXIT(
        {
            errno = 0;
            report_fatal("cannot go on with %s", "arc.lzh");
        },
        testing::ExitedWithCode(1), "^Zorv: Fatal error: cannot go on with arc.lzh\n$");
    EXPECT_EXIT(
        {
            errno = ENOENT;
            report_fatal("cannot open %s", "arc.lzh");
        },
        testing::ExitedWithCode(1), "^Zorv: Fatal error: cannot open arc.lzh: No such file or directory\n$");
}

// Standard error as a datagram socket while it lives: each write(2) comes
// out as a datagram of its own, so that what one write carried can be told.
class datagram_stderr {
public:
    datagram_stderr() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, sockets_), 0);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(sockets_[1], STDERR_FILENO);
    }
    ~datagram_stderr() {
        restore();
        ::close(sockets_[0]);
        ::close(sockets_[1]);
    }
    void restore() {
        if (saved_ < 0)
            return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    // For a child of a death test, whose standard error the test takes over.
    int writer() const { return sockets_[1]; }
    // The datagrams that arrived, each as one string.
    std::vector<std::string> writes() const {
        std::vector<std::string> got;
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(sockets_[0], buffer, sizeof buffer, MSG_DONTWAIT)) >= 0)
            got.emplace_back(buffer, static_cast<std::size_t>(n));
        return got;
    }

private:
    int sockets_[2] = {-1, -1};
    int saved_ = -1;
};

// Each message is one write, so that two processes writing to one terminal
// never splice their lines within a line: a name escaped, an error text, the
// line of the clean-up, the lines of the interrupt handler.
TEST_F(cleanup_test, every_message_goes_out_in_one_write) {
    const std::string hostile = "bad\n\x1b[0m name";
    const std::string shown = "bad\\n\\033[0m name";
    {
        datagram_stderr err;
        report_message("one %s", hostile.c_str());
        report_warning("two %s", hostile.c_str());
        report_error("three %s", hostile.c_str());
        report_failing_warning("four %s", hostile.c_str());
        register_partial_output(partial_.c_str());
        remove_partial_output();
        err.restore();
        EXPECT_EQ(err.writes(), (std::vector<std::string>{
                                    "Zorv: one " + shown + "\n",
                                    "Zorv: Warning: two " + shown + "\n",
                                    "Zorv: Error: three " + shown + "\n",
                                    "Zorv: Warning: four " + shown + "\n",
                                    "Zorv: Removing: " + partial_ + "\n",
                                }));
        EXPECT_EQ(exit_status, 1);
        exit_status = 0;
    }
    {
        datagram_stderr err;
        EXPECT_EXIT(
            {
                ::dup2(err.writer(), STDERR_FILENO);
                errno = ENOENT;
                report_fatal("cannot open %s", hostile.c_str());
            },
            testing::ExitedWithCode(1), "");
        err.restore();
        EXPECT_EQ(err.writes(), (std::vector<std::string>{"Zorv: Fatal error: cannot open " + shown +
                                                          ": No such file or directory\n"}));
    }
    {
        create_files();
        datagram_stderr err;
        EXPECT_EXIT(
            {
                ::dup2(err.writer(), STDERR_FILENO);
                register_both();
                install_interrupt_handler();
                ::raise(SIGINT);
                std::exit(0);
            },
            testing::KilledBySignal(SIGINT), "");
        err.restore();
        EXPECT_EQ(err.writes(),
                  (std::vector<std::string>{"Zorv: Interrupted\n", "Zorv: Removing: " + partial_ + "\n"}));
    }
}

TEST(reporters, abort_run_exits_with_the_given_status) {
    EXPECT_EXIT(abort_run(1), testing::ExitedWithCode(1), "^$");
}

TEST_F(cleanup_test, run_cleanup_removes_both_and_a_second_call_does_nothing) {
    register_both();
    testing::internal::CaptureStderr();
    run_cleanup();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Zorv: Removing: " + partial_ + "\n");
    EXPECT_FALSE(file_exists(archive_));
    EXPECT_FALSE(file_exists(partial_));
    EXPECT_EQ(cleanup.temporary_archive_fd, -1);
    EXPECT_EQ(cleanup.partial_output_pending, 0);

    testing::internal::CaptureStderr();
    run_cleanup();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(cleanup_test, nothing_registered_removes_nothing) {
    run_cleanup();
    EXPECT_TRUE(file_exists(archive_));
    EXPECT_TRUE(file_exists(partial_));
}

TEST_F(cleanup_test, a_completed_extraction_is_no_longer_removed) {
    register_partial_output(partial_.c_str());
    clear_partial_output();
    run_cleanup();
    EXPECT_TRUE(file_exists(partial_));
}

TEST_F(cleanup_test, fatal_error_cleans_up_before_exiting) {
    EXPECT_EXIT(
        {
            register_both();
            errno = 0;
            report_fatal("write error");
        },
        testing::ExitedWithCode(1), "^Zorv: Fatal error: write error\nZorv: Removing: .*/extracted.txt\n$");
    EXPECT_FALSE(file_exists(archive_));
    EXPECT_FALSE(file_exists(partial_));
}

TEST_F(cleanup_test, abort_run_cleans_up) {
    EXPECT_EXIT(
        {
            register_both();
            abort_run(1);
        },
        testing::ExitedWithCode(1), "Removing: .*/extracted.txt");
    EXPECT_FALSE(file_exists(archive_));
    EXPECT_FALSE(file_exists(partial_));
}

TEST_F(cleanup_test, an_interrupt_removes_the_registered_files_and_dies_by_the_signal) {
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE}) {
        SCOPED_TRACE(sig);
        create_files();
        EXPECT_EXIT(
            {
                register_both();
                install_interrupt_handler();
                ::raise(sig);
                std::exit(0);  // not reached: the signal ends the process
            },
            testing::KilledBySignal(sig), "^Zorv: Interrupted\nZorv: Removing: " + partial_ + "\n$");
        EXPECT_FALSE(file_exists(archive_));
        EXPECT_FALSE(file_exists(partial_));
    }
}

// Between the files of a run the signals act as by default: the process
// ends by the signal with nothing said and nothing removed, however often
// the handler was installed and restored before; installed again, it cleans
// up once more.
TEST_F(cleanup_test, an_interrupt_after_the_defaults_are_restored_ends_the_run_as_by_default) {
    for (int sig : {SIGINT, SIGHUP, SIGTERM}) {
        SCOPED_TRACE(sig);
        EXPECT_EXIT(
            {
                for (int i = 0; i < 3; ++i) {
                    install_interrupt_handler();
                    restore_default_signals();
                }
                register_both();
                ::raise(sig);
                std::exit(0);
            },
            testing::KilledBySignal(sig), "^$");
        EXPECT_TRUE(file_exists(archive_));
        EXPECT_TRUE(file_exists(partial_));
        EXPECT_EXIT(
            {
                install_interrupt_handler();
                restore_default_signals();
                install_interrupt_handler();
                register_both();
                ::raise(sig);
                std::exit(0);
            },
            testing::KilledBySignal(sig), "^Zorv: Interrupted\nZorv: Removing: " + partial_ + "\n$");
        EXPECT_FALSE(file_exists(archive_));
        EXPECT_FALSE(file_exists(partial_));
        create_files();
    }
}

// A signal that the process was started with ignored (nohup, a background
// job of a shell) gets no handler and stays ignored; the others are
// handled as ever.
TEST_F(cleanup_test, a_signal_ignored_at_start_stays_ignored) {
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE}) {
        SCOPED_TRACE(sig);
        // Started with sig ignored, the process gets the signal raised.
        auto started_ignoring = [&](int raised) {
            std::signal(sig, SIG_IGN);
            register_both();
            install_interrupt_handler();
            ::raise(raised);
            std::exit(0);
        };
        EXPECT_EXIT(started_ignoring(sig), testing::ExitedWithCode(0), "^$");
        EXPECT_TRUE(file_exists(archive_));
        EXPECT_TRUE(file_exists(partial_));
        const int other = sig == SIGINT ? SIGTERM : SIGINT;
        EXPECT_EXIT(started_ignoring(other), testing::KilledBySignal(other),
                    "^Zorv: Interrupted\nZorv: Removing: " + partial_ + "\n$");
        EXPECT_FALSE(file_exists(archive_));
        create_files();
    }
}

// Once held to the end, the signals end the run no more: it goes on to the
// status of its work, with what it registered still in place.
TEST_F(cleanup_test, interrupts_held_to_the_end_never_end_the_run) {
    EXPECT_EXIT(
        {
            register_both();
            install_interrupt_handler();
            {
                interrupts_held held;
                held.keep_to_the_end();
            }
            for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE})
                ::raise(sig);
            clear_partial_output();
            cleanup.temporary_archive_fd = -1;
            std::exit(exit_status);
        },
        testing::ExitedWithCode(0), "^$");
    EXPECT_TRUE(file_exists(archive_));
    EXPECT_TRUE(file_exists(partial_));
}

// The handler shows the name as the reporters do, without the locale
// look-up that it may not make itself.
TEST_F(cleanup_test, an_interrupt_shows_a_hostile_name_escaped) {
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    const std::string hostile = dir_ + "/bad\n\x1b[0m\x9b";
    EXPECT_EXIT(
        {
            int fd = ::open(hostile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::close(fd);
            install_interrupt_handler();
            register_partial_output(hostile.c_str());
            ::raise(SIGINT);
            std::exit(0);
        },
        testing::KilledBySignal(SIGINT),
        "^Zorv: Interrupted\nZorv: Removing: " + dir_ + "/bad\\\\n\\\\033\\[0m\\\\x9b\n$");
    EXPECT_FALSE(file_exists(hostile));
    std::setlocale(LC_CTYPE, "C");
}

TEST_F(cleanup_test, an_interrupt_with_only_the_temporary_archive) {
    EXPECT_EXIT(
        {
            cleanup.temporary_archive_fd = ::open(archive_.c_str(), O_RDWR);
            bounded_copy(cleanup.temporary_archive_name, archive_.c_str(), sizeof cleanup.temporary_archive_name);
            install_interrupt_handler();
            ::raise(SIGINT);
            std::exit(0);
        },
        testing::KilledBySignal(SIGINT), "^Zorv: Interrupted\n$");
    EXPECT_FALSE(file_exists(archive_));
    EXPECT_TRUE(file_exists(partial_));
}

// A finished archive being committed: the copy beside the archive always
// goes; the temporary archive goes on an interrupt unless it is the only
// whole copy, and is kept and named after a failure.
TEST_F(cleanup_test, a_finished_archive_is_kept_and_named_as_its_commit_requires) {
    struct row {
        temporary_archive_keeping keep;
        bool by_signal;
        bool kept;
    };
    const row rows[] = {
        {keep_never, false, false},     {keep_never, true, false},   {keep_on_failure, false, true},
        {keep_on_failure, true, false}, {keep_always, false, true},  {keep_always, true, true},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(std::to_string(c.keep) + (c.by_signal ? " by a signal" : " by a failure"));
        create_files();
        const std::string left = "Zorv: Error: the new archive is left in \"" + archive_ + "\"\n";
        auto end_run = [&] {
            cleanup.temporary_archive_fd = ::open(archive_.c_str(), O_RDWR);
            bounded_copy(cleanup.temporary_archive_name, archive_.c_str(), sizeof cleanup.temporary_archive_name);
            cleanup.temporary_archive_keep = c.keep;
            cleanup.commit_copy_fd = ::open(partial_.c_str(), O_RDWR);  // standing for the copy
            bounded_copy(cleanup.commit_copy_name, partial_.c_str(), sizeof cleanup.commit_copy_name);
            if (c.by_signal) {
                install_interrupt_handler();
                ::raise(SIGINT);
            }
            errno = 0;
            report_fatal("file write error");
        };
        if (c.by_signal)
            EXPECT_EXIT(end_run(), testing::KilledBySignal(SIGINT), "^Zorv: Interrupted\n" + (c.kept ? left : "") + "$");
        else
            EXPECT_EXIT(end_run(), testing::ExitedWithCode(1),
                        "^Zorv: Fatal error: file write error\n" + (c.kept ? left : "") + "$");
        EXPECT_EQ(file_exists(archive_), c.kept);
        EXPECT_FALSE(file_exists(partial_));
    }
}

TEST(bounded_copy, cuts_what_does_not_fit) {
    struct {
        const char* source;
        long size;
        int result;
        const char* expected;  // null: the destination is left as it was
    } cases[] = {
        {"abc", 10, 3, "abc"},
        {"abc", 4, 3, "abc"},
        {"abc", 3, 2, "ab"},
        {"abc", 1, 0, ""},
        {"", 1, 0, ""},
        {"abc", 0, 0, nullptr},
        {"abc", -5, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " into " + std::to_string(c.size));
        char buffer[16];
        std::memset(buffer, 'z', sizeof buffer);
        EXPECT_EQ(bounded_copy(buffer, c.source, c.size), c.result);
        if (c.expected == nullptr)
            EXPECT_EQ(buffer[0], 'z');
        else
            EXPECT_STREQ(buffer, c.expected);
    }
}

TEST(bounded_format, cuts_what_does_not_fit) {
    struct {
        std::size_t size;
        int result;
        const char* expected;
    } cases[] = {
        {16, 4, "ab-7"},
        {5, 4, "ab-7"},
        {4, -1, "ab-"},
        {1, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        char buffer[16];
        std::memset(buffer, 'z', sizeof buffer);
        EXPECT_EQ(bounded_format(buffer, c.size, "%s-%d", "ab", 7), c.result);
        EXPECT_STREQ(buffer, c.expected);
    }
}

TEST(checked_alloc, copies_and_grows) {
    char* copy = checked_strdup("name");
    EXPECT_STREQ(copy, "name");
    copy = static_cast<char*>(checked_realloc(copy, 64));
    EXPECT_STREQ(copy, "name");
    std::free(copy);
    std::free(checked_alloc(0));
}

}  // namespace
}  // namespace zorv
