#include "archive/engine_report.h"

#include <cerrno>

#include "cli/diagnostics.h"
#include "cli/settings.h"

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
        abort_run(1);
    case failure_report::fatal:
        errno = failure.error_number;
        report_fatal("%s", text);
    }
}

void apply_run_settings(engine_context& context) {
    context.options = coding_options_of(settings);
    if (context.progress.out == nullptr)
        context.progress.out = stdout;
    context.progress.quiet = settings.quiet != 0;
    context.progress.names_only = settings.quiet_level == 1;
}

}  // namespace zorv
