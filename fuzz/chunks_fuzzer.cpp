// Code the file in chunks, as a member of 4 MiB or more is coded but with
// chunks of any size, join them, expand the join on both engine paths and
// insist on the same bytes and CRC; the chunks coded again on another
// context, on the straightforward path and from the last to the first, must
// be the same streams. The first two input bytes choose:
//   byte 0: bits 0-1 the method ("-lh5-", "-lh6-", "-lh7-", "-lh7-"); bit 2
//           the optimal parser; bits 3-7 the size of a chunk, (1 + that) x
//           4096 bytes (4 KiB to 128 KiB: below a dictionary and above);
//   byte 1: as for the round_trip target, how many copies of the data make
//           up the file.
// The rest is the data. Files are at most 140,000 bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/chunks.h"
#include "codec/codec.h"
#include "codec/context.h"
#include "codec/method_table.h"
#include "cli/settings.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t size_limit = 140000;
constexpr int methods[] = {zorv::method_lh5, zorv::method_lh6, zorv::method_lh7, zorv::method_lh7};

// Chunk k of the file, primed with up to a dictionary before it.
zorv::chunk_input chunk_of(const std::vector<std::uint8_t>& file, std::size_t size, std::size_t k,
                           std::size_t dictionary) {
    const std::size_t at = k * size;
    const std::size_t window = at < dictionary ? at : dictionary;
    const std::size_t length = file.size() - at < size ? file.size() - at : size;
    return {file.data() + at - window, window, file.data() + at, length, at + length == file.size(), 0, 0};
}

zorv::encoder_context_ptr coder(zorv::engine_path path, int method, bool best) {
    zorv::encoder_context_ptr context = zorv::create_encoder_context(path);
    if (context == nullptr)
        zorv_fuzz::finding("cannot make an encoder context");
    zorv::common(*context).options.method = method;
    zorv::common(*context).options.best_parse = best;
    return context;
}

void round_trip(const std::vector<std::uint8_t>& file, std::uint8_t choice) {
    const int method = methods[choice & 3];
    const bool best = (choice & 4) != 0;
    const std::size_t size = (1 + static_cast<std::size_t>(choice >> 3)) * 4096;
    const std::size_t dictionary = std::size_t{1}
                                   << zorv::method_table[static_cast<std::size_t>(method)].dictionary_bits;
    const std::size_t count = (file.size() + size - 1) / size;

    zorv_fuzz::memory_output packed;
    zorv::chunk_joiner joiner(packed.stream, static_cast<std::int64_t>(file.size()) * 2 + 1024);
    std::vector<zorv::chunk_stream> streams(count);
    zorv::chunk_input last{};
    zorv::encoder_context_ptr context = coder(zorv::engine_path::fast, method, best);
    for (std::size_t k = 0; k < count; ++k) {
        zorv::chunk_input chunk = chunk_of(file, size, k, dictionary);
        if (chunk.last) {
            chunk.stream_bytes = joiner.stream_bytes();
            chunk.start_bits = joiner.start_bits();
            last = chunk;
        }
        if (zorv::encode_chunk(*context, chunk, streams[k]) != zorv::engine_status::ok)
            zorv_fuzz::finding("a chunk failed to code");
        if (joiner.append(streams[k]) != zorv::engine_status::ok)
            zorv_fuzz::finding("a chunk failed to join");
    }
    if (joiner.finish() != zorv::engine_status::ok || joiner.overflow())
        zorv_fuzz::finding("the join failed");
    packed.finish();
    if (static_cast<std::int64_t>(packed.size) != joiner.written())
        zorv_fuzz::finding("the join wrote other than it counted");

    zorv::encoder_context_ptr other = coder(zorv::engine_path::straightforward, method, best);
    for (std::size_t k = count; k-- > 0;) {
        const zorv::chunk_input chunk = k + 1 == count ? last : chunk_of(file, size, k, dictionary);
        zorv::chunk_stream stream;
        if (zorv::encode_chunk(*other, chunk, stream) != zorv::engine_status::ok)
            zorv_fuzz::finding("a chunk failed to code on the straightforward path");
        if (stream.size != streams[k].size || stream.end_bits != streams[k].end_bits ||
            std::memcmp(stream.bytes.get(), streams[k].bytes.get(), stream.size) != 0)
            zorv_fuzz::finding("a chunk coded otherwise on another context, path or turn");
    }

    for (zorv::engine_path path : {zorv::engine_path::fast, zorv::engine_path::straightforward})
        zorv_fuzz::expect_expansion(file.data(), file.size(), method, packed, joiner.written(), path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zorv_fuzz::initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zorv_fuzz::run_round_trip(data, size, size_limit, round_trip);
    return 0;
}
