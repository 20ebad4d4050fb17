// A writer of block Huffman streams from code length lists, for the tests of
// the block Huffman decoder: hand-made blocks, codes of any shape.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codec/method_table.h"
#include "codec_test_support.h"
#include "sample_data.h"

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
        position_code_size_ = position_code_size(method);
        position_count_bits_ = position_count_bits(method);
    }

    // The position code of the method's dictionary: its symbols, and the
    // bits of its count.
    static int position_code_size(int method) {
        switch (method) {
        case zorv::method_lh6: return 16;
        case zorv::method_lh7: return 17;
        case zorv::method_lhx: return 21;
        default: return 14;
        }
    }
    static int position_count_bits(int method) { return position_code_size(method) > 14 ? 5 : 4; }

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

// A hand-made stream and the bytes it expands to.
struct expanded_stream {
    std::string packed;
    std::string expanded;
};

// A "-lhx-" stream of 700000 noise literals, then matches of random lengths
// and random distances, most of them past 64 KiB (position codes 17 to 20,
// with 16 to 19 extra bits) and the rest short, until the output passes
// 1.3 MB. Until it passes 1 MiB a match may reach before the first byte
// (into the dictionary's initial spaces); after that every distance lies
// within the output, the dictionary wrapping around. The expected bytes come
// from the matches copied byte by byte. The position code gives 17 to 20,
// which "-lh7-" has not, a quarter of its space and more: read as "-lh7-",
// its lengths do not fill the code. Blocks hold block_symbols symbols.
inline expanded_stream long_distance_stream(std::uint32_t seed, unsigned block_symbols = 60000) {
    sample_random r(seed);
    std::vector<int> literal(510, 9);
    literal[254] = literal[255] = 8;  // 254 + 254 codes of 9 bits and 2 of 8
    std::vector<int> position(21, 5);
    position[18] = 4;
    position[19] = 3;
    position[20] = 2;
    block_writer w(zorv::method_lhx);
    expanded_stream s;
    unsigned left_in_block = 0;
    auto start_symbol = [&] {
        if (left_in_block == 0) {
            w.block(block_symbols, literal, position);
            left_in_block = block_symbols;
        }
        --left_in_block;
    };
    while (s.expanded.size() < 700000) {
        start_symbol();
        const auto byte = static_cast<char>(r.next());
        w.literals(std::string(1, byte));
        s.expanded += byte;
    }
    while (s.expanded.size() < 1300000) {
        start_symbol();
        if (r.below(8) == 0) {
            const auto byte = static_cast<char>(r.next());
            w.literals(std::string(1, byte));
            s.expanded += byte;
            continue;
        }
        const int length = 3 + static_cast<int>(r.below(254));
        const int j = r.below(4) == 0 ? static_cast<int>(r.below(17)) : 17 + static_cast<int>(r.below(4));
        const std::uint32_t value = j < 2 ? static_cast<std::uint32_t>(j) : (1u << (j - 1)) + r.below(1u << (j - 1));
        w.match(length, value + 1);
        for (int i = 0; i < length; ++i) {
            const std::size_t produced = s.expanded.size();
            s.expanded += produced > value ? s.expanded[produced - value - 1] : ' ';
        }
    }
    // The last block is cut short: what is left of it is never decoded.
    s.packed = w.bytes();
    return s;
}

}  // namespace zorv_test
