#include "codec/progress.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/terminal_text.h"

namespace zorv {

namespace {

bool is_quiet(const progress_state& progress) {
    return progress.out == nullptr || progress.silent || (progress.quiet && !progress.always_shown);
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

// The character set that names are shown in, looked up at the member's
// first line: the locale does not change while a run goes on.
text_charset line_charset(progress_state& progress) {
    if (progress.charset < 0)
        progress.charset = static_cast<int>(terminal_charset());
    return static_cast<text_charset>(progress.charset);
}

// The pieces of one or two lines gathered in memory and written to the
// stream in one go: a member's lines are several pieces each, a name among
// them, and a call of the stream per piece costs more than the piece.
class line_builder {
public:
    explicit line_builder(progress_state& progress) : progress_(progress) {}
    line_builder(const line_builder&) = delete;
    line_builder& operator=(const line_builder&) = delete;
    ~line_builder() { flush(); }

    void put(const char* bytes, std::size_t count) {
        if (count > sizeof bytes_ - used_)
            flush();
        if (count > sizeof bytes_) {
            std::fwrite(bytes, 1, count, progress_.out);
            return;
        }
        std::memcpy(bytes_ + used_, bytes, count);
        used_ += count;
    }
    void put(const char* text) { put(text, std::strlen(text)); }
    void put(char c) { put(&c, 1); }

    // A line starts with a carriage return on a terminal, so that it is
    // redrawn in place, and with a line feed elsewhere.
    void line_start() { put(on_terminal(progress_) ? '\r' : '\n'); }

    // The name as shown on a terminal; returns its length as shown.
    std::size_t shown_name(const char* name) {
        const std::size_t before = shown_total_;
        escape_text(
            name, line_charset(progress_),
            [](void* context, const char* bytes, std::size_t count) {
                auto* self = static_cast<line_builder*>(context);
                self->shown_total_ += count;
                self->put(bytes, count);
            },
            this);
        return shown_total_ - before;
    }

    // The start of a progress line: the line start, the name as shown on a
    // terminal, and the text after it; returns the name's shown length.
    std::size_t line_head(const char* name, const char* rest) {
        line_start();
        std::size_t length = shown_name(name);
        put(rest);
        return length;
    }

    void flush() {
        if (used_ != 0)
            std::fwrite(bytes_, 1, used_, progress_.out);
        used_ = 0;
    }

private:
    progress_state& progress_;
    std::size_t used_ = 0;
    std::size_t shown_total_ = 0;
    char bytes_[2048];
};

// Ceiling of a / b for positive b and a >= 0, without adding to a: a size
// from a 64-bit record may be as large as the type holds.
std::int64_t ceiling_div(std::int64_t a, std::int64_t b) { return a <= 0 ? 0 : a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

void progress_open(progress_state& progress, const char* name, std::int64_t size, const char* verb,
                   std::int64_t block) {
    if (progress.tell != nullptr) {
        progress.told_name = name;
        progress.told_total = size;
        progress.progress_done = 0;
        progress.tell(progress.tell_context, name, 0, size);
    }
    if (is_quiet(progress))
        return;
    progress.live = on_terminal(progress) || size >= live_progress_size;
    {
        line_builder line(progress);
        if (progress.names_only) {
            line.line_head(name, " :");
        } else {
            // The row of marks fills what the name leaves of the line, as
            // shown: the line is drawn once with the row and again up to it.
            auto name_length = static_cast<std::int64_t>(line.line_head(name, "\t- "));
            std::int64_t width = 58 - name_length > 0 ? 58 - name_length : 3;
            progress.progress_unit = block > 0 ? ceiling_div(size, width * block) * block : 0;
            line.put(verb);
            line.put(" :  ");
            if (progress.progress_unit != 0) {
                for (std::int64_t dots = ceiling_div(size, progress.progress_unit); dots > 0; --dots)
                    line.put('.');
            }
            progress.progress_marked = 0;
            line.line_head(name, "\t- ");
            line.put(verb);
            line.put(" :  ");
        }
    }
    flush_when_live(progress);
    progress.progress_done = 0;
}

void progress_advance(progress_state& progress, std::int64_t count) {
    progress.progress_done += count;
    if (progress.tell != nullptr)
        progress.tell(progress.tell_context, progress.told_name, progress.progress_done, progress.told_total);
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
    {
        line_builder line(progress);
        line.line_head(name, "\t- ");
        line.put(verb);
        line.put('\n');
    }
    flush_when_live(progress);
}

void progress_close_ratio(progress_state& progress, const char* name, const char* verb, int percent) {
    if (is_quiet(progress))
        return;
    {
        line_builder line(progress);
        line.line_head(name, "\t- ");
        line.put(verb);
        char ratio[16];
        int length = std::snprintf(ratio, sizeof ratio, "(%d%%)\n", percent > 100 ? 100 : percent);
        line.put(ratio, static_cast<std::size_t>(length));
    }
    flush_when_live(progress);
}

void progress_break(progress_state& progress) {
    if (is_quiet(progress))
        return;
    std::putc('\n', progress.out);
    flush_when_live(progress);
}

void progress_print(progress_state& progress, const char* format, ...) {
    if (progress.out == nullptr)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(progress.out, format, args);
    va_end(args);
}

}  // namespace zorv
