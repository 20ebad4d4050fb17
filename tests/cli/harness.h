// Runs the built zorv in a fresh temporary directory and captures what it
// does: standard output, standard error, exit status or terminating signal.
#pragma once

#include <sys/types.h>

#include <atomic>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorv_test {

struct run_result {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;   // the terminating signal, or 0
    long max_rss_kb = 0;  // the child's peak resident set size
};

struct run_options {
    std::string input;             // written to standard input, which is then closed
    bool terminal = false;         // standard input and output on a pseudo-terminal
    std::filesystem::path cwd;     // default: the test's directory
    std::vector<std::string> env;  // extra NAME=value entries, replacing fixed ones of that name
    // Called with the child's pid each time output arrives; may send signals.
    std::function<void(pid_t, const run_result&)> on_output;
    // How long on_output is called; the run itself may take the longer of
    // this and two minutes before it is killed.
    int timeout_seconds = 60;
    // When set (>= 0), the program runs under this user and group id with no
    // supplementary groups (the test must be running as root).
    int uid = -1;
    int gid = -1;
    // When set (>= 0), the largest file in bytes the program may write
    // (RLIMIT_FSIZE); a longer write then fails.
    long long file_size_limit = -1;
    // When set (>= 0), the most address space in bytes the program may map
    // (RLIMIT_AS, as ulimit -v sets it), and the most descriptors it may
    // have open (RLIMIT_NOFILE, as ulimit -n), each its soft and hard limit.
    long long address_space_limit = -1;
    long descriptor_limit = -1;
    // When set, standard output goes to this file (such as /dev/full)
    // instead of being captured.
    std::string stdout_path;
    // Standard error goes where standard output goes (2>&1), so that `out`
    // holds both in the order they were written.
    bool stderr_to_stdout = false;
    // Signals the program starts with ignored, as nohup ignores SIGHUP and a
    // shell SIGINT in a background job. The others start with their default
    // action.
    std::vector<int> ignored_signals;
};

// A running zorv whose standard input is fed by the test.
class process {
public:
    process(const std::vector<std::string>& args, const run_options& options);
    ~process();
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    pid_t pid() const { return pid_; }
    // Whether the program is still running (it has not ended, whether or
    // not its end was seen yet).
    bool running() const;
    // Whether its main thread sleeps in a read of descriptor fd, having
    // taken all there was; false also where the system does not tell
    // (reads_can_be_seen).
    bool waiting_to_read(int fd) const;
    static bool reads_can_be_seen();
    void write_input(const std::string& bytes);
    void close_input();
    // The reader of standard output goes away, as `| head` does once it has
    // its lines: the program's next write to it fails (not on a terminal).
    void close_output();
    // Reads output until the process ends; returns everything it wrote.
    run_result wait();
    // Reads until `pred` holds for what was captured so far (or the process
    // ends); `pred` may look at other state too, such as files.
    void wait_for(const std::function<bool(const run_result&)>& pred, int timeout_seconds = 30);

private:
    bool pump(int timeout_ms);
    pid_t pid_ = -1;
    // Written by the thread that feeds the input and read by the one that
    // reads the output.
    std::atomic<int> input_fd_{-1};
    int terminal_master_ = -1;  // a terminal whose output ended, closed at the end
    int output_fd_ = -1;
    int error_fd_ = -1;
    bool terminal_ = false;
    int timeout_seconds_ = 120;
    run_result result_;
};

// The path of the built program and of the sample archives.
std::string zorv_binary();
std::filesystem::path fixture_dir();
bool fixtures_present();

// Skips the calling test when the sample archives are not beside the
// project. A macro, because GTEST_SKIP returns from the function it is in.
#define REQUIRE_FIXTURES()                                                                    \
    do {                                                                                      \
        if (!::zorv_test::fixtures_present())                                                 \
            GTEST_SKIP() << "sample archives not found at " << ::zorv_test::fixture_dir();   \
    } while (0)

class cli_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    run_result zorv(const std::vector<std::string>& args, const run_options& options = {});

    std::filesystem::path path(const std::string& relative) const { return dir_ / relative; }
    void write_file(const std::string& relative, const std::string& bytes) const;
    std::string read_file(const std::string& relative) const;
    bool exists(const std::string& relative) const;
    const std::filesystem::path& dir() const { return dir_; }


private:
    std::filesystem::path dir_;
};

}  // namespace zorv_test
