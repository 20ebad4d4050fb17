// The progress line drawn while a member is compressed, expanded or tested.
// It sits beside the diagnostics because the engine drives it.
#pragma once

#include <cstdint>

namespace zorv {

struct progress_state {
    int stdout_is_tty;  // -1 unknown, then 0 or 1
    std::int64_t progress_unit;
    std::int64_t progress_marked;
    std::int64_t progress_done;
};
extern progress_state progress;

void progress_open(const char* name, std::int64_t size, const char* verb, std::int64_t block);
void progress_advance(std::int64_t count);
void progress_close(const char* name, const char* verb);
void progress_close_ratio(const char* name, const char* verb, int percent);

}  // namespace zorv
