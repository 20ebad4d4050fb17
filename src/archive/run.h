// One run of an archive command, as its caller sets it up: what was asked,
// where its reports and its lines go, what it leaves unfinished, and what
// the program around it is asked. The caller owns all of it (the program
// one run per process, a library handle one per call); nothing of a run
// lives anywhere else, so that runs on different threads share nothing.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "archive/cleanup.h"
#include "archive/engine_report.h"
#include "archive/member_outcome.h"
#include "archive/run_settings.h"
#include "base/output_hold.h"
#include "base/report.h"
#include "format/member_header.h"

namespace zorv {

// What a run asks of the program that runs it. The defaults suit a caller
// that asks nothing: no interrupt handler, no questions.
class run_host {
public:
    // The run writes files from now on that an interrupt must find and
    // remove (arm), or no longer (disarm).
    virtual void arm_interrupts() {}
    virtual void disarm_interrupts() {}
    // Whether a question would reach someone: the run waits for no question
    // that it need not ask (a run with threads lets the members before it
    // finish first).
    virtual bool can_ask() { return false; }
    // Asks the user: prompt and the path as the question gives them, and the
    // answers as their first letters (a choice of "yna", say). Returns the
    // index of the answer, or -1 when no one can be asked.
    virtual int ask(const char* prompt, const char* path, const char* choices) {
        (void)prompt, (void)path, (void)choices;
        return -1;
    }

protected:
    ~run_host() = default;
};

// What a run records of its members, in member order, for programs that
// read it: the program's JSON documents, a library caller's records of
// outcomes. Every call is optional.
class run_records {
public:
    virtual void begin_archive(std::int64_t offset) { (void)offset; }
    // The header read next starts at offset (what goes wrong is about it).
    virtual void at_header(std::int64_t offset) { (void)offset; }
    virtual void begin_member(const member_header& header, std::int64_t header_offset) {
        (void)header, (void)header_offset;
    }
    // Where the member is made.
    virtual void member_path(const char* path) { (void)path; }
    // What became of it; without a call, the first error met tells.
    virtual void note_outcome(member_outcome outcome) { (void)outcome; }
    virtual void end_member() {}
    virtual void end_archive(std::int64_t end_offset) { (void)end_offset; }
    // At the run's end: the names given that selected no member.
    virtual void unmatched_names(const std::vector<const char*>& names) { (void)names; }

protected:
    ~run_records() = default;
};

struct run_context {
    run_settings& settings;
    reporter& reports;
    cleanup_registry& cleanup;
    run_host& host;
    // The run's standard output: listings, progress lines, the lines of a
    // dry run, printed data. Null: none.
    std::FILE* out;
    // Records of the members, or null.
    run_records* records = nullptr;
    // Takes what is written while earlier members' lines are still to come
    // (set by the run's pipeline of threads); null when nothing waits.
    output_holder* holder = nullptr;
    // Gives back memory that the run's work ahead holds (set by its pipeline
    // of threads while it runs, which then ends its workers); null: none.
    bool (*room_maker)(void* context) = nullptr;
    void* room_maker_context = nullptr;

    output_holder* holding() const { return holder != nullptr && holder->holding() ? holder : nullptr; }
    // Asked when an allocation fails (by the program's new handler, or by
    // the run's own checked allocations), on the thread that runs the run:
    // true when memory was given back and the allocation may be tried again.
    bool make_room() const { return room_maker != nullptr && room_maker(room_maker_context); }
};

// Writes before, the text in the form a terminal shows it (control
// characters escaped), and after to the run's output, or to its holder when
// lines wait their turn.
void print_shown(run_context& run, const char* before, std::string_view text, const char* after);

// The base of a run's parts: the run, and what every part does through it,
// under the names the steps of a command use.
class run_part {
protected:
    explicit run_part(run_context& run) : run_(run), settings(run.settings), cleanup(run.cleanup) {}

    void report_message(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void report_warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void report_failing_warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void report_error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    [[noreturn]] void report_fatal(const char* format, ...) __attribute__((format(printf, 2, 3)));
    [[noreturn]] void abort_run(int status) { run_.reports.end(status); }

    // Memory that the run cannot do without: a failure ends it with "Not
    // enough memory" (once the run has had the chance to make room).
    void* checked_alloc(std::size_t size);
    void* checked_realloc(void* block, std::size_t size);
    char* checked_strdup(const char* text);

    // What the engine's entry points return, reported through the run.
    void report_engine_failure(const engine_failure& failure) { zorv::report_engine_failure(run_.reports, failure); }
    void check_engine_status(engine_status status, const engine_context& context) {
        zorv::check_engine_status(run_.reports, status, context);
    }
    void apply_run_settings(engine_context& context) { zorv::apply_run_settings(run_, context); }

    void install_interrupt_handler() { run_.host.arm_interrupts(); }
    void restore_default_signals() { run_.host.disarm_interrupts(); }
    void register_partial_output(const char* name) { cleanup.register_partial_output(name); }
    void clear_partial_output() { cleanup.clear_partial_output(); }
    void remove_partial_output() { cleanup.remove_partial_output(run_.reports); }

    // Writes before, the text in the form a terminal shows it (control
    // characters escaped), and after to the run's output, or to the holder
    // when lines wait their turn.
    void print_shown(const char* before, std::string_view text, const char* after) {
        zorv::print_shown(run_, before, text, after);
    }
    // Writes a plain line to the run's output the same way.
    void print_plain(const char* format, ...) __attribute__((format(printf, 2, 3)));

    run_context& run_;
    run_settings& settings;
    cleanup_registry& cleanup;
};

}  // namespace zorv
