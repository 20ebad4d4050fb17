#include "frontend/progress.h"

#include <unistd.h>

#include <cstdio>

#include "frontend/settings.h"
#include "frontend/terminal_text.h"

namespace zorv {

progress_state progress = {-1, 0, 0, 0};

namespace {

// A line starts with a carriage return on a terminal, so that it is redrawn
// in place, and with a line feed elsewhere. The terminal test is made once.
void print_line_start() {
    if (progress.stdout_is_tty < 0)
        progress.stdout_is_tty = ::isatty(STDOUT_FILENO) ? 1 : 0;
    std::putchar(progress.stdout_is_tty ? '\r' : '\n');
}

// The start of a progress line: the line start, the name as shown on a
// terminal, and the text after it.
void print_line_head(const char* name, const char* rest) {
    print_line_start();
    put_shown(stdout, name);
    std::fputs(rest, stdout);
}

// Ceiling of a / b for positive b and a >= 0, without adding to a: a size
// from a 64-bit record may be as large as the type holds.
std::int64_t ceiling_div(std::int64_t a, std::int64_t b) { return a <= 0 ? 0 : a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

void progress_open(const char* name, std::int64_t size, const char* verb, std::int64_t block) {
    if (settings.quiet)
        return;
    if (settings.quiet_level == 1) {
        print_line_head(name, " :");
    } else {
        // The row of marks fills what the name leaves of the line, as shown.
        auto name_length = static_cast<std::int64_t>(shown_length(name));
        std::int64_t width = 58 - name_length > 0 ? 58 - name_length : 3;
        progress.progress_unit = block > 0 ? ceiling_div(size, width * block) * block : 0;
        print_line_head(name, "\t- ");
        std::printf("%s :  ", verb);
        if (progress.progress_unit != 0) {
            for (std::int64_t dots = ceiling_div(size, progress.progress_unit); dots > 0; --dots)
                std::putchar('.');
        }
        progress.progress_marked = 0;
        print_line_head(name, "\t- ");
        std::printf("%s :  ", verb);
    }
    std::fflush(stdout);
    progress.progress_done = 0;
}

void progress_advance(std::int64_t count) {
    progress.progress_done += count;
    if (settings.quiet || progress.progress_unit == 0 || progress.progress_done <= progress.progress_marked)
        return;
    do {
        std::putchar('o');
        std::fflush(stdout);
        progress.progress_marked += progress.progress_unit;
    } while (progress.progress_done > progress.progress_marked);
}

void progress_close(const char* name, const char* verb) {
    if (settings.quiet)
        return;
    print_line_head(name, "\t- ");
    std::printf("%s\n", verb);
    std::fflush(stdout);
}

void progress_close_ratio(const char* name, const char* verb, int percent) {
    if (settings.quiet)
        return;
    print_line_head(name, "\t- ");
    std::printf("%s(%d%%)\n", verb, percent > 100 ? 100 : percent);
    std::fflush(stdout);
}

}  // namespace zorv
