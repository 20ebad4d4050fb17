// Lines that wait their turn. While threads code members ahead of the main
// thread, what the main thread reports or lists about a later member must
// come out after the lines of the members before it: a holder, set on the
// run by its pipeline of threads, takes that text in place of the run's
// output and of the reporter's streams, and writes it out in member order.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace zorv {

class output_holder {
public:
    // Whether what is written now must wait.
    virtual bool holding() const = 0;
    // Takes bytes meant for stream (the run's output, or a stream that the
    // run's reporter writes its lines to), in the order written.
    virtual void hold(std::FILE* stream, const char* bytes, std::size_t count) = 0;

protected:
    ~output_holder() = default;
};

// Hands bytes, or a text in its shown form, to the holder.
void hold_text(output_holder& holder, std::FILE* stream, std::string_view bytes);
void hold_shown(output_holder& holder, std::FILE* stream, std::string_view text);

}  // namespace zorv
