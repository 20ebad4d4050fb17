// A small SHA-256 for tests that pin the exact bytes of some output or
// compare extracted files with the sample archives' manifest.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace zorv_test {

// Takes a message in pieces and yields its digest as text. Input gathers in a 64-byte block, and
// each time the block fills, compress folds it into the eight state words. hex_digest pads by
// feeding update itself, prints the state and resets, so one object can serve several messages in
// turn. Between calls used_ stays below 64, and block bytes from used_ on are leftovers that get
// overwritten before they are read.
class sha256 {
public:
    sha256() { reset(); }

    void reset() {
        state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        length_ = 0;
        used_ = 0;
    }

    void update(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        length_ += size;
        while (size > 0) {
            // Takes what still fits: 100 bytes into an empty block go in as 64, which are
            // compressed, then 36 that wait. A size of zero never touches the pointer.
            std::size_t n = std::min(size, block_.size() - used_);
            std::copy(p, p + n, block_.begin() + static_cast<std::ptrdiff_t>(used_));
            used_ += n;
            p += n;
            size -= n;
            if (used_ == block_.size()) {
                compress();
                used_ = 0;
            }
        }
    }

    // The digest in lower-case hexadecimal; the object is reset afterwards.
    std::string hex_digest() {
        // Taken before the padding, because update adds the padding bytes to length_ as well.
        const std::uint64_t bits = length_ * 8;
        const std::uint8_t one = 0x80;
        update(&one, 1);
        const std::uint8_t zero = 0;
        // Leaves eight bytes for the length. With 60 bytes waiting, the marker makes 61, three
        // zeros complete that block, and 56 more go into the next.
        while (used_ != 56)
            update(&zero, 1);
        // Most significant byte first. The eighth byte fills the block, so update compresses it
        // and state_ is final before it is printed.
        for (int i = 7; i >= 0; --i) {
            const auto byte = static_cast<std::uint8_t>(bits >> (8 * i));
            update(&byte, 1);
        }
        std::string text;
        char digits[9];
        for (std::uint32_t word : state_) {
            std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(word));
            text += digits;
        }
        reset();
        return text;
    }

    static std::string of(std::string_view bytes) {
        sha256 h;
        h.update(bytes.data(), bytes.size());
        return h.hex_digest();
    }

private:
    // n must lie between 1 and 31, since a shift by 32 is undefined; the callers pass constants
    // from 2 to 25.
    static std::uint32_t rotate(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    void compress() {
        static constexpr std::array<std::uint32_t, 64> k = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        std::array<std::uint32_t, 64> w{};
        // The casts come before the shifts because a byte promotes to signed int, which a high
        // byte shifted by 24 would overflow.
        for (int i = 0; i < 16; ++i)
            w[i] = static_cast<std::uint32_t>(block_[4 * i]) << 24 | static_cast<std::uint32_t>(block_[4 * i + 1]) << 16 |
                   static_cast<std::uint32_t>(block_[4 * i + 2]) << 8 | block_[4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t t1 = h + (rotate(e, 6) ^ rotate(e, 11) ^ rotate(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const std::uint32_t t2 = (rotate(a, 2) ^ rotate(a, 13) ^ rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The order matters: each variable takes its neighbour's old value, so e needs d
            // before d is replaced, and t1 and t2 are computed first.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Added to the old state, not stored over it, so that each block's result depends on the
        // blocks before it.
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
        state_[4] += e;
        state_[5] += f;
        state_[6] += g;
        state_[7] += h;
    }

    std::array<std::uint32_t, 8> state_{};
    std::array<std::uint8_t, 64> block_{};
    std::uint64_t length_ = 0;
    std::size_t used_ = 0;
};

// The digest of a byte string, as lower-case hexadecimal.
inline std::string sha256_hex(std::string_view bytes) { return sha256::of(bytes); }

}  // namespace zorv_test
