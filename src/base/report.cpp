/*
 * Turns each message of a run into one delivered report and ends the run by throwing run_ended.
 * The printf-style calls format on the stack and meet in report, which hands the text to the
 * derived class through deliver. A fatal report and a plain end both pass the hook, then ending,
 * then finish. The deferred reporter stores the same events as entries, and replay drives another
 * reporter through them.
 */
#include "base/report.h"

#include <cerrno>
#include <cstdio>
#include <new>

namespace zorv {

void reporter::report(report_kind kind, std::string_view text, int error_number) {
    int saved_errno = errno;
    // Both calls come before failed_ is set and the text delivered, so either may still report
    // earlier work or leave by an exception, and then this error is never delivered.
    if (kind == report_kind::fatal) {
        call_ending_hook(error_number);
        ending(error_number);
    }
    if (kind == report_kind::fatal || kind == report_kind::error || kind == report_kind::failing_warning) {
        failed_ = true;
        now_failed();
    }
    deliver(kind, text, kind == report_kind::fatal ? error_number : 0);
    if (kind == report_kind::fatal)
        finish(1);
    errno = saved_errno;
}

void reporter::report_formatted(report_kind kind, const char* format, va_list args) {
    int error_number = errno;
    char text[report_size];
    int length = std::vsnprintf(text, sizeof text, format, args);
    // vsnprintf returns the untruncated length: a message of 5000 bytes gives 5000, and the view
    // is cut to 4095, without the terminating null. A formatting failure gives an empty text.
    std::size_t size = length < 0 ? 0
                       : static_cast<std::size_t>(length) < sizeof text ? static_cast<std::size_t>(length)
                                                                        : sizeof text - 1;
    // Formatting may have changed errno; report saves and restores the value set here.
    errno = error_number;
    report(kind, std::string_view(text, size), error_number);
}

#define ZORV_REPORT(kind)                    \
    va_list args;                            \
    va_start(args, format);                  \
    report_formatted(kind, format, args);    \
    va_end(args)

void reporter::message(const char* format, ...) { ZORV_REPORT(report_kind::message); }
void reporter::warning(const char* format, ...) { ZORV_REPORT(report_kind::warning); }
void reporter::failing_warning(const char* format, ...) { ZORV_REPORT(report_kind::failing_warning); }
void reporter::error(const char* format, ...) { ZORV_REPORT(report_kind::error); }

void reporter::fatal(const char* format, ...) {
    ZORV_REPORT(report_kind::fatal);
    finish(1);  // not reached: a fatal report ends the run
}

#undef ZORV_REPORT

void reporter::call_ending_hook(int error_number) {
    if (hook_ == nullptr)
        return;
    int saved_errno = errno;
    hook_(hook_context_, error_number);
    errno = saved_errno;
}

void reporter::end(int status) {
    call_ending_hook(-1);
    ending(-1);
    finish(status);
}

void reporter::finish(int status) {
    ended(status);
    throw run_ended{status};
}

bool deferred_reports::room_for_retry() {
    if (!room_made_for_retry())
        throw std::bad_alloc();
    return true;
}

void deferred_reports::deliver(report_kind kind, std::string_view text, int error_number) {
    // The text is copied because the view may point into the stack buffer of report_formatted.
    entries_.push_back({kind, std::string(text), error_number, false, 0});
}

void deferred_reports::ended(int status) {
    // A fatal error is its own end; an end by itself is kept as one.
    if (!entries_.empty() && entries_.back().kind == report_kind::fatal && !entries_.back().end) {
        // fatal("x") delivers its entry and then arrives here with status 1, so one entry holds
        // both; end(3) adds an empty message entry with status 3.
        entries_.back().end = true;
        entries_.back().status = status;
        return;
    }
    entries_.push_back({report_kind::message, std::string(), 0, true, status});
}

void deferred_reports::replay(reporter& to) const {
    for (const entry& e : entries_) {
        // A fatal entry goes through report, which ends the run itself. Either way the throw
        // leaves the loop.
        if (e.end && e.kind != report_kind::fatal)
            to.end(e.status);
        to.report(e.kind, e.text, e.error_number);
    }
}

// The new handler in force (the program's) returns when it made room and
// throws when it cannot.
bool room_made_for_retry() {
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr)
        return false;
    try {
        handler();
    } catch (const std::bad_alloc&) {
        // Only bad_alloc means no room; any other exception from the handler passes to the caller.
        return false;
    }
    return true;
}

}  // namespace zorv
