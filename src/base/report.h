// What a run tells of its work, and how it ends when it cannot go on. The
// engine reports through a reporter that its caller owns: the program's
// prints each report as a line on standard error, a library handle keeps
// them for its caller. Nothing here prints.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

enum class report_kind : unsigned char {
    message,  // a plain line ("Removing: NAME")
    warning,
    failing_warning,  // a warning about work not done: the run's status becomes 1
    error,    // about one file or member; the run goes on, its status 1
    fatal,    // the run cannot go on
};

// Thrown when a run ends before its work is done (a fatal error, or an end
// with a status), and caught where the run was started: what the run made
// and did not finish has been cleaned up by then, and status is what the
// run ends with.
struct run_ended {
    int status;
};

// After a call failed for want of memory, or of what memory and descriptors
// give (a converter's modules), lets the run make room once: true when the
// new handler in force (the program's, which asks its run to end the work
// it does ahead) made some, and the call may be tried again.
bool room_made_for_retry();

class reporter {
public:
    void message(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // A warning that makes the run's status 1: work asked for and not done.
    void failing_warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The run's status becomes 1.
    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Reports with the system's text for errno when it is set, and ends
    // the run with status 1.
    [[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Ends the run with the status, saying nothing more.
    [[noreturn]] void end(int status);

    // Whether an error was reported.
    bool failed() const { return failed_; }

    // After a call failed for want of memory or descriptors: whether the
    // run made room, so that the call may be tried again once (see
    // room_made_for_retry). A reporter whose reports wait for another
    // thread throws std::bad_alloc instead of answering no: the want is
    // then that thread's to meet.
    virtual bool room_for_retry() { return room_made_for_retry(); }

    // Called first when the run ends early (a fatal error, with its error
    // number; an end, with -1), before anything of it is reported: a run
    // whose threads code members ahead lets what comes before the failure in
    // member order come out, and stops its threads. It may report, end the
    // run itself, or leave by an exception of its own for a failure that it
    // takes back. Null (the default): none.
    using ending_hook = void (*)(void* context, int error_number);
    void set_ending_hook(ending_hook hook, void* context) {
        hook_ = hook;
        hook_context_ = context;
    }

    // The report of one message: as error(), warning() and the others make
    // it. A fatal one takes error_number for the system's text.
    void report(report_kind kind, std::string_view text, int error_number = 0);
    // The same from a format and its arguments, formatted on the stack (a
    // report of memory that cannot be had takes none), and for a fatal one
    // with errno as it stands.
    void report_formatted(report_kind kind, const char* format, va_list args);

protected:
    reporter() = default;
    ~reporter() = default;
    reporter(const reporter&) = delete;
    reporter& operator=(const reporter&) = delete;

    // Takes one report: text is the formatted message as it stands (names
    // unescaped, no prefix); error_number is the system's error of a fatal
    // one, 0 when none.
    virtual void deliver(report_kind kind, std::string_view text, int error_number) = 0;
    // Called when the run's status becomes 1 (an error, a failing warning).
    virtual void now_failed() {}
    // Called before a fatal error is delivered (with its error number) or
    // the run ends (with -1), so that what the run has done by then comes
    // out first. It may itself report, or end the run.
    virtual void ending(int error_number) { (void)error_number; }
    // Called last, before the run ends by a throw: the caller's clean-up.
    virtual void ended(int status) { (void)status; }

private:
    [[noreturn]] void finish(int status);
    void call_ending_hook(int error_number);
    bool failed_ = false;
    ending_hook hook_ = nullptr;
    void* hook_context_ = nullptr;
};

// Reports kept in order, for a run whose reports must come out elsewhere
// or later (reading ahead on another thread): replay gives them, in order,
// to another reporter. A fatal error or an end is kept as the last report,
// and the run ends as it would.
class deferred_reports final : public reporter {
public:
    deferred_reports() = default;

    bool room_for_retry() override;

    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }
    // Exchanges the kept reports with those of other: a thread that reports
    // into one of them hands its reports over without copying them.
    void swap(deferred_reports& other) noexcept { entries_.swap(other.entries_); }
    // Reports each kept report to `to`, in order: an end among them ends
    // the run there, through `to`.
    void replay(reporter& to) const;

private:
    struct entry {
        report_kind kind;
        std::string text;
        int error_number;
        bool end;    // the run ended here
        int status;  // with this status
    };
    void deliver(report_kind kind, std::string_view text, int error_number) override;
    void ended(int status) override;
    std::vector<entry> entries_;
};

// A message is cut to this many bytes, which hold several whole paths.
constexpr std::size_t report_size = 4096;



}  // namespace zorv
