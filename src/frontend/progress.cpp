#include "frontend/progress.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "frontend/settings.h"
#include "frontend/terminal_text.h"

namespace zorv {

namespace {

bool is_quiet(const progress_state& progress) {
    return progress.silent || (settings.quiet && !progress.always_shown);
}

// Whether the lines end up on a terminal. The test is made once, on
// standard output, where the lines end up even when they are gathered
// elsewhere first.
bool on_terminal(progress_state& progress) {
    if (progress.stdout_is_tty < 0)
        progress.stdout_is_tty = ::isatty(STDOUT_FILENO) ? 1 : 0;
    return progress.stdout_is_tty != 0;
}

// On a terminal every piece of a line is shown as it comes. Into a pipe or
// a file so are those of a member of a megabyte or more, whose coding takes
// long enough for a reader of the pipe to want them; the lines of smaller
// members go out with the stream's buffer, many members in one write (and
// before any message on standard error, which flushes standard output
// first).
constexpr std::int64_t live_progress_size = std::int64_t{1} << 20;

void flush_when_live(progress_state& progress) {
    if (progress.live)
        std::fflush(progress.out);
}

// A line starts with a carriage return on a terminal, so that it is redrawn
// in place, and with a line feed elsewhere.
void print_line_start(progress_state& progress) { std::putc(on_terminal(progress) ? '\r' : '\n', progress.out); }

// The start of a progress line: the line start, the name as shown on a
// terminal, and the text after it.
void print_line_head(progress_state& progress, const char* name, const char* rest) {
    print_line_start(progress);
    put_shown(progress.out, name);
    std::fputs(rest, progress.out);
}

// Ceiling of a / b for positive b and a >= 0, without adding to a: a size
// from a 64-bit record may be as large as the type holds.
std::int64_t ceiling_div(std::int64_t a, std::int64_t b) { return a <= 0 ? 0 : a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

void progress_open(progress_state& progress, const char* name, std::int64_t size, const char* verb,
                   std::int64_t block) {
    if (is_quiet(progress))
        return;
    std::FILE* out = progress.out;
    progress.live = on_terminal(progress) || size >= live_progress_size;
    if (settings.quiet_level == 1) {
        print_line_head(progress, name, " :");
    } else {
        // The row of marks fills what the name leaves of the line, as shown.
        auto name_length = static_cast<std::int64_t>(shown_length(name));
        std::int64_t width = 58 - name_length > 0 ? 58 - name_length : 3;
        progress.progress_unit = block > 0 ? ceiling_div(size, width * block) * block : 0;
        print_line_head(progress, name, "\t- ");
        std::fprintf(out, "%s :  ", verb);
        if (progress.progress_unit != 0) {
            for (std::int64_t dots = ceiling_div(size, progress.progress_unit); dots > 0; --dots)
                std::putc('.', out);
        }
        progress.progress_marked = 0;
        print_line_head(progress, name, "\t- ");
        std::fprintf(out, "%s :  ", verb);
    }
    flush_when_live(progress);
    progress.progress_done = 0;
}

void progress_advance(progress_state& progress, std::int64_t count) {
    progress.progress_done += count;
    if (is_quiet(progress) || progress.progress_unit == 0 || progress.progress_done <= progress.progress_marked)
        return;
    do {
        std::putc('o', progress.out);
        flush_when_live(progress);
        progress.progress_marked += progress.progress_unit;
    } while (progress.progress_done > progress.progress_marked);
}

void progress_close(progress_state& progress, const char* name, const char* verb) {
    if (is_quiet(progress))
        return;
    print_line_head(progress, name, "\t- ");
    std::fprintf(progress.out, "%s\n", verb);
    flush_when_live(progress);
}

void progress_close_ratio(progress_state& progress, const char* name, const char* verb, int percent) {
    if (is_quiet(progress))
        return;
    print_line_head(progress, name, "\t- ");
    std::fprintf(progress.out, "%s(%d%%)\n", verb, percent > 100 ? 100 : percent);
    flush_when_live(progress);
}

void progress_print(progress_state& progress, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(progress.out, format, args);
    va_end(args);
}

}  // namespace zorv
