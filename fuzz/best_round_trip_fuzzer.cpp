// Compress with the optimal parser (--best), then expand on both engine
// paths, and insist on the same bytes and CRC. The first two input bytes
// choose:
//   byte 0: bits 0-1 the method ("-lh5-", "-lh6-", "-lh7-", "-lh7-");
//   byte 1: as for the round_trip target, how many copies of the data make
//           up the file, so that short inputs still reach the parser's
//           chunks, blocks and long matches.
// The rest is the data. Files are at most 140,000 bytes: past the parser's
// first chunk of 65,536 positions and the "-lh7-" dictionary's reach.
#include <cstdint>
#include <vector>

#include "codec/codec.h"
#include "codec/context.h"
#include "codec/method_table.h"
#include "codec/optimal_parse.h"
#include "base/crc16.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t size_limit = 140000;
constexpr int methods[] = {zorv::method_lh5, zorv::method_lh6, zorv::method_lh7, zorv::method_lh7};

void round_trip(const std::vector<std::uint8_t>& file, int method) {
    const auto size = static_cast<std::int64_t>(file.size());
    zorv::encoder_context_ptr context = zorv::create_encoder_context();
    if (context == nullptr)
        zorv_fuzz::finding("cannot make an encoder context");
    zorv::setup_encoder(*context, method);
    zorv_fuzz::memory_output packed;
    std::FILE* input = zorv_fuzz::open_bytes(file.data(), file.size());
    zorv::encode_job job{input, packed.stream, size, 0};
    const std::uint16_t crc = zorv::optimal_encode(*context, job);
    if (zorv::common(*context).failed())
        zorv_fuzz::finding("the encoder failed");
    std::fclose(input);
    packed.finish();
    // The add command stores a file that did not shrink; nothing to expand.
    if (!zorv_fuzz::expect_compressed(file, job, packed, crc))
        return;
    for (zorv::engine_path path : {zorv::engine_path::fast, zorv::engine_path::straightforward})
        zorv_fuzz::expect_expansion(file.data(), file.size(), method, packed, job.packed_size, path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zorv_fuzz::initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zorv_fuzz::run_round_trip(data, size, size_limit,
                              [](const std::vector<std::uint8_t>& file, std::uint8_t choice) {
                                  round_trip(file, methods[choice & 3]);
                              });
    return 0;
}
