// Bare method streams: one member's packed data without its header,
// compressed or expanded with the engine's contexts.
#include <climits>

#include "api/handle.h"
#include "api/streams.h"
#include "codec/codec.h"
#include "codec/context.h"
#include "codec/method_table.h"
#include "codec/slide.h"

using namespace zorv;
using namespace zorv::api;

namespace {

// What an engine failure of a bare stream is, a write callback's failure
// being the caller's.
int stream_status(const engine_context& context, const callback_sink* sink) {
    // The callback is asked first, since its failure also stops the engine and would otherwise be
    // reported as the engine's own. The sink is null where no callback can have run: before
    // encoding starts, and in decoding, which writes to memory.
    if (sink != nullptr && sink->callback_failed())
        return ZORV_ERROR_CALLBACK;
    return status_of(context.failure);
}

// The streams of one coding: from bytes in memory into a sink.
struct coding_streams {
    // Declared before the streams so that it is destroyed after them, as the input stream is
    // opened from it.
    std::unique_ptr<byte_source> source;
    stream_ptr input;
    stream_ptr output;

    // The sink is not owned and must outlive this object, so both callers declare it before their
    // coding_streams. False means that either stream could not be opened.
    bool open(const void* bytes, std::size_t size, byte_sink& sink) {
        source = memory_source(bytes, size);
        input = source->open_stream();
        output = sink.open_stream();
        return input != nullptr && output != nullptr;
    }
};

int encode(const char* method, const void* data, std::size_t size, zorv_write_fn write, void* user,
           std::int64_t* packed) {
    const int index = method_of_name(method);
    // Null data is accepted for an empty input, but a write callback is required even then.
    if (index < 0 || write == nullptr || (data == nullptr && size > 0))
        return ZORV_ERROR_ARGUMENT;
    // The range test relies on the indexes from lh5 to lh7 being consecutive in the method table.
    // A known name outside this set gets the method error, an unknown one the argument error
    // above.
    if (index != method_lh1 && (index < method_lh5 || index > method_lh7))
        return ZORV_ERROR_METHOD;
    encoder_context_ptr context = create_encoder_context();
    if (context == nullptr)
        return ZORV_ERROR_MEMORY;
    engine_context& common_part = common(*context);
    common_part.options.method = index;
    common_part.progress.silent = true;
    if (setup_encoder(*context, index) < 0)
        return stream_status(common_part, nullptr);

    callback_sink sink(write, user);
    coding_streams streams;
    if (!streams.open(data, size, sink))
        return ZORV_ERROR_MEMORY;
    // The stream is written whole, however long: its budget is no limit.
    encode_job job = {streams.input.get(), streams.output.get(), INT64_MAX, 0};
    slide_encode(*context, job);
    if (common_part.failed())
        return stream_status(common_part, &sink);
    // Reached only on success, so a failed call leaves the caller's count untouched even if the
    // callback has already received some bytes.
    if (packed != nullptr)
        *packed = job.packed_size;
    return ZORV_OK;
}

int decode(const char* method, const void* packed, std::size_t packed_size, void* output, std::size_t original_size,
           std::size_t* consumed) {
    const int index = method_of_name(method);
    // The sizes are cast to signed 64-bit values below, where a size of 2^63 would turn negative.
    if (index < 0 || (packed == nullptr && packed_size > 0) || (output == nullptr && original_size > 0) ||
        packed_size > INT64_MAX || original_size > INT64_MAX)
        return ZORV_ERROR_ARGUMENT;
    if (index == method_lhd || !can_decode_method(index))
        return ZORV_ERROR_METHOD;
    decoder_context_ptr context = create_decoder_context();
    if (context == nullptr)
        return ZORV_ERROR_MEMORY;
    common(*context).progress.silent = true;

    buffer_sink sink(output, original_size);
    coding_streams streams;
    if (!streams.open(packed, packed_size, sink))
        return ZORV_ERROR_MEMORY;
    std::uint16_t crc = 0;
    std::int64_t read = 0;
    const engine_status status = decode_member(*context, streams.input.get(), streams.output.get(),
                                               static_cast<std::int64_t>(original_size),
                                               static_cast<std::int64_t>(packed_size), "", index, &crc, &read);
    // The stream is all there is: coded data that goes on past it is a
    // stream cut short.
    if (status == engine_status::past_packed_data)
        return ZORV_ERROR_TRUNCATED;
    if (status != engine_status::ok)
        return stream_status(common(*context), nullptr);
    // An ok status alone is not enough: with an original_size of 100 and only 60 bytes written,
    // the result is a data error.
    if (sink.used() != original_size)
        return ZORV_ERROR_DATA;
    if (consumed != nullptr)
        *consumed = static_cast<std::size_t>(read);
    return ZORV_OK;
}

}  // namespace

extern "C" {

int zorv_encode_stream(const char* method, const void* data, size_t size, zorv_write_fn write, void* user,
                       int64_t* packed) {
    return guarded([&] { return encode(method, data, size, write, user, packed); });
}

// The caller must supply original_size, because a bare stream has no header to hold it, and output
// must have room for that many bytes.
int zorv_decode_stream(const char* method, const void* packed, size_t packed_size, void* output,
                       size_t original_size, size_t* consumed) {
    return guarded([&] { return decode(method, packed, packed_size, output, original_size, consumed); });
}

}  // extern "C"
