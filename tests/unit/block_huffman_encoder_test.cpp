// The block Huffman encoder: code construction, the length coding and the
// block layout, checked against a small independent block reader.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/bitio.h"
#include "codec/coders.h"
#include "codec/context.h"
#include "codec/huffman_tables.h"
#include "codec/method_table.h"

namespace zorv {
namespace {

using bytes = std::vector<std::uint8_t>;

// "0101..." to bytes, padded with zero bits.
bytes from_bits(const std::string& bits) {
    // The length rounds up to whole bytes: 52 bits give 7 bytes, and an empty string gives none.
    bytes out((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1')
            out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    return out;
}

// Writes exactly n digits, highest bit first, so bits_of(2, 16) is fourteen zeros and then "10".
// Bits of value above the lowest n are dropped.
std::string bits_of(unsigned value, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i)
        s += (value >> i) & 1 ? '1' : '0';
    return s;
}

// What the context's bit writer emits, in a temporary file.
struct output_capture {
    // A reference, so the context must outlive the capture. Declaring the capture after the
    // context makes it go first.
    encoder_context& context;
    std::FILE* file = std::tmpfile();
    explicit output_capture(encoder_context& c) : context(c) {
        context.bitio.coder_output = file;
        // A limit of 2^40 bytes, far beyond what these tests write. The packed count restarts at
        // zero with each capture, so one context can serve several captures in turn.
        context.bitio.original_count = std::int64_t{1} << 40;
        context.bitio.packed_count = 0;
        context.bitio.output_overflow = false;
    }
    // Closing the file also removes it. The context still points to it, so a new capture must be
    // set up before more is written through that context.
    ~output_capture() { std::fclose(file); }
    bytes contents() const {
        // Order matters here: bytes still buffered by the bit writer, then by the C library, must
        // reach the file before ftell can give its full size. The rewind is also what allows
        // reading after writing on the same stream.
        flush_bit_writer(context);
        std::fflush(file);
        bytes out(static_cast<std::size_t>(std::ftell(file)));
        std::rewind(file);
        EXPECT_EQ(std::fread(out.data(), 1, out.size(), file), out.size());
        return out;
    }
};

// A code below 256 is a literal, with position 0 in these tests. A code from 256 up is a match,
// and only then is the position written to the stream. The comparison lets whole token lists be
// checked with one EXPECT_EQ.
struct token {
    std::uint16_t code;
    std::uint16_t position;
    bool operator==(const token&) const = default;
};

// Codes one member of the given tokens with the block coder of method, with
// a fresh encoder context.
bytes encode_tokens(int method, const std::vector<token>& tokens) {
    encoder_context_ptr context = create_encoder_context();
    setup_encoder(*context, method);
    // The capture has to be in place before coding starts, because it sets the output file and
    // counts that the bit writer uses.
    output_capture out(*context);
    block_huffman::start_encoding(*context);
    for (const auto& t : tokens)
        block_huffman::emit_token(*context, t.code, t.position);
    block_huffman::finish_encoding(*context);
    return out.contents();
}

// An independent reader of the block layout, most significant bit first.
class block_reader {
public:
    // Keeps a reference to the data, so the bytes must be held in a variable that lives as long as
    // the reader.
    explicit block_reader(const bytes& data) : data_(data) {}

    // Reading zero bits returns 0 and moves nothing, which read_block relies on for position
    // symbol 1. Past the end the bits read as 0 but the position still advances, so the size
    // checks at the end of the tests catch a stream that is too short.
    unsigned bits(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; ++i) {
            const std::size_t byte = at_ / 8;
            const unsigned bit = byte < data_.size() ? (data_[byte] >> (7 - at_ % 8)) & 1 : 0;
            v = v << 1 | bit;
            ++at_;
        }
        return v;
    }
    std::size_t position() const { return at_; }

    // A canonical code given by its lengths: codes assigned by length, then
    // symbol.
    struct code {
        // The length is part of the key because equal values of different lengths are different
        // codes: 0 and 00 both have the value 0.
        std::map<std::pair<int, unsigned>, int> symbols;  // (length, code) -> symbol
        int single = -1;                                  // the one symbol of a count-0 code
    };
    // Lengths 3, 3, 2, 1 give symbol 3 the code 0, symbol 2 the code 10, and symbols 0 and 1 the
    // codes 110 and 111. Length 0 marks an unused symbol, which gets no entry.
    static code canonical(const std::vector<int>& lengths) {
        code c;
        unsigned next = 0;
        for (int l = 1; l <= 16; ++l) {
            for (std::size_t s = 0; s < lengths.size(); ++s)
                if (lengths[s] == l)
                    c.symbols[{l, next++}] = static_cast<int>(s);
            // Going one bit longer doubles the next free code: after code 0 of one bit, next is 1
            // and becomes 10 in two bits.
            next <<= 1;
        }
        return c;
    }
    // Adds one bit at a time until length and value match an entry. No code is the start of
    // another, so the first match is the right one. A single-symbol code returns at once and takes
    // no bits.
    int decode(const code& c) {
        if (c.single >= 0)
            return c.single;
        unsigned v = 0;
        for (int l = 1; l <= 16; ++l) {
            v = v << 1 | bits(1);
            auto it = c.symbols.find({l, v});
            if (it != c.symbols.end())
                return it->second;
        }
        // Reached when 16 bits match nothing, as with an incomplete code or a reader out of step.
        // The failure is recorded and 0 returned so that the caller can go on.
        ADD_FAILURE() << "no code matches at bit " << at_;
        return 0;
    }

    // Reads the lengths of a small code and builds the code in c. The count covers symbols up to
    // the last used one; those after it keep length 0. A zero_run_at of -1 never equals i, so no
    // zero run is read.
    std::vector<int> small_lengths(int size, int count_bits, int zero_run_at, code& c) {
        std::vector<int> lengths(static_cast<std::size_t>(size), 0);
        const unsigned count = bits(count_bits);
        if (count == 0) {
            // A count of 0 means that a single symbol follows in the same number of bits. The
            // returned lengths stay all zero, and c.single alone tells which symbol it is.
            c.single = static_cast<int>(bits(count_bits));
            return lengths;
        }
        for (unsigned i = 0; i < count;) {
            int l = static_cast<int>(bits(3));
            // Three bits hold 0 to 6 directly. From 7 on, each further 1-bit adds one and a 0-bit
            // closes, so 7 is 1110 and 8 is 11110. The loop test also consumes the closing bit.
            if (l == 7)
                while (bits(1) == 1)
                    ++l;
            // The at() call throws if the stream gives more lengths than the code has symbols,
            // rather than writing past the list.
            lengths.at(i++) = l;
            // Tested after the increment, so with 3 the two-bit run comes right after the third
            // length. It skips 0 to 3 symbols, whose lengths are already 0.
            if (static_cast<int>(i) == zero_run_at)
                i += bits(2);
        }
        c = canonical(lengths);
        return lengths;
    }

private:
    const bytes& data_;
    std::size_t at_ = 0;
};

struct block {
    unsigned size = 0;
    std::vector<int> length_code_lengths;
    // The extra bits are kept as read, before the base of 3 or 20 is added, so a test can check
    // which of several possible codings of a zero run was chosen.
    std::vector<std::pair<int, unsigned>> length_steps;  // code-length symbol, extra bits
    std::vector<int> symbol_lengths;
    int single_symbol = -1;
    std::vector<int> position_lengths;
    int single_position = -1;
    std::vector<token> tokens;
};

// Reads one block from the reader's current bit: size, code-length code, literal-and-length code,
// position code, then the tokens. Blocks follow each other without byte alignment, so calling it
// again on the same reader gives the next block.
block read_block(block_reader& in, int position_code_size, int position_count_bits) {
    block b;
    b.size = in.bits(16);
    block_reader::code length_code;
    b.length_code_lengths = in.small_lengths(19, 5, 3, length_code);
    block_reader::code symbol_code;
    const unsigned count = in.bits(9);
    // 256 literals and 254 match codes, 256 to 509.
    b.symbol_lengths.assign(510, 0);
    if (count == 0) {
        b.single_symbol = static_cast<int>(in.bits(9));
        symbol_code.single = b.single_symbol;
    } else {
        for (unsigned i = 0; i < count;) {
            const int x = in.decode(length_code);
            unsigned extra = 0;
            // Symbol 0 is one unused symbol, 1 a run of 3 to 18, and 2 a run of 20 or more. A run
            // of 19 fits neither range and takes two steps.
            if (x == 0) {
                i += 1;
            } else if (x == 1) {
                extra = in.bits(4);
                i += extra + 3;
            } else if (x == 2) {
                extra = in.bits(9);
                i += extra + 20;
            } else {
                // Symbols 0 to 2 are taken by the zero runs, so real lengths are shifted by two: 3
                // means length 1 and 18 means length 16.
                b.symbol_lengths.at(i++) = x - 2;
            }
            b.length_steps.push_back({x, extra});
        }
        symbol_code = block_reader::canonical(b.symbol_lengths);
    }
    block_reader::code position_code;
    b.position_lengths = in.small_lengths(position_code_size, position_count_bits, -1, position_code);
    b.single_position = position_code.single;
    for (unsigned i = 0; i < b.size; ++i) {
        const int s = in.decode(symbol_code);
        if (s < 256) {
            b.tokens.push_back({static_cast<std::uint16_t>(s), 0});
            continue;
        }
        const int j = in.decode(position_code);
        // The position symbol j is the bit length of the position. Its top bit is implied, and the
        // j - 1 bits below it follow: position 5 has j = 3 and is 4 plus the two bits 01. Zero is
        // handled apart because it has no top bit.
        const unsigned position = j == 0 ? 0 : (1u << (j - 1)) + in.bits(j - 1);
        b.tokens.push_back({static_cast<std::uint16_t>(s), static_cast<std::uint16_t>(position)});
    }
    return b;
}

TEST(build_huffman_code, counts_1_1_2_4_give_lengths_3_3_2_1) {
    // The list has 2n - 1 entries, here 7: four symbol counts and room for the three inner nodes.
    // Joining 1 + 1, 2 + 2 and 4 + 4 leaves the root in entry 6 with the total of 8.
    std::vector<std::uint16_t> freq = {1, 1, 2, 4, 0, 0, 0};
    std::uint8_t lengths[4];
    std::uint16_t codes[4];
    encoder_context_ptr context = create_encoder_context();
    const int root = block_huffman::build_huffman_code(*context, 4, freq.data(), lengths, codes);
    EXPECT_EQ(root, 6);
    EXPECT_EQ(freq[6], 8);
    EXPECT_EQ((std::vector<int>{lengths[0], lengths[1], lengths[2], lengths[3]}), (std::vector<int>{3, 3, 2, 1}));
    // Codes are aligned to the top of 16 bits: 0xC000 is 110, 0xE000 is 111, 0x8000 is 10 and
    // 0x0000 is 0.
    EXPECT_EQ((std::vector<int>{codes[0], codes[1], codes[2], codes[3]}),
              (std::vector<int>{0xC000, 0xE000, 0x8000, 0x0000}));
}

TEST(build_huffman_code, fewer_than_two_symbols_give_no_tree) {
    std::vector<std::uint16_t> freq(27, 0);
    std::uint8_t lengths[14];
    std::uint16_t codes[14];
    encoder_context_ptr context = create_encoder_context();
    EXPECT_EQ(block_huffman::build_huffman_code(*context, 14, freq.data(), lengths, codes), 0);
    freq[9] = 5;
    // A value that cannot be left over by chance, so the check for 0 below proves that the call
    // sets the code of a lone symbol. The return value is then that symbol, not a tree node.
    codes[9] = 0xFFFF;
    EXPECT_EQ(block_huffman::build_huffman_code(*context, 14, freq.data(), lengths, codes), 9);
    EXPECT_EQ(codes[9], 0);
    EXPECT_TRUE(std::all_of(lengths, lengths + 14, [](int l) { return l == 0; }));
}

// Codes no longer than 16 bits that fill the code space exactly, assigned
// canonically (by length, then symbol, each code following the previous).
void expect_limited_canonical(int n, const std::vector<std::uint16_t>& counts, const std::uint8_t* lengths,
                              const std::uint16_t* codes) {
    std::vector<int> order;
    for (int s = 0; s < n; ++s) {
        EXPECT_EQ(lengths[s] == 0, counts[s] == 0) << "symbol " << s;
        EXPECT_LE(lengths[s], 16);
        if (lengths[s] > 0)
            order.push_back(s);
    }
    // The sort must be stable: symbols of equal length have to stay in symbol order, which is what
    // canonical codes require.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return lengths[a] < lengths[b]; });
    std::uint32_t next = 0;
    for (int s : order) {
        EXPECT_EQ(codes[s], next) << "symbol " << s;
        // A code of length l covers 2^(16 - l) of the 65536 possible 16-bit values. Lengths 1, 2,
        // 3 and 3 take 32768 + 16384 + 8192 + 8192, which is exactly 65536; a smaller sum would
        // leave a gap. The total needs more than 16 bits to hold.
        next += 1u << (16 - lengths[s]);
    }
    EXPECT_EQ(next, 65536u);
    // A more frequent symbol never has a longer code.
    for (int a : order)
        for (int b : order)
            if (counts[a] > counts[b]) {
                EXPECT_LE(lengths[a], lengths[b]) << a << " " << b;
            }
}

TEST(build_huffman_code, deep_trees_are_limited_to_16_bits) {
    // Fibonacci counts make the optimal tree one level deeper per symbol.
    std::vector<std::uint16_t> fibonacci = {1, 1};
    // With 22 counts an unlimited tree would be 21 levels deep, well past 16. They add up to
    // 46367, which still fits the 16-bit counts; a 23rd would take the total beyond 65535.
    while (fibonacci.size() < 22)
        fibonacci.push_back(static_cast<std::uint16_t>(fibonacci[fibonacci.size() - 1] + fibonacci[fibonacci.size() - 2]));
    // The same spread over the literal-and-length alphabet.
    std::vector<std::uint16_t> wide(510, 0);
    // The last symbol used is 21 * 23 = 483, inside the alphabet of 510.
    for (std::size_t i = 0; i < fibonacci.size(); ++i)
        wide[i * 23] = fibonacci[i];

    encoder_context_ptr context = create_encoder_context();
    decoder_context_ptr decoding = create_decoder_context();
    const huffman_tables& tables = decoding->tables;
    for (const auto& counts : {fibonacci, wide}) {
        const int n = static_cast<int>(counts.size());
        std::vector<std::uint16_t> freq(counts);
        freq.resize(2 * counts.size() - 1);
        std::vector<std::uint8_t> lengths(counts.size());
        std::vector<std::uint16_t> codes(counts.size());
        const int root = block_huffman::build_huffman_code(*context, n, freq.data(), lengths.data(), codes.data());
        EXPECT_GE(root, n);
        // Equal to 16, not just at most 16: this shows that the limit really came into play.
        EXPECT_EQ(*std::max_element(lengths.begin(), lengths.end()), 16);
        expect_limited_canonical(n, counts, lengths.data(), codes.data());

        // The decoder's table builder reads every code back to its symbol.
        std::vector<std::uint16_t> table(4096);
        make_table(*decoding, n, lengths.data(), 12, table.data());
        for (int s = 0; s < n; ++s) {
            if (lengths[static_cast<std::size_t>(s)] == 0)
                continue;
            const unsigned code = codes[static_cast<std::size_t>(s)];
            // The first 12 bits of the code index the table. An entry below n is the symbol
            // itself; a larger one is a tree node, and the remaining four bits, from bit 3 down,
            // choose right for 1 and left for 0. The trees belong to the last make_table call on
            // this context.
            int e = table[code >> 4];
            for (unsigned bit = 1u << 3; e >= n; bit >>= 1)
                e = (code & bit) ? tables.tree_right[static_cast<std::size_t>(e)] : tables.tree_left[static_cast<std::size_t>(e)];
            EXPECT_EQ(e, s);
        }
    }
}

TEST(block_huffman_encoder, two_equal_literals_take_no_bits) {
    // The block has 52 bits, which fill 7 bytes. With the closing seven bits there are 59, and the
    // part beyond the last whole byte is not output.
    const bytes out = encode_tokens(method_lh5, {{'a', 0}, {'a', 0}});
    // Block size 2; code-length code count 0 value 0; literal code count 0
    // value 'a'; position code count 0 value 0; no bits for the tokens; then
    // the final seven zero bits pad the last byte.
    const std::string bits = bits_of(2, 16) + bits_of(0, 5) + bits_of(0, 5) + bits_of(0, 9) + bits_of('a', 9) +
                             bits_of(0, 4) + bits_of(0, 4);
    EXPECT_EQ(out, from_bits(bits));
}

TEST(block_huffman_encoder, zero_runs_of_19_and_20) {
    // Literals 0, 20 and 41 leave a run of 19 unused symbols and one of 20.
    const std::vector<token> tokens = {{0, 0}, {20, 0}, {41, 0}, {41, 0}};
    const bytes out = encode_tokens(method_lh5, tokens);
    block_reader in(out);
    const block b = read_block(in, 14, 4);
    EXPECT_EQ(b.size, 4u);
    // The counts 1, 1 and 2 give lengths 2, 2 and 1, sent as 4, 4 and 3. The run of 19 is a single
    // 0 and then a run of 15 + 3 = 18; the run of 20 is symbol 2 with extra bits 0.
    const std::vector<std::pair<int, unsigned>> steps = {{4, 0}, {0, 0}, {1, 15}, {4, 0}, {2, 0}, {3, 0}};
    EXPECT_EQ(b.length_steps, steps);
    EXPECT_EQ(b.single_position, 0);
    EXPECT_EQ(b.tokens, tokens);
    // Codes 10, 11, 0, 0, then at most seven zero bits of padding.
    EXPECT_EQ(out.size(), (in.position() + 7) / 8);
}

TEST(block_huffman_encoder, position_symbols_and_extra_bits) {
    const std::vector<token> tokens = {{'a', 0}, {256, 0}, {256, 1}, {257, 5}, {300, 5}, {256, 0x1FFF}};
    for (int method : {method_lh5, method_lh6, method_lh7}) {
        SCOPED_TRACE(method);
        // The sizes 16 and 17 need a count of five bits, while 14 fits in four. The reader must be
        // given the right pair for the method, or it loses its place in the stream.
        const int size = method == method_lh5 ? 14 : method == method_lh6 ? 16 : 17;
        const bytes out = encode_tokens(method, tokens);
        block_reader in(out);
        const block b = read_block(in, size, method == method_lh5 ? 4 : 5);
        EXPECT_EQ(b.tokens, tokens);
        // Position symbols are bit lengths: 0 for 0, 1 for 1, 3 for 5, 13 for 0x1FFF.
        std::vector<int> used;
        for (int j = 0; j < size; ++j)
            if (b.position_lengths[static_cast<std::size_t>(j)] > 0)
                used.push_back(j);
        EXPECT_EQ(used, (std::vector<int>{0, 1, 3, 13}));
        EXPECT_EQ(out.size(), (in.position() + 7) / 8);
    }
}

TEST(block_huffman_encoder, write_small_lengths_bits) {
    encoder_context_ptr context = create_encoder_context();
    setup_encoder(*context, method_lh5);
    huffman_tables& tables = context->tables;
    struct case_row {
        std::vector<int> lengths;
        int size, count_bits, zero_run_at;
        std::string bits;
    };
    const std::vector<case_row> cases = {
        // m = 6; lengths 3, 3, 1; two zeros skipped after the third; 7 as 1110.
        {{3, 3, 1, 0, 0, 7}, 19, 5, 3, "00110" "011" "011" "001" "10" "1110"},
        // A zero run count is written even when it is 0.
        {{2, 2, 2, 2}, 19, 5, 3, "00100" "010" "010" "010" "00" "010"},
        // No zero run position; 16 is three ones, nine more and a zero.
        {{1, 0, 16, 16}, 14, 4, -1, "0100" "001" "000" "1111111111110" "1111111111110"},
    };
    for (const auto& c : cases) {
        // The rows share one context, so lengths of a longer earlier row would otherwise remain
        // and change the count, which reaches to the last nonzero length.
        tables.small_lengths.fill(0);
        std::copy(c.lengths.begin(), c.lengths.end(), tables.small_lengths.begin());
        output_capture out(*context);
        start_bit_writer(*context);
        block_huffman::write_small_lengths(*context, c.size, c.count_bits, c.zero_run_at);
        // Seven more bits complete any byte that has been started, without adding another whole
        // one. The first row has 20 bits: 27 with these, still 3 bytes.
        put_low_bits(*context, 7, 0);
        EXPECT_EQ(out.contents(), from_bits(c.bits));
    }
}

TEST(block_huffman_encoder, flushes_when_a_group_would_start_within_24_bytes_of_the_end) {
    encoder_context_ptr context = create_encoder_context();
    setup_encoder(*context, method_lh5);
    output_capture out(*context);
    block_huffman::start_encoding(*context);
    // Groups of eight literals take nine bytes; the group starting at 32751
    // is the first at or past 32744, so token 3639 * 8 + 1 flushes first.
    std::vector<token> tokens;
    // This fills groups 0 to 3638. The last of them starts at 3638 * 9 = 32742, two bytes short of
    // the limit, so nothing may have been written yet.
    for (int i = 0; i < 3639 * 8; ++i) {
        tokens.push_back({static_cast<std::uint16_t>((i * 7) % 256), 0});
        block_huffman::emit_token(*context, tokens.back().code, 0);
    }
    EXPECT_EQ(context->bitio.packed_count, 0);
    // The flush comes before the new token is stored, so the first block holds the 29112 earlier
    // tokens and 'x' is alone in the second.
    block_huffman::emit_token(*context, 'x', 0);
    EXPECT_GT(context->bitio.packed_count, 0);
    block_huffman::finish_encoding(*context);

    const bytes data = out.contents();
    block_reader in(data);
    const block first = read_block(in, 14, 4);
    EXPECT_EQ(first.size, 3639u * 8);
    EXPECT_EQ(first.tokens, tokens);
    const block second = read_block(in, 14, 4);
    EXPECT_EQ(second.tokens, (std::vector<token>{{'x', 0}}));
    EXPECT_EQ(data.size(), (in.position() + 7) / 8);
}

TEST(block_huffman_encoder, random_tokens_read_back) {
    // A fixed seed gives the same tokens on every run. The unsigned arithmetic wraps by design,
    // and the shift drops the low bits, which repeat after short periods in such a generator.
    std::uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int method : {method_lh5, method_lh6, method_lh7}) {
        SCOPED_TRACE(method);
        // The largest positions have bit lengths 13, 15 and 16, which is the last position symbol
        // of each method's code.
        const unsigned mask = method == method_lh5 ? 0x1FFF : method == method_lh6 ? 0x7FFF : 0xFFFF;
        std::vector<token> tokens;
        // More tokens than the 16-bit block size can count, so the stream must hold at least two
        // blocks.
        for (int i = 0; i < 70000; ++i) {
            // Skewed literals and lengths so that some codes get long.
            if (next() % 3 == 0) {
                unsigned length = next() % 254;
                // Each of the two factors is 0 half of the time, so about three quarters of the
                // matches get code 256 and the other lengths become rare.
                length *= next() % 2;
                length *= next() % 2;
                // A random shift spreads the positions over many bit lengths; without it nearly
                // all would be close to the largest.
                const unsigned shift = next() % 16;
                tokens.push_back({static_cast<std::uint16_t>(256 + length),
                                  static_cast<std::uint16_t>((next() >> shift) & mask)});
            } else {
                const unsigned shift = next() % 8;
                tokens.push_back({static_cast<std::uint16_t>((next() % 256) >> shift), 0});
            }
        }
        const bytes data = encode_tokens(method, tokens);
        block_reader in(data);
        std::vector<token> back;
        while (back.size() < tokens.size()) {
            const block b = read_block(in, method == method_lh5 ? 14 : method == method_lh6 ? 16 : 17,
                                       method == method_lh5 ? 4 : 5);
            // A block of size 0 would add nothing and the loop would not end, and past the end of
            // the data the size does read as 0. The assertion leaves the test instead.
            ASSERT_GT(b.size, 0u);
            back.insert(back.end(), b.tokens.begin(), b.tokens.end());
        }
        EXPECT_EQ(back, tokens);
        EXPECT_EQ(data.size(), (in.position() + 7) / 8);
    }
}

// block_bits gives the bits that a block of the same counts takes when it
// is written, for blocks of one symbol, of literals only and of random
// tokens at every method.
TEST(block_huffman_encoder, block_bits_are_what_the_block_takes) {
    std::uint32_t seed = 777;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int method : {method_lh5, method_lh6, method_lh7}) {
        const unsigned mask = method == method_lh5 ? 0x1FFF : method == method_lh6 ? 0x7FFF : 0xFFFF;
        std::vector<token> random_tokens;
        // The counts given to block_bits cover the whole token list, so the list has to stay in
        // one block; a flush partway would leave only the rest for end_block.
        for (int i = 0; i < 6000; ++i) {
            if (next() % 4 == 0)
                random_tokens.push_back({static_cast<std::uint16_t>(256 + next() % 40),
                                         static_cast<std::uint16_t>((next() >> (next() % 16)) & mask)});
            else
                random_tokens.push_back({static_cast<std::uint16_t>(next() % 90), 0});
        }
        // The third case uses one position symbol for all its matches, since 5 has bit length 3,
        // and so covers a position code that takes no bits.
        const std::vector<std::vector<token>> cases = {
            {{'x', 0}, {'x', 0}},
            {{'a', 0}, {'b', 0}, {'a', 0}, {'c', 0}},
            {{300, 5}, {300, 5}, {301, 5}},
            random_tokens,
        };
        for (const auto& tokens : cases) {
            SCOPED_TRACE(testing::Message() << "method " << method << ", " << tokens.size() << " tokens");
            encoder_context_ptr context = create_encoder_context();
            setup_encoder(*context, method);
            output_capture out(*context);
            block_huffman::start_encoding(*context);
            std::vector<std::uint32_t> symbols(literal_symbols, 0);
            std::vector<std::uint32_t> positions(block_huffman::largest_position_code, 0);
            for (const auto& t : tokens) {
                block_huffman::emit_token(*context, t.code, t.position);
                ++symbols[t.code];
                // Literals have no position and must not be counted here. The index is the same
                // bit length that read_block decodes: 0 for position 0, 3 for position 5.
                if (t.code >= 256)
                    ++positions[static_cast<std::size_t>(std::bit_width(unsigned{t.position}))];
            }
            const std::int64_t expected = block_huffman::block_bits(*context, symbols.data(), positions.data());
            // The block is ended without finishing the stream, because finish_encoding adds seven
            // padding bits that block_bits does not count.
            block_huffman::end_block(*context);
            const bit_stream& bitio = context->bitio;
            // Whole bytes times 8, plus the bits used in the current byte, where pending_count is
            // the number still free. The 52 bits of the first case with method_lh5 are 6 bytes and
            // 4 free bits: 48 + 8 - 4.
            EXPECT_EQ(bitio.packed_count * 8 + 8 - bitio.pending_count, expected);
        }
    }
}

}  // namespace
}  // namespace zorv
