// Every decoder over arbitrary packed data, through decode_member in test
// mode (nothing is written). The first four input bytes choose the member:
//   byte 0: the method index, modulo 15 (stored, compressed, and the
//           directory method, which has no data);
//   bytes 1-2: a 16-bit number n, little-endian;
//   byte 3: bits 0-1 the original size from n: its low 8 bits, its low 12
//           bits, n, or 4n (so at most 256 KiB; small members, which decode
//           fast, come up as often as large ones);
//           bit 2 extract-broken-archive; bits 3 and 7 together the dumplzss
//           trace;
//           bits 4-5 the stated packed size: 0 and 3 exact, 1 one byte short
//           (the last byte stands for the next member), 2 one byte more than
//           the data (the archive ends inside the member);
//           bit 6 a second member with the same data right after the first,
//           through the same decoder context (state that outlives a member,
//           also one that stopped).
// The rest is the packed data.
#include <cstring>

#include "codec/codec.h"
#include "cli/settings.h"
#include "fuzz_support.h"

namespace {

struct member_choice {
    int method;
    std::int64_t original_size;
    std::int64_t packed_size;
    bool twice;
};

struct member_result {
    zorv::engine_status status;
    std::uint16_t crc;
};

member_result decode_once(zorv::decoder_context& context, const std::uint8_t* packed, std::size_t available,
                          const member_choice& choice) {
    std::FILE* input = zorv_fuzz::open_bytes(packed, available);
    std::int64_t consumed = -1;
    std::uint16_t crc = 0;
    // A member that stops the run (damaged, or cut short) is held to the
    // same bounds; the context must code the next member all the same.
    const zorv::engine_status status = zorv::decode_member(context, input, nullptr, choice.original_size,
                                                           choice.packed_size, "member", choice.method, &crc,
                                                           &consumed);
    // Stored data and the decoders alike are held to the packed size.
    if (consumed < 0 || consumed > choice.packed_size)
        zorv_fuzz::finding("the decoder claims more packed bytes than the member has");
    if (::ftello(input) > choice.packed_size)
        zorv_fuzz::finding("the decoder read past the member's packed data");
    std::fclose(input);
    return {status, crc};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zorv_fuzz::initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4)
        return 0;
    const std::uint8_t flags = data[3];
    member_choice choice;
    choice.method = data[0] % zorv::method_count;
    const std::int64_t n = data[1] | data[2] << 8;
    constexpr std::int64_t size_mask[] = {0xFF, 0xFFF, 0xFFFF, 0xFFFF};
    choice.original_size = (n & size_mask[flags & 3]) << ((flags & 3) == 3 ? 2 : 0);
    const std::uint8_t* packed = data + 4;
    std::size_t available = size - 4;
    choice.packed_size = static_cast<std::int64_t>(available);
    switch ((flags >> 4) & 3) {
    case 1:
        if (choice.packed_size > 0)
            --choice.packed_size;
        break;
    case 2:
        ++choice.packed_size;
        break;
    default:
        break;
    }
    choice.twice = (flags >> 6) & 1;

    zorv_fuzz::run_one([&] {
        zorv::decoder_context_ptr context = zorv::create_decoder_context();
        if (context == nullptr)
            zorv_fuzz::finding("cannot make a decoder context");
        zorv::engine_context& engine = zorv::common(*context);
        engine.options.test_only = true;
        engine.options.zero_dictionary = (flags >> 2) & 1;
        engine.options.trace_matches = (flags & 0x88) == 0x88;
        engine.progress.quiet = true;
        const member_result first = decode_once(*context, packed, available, choice);
        // A member expands the same whatever the context decoded before it:
        // nothing that an earlier member left in its buffers is read.
        if (choice.twice) {
            const member_result second = decode_once(*context, packed, available, choice);
            if (second.status != first.status || second.crc != first.crc)
                zorv_fuzz::finding("a member expands otherwise after another in the same context");
        }
    });
    return 0;
}
