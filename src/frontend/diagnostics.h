// Diagnostics, exit status, interrupt handling and clean-up, and the small
// allocation and bounded-string helpers used everywhere.
#pragma once

#include <signal.h>

#include <cstddef>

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

void run_cleanup();
void on_interrupt(int signal_number);

// Registration of the partial output file (set just before it is opened).
void register_partial_output(const char* name);
void clear_partial_output();
// Removes the registered partial output file, saying so, as the clean-up
// does, and clears the registration; nothing when none is registered.
void remove_partial_output();

// Install on_interrupt for SIGINT, SIGHUP and SIGTERM, or restore their
// defaults.
void install_interrupt_handler();
void restore_default_signals();
// Fills set with those three signals, for holding them off.
void interrupt_signal_set(sigset_t* set);

void* checked_alloc(std::size_t size);
void* checked_realloc(void* block, std::size_t size);
char* checked_strdup(const char* text);

int bounded_format(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int bounded_copy(char* destination, const char* source, long size);

}  // namespace zorv
