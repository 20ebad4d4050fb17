#include "crc16.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zorv {

namespace {

// Sixteen bytes into the CRC: the CRC's two bytes meet the first two data
// bytes, and each byte contributes its table entry carried over the bytes
// after it.
inline unsigned crc16_of_16(unsigned c, const unsigned char* p) {
    const auto& t = crc16_slices;
    c ^= p[0] | (unsigned{p[1]} << 8);
    return (t[15][c & 0xFF] ^ t[14][c >> 8] ^ t[13][p[2]] ^ t[12][p[3]]) ^
           (t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]]) ^
           (t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]]) ^
           (t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]]);
}

unsigned crc16_by_tables(unsigned c, const unsigned char* p, std::size_t count) {
    for (; count >= 16; count -= 16, p += 16)
        c = crc16_of_16(c, p);
    for (; count > 0; --count, ++p)
        c = (c >> 8) ^ crc16_table[(c ^ *p) & 0xFF];
    return c;
}

#if defined(__x86_64__)

// Folding with carry-less multiplication. The CRC is that of the message
// polynomial M(x) times x^16 modulo P(x) = x^16 + x^15 + x^2 + 1, with the
// bits of each byte taken lowest first, so a 16-byte block loaded as a
// little-endian number V holds the coefficient of x^(127 - i) in bit i.
// A block A followed by d bits of the message and then by a block B counts
// as A(x) x^(128 + d) mod P placed over B: with A = A_hi x^64 + A_lo that is
// A_hi (x^(192 + d) mod P) + A_lo (x^(128 + d) mod P), which a carry-less
// multiplication of each half of V by the bit-reversed constant gives, one
// bit short: the sum is shifted up by one. One lane folds each block into
// the next (d = 0); four lanes fold each block into the one four blocks on
// (d = 384), four independent chains, and then into each other. The last
// block and the bytes after it go through the tables with a CRC of 0.
struct fold_constants {
    std::uint64_t high_half;  // the reversal of x^(192 + d) mod P, for the low half of V
    std::uint64_t low_half;   // the reversal of x^(128 + d) mod P, for the high half of V
};
constexpr std::uint64_t x_power_mod_p(int exponent) {
    std::uint32_t r = 1;
    for (int i = 0; i < exponent; ++i) {
        r <<= 1;
        if (r & 0x10000)
            r ^= 0x18005;
    }
    return r;
}

constexpr std::uint64_t reversed(std::uint64_t v) {
    std::uint64_t r = 0;
    for (int i = 0; i < 64; ++i)
        r |= ((v >> i) & 1) << (63 - i);
    return r;
}

constexpr fold_constants constants_over(int d) {
    return {reversed(x_power_mod_p(192 + d)), reversed(x_power_mod_p(128 + d))};
}

constexpr fold_constants next_block = constants_over(0);    // d = 0
constexpr fold_constants fourth_block = constants_over(384);  // d = 384

// Whether the processor multiplies without carries; asked of the C
// library's record of the processor's features, which it fills before the
// program starts.
bool folding_usable() { return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2"); }

__attribute__((target("pclmul,sse2"))) inline __m128i constant_pair(const fold_constants& k) {
    return _mm_set_epi64x(static_cast<long long>(k.low_half), static_cast<long long>(k.high_half));
}

__attribute__((target("pclmul,sse2"))) inline __m128i load_block(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// v carried over to where the block b lies, and b added.
__attribute__((target("pclmul,sse2"))) inline __m128i fold_into(__m128i v, __m128i k, __m128i b) {
    __m128i f = _mm_xor_si128(_mm_clmulepi64_si128(v, k, 0x00), _mm_clmulepi64_si128(v, k, 0x11));
    f = _mm_or_si128(_mm_slli_epi64(f, 1), _mm_srli_epi64(_mm_slli_si128(f, 8), 63));
    return _mm_xor_si128(f, b);
}

__attribute__((target("pclmul,sse2"))) unsigned crc16_by_folding(unsigned c, const unsigned char* p,
                                                                  std::size_t count) {
    const __m128i k1 = constant_pair(next_block);
    __m128i v = _mm_xor_si128(load_block(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    if (count >= 128) {
        const __m128i k4 = constant_pair(fourth_block);
        __m128i v1 = load_block(p + 16);
        __m128i v2 = load_block(p + 32);
        __m128i v3 = load_block(p + 48);
        for (p += 64, count -= 64; count >= 64; p += 64, count -= 64) {
            v = fold_into(v, k4, load_block(p));
            v1 = fold_into(v1, k4, load_block(p + 16));
            v2 = fold_into(v2, k4, load_block(p + 32));
            v3 = fold_into(v3, k4, load_block(p + 48));
        }
        v = fold_into(fold_into(fold_into(v, k1, v1), k1, v2), k1, v3);
    } else {
        p += 16;
        count -= 16;
    }
    for (; count >= 16; p += 16, count -= 16)
        v = fold_into(v, k1, load_block(p));
    unsigned char last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), v);
    return crc16_by_tables(crc16_by_tables(0, last, sizeof last), p, count);
}

#endif

}  // namespace

std::uint16_t crc16_update_sliced(std::uint16_t crc, const unsigned char* p, std::size_t count) {
#if defined(__x86_64__)
    if (count >= 32 && folding_usable())
        return static_cast<std::uint16_t>(crc16_by_folding(crc, p, count));
#endif
    return static_cast<std::uint16_t>(crc16_by_tables(crc, p, count));
}

}  // namespace zorv
