/*
 * Passes text to an output_holder, either as it is or piece by piece as escape_text hands its
 * output to a callback.
 */
#include "base/output_hold.h"

#include "base/terminal_text.h"

namespace zorv {

namespace {

struct holder_stream {
    output_holder* holder;
    std::FILE* stream;
};

}  // namespace

void hold_text(output_holder& holder, std::FILE* stream, std::string_view bytes) {
    if (!bytes.empty())
        holder.hold(stream, bytes.data(), bytes.size());
}

void hold_shown(output_holder& holder, std::FILE* stream, std::string_view text) {
    // The callback captures nothing, so holder and stream reach it through this local, which is
    // valid only until hold_shown returns.
    holder_stream target{&holder, stream};
    escape_text(
        text, terminal_charset(),
        [](void* context, const char* bytes, std::size_t count) {
            auto* to = static_cast<holder_stream*>(context);
            to->holder->hold(to->stream, bytes, count);
        },
        &target);
}

}  // namespace zorv
