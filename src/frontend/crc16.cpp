#include "crc16.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zorv {

std::array<std::uint16_t, 256> crc16_table{};
std::array<std::array<std::uint16_t, 256>, 16> crc16_slices{};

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
// A block A followed by the rest of the message counts as A(x) x^128 mod P
// placed over the next block: with A = A_hi x^64 + A_lo that is
// A_hi (x^192 mod P) + A_lo (x^128 mod P), which a carry-less multiplication
// of each half of V by the bit-reversed constant gives, one bit short: the
// sum is shifted up by one. The last block and the bytes after it then go
// through the tables with a CRC of 0.
struct fold_constants {
    std::uint64_t high_half;  // the reversal of x^192 mod P, for the low half of V
    std::uint64_t low_half;   // the reversal of x^128 mod P, for the high half of V
    bool usable;
};
fold_constants fold;

std::uint64_t x_power_mod_p(int exponent) {
    std::uint32_t r = 1;
    for (int i = 0; i < exponent; ++i) {
        r <<= 1;
        if (r & 0x10000)
            r ^= 0x18005;
    }
    return r;
}

std::uint64_t reversed(std::uint64_t v) {
    std::uint64_t r = 0;
    for (int i = 0; i < 64; ++i)
        r |= ((v >> i) & 1) << (63 - i);
    return r;
}

void build_fold_constants() {
    fold.high_half = reversed(x_power_mod_p(192));
    fold.low_half = reversed(x_power_mod_p(128));
    fold.usable = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
}

__attribute__((target("pclmul,sse2"))) unsigned crc16_by_folding(unsigned c, const unsigned char* p,
                                                                  std::size_t count) {
    const __m128i k = _mm_set_epi64x(static_cast<long long>(fold.low_half), static_cast<long long>(fold.high_half));
    __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                              _mm_cvtsi32_si128(static_cast<int>(c)));
    for (p += 16, count -= 16; count >= 16; p += 16, count -= 16) {
        __m128i f = _mm_xor_si128(_mm_clmulepi64_si128(v, k, 0x00), _mm_clmulepi64_si128(v, k, 0x11));
        f = _mm_or_si128(_mm_slli_epi64(f, 1), _mm_srli_epi64(_mm_slli_si128(f, 8), 63));
        v = _mm_xor_si128(f, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    unsigned char last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), v);
    return crc16_by_tables(crc16_by_tables(0, last, sizeof last), p, count);
}

#else

void build_fold_constants() {}

#endif

}  // namespace

void build_crc16_table() {
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = i;
        for (int round = 0; round < 8; ++round)
            r = (r & 1) ? (r >> 1) ^ 0xA001 : r >> 1;
        crc16_table[i] = static_cast<std::uint16_t>(r);
    }
    crc16_slices[0] = crc16_table;
    for (std::size_t k = 1; k < crc16_slices.size(); ++k) {
        for (unsigned i = 0; i < 256; ++i) {
            std::uint16_t c = crc16_slices[k - 1][i];
            crc16_slices[k][i] = static_cast<std::uint16_t>((c >> 8) ^ crc16_table[c & 0xFF]);
        }
    }
    build_fold_constants();
}

std::uint16_t crc16_update_sliced(std::uint16_t crc, const unsigned char* p, std::size_t count) {
#if defined(__x86_64__)
    if (fold.usable && count >= 32)
        return static_cast<std::uint16_t>(crc16_by_folding(crc, p, count));
#endif
    return static_cast<std::uint16_t>(crc16_by_tables(crc, p, count));
}

}  // namespace zorv
