// How the commands report what the engine's entry points return.
#pragma once

#include "archive/run_settings.h"
#include "codec/codec.h"

namespace zorv {

// Reports a failure of the engine and ends the run, as every failure of a
// member's data does: the damaged tables and a method without an encoder
// through report_error and abort_run, the read, write and memory failures
// through report_fatal with the system's text for the error that came with
// them. A member whose method has no decoder is reported with report_error
// alone, and the run goes on.
void report_engine_failure(const engine_failure& failure);

// Gives a context the run's choices: how it codes, and how its progress
// lines show (on standard output unless the context has a stream already).
void apply_run_settings(engine_context& context);

// Reports the context's failure when the status is not ok.
inline void check_engine_status(engine_status status, const engine_context& context) {
    if (status != engine_status::ok)
        report_engine_failure(context.failure);
}

}  // namespace zorv
