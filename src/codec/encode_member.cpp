// Compression of one file into the archive. Kept in its own unit: it is the
// only user of the encoder's set-up and loop.
#include <cstring>

#include "codec/codec.h"
#include "codec/context.h"
#include "codec/method_table.h"
#include "codec/optimal_parse.h"
#include "codec/slide.h"
#include "codec/progress.h"

namespace zorv {

engine_status encode_member(encoder_context& context, std::FILE* input, std::FILE* output, std::int64_t size,
                            std::int64_t* original_size, std::int64_t* packed_size, const char* name,
                            char method_id[5], std::uint16_t* crc) {
    context.failure = {};
    *crc = 0;
    // The method of the run is settled at the context's first member.
    int& settled_method = context.settled_method;
    if (settled_method < 0) {
        settled_method = context.options.method;
        context.best_parse = context.options.best_parse;
        if (settled_method > 0 && setup_encoder(context, settled_method) < 0) {
            settled_method = -1;
            return context.failure.status;
        }
    }
    if (settled_method == 0) {
        std::int64_t count = 0;
        if (copy_member_data(context, input, output, size, 0, crc, &count) != engine_status::ok)
            return context.failure.status;
        *original_size = count;
        *packed_size = count;
    } else {
        progress_open(context.progress, name, size, "Freezing", context.coding.dictionary_size);
        encode_job job = {input, output, size, 0};
        *crc = context.best_parse ? optimal_encode(context, job) : slide_encode(context, job);
        if (context.failed())
            return context.failure.status;
        *original_size = job.original_size;
        *packed_size = job.packed_size;
    }
    char id[6] = {'-', 'l', 'h', static_cast<char>('0' + settled_method), '-', '\0'};
    std::memcpy(method_id, id, 5);
    std::int64_t percent = *original_size > 0 ? *packed_size * 100 / *original_size : 0;
    progress_close_ratio(context.progress, name, "Frozen", percent > 100 ? 100 : static_cast<int>(percent));
    return engine_status::ok;
}

}  // namespace zorv
