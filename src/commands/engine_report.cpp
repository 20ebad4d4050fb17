/*
 * Turns an engine's failure value into a message, and its status decides whether the run goes on
 * or ends.
 */
#include "commands/engine_report.h"

#include <cerrno>

#include "frontend/diagnostics.h"

namespace zorv {

void report_engine_failure(const engine_failure& failure) {
    if (failure.status == engine_status::ok)
        return;
    char text[128];
    engine_failure_text(failure, text, sizeof text);
    switch (engine_status_report(failure.status)) {
    case failure_report::error:
        report_error("%s", text);
        return;
    case failure_report::error_ending_run:
        report_error("%s", text);
        // Must not return: with no break here, control would run on into the fatal case.
        abort_run(1);
    case failure_report::fatal:
        // Set after the text is formatted, so that nothing in between can overwrite it.
        errno = failure.error_number;
        report_fatal("%s", text);
    }
}

}  // namespace zorv
