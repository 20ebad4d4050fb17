// The decoder loop shared by every compressed method: symbols from the
// method's coder become literals and back-references into a circular
// dictionary, which is written out each time it fills.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/bitio.h"
#include "codec/data_copy.h"
#include "codec/method_table.h"
#include "codec/slide.h"
#include "frontend/diagnostics.h"
#include "frontend/settings.h"

namespace zorv {

slide_decoder_state slide;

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
    slide.dictionary = static_cast<std::uint8_t*>(checked_alloc(size));
    std::memset(slide.dictionary, settings.extract_broken_archive ? 0 : ' ', size);
    slide.length_bias = job.method_index == method_lzs || job.method_index == method_pm2 ? 254 : 253;
    slide.position = 0;
    slide.produced = 0;

    // Some coders' starts fill the dictionary with their own pattern.
    coding.decoder.start_decoding();

    if (job.original_size > 0) {
        auto original = static_cast<std::uint64_t>(job.original_size);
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

    if (slide.position > 0)
        write_output_block(&crc, slide.dictionary, static_cast<std::size_t>(slide.position), bitio.coder_output);
    std::free(slide.dictionary);
    slide.dictionary = nullptr;
    job.consumed = job.packed_size - bitio.packed_count;
    return crc;
}

}  // namespace zorv
