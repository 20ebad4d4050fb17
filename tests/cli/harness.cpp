/*
 * Runs the program under test as a child process, feeds it input, gathers its output and reports
 * how it ended, with a temporary directory for each test. The constructor forks and keeps the
 * parent's ends of the pipes or pseudo-terminal; pump() moves what has arrived into result_, and
 * wait_for() and wait() call it in a loop. In zorv() a second thread writes the input while the
 * calling thread pumps. On a terminal, input and output are one descriptor shared by both threads,
 * so it stays open until the destructor. wait() reaps the child, so anything that needs its
 * process id must come before it.
 */
#include "cli/harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace zorv_test {

namespace fs = std::filesystem;

std::string zorv_binary() { return ZORV_BINARY; }
fs::path fixture_dir() { return ZORV_FIXTURE_DIR; }
bool fixtures_present() { return fs::is_directory(fixture_dir()); }

// A time limit below 120 seconds is raised to 120. If the child cannot be set up, it exits with
// 124 (output file), 125 (resource limit), 126 (change of user) or 127 (working directory or start
// of the program).
process::process(const std::vector<std::string>& args, const run_options& options)
    : terminal_(options.terminal), timeout_seconds_(std::max(120, options.timeout_seconds)) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    int master = -1, slave = -1;
    if (pipe(err_pipe) != 0)
        throw std::runtime_error("pipe");
    // Only input and output go through the terminal. Errors keep their own pipe, so tests can
    // compare them separately.
    if (terminal_) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        termios t{};
        tcgetattr(slave, &t);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);   // the answers are not echoed into the output
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // no LF to CR LF translation
        tcsetattr(slave, TCSANOW, &t);
    } else if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) {
        throw std::runtime_error("pipe");
    }

    // The pointers in argv lead into these strings, so the vector must be complete before they are
    // taken; growing it later could move them.
    std::vector<std::string> argv_strings{zorv_binary()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_strings{"TZ=UTC", "LC_ALL=C.UTF-8", "LANG=C.UTF-8",
                                         std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
    // An extra entry replaces the fixed one of the same name.
    for (const std::string& entry : options.env) {
        // The name keeps its "=", so "TZ=JST" removes "TZ=UTC" but no variable whose name merely
        // begins with "TZ".
        std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env_strings, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        env_strings.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        if (terminal_) {
            // Only a session leader can take a controlling terminal, so setsid() must come before
            // TIOCSCTTY.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            close(master);
            close(slave);
        } else {
            dup2(in_pipe[0], 0);
            dup2(out_pipe[1], 1);
            close(in_pipe[0]);
            // If the child kept this writing end, its own input would never reach its end.
            close(in_pipe[1]);
            close(out_pipe[0]);
            close(out_pipe[1]);
        }
        dup2(err_pipe[1], 2);
        close(err_pipe[0]);
        close(err_pipe[1]);
        if (!options.stdout_path.empty()) {
            int fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0)
                _exit(124);
            close(fd);
        }
        // This comes after the redirection to a file, so errors follow the output wherever it
        // finally goes.
        if (options.stderr_to_stdout)
            dup2(1, 2);
        // The test itself ignores SIGPIPE; the program starts as from a
        // shell, with nothing blocked and the default actions but for those
        // the test asks to be ignored.
        signal(SIGPIPE, SIG_DFL);
        // The signal mask and ignored signals survive execve(), so they have to be reset here.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int ignored : options.ignored_signals)
            signal(ignored, SIG_IGN);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(127);
        const std::pair<int, long long> limits[] = {{RLIMIT_FSIZE, options.file_size_limit},
                                                    {RLIMIT_AS, options.address_space_limit},
                                                    {RLIMIT_NOFILE, options.descriptor_limit}};
        // A negative value leaves the limit as it is.
        for (const auto& [resource, value] : limits) {
            rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
            if (value >= 0 && setrlimit(resource, &limit) != 0)
                _exit(125);
        }
        // The user id changes last, because afterwards the process may no longer change its
        // groups. Without a gid, the number of the uid is used.
        if (options.uid >= 0 &&
            (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.gid >= 0 ? options.gid : options.uid)) != 0 ||
             setuid(static_cast<uid_t>(options.uid)) != 0))
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent must give up the child's ends, or reading would never see the end of the streams.
    close(err_pipe[1]);
    error_fd_ = err_pipe[0];
    if (terminal_) {
        close(slave);
        input_fd_ = master;
        output_fd_ = master;
    } else {
        close(in_pipe[0]);
        close(out_pipe[1]);
        input_fd_ = in_pipe[1];
        output_fd_ = out_pipe[0];
    }
    // Writing to a program that has ended now fails with an error, which write_input() takes as
    // the end, instead of killing the test.
    signal(SIGPIPE, SIG_IGN);
}

process::~process() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // On a terminal these members can hold the same descriptor, which must be closed only once.
    if (input_fd_ >= 0 && input_fd_ != output_fd_ && input_fd_ != terminal_master_)
        close(input_fd_);
    if (output_fd_ >= 0)
        close(output_fd_);
    if (terminal_master_ >= 0)
        close(terminal_master_);
    if (error_fd_ >= 0)
        close(error_fd_);
}

void process::write_input(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(input_fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // the program stopped reading
        }
        done += static_cast<std::size_t>(n);
    }
}

void process::close_input() {
    // Closing the master would cut off the output too, so the end of input is sent as a character.
    if (terminal_) {
        write_input("\x04");  // end of input at the start of a line
        return;
    }
    // The exchange hands the descriptor to one caller only; a second call gets -1 and does
    // nothing.
    int fd = input_fd_.exchange(-1);
    if (fd >= 0)
        close(fd);
}

bool process::running() const {
    if (pid_ <= 0)
        return false;
    siginfo_t info{};
    // WNOWAIT leaves an ended child to be reaped, so wait() can still get its status. si_pid stays
    // 0 while the child has not ended.
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// /proc/PID/syscall names the system call a task sleeps in and its
// arguments ("running" while it runs).
bool process::waiting_to_read(int fd) const {
    if (pid_ <= 0)
        return false;
    std::ifstream file("/proc/" + std::to_string(pid_) + "/syscall");
    long number = -1;
    std::string first_argument;
    // For a running task the file holds a word, so reading a number fails and the answer is false.
    if (!(file >> number >> first_argument))
        return false;
    return number == SYS_read && std::strtol(first_argument.c_str(), nullptr, 16) == fd;
}

bool process::reads_can_be_seen() {
    // Tells whether waiting_to_read() can work here: the file must open and begin with a number.
    std::ifstream file("/proc/self/syscall");
    long number = -1;
    return static_cast<bool>(file >> number);
}

void process::close_output() {
    if (terminal_ || output_fd_ < 0)
        return;
    close(output_fd_);
    output_fd_ = -1;
}

// Reads what is available; false once both output streams have ended.
bool process::pump(int timeout_ms) {
    pollfd fds[2];
    int n = 0;
    if (output_fd_ >= 0)
        fds[n++] = {output_fd_, POLLIN, 0};
    if (error_fd_ >= 0)
        fds[n++] = {error_fd_, POLLIN, 0};
    if (n == 0)
        return false;
    // A timeout or an interrupted poll is not the end of the streams, so the caller goes on.
    if (poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0)
        return true;
    for (int i = 0; i < n; ++i) {
        // A hang-up can arrive without POLLIN; the read below is still needed to notice the end
        // and retire the descriptor.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buffer[65536];
        ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        bool is_out = fds[i].fd == output_fd_;
        if (got > 0) {
            (is_out ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            // A pseudo-terminal reports EIO once the last slave is closed.
            // Its master is the input too, which the feeding thread may
            // still be writing to: it is closed with the process.
            if (is_out) {
                if (fds[i].fd == input_fd_.load())
                    terminal_master_ = fds[i].fd;
                else
                    close(fds[i].fd);
                output_fd_ = -1;
            } else {
                close(fds[i].fd);
                error_fd_ = -1;
            }
        }
    }
    return true;
}

// Returns silently when the time is up, so a caller that needs the condition must check it again.
void process::wait_for(const std::function<bool(const run_result&)>& pred, int timeout_seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    // Looked at again at least every millisecond: a state of the files the
    // program makes shows in no output.
    while (!pred(result_) && std::chrono::steady_clock::now() < deadline)
        if (!pump(1))
            break;
}

run_result process::wait() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds_);
    // Waiting in slices of 100 ms lets the deadline be checked even while the program prints
    // nothing.
    while (pump(100))
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            ADD_FAILURE() << "zorv did not end in time";
            break;
        }
    int status = 0;
    rusage usage{};
    wait4(pid_, &status, 0, &usage);
    // The number may be reused once the child is reaped; -1 keeps the destructor from killing a
    // stranger.
    pid_ = -1;
    result_.max_rss_kb = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        result_.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result_.signal = WTERMSIG(status);
    }
    return result_;
}

void cli_test::SetUp() {
    // mkdtemp() writes the final name into this array.
    char name[] = "/tmp/zorv-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
}

void cli_test::TearDown() {
    std::error_code ec;
    // Make every directory writable again so that removal cannot fail.
    for (auto it = fs::recursive_directory_iterator(dir_, ec); it != fs::recursive_directory_iterator(); ++it) {
        // is_directory() follows links, so without the second test a link would have the
        // permissions of its target changed. The iterator enters a directory only after this body,
        // in time for the new permissions.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(dir_, ec);
}

run_result cli_test::zorv(const std::vector<std::string>& args, const run_options& options) {
    run_options o = options;
    if (o.cwd.empty())
        o.cwd = dir_;
    process p(args, o);
    // Input goes in from a thread so that a large input and a large output
    // cannot block each other.
    std::thread feeder([&] {
        p.write_input(o.input);
        p.close_input();
    });
    // The predicate never holds, so on_output is called again and again until the streams end or
    // the time is up.
    if (o.on_output)
        p.wait_for([&](const run_result& r) {
            o.on_output(p.pid(), r);
            return false;
        }, o.timeout_seconds);
    run_result r = p.wait();
    // Joining after wait() cannot hang on a full pipe: the program has ended, so a pending write
    // fails.
    feeder.join();
    return r;
}

void cli_test::write_file(const std::string& relative, const std::string& bytes) const {
    fs::path p = dir_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing file reads as an empty string; exists() tells the two apart.
std::string cli_test::read_file(const std::string& relative) const {
    std::ifstream f(dir_ / relative, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool cli_test::exists(const std::string& relative) const {
    std::error_code ec;
    // The link itself is looked at, so a link that leads nowhere still exists.
    return fs::symlink_status(dir_ / relative, ec).type() != fs::file_type::not_found;
}


}  // namespace zorv_test
