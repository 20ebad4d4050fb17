// A writer of block Huffman streams from code length lists, for the tests of
// the block Huffman decoder: hand-made blocks, codes of any shape.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codec/method_table.h"
#include "codec_test_support.h"

namespace zorv_test {

// Canonical codes of a length list: shorter codes first, each length's codes
// in symbol order.
struct canonical_code {
    std::vector<int> lengths;
    std::vector<std::uint32_t> codes;
};

inline canonical_code canonical(const std::vector<int>& lengths) {
    int count[18] = {};
    for (int l : lengths)
        if (l > 0)
            ++count[l];
    std::uint32_t next[18] = {};
    std::uint32_t code = 0;
    for (int l = 1; l <= 16; ++l) {
        code = (code + static_cast<std::uint32_t>(count[l - 1])) << 1;
        next[l] = code;
    }
    canonical_code c{lengths, std::vector<std::uint32_t>(lengths.size())};
    for (std::size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s] > 0)
            c.codes[s] = next[lengths[s]]++;
    return c;
}

// A length list of `size` entries with the given lengths set.
inline std::vector<int> lengths_of(std::size_t size, const std::vector<std::pair<int, int>>& set) {
    std::vector<int> lengths(size, 0);
    for (auto [symbol, length] : set)
        lengths[static_cast<std::size_t>(symbol)] = length;
    return lengths;
}

// The code-length code used unless a case gives its own: lengths 4 for the
// symbols 0 to 12 and 5 for 13 to 18, so every literal length can be sent.
inline const std::vector<int> default_length_code = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5};

// Writes blocks of the block Huffman format.
class block_writer {
public:
    explicit block_writer(int method) {
        position_code_size_ = method == zorv::method_lh7 ? 17 : method == zorv::method_lh6 ? 16 : 14;
        position_count_bits_ = method == zorv::method_lh6 || method == zorv::method_lh7 ? 5 : 4;
    }

    bit_builder& bits() { return out_; }
    std::string bytes() const { return out_.bytes(); }

    // A block whose three codes are given as length lists; an empty or
    // all-zero position list is sent as the single value 0.
    block_writer& block(unsigned size, const std::vector<int>& literal_lengths,
                        const std::vector<int>& position_lengths,
                        const std::vector<int>& length_code = default_length_code) {
        head(size, literal_lengths, length_code);
        small_lengths(position_lengths, position_count_bits_, -1);
        return use_positions(position_lengths);
    }

    // The block size, the code-length code and the literal-and-length code.
    block_writer& head(unsigned size, const std::vector<int>& literal_lengths,
                       const std::vector<int>& length_code = default_length_code) {
        out_.bits(16, size);
        small_lengths(length_code, 5, 3);
        canonical_code lc = canonical(length_code);
        auto put_length_symbol = [&](int x) {
            out_.bits(lc.lengths[static_cast<std::size_t>(x)], lc.codes[static_cast<std::size_t>(x)]);
        };
        int n = last_used(literal_lengths) + 1;
        out_.bits(9, static_cast<std::uint32_t>(n));
        for (int i = 0; i < n;) {
            int l = literal_lengths[static_cast<std::size_t>(i)];
            if (l > 0) {
                put_length_symbol(l + 2);
                ++i;
                continue;
            }
            int r = 0;
            while (i + r < n && literal_lengths[static_cast<std::size_t>(i + r)] == 0)
                ++r;
            i += r;
            if (r <= 2) {
                for (int k = 0; k < r; ++k)
                    put_length_symbol(0);
            } else if (r <= 18) {
                put_length_symbol(1);
                out_.bits(4, static_cast<std::uint32_t>(r - 3));
            } else if (r == 19) {
                put_length_symbol(0);
                put_length_symbol(1);
                out_.bits(4, 15);
            } else {
                put_length_symbol(2);
                out_.bits(9, static_cast<std::uint32_t>(r - 20));
            }
        }
        literal_ = canonical(literal_lengths);
        return *this;
    }

    // The position code that the following matches are written with.
    block_writer& use_positions(const std::vector<int>& position_lengths) {
        position_ = canonical(position_lengths.empty() ? std::vector<int>(position_code_size_) : position_lengths);
        return *this;
    }

    // A block in which every symbol is `literal` and takes no bits.
    block_writer& single_block(unsigned size, int literal) {
        out_.bits(16, size).bits(5, 0).bits(5, 0).bits(9, 0).bits(9, static_cast<std::uint32_t>(literal));
        out_.bits(position_count_bits_, 0).bits(position_count_bits_, 0);
        return *this;
    }

    block_writer& symbol(int s) {
        out_.bits(literal_.lengths[static_cast<std::size_t>(s)], literal_.codes[static_cast<std::size_t>(s)]);
        return *this;
    }
    block_writer& literals(const std::string& text) {
        for (unsigned char c : text)
            symbol(c);
        return *this;
    }
    block_writer& match(int length, std::uint32_t distance) {
        symbol(253 + length);
        std::uint32_t value = distance - 1;
        int j = 0;
        while ((value >> j) != 0)
            ++j;
        out_.bits(position_.lengths[static_cast<std::size_t>(j)], position_.codes[static_cast<std::size_t>(j)]);
        if (j >= 2)
            out_.bits(j - 1, value - (1u << (j - 1)));
        return *this;
    }

    // The lengths of a small code: count, then 3 bits or 7 and more as 1-bits
    // closed by a 0-bit, with the 2-bit zero run after the third length.
    void small_lengths(const std::vector<int>& lengths, int count_bits, int zero_run_at) {
        int m = last_used(lengths) + 1;
        out_.bits(count_bits, static_cast<std::uint32_t>(m));
        if (m == 0)
            out_.bits(count_bits, 0);
        for (int i = 0; i < m;) {
            int l = lengths[static_cast<std::size_t>(i)];
            if (l <= 6)
                out_.bits(3, static_cast<std::uint32_t>(l));
            else
                out_.bits(l - 3, ((1u << (l - 4)) - 1) << 1);
            ++i;
            if (i == zero_run_at) {
                int z = 0;
                while (z < 3 && i + z < m && lengths[static_cast<std::size_t>(i + z)] == 0)
                    ++z;
                out_.bits(2, static_cast<std::uint32_t>(z));
                i += z;
            }
        }
    }

private:
    static int last_used(const std::vector<int>& lengths) {
        int last = -1;
        for (std::size_t i = 0; i < lengths.size(); ++i)
            if (lengths[i] != 0)
                last = static_cast<int>(i);
        return last;
    }

    bit_builder out_;
    int position_code_size_;
    int position_count_bits_;
    canonical_code literal_;
    canonical_code position_;
};

}  // namespace zorv_test
