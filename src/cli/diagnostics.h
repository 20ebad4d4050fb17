// Diagnostics, exit status, interrupt handling and clean-up, and the small
// allocation and bounded-string helpers used everywhere.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/bounded_text.h"
#include "archive/cleanup.h"
#include "archive/archive.h"
#include "archive/engine_report.h"
#include "archive/run.h"
#include "base/report.h"
#include "settings.h"

namespace zorv {

// 0, or 1 once report_error has been called.
extern int exit_status;

// What the run has made and not finished: the program's one registry, which
// its interrupt handler reads.
extern cleanup_registry cleanup;

// The program's reporter, through which the functions below report: what
// the engine is given to report through.
reporter& program_reports();

// The program's one run: its settings, its reporter, its registry, and
// standard output; its host arms the interrupt handler.
run_context& program_run();
// The program's run's archive, as its commands find and open it.
archive_locator& program_archive();

// Writes before, the text in the form a terminal shows it, and after to
// the program's run's output (standard output), or to its holder while
// lines wait their turn.
void print_shown(const char* before, std::string_view text, const char* after);

// The engine's statuses reported through the program's reporter, for the
// callers not yet on a run.
inline void check_engine_status(engine_status status, const engine_context& context) {
    check_engine_status(program_reports(), status, context);
}

// The program's new handler, installed once at start: an allocation that
// fails asks the program's run to give back memory (a run with threads ends
// its workers), and throws std::bad_alloc when it cannot.
void install_new_handler();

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

void run_cleanup();
void on_interrupt(int signal_number);

// The registrations of the program's registry, for the steps that make
// files (see cleanup_registry).
inline bool reserve_ahead_slots(std::size_t count) { return cleanup.reserve_ahead_slots(count); }
inline int register_ahead(const char* name, bool directory) { return cleanup.register_ahead(name, directory); }
inline void forget_ahead(int slot) { cleanup.forget_ahead(slot); }
inline std::size_t free_ahead_slots() { return cleanup.free_ahead_slots(); }
inline void release_ahead_slots() { cleanup.release_ahead_slots(); }
inline void register_partial_output(const char* name) { cleanup.register_partial_output(name); }
inline void clear_partial_output() { cleanup.clear_partial_output(); }
inline void remove_partial_output() { cleanup.remove_partial_output(program_reports()); }

// Install on_interrupt for SIGINT, SIGHUP, SIGTERM and SIGPIPE, or restore
// their default action. The handler is installed once and then armed or
// disarmed (disarmed, it ends the process by the signal as the default
// action does), so that neither costs a system call after the first. A
// signal that the process was started with ignored keeps being ignored.
void install_interrupt_handler();
void restore_default_signals();
void* checked_alloc(std::size_t size);
void* checked_realloc(void* block, std::size_t size);
char* checked_strdup(const char* text);


}  // namespace zorv
