/*
 * Picks the reporter call that matches an engine failure's status, and loads the run's settings
 * into an engine context.
 */
#include "archive/engine_report.h"

#include <cerrno>

#include "archive/run.h"
#include "base/report.h"

namespace zorv {

void report_engine_failure(reporter& reports, const engine_failure& failure) {
    if (failure.status == engine_status::ok)
        return;
    char text[128];
    engine_failure_text(failure, text, sizeof text);
    switch (engine_status_report(failure.status)) {
    case failure_report::error:
        reports.error("%s", text);
        return;
    case failure_report::error_ending_run:
        reports.error("%s", text);
        // No return follows, so end must not come back, or control would fall into the fatal case.
        reports.end(1);
    case failure_report::fatal:
        // Set last, because formatting the text may change the errno that fatal reports.
        errno = failure.error_number;
        reports.fatal("%s", text);
    }
}

void apply_run_settings(const run_context& run, engine_context& context) {
    context.options = coding_options_of(run.settings);
    if (context.progress.out == nullptr)
        context.progress.out = run.out;
    context.progress.quiet = run.settings.quiet != 0;
    context.progress.names_only = run.settings.quiet_level == 1;
}

}  // namespace zorv
