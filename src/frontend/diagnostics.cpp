#include "diagnostics.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "frontend/output_hold.h"
#include "frontend/terminal_text.h"

namespace zorv {

int exit_status = 0;
cleanup_registry cleanup = {-1, {}, 0, {}, keep_never, -1, {}};

namespace {

run_exit_handler exit_handler = nullptr;
error_observer observer = nullptr;
thread_local gathered_reports* gathering = nullptr;
run_end_hook end_hook = nullptr;

// The files and directories made ahead of their turn (register_ahead):
// a block of slots taken before the first is needed, so that the handler
// reads them as they stand. Only the main thread changes them.
struct ahead_slot {
    volatile sig_atomic_t state;  // ahead_free, ahead_file or ahead_directory
    char name[path_buffer_size];
};
enum : int { ahead_free = 0, ahead_file = 1, ahead_directory = 2 };
struct ahead_registry {
    ahead_slot* volatile slots;
    volatile std::size_t count;
    std::size_t* free_slots;  // a stack of the free slots' indices
    std::size_t free_count;
};
ahead_registry ahead = {nullptr, 0, nullptr, 0};

// Calls the run-end hook, if any, keeping the caller's error number.
void call_end_hook(int error_number) {
    if (end_hook == nullptr)
        return;
    int saved_errno = errno;
    end_hook(error_number);
    errno = saved_errno;
}

// Hands the formatted message (and, for a fatal error, the system's error
// text) to the observer.
void observe_error(const char* format, va_list args, int error_number) {
    if (observer == nullptr)
        return;
    char text[2 * path_buffer_size + 256];
    int length = std::vsnprintf(text, sizeof text, format, args);
    if (length >= 0 && error_number != 0 && static_cast<std::size_t>(length) < sizeof text)
        std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), ": %s",
                      std::strerror(error_number));
    observer(text);
}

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

// The line of a report: the prefix, the formatted message in its shown
// form, and for an error number ": " and the system's text for it.
void build_line(message_line& line, const char* prefix, const char* format, va_list args, int error_number) {
    line.append(prefix);
    char message[message_size];
    int length = std::vsnprintf(message, sizeof message, format, args);
    if (length > 0)
        line.append_shown(std::string_view(message, std::min(static_cast<std::size_t>(length), sizeof message - 1)),
                          terminal_charset());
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

void report_with_prefix(const char* prefix, const char* format, va_list args) {
    int saved_errno = errno;
    message_line line;
    build_line(line, prefix, format, args, 0);
    if (gathering != nullptr)
        gathering->lines += line.finished();
    else if (output_holder* holder = output_held())
        hold_text(*holder, stderr, line.finished());
    else
        put_line(line.finished());
    errno = saved_errno;
}

// A line about a name, with write(2) alone, for the interrupt handler. The
// character set was looked up when the handler was installed.
void write_line_raw(const char* before, const char* name, const char* after) {
    message_line line;
    line.append(before);
    line.append_shown(name, last_terminal_charset());
    line.append(after);
    std::string_view text = line.finished();
    write_bytes(text.data(), text.size());
}

// Removes what was made ahead of its turn: the files and links first, then
// the directories, each pass taking those whose contents went in the pass
// before.
void remove_ahead() {
    ahead_slot* slots = ahead.slots;
    std::size_t count = ahead.count;
    for (std::size_t i = 0; i < count; ++i) {
        if (slots[i].state == ahead_file) {
            ::unlink(slots[i].name);
            slots[i].state = ahead_free;
        }
    }
    for (bool removed = true; removed;) {
        removed = false;
        for (std::size_t i = 0; i < count; ++i) {
            if (slots[i].state == ahead_directory && (::rmdir(slots[i].name) == 0 || (errno != ENOTEMPTY && errno != EEXIST))) {
                slots[i].state = ahead_free;
                removed = true;
            }
        }
    }
}

// The clean-up steps, with system calls only. The "Removing" line goes
// through the reporter on the normal path and through write(2) in the handler.
void cleanup_steps(bool from_signal) {
    if (cleanup.commit_copy_fd != -1) {
        ::close(cleanup.commit_copy_fd);
        cleanup.commit_copy_fd = -1;
        ::unlink(cleanup.commit_copy_name);
    }
    if (cleanup.temporary_archive_fd != -1) {
        ::close(cleanup.temporary_archive_fd);
        cleanup.temporary_archive_fd = -1;
        bool keep = cleanup.temporary_archive_keep == keep_always ||
                    (cleanup.temporary_archive_keep == keep_on_failure && !from_signal);
        cleanup.temporary_archive_keep = keep_never;
        if (!keep) {
            ::unlink(cleanup.temporary_archive_name);
        } else if (from_signal) {
            write_line_raw("Zorv: Error: the new archive is left in \"", cleanup.temporary_archive_name, "\"");
        } else {
            report_error("the new archive is left in \"%s\"", cleanup.temporary_archive_name);
        }
    }
    if (cleanup.partial_output_pending) {
        if (from_signal) {
            write_line_raw("Zorv: Removing: ", cleanup.partial_output_name, "");
            ::unlink(cleanup.partial_output_name);
            cleanup.partial_output_pending = 0;
        } else {
            remove_partial_output();
        }
    }
    remove_ahead();
}

// The signals that interrupt a run: the terminal's interrupt, a hang-up,
// the termination that kill, timeout and a shutdown send, and a write to a
// pipe whose reader went away (`zorv x arc.lzh | head`, a pager quit):
// standard output carries the progress lines, so a run whose reader has
// gone ends as an interrupted one does, removing what it had not finished.
constexpr int interrupting_signals[] = {SIGINT, SIGHUP, SIGTERM, SIGPIPE};
constexpr int interrupting_signal_count = sizeof interrupting_signals / sizeof interrupting_signals[0];

}  // namespace

void report_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    report_with_prefix("Zorv: ", format, args);
    va_end(args);
}

void report_warning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    report_with_prefix("Zorv: Warning: ", format, args);
    va_end(args);
}

void report_failing_warning(const char* format, ...) {
    int saved_errno = errno;
    va_list args;
    va_start(args, format);
    report_with_prefix("Zorv: Warning: ", format, args);
    va_end(args);
    if (gathering != nullptr)
        gathering->error = true;
    else
        exit_status = 1;
    errno = saved_errno;
}

void report_error(const char* format, ...) {
    int saved_errno = errno;
    va_list args;
    va_start(args, format);
    report_with_prefix("Zorv: Error: ", format, args);
    va_end(args);
    if (gathering != nullptr) {
        gathering->error = true;
        errno = saved_errno;
        return;
    }
    exit_status = 1;
    va_start(args, format);
    observe_error(format, args, 0);
    va_end(args);
    errno = saved_errno;
}

void report_fatal(const char* format, ...) {
    int saved_errno = errno;
    if (gathering != nullptr) {
        message_line line;
        va_list args;
        va_start(args, format);
        build_line(line, "Zorv: Fatal error: ", format, args, saved_errno);
        va_end(args);
        gathering->lines += line.finished();
        throw gathered_end{1};
    }
    call_end_hook(saved_errno);
    {
        message_line line;
        va_list args;
        va_start(args, format);
        build_line(line, "Zorv: Fatal error: ", format, args, saved_errno);
        va_end(args);
        put_line(line.finished());
    }
    va_list args;
    va_start(args, format);
    observe_error(format, args, saved_errno);
    va_end(args);
    run_cleanup();
    end_run(1);
}

void abort_run(int status) {
    if (gathering != nullptr)
        throw gathered_end{status};
    call_end_hook(-1);
    run_cleanup();
    end_run(status);
}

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

void set_run_end_hook(run_end_hook hook) { end_hook = hook; }

void gather_reports_here(gathered_reports* into) { gathering = into; }

void report_gathered(gathered_reports& reports) {
    if (!reports.lines.empty()) {
        if (output_holder* holder = output_held()) {
            hold_text(*holder, stderr, reports.lines);
        } else {
            std::fflush(stdout);
            std::fwrite(reports.lines.data(), 1, reports.lines.size(), stderr);
        }
    }
    if (reports.error)
        exit_status = 1;
    reports = gathered_reports{};
}

bool reserve_ahead_slots(std::size_t count) {
    release_ahead_slots();
    auto* slots = static_cast<ahead_slot*>(std::calloc(count, sizeof(ahead_slot)));
    auto* free_slots = static_cast<std::size_t*>(std::malloc(count * sizeof(std::size_t)));
    if (slots == nullptr || free_slots == nullptr) {
        std::free(slots);
        std::free(free_slots);
        return false;
    }
    for (std::size_t i = 0; i < count; ++i)
        free_slots[i] = count - 1 - i;
    ahead.free_slots = free_slots;
    ahead.free_count = count;
    ahead.count = 0;
    ahead.slots = slots;
    ahead.count = count;
    return true;
}

int register_ahead(const char* name, bool directory) {
    if (ahead.free_count == 0)
        return -1;
    std::size_t index = ahead.free_slots[--ahead.free_count];
    ahead_slot& slot = ahead.slots[index];
    bounded_copy(slot.name, name, sizeof slot.name);
    slot.state = directory ? ahead_directory : ahead_file;
    return static_cast<int>(index);
}

void forget_ahead(int slot) {
    if (slot < 0 || static_cast<std::size_t>(slot) >= ahead.count)
        return;
    ahead.slots[slot].state = ahead_free;
    ahead.free_slots[ahead.free_count++] = static_cast<std::size_t>(slot);
}

std::size_t free_ahead_slots() { return ahead.free_count; }

void release_ahead_slots() {
    sigset_t interrupts, previous;
    interrupt_signal_set(&interrupts);
    ::sigprocmask(SIG_BLOCK, &interrupts, &previous);
    ahead_slot* slots = ahead.slots;
    ahead.count = 0;
    ahead.slots = nullptr;
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    std::free(slots);
    std::free(ahead.free_slots);
    ahead.free_slots = nullptr;
    ahead.free_count = 0;
}

// The interrupting signals are held off while the normal path cleans up,
// so that the handler never meets a half-cleared registration.
void run_cleanup() {
    sigset_t interrupts, previous;
    interrupt_signal_set(&interrupts);
    ::sigprocmask(SIG_BLOCK, &interrupts, &previous);
    cleanup_steps(false);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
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
        cleanup_steps(true);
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

void register_partial_output(const char* name) {
    bounded_copy(cleanup.partial_output_name, name, sizeof cleanup.partial_output_name);
    cleanup.partial_output_pending = 1;
}

void clear_partial_output() { cleanup.partial_output_pending = 0; }

void remove_partial_output() {
    if (!cleanup.partial_output_pending)
        return;
    report_message("Removing: %s", cleanup.partial_output_name);
    ::unlink(cleanup.partial_output_name);
    cleanup.partial_output_pending = 0;
}

// All of them are blocked while the handler runs, so that a second one
// cannot start the clean-up over again halfway.
void install_interrupt_handler() {
    terminal_charset();  // looked up here: the handler itself may not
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

void interrupt_signal_set(sigset_t* set) {
    sigemptyset(set);
    for (int signal_number : interrupting_signals)
        sigaddset(set, signal_number);
}

// The new handler in force (that of a run with threads) returns when it made
// room and throws when it cannot.
bool room_made_for_retry() {
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr)
        return false;
    try {
        handler();
    } catch (const std::bad_alloc&) {
        if (gathering != nullptr)
            throw;
        return false;
    }
    return true;
}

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

int bounded_format(char* buffer, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    if (length < 0)
        return -1;
    if (static_cast<std::size_t>(length) >= size) {
        if (size > 0)
            buffer[size - 1] = '\0';
        return -1;
    }
    return length;
}

int bounded_copy(char* destination, const char* source, long size) {
    if (size <= 0)
        return 0;
    for (long i = 0; i < size; ++i) {
        destination[i] = source[i];
        if (source[i] == '\0')
            return static_cast<int>(i);
    }
    destination[size - 1] = '\0';
    return static_cast<int>(size - 1);
}

}  // namespace zorv
