// The progress line drawn while a member is compressed, expanded or tested,
// and the member's other lines on standard output (the dumplzss trace). It
// sits beside the diagnostics because the engine drives it.
#pragma once

#include <cstdint>
#include <cstdio>

namespace zorv {

// The progress of the member being coded and where its lines go. Owned by
// whoever codes the member (each engine context holds one), so that members
// coded at the same time keep theirs apart. A caller that wants one member's
// lines by themselves points `out` at a stream of its own (a memory stream,
// say) and replays what it gathered on standard output later; the line
// start still follows whether standard output itself is a terminal.
struct progress_state {
    std::FILE* out = nullptr;  // where the member's lines go; null: nowhere
    bool silent = false;      // no lines at all, whatever the settings say
    bool always_shown = false;  // the lines are shown even when quiet is set (testing); silent still wins
    bool quiet = false;         // the run's q: no lines unless always_shown
    bool names_only = false;    // q1: each line holds the name alone, without the row of marks
    int stdout_is_tty = -1;   // -1 unknown, then 0 or 1
    int charset = -1;         // the text_charset names are shown in; -1 before the first line
    bool live = false;        // the member's lines are flushed piece by piece
    std::int64_t progress_unit = 0;
    std::int64_t progress_marked = 0;
    std::int64_t progress_done = 0;
    // Told of the member's bytes done of its size as the line is (a library
    // caller's progress), whether lines are drawn or not; null: no one.
    void (*tell)(void* context, const char* name, std::int64_t done, std::int64_t total) = nullptr;
    void* tell_context = nullptr;
    const char* told_name = nullptr;  // the member's, while it is coded
    std::int64_t told_total = 0;
};

void progress_open(progress_state& progress, const char* name, std::int64_t size, const char* verb,
                   std::int64_t block);
void progress_advance(progress_state& progress, std::int64_t count);
void progress_close(progress_state& progress, const char* name, const char* verb);
void progress_close_ratio(progress_state& progress, const char* name, const char* verb, int percent);
// Ends the line of a member whose coding stopped before its end where it
// stands, so that what is reported about it starts a line of its own.
void progress_break(progress_state& progress);

// Prints one of the member's other lines (the dumplzss trace) where its
// progress lines go, whatever the quiet settings.
void progress_print(progress_state& progress, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zorv
