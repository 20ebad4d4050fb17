// The replaceable end of a run: report_fatal and abort_run clean up and then
// leave through the installed handler instead of ending the process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "cli/diagnostics.h"

namespace zorv {
namespace {

struct run_ended {
    int status;
};

// Throwing keeps the noreturn promise, since control does not come back to the caller, and it
// unwinds out of the ending run to the catch in the test.
[[noreturn]] void throw_run_ended(int status) { throw run_ended{status}; }

void return_quietly(int) {}

// Installs the throwing handler for one test and removes it afterwards.
class exit_handler_test : public testing::Test {
protected:
    void SetUp() override { set_run_exit_handler(throw_run_ended); }
    // The handler and the cleanup record outlive a single test, so both are reset; -1 marks that
    // there is no temporary archive to remove.
    void TearDown() override {
        set_run_exit_handler(nullptr);
        cleanup.temporary_archive_fd = -1;
        cleanup.partial_output_pending = 0;
    }
};

TEST_F(exit_handler_test, fatal_report_cleans_up_and_leaves_through_the_handler) {
    // A writable array, because mkstemp puts the chosen name over the X characters.
    char name[] = "/tmp/zorv-unit-XXXXXX";
    int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    cleanup.temporary_archive_fd = fd;
    bounded_copy(cleanup.temporary_archive_name, name, sizeof cleanup.temporary_archive_name);

    // Stays -1 if the handler is not reached, so the check for 1 then fails.
    int status = -1;
    testing::internal::CaptureStderr();
    try {
        // Cleared so that no system error text follows the message, which is compared whole.
        errno = 0;
        report_fatal("cannot read stream");
    } catch (const run_ended& end) {
        status = end.status;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Zorv: Fatal error: cannot read stream\n");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(cleanup.temporary_archive_fd, -1);
    struct stat st;
    EXPECT_NE(::lstat(name, &st), 0) << "the temporary archive was left behind";
}

TEST_F(exit_handler_test, abort_run_passes_its_status) {
    int status = -1;
    try {
        abort_run(3);
    } catch (const run_ended& end) {
        status = end.status;
    }
    EXPECT_EQ(status, 3);
}

TEST(exit_handler, a_handler_that_returns_still_ends_the_process) {
    // The handler is installed in the child process only. Once return_quietly comes back,
    // abort_run itself has to exit with the status it was given.
    EXPECT_EXIT(
        {
            set_run_exit_handler(return_quietly);
            abort_run(1);
        },
        testing::ExitedWithCode(1), "^$");
}

TEST(exit_handler, null_restores_the_plain_exit) {
    // Were the throwing handler still installed, the exception would leave the statement and the
    // child would not exit with 4.
    EXPECT_EXIT(
        {
            set_run_exit_handler(throw_run_ended);
            set_run_exit_handler(nullptr);
            abort_run(4);
        },
        testing::ExitedWithCode(4), "^$");
}

}  // namespace
}  // namespace zorv
