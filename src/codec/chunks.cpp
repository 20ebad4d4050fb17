// The bit streams of a member's chunks and their join into its packed data.
#include "codec/chunks.h"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zorv {

namespace {

// The joiner's shifted bytes go out this many at a time.
constexpr std::size_t staging_size = 65536;

std::uint64_t load_big_endian(const std::uint8_t* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return std::endian::native == std::endian::big ? word : __builtin_bswap64(word);
}

void store_big_endian(std::uint8_t* p, std::uint64_t word) {
    if constexpr (std::endian::native != std::endian::big)
        word = __builtin_bswap64(word);
    std::memcpy(p, &word, sizeof word);
}

}  // namespace

bool chunk_stream::append(const std::uint8_t* data, std::size_t count) {
    if (count == 0)
        return true;
    if (count > capacity - size) {
        std::size_t wanted = capacity + capacity / 2;
        if (wanted < size + count)
            wanted = size + count;
        if (wanted < staging_size)
            wanted = staging_size;
        void* grown = std::realloc(bytes.get(), wanted);
        if (grown == nullptr)
            return false;
        (void)bytes.release();
        bytes.reset(static_cast<std::uint8_t*>(grown));
        capacity = wanted;
    }
    std::memcpy(bytes.get() + size, data, count);
    size += count;
    return true;
}

void chunk_joiner::fail(engine_status status, int error_number) {
    if (failure_.status == engine_status::ok)
        failure_ = {status, error_number, 0, nullptr};
}

void chunk_joiner::put(const std::uint8_t* data, std::size_t count) {
    whole_ += static_cast<std::int64_t>(count);
    if (overflow_ || failure_.status != engine_status::ok)
        return;
    const std::int64_t room = limit_ - written_;
    std::size_t taken = count;
    if (static_cast<std::int64_t>(count) > room) {
        taken = room > 0 ? static_cast<std::size_t>(room) : 0;
        overflow_ = true;
    }
    if (taken == 0)
        return;
    errno = 0;
    if (std::fwrite(data, 1, taken, output_) != taken) {
        fail(engine_status::code_write_failed, errno);
        return;
    }
    written_ += static_cast<std::int64_t>(taken);
}

engine_status chunk_joiner::append(const chunk_stream& stream) {
    if (failure_.status != engine_status::ok || stream.size == 0)
        return failure_.status;
    if (stream.start_bits > carry_bits_) {
        fail(engine_status::code_write_failed, EINVAL);
        return failure_.status;
    }
    const std::uint8_t* source = stream.bytes.get();
    const std::size_t n = stream.size;
    // The stream's bits move down by shift: its own first bit lands on the
    // first free bit of the byte begun.
    const int shift = carry_bits_ - stream.start_bits;
    const std::size_t bits = static_cast<std::size_t>(shift) + 8 * (n - 1) + static_cast<std::size_t>(stream.end_bits);
    const std::size_t whole = bits / 8;
    const int rest = static_cast<int>(bits % 8);

    if (shift == 0) {
        // Its first byte completes the one begun; the others go as they are.
        if (whole == 0) {
            carry_ = static_cast<std::uint8_t>(carry_ | source[0]);
        } else {
            const auto first = static_cast<std::uint8_t>(carry_ | source[0]);
            put(&first, 1);
            put(source + 1, whole - 1);
            carry_ = rest != 0 ? source[whole] : 0;
        }
        carry_bits_ = rest;
        return failure_.status;
    }

    if (staging_ == nullptr) {
        staging_.reset(static_cast<std::uint8_t*>(std::malloc(staging_size)));
        if (staging_ == nullptr) {
            fail(engine_status::out_of_memory, errno);
            return failure_.status;
        }
    }
    // Byte i of the joined bytes: the low bits of source byte i - 1 (or the
    // byte begun, for the first) above the high bits of source byte i.
    auto joined = [&](std::size_t i) {
        const auto high = i == 0 ? carry_ : static_cast<std::uint8_t>(source[i - 1] << (8 - shift));
        const auto low = i < n ? static_cast<std::uint8_t>(source[i] >> shift) : std::uint8_t{0};
        return static_cast<std::uint8_t>(high | low);
    };
    std::uint8_t* const staging = staging_.get();
    for (std::size_t from = 0; from < whole;) {
        const std::size_t end = whole - from < staging_size ? whole : from + staging_size;
        std::uint8_t* to = staging;
        std::size_t i = from;
        if (i == 0)
            *to++ = joined(i++);
        // Eight bytes at a time where eight source bytes lie from i on.
        for (; i + 8 <= end && i + 8 <= n; i += 8, to += 8)
            store_big_endian(to, (load_big_endian(source + i) >> shift) |
                                     (std::uint64_t{source[i - 1]} << (64 - shift)));
        for (; i < end; ++i)
            *to++ = joined(i);
        put(staging, end - from);
        from = end;
    }
    carry_ = rest != 0 ? joined(whole) : 0;
    carry_bits_ = rest;
    return failure_.status;
}

engine_status chunk_joiner::finish() {
    if (carry_bits_ > 0 && failure_.status == engine_status::ok) {
        put(&carry_, 1);
        carry_ = 0;
        carry_bits_ = 0;
    }
    return failure_.status;
}

}  // namespace zorv
