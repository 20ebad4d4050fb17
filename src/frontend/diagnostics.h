// Diagnostics, exit status, interrupt handling and clean-up, and the small
// allocation and bounded-string helpers used everywhere.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>

#include "settings.h"

namespace zorv {

// 0, or 1 once report_error has been called.
extern int exit_status;

// What becomes of a registered temporary archive on an abnormal end.
enum temporary_archive_keeping : int {
    keep_never = 0,       // removed: the archive on disk is as it was
    keep_on_failure = 1,  // a finished archive being committed: kept and named after a
                          // failure, removed on an interrupt
    keep_always = 2,      // the only whole copy while the archive is rewritten in place
};

// What an abnormal end must remove: the temporary archive of an unfinished
// add or delete, the copy that a commit makes beside the archive, and the
// partly written file of an unfinished extraction. Plain values, read by the
// interrupt handler.
struct cleanup_registry {
    int temporary_archive_fd;
    char temporary_archive_name[path_buffer_size];
    volatile int partial_output_pending;
    char partial_output_name[path_buffer_size];
    volatile int temporary_archive_keep;  // a temporary_archive_keeping
    int commit_copy_fd;
    char commit_copy_name[path_buffer_size];
};
extern cleanup_registry cleanup;

void report_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A warning about work that was asked for and not done (an input that is
// not there, a name that selects no member): the run goes on, and its
// status becomes 1 as after an error.
void report_failing_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void report_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void abort_run(int status);

// At the normal end of a run: flushes standard output and checks that every
// write to it went out. When one failed it reports the error (so that the
// status becomes 1) and returns false.
bool finish_standard_output();

// How report_fatal and abort_run end the run, after the clean-up: by default
// std::exit with the status. A harness that runs the engine many times in one
// process installs its own handler, which must leave without returning (if it
// returns, std::exit follows). Null restores the default.
using run_exit_handler = void (*)(int status);
// Returns the handler it replaces, so that a command can chain to it.
run_exit_handler set_run_exit_handler(run_exit_handler handler);

// Called with the text of every error and fatal error as it is reported
// (without the "Zorv: " prefix; a fatal error with the system's error text),
// for a listing that records the errors beside the members. Null: none.
using error_observer = void (*)(const char* message);
void set_error_observer(error_observer observer);

// Reports made on a thread other than the main one (reading headers ahead),
// gathered for the main thread to make when their turn comes: the lines as
// they would be written, and whether one of them was an error. report_fatal
// and abort_run on such a thread end its work by throwing gathered_end.
struct gathered_reports {
    std::string lines;
    bool error = false;
};
struct gathered_end {
    int status;
};
// Gathers this thread's reports into `into` from now on (null: reports go
// out as usual).
void gather_reports_here(gathered_reports* into);
// On the main thread: makes the gathered reports, as the reporters would
// have made them (held while output waits), and clears them.
void report_gathered(gathered_reports& reports);

// Called first by report_fatal (with the error number it reports, or 0)
// and abort_run (with -1), before they write or clean up anything: a
// command whose threads code members ahead of the main thread lets what
// comes before the failure in member order come out, and stops its
// threads. It may be called again from inside itself (a failure of a member
// it lets out ends the run there), and it may leave by an exception of the
// command's, for a failure that the command takes back. Null: none.
using run_end_hook = void (*)(int error_number);
void set_run_end_hook(run_end_hook hook);

void run_cleanup();
void on_interrupt(int signal_number);

// Files, links and directories made ahead of their turn, for members that
// threads code while the main thread goes on: an abnormal end removes them,
// without a message, files before directories, as a run that had not got
// that far would never have made them. The slots are taken before the first
// is needed and changed by the main thread alone, so that the interrupt
// handler reads them as they stand. reserve_ahead_slots is false when there
// is not enough memory; register_ahead gives the slot, or -1 when none is
// free (the name is then not registered).
bool reserve_ahead_slots(std::size_t count);
int register_ahead(const char* name, bool directory);
void forget_ahead(int slot);
std::size_t free_ahead_slots();
void release_ahead_slots();

// Registration of the partial output file (set just before it is opened).
void register_partial_output(const char* name);
void clear_partial_output();
// Removes the registered partial output file, saying so, as the clean-up
// does, and clears the registration; nothing when none is registered.
void remove_partial_output();

// Install on_interrupt for SIGINT, SIGHUP, SIGTERM and SIGPIPE, or restore
// their default action. The handler is installed once and then armed or
// disarmed (disarmed, it ends the process by the signal as the default
// action does), so that neither costs a system call after the first. A
// signal that the process was started with ignored keeps being ignored.
void install_interrupt_handler();
void restore_default_signals();
// Fills set with those four signals, for holding them off.
void interrupt_signal_set(sigset_t* set);

// Holds the interrupting signals off while a file is made and registered,
// or moved into place, so that an interrupt never meets a file the clean-up
// does not know of; a signal that came meanwhile is delivered when this
// ends.
class interrupts_held {
public:
    interrupts_held() {
        sigset_t interrupts;
        interrupt_signal_set(&interrupts);
        ::sigprocmask(SIG_BLOCK, &interrupts, &previous_);
    }
    ~interrupts_held() { release(); }
    void release() {
        if (held_)
            ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
        held_ = false;
    }
    // Once the new archive is in place the run's work is done, and an
    // interrupt can no longer take it back: the signals stay held to the
    // end of the run, which ends with the status of that work (a signal
    // that came meanwhile is never delivered).
    void keep_to_the_end() { held_ = false; }
    interrupts_held(const interrupts_held&) = delete;
    interrupts_held& operator=(const interrupts_held&) = delete;

private:
    sigset_t previous_;
    bool held_ = true;
};

// After a call failed for want of memory, or of what memory and descriptors
// give (a converter's modules), lets the run make room once: true when the
// new handler in force (that of a run with threads, which ends its workers)
// made some, and the call may be tried again. On a thread whose reports are
// gathered, which does the main thread's work ahead of it, the want is the
// main thread's to meet: when no room was made, std::bad_alloc is thrown,
// and the main thread does that work itself.
bool room_made_for_retry();

void* checked_alloc(std::size_t size);
void* checked_realloc(void* block, std::size_t size);
char* checked_strdup(const char* text);

int bounded_format(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int bounded_copy(char* destination, const char* source, long size);

}  // namespace zorv
