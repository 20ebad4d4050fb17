#include "codec/method_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codec/coders.h"
#include "codec/context.h"
#include "codec/data_copy.h"
#include "codec/slide.h"
#include "codec/progress.h"

namespace zorv {

using enum method_kind;

const std::array<method_entry, method_count> method_table = {{
    {"-lh0-", stored, 0},
    {"-lh1-", compressed, 12},
    {"-lh2-", compressed, 13},
    {"-lh3-", compressed, 13},
    {"-lh4-", compressed, 12},
    {"-lh5-", compressed, 13},
    {"-lh6-", compressed, 15},
    {"-lh7-", compressed, 16},
    {"-lzs-", compressed, 11},
    {"-lz5-", compressed, 12},
    {"-lz4-", stored, 0},
    {"-lhd-", directory, 0},
    {"-pm0-", stored, 0},
    {"-pm2-", compressed, 13},
    {"-lhx-", compressed, 20},
}};

// One row per method index: decode_symbol, decode_offset, start_decoding.
// The stored methods and directories never reach the decoder loop.
const std::array<decoder_row, method_count> decoder_table = {{
    /* -lh0- */ {nullptr, nullptr, nullptr},
    /* -lh1- */ {decode_adaptive_symbol, decode_fixed_position, start_lh1_decoding},
    /* -lh2- */ {decode_adaptive_symbol, decode_adaptive_position, start_lh2_decoding},
    /* -lh3- */ {decode_lh3_symbol, decode_fixed_position, start_lh3_decoding},
    /* -lh4- */ {block_huffman::decode_symbol, block_huffman::decode_offset, block_huffman::start_decoding},
    /* -lh5- */ {block_huffman::decode_symbol, block_huffman::decode_offset, block_huffman::start_decoding},
    /* -lh6- */ {block_huffman::decode_symbol, block_huffman::decode_offset, block_huffman::start_decoding},
    /* -lh7- */ {block_huffman::decode_symbol, block_huffman::decode_offset, block_huffman::start_decoding},
    /* -lzs- */ {decode_lzs_symbol, decode_lzs_offset, start_lzs_decoding},
    /* -lz5- */ {decode_lz5_symbol, decode_lz5_offset, start_lz5_decoding},
    /* -lz4- */ {nullptr, nullptr, nullptr},
    /* -lhd- */ {nullptr, nullptr, nullptr},
    /* -pm0- */ {nullptr, nullptr, nullptr},
    /* -pm2- */ {decode_pm2_symbol, decode_pm2_offset, start_pm2_decoding},
    /* -lhx- */ {block_huffman::decode_symbol, block_huffman::decode_offset, block_huffman::start_decoding},
}};

int method_index(const char method_id[5]) {
    for (int i = 0; i < method_count; ++i) {
        if (std::memcmp(method_table[static_cast<std::size_t>(i)].id, method_id, 5) == 0)
            return i;
    }
    return -1;
}

bool can_decode_method(int method) {
    if (method < 0 || method >= method_count)
        return false;
    const method_entry& entry = method_table[static_cast<std::size_t>(method)];
    if (entry.kind == stored)
        return true;
    if (entry.kind != compressed)
        return false;
    const decoder_row& row = decoder_table[static_cast<std::size_t>(method)];
    return row.decode_symbol != nullptr && row.decode_offset != nullptr && row.start_decoding != nullptr;
}

engine_status decode_member(decoder_context& context, std::FILE* input, std::FILE* output,
                            std::int64_t original_size, std::int64_t packed_size, const char* name, int method,
                            std::uint16_t* crc, std::int64_t* consumed) {
    context.failure = {};
    *crc = 0;
    *consumed = 0;
    if (!can_decode_method(method)) {
        context.fail(engine_status::no_decoder, 0, method);
        return context.failure.status;
    }
    const method_entry& entry = method_table[static_cast<std::size_t>(method)];
    const char* verb = context.options.test_only ? "Testing " : "Melting ";
    progress_state& progress = context.progress;
    if (entry.kind == stored) {
        progress_open(progress, name, original_size, verb, 2048);
        if (context.options.trace_matches)
            progress_print(progress, "no use slide\n");
        // The data of a stored member is its packed data: what a header
        // claims beyond the packed size is not the member's (it would be
        // the next member's header, or nothing).
        const bool past_packed_size = original_size > packed_size;
        copy_member_data(context, input, context.options.test_only ? nullptr : output,
                         past_packed_size ? std::max<std::int64_t>(packed_size, 0) : original_size, convert_on_write,
                         crc, consumed);
        if (past_packed_size)
            context.fail(engine_status::past_packed_data);
    } else {
        coding_parameters& coding = context.coding;
        coding.dictionary_bits = static_cast<std::uint16_t>(entry.dictionary_bits);
        coding.dictionary_size = std::int64_t{1} << entry.dictionary_bits;
        progress_open(progress, name, original_size, verb, coding.dictionary_size);
        if (context.options.trace_matches)
            progress_print(progress, "\n");
        decode_job job = {input, output, original_size, packed_size, 0, coding.dictionary_bits, method};
        *crc = slide_decode(context, job);
        *consumed = job.consumed;
    }
    if (context.failed()) {
        if (context.failure.status == engine_status::past_packed_data)
            context.failure.member = name;
        // A member whose data stops before its end (damaged, or cut short)
        // has its line ended before the message about it. A failure of the
        // system leaves the line as it is: the member may be coded again in
        // its turn (a run on threads), and its lines come out once.
        if (context.failure.error_number == 0)
            progress_break(progress);
        return context.failure.status;
    }
    progress_close(progress, name, context.options.test_only ? "Tested  " : "Melted  ");
    return engine_status::ok;
}

}  // namespace zorv
