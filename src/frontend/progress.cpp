#include "frontend/progress.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "frontend/settings.h"

namespace zorv {

namespace {

bool is_quiet(const progress_state& progress) { return settings.quiet || progress.silent; }

// A line starts with a carriage return on a terminal, so that it is redrawn
// in place, and with a line feed elsewhere. The terminal test is made once,
// on standard output, where the lines end up even when they are gathered
// elsewhere first.
void print_line_start(progress_state& progress) {
    if (progress.stdout_is_tty < 0)
        progress.stdout_is_tty = ::isatty(STDOUT_FILENO) ? 1 : 0;
    std::putc(progress.stdout_is_tty ? '\r' : '\n', progress.out);
}

// Ceiling of a / b for positive b and a >= 0.
std::int64_t ceiling_div(std::int64_t a, std::int64_t b) { return a <= 0 ? 0 : (a + b - 1) / b; }

}  // namespace

void progress_open(progress_state& progress, const char* name, std::int64_t size, const char* verb,
                   std::int64_t block) {
    if (is_quiet(progress))
        return;
    std::FILE* out = progress.out;
    if (settings.quiet_level == 1) {
        print_line_start(progress);
        std::fprintf(out, "%s :", name);
    } else {
        auto name_length = static_cast<std::int64_t>(std::strlen(name));
        std::int64_t width = 58 - name_length > 0 ? 58 - name_length : 3;
        progress.progress_unit = block > 0 ? ceiling_div(size, width * block) * block : 0;
        print_line_start(progress);
        std::fprintf(out, "%s\t- %s :  ", name, verb);
        if (progress.progress_unit != 0) {
            for (std::int64_t dots = ceiling_div(size, progress.progress_unit); dots > 0; --dots)
                std::putc('.', out);
        }
        progress.progress_marked = 0;
        print_line_start(progress);
        std::fprintf(out, "%s\t- %s :  ", name, verb);
    }
    std::fflush(out);
    progress.progress_done = 0;
}

void progress_advance(progress_state& progress, std::int64_t count) {
    progress.progress_done += count;
    if (is_quiet(progress) || progress.progress_unit == 0 || progress.progress_done <= progress.progress_marked)
        return;
    do {
        std::putc('o', progress.out);
        std::fflush(progress.out);
        progress.progress_marked += progress.progress_unit;
    } while (progress.progress_done > progress.progress_marked);
}

void progress_close(progress_state& progress, const char* name, const char* verb) {
    if (is_quiet(progress))
        return;
    print_line_start(progress);
    std::fprintf(progress.out, "%s\t- %s\n", name, verb);
    std::fflush(progress.out);
}

void progress_close_ratio(progress_state& progress, const char* name, const char* verb, int percent) {
    if (is_quiet(progress))
        return;
    print_line_start(progress);
    std::fprintf(progress.out, "%s\t- %s(%d%%)\n", name, verb, percent > 100 ? 100 : percent);
    std::fflush(progress.out);
}

void progress_print(progress_state& progress, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(progress.out, format, args);
    va_end(args);
}

}  // namespace zorv
