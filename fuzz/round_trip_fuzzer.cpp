// Compress, then expand, with every method that has an encoder, and insist on
// the same bytes and CRC; the straightforward engine path must compress to
// the same bytes as the fast one. The first two input bytes choose:
//   byte 0: bits 0-1 the method ("-lh1-", "-lh5-", "-lh6-", "-lh7-");
//   byte 1: bits 0-5 how many copies of the data make up the file (1 to 64),
//           so that short inputs still reach the window's slides and long
//           matches; bit 6 each copy's bytes offset by its number, so that
//           the copies are similar but not equal.
// The rest is the data. Files are at most 140,000 bytes, past the point where
// the "-lh7-" window slides; empty files are never compressed.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/codec.h"
#include "codec/context.h"
#include "codec/method_table.h"
#include "codec/slide.h"
#include "base/crc16.h"
#include "cli/settings.h"
#include "fuzz_support.h"

namespace {

using zorv_fuzz::memory_output;

constexpr std::size_t size_limit = 140000;
constexpr int methods[] = {zorv::method_lh1, zorv::method_lh5, zorv::method_lh6, zorv::method_lh7};

// Compression as encode_member runs it, in a context of its own on the given
// engine path, with the method set afresh for every input instead of once
// per run.
std::uint16_t compress(const std::vector<std::uint8_t>& file, int method, memory_output& packed,
                       zorv::encode_job& job, zorv::engine_path path = zorv::engine_path::fast) {
    zorv::encoder_context_ptr context = zorv::create_encoder_context(path);
    if (context == nullptr)
        zorv_fuzz::finding("cannot make an encoder context");
    zorv::setup_encoder(*context, method);
    std::FILE* input = zorv_fuzz::open_bytes(file.data(), file.size());
    job = {input, packed.stream, static_cast<std::int64_t>(file.size()), 0};
    std::uint16_t crc = zorv::slide_encode(*context, job);
    if (zorv::common(*context).failed())
        zorv_fuzz::finding("the encoder failed");
    std::fclose(input);
    packed.finish();
    return crc;
}

void round_trip(const std::vector<std::uint8_t>& file, int method) {
    memory_output packed;
    zorv::encode_job job;
    std::uint16_t crc = compress(file, method, packed, job);
    {
        memory_output reference;
        zorv::encode_job reference_job;
        std::uint16_t reference_crc =
            compress(file, method, reference, reference_job, zorv::engine_path::straightforward);
        if (reference_crc != crc || reference_job.packed_size != job.packed_size || reference.size != packed.size ||
            std::memcmp(reference.bytes, packed.bytes, packed.size) != 0)
            zorv_fuzz::finding("the fast and the straightforward encoder wrote different bytes");
    }
    // The add command stores a file that did not shrink; nothing to expand.
    if (!zorv_fuzz::expect_compressed(file, job, packed, crc))
        return;
    zorv_fuzz::expect_expansion(file.data(), file.size(), method, packed, job.packed_size, zorv::engine_path::fast);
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
