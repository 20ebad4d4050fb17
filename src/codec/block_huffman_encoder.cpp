// The block Huffman encoder of "-lh5-" to "-lh7-": tokens are buffered with
// their symbol frequencies, and each full buffer becomes one block with its
// own length-limited canonical codes for literals-and-lengths and positions,
// the code lengths themselves coded with a small code.
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "codec/bitio.h"
#include "codec/block_tokens.h"
#include "codec/coders.h"
#include "codec/context.h"
#include "codec/data_copy.h"
#include "codec/huffman_tables.h"
#include "codec/method_table.h"

namespace zorv::block_huffman {

namespace {

// Bit length of a position value: 0 for 0, else floor(log2) + 1.
int bit_length(unsigned value) { return std::bit_width(value); }

// Moves node k from slot i down the heap; on equal counts the left child
// is taken.
void sift_down(code_builder& builder, int i) {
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
void count_depths(encoder_context& context, int node, int depth) {
    code_builder& builder = context.builder;
    if (node < builder.symbol_count) {
        ++builder.depth_count[depth < max_code_length ? depth : max_code_length];
        return;
    }
    count_depths(context, context.tables.tree_left[node], depth + 1);
    count_depths(context, context.tables.tree_right[node], depth + 1);
}

// Flattens the depth counts so that no code is longer than 16 bits and the
// codes still fill the code space exactly.
void limit_depths(code_builder& builder) {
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

void put_code_of(encoder_context& context, int symbol, const std::uint8_t* lengths, const std::uint16_t* codes) {
    putcode(context, lengths[symbol], codes[symbol]);
}

void put_symbol(encoder_context& context, int symbol) {
    put_code_of(context, symbol, context.tables.symbol_lengths.data(), context.tables.symbol_codes.data());
}

void put_small(encoder_context& context, int symbol) {
    put_code_of(context, symbol, context.tables.small_lengths.data(), context.tables.small_codes.data());
}

// Number of literal-and-length lengths up to the last non-zero one.
int used_symbol_lengths(const std::uint8_t* lengths) {
    int n = literal_symbols;
    while (n > 0 && lengths[n - 1] == 0)
        --n;
    return n;
}

// The counts of the code-length code's symbols that code the first n
// literal-and-length lengths.
void count_length_codes(const std::uint8_t* lengths, int n,
                        std::array<std::uint16_t, 2 * length_code_symbols - 1>& freq) {
    freq.fill(0);
    for (int i = 0; i < n;) {
        const int length = lengths[i++];
        if (length > 0) {
            ++freq[length + 2];
            continue;
        }
        int run = 1;
        while (i < n && lengths[i] == 0) {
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

void write_symbol_lengths(encoder_context& context, int n) {
    const huffman_tables& tables = context.tables;
    put_low_bits(context, 9, static_cast<unsigned>(n));
    for (int i = 0; i < n;) {
        const int length = tables.symbol_lengths[i++];
        if (length > 0) {
            put_small(context, length + 2);
            continue;
        }
        int run = 1;
        while (i < n && tables.symbol_lengths[i] == 0) {
            ++i;
            ++run;
        }
        if (run <= 2) {
            for (int r = 0; r < run; ++r)
                put_small(context, 0);
        } else if (run <= 18) {
            put_small(context, 1);
            put_low_bits(context, 4, static_cast<unsigned>(run - 3));
        } else if (run == 19) {
            put_small(context, 0);
            put_small(context, 1);
            put_low_bits(context, 4, 15);
        } else {
            put_small(context, 2);
            put_low_bits(context, 9, static_cast<unsigned>(run - 20));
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
    encoder_context& context;
    std::uint64_t bits;  // pending bits from bit 63 down, zeros below
    int count;
    std::ptrdiff_t next;        // gathered.count as the writer keeps it
    std::ptrdiff_t word_limit;  // next may be up to this for a word at once
    std::int64_t packed_base;   // bitio.packed_count less next

    std::uint8_t* gathered_bytes;  // the gathered output's buffer

    static token_bit_writer of_bitio(encoder_context& context) {
        const bit_stream& bitio = context.bitio;
        token_bit_writer out{context, std::uint64_t{bitio.pending_byte} << 56, 8 - bitio.pending_count, 0, 0, 0,
                             context.gathered.buffer.data()};
        out.load_output();
        return out;
    }
    void load_output() {
        const bit_stream& bitio = context.bitio;
        const gathered_output& gathered = context.gathered;
        next = static_cast<std::ptrdiff_t>(gathered.count);
        packed_base = bitio.packed_count - next;
        const std::int64_t budget_limit = bitio.original_count - 7 - packed_base;
        const auto room_limit = static_cast<std::int64_t>(gathered.buffer.size() - sizeof bits);
        word_limit = static_cast<std::ptrdiff_t>(std::min(budget_limit, room_limit));
    }
    void store_output() const {
        context.gathered.count = static_cast<std::size_t>(next);
        context.bitio.packed_count = packed_base + next;
    }
    void store_to_bitio() const {
        store_output();
        context.bitio.pending_byte = static_cast<std::uint8_t>(bits >> 56);
        context.bitio.pending_count = static_cast<std::uint8_t>(8 - count);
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
            std::memcpy(gathered_bytes + next, &word, sizeof word);
            const int whole = count >> 3;
            next += whole;
            bits <<= 8 * whole;
            count &= 7;
            return true;
        }
        store_output();
        for (; count >= 8; count -= 8, bits <<= 8)
            write_packed_byte(context, static_cast<std::uint8_t>(bits >> 56));
        load_output();
        return !context.bitio.output_overflow;
    }
};

void write_tokens_fast(encoder_context& context, unsigned count) {
    const huffman_tables& tables = context.tables;
    const std::uint8_t* buffer = context.tokens.buffer;
    const std::uint8_t* symbol_lengths = tables.symbol_lengths.data();
    const std::uint16_t* symbol_codes = tables.symbol_codes.data();
    const std::uint8_t* small_lengths = tables.small_lengths.data();
    const std::uint16_t* small_codes = tables.small_codes.data();
    token_bit_writer out = token_bit_writer::of_bitio(context);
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

void write_tokens(encoder_context& context, unsigned count) {
    if (!context.straightforward()) {
        write_tokens_fast(context, count);
        return;
    }
    const std::uint8_t* buffer = context.tokens.buffer;
    unsigned at = 0;
    unsigned flags = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (i % 8 == 0)
            flags = buffer[at++];
        else
            flags <<= 1;
        if (flags & 0x80) {
            put_symbol(context, buffer[at] + 256);
            const unsigned position = (static_cast<unsigned>(buffer[at + 1]) << 8) | buffer[at + 2];
            at += 3;
            const int k = bit_length(position);
            put_small(context, k);
            if (k >= 2)
                put_low_bits(context, k - 1, position);
        } else {
            put_symbol(context, buffer[at++]);
        }
        if (context.bitio.output_overflow)
            return;
    }
}

}  // namespace

int build_huffman_code(encoder_context& context, int n, std::uint16_t* freq, std::uint8_t* lengths,
                       std::uint16_t* codes) {
    code_builder& builder = context.builder;
    huffman_tables& tables = context.tables;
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
        sift_down(builder, i);

    int next_node = n;
    int k;
    do {
        const int i = builder.heap[1];
        if (i < n)
            builder.leaf_order[builder.leaf_count++] = i;
        builder.heap[1] = builder.heap[builder.heap_size--];
        sift_down(builder, 1);
        const int j = builder.heap[1];
        if (j < n)
            builder.leaf_order[builder.leaf_count++] = j;
        k = next_node++;
        freq[k] = static_cast<std::uint16_t>(freq[i] + freq[j]);
        builder.heap[1] = k;
        sift_down(builder, 1);
        tables.tree_left[k] = static_cast<std::uint16_t>(i);
        tables.tree_right[k] = static_cast<std::uint16_t>(j);
    } while (builder.heap_size > 1);

    builder.depth_count.fill(0);
    count_depths(context, k, 0);
    limit_depths(builder);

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

void write_small_lengths(encoder_context& context, int size, int count_bits, int zero_run_at, int extra_zeros) {
    const auto& lengths = context.tables.small_lengths;
    int m = size;
    while (m > 0 && lengths[m - 1] == 0)
        --m;
    m += extra_zeros;
    put_low_bits(context, count_bits, static_cast<unsigned>(m));
    for (int i = 0; i < m;) {
        const int l = lengths[i++];
        if (l <= 6)
            put_low_bits(context, 3, static_cast<unsigned>(l));
        else
            put_low_bits(context, l - 3, (1u << (l - 3)) - 2);  // ones ended by a 0-bit
        if (i == zero_run_at) {
            int z = 0;
            while (z < 3 && lengths[3 + z] == 0)
                ++z;
            put_low_bits(context, 2, static_cast<unsigned>(z));
            i += z;
        }
    }
}

namespace {

// The codes of a block, built from its counts: the literal-and-length code
// in symbol_lengths and symbol_codes, the code-length code in small_lengths
// and small_codes, and the position code here until the lengths before it
// are written.
struct block_codes {
    int root;               // of the literal-and-length code: below literal_symbols for one symbol only
    unsigned size;          // the block's tokens
    int used_lengths;       // literal-and-length lengths sent, up to the last non-zero one
    int length_code_root;   // below length_code_symbols for one symbol only
    int position_root;      // below the position code's size for one symbol only
    std::array<std::uint8_t, largest_position_code> position_lengths;
    std::array<std::uint16_t, largest_position_code> position_codes;
};

void build_block_codes(encoder_context& context, block_codes& codes) {
    token_block& tokens = context.tokens;
    huffman_tables& tables = context.tables;
    codes.root = build_huffman_code(context, literal_symbols, tokens.symbol_freq.data(), tables.symbol_lengths.data(),
                                    tables.symbol_codes.data());
    codes.size = tokens.symbol_freq[static_cast<std::size_t>(codes.root)];
    codes.used_lengths = 0;
    codes.length_code_root = 0;
    if (codes.root >= literal_symbols) {
        codes.used_lengths = used_symbol_lengths(tables.symbol_lengths.data());
        count_length_codes(tables.symbol_lengths.data(), codes.used_lengths, context.block.length_code_freq);
        codes.length_code_root = build_huffman_code(context, length_code_symbols,
                                                    context.block.length_code_freq.data(),
                                                    tables.small_lengths.data(), tables.small_codes.data());
    }
    codes.position_root = build_huffman_code(context, context.block.position_code_size, tokens.position_freq.data(),
                                             codes.position_lengths.data(), codes.position_codes.data());
}

// Zero lengths added to the lists of a block, which the decoder reads to the
// same codes; the stream's last block may need them (see last_block_form).
struct added_zeros {
    int length_code = 0;  // after the code-length code's last non-zero length
    int symbol = 0;       // after the literal-and-length code's
    int position = 0;     // after the position code's
};

void write_block(encoder_context& context, const block_codes& codes, const added_zeros& zeros = {}) {
    token_block& tokens = context.tokens;
    huffman_tables& tables = context.tables;
    const encoder_state& state = context.block;
    put_low_bits(context, 16, codes.size);
    if (codes.root >= literal_symbols) {
        if (codes.length_code_root >= length_code_symbols) {
            write_small_lengths(context, length_code_symbols, 5, 3, zeros.length_code);
        } else {
            put_low_bits(context, 5, 0);
            put_low_bits(context, 5, static_cast<unsigned>(codes.length_code_root));
        }
        write_symbol_lengths(context, codes.used_lengths + zeros.symbol);
    } else {
        // One symbol only: it is given as the code's value and takes no bits.
        put_low_bits(context, 5, 0);
        put_low_bits(context, 5, 0);
        put_low_bits(context, 9, 0);
        put_low_bits(context, 9, static_cast<unsigned>(codes.root));
    }

    const int size = state.position_code_size;
    std::copy_n(codes.position_lengths.begin(), size, tables.small_lengths.begin());
    std::copy_n(codes.position_codes.begin(), size, tables.small_codes.begin());
    if (codes.position_root < size) {
        put_low_bits(context, state.position_count_bits, 0);
        put_low_bits(context, state.position_count_bits, static_cast<unsigned>(codes.position_root));
    } else {
        write_small_lengths(context, size, state.position_count_bits, -1, zeros.position);
    }

    write_tokens(context, codes.size);
    if (context.bitio.output_overflow)
        return;
    std::fill_n(tokens.symbol_freq.begin(), literal_symbols, 0);
    std::fill_n(tokens.position_freq.begin(), size, 0);
}

// The bits that write_small_lengths sends for a list, with extra zeros.
int small_list_bits(const std::uint8_t* lengths, int size, int count_bits, int zero_run_at, int extra_zeros) {
    int m = size;
    while (m > 0 && lengths[m - 1] == 0)
        --m;
    int bits = count_bits + 3 * extra_zeros;
    for (int i = 0; i < m;) {
        const int l = lengths[i++];
        bits += l <= 6 ? 3 : l - 3;
        if (i == zero_run_at) {
            int z = 0;
            while (z < 3 && lengths[3 + z] == 0)
                ++z;
            bits += 2;
            i += z;
        }
    }
    return bits;
}

int longest(const std::uint8_t* lengths, int n) { return *std::max_element(lengths, lengths + n); }

int extra_bits(int position_symbol) { return position_symbol >= 2 ? position_symbol - 1 : 0; }

// The canonical codes of a length list, as build_huffman_code assigns them.
void assign_codes(const std::uint8_t* lengths, int n, std::uint16_t* codes) {
    std::array<int, max_code_length + 1> count{};
    for (int s = 0; s < n; ++s)
        ++count[lengths[s]];
    std::array<std::uint16_t, max_code_length + 2> start{};
    for (int d = 1; d <= max_code_length; ++d)
        start[d + 1] = static_cast<std::uint16_t>(start[d] + (count[d] << (max_code_length - d)));
    for (int s = 0; s < n; ++s) {
        const int l = lengths[s];
        if (l > 0) {
            codes[s] = start[l];
            start[l] = static_cast<std::uint16_t>(start[l] + (1u << (max_code_length - l)));
        }
    }
}

// The end of a block's tokens.
struct block_tail {
    int last_code = 0;           // the last token's literal-and-length symbol
    unsigned last_position = 0;  // and its position, for a match
    bool has_match = false;
    int match_symbol = 0;      // the position symbol of the last match
    unsigned match_index = 0;  // and its token
    int literal_bits = 0;      // of the literals after the last match
    bool whole = false;        // walked from the block's first token
};

// The tail of the tokens from the group of eight whose flag byte is at
// `at` and whose first token is the block's token `first`.
block_tail tail_from(const encoder_context& context, const block_codes& codes, unsigned at, unsigned first) {
    const std::uint8_t* buffer = context.tokens.buffer;
    const std::uint8_t* symbol_lengths = context.tables.symbol_lengths.data();
    block_tail tail;
    tail.whole = first == 0;
    unsigned flags = 0;
    for (unsigned i = first; i < codes.size; ++i) {
        if (i % 8 == 0)
            flags = buffer[at++];
        else
            flags <<= 1;
        if (flags & 0x80) {
            tail.last_code = buffer[at] + 256;
            tail.last_position = (static_cast<unsigned>(buffer[at + 1]) << 8) | buffer[at + 2];
            at += 3;
            tail.has_match = true;
            tail.match_symbol = bit_length(tail.last_position);
            tail.match_index = i;
            tail.literal_bits = 0;
        } else {
            tail.last_code = buffer[at++];
            tail.literal_bits += symbol_lengths[tail.last_code];
        }
    }
    return tail;
}

// The tail of a block's tokens, from its last group where that holds the
// last match or literals of more bits than any position code after an
// earlier one (which then needs nothing), else from its first token.
block_tail tail_of(const encoder_context& context, const block_codes& codes) {
    const block_tail tail = tail_from(context, codes, context.tokens.flag_position, (codes.size - 1) / 8 * 8);
    if (tail.has_match || tail.literal_bits >= max_code_length)
        return tail;
    return tail_from(context, codes, 0, 0);
}

// How often each literal comes after the token at index `after`.
void count_literals_after(const encoder_context& context, const block_codes& codes, unsigned after,
                          std::array<int, 256>& counts) {
    const std::uint8_t* buffer = context.tokens.buffer;
    counts.fill(0);
    unsigned at = 0;
    unsigned flags = 0;
    for (unsigned i = 0; i < codes.size; ++i) {
        if (i % 8 == 0)
            flags = buffer[at++];
        else
            flags <<= 1;
        if (flags & 0x80) {
            at += 3;
        } else {
            if (i > after)
                ++counts[buffer[at]];
            ++at;
        }
    }
}

// Two symbols of a code exchange their lengths: the list sends the same
// lengths in another order, and the block the same tokens in other bits.
struct length_swap {
    int symbol = -1;  // none when negative
    int other = -1;
};

// The form of a stream's last block. Some readers may take, where a code
// starts, as many bits as the longest code of its table, and fail when the
// stream ends before them (unar: "Attempted to read more data than was
// available"), while the stream's last codes may have fewer bits behind
// them. Those readers take every stream that has, from the start of its
// last literal-and-length code, of its last position code and of its last
// code-length code, at least the longest code of that table before its end;
// most streams do. The others are written in
// one of the block's equivalent forms that does, consuming exactly its
// packed size (a zero byte more would be data that other readers refuse):
// zero lengths added after the last one of the code-length code or of the
// position code (3 bits each), or a run of zero lengths after the last
// literal-and-length length, move the end within the last byte; the last
// token's code may exchange its length with a longer code of its table
// (which then needs fewer bits behind it); the form of fewest bytes is
// taken. Where none does, the last token goes into a block of its own, of
// one-bit codes.
struct last_block_form {
    added_zeros zeros;
    length_swap symbol_swap;
    length_swap position_swap;
    bool token_apart = false;
};

// A form that costs more bits than this takes the block apart instead,
// which costs about as much.
constexpr int most_added_bits = 64;

last_block_form plan_last_block(const encoder_context& context, const block_codes& codes) {
    const huffman_tables& tables = context.tables;
    const token_block& tokens = context.tokens;
    const encoder_state& state = context.block;
    const int size = state.position_code_size;
    const bool lengths_sent = codes.root >= literal_symbols;
    const bool length_code_sent = lengths_sent && codes.length_code_root >= length_code_symbols;
    const bool position_code_sent = codes.position_root >= size;
    const std::uint8_t* length_code = tables.small_lengths.data();
    const std::uint8_t* symbol_lengths = tables.symbol_lengths.data();
    const std::uint8_t* position_lengths = codes.position_lengths.data();
    const auto& symbol_freq = tokens.symbol_freq;
    const auto& position_freq = tokens.position_freq;

    int token_bits = 0;
    for (int s = 0; s < literal_symbols; ++s)
        token_bits += symbol_freq[static_cast<std::size_t>(s)] * symbol_lengths[s];
    for (int k = 0; k < size; ++k)
        token_bits += position_freq[static_cast<std::size_t>(k)] * (position_lengths[k] + extra_bits(k));

    // The bits before the position code's list, as the block is sent now.
    int front_bits = 16 + 28;
    if (lengths_sent) {
        const auto& runs = context.block.length_code_freq;
        front_bits = 16 + (length_code_sent ? small_list_bits(length_code, length_code_symbols, 5, 3, 0) : 10) + 9 +
                     4 * runs[1] + 9 * runs[2];
        for (int x = 0; x < length_code_symbols; ++x)
            front_bits += runs[static_cast<std::size_t>(x)] * length_code[x];
    }
    const int position_list_bits = position_code_sent
                                       ? small_list_bits(position_lengths, size, state.position_count_bits, -1, 0)
                                       : 2 * state.position_count_bits;
    const int end = 8 - context.bitio.pending_count + front_bits + position_list_bits + token_bits;
    auto padding = [](int bits) { return ((8 - bits % 8) % 8 + 8) % 8; };

    block_tail tail = tail_of(context, codes);
    const bool last_is_match = tail.last_code >= 256;
    int symbol_tail = 0;
    int position_tail = 0;
    int longest_position = 0;
    auto take_tail = [&] {
        const int match_length = position_lengths[tail.match_symbol];
        symbol_tail = symbol_lengths[tail.last_code] + (last_is_match ? match_length + extra_bits(tail.match_symbol) : 0);
        position_tail = match_length + extra_bits(tail.match_symbol) + tail.literal_bits;
        longest_position = tail.has_match && position_code_sent ? longest(position_lengths, size) : 0;
    };
    take_tail();
    const int longest_symbol = lengths_sent ? longest(symbol_lengths, literal_symbols) : 0;
    const int longest_length_code = length_code_sent ? longest(length_code, length_code_symbols) : 0;
    // The last code-length code: of the last literal-and-length length
    // (which an exchange of lengths may change), or of a run of zeros added
    // after it (its code and count bits).
    const int last_listed = codes.used_lengths - 1;
    auto last_step = [&](const length_swap& swap) {
        if (!length_code_sent)
            return 0;
        const int listed = swap.symbol == last_listed ? swap.other : swap.other == last_listed ? swap.symbol
                                                                                               : last_listed;
        return int{length_code[symbol_lengths[listed] + 2]};
    };

    // Zero runs that may follow the last literal-and-length length: the
    // zeros, the bits they add and the bits of their last code.
    struct run {
        int zeros, added, step;
    };
    std::array<run, 6> runs{};
    int run_count = 0;
    runs[static_cast<std::size_t>(run_count++)] = {0, 0, 0};  // none: the last length's code
    if (length_code_sent) {
        const int room = literal_symbols - codes.used_lengths;
        const int one = length_code[0], three = length_code[1], twenty = length_code[2];
        if (one > 0 && room >= 1)
            runs[static_cast<std::size_t>(run_count++)] = {1, one, one};
        if (one > 0 && room >= 2)
            runs[static_cast<std::size_t>(run_count++)] = {2, 2 * one, one};
        if (three > 0 && room >= 3)
            runs[static_cast<std::size_t>(run_count++)] = {3, three + 4, three + 4};
        if (one > 0 && three > 0 && room >= 19)
            runs[static_cast<std::size_t>(run_count++)] = {19, one + three + 4, three + 4};
        if (twenty > 0 && room >= 20)
            runs[static_cast<std::size_t>(run_count++)] = {20, twenty + 9, twenty + 9};
    }
    auto room_after = [](const std::uint8_t* lengths, int n) {
        int m = n;
        while (m > 0 && lengths[m - 1] == 0)
            --m;
        return n - m;
    };
    const int list_room = (length_code_sent ? room_after(length_code, length_code_symbols) : 0) +
                          (position_code_sent ? room_after(position_lengths, size) : 0);
    const int position_room = position_code_sent ? room_after(position_lengths, size) : 0;

    // Exchanges that give the last token's codes a longer length: for each
    // longer length, with its most frequent symbol.
    struct swap_choice {
        length_swap swap;
        int lengthened;           // bits more of the last token's code
        int added;                // bits more of the tokens
        int literals_lengthened;  // bits more of the literals after the last match
    };
    auto swaps_of = [](int symbol, const std::uint8_t* lengths, const std::uint16_t* freq, int n, int longest_length,
                       std::array<swap_choice, max_code_length + 1>& choices) {
        int count = 0;
        choices[static_cast<std::size_t>(count++)] = {{}, 0, 0, 0};
        const int own = lengths[symbol];
        for (int l = own + 1; l <= longest_length; ++l) {
            int best = -1;
            for (int s = 0; s < n; ++s)
                if (lengths[s] == l && (best < 0 || freq[s] > freq[best]))
                    best = s;
            if (best >= 0)
                choices[static_cast<std::size_t>(count++)] = {
                    {symbol, best}, l - own, (l - own) * (freq[symbol] - freq[best]), 0};
        }
        return count;
    };
    std::array<swap_choice, max_code_length + 1> symbol_swaps{};
    std::array<swap_choice, max_code_length + 1> position_swaps{};
    int symbol_swap_count = 1;
    int position_swap_count = 1;

    last_block_form best_form;
    int best_added = 0;
    bool found = false;
    auto consider = [&](const swap_choice& symbol_swap, const swap_choice& position_swap) {
        const int swapped = symbol_swap.added + position_swap.added;
        const int symbol_behind = symbol_tail + symbol_swap.lengthened + (last_is_match ? position_swap.lengthened : 0);
        const int position_behind = position_tail + position_swap.lengthened + symbol_swap.literals_lengthened;
        int token_need = std::max(longest_symbol - symbol_behind, longest_position - position_behind);
        for (int zeros = 0; zeros <= list_room; ++zeros) {
            const int position_zeros = std::min(zeros, position_room);
            for (int r = 0; r < run_count; ++r) {
                const run& added_run = runs[static_cast<std::size_t>(r)];
                const int added = swapped + 3 * zeros + added_run.added;
                if (found && (end + added + padding(end + added) >= end + best_added + padding(end + best_added)))
                    continue;
                const int step = added_run.zeros > 0 ? added_run.step : last_step(symbol_swap.swap);
                const int step_behind = step + position_list_bits + 3 * position_zeros + token_bits + swapped;
                const int need = std::max(token_need, longest_length_code - step_behind);
                if (need > padding(end + added))
                    continue;
                found = true;
                best_added = added;
                best_form.zeros = {zeros - position_zeros, added_run.zeros, position_zeros};
                best_form.symbol_swap = symbol_swap.swap;
                best_form.position_swap = position_swap.swap;
            }
        }
    };
    consider({}, {});
    if (found && best_added == 0)
        return best_form;

    // An exchange may shorten the literals after the last match: those are
    // counted from the block's first token.
    if (!tail.whole && !tail.has_match) {
        tail = tail_from(context, codes, 0, 0);
        take_tail();
    }
    if (lengths_sent) {
        symbol_swap_count = swaps_of(tail.last_code, symbol_lengths, symbol_freq.data(), literal_symbols,
                                     longest_symbol, symbol_swaps);
        // A literal after the last match lengthens what the last position
        // code has behind it; the symbol that takes its length, if it is
        // one, shortens it.
        if (!last_is_match && tail.has_match && symbol_swap_count > 1) {
            std::array<int, 256> after{};
            count_literals_after(context, codes, tail.match_index, after);
            for (int i = 1; i < symbol_swap_count; ++i) {
                swap_choice& choice = symbol_swaps[static_cast<std::size_t>(i)];
                const int other = choice.swap.other < 256 ? after[static_cast<std::size_t>(choice.swap.other)] : 0;
                choice.literals_lengthened =
                    choice.lengthened * (after[static_cast<std::size_t>(tail.last_code)] - other);
            }
        }
    }
    if (tail.has_match && position_code_sent)
        position_swap_count = swaps_of(tail.match_symbol, position_lengths, position_freq.data(), size,
                                       longest_position, position_swaps);
    for (int i = 0; i < symbol_swap_count; ++i)
        for (int j = 0; j < position_swap_count; ++j)
            if (i > 0 || j > 0)
                consider(symbol_swaps[static_cast<std::size_t>(i)], position_swaps[static_cast<std::size_t>(j)]);
    best_form.token_apart = !found || best_added > most_added_bits;
    return best_form;
}

void apply_swap(const length_swap& swap, std::uint8_t* lengths, std::uint16_t* codes, int n) {
    if (swap.symbol < 0)
        return;
    std::swap(lengths[swap.symbol], lengths[swap.other]);
    assign_codes(lengths, n, codes);
}

// Writes a block of the one token code (and position) that takes one-bit
// codes: the literal-and-length code has a second symbol that no token
// uses, chosen so that a run of zero lengths comes before them and the
// code-length code has two symbols, which every reader takes.
void write_token_apart(encoder_context& context, int code, unsigned position) {
    token_block& tokens = context.tokens;
    const int other = code == 0 ? 2 : code == literal_symbols - 1 ? code - 1 : code + 1;
    std::fill_n(tokens.symbol_freq.begin(), literal_symbols, 0);
    std::fill_n(tokens.position_freq.begin(), context.block.position_code_size, 0);
    tokens.symbol_freq[static_cast<std::size_t>(code)] = 1;
    tokens.symbol_freq[static_cast<std::size_t>(other)] = 1;
    tokens.buffer[0] = 0;
    tokens.buffer[1] = static_cast<std::uint8_t>(code);
    if (code >= 256) {
        tokens.buffer[0] = 0x80;
        tokens.buffer[2] = static_cast<std::uint8_t>(position >> 8);
        tokens.buffer[3] = static_cast<std::uint8_t>(position);
        ++tokens.position_freq[static_cast<std::size_t>(bit_length(position))];
    }
    block_codes codes;
    build_block_codes(context, codes);
    codes.size = 1;
    write_block(context, codes);
}

// The stream's last block, in a form that the readers take (see
// last_block_form). A last block of codes of one symbol that follows other
// blocks is one that bsdtar may fail ("Bad lzh data", by where earlier
// blocks leave the stream): its last token goes into a block of its own.
void flush_last_block(encoder_context& context) {
    block_codes codes;
    build_block_codes(context, codes);
    const bool one_symbol = codes.root < literal_symbols;
    const bool after_others = context.bitio.packed_count > 0;
    if (codes.size == 0 || (one_symbol && !after_others)) {
        write_block(context, codes);
        return;
    }
    last_block_form form;
    if (one_symbol)
        form.token_apart = true;
    else
        form = plan_last_block(context, codes);
    if (!form.token_apart) {
        apply_swap(form.symbol_swap, context.tables.symbol_lengths.data(), context.tables.symbol_codes.data(),
                   literal_symbols);
        apply_swap(form.position_swap, codes.position_lengths.data(), codes.position_codes.data(),
                   context.block.position_code_size);
        write_block(context, codes, form.zeros);
        return;
    }
    token_block& tokens = context.tokens;
    const block_tail tail = tail_from(context, codes, tokens.flag_position, (codes.size - 1) / 8 * 8);
    if (codes.size > 1) {
        --tokens.symbol_freq[static_cast<std::size_t>(tail.last_code)];
        if (tail.last_code >= 256)
            --tokens.position_freq[static_cast<std::size_t>(bit_length(tail.last_position))];
        flush_block(context);
        if (context.bitio.output_overflow)
            return;
    }
    write_token_apart(context, tail.last_code, tail.last_position);
}

}  // namespace

std::int64_t block_bits(encoder_context& context, const std::uint32_t* symbol_counts,
                        const std::uint32_t* position_counts) {
    std::array<std::uint16_t, 2 * literal_symbols - 1> symbol_freq{};
    std::uint32_t total = 0;
    for (int s = 0; s < literal_symbols; ++s) {
        total += symbol_counts[s];
        symbol_freq[static_cast<std::size_t>(s)] = static_cast<std::uint16_t>(symbol_counts[s]);
    }
    if (total == 0 || total > 0xFFFF)
        return -1;
    const int size = context.block.position_code_size;
    std::array<std::uint16_t, 2 * largest_position_code - 1> position_freq{};
    for (int k = 0; k < size; ++k)
        position_freq[static_cast<std::size_t>(k)] = static_cast<std::uint16_t>(position_counts[k]);

    std::array<std::uint8_t, literal_symbols> lengths;
    std::array<std::uint16_t, literal_symbols> codes;
    std::array<std::uint8_t, length_code_symbols> small_lengths;
    std::array<std::uint16_t, length_code_symbols> small_codes;
    std::int64_t bits = 16;
    const int root = build_huffman_code(context, literal_symbols, symbol_freq.data(), lengths.data(), codes.data());
    if (root >= literal_symbols) {
        const int n = used_symbol_lengths(lengths.data());
        std::array<std::uint16_t, 2 * length_code_symbols - 1> length_code_freq;
        count_length_codes(lengths.data(), n, length_code_freq);
        const std::array<std::uint16_t, 2 * length_code_symbols - 1> runs = length_code_freq;
        const int t = build_huffman_code(context, length_code_symbols, length_code_freq.data(), small_lengths.data(),
                                         small_codes.data());
        bits += t >= length_code_symbols ? small_list_bits(small_lengths.data(), length_code_symbols, 5, 3, 0) : 10;
        bits += 9 + 4 * runs[1] + 9 * runs[2];
        for (int x = 0; x < length_code_symbols; ++x)
            bits += std::int64_t{runs[static_cast<std::size_t>(x)]} * small_lengths[static_cast<std::size_t>(x)];
    } else {
        bits += 28;
    }
    for (int s = 0; s < literal_symbols; ++s)
        bits += std::int64_t{symbol_counts[s]} * lengths[static_cast<std::size_t>(s)];

    std::array<std::uint8_t, largest_position_code> position_lengths;
    std::array<std::uint16_t, largest_position_code> position_codes;
    const int p = build_huffman_code(context, size, position_freq.data(), position_lengths.data(),
                                     position_codes.data());
    const int count_bits = context.block.position_count_bits;
    bits += p < size ? 2 * count_bits : small_list_bits(position_lengths.data(), size, count_bits, -1, 0);
    for (int k = 0; k < size; ++k)
        bits += std::int64_t{position_counts[k]} * (position_lengths[static_cast<std::size_t>(k)] + (k >= 2 ? k - 1 : 0));
    return bits;
}

void end_block(encoder_context& context) {
    flush_block(context);
    context.tokens.position = 0;
    context.tokens.flag_mask = 0;
}

void flush_block(encoder_context& context) {
    block_codes codes;
    build_block_codes(context, codes);
    write_block(context, codes);
}

void emit_token(encoder_context& context, std::uint16_t code, std::uint16_t position) {
    add_token(context, code, position);
}

void start_encoding(encoder_context& context) {
    token_block& tokens = context.tokens;
    encoder_state& state = context.block;
    if (!take_position_code(context, largest_position_code, state.position_code_size, state.position_count_bits))
        return;
    std::fill_n(tokens.symbol_freq.begin(), literal_symbols, 0);
    tokens.position_freq.fill(0);
    tokens.flag_mask = 0;
    tokens.position = 0;
    start_bit_writer(context);
    reset_text_state(context);
    tokens.buffer[0] = 0;
}

void finish_encoding(encoder_context& context) {
    if (context.bitio.output_overflow)
        return;
    flush_last_block(context);
    put_low_bits(context, 7, 0);
}

bool allocate_token_buffer(encoder_context& context) {
    token_block& tokens = context.tokens;
    std::uint32_t size = 32768;
    for (;;) {
        tokens.buffer = static_cast<std::uint8_t*>(std::malloc(size));
        if (tokens.buffer != nullptr)
            break;
        if (size <= 4559) {
            stop_run(context, engine_status::out_of_memory, errno);
            return false;
        }
        size = size / 10 * 9;
    }
    tokens.buffer_size = size;
    return true;
}

}  // namespace zorv::block_huffman
