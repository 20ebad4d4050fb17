// The extraction of the C API: the reader's archive into a directory by the
// engine's extraction, on a run of the handle's own, with each member's
// outcome told to the caller as it is known.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "api/reader.h"
#include "archive/extract.h"
#include "archive/member_outcome.h"
#include "archive/run.h"
#include "base/bounded_text.h"
#include "base/report.h"

using namespace zorv;
using namespace zorv::api;

namespace {

// A report kept for a member or for the call: its text, and the system's
// error that came with it.
struct kept_report {
    bool present = false;
    int error_number = 0;
    char text[512] = "";

    void keep(std::string_view message, int error) {
        if (present)
            return;
        present = true;
        error_number = error;
        std::snprintf(text, sizeof text, "%.*s", static_cast<int>(message.size()), message.data());
    }
};

// The status that goes with a member's outcome; that of one that failed
// is its first error's (the system's failure when none was reported).
int status_of_outcome(member_outcome outcome, const kept_report& error) {
    switch (outcome) {
    case member_outcome::ok:
    case member_outcome::extracted:
    case member_outcome::not_tested:
    case member_outcome::not_extracted: return ZORV_OK;
    case member_outcome::skipped_existing:
    case member_outcome::not_a_file: return ZORV_ERROR_EXISTS;
    case member_outcome::unknown_type:
    case member_outcome::unsafe_path: return ZORV_ERROR_REFUSED;
    case member_outcome::unknown_method: return ZORV_ERROR_METHOD;
    case member_outcome::crc_error: return ZORV_ERROR_CRC;
    case member_outcome::bad_table: return ZORV_ERROR_DATA;
    case member_outcome::failed: break;
    }
    return error.present ? status_of_report(error.text, error.error_number) : ZORV_ERROR_SYSTEM;
}

// One extraction call: the reporter and the records of its run. Warnings
// go to the caller's warning callback; each member's record, with the
// first error reported while it was handled, to the outcome callback; the
// first failure, of a member or of the run, becomes the call's status.
// The run's plain lines (links made, files removed) are not passed on.
class extraction_call final : public reporter, public run_records {
public:
    extraction_call(zorv_outcome_fn outcome, void* outcome_user, zorv_warning_fn warning, void* warning_user)
        : outcome_(outcome), outcome_user_(outcome_user), warning_(warning), warning_user_(warning_user) {}

    // After the run (ended early, or not): the record of a member it ended
    // in, then the call's status and message.
    int finish(bool ended, call_outcome& call) {
        end_member();
        if (status_ == ZORV_OK && unmatched_ != nullptr)
            fail(ZORV_ERROR_NO_MEMBER, std::string("\"") + unmatched_ + "\": no such member", 0);
        if (status_ == ZORV_OK && ended)
            fail(ZORV_ERROR_HEADER, "the archive cannot be read on", 0);
        if (status_ == ZORV_OK)
            return ZORV_OK;
        return call.fail(status_, message_.c_str(), status_ == ZORV_ERROR_SYSTEM ? error_number_ : 0);
    }

private:
    // reporter
    void deliver(report_kind kind, std::string_view text, int error_number) override {
        switch (kind) {
        case report_kind::message:
            return;
        case report_kind::warning:
        case report_kind::failing_warning:
            if (in_member_)
                member_warning_.keep(text, 0);
            if (warning_ != nullptr) {
                char line[sizeof kept_report::text];
                std::snprintf(line, sizeof line, "%.*s", static_cast<int>(text.size()), text.data());
                warning_(warning_user_, line);
            }
            return;
        case report_kind::error:
        case report_kind::fatal:
            if (in_member_) {
                member_error_.keep(text, error_number);
                return;
            }
            kept_report report;
            report.keep(text, error_number);
            fail(status_of_report(report.text, error_number), report.text, error_number);
            return;
        }
    }

    // run_records
    void begin_member(const member_header& header, std::int64_t header_offset) override {
        (void)header_offset;
        end_member();
        in_member_ = true;
        name_ = header.name;
        path_.clear();
        has_outcome_ = false;
        member_error_ = kept_report{};
        member_warning_ = kept_report{};
    }
    void member_path(const char* path) override {
        if (in_member_)
            path_ = path;
    }
    void note_outcome(member_outcome outcome) override {
        if (!in_member_ || has_outcome_)
            return;
        has_outcome_ = true;
        outcome_noted_ = outcome;
    }
    void end_member() override {
        if (!in_member_)
            return;
        in_member_ = false;
        const member_outcome outcome =
            has_outcome_ ? outcome_noted_ : outcome_of_error(member_error_.present ? member_error_.text : "", true);
        const int status = status_of_outcome(outcome, member_error_);
        // A member that failed is told why: its first error, else its
        // first warning, else its outcome.
        std::string reason;
        if (status != ZORV_OK)
            reason = member_error_.present     ? member_error_.text
                     : member_warning_.present ? member_warning_.text
                                               : name_ + ": " + outcome_name(outcome);
        if (outcome_ != nullptr) {
            zorv_extract_record record{};
            record.size = sizeof record;
            record.name = name_.c_str();
            record.path = path_.c_str();
            record.outcome = static_cast<int>(outcome);
            record.status = status;
            record.reason = status != ZORV_OK ? reason.c_str() : nullptr;
            outcome_(outcome_user_, &record);
        }
        if (status != ZORV_OK)
            fail(status, reason, member_error_.error_number);
    }
    void unmatched_names(const std::vector<const char*>& names) override {
        if (!names.empty())
            unmatched_ = names.front();
    }

    // The first failure of the call stands.
    void fail(int status, std::string message, int error_number) {
        if (status_ != ZORV_OK)
            return;
        status_ = status;
        message_ = std::move(message);
        error_number_ = error_number;
    }

    zorv_outcome_fn outcome_;
    void* outcome_user_;
    zorv_warning_fn warning_;
    void* warning_user_;
    // The member at hand.
    bool in_member_ = false;
    std::string name_;
    std::string path_;
    bool has_outcome_ = false;
    member_outcome outcome_noted_ = member_outcome::ok;
    kept_report member_error_;
    kept_report member_warning_;
    // The call.
    int status_ = ZORV_OK;
    std::string message_;
    int error_number_ = 0;
    const char* unmatched_ = nullptr;  // the first name that selected nothing
};

// The settings of an extraction call: the handle's options and the call's
// arguments, with the texts they point to.
class call_settings {
public:
    call_settings(const zorv_reader& reader, const char* directory, const char* const* names, std::size_t count,
                  unsigned flags)
        : archive_name_(reader.path.empty() ? "archive" : reader.path),
          directory_(directory != nullptr ? directory : ""),
          names_(names, names + count) {
        for (std::string& name : names_)
            name_pointers_.push_back(name.data());
        run_settings& settings = settings_;
        settings.command = command_extract;
        settings.archive_name = archive_name_.data();
        settings.file_count = static_cast<int>(count);
        settings.file_names = name_pointers_.data();
        settings.exact_names = (flags & ZORV_EXTRACT_EXACT_NAMES) != 0;
        settings.ignore_directory = (flags & ZORV_EXTRACT_IGNORE_DIRECTORIES) != 0;
        // No directory, or an empty name: the current directory.
        settings.extract_directory = directory_.empty() ? nullptr : directory_.data();
        settings.replace_by_rename = 1;
        apply_options(reader.options, settings);
    }

    const run_settings& settings() const { return settings_; }

private:
    std::string archive_name_;
    std::string directory_;
    std::vector<std::string> names_;
    std::vector<char*> name_pointers_;
    run_settings settings_{};
};

// What every extraction leaves as it found it, however it ends: nothing it
// made unfinished, the handle's settings empty (they point into the call),
// the reader back at the source's start where it can go there, and the
// thread's signal mask.
class after_extraction {
public:
    after_extraction(zorv_reader& reader, reporter& reports) : reader_(reader), reports_(reports) {
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    }
    ~after_extraction() {
        reader_.run.cleanup.remove_unfinished(false, &reports_, nullptr, nullptr);
        reader_.run.settings = run_settings{};
        reader_.stream.reset();
        reader_.where = place::ended;
        if (reader_.source->can_seek() && reader_.source->seek(reader_.start_offset, SEEK_SET))
            reader_.where = place::at_start;
        ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    }
    after_extraction(const after_extraction&) = delete;
    after_extraction& operator=(const after_extraction&) = delete;

private:
    zorv_reader& reader_;
    reporter& reports_;
    sigset_t mask_;
};

int extract_into(zorv_reader& reader, const char* directory, const char* const* names, std::size_t count,
                 unsigned flags, zorv_outcome_fn outcome, void* user) {
    if (reader.where == place::closed)
        return reader.outcome.fail(ZORV_ERROR_ARGUMENT, "no archive is open");
    if (names == nullptr && count > 0)
        return reader.outcome.fail(ZORV_ERROR_ARGUMENT, "no names");
    for (std::size_t i = 0; i < count; ++i)
        if (names[i] == nullptr)
            return reader.outcome.fail(ZORV_ERROR_ARGUMENT, "a null name");
    if ((flags & ~(ZORV_EXTRACT_EXACT_NAMES | ZORV_EXTRACT_IGNORE_DIRECTORIES)) != 0)
        return reader.outcome.fail(ZORV_ERROR_ARGUMENT, "unknown extraction flags");
    if (count > static_cast<std::size_t>(INT32_MAX))
        return reader.outcome.fail(ZORV_ERROR_ARGUMENT, "too many names");

    // The archive is extracted from its start.
    leave_member(reader);
    reader.stream.reset();
    if (reader.where != place::at_start) {
        if (!reader.source->can_seek())
            return reader.outcome.fail(ZORV_ERROR_ARGUMENT, "the source cannot go back to its start");
        if (!reader.source->seek(reader.start_offset, SEEK_SET))
            return system_failure(reader, "cannot seek");
        reader.where = place::at_start;
    }
    const call_settings chosen(reader, directory, names, count, flags);
    extraction_call call(outcome, user, reader.options.warning, reader.options.warning_user);
    after_extraction restore(reader, call);
    if (const int status = find_first_header(reader); status != ZORV_OK)
        return status;
    reader.run.settings = chosen.settings();
    run_context run = reader.run.for_call(call, &call);
    const archive_start start{reader.stream.get(), reader.next_offset - reader.start_offset};
    bool ended = false;
    try {
        extract_archive(run, start, reader.source->size());
    } catch (const run_ended&) {
        ended = true;
    }
    return call.finish(ended, reader.outcome);
}

}  // namespace

extern "C" {

int zorv_reader_extract(zorv_reader* reader, const char* directory, const char* const* names, size_t name_count,
                        unsigned flags, zorv_outcome_fn outcome, void* user) {
    if (reader == nullptr)
        return ZORV_ERROR_ARGUMENT;
    return guarded(reader->outcome,
                   [&] { return extract_into(*reader, directory, names, name_count, flags, outcome, user); });
}

size_t zorv_reader_unfinished_files(const zorv_reader* reader, const char** names, size_t max) {
    if (reader == nullptr || (names == nullptr && max > 0))
        return 0;
    return reader->run.cleanup.unfinished_names(names, max);
}

}  // extern "C"
