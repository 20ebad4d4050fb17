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

coding_options run_coding_options() {
    coding_options options;
    options.method = settings.compress_method;
    options.best_parse = settings.best_parse != 0;
    options.text_mode = settings.text_mode != 0;
    options.euc_text = settings.euc_text != 0;
    options.test_only = settings.test_only != 0;
    options.zero_dictionary = settings.extract_broken_archive != 0;
    options.trace_matches = settings.dump_lzss != 0;
    return options;
}

void apply_run_settings(engine_context& context) {
    context.options = run_coding_options();
    if (context.progress.out == nullptr)
        context.progress.out = stdout;
    context.progress.quiet = settings.quiet != 0;
    context.progress.names_only = settings.quiet_level == 1;
}

}  // namespace zorv
