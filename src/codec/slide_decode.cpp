// The decoder loop shared by every compressed method: symbols from the
// method's coder become literals and back-references into a circular
// dictionary, which is written out each time it fills.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/bitio.h"
#include "codec/coders.h"
#include "codec/data_copy.h"
#include "codec/engine_path.h"
#include "codec/method_table.h"
#include "codec/slide.h"
#include "frontend/diagnostics.h"
#include "frontend/settings.h"

namespace zorv {

slide_decoder_state slide;
output_window* running_output;

namespace {

// Stores one byte at the current position; a full dictionary goes out.
inline void store_byte(std::uint8_t byte, std::uint16_t& crc) {
    slide.dictionary[slide.position] = byte;
    if (++slide.position == coding.dictionary_size) {
        write_output_block(&crc, slide.dictionary, static_cast<std::size_t>(coding.dictionary_size),
                           bitio.coder_output);
        slide.position = 0;
    }
}

// The general loop, one coder call per symbol and one store per byte; with
// dumplzss it traces every literal and match.
void decode_symbols(std::uint64_t original, std::uint16_t& crc) {
    std::int64_t mask = coding.dictionary_size - 1;
    while (slide.produced < original) {
        std::uint16_t symbol = coding.decoder.decode_symbol();
        if (symbol <= 255) {
            if (settings.dump_lzss)
                std::printf("%04llu %02x(%c)\n", static_cast<unsigned long long>(slide.produced), symbol,
                            std::isprint(symbol) ? symbol : '?');
            store_byte(static_cast<std::uint8_t>(symbol), crc);
            ++slide.produced;
            continue;
        }
        unsigned length = symbol - static_cast<unsigned>(slide.length_bias);
        // The coder decodes the distance before produced covers the match.
        std::uint64_t distance = std::uint64_t{coding.decoder.decode_offset()} + 1;
        if (settings.dump_lzss)
            std::printf("%04llu <%u %llu>\n", static_cast<unsigned long long>(slide.produced), length,
                        static_cast<unsigned long long>(slide.produced - distance));
        // A final match is cut at the original size.
        std::uint64_t left = original - slide.produced;
        std::uint64_t count = length < left ? length : left;
        slide.produced += count;
        std::int64_t source = (slide.position - static_cast<std::int64_t>(distance)) & mask;
        for (std::uint64_t i = 0; i < count; ++i) {
            store_byte(slide.dictionary[source], crc);
            source = (source + 1) & mask;
        }
    }
}

// The same loop with the copies in words; the coders of the other methods
// read slide.position and slide.produced, so those stay current.
void decode_symbols_fast(std::uint64_t original, std::uint16_t& crc) {
    const decoder_row row = coding.decoder;
    dictionary_cursor out = dictionary_cursor::of_slide(coding.dictionary_size);
    const auto bias = static_cast<unsigned>(slide.length_bias);
    while (slide.produced < original) {
        std::uint16_t symbol = row.decode_symbol();
        if (symbol <= 255) {
            out.put(static_cast<std::uint8_t>(symbol), crc);
            slide.position = static_cast<std::int64_t>(out.position);
            ++slide.produced;
            continue;
        }
        unsigned length = symbol - bias;
        std::uint64_t distance = std::uint64_t{row.decode_offset()} + 1;
        std::uint64_t left = original - slide.produced;
        std::uint64_t count = length < left ? length : left;
        slide.produced += count;
        out.copy(static_cast<std::size_t>(distance), static_cast<std::size_t>(count), crc);
        slide.position = static_cast<std::int64_t>(out.position);
    }
}

}  // namespace

std::uint16_t slide_decode(decode_job& job) {
    bitio.coder_input = job.input;
    bitio.coder_output = job.output;
    coding.dictionary_bits = job.dictionary_bits;
    bitio.original_count = job.original_size;
    bitio.packed_count = job.packed_size;
    coding.decoder = decoder_table[static_cast<std::size_t>(job.method_index)];
    std::uint16_t crc = 0;

    coding.dictionary_size = std::int64_t{1} << coding.dictionary_bits;
    auto size = static_cast<std::size_t>(coding.dictionary_size);
    // Room for the layout of output_window too.
    std::size_t buffer_size = output_window_buffer_size(size);
    slide.dictionary = static_cast<std::uint8_t*>(checked_alloc(buffer_size));
    std::memset(slide.dictionary, settings.extract_broken_archive ? 0 : ' ', size);
    std::memset(slide.dictionary + size, 0, buffer_size - size);
    slide.length_bias = job.method_index == method_lzs || job.method_index == method_pm2 ? 254 : 253;
    slide.position = 0;
    slide.produced = 0;

    // No window of an earlier run ended halfway is taken for this one's.
    running_output = nullptr;
    // Some coders' starts fill the dictionary with their own pattern.
    start_packed_input();
    coding.decoder.start_decoding();

    if (job.original_size > 0) {
        auto original = static_cast<std::uint64_t>(job.original_size);
        bool block_huffman = job.method_index >= method_lh4 && job.method_index <= method_lh7;
        if (engine_path.straightforward || settings.dump_lzss)
            decode_symbols(original, crc);
        else if (block_huffman)
            block_huffman::expand(original, crc);
        else
            decode_symbols_fast(original, crc);
    }

    if (slide.position > 0)
        write_output_block(&crc, slide.dictionary, static_cast<std::size_t>(slide.position), bitio.coder_output);
    std::free(slide.dictionary);
    slide.dictionary = nullptr;
    job.consumed = packed_bytes_read();
    return crc;
}

void release_stopped_decoding() {
    std::free(slide.dictionary);
    slide.dictionary = nullptr;
}

}  // namespace zorv
