// Deterministic sample inputs for the compression tests: text, noise, runs,
// and mixtures with near and far repeats.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace zorv_test {

class sample_random {
public:
    explicit sample_random(std::uint32_t seed) : state_(seed) {}
    std::uint32_t next() {
        std::uint32_t z = state_ += 0x9E3779B9u;
        z = (z ^ (z >> 16)) * 0x85EBCA6Bu;
        z = (z ^ (z >> 13)) * 0xC2B2AE35u;
        return z ^ (z >> 16);
    }
    std::uint32_t below(std::uint32_t n) { return next() % n; }

private:
    std::uint32_t state_;
};

// Bytes of uniform noise: nothing to compress.
inline std::string noise_data(std::size_t size, std::uint32_t seed) {
    sample_random r(seed);
    std::string out(size, '\0');
    for (auto& c : out)
        c = static_cast<char>(r.next());
    return out;
}

// Lines of words from a small vocabulary.
inline std::string text_data(std::size_t size, std::uint32_t seed) {
    static const char* const words[] = {"the",   "archive", "member", "header", "of",     "and",  "data",
                                        "level", "name",    "file",  "to",     "method", "size", "is",
                                        "a",     "block",   "code",  "length", "with",   "in"};
    sample_random r(seed);
    std::string out;
    while (out.size() < size) {
        const int count = 3 + static_cast<int>(r.below(12));
        for (int i = 0; i < count; ++i) {
            out += words[r.below(20)];
            out += i + 1 < count ? ' ' : '.';
        }
        out += '\n';
    }
    out.resize(size);
    return out;
}

// Runs of one byte, noise, a phrase, and copies from up to 70000 bytes back.
inline std::string mixed_data(std::size_t size, std::uint32_t seed) {
    sample_random r(seed);
    std::string out;
    while (out.size() < size) {
        switch (r.below(6)) {
        case 0: {
            const auto byte = static_cast<char>(r.next());
            out.append(1 + r.below(900), byte);
            break;
        }
        case 1:
            for (int i = static_cast<int>(r.below(300)); i > 0; --i)
                out += static_cast<char>(r.next());
            break;
        case 2:
            out += "the quick brown fox jumps over the lazy dog. ";
            break;
        default:
            if (out.size() > 10) {
                const std::size_t back = 1 + r.below(static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), 70000)));
                const std::size_t length = 3 + r.below(400);
                const std::size_t from = out.size() - back;
                for (std::size_t i = 0; i < length; ++i)
                    out += out[from + i];
            }
            break;
        }
    }
    out.resize(size);
    return out;
}

// Bytes of a skewed distribution, the small values the most frequent:
// nearly all literals, of codes from a few bits to a dozen.
inline std::string skewed_data(std::size_t size, std::uint32_t seed) {
    sample_random r(seed);
    std::string out(size, '\0');
    for (auto& c : out)
        c = static_cast<char>(r.below(1 + r.below(256)));
    return out;
}

// One three-byte prefix again and again with a varying fourth byte: its
// hash chain grows long and the search moves to a shifted chain.
inline std::string crowded_prefix_data(std::size_t size, std::uint32_t seed) {
    sample_random r(seed);
    std::string out;
    while (out.size() < size) {
        out += "abc";
        out += static_cast<char>('0' + r.below(4));
    }
    out.resize(size);
    return out;
}

}  // namespace zorv_test
