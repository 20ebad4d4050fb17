// An independent reader of the block Huffman layout ("-lh4-" to "-lh7-"),
// most significant bit first, for tests that look into the streams that
// zorv writes: the blocks with their codes and tokens, and for each code
// read where it starts and how long the longest code of its table is.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zorv_test {

struct block_token {
    std::uint16_t code;      // a literal below 256, else 256 + match length - 3
    std::uint16_t position;  // of a match: distance - 1
    bool operator==(const block_token&) const = default;
};

class block_reader {
public:
    template <class Bytes>
    explicit block_reader(const Bytes& data)
        : data_(reinterpret_cast<const std::uint8_t*>(data.data())), size_(data.size()) {}

    unsigned bits(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; ++i) {
            const std::size_t byte = at_ / 8;
            const unsigned bit = byte < size_ ? (data_[byte] >> (7 - at_ % 8)) & 1 : 0;
            v = v << 1 | bit;
            ++at_;
        }
        return v;
    }
    std::size_t position() const { return at_; }
    // The count of the last list read by small_lengths.
    unsigned last_count() const { return last_count_; }

    // A canonical code given by its lengths: codes assigned by length, then
    // symbol.
    struct code {
        std::map<std::pair<int, unsigned>, int> symbols;  // (length, code) -> symbol
        int single = -1;                                  // the one symbol of a count-0 code
        int longest = 0;
    };
    static code canonical(const std::vector<int>& lengths) {
        code c;
        unsigned next = 0;
        for (int l = 1; l <= 16; ++l) {
            for (std::size_t s = 0; s < lengths.size(); ++s)
                if (lengths[s] == l) {
                    c.symbols[{l, next++}] = static_cast<int>(s);
                    c.longest = l;
                }
            next <<= 1;
        }
        return c;
    }
    int decode(const code& c) {
        if (c.single >= 0)
            return c.single;
        codes_read_.push_back({at_, c.longest});
        unsigned v = 0;
        for (int l = 1; l <= 16; ++l) {
            v = v << 1 | bits(1);
            auto it = c.symbols.find({l, v});
            if (it != c.symbols.end())
                return it->second;
        }
        ADD_FAILURE() << "no code matches at bit " << at_;
        return 0;
    }

    std::vector<int> small_lengths(int size, int count_bits, int zero_run_at, code& c) {
        std::vector<int> lengths(static_cast<std::size_t>(size), 0);
        const unsigned count = bits(count_bits);
        last_count_ = count;
        if (count == 0) {
            c.single = static_cast<int>(bits(count_bits));
            return lengths;
        }
        for (unsigned i = 0; i < count;) {
            int l = static_cast<int>(bits(3));
            if (l == 7)
                while (bits(1) == 1)
                    ++l;
            lengths.at(i++) = l;
            if (static_cast<int>(i) == zero_run_at)
                i += bits(2);
        }
        c = canonical(lengths);
        return lengths;
    }

    // The most bits that a code read so far misses of the longest code of
    // its table before the end of the stream's bytes (0 or less when every
    // code has them).
    long shortfall() const {
        long most = -1000;
        for (const auto& [start, longest] : codes_read_)
            most = std::max(most, static_cast<long>(longest) - static_cast<long>(8 * size_ - start));
        return most;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    unsigned last_count_ = 0;
    std::vector<std::pair<std::size_t, int>> codes_read_;
};

struct block {
    unsigned size = 0;
    // The counts of the three lists: of the code-length code, the
    // literal-and-length code and the position code.
    unsigned counts[3] = {};
    std::vector<int> length_code_lengths;
    std::vector<std::pair<int, unsigned>> length_steps;  // code-length symbol, extra bits
    std::vector<int> symbol_lengths;
    int single_symbol = -1;
    std::vector<int> position_lengths;
    int single_position = -1;
    std::vector<block_token> tokens;
};

inline block read_block(block_reader& in, int position_code_size, int position_count_bits) {
    block b;
    b.size = in.bits(16);
    block_reader::code length_code;
    b.length_code_lengths = in.small_lengths(19, 5, 3, length_code);
    b.counts[0] = in.last_count();
    block_reader::code symbol_code;
    const unsigned count = in.bits(9);
    b.counts[1] = count;
    b.symbol_lengths.assign(510, 0);
    if (count == 0) {
        b.single_symbol = static_cast<int>(in.bits(9));
        symbol_code.single = b.single_symbol;
    } else {
        for (unsigned i = 0; i < count;) {
            const int x = in.decode(length_code);
            unsigned extra = 0;
            if (x == 0) {
                i += 1;
            } else if (x == 1) {
                extra = in.bits(4);
                i += extra + 3;
            } else if (x == 2) {
                extra = in.bits(9);
                i += extra + 20;
            } else {
                b.symbol_lengths.at(i++) = x - 2;
            }
            b.length_steps.push_back({x, extra});
        }
        symbol_code = block_reader::canonical(b.symbol_lengths);
    }
    block_reader::code position_code;
    b.position_lengths = in.small_lengths(position_code_size, position_count_bits, -1, position_code);
    b.counts[2] = in.last_count();
    b.single_position = position_code.single;
    for (unsigned i = 0; i < b.size; ++i) {
        const int s = in.decode(symbol_code);
        if (s < 256) {
            b.tokens.push_back({static_cast<std::uint16_t>(s), 0});
            continue;
        }
        const int j = in.decode(position_code);
        const unsigned position = j == 0 ? 0 : (1u << (j - 1)) + in.bits(j - 1);
        b.tokens.push_back({static_cast<std::uint16_t>(s), static_cast<std::uint16_t>(position)});
    }
    return b;
}

// A whole stream of `original` bytes: its blocks, read until they have
// produced that many bytes.
inline std::vector<block> read_stream(block_reader& in, std::uint64_t original, int position_code_size,
                                      int position_count_bits) {
    std::vector<block> blocks;
    std::uint64_t produced = 0;
    while (produced < original) {
        blocks.push_back(read_block(in, position_code_size, position_count_bits));
        if (blocks.back().size == 0)
            break;
        for (const block_token& t : blocks.back().tokens)
            produced += t.code < 256 ? 1 : t.code - 253u;
    }
    return blocks;
}

}  // namespace zorv_test

namespace zorv_test {

// Whether a list of a block was sent with zero lengths after its last
// non-zero one.
inline bool sends_trailing_zeros(const block& b) {
    auto used = [](const std::vector<int>& lengths) {
        unsigned n = 0;
        for (std::size_t i = 0; i < lengths.size(); ++i)
            if (lengths[i] > 0)
                n = static_cast<unsigned>(i + 1);
        return n;
    };
    return (b.counts[0] > 0 && b.counts[0] > used(b.length_code_lengths)) ||
           (b.counts[1] > 0 && b.counts[1] > used(b.symbol_lengths)) ||
           (b.counts[2] > 0 && b.counts[2] > used(b.position_lengths));
}

}  // namespace zorv_test
