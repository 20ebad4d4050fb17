// Making and releasing the engine's contexts, and the texts of its
// failures.
#include "codec/context.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace zorv {

namespace {

// The contexts are zeroed when made, as the first member of a run expects
// its coders' state to be, and hold their large buffers by pointer until
// the first member needs them.
template <class Context>
std::unique_ptr<Context, context_deleter> create_context(engine_path path) {
    // The empty parentheses matter: the constructors are defaulted inside their classes, so this
    // zeroes the whole object before initializers such as settled_method = -1 run. Without the
    // zeroing, the destructors would free pointers of no known value. When memory runs out the
    // nothrow form gives null, which the caller receives.
    std::unique_ptr<Context, context_deleter> context(new (std::nothrow) Context());
    if (context != nullptr)
        context->path = path;
    return context;
}

}  // namespace

// A status with a fixed text picks it in the switch and prints it at the end; one that carries a
// value or a member name prints its own text and returns early. ok leaves the text empty. snprintf
// cuts a text that does not fit into size bytes and still terminates it.
void engine_failure_text(const engine_failure& failure, char* text, std::size_t size) {
    const char* plain = "";
    switch (failure.status) {
    case engine_status::ok: break;
    case engine_status::bad_table: plain = "Bad table"; break;
    case engine_status::bad_table_a: plain = "Bad table (case a)"; break;
    case engine_status::bad_table_b: plain = "make_table(): Bad table (case b)"; break;
    case engine_status::short_input: plain = "cannot read stream"; break;
    case engine_status::code_write_failed: plain = "Write error in bitio(putcode)"; break;
    case engine_status::read_failed: plain = "file read error"; break;
    case engine_status::output_write_failed: plain = "File write error"; break;
    case engine_status::copy_write_failed: plain = "file write error"; break;
    case engine_status::out_of_memory: plain = "Not enough memory"; break;
    case engine_status::unusable_dictionary:
        std::snprintf(text, size, "Cannot use %d bytes dictionary", failure.value);
        return;
    case engine_status::no_encoder:
    case engine_status::no_decoder:
        std::snprintf(text, size, "unknown method %d", failure.value);
        return;
    case engine_status::past_packed_data:
        std::snprintf(text, size, "Packed data ends before the member does: \"%s\"",
                      failure.member != nullptr ? failure.member : "");
        return;
    }
    std::snprintf(text, size, "%s", plain);
}

failure_report engine_status_report(engine_status status) {
    switch (status) {
    case engine_status::bad_table:
    case engine_status::bad_table_a:
    case engine_status::bad_table_b:
    case engine_status::no_encoder:
        return failure_report::error_ending_run;
    case engine_status::ok:
    case engine_status::no_decoder:
    case engine_status::past_packed_data:
        return failure_report::error;
    case engine_status::short_input:
    case engine_status::code_write_failed:
    case engine_status::read_failed:
    case engine_status::output_write_failed:
    case engine_status::copy_write_failed:
    case engine_status::unusable_dictionary:
    case engine_status::out_of_memory:
        return failure_report::fatal;
    }
    // The switch has no default, so this is reached only by a value outside the listed statuses,
    // which then counts as fatal.
    return failure_report::fatal;
}

// A context that never took its dictionary still holds null here, and free ignores null.
decoder_context::~decoder_context() { std::free(dictionary_buffer); }

// Only the raw pointers are released by hand; the parser and the chunk buffers go with their own
// owners after this body. Copying is deleted for both contexts, so no buffer can be freed twice.
encoder_context::~encoder_context() {
    std::free(tokens.buffer);
    std::free(match_buffers.match_heads);
    std::free(match_buffers.match_chain);
    std::free(match_buffers.text_window);
    std::free(match_buffers.packed_heads);
    std::free(match_buffers.packed_links);
    std::free(match_buffers.chain_counts);
}

// Deleting needs the complete type, or the destructor that frees the buffers might not run; both
// types are complete here.
void context_deleter::operator()(decoder_context* context) const { delete context; }
void context_deleter::operator()(encoder_context* context) const { delete context; }

decoder_context_ptr create_decoder_context(engine_path path) { return create_context<decoder_context>(path); }
encoder_context_ptr create_encoder_context(engine_path path) { return create_context<encoder_context>(path); }

// The conversion to the base compiles only where the full definitions are known. The result is the
// same object, not a copy, so it lives as long as the context.
engine_context& common(decoder_context& context) { return context; }
engine_context& common(encoder_context& context) { return context; }

}  // namespace zorv
