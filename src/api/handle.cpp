// The parts of the C API that every group of calls uses: the outcome of a
// call, statuses and their names, the version.
#include "api/handle.h"

#include "archive/member_outcome.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "codec/method_table.h"

namespace zorv::api {

// Turns what goes wrong inside the engine into what a C caller gets: a status, a message and a
// system error number. Trouble arrives in two forms: report texts, which handle_reporter keeps and
// status_of_report sorts by their wording, and engine_failure values, which status_of sorts by
// their code and fail_with_engine stores in a call_outcome. The buffers are fixed, so a long
// message is cut, not refused. The C functions at the end look up names and versions and keep no
// state.
int call_outcome::fail(int status, const char* message, int error_number) {
    std::snprintf(message_, sizeof message_, "%s", message);
    error_number_ = error_number;
    return status;
}

// Sets the error number to 0, so a failure with a system error to pass on must go through fail
// instead.
int call_outcome::failf(int status, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message_, sizeof message_, format, arguments);
    va_end(arguments);
    error_number_ = 0;
    return status;
}

// Each error raises the count and replaces last_text_, but only the first since clear() sets text_
// and error_number_. After two errors in one call, text_ holds the first, last_text_ the second,
// and the count is 2 higher. clear() leaves the count alone, so a step's errors show by comparing
// it before and after.
void handle_reporter::deliver(report_kind kind, std::string_view text, int error_number) {
    char line[sizeof text_];
    std::snprintf(line, sizeof line, "%.*s", static_cast<int>(text.size()), text.data());
    if (kind == report_kind::error || kind == report_kind::fatal) {
        ++error_count_;
        std::snprintf(last_text_, sizeof last_text_, "%s", line);
        if (!error_) {
            error_ = true;
            std::snprintf(text_, sizeof text_, "%s", line);
            error_number_ = error_number;
        }
        return;
    }
    if (warning_ != nullptr)
        warning_(user_, line);
}

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// The first match wins, so the order of the tests counts. Without a system error number the
// wording decides alone: a report text changed elsewhere must be changed here too.
int status_of_report(std::string_view text, int error_number) {
    if (error_number == ENOMEM || text == "Not enough memory")
        return ZORV_ERROR_MEMORY;
    if (error_number != 0)
        return ZORV_ERROR_SYSTEM;
    if (text.starts_with("The archive \"") && contains(text, "\" ends inside the data of \""))
        return ZORV_ERROR_TRUNCATED;
    if (contains(text, "\" is not an LZH archive"))
        return ZORV_ERROR_NOT_ARCHIVE;
    if (contains(text, "traversal hack attempt in "))
        return ZORV_ERROR_REFUSED;
    // Must stay ahead of the general "Cannot " test below, which would turn an unusable dictionary
    // into a system error.
    if (contains(text, "Bad table") || text.starts_with("Packed data ends before") ||
        (text.starts_with("Cannot use ") && contains(text, " dictionary")))
        return ZORV_ERROR_DATA;
    if (text.starts_with("CRC error"))
        return ZORV_ERROR_CRC;
    if (text.starts_with("Unknown method") || text.starts_with("unknown method"))
        return ZORV_ERROR_METHOD;
    if (contains(text, "iconv") || text.starts_with("unsupported encoding"))
        return ZORV_ERROR_NAME;
    if (text.starts_with("another run is writing \""))
        return ZORV_ERROR_LOCKED;
    if (contains(text, "\" already exists; "))
        return ZORV_ERROR_EXISTS;
    if (text.starts_with("Cannot "))
        return ZORV_ERROR_SYSTEM;
    // What else ends a walk is a header that cannot be read on.
    return ZORV_ERROR_HEADER;
}

int status_of(const engine_failure& failure) {
    switch (failure.status) {
    case engine_status::ok: return ZORV_OK;
    case engine_status::bad_table:
    case engine_status::bad_table_a:
    case engine_status::bad_table_b:
    case engine_status::past_packed_data:
    case engine_status::unusable_dictionary: return ZORV_ERROR_DATA;
    // Input that ran out means a truncated archive only if the system reported nothing: error
    // number 0 gives ZORV_ERROR_TRUNCATED, EIO gives ZORV_ERROR_SYSTEM.
    case engine_status::short_input: return failure.error_number != 0 ? ZORV_ERROR_SYSTEM : ZORV_ERROR_TRUNCATED;
    case engine_status::code_write_failed:
    case engine_status::read_failed:
    case engine_status::output_write_failed:
    case engine_status::copy_write_failed: return ZORV_ERROR_SYSTEM;
    case engine_status::no_encoder:
    case engine_status::no_decoder: return ZORV_ERROR_METHOD;
    case engine_status::out_of_memory: return ZORV_ERROR_MEMORY;
    }
    return ZORV_ERROR_DATA;
}

// The error number is kept only with ZORV_ERROR_SYSTEM: out_of_memory with ENOMEM, as
// expand_member builds it, is recorded as ZORV_ERROR_MEMORY with number 0.
int fail_with_engine(call_outcome& outcome, const engine_failure& failure) {
    char text[256];
    engine_failure_text(failure, text, sizeof text);
    const int status = status_of(failure);
    return outcome.fail(status, text, status == ZORV_ERROR_SYSTEM ? failure.error_number : 0);
}

int method_of_name(const char* name) {
    // Null is tested first because strlen must not be given it. "-lh5-" has 5 characters and is
    // looked up; "-lh5" has 4 and gives -1.
    if (name == nullptr || std::strlen(name) != 5)
        return -1;
    return method_index(name);
}

}  // namespace zorv::api

using namespace zorv::api;

#ifdef ZORV_PROJECT_VERSION_NUMBER
static_assert(ZORV_VERSION_NUMBER == ZORV_PROJECT_VERSION_NUMBER, "zorv.h and the project differ in version");
#endif

extern "C" {

const char* zorv_version(void) { return ZORV_VERSION_STRING; }

unsigned zorv_version_number(void) { return ZORV_VERSION_NUMBER; }

// The names are literals, not the caller's to free. A number that is no status gives "unknown",
// not null.
const char* zorv_status_name(int status) {
    switch (status) {
    case ZORV_OK: return "ok";
    case ZORV_END: return "end";
    case ZORV_ERROR_ARGUMENT: return "argument_error";
    case ZORV_ERROR_MEMORY: return "memory_error";
    case ZORV_ERROR_SYSTEM: return "system_error";
    case ZORV_ERROR_NOT_ARCHIVE: return "not_archive";
    case ZORV_ERROR_HEADER: return "header_error";
    case ZORV_ERROR_TRUNCATED: return "truncated";
    case ZORV_ERROR_DATA: return "data_error";
    case ZORV_ERROR_CRC: return "crc_error";
    case ZORV_ERROR_METHOD: return "unknown_method";
    case ZORV_ERROR_NAME: return "name_error";
    case ZORV_ERROR_REFUSED: return "refused";
    case ZORV_ERROR_EXISTS: return "exists";
    case ZORV_ERROR_LOCKED: return "locked";
    case ZORV_ERROR_CALLBACK: return "callback_error";
    case ZORV_ERROR_NO_MEMBER: return "no_member";
    default: return "unknown";
    }
}

// The range is tested before the cast, so an outcome added past ZORV_OUTCOME_FAILED stays
// "unknown" until the upper bound is moved.
const char* zorv_outcome_name(int outcome) {
    if (outcome < ZORV_OUTCOME_OK || outcome > ZORV_OUTCOME_FAILED)
        return "unknown";
    return zorv::outcome_name(static_cast<zorv::member_outcome>(outcome));
}

}  // extern "C"

// The C API's outcomes are the engine's, number for number.
static_assert(ZORV_OUTCOME_OK == static_cast<int>(zorv::member_outcome::ok));
// The cast in zorv_outcome_name relies on these pairs. Renumbering one side alone stops the build;
// a new outcome goes unchecked until it has a line here.
static_assert(ZORV_OUTCOME_EXTRACTED == static_cast<int>(zorv::member_outcome::extracted));
static_assert(ZORV_OUTCOME_NOT_TESTED == static_cast<int>(zorv::member_outcome::not_tested));
static_assert(ZORV_OUTCOME_NOT_EXTRACTED == static_cast<int>(zorv::member_outcome::not_extracted));
static_assert(ZORV_OUTCOME_SKIPPED_EXISTING == static_cast<int>(zorv::member_outcome::skipped_existing));
static_assert(ZORV_OUTCOME_NOT_A_FILE == static_cast<int>(zorv::member_outcome::not_a_file));
static_assert(ZORV_OUTCOME_UNKNOWN_TYPE == static_cast<int>(zorv::member_outcome::unknown_type));
static_assert(ZORV_OUTCOME_UNKNOWN_METHOD == static_cast<int>(zorv::member_outcome::unknown_method));
static_assert(ZORV_OUTCOME_UNSAFE_PATH == static_cast<int>(zorv::member_outcome::unsafe_path));
static_assert(ZORV_OUTCOME_CRC_ERROR == static_cast<int>(zorv::member_outcome::crc_error));
static_assert(ZORV_OUTCOME_BAD_TABLE == static_cast<int>(zorv::member_outcome::bad_table));
static_assert(ZORV_OUTCOME_FAILED == static_cast<int>(zorv::member_outcome::failed));
