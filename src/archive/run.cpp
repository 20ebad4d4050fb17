/*
 * Gives the parts of a run their reports, checked memory and printed lines. Reports go to the
 * run's reporter under a kind that each method fixes. Allocations either return a usable block or
 * end the run through report_fatal. Printed text goes to the holder while one is holding, else
 * straight to the run's output, if there is one.
 */
#include "archive/run.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/terminal_text.h"

namespace zorv {

// Expands to several statements that use the caller's own `format`, so it has to stand as the
// whole of a variadic method's body, not under an unbraced if.
#define ZORV_RUN_REPORT(kind)                          \
    va_list args;                                      \
    va_start(args, format);                            \
    run_.reports.report_formatted(kind, format, args); \
    va_end(args)

void run_part::report_message(const char* format, ...) { ZORV_RUN_REPORT(report_kind::message); }
void run_part::report_warning(const char* format, ...) { ZORV_RUN_REPORT(report_kind::warning); }
void run_part::report_failing_warning(const char* format, ...) { ZORV_RUN_REPORT(report_kind::failing_warning); }
void run_part::report_error(const char* format, ...) { ZORV_RUN_REPORT(report_kind::error); }

void run_part::report_fatal(const char* format, ...) {
    ZORV_RUN_REPORT(report_kind::fatal);
    run_.reports.end(1);  // not reached: a fatal report ends the run
}

#undef ZORV_RUN_REPORT

void* run_part::checked_alloc(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    // room_made_for_retry is asked only when the run itself gave nothing back; the allocation is
    // tried once more, not in a loop.
    if (block == nullptr && (run_.make_room() || room_made_for_retry()))
        block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        errno = ENOMEM;
        report_fatal("Not enough memory");
    }
    return block;
}

void* run_part::checked_realloc(void* block, std::size_t size) {
    // A size of 0 becomes 1, so null can only mean failure. A failed realloc leaves the old block
    // valid, which lets the retry pass it again.
    void* grown = std::realloc(block, size == 0 ? 1 : size);
    if (grown == nullptr && (run_.make_room() || room_made_for_retry()))
        grown = std::realloc(block, size == 0 ? 1 : size);
    if (grown == nullptr) {
        errno = ENOMEM;
        report_fatal("Not enough memory");
    }
    return grown;
}

char* run_part::checked_strdup(const char* text) {
    std::size_t length = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(checked_alloc(length));
    std::memcpy(copy, text, length);
    return copy;
}

void print_shown(run_context& run, const char* before, std::string_view text, const char* after) {
    if (output_holder* holder = run.holding()) {
        hold_text(*holder, run.out, before);
        hold_shown(*holder, run.out, text);
        hold_text(*holder, run.out, after);
        return;
    }
    if (run.out == nullptr)
        return;
    std::fputs(before, run.out);
    put_shown(run.out, text);
    std::fputs(after, run.out);
}

void run_part::print_plain(const char* format, ...) {
    char line[4096];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length < 0)
        return;
    // vsnprintf returns the untruncated length: 5000 gives a size of 4095, the bytes in the buffer
    // without the terminator.
    std::size_t size = static_cast<std::size_t>(length) < sizeof line ? static_cast<std::size_t>(length) : sizeof line - 1;
    if (output_holder* holder = run_.holding()) {
        hold_text(*holder, run_.out, std::string_view(line, size));
        return;
    }
    if (run_.out != nullptr)
        std::fwrite(line, 1, size, run_.out);
}

}  // namespace zorv
