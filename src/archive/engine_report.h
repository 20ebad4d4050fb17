// How the commands report what the engine's entry points return.
#pragma once

#include "codec/codec.h"

namespace zorv {

class reporter;
struct run_context;

// Reports a failure of the engine and ends the run, as every failure of a
// member's data does: the damaged tables and a method without an encoder
// as an error and an end, the read, write and memory failures as a fatal
// error with the system's text for the error that came with them. A member
// whose method has no decoder is reported as an error alone, and the run
// goes on.
void report_engine_failure(reporter& reports, const engine_failure& failure);

// Gives a context the run's choices: how it codes, and how its progress
// lines show (on the run's output unless the context has a stream already).
void apply_run_settings(const run_context& run, engine_context& context);

// Reports the context's failure when the status is not ok.
inline void check_engine_status(reporter& reports, engine_status status, const engine_context& context) {
    if (status != engine_status::ok)
        report_engine_failure(reports, context.failure);
}

}  // namespace zorv
