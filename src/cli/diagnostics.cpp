#include "diagnostics.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "base/output_hold.h"
#include "base/report.h"
#include "base/terminal_text.h"

namespace zorv {

int exit_status = 0;
cleanup_registry cleanup;

namespace {

run_exit_handler exit_handler = nullptr;
error_observer observer = nullptr;

[[noreturn]] void end_run(int status) {
    if (exit_handler != nullptr)
        exit_handler(status);
    std::exit(status);
}

// Writes bytes with write(2): usable inside the signal handler.
void write_bytes(const char* text, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::write(STDERR_FILENO, text, length);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

void write_raw(const char* text) { write_bytes(text, std::strlen(text)); }

// A formatted message is cut to this many bytes, which hold several whole
// paths.
constexpr std::size_t message_size = 4 * path_buffer_size;

// One line of a diagnostic, built whole before it goes out in one write,
// so that the lines of two processes writing to one terminal never splice
// within a line. It lives on the stack and allocates nothing: the
// out-of-memory report comes through here, and so do the interrupt
// handler's lines. It holds the shown form of a whole message (a byte
// shows as at most four), a prefix and the system's error text; anything
// longer is cut.
class message_line {
public:
    void append(std::string_view bytes) {
        std::size_t n = std::min(bytes.size(), sizeof text_ - length_);
        std::memcpy(text_ + length_, bytes.data(), n);
        length_ += n;
    }
    // The text in its shown form, with names escaped for the terminal (the
    // program's own texts hold no control character nor backslash).
    void append_shown(std::string_view text, text_charset charset) {
        escape_text(
            text, charset,
            [](void* context, const char* bytes, std::size_t count) {
                static_cast<message_line*>(context)->append(std::string_view(bytes, count));
            },
            this);
    }
    // Ends the line with its newline (a line cut to the buffer too) and
    // gives it whole. Called once.
    std::string_view finished() {
        if (length_ == sizeof text_)
            --length_;
        text_[length_++] = '\n';
        return std::string_view(text_, length_);
    }

private:
    char text_[4 * message_size + 256];
    std::size_t length_ = 0;
};

// The line of a report: the prefix, the message in its shown form, and
// for an error number ": " and the system's text for it.
void build_line(message_line& line, const char* prefix, std::string_view text, int error_number) {
    line.append(prefix);
    line.append_shown(text, terminal_charset());
    if (error_number != 0) {
        line.append(": ");
        line.append(std::strerror(error_number));
    }
}

// Writes a finished line to standard error in one write. What is buffered
// for standard output goes out first, so that the two streams taken
// together (2>&1) keep the order they were written in.
void put_line(std::string_view line) {
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);  // unbuffered: one write
}

// The character set of the terminal, looked up when the interrupt handler
// is armed: the handler itself may not.
std::atomic<int> handler_charset{static_cast<int>(text_charset::single_byte)};
static_assert(std::atomic<int>::is_always_lock_free);

// A line about a name, with write(2) alone, for the interrupt handler.
void write_line_raw(const char* before, const char* name, const char* after) {
    message_line line;
    line.append(before);
    line.append_shown(name, static_cast<text_charset>(handler_charset.load(std::memory_order_relaxed)));
    line.append(after);
    std::string_view text = line.finished();
    write_bytes(text.data(), text.size());
}

// Tells a removal with write(2) alone, for the interrupt handler.
void tell_raw(void*, const char* before, const char* name, const char* after) {
    write_line_raw(before, name, after);
}

// The signals that interrupt a run: the terminal's interrupt, a hang-up,
// the termination that kill, timeout and a shutdown send, and a write to a
// pipe whose reader went away (`zorv x arc.lzh | head`, a pager quit):
// standard output carries the progress lines, so a run whose reader has
// gone ends as an interrupted one does, removing what it had not finished.
constexpr int interrupting_signals[] = {SIGINT, SIGHUP, SIGTERM, SIGPIPE};
constexpr int interrupting_signal_count = sizeof interrupting_signals / sizeof interrupting_signals[0];

}  // namespace

namespace {

// The program's reporter: each report one line on standard error, written
// at once (held back, with the stream it goes to, while the run's output
// waits its turn); an error sets the exit status; a fatal error or an end
// cleans up and ends the process.
class program_reporter final : public reporter {
    void deliver(report_kind kind, std::string_view text, int error_number) override {
        message_line line;
        build_line(line, prefix_of(kind), text, kind == report_kind::fatal ? error_number : 0);
        if (output_holder* holder = program_run().holding(); holder != nullptr && kind != report_kind::fatal)
            hold_text(*holder, stderr, line.finished());
        else
            put_line(line.finished());
        if (observer != nullptr && (kind == report_kind::error || kind == report_kind::fatal))
            observe(text, kind == report_kind::fatal ? error_number : 0);
    }

    void now_failed() override { exit_status = 1; }

    void ended(int status) override {
        run_cleanup();
        end_run(status);
    }

    static const char* prefix_of(report_kind kind) {
        switch (kind) {
        case report_kind::message: return "Zorv: ";
        case report_kind::warning:
        case report_kind::failing_warning: return "Zorv: Warning: ";
        case report_kind::error: return "Zorv: Error: ";
        case report_kind::fatal: return "Zorv: Fatal error: ";
        }
        return "Zorv: ";
    }

    // Hands the message (and the system's text for a fatal error's number)
    // to the observer.
    static void observe(std::string_view text, int error_number) {
        char observed[2 * path_buffer_size + 256];
        int length = std::snprintf(observed, sizeof observed, "%.*s", static_cast<int>(text.size()), text.data());
        if (length >= 0 && error_number != 0 && static_cast<std::size_t>(length) < sizeof observed)
            std::snprintf(observed + length, sizeof observed - static_cast<std::size_t>(length), ": %s",
                          std::strerror(error_number));
        observer(observed);
    }
};

program_reporter the_program_reporter;

}  // namespace

reporter& program_reports() { return the_program_reporter; }

namespace {

// What the program's runs ask of it: the interrupt handler, armed while
// they write files an interrupt must find, and the questions, asked on
// standard error and answered on standard input when that is a terminal.
class program_host final : public run_host {
public:
    void arm_interrupts() override { install_interrupt_handler(); }
    void disarm_interrupts() override { restore_default_signals(); }
    bool can_ask() override { return ::isatty(STDIN_FILENO) != 0; }
    int ask(const char* prompt, const char* path, const char* choices) override {
        if (!can_ask())
            return -1;
        return ask_user_choice(prompt, path, choices);
    }

private:
    static int ask_user_choice(const char* prompt, const char* path, const char* choices);
};

int program_host::ask_user_choice(const char* prompt, const char* path, const char* choices) {
    char line[path_buffer_size];
    for (;;) {
        std::fflush(stdout);  // what was listed before the question comes first
        // The question whole, in one write.
        std::string question = shown_text(path);
        question.append(" ").append(prompt).append(" ");
        std::fwrite(question.data(), 1, question.size(), stderr);
        std::fflush(stderr);
        if (!std::fgets(line, sizeof line, stdin)) {
            if (std::ferror(stdin)) {
                // The terminal is gone: take it as the empty answer when
                // there is one rather than asking for ever.
                std::clearerr(stdin);
                if (const char* newline = std::strchr(choices, '\n'))
                    return static_cast<int>(newline - choices);
                continue;
            }
            std::fputc('\n', stderr);
            std::clearerr(stdin);
            continue;
        }
        // The rest of an over-long line is not the next answer.
        if (!std::strchr(line, '\n')) {
            int c;
            while ((c = std::getchar()) != EOF && c != '\n') {
            }
            std::clearerr(stdin);
        }
        if (line[0] != '\0') {
            if (const char* found = std::strchr(choices, line[0]))
                return static_cast<int>(found - choices);
        }
    }
}

program_host the_program_host;

}  // namespace

run_context& program_run() {
    static run_context run{settings, the_program_reporter, cleanup, the_program_host, stdout};
    return run;
}

archive_locator& program_archive() {
    static archive_locator archive(program_run());
    return archive;
}

void print_shown(const char* before, std::string_view text, const char* after) {
    print_shown(program_run(), before, text, after);
}

namespace {

void on_memory_short() {
    if (!program_run().make_room())
        throw std::bad_alloc();
}

}  // namespace

void install_new_handler() { std::set_new_handler(on_memory_short); }

void report_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    the_program_reporter.report_formatted(report_kind::message, format, args);
    va_end(args);
}

void report_warning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    the_program_reporter.report_formatted(report_kind::warning, format, args);
    va_end(args);
}

void report_failing_warning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    the_program_reporter.report_formatted(report_kind::failing_warning, format, args);
    va_end(args);
}

void report_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    the_program_reporter.report_formatted(report_kind::error, format, args);
    va_end(args);
}

void report_fatal(const char* format, ...) {
    va_list args;
    va_start(args, format);
    the_program_reporter.report_formatted(report_kind::fatal, format, args);
    va_end(args);
    std::abort();  // not reached: a fatal report ends the run
}

void abort_run(int status) { the_program_reporter.end(status); }

bool finish_standard_output() {
    errno = 0;
    bool failed = std::fflush(stdout) != 0;
    int error = errno;
    if (!failed && !std::ferror(stdout))
        return true;
    // A write that failed earlier in the run left its mark, but maybe no
    // error number that still belongs to it.
    if (failed && error != 0)
        report_error("Cannot write to standard output: %s", std::strerror(error));
    else
        report_error("Cannot write to standard output");
    return false;
}

run_exit_handler set_run_exit_handler(run_exit_handler handler) {
    run_exit_handler previous = exit_handler;
    exit_handler = handler;
    return previous;
}

void set_error_observer(error_observer function) { observer = function; }

// The interrupting signals are held off while the normal path cleans up,
// so that the handler never meets a half-cleared registration.
void run_cleanup() {
    sigset_t interrupts, previous;
    interrupt_signal_set(&interrupts);
    ::pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
    cleanup.remove_unfinished(false, &program_reports(), tell_raw, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Whether on_interrupt is the interrupting signals' handler, and whether it
// is armed. Once installed it stays for the rest of the process: disarmed,
// it does what their default action does, so that a run that writes many
// files one after the other arms and disarms it with no system call each.
namespace {

volatile sig_atomic_t handler_installed = 0;
volatile sig_atomic_t handler_armed = 0;
// Which of interrupting_signals have the handler: not those that the
// process was started with ignored (nohup ignores SIGHUP, a shell ignores
// SIGINT in a background job), which stay ignored.
volatile sig_atomic_t signal_handled[interrupting_signal_count] = {};

void take_default_signals() {
    handler_installed = 0;
    handler_armed = 0;
    for (int i = 0; i < interrupting_signal_count; ++i) {
        if (signal_handled[i])
            ::signal(interrupting_signals[i], SIG_DFL);
        signal_handled[i] = 0;
    }
}

}  // namespace

void on_interrupt(int signal_number) {
    if (handler_armed) {
        write_raw("Zorv: Interrupted\n");
        cleanup.remove_unfinished(true, nullptr, tell_raw, nullptr);
    }
    take_default_signals();
    ::kill(::getpid(), signal_number);
    // The signal is held while its handler runs; let it through now so that
    // the process ends here, by that signal.
    sigset_t raised;
    sigemptyset(&raised);
    sigaddset(&raised, signal_number);
    ::sigprocmask(SIG_UNBLOCK, &raised, nullptr);
}

// All of them are blocked while the handler runs, so that a second one
// cannot start the clean-up over again halfway.
void install_interrupt_handler() {
    handler_charset.store(static_cast<int>(terminal_charset()), std::memory_order_relaxed);
    handler_armed = 1;
    if (handler_installed)
        return;
    handler_installed = 1;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    interrupt_signal_set(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < interrupting_signal_count; ++i) {
        struct sigaction inherited {};
        if (::sigaction(interrupting_signals[i], nullptr, &inherited) == 0 &&
            !(inherited.sa_flags & SA_SIGINFO) && inherited.sa_handler == SIG_IGN)
            continue;
        signal_handled[i] = 1;
        ::sigaction(interrupting_signals[i], &action, nullptr);
    }
}

void restore_default_signals() { handler_armed = 0; }

void* checked_alloc(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr && room_made_for_retry())
        block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        report_fatal("Not enough memory");
    return block;
}

void* checked_realloc(void* block, std::size_t size) {
    void* grown = std::realloc(block, size == 0 ? 1 : size);
    if (grown == nullptr && room_made_for_retry())
        grown = std::realloc(block, size == 0 ? 1 : size);
    if (grown == nullptr)
        report_fatal("Not enough memory");
    return grown;
}

char* checked_strdup(const char* text) {
    std::size_t length = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(checked_alloc(length));
    std::memcpy(copy, text, length);
    return copy;
}

}  // namespace zorv
