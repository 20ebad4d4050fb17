// Making and releasing the engine's contexts.
#include "codec/context.h"

#include <cstdlib>
#include <new>

namespace zorv {

namespace {

// The contexts are zeroed when made, as the first member of a run expects
// its coders' state to be, and hold their large buffers by pointer until
// the first member needs them.
template <class Context>
std::unique_ptr<Context, context_deleter> create_context(engine_path path) {
    std::unique_ptr<Context, context_deleter> context(new (std::nothrow) Context());
    if (context != nullptr)
        context->path = path;
    return context;
}

}  // namespace

decoder_context::~decoder_context() { std::free(dictionary_buffer); }

encoder_context::~encoder_context() {
    std::free(tokens.buffer);
    std::free(match_buffers.match_heads);
    std::free(match_buffers.match_chain);
    std::free(match_buffers.text_window);
    std::free(match_buffers.packed_heads);
    std::free(match_buffers.packed_links);
    std::free(match_buffers.chain_counts);
}

void context_deleter::operator()(decoder_context* context) const { delete context; }
void context_deleter::operator()(encoder_context* context) const { delete context; }

decoder_context_ptr create_decoder_context(engine_path path) { return create_context<decoder_context>(path); }
encoder_context_ptr create_encoder_context(engine_path path) { return create_context<encoder_context>(path); }

engine_context& common(decoder_context& context) { return context; }
engine_context& common(encoder_context& context) { return context; }

}  // namespace zorv
