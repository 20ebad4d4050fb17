// The block Huffman encoder of "-lh5-" to "-lh7-": tokens are buffered with
// their symbol frequencies, and each full buffer becomes one block with its
// own length-limited canonical codes for literals-and-lengths and positions,
// the code lengths themselves coded with a small code.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "codec/bitio.h"
#include "codec/block_tokens.h"
#include "codec/coders.h"
#include "codec/data_copy.h"
#include "codec/engine_path.h"
#include "codec/huffman_tables.h"
#include "codec/method_table.h"
#include "frontend/diagnostics.h"

namespace zorv::block_huffman {

token_block tokens;

namespace {

constexpr int length_code_symbols = 19;
constexpr int max_code_length = 16;

struct encoder_state {
    int position_code_size;
    int position_count_bits;
    std::array<std::uint16_t, 2 * length_code_symbols - 1> length_code_freq;
};
encoder_state state;

// Work space of build_huffman_code.
struct code_builder {
    int symbol_count;
    std::array<int, literal_symbols + 1> heap;  // slots 1 to heap_size
    int heap_size;
    std::array<int, literal_symbols> leaf_order;
    int leaf_count;
    std::array<int, max_code_length + 1> depth_count;
    const std::uint16_t* freq;
};
code_builder builder;

// Bit length of a position value: 0 for 0, else floor(log2) + 1.
int bit_length(unsigned value) { return std::bit_width(value); }

// Moves node k from slot i down the heap; on equal counts the left child
// is taken.
void sift_down(int i) {
    const auto& freq = builder.freq;
    auto& heap = builder.heap;
    const int k = heap[i];
    for (int j = 2 * i; j <= builder.heap_size; j = 2 * i) {
        if (j < builder.heap_size && freq[heap[j]] > freq[heap[j + 1]])
            ++j;
        if (freq[k] <= freq[heap[j]])
            break;
        heap[i] = heap[j];
        i = j;
    }
    heap[i] = k;
}

// Leaves below the root at each depth, deeper ones counted at the deepest.
void count_depths(int node, int depth) {
    if (node < builder.symbol_count) {
        ++builder.depth_count[depth < max_code_length ? depth : max_code_length];
        return;
    }
    count_depths(tables.tree_left[node], depth + 1);
    count_depths(tables.tree_right[node], depth + 1);
}

// Flattens the depth counts so that no code is longer than 16 bits and the
// codes still fill the code space exactly.
void limit_depths() {
    auto& count = builder.depth_count;
    unsigned sum = 0;
    for (int d = 1; d <= max_code_length; ++d)
        sum += static_cast<unsigned>(count[d]) << (max_code_length - d);
    sum &= 0xFFFF;
    if (sum == 0)
        return;
    count[max_code_length] -= static_cast<int>(sum);
    for (; sum > 0; --sum) {
        for (int d = max_code_length - 1; d > 0; --d) {
            if (count[d] > 0) {
                --count[d];
                count[d + 1] += 2;
                break;
            }
        }
    }
}

void put_code_of(int symbol, const std::uint8_t* lengths, const std::uint16_t* codes) {
    putcode(lengths[symbol], codes[symbol]);
}

void put_symbol(int symbol) {
    put_code_of(symbol, tables.symbol_lengths.data(), tables.symbol_codes.data());
}

void put_small(int symbol) {
    put_code_of(symbol, tables.small_lengths.data(), tables.small_codes.data());
}

// Number of literal-and-length lengths up to the last non-zero one.
int used_symbol_lengths() {
    int n = literal_symbols;
    while (n > 0 && tables.symbol_lengths[n - 1] == 0)
        --n;
    return n;
}

void count_length_codes(int n) {
    state.length_code_freq.fill(0);
    auto& freq = state.length_code_freq;
    for (int i = 0; i < n;) {
        const int length = tables.symbol_lengths[i++];
        if (length > 0) {
            ++freq[length + 2];
            continue;
        }
        int run = 1;
        while (i < n && tables.symbol_lengths[i] == 0) {
            ++i;
            ++run;
        }
        if (run <= 2) {
            freq[0] += static_cast<std::uint16_t>(run);
        } else if (run <= 18) {
            ++freq[1];
        } else if (run == 19) {
            ++freq[0];
            ++freq[1];
        } else {
            ++freq[2];
        }
    }
}

void write_symbol_lengths(int n) {
    put_low_bits(9, static_cast<unsigned>(n));
    for (int i = 0; i < n;) {
        const int length = tables.symbol_lengths[i++];
        if (length > 0) {
            put_small(length + 2);
            continue;
        }
        int run = 1;
        while (i < n && tables.symbol_lengths[i] == 0) {
            ++i;
            ++run;
        }
        if (run <= 2) {
            for (int r = 0; r < run; ++r)
                put_small(0);
        } else if (run <= 18) {
            put_small(1);
            put_low_bits(4, static_cast<unsigned>(run - 3));
        } else if (run == 19) {
            put_small(0);
            put_small(1);
            put_low_bits(4, 15);
        } else {
            put_small(2);
            put_low_bits(9, static_cast<unsigned>(run - 20));
        }
    }
}

// The bits of a block's tokens gathered in a word, a token at a time; its
// whole bytes go out through the member's budget just as putcode's do, so
// the bytes and the point of an overflow are the same. While the gathered
// buffer has a word of room and the budget 7 bytes more, the whole bytes go
// in at once (as a word of which only they count); past that they go one
// at a time through write_packed_byte.
struct token_bit_writer {
    std::uint64_t bits;  // pending bits from bit 63 down, zeros below
    int count;
    std::ptrdiff_t next;        // gathered.count as the writer keeps it
    std::ptrdiff_t word_limit;  // next may be up to this for a word at once
    std::int64_t packed_base;   // bitio.packed_count less next

    static token_bit_writer of_bitio() {
        token_bit_writer out{std::uint64_t{bitio.pending_byte} << 56, 8 - bitio.pending_count, 0, 0, 0};
        out.load_output();
        return out;
    }
    void load_output() {
        next = static_cast<std::ptrdiff_t>(gathered.count);
        packed_base = bitio.packed_count - next;
        const std::int64_t budget_limit = bitio.original_count - 7 - packed_base;
        const auto room_limit = static_cast<std::int64_t>(gathered.buffer.size() - sizeof bits);
        word_limit = static_cast<std::ptrdiff_t>(std::min(budget_limit, room_limit));
    }
    void store_output() const {
        gathered.count = static_cast<std::size_t>(next);
        bitio.packed_count = packed_base + next;
    }
    void store_to_bitio() const {
        store_output();
        bitio.pending_byte = static_cast<std::uint8_t>(bits >> 56);
        bitio.pending_count = static_cast<std::uint8_t>(8 - count);
    }
    // A code left-aligned in 16 bits, as putcode takes it.
    void put(int n, std::uint16_t code) {
        bits |= std::uint64_t{code} << (48 - count);
        count += n;
    }
    void put_low(int n, unsigned value) { put(n, static_cast<std::uint16_t>(value << (16 - n))); }
    // Returns false once the budget is exceeded.
    bool drain() {
        if (next <= word_limit) [[likely]] {
            const std::uint64_t word = std::endian::native == std::endian::big ? bits : __builtin_bswap64(bits);
            std::memcpy(gathered.buffer.data() + next, &word, sizeof word);
            const int whole = count >> 3;
            next += whole;
            bits <<= 8 * whole;
            count &= 7;
            return true;
        }
        store_output();
        for (; count >= 8; count -= 8, bits <<= 8)
            write_packed_byte(static_cast<std::uint8_t>(bits >> 56));
        load_output();
        return !bitio.output_overflow;
    }
};

void write_tokens_fast(unsigned count) {
    const std::uint8_t* buffer = tokens.buffer;
    const std::uint8_t* symbol_lengths = tables.symbol_lengths.data();
    const std::uint16_t* symbol_codes = tables.symbol_codes.data();
    const std::uint8_t* small_lengths = tables.small_lengths.data();
    const std::uint16_t* small_codes = tables.small_codes.data();
    token_bit_writer out = token_bit_writer::of_bitio();
    unsigned at = 0;
    unsigned flags = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (i % 8 == 0)
            flags = buffer[at++];
        else
            flags <<= 1;
        if (flags & 0x80) {
            const unsigned symbol = buffer[at] + 256u;
            out.put(symbol_lengths[symbol], symbol_codes[symbol]);
            const unsigned position = (static_cast<unsigned>(buffer[at + 1]) << 8) | buffer[at + 2];
            at += 3;
            const int k = bit_length(position);
            out.put(small_lengths[k], small_codes[k]);
            if (k >= 2)
                out.put_low(k - 1, position);
        } else {
            const unsigned symbol = buffer[at++];
            out.put(symbol_lengths[symbol], symbol_codes[symbol]);
        }
        if (!out.drain())
            break;
    }
    out.store_to_bitio();
}

void write_tokens(unsigned count) {
    if (!engine_path.straightforward) {
        write_tokens_fast(count);
        return;
    }
    const std::uint8_t* buffer = tokens.buffer;
    unsigned at = 0;
    unsigned flags = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (i % 8 == 0)
            flags = buffer[at++];
        else
            flags <<= 1;
        if (flags & 0x80) {
            put_symbol(buffer[at] + 256);
            const unsigned position = (static_cast<unsigned>(buffer[at + 1]) << 8) | buffer[at + 2];
            at += 3;
            const int k = bit_length(position);
            put_small(k);
            if (k >= 2)
                put_low_bits(k - 1, position);
        } else {
            put_symbol(buffer[at++]);
        }
        if (bitio.output_overflow)
            return;
    }
}

}  // namespace

int build_huffman_code(int n, std::uint16_t* freq, std::uint8_t* lengths, std::uint16_t* codes) {
    builder.symbol_count = n;
    builder.freq = freq;
    builder.heap_size = 0;
    builder.leaf_count = 0;
    std::memset(lengths, 0, static_cast<std::size_t>(n));
    for (int s = 0; s < n; ++s)
        if (freq[s] != 0)
            builder.heap[++builder.heap_size] = s;
    if (builder.heap_size < 2) {
        const int only = builder.heap_size == 0 ? 0 : builder.heap[1];
        codes[only] = 0;
        return only;
    }
    for (int i = builder.heap_size / 2; i >= 1; --i)
        sift_down(i);

    int next_node = n;
    int k;
    do {
        const int i = builder.heap[1];
        if (i < n)
            builder.leaf_order[builder.leaf_count++] = i;
        builder.heap[1] = builder.heap[builder.heap_size--];
        sift_down(1);
        const int j = builder.heap[1];
        if (j < n)
            builder.leaf_order[builder.leaf_count++] = j;
        k = next_node++;
        freq[k] = static_cast<std::uint16_t>(freq[i] + freq[j]);
        builder.heap[1] = k;
        sift_down(1);
        tables.tree_left[k] = static_cast<std::uint16_t>(i);
        tables.tree_right[k] = static_cast<std::uint16_t>(j);
    } while (builder.heap_size > 1);

    builder.depth_count.fill(0);
    count_depths(k, 0);
    limit_depths();

    // The least frequent leaves, taken first from the heap, get the longest
    // codes.
    int leaf = 0;
    for (int d = max_code_length; d > 0; --d)
        for (int c = 0; c < builder.depth_count[d]; ++c)
            lengths[builder.leaf_order[leaf++]] = static_cast<std::uint8_t>(d);

    // Canonical codes, left-aligned: shorter codes first, each length in
    // symbol order, as the decoder's tables assign them.
    std::array<std::uint16_t, max_code_length + 2> start{};
    for (int d = 1; d <= max_code_length; ++d)
        start[d + 1] = static_cast<std::uint16_t>(start[d] + (builder.depth_count[d] << (max_code_length - d)));
    for (int s = 0; s < n; ++s) {
        const int l = lengths[s];
        if (l > 0) {
            codes[s] = start[l];
            start[l] = static_cast<std::uint16_t>(start[l] + (1u << (max_code_length - l)));
        }
    }
    return k;
}

void write_small_lengths(int size, int count_bits, int zero_run_at) {
    const auto& lengths = tables.small_lengths;
    int m = size;
    while (m > 0 && lengths[m - 1] == 0)
        --m;
    put_low_bits(count_bits, static_cast<unsigned>(m));
    for (int i = 0; i < m;) {
        const int l = lengths[i++];
        if (l <= 6)
            put_low_bits(3, static_cast<unsigned>(l));
        else
            put_low_bits(l - 3, (1u << (l - 3)) - 2);  // ones ended by a 0-bit
        if (i == zero_run_at) {
            int z = 0;
            while (z < 3 && lengths[3 + z] == 0)
                ++z;
            put_low_bits(2, static_cast<unsigned>(z));
            i += z;
        }
    }
}

void flush_block() {
    const int root = build_huffman_code(literal_symbols, tokens.symbol_freq.data(), tables.symbol_lengths.data(),
                                        tables.symbol_codes.data());
    const unsigned block_size = tokens.symbol_freq[static_cast<std::size_t>(root)];
    put_low_bits(16, block_size);
    if (root >= literal_symbols) {
        const int n = used_symbol_lengths();
        count_length_codes(n);
        const int t = build_huffman_code(length_code_symbols, state.length_code_freq.data(),
                                         tables.small_lengths.data(), tables.small_codes.data());
        if (t >= length_code_symbols) {
            write_small_lengths(length_code_symbols, 5, 3);
        } else {
            put_low_bits(5, 0);
            put_low_bits(5, static_cast<unsigned>(t));
        }
        write_symbol_lengths(n);
    } else {
        // One symbol only: it is given as the code's value and takes no bits.
        put_low_bits(5, 0);
        put_low_bits(5, 0);
        put_low_bits(9, 0);
        put_low_bits(9, static_cast<unsigned>(root));
    }

    const int size = state.position_code_size;
    const int p =
        build_huffman_code(size, tokens.position_freq.data(), tables.small_lengths.data(), tables.small_codes.data());
    if (p < size) {
        put_low_bits(state.position_count_bits, 0);
        put_low_bits(state.position_count_bits, static_cast<unsigned>(p));
    } else {
        write_small_lengths(size, state.position_count_bits, -1);
    }

    write_tokens(block_size);
    if (bitio.output_overflow)
        return;
    std::fill_n(tokens.symbol_freq.begin(), literal_symbols, 0);
    std::fill_n(tokens.position_freq.begin(), size, 0);
}

void emit_token(std::uint16_t code, std::uint16_t position) { add_token(code, position); }

void start_encoding() {
    const position_code_shape shape = position_code_of_dictionary();
    state.position_code_size = shape.size;
    state.position_count_bits = shape.count_bits;
    std::fill_n(tokens.symbol_freq.begin(), literal_symbols, 0);
    tokens.position_freq.fill(0);
    tokens.flag_mask = 0;
    tokens.position = 0;
    start_bit_writer();
    reset_text_state();
    tokens.buffer[0] = 0;
}

void finish_encoding() {
    if (bitio.output_overflow)
        return;
    flush_block();
    put_low_bits(7, 0);
}

void allocate_token_buffer() {
    std::uint32_t size = 32768;
    for (;;) {
        tokens.buffer = static_cast<std::uint8_t*>(std::malloc(size));
        if (tokens.buffer != nullptr)
            break;
        if (size <= 4559)
            report_fatal("Not enough memory");
        size = size / 10 * 9;
    }
    tokens.buffer_size = size;
}

}  // namespace zorv::block_huffman
