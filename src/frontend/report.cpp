/*
 * Turns printf-style calls into finished text, hands it to deliver by kind, and ends a run by
 * throwing run_ended. A fatal report goes through ending, deliver, ended and then the throw; end
 * takes the same path without deliver. deferred_reports stores what it is given, and replay makes
 * the same calls again on another reporter.
 */
#include "frontend/report.h"

#include <cerrno>
#include <cstdio>

namespace zorv {

std::string format_report(const char* format, va_list args) {
    char text[4096];
    // vsnprintf returns the length the whole text would have, not what was stored: a text of 5000
    // bytes is cut to the 4095 that fit before the null.
    int length = std::vsnprintf(text, sizeof text, format, args);
    if (length < 0)
        return std::string();
    return std::string(text, static_cast<std::size_t>(length) < sizeof text ? static_cast<std::size_t>(length)
                                                                             : sizeof text - 1);
}

void reporter::report(report_kind kind, std::string_view text, int error_number) {
    int saved_errno = errno;
    switch (kind) {
    case report_kind::message:
    case report_kind::warning:
        deliver(kind, text, 0);
        break;
    case report_kind::error:
        failed_ = true;
        deliver(kind, text, 0);
        break;
    case report_kind::fatal:
        // Runs before the text is delivered, so whatever it lets out comes ahead of the fatal
        // message.
        ending(error_number);
        failed_ = true;
        deliver(kind, text, error_number);
        finish(1);
    }
    errno = saved_errno;
}

#define ZORV_REPORT(kind)                                \
    int saved_errno = errno;                             \
    va_list args;                                        \
    va_start(args, format);                              \
    std::string text = format_report(format, args);      \
    va_end(args);                                        \
    errno = saved_errno;                                 \
    report(kind, text, 0)

void reporter::message(const char* format, ...) { ZORV_REPORT(report_kind::message); }
void reporter::warning(const char* format, ...) { ZORV_REPORT(report_kind::warning); }
void reporter::error(const char* format, ...) { ZORV_REPORT(report_kind::error); }

#undef ZORV_REPORT

void reporter::fatal(const char* format, ...) {
    // Taken first, since formatting may change errno and the fatal report carries this value.
    int error_number = errno;
    va_list args;
    va_start(args, format);
    std::string text = format_report(format, args);
    va_end(args);
    report(report_kind::fatal, text, error_number);
    finish(1);  // not reached: report ends the run
}

void reporter::end(int status) {
    ending(-1);
    finish(status);
}

void reporter::finish(int status) {
    ended(status);
    throw run_ended{status};
}

void deferred_reports::deliver(report_kind kind, std::string_view text, int error_number) {
    entries_.push_back({kind, std::string(text), error_number, false, 0});
}

// A fatal report leaves one entry, marked as an end with status 1; end(2) adds an empty entry with
// status 2.
void deferred_reports::ended(int status) {
    // A fatal error is its own end; an end by itself is kept as one.
    if (!entries_.empty() && entries_.back().kind == report_kind::fatal && !entries_.back().end) {
        entries_.back().end = true;
        entries_.back().status = status;
        return;
    }
    entries_.push_back({report_kind::message, std::string(), 0, true, status});
}

void deferred_reports::replay(reporter& to) const {
    for (const entry& e : entries_) {
        // A fatal entry is left to report, which ends the run itself.
        if (e.end && e.kind != report_kind::fatal)
            to.end(e.status);
        to.report(e.kind, e.text, e.error_number);
    }
}

}  // namespace zorv
