// Extraction and writing through the C API: declared, and not yet done by
// this version of the library, whose calls say so.
#include <new>

#include "api/handle.h"
#include "api/options.h"

using namespace zorv::api;

struct zorv_writer {
    zorv_options options;
    call_outcome outcome;
};

namespace {

constexpr const char not_available[] = "not available yet";

int unavailable(call_outcome* outcome) {
    if (outcome == nullptr)
        return ZORV_ERROR_ARGUMENT;
    return outcome->fail(ZORV_ERROR_ARGUMENT, not_available);
}

call_outcome* outcome_of(zorv_writer* writer) { return writer != nullptr ? &writer->outcome : nullptr; }

}  // namespace

extern "C" {

zorv_writer* zorv_writer_new(const zorv_options* options) {
    auto* writer = new (std::nothrow) zorv_writer();
    if (writer != nullptr && options != nullptr)
        writer->options = *options;
    return writer;
}

void zorv_writer_free(zorv_writer* writer) { delete writer; }

int zorv_writer_open_path(zorv_writer* writer, const char*, unsigned) { return unavailable(outcome_of(writer)); }

int zorv_writer_open_callback(zorv_writer* writer, zorv_write_fn, void*) { return unavailable(outcome_of(writer)); }

int zorv_writer_add_path(zorv_writer* writer, const char*, const char*) { return unavailable(outcome_of(writer)); }

int zorv_writer_add_memory(zorv_writer* writer, const char*, const void*, size_t, int64_t, unsigned) {
    return unavailable(outcome_of(writer));
}

int zorv_writer_add_callback(zorv_writer* writer, const char*, zorv_read_fn, void*, int64_t, unsigned) {
    return unavailable(outcome_of(writer));
}

int zorv_writer_add_directory(zorv_writer* writer, const char*, int64_t, unsigned) {
    return unavailable(outcome_of(writer));
}

int zorv_writer_copy_member(zorv_writer* writer, zorv_reader*) { return unavailable(outcome_of(writer)); }

int zorv_writer_delete(zorv_writer* writer, const char*) { return unavailable(outcome_of(writer)); }

int zorv_writer_set_method(zorv_writer* writer, const char*) { return unavailable(outcome_of(writer)); }

int zorv_writer_set_header_level(zorv_writer* writer, int) { return unavailable(outcome_of(writer)); }

int zorv_writer_commit(zorv_writer* writer) { return unavailable(outcome_of(writer)); }

size_t zorv_writer_unfinished_files(const zorv_writer*, const char**, size_t) { return 0; }

const char* zorv_writer_message(const zorv_writer* writer) { return writer != nullptr ? writer->outcome.message() : ""; }

int zorv_writer_error_number(const zorv_writer* writer) {
    return writer != nullptr ? writer->outcome.error_number() : 0;
}

}  // extern "C"
