// What every handle of the C API shares inside: the outcome of its last
// call (status, message, error number), the mapping of the engine's
// failures to the API's statuses, and the guard that keeps exceptions from
// crossing the API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "archive/cleanup.h"
#include "archive/run.h"
#include "base/report.h"
#include "codec/codec.h"
#include "zorv.h"

namespace zorv::api {

// The outcome of a handle's last call. The message is kept in a fixed
// buffer, so that recording an error never needs memory.
class call_outcome {
public:
    // A call begins: nothing to tell yet.
    void clear() {
        message_[0] = '\0';
        error_number_ = 0;
    }
    // Records the failure and returns its status.
    int fail(int status, const char* message, int error_number = 0);
    int failf(int status, const char* format, ...) __attribute__((format(printf, 3, 4)));

    const char* message() const { return message_; }
    int error_number() const { return error_number_; }

private:
    char message_[512] = "";
    int error_number_ = 0;
};

// The reporter of a handle: the engine's warnings go to the caller's
// warning callback; the first error of a call is kept, to become the call's
// status and message. A fatal report or an end of the walk throws
// run_ended, which the call catches.
class handle_reporter final : public reporter {
public:
    handle_reporter() = default;
    void set_warning(zorv_warning_fn warning, void* user) {
        warning_ = warning;
        user_ = user;
    }
    // A call begins: no error yet.
    void clear() {
        error_ = false;
        text_[0] = '\0';
        error_number_ = 0;
        last_text_[0] = '\0';
    }
    bool has_error() const { return error_; }
    const char* text() const { return text_; }
    int error_number() const { return error_number_; }
    // The errors reported so far, and the text of the last one: what a step
    // of a call reported shows as a count that grew.
    unsigned long error_count() const { return error_count_; }
    const char* last_text() const { return last_text_; }

private:
    void deliver(report_kind kind, std::string_view text, int error_number) override;

    zorv_warning_fn warning_ = nullptr;
    void* user_ = nullptr;
    bool error_ = false;
    char text_[512] = "";
    int error_number_ = 0;
    unsigned long error_count_ = 0;
    char last_text_[512] = "";
};

// What a handle's runs of the engine work with: settings of its own, the
// handle's reporter, a registry of what a run leaves unfinished, a host that
// asks nothing and arms no handler, and no output of its own.
class handle_run {
public:
    explicit handle_run(reporter& reports) : context{settings, reports, cleanup, host, nullptr} {}
    handle_run(const handle_run&) = delete;
    handle_run& operator=(const handle_run&) = delete;

    // The run of one call that reports to a reporter of its own and records
    // its members, with the handle's settings, registry and host.
    run_context for_call(reporter& call_reports, run_records* records) {
        return run_context{settings, call_reports, cleanup, host, nullptr, records};
    }

    run_settings settings{};
    cleanup_registry cleanup;

private:
    class silent_host final : public run_host {};
    silent_host host;

public:
    run_context context;
};

// The API's status of an error the engine reported, from the system's
// error that came with it and from what it says.
int status_of_report(std::string_view text, int error_number);

// The API's status for an engine failure; a failure to write expanded data
// that a callback caused is the callback's.
int status_of(const engine_failure& failure);
// Records the engine's failure, with its text, and returns its status.
int fail_with_engine(call_outcome& outcome, const engine_failure& failure);

// Runs body (which returns a status) and turns whatever it throws into a
// status of the handle's: std::bad_alloc into ZORV_ERROR_MEMORY.
template <class Body>
int guarded(call_outcome& outcome, Body&& body) noexcept {
    try {
        outcome.clear();
        return body();
    } catch (const std::bad_alloc&) {
        return outcome.fail(ZORV_ERROR_MEMORY, "Not enough memory");
    } catch (...) {
        return outcome.fail(ZORV_ERROR_ARGUMENT, "internal error");
    }
}

// The same for calls without a handle.
template <class Body>
int guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return ZORV_ERROR_MEMORY;
    } catch (...) {
        return ZORV_ERROR_ARGUMENT;
    }
}

// The method index of a five-character identifier such as "-lh5-", or -1.
int method_of_name(const char* name);

}  // namespace zorv::api
