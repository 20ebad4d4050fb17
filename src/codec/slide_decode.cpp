// The decoder loop shared by every compressed method: symbols from the
// method's coder become literals and back-references into a circular
// dictionary, which is written out each time it fills.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/bitio.h"
#include "codec/coders.h"
#include "codec/context.h"
#include "codec/data_copy.h"
#include "codec/method_table.h"
#include "codec/slide.h"

namespace zorv {

namespace {

// The dictionary buffer of a context serves every dictionary up to 64 KiB;
// it grows only for a member of a larger one ("-lhx-", 1 MiB).
constexpr std::size_t least_dictionary_buffer_size = output_window_buffer_size(std::size_t{1} << 16);

// Stores one byte at the current position; a full dictionary goes out.
inline void store_byte(decoder_context& context, std::uint8_t byte, std::uint16_t& crc) {
    slide_decoder_state& slide = context.slide;
    slide.dictionary[slide.position] = byte;
    if (++slide.position == context.coding.dictionary_size) {
        write_output_block(context, &crc, slide.dictionary, static_cast<std::size_t>(context.coding.dictionary_size),
                           context.bitio.coder_output);
        slide.position = 0;
    }
}

// The general loop, one coder call per symbol and one store per byte; with
// dumplzss it traces every literal and match. A symbol or distance whose
// decoding failed ends it before anything more is shown or stored.
void decode_symbols(decoder_context& context, std::uint64_t original, std::uint16_t& crc) {
    slide_decoder_state& slide = context.slide;
    const decoder_row& decoder = context.coding.decoder;
    std::int64_t mask = context.coding.dictionary_size - 1;
    while (slide.produced < original) {
        std::uint16_t symbol = decoder.decode_symbol(context);
        if (context.failed())
            return;
        if (symbol <= 255) {
            if (context.options.trace_matches)
                progress_print(context.progress, "%04llu %02x(%c)\n", static_cast<unsigned long long>(slide.produced),
                               symbol, std::isprint(symbol) ? symbol : '?');
            store_byte(context, static_cast<std::uint8_t>(symbol), crc);
            ++slide.produced;
            continue;
        }
        unsigned length = symbol - static_cast<unsigned>(slide.length_bias);
        // The coder decodes the distance before produced covers the match.
        std::uint64_t distance = std::uint64_t{decoder.decode_offset(context)} + 1;
        if (context.failed())
            return;
        if (context.options.trace_matches)
            progress_print(context.progress, "%04llu <%u %llu>\n", static_cast<unsigned long long>(slide.produced),
                           length, static_cast<unsigned long long>(slide.produced - distance));
        // A final match is cut at the original size.
        std::uint64_t left = original - slide.produced;
        std::uint64_t count = length < left ? length : left;
        slide.produced += count;
        std::int64_t source = (slide.position - static_cast<std::int64_t>(distance)) & mask;
        for (std::uint64_t i = 0; i < count; ++i) {
            store_byte(context, slide.dictionary[source], crc);
            source = (source + 1) & mask;
        }
    }
}

// The same loop with the copies in words; the coders of the other methods
// read slide.position and slide.produced, so those stay current.
void decode_symbols_fast(decoder_context& context, std::uint64_t original, std::uint16_t& crc) {
    slide_decoder_state& slide = context.slide;
    const decoder_row row = context.coding.decoder;
    dictionary_cursor out = dictionary_cursor::of_slide(context, context.coding.dictionary_size);
    const auto bias = static_cast<unsigned>(slide.length_bias);
    while (slide.produced < original) {
        std::uint16_t symbol = row.decode_symbol(context);
        if (context.failed()) [[unlikely]]
            return;
        if (symbol <= 255) {
            out.put(static_cast<std::uint8_t>(symbol), crc);
            slide.position = static_cast<std::int64_t>(out.position);
            ++slide.produced;
            continue;
        }
        unsigned length = symbol - bias;
        std::uint64_t distance = std::uint64_t{row.decode_offset(context)} + 1;
        if (context.failed()) [[unlikely]]
            return;
        std::uint64_t left = original - slide.produced;
        std::uint64_t count = length < left ? length : left;
        slide.produced += count;
        out.copy(static_cast<std::size_t>(distance), static_cast<std::size_t>(count), crc);
        slide.position = static_cast<std::int64_t>(out.position);
    }
}

// Adds [start, end) to the range behind the dictionary that may have been
// written (the range grows to cover both).
void mark_behind(dictionary_fill_marks& marks, std::size_t start, std::size_t end) {
    if (start >= end)
        return;
    if (marks.back_end == 0) {
        marks.back_start = start;
        marks.back_end = end;
        return;
    }
    marks.back_start = std::min(marks.back_start, start);
    marks.back_end = std::max(marks.back_end, end);
}

// Gives the first size bytes of the buffer the fill byte, writing only the
// bytes that the marks do not already know to hold it.
void fill_dictionary(dictionary_fill_marks& marks, std::uint8_t* buffer, std::size_t size, int fill) {
    if (marks.fill != fill || marks.filled < size) {
        std::memset(buffer, fill, size);
        marks = {fill, size, 0, 0, 0};
        return;
    }
    std::memset(buffer, fill, std::min(marks.front, size));
    mark_behind(marks, size, marks.front);
    marks.front = 0;
    if (marks.back_end != 0 && marks.back_start < size) {
        std::memset(buffer + marks.back_start, fill, std::min(marks.back_end, size) - marks.back_start);
        marks.back_start = size;
        if (marks.back_end <= size)
            marks.back_start = marks.back_end = 0;
    }
}

// Marks what a member's decoding may have written into the buffer, from
// where its loop left the dictionary. The general loops and those of words
// write the dictionary [0, size) alone, from its start on; the block
// Huffman loop writes its output behind the dictionary (up to a longest
// match and a word past it) and leaves what it did not write out at the
// start; once it has written a gathering out, it has moved output over the
// front as well. A coder that fills the dictionary with a pattern of its
// own writes all of it.
void mark_written(dictionary_fill_marks& marks, const decoder_context& context, std::size_t size, bool window,
                  bool own_pattern) {
    const slide_decoder_state& slide = context.slide;
    const std::size_t produced = slide.produced < size ? static_cast<std::size_t>(slide.produced) : size;
    if (own_pattern) {
        marks.front = size;
        return;
    }
    if (!window) {
        marks.front = std::max(marks.front, produced);
        return;
    }
    if (slide.produced + window_slack >= gathered_output_size(size)) {
        marks.front = context.dictionary_buffer_size;
        return;
    }
    const std::size_t end = size + static_cast<std::size_t>(slide.produced) + window_slack;
    marks.front = std::max(marks.front, static_cast<std::size_t>(slide.position));
    mark_behind(marks, size, std::min(end, context.dictionary_buffer_size));
}

}  // namespace

dictionary_cursor dictionary_cursor::of_slide(decoder_context& context, std::int64_t size) {
    return {&context, context.slide.dictionary, static_cast<std::size_t>(size),
            static_cast<std::size_t>(context.slide.position)};
}

void dictionary_cursor::flush(std::uint16_t& crc) {
    std::uint16_t value = crc;
    write_output_block(*context, &value, dictionary, size, context->bitio.coder_output);
    crc = value;
    position = 0;
}

output_window output_window::of_slide(decoder_context& context, std::int64_t size, std::uint16_t crc) {
    auto n = static_cast<std::size_t>(size);
    return {&context, context.slide.dictionary, n, gathered_output_size(n), n, crc};
}

void output_window::store_to_slide() {
    std::size_t pending = index - size;
    std::memmove(buffer, buffer + size, pending);
    context->slide.position = static_cast<std::int64_t>(pending);
}

void output_window::write_complete_pieces() {
    std::size_t complete = (index - size) / size * size;
    if (complete == 0)
        return;
    // The general loop wrote each piece as it completed, before it came to
    // the failure; a write that fails here is then what the run reports.
    const engine_failure stop = context->failure;
    context->failure = {};
    write_output_block(*context, &crc, buffer + size, complete, context->bitio.coder_output);
    if (!context->failed())
        context->failure = stop;
}

void output_window::flush() {
    write_output_block(*context, &crc, buffer + size, gathered, context->bitio.coder_output);
    std::memmove(buffer, buffer + gathered, index - gathered);
    index -= gathered;
}

std::uint16_t slide_decode(decoder_context& context, decode_job& job) {
    bit_stream& bitio = context.bitio;
    coding_parameters& coding = context.coding;
    slide_decoder_state& slide = context.slide;
    bitio.coder_input = job.input;
    bitio.coder_output = job.output;
    coding.dictionary_bits = job.dictionary_bits;
    bitio.original_count = job.original_size;
    bitio.packed_count = job.packed_size;
    coding.decoder = decoder_table[static_cast<std::size_t>(job.method_index)];
    std::uint16_t crc = 0;

    coding.dictionary_size = std::int64_t{1} << coding.dictionary_bits;
    auto size = static_cast<std::size_t>(coding.dictionary_size);
    // Room for the layout of output_window too; the buffer of the context's
    // first member serves all the others, unless one needs a larger
    // dictionary, whose buffer then replaces it. It is cleared once, when
    // taken: every member then clears only the dictionary's initial content,
    // as the loops read no byte behind the output that they have not written
    // (the rest holds what an earlier member left, never read).
    const std::size_t buffer_size = std::max(least_dictionary_buffer_size, output_window_buffer_size(size));
    if (context.dictionary_buffer_size < buffer_size) {
        std::free(context.dictionary_buffer);
        context.dictionary_buffer_size = 0;
        context.dictionary_buffer = static_cast<std::uint8_t*>(std::calloc(1, buffer_size));
        if (context.dictionary_buffer == nullptr) {
            stop_run(context, engine_status::out_of_memory, errno);
            return 0;
        }
        context.dictionary_buffer_size = buffer_size;
        context.dictionary_marks = {};
    }
    slide.dictionary = context.dictionary_buffer;
    fill_dictionary(context.dictionary_marks, slide.dictionary, size, context.options.zero_dictionary ? 0 : ' ');
    slide.length_bias = job.method_index == method_lzs || job.method_index == method_pm2 ? 254 : 253;
    slide.position = 0;
    slide.produced = 0;

    // Some coders' starts fill the dictionary with their own pattern.
    start_packed_input(context);
    coding.decoder.start_decoding(context);

    bool window = false;
    if (job.original_size > 0 && !context.failed()) {
        auto original = static_cast<std::uint64_t>(job.original_size);
        bool block_huffman =
            (job.method_index >= method_lh4 && job.method_index <= method_lh7) || job.method_index == method_lhx;
        if (context.straightforward() || context.options.trace_matches) {
            decode_symbols(context, original, crc);
        } else if (block_huffman) {
            window = true;
            block_huffman::expand(context, original, crc);
        } else {
            decode_symbols_fast(context, original, crc);
        }
    }
    mark_written(context.dictionary_marks, context, size, window, job.method_index == method_lz5);

    // A run that failed ends with what it wrote by then.
    if (slide.position > 0 && !context.failed())
        write_output_block(context, &crc, slide.dictionary, static_cast<std::size_t>(slide.position),
                           bitio.coder_output);
    slide.dictionary = nullptr;
    job.consumed = packed_bytes_read(context.packed);
    return crc;
}

}  // namespace zorv
