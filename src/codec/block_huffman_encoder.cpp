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
    // The heap is 1-based, so slot j has its children at 2j and 2j + 1. Node k is held aside while
    // smaller nodes move up, and is stored once in the slot left open at the end.
    const int k = heap[i];
    for (int j = 2 * i; j <= builder.heap_size; j = 2 * i) {
        // The right child is looked at only if it lies inside the heap; with heap_size 2 the root
        // has a left child alone.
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
    // Leaves are numbered by symbol, and joined nodes get numbers from symbol_count up, so this
    // one comparison tells them apart and keeps the child tables from being read for a leaf.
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
    // The sum measures used code space in units of one 16-bit code. A full tree gives exactly
    // 65536, which masks to 0. Leaves moved up to depth 16 count for more than their share, and
    // the mask leaves just that excess.
    unsigned sum = 0;
    for (int d = 1; d <= max_code_length; ++d)
        sum += static_cast<unsigned>(count[d]) << (max_code_length - d);
    sum &= 0xFFFF;
    if (sum == 0)
        return;
    // Dropping this many 16-bit codes brings the sum back to 65536, but leaves as many symbols
    // without a code. Each turn of the loop regains one by splitting a shorter code in two, which
    // keeps the sum. With one leaf at each of depths 1 to 16 and two at 17, count[16] is 3 and the
    // excess 1; count[16] drops to 2, then the leaf at 15 becomes two at 16, giving 4 there and 18
    // leaves as before.
    count[max_code_length] -= static_cast<int>(sum);
    for (; sum > 0; --sum) {
        // The search starts from the deepest code shorter than 16 bits, so the code that grows is
        // the longest one that still can.
        for (int d = max_code_length - 1; d > 0; --d) {
            if (count[d] > 0) {
                --count[d];
                count[d + 1] += 2;
                break;
            }
        }
    }
}

// Codes are kept left-aligned in 16 bits. A symbol that is alone in its code has length 0 and code
// 0, so it adds no bits here.
void put_code_of(encoder_context& context, int symbol, const std::uint8_t* lengths, const std::uint16_t* codes) {
    putcode(context, lengths[symbol], codes[symbol]);
}

void put_symbol(encoder_context& context, int symbol) {
    put_code_of(context, symbol, context.tables.symbol_lengths.data(), context.tables.symbol_codes.data());
}

// The small tables hold whichever code was built last: first the one for code lengths, later in
// the same block the one for positions. The caller must have finished with one before the other is
// built.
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
    // The array has room beyond the real symbols because build_huffman_code stores the counts of
    // joined nodes there.
    freq.fill(0);
    for (int i = 0; i < n;) {
        const int length = lengths[i++];
        if (length > 0) {
            // Symbols 0 to 2 stand for runs of zeros, so a real length is shifted up by 2: length
            // 5 is coded as symbol 7.
            ++freq[length + 2];
            continue;
        }
        // The run splitting must agree case for case with write_symbol_lengths. If it differed, a
        // symbol could be written that was never counted and so has no code.
        int run = 1;
        while (i < n && lengths[i] == 0) {
            ++i;
            ++run;
        }
        if (run <= 2) {
            // Runs of one or two zeros are written as that many single symbol 0s, without extra
            // bits.
            freq[0] += static_cast<std::uint16_t>(run);
        } else if (run <= 18) {
            ++freq[1];
        } else if (run == 19) {
            // A run of 19 fits neither long form, as symbol 1 reaches 18 at most and symbol 2
            // starts at 20. It is split into one single zero and a run of 18.
            ++freq[0];
            ++freq[1];
        } else {
            ++freq[2];
        }
    }
}

void write_symbol_lengths(encoder_context& context, int n) {
    const huffman_tables& tables = context.tables;
    // The decoder needs n to know where the lengths stop. It must be the same n that
    // count_length_codes was given, as the code in use was built from those counts.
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
            // Four bits hold 0 to 15 for runs of 3 to 18, so a run of 7 is sent as 4.
            put_low_bits(context, 4, static_cast<unsigned>(run - 3));
        } else if (run == 19) {
            put_small(context, 0);
            put_small(context, 1);
            // The value 15 means a run of 18, which with the zero sent before it makes 19.
            put_low_bits(context, 4, 15);
        } else {
            put_small(context, 2);
            // Long runs are stored less 20 in nine bits, so a run of 25 is sent as 5.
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
    // Number of pending bits. It is below 8 at the start of a token, and a token adds at most 16 +
    // 16 + 15 bits, so 54 is the highest it gets and the word has room for them.
    int count;
    std::ptrdiff_t next;        // gathered.count as the writer keeps it
    std::ptrdiff_t word_limit;  // next may be up to this for a word at once
    // Holding the difference lets one increment of next advance both the buffer index and the
    // packed count.
    std::int64_t packed_base;   // bitio.packed_count less next

    // Taken once when the writer is made and not reloaded, so the buffer must stay where it is
    // while the writer is in use.
    std::uint8_t* gathered_bytes;  // the gathered output's buffer

    static token_bit_writer of_bitio(encoder_context& context) {
        const bit_stream& bitio = context.bitio;
        // pending_count in the bit stream tells how many bits of the pending byte are still free,
        // so 8 less it is the number in use. store_to_bitio turns it back the same way.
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
        // This is the budget rewritten as a limit on next. With original_count 100, packed_count
        // 40 and next 10, packed_base is 30 and the limit 63, at which point 93 bytes are packed.
        // The limit can be negative, and then drain takes the bytewise path each time.
        const std::int64_t budget_limit = bitio.original_count - 7 - packed_base;
        const auto room_limit = static_cast<std::int64_t>(gathered.buffer.size() - sizeof bits);
        word_limit = static_cast<std::ptrdiff_t>(std::min(budget_limit, room_limit));
    }
    void store_output() const {
        context.gathered.count = static_cast<std::size_t>(next);
        context.bitio.packed_count = packed_base + next;
    }
    // Must run when the writer is done. Until then the context's counts and pending byte are
    // stale, and other bit output would go to the wrong place.
    void store_to_bitio() const {
        store_output();
        context.bitio.pending_byte = static_cast<std::uint8_t>(bits >> 56);
        context.bitio.pending_count = static_cast<std::uint8_t>(8 - count);
    }
    // A code left-aligned in 16 bits, as putcode takes it.
    void put(int n, std::uint16_t code) {
        // The code is merged by OR, so its bits below the top n must be zero. The shift stays in
        // range because count is at most 39 before the last of a token's three puts.
        bits |= std::uint64_t{code} << (48 - count);
        count += n;
    }
    // The cast to 16 bits drops everything above the low n bits. For n = 3 and value 13 (binary
    // 1101) the result is 0xA000, the bits 101 at the top.
    void put_low(int n, unsigned value) { put(n, static_cast<std::uint16_t>(value << (16 - n))); }
    // Returns false once the budget is exceeded.
    bool drain() {
        if (next <= word_limit) [[likely]] {
            // Bit 63 is the first bit of the stream, so the word has to reach memory with its top
            // byte first, whatever the byte order of the machine.
            const std::uint64_t word = std::endian::native == std::endian::big ? bits : __builtin_bswap64(bits);
            std::memcpy(gathered_bytes + next, &word, sizeof word);
            const int whole = count >> 3;
            // Eight bytes were stored but next moves only past the whole ones; the next store
            // overwrites the rest. The partial byte stays in bits.
            next += whole;
            bits <<= 8 * whole;
            count &= 7;
            return true;
        }
        // write_packed_byte works on the counts in the context, so they are brought up to date
        // before the loop and read back after it, which also sets a new word_limit.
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
        // One flag byte precedes each group of up to eight tokens, and its bits are used from the
        // top down; the shift brings the next token's flag to bit 7.
        if (i % 8 == 0)
            flags = buffer[at++];
        else
            flags <<= 1;
        if (flags & 0x80) {
            // A set flag means three bytes: the low eight bits of the symbol, which lies at 256 or
            // above, then the position with its high byte first. A clear flag means one literal
            // byte.
            const unsigned symbol = buffer[at] + 256u;
            out.put(symbol_lengths[symbol], symbol_codes[symbol]);
            const unsigned position = (static_cast<unsigned>(buffer[at + 1]) << 8) | buffer[at + 2];
            at += 3;
            const int k = bit_length(position);
            out.put(small_lengths[k], small_codes[k]);
            // The top bit of the position is implied by its bit length, so just the k - 1 bits
            // below it follow. Position 13 has k = 4 and sends 101; positions 0 and 1 are given by
            // k alone.
            if (k >= 2)
                out.put_low(k - 1, position);
        } else {
            const unsigned symbol = buffer[at++];
            out.put(symbol_lengths[symbol], symbol_codes[symbol]);
        }
        if (!out.drain())
            break;
    }
    // Runs after an overflow too, so the context's counts match the bytes that were written.
    out.store_to_bitio();
}

void write_tokens(encoder_context& context, unsigned count) {
    // The straightforward mode sends each code through the context's own bit writer instead of
    // gathering a token in a word. Both loops read the same token layout, so a change to that
    // layout must be made in both.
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

// Builds a code for n symbols and returns the root. A result of n or more means a real tree, with
// freq[root] the sum of all counts; a smaller one is the only symbol in use, or 0 if there is
// none. The freq array needs 2n - 1 entries, as joined nodes are counted from index n up, and the
// counts must sum to at most 65535 to fit them.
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
    // With fewer than two symbols there is nothing to join. The lengths stay 0 and the one code is
    // set to 0, so that writing the symbol costs no bits; the other codes are left as they were.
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
        // Each turn takes the two rarest nodes. The first is replaced by the last heap entry, the
        // second by the new joined node, so the heap shrinks by one per turn until the root alone
        // is left.
        const int i = builder.heap[1];
        // Only real symbols are recorded here, in the order they leave the heap, which is by
        // rising count.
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
    // Lengths are dealt out from the depth counts rather than read from the tree, because
    // limit_depths may have changed the counts so that they no longer fit it.
    for (int d = max_code_length; d > 0; --d)
        for (int c = 0; c < builder.depth_count[d]; ++c)
            lengths[builder.leaf_order[leaf++]] = static_cast<std::uint8_t>(d);

    // Canonical codes, left-aligned: shorter codes first, each length in
    // symbol order, as the decoder's tables assign them.
    std::array<std::uint16_t, max_code_length + 2> start{};
    // Each length starts where the shorter codes end. With lengths 2, 2 and 1 for symbols 0 to 2,
    // start[1] is 0 and start[2] is 0x8000, so the codes become 0x8000, 0xC000 and 0. The final
    // entry wraps to 0 and is not used.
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

void write_small_lengths(encoder_context& context, int size, int count_bits, int zero_run_at) {
    const auto& lengths = context.tables.small_lengths;
    // Trailing zero lengths are left out; the count written first tells the decoder how many
    // follow.
    int m = size;
    while (m > 0 && lengths[m - 1] == 0)
        --m;
    put_low_bits(context, count_bits, static_cast<unsigned>(m));
    for (int i = 0; i < m;) {
        const int l = lengths[i++];
        // Lengths up to 6 take three bits. Longer ones start with three ones and add a one per
        // step: 7 is 1110 and 9 is 111110.
        if (l <= 6)
            put_low_bits(context, 3, static_cast<unsigned>(l));
        else
            put_low_bits(context, l - 3, (1u << (l - 3)) - 2);  // ones ended by a 0-bit
        // After the third length, two bits tell how many of the next three are zero and skipped.
        // They are written even if no lengths remain. As i is at least 1 here, a zero_run_at of -1
        // turns this off.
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

// The bits that write_small_lengths writes for these lengths.
std::int64_t small_lengths_bits(const std::uint8_t* lengths, int size, int count_bits, int zero_run_at) {
    // This walk must stay in step with write_small_lengths, or the sizes reckoned by block_bits
    // will differ from what flush_block writes.
    int m = size;
    while (m > 0 && lengths[m - 1] == 0)
        --m;
    std::int64_t bits = count_bits;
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

}  // namespace

// Works out the size in bits of a block with these counts, without writing it. It builds the codes
// in local arrays, so the context's code tables keep their contents, but the shared builder and
// tree links are overwritten. Returns -1 if there are no tokens or too many for the 16-bit block
// size.
std::int64_t block_bits(encoder_context& context, const std::uint32_t* symbol_counts,
                        const std::uint32_t* position_counts) {
    std::array<std::uint16_t, 2 * literal_symbols - 1> symbol_freq{};
    std::uint32_t total = 0;
    for (int s = 0; s < literal_symbols; ++s) {
        total += symbol_counts[s];
        // The narrowing loses nothing for counts that pass the check on the total below.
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
    // The 16 bits of the block size field.
    std::int64_t bits = 16;
    const int root = build_huffman_code(context, literal_symbols, symbol_freq.data(), lengths.data(), codes.data());
    if (root >= literal_symbols) {
        const int n = used_symbol_lengths(lengths.data());
        std::array<std::uint16_t, 2 * length_code_symbols - 1> length_code_freq;
        count_length_codes(lengths.data(), n, length_code_freq);
        const std::array<std::uint16_t, 2 * length_code_symbols - 1> runs = length_code_freq;
        const int t = build_huffman_code(context, length_code_symbols, length_code_freq.data(), small_lengths.data(),
                                         small_codes.data());
        // If a single symbol codes all the lengths, its header is two 5-bit fields, hence 10.
        bits += t >= length_code_symbols ? small_lengths_bits(small_lengths.data(), length_code_symbols, 5, 3) : 10;
        // Nine bits for the number of lengths, then the extra bits of the runs: four after each
        // symbol 1 and nine after each symbol 2.
        bits += 9 + 4 * runs[1] + 9 * runs[2];
        for (int x = 0; x < length_code_symbols; ++x)
            bits += std::int64_t{runs[static_cast<std::size_t>(x)]} * small_lengths[static_cast<std::size_t>(x)];
    } else {
        // A block with one symbol has the fields 5, 5, 9 and 9 bits wide, as flush_block writes
        // them.
        bits += 28;
    }
    for (int s = 0; s < literal_symbols; ++s)
        bits += std::int64_t{symbol_counts[s]} * lengths[static_cast<std::size_t>(s)];

    std::array<std::uint8_t, largest_position_code> position_lengths;
    std::array<std::uint16_t, largest_position_code> position_codes;
    const int p = build_huffman_code(context, size, position_freq.data(), position_lengths.data(),
                                     position_codes.data());
    const int count_bits = context.block.position_count_bits;
    // A single position code is sent as a zero count and its value, both count_bits wide.
    bits += p < size ? 2 * count_bits : small_lengths_bits(position_lengths.data(), size, count_bits, -1);
    for (int k = 0; k < size; ++k)
        bits += std::int64_t{position_counts[k]} * (position_lengths[static_cast<std::size_t>(k)] + (k >= 2 ? k - 1 : 0));
    return bits;
}

void end_block(encoder_context& context) {
    // The block is written from the buffer first; only then can the write position and flag mask
    // be reset for the next one.
    flush_block(context);
    context.tokens.position = 0;
    context.tokens.flag_mask = 0;
}

void flush_block(encoder_context& context) {
    token_block& tokens = context.tokens;
    huffman_tables& tables = context.tables;
    const encoder_state& state = context.block;
    const int root = build_huffman_code(context, literal_symbols, tokens.symbol_freq.data(),
                                        tables.symbol_lengths.data(), tables.symbol_codes.data());
    // The root's count is the number of tokens: the sum for a tree, the symbol's own count if it
    // is alone, and 0 for an empty block.
    const unsigned block_size = tokens.symbol_freq[static_cast<std::size_t>(root)];
    put_low_bits(context, 16, block_size);
    if (root >= literal_symbols) {
        const int n = used_symbol_lengths(tables.symbol_lengths.data());
        count_length_codes(tables.symbol_lengths.data(), n, context.block.length_code_freq);
        const int t = build_huffman_code(context, length_code_symbols, context.block.length_code_freq.data(),
                                         tables.small_lengths.data(), tables.small_codes.data());
        if (t >= length_code_symbols) {
            write_small_lengths(context, length_code_symbols, 5, 3);
        } else {
            // A zero count tells the decoder that one symbol follows as a plain value and is used
            // throughout.
            put_low_bits(context, 5, 0);
            put_low_bits(context, 5, static_cast<unsigned>(t));
        }
        // Has to come before the position code is built, since that replaces the small tables this
        // call reads.
        write_symbol_lengths(context, n);
    } else {
        // One symbol only: it is given as the code's value and takes no bits.
        put_low_bits(context, 5, 0);
        put_low_bits(context, 5, 0);
        put_low_bits(context, 9, 0);
        put_low_bits(context, 9, static_cast<unsigned>(root));
    }

    const int size = state.position_code_size;
    const int p = build_huffman_code(context, size, tokens.position_freq.data(), tables.small_lengths.data(),
                                     tables.small_codes.data());
    if (p < size) {
        put_low_bits(context, state.position_count_bits, 0);
        put_low_bits(context, state.position_count_bits, static_cast<unsigned>(p));
    } else {
        write_small_lengths(context, size, state.position_count_bits, -1);
    }

    write_tokens(context, block_size);
    // After an overflow the frequencies are left uncleared; start_encoding resets them for the
    // next run.
    if (context.bitio.output_overflow)
        return;
    // Only the real symbols need clearing, as the entries above them are set anew whenever nodes
    // are joined.
    std::fill_n(tokens.symbol_freq.begin(), literal_symbols, 0);
    std::fill_n(tokens.position_freq.begin(), size, 0);
}

void emit_token(encoder_context& context, std::uint16_t code, std::uint16_t position) {
    add_token(context, code, position);
}

void start_encoding(encoder_context& context) {
    token_block& tokens = context.tokens;
    encoder_state& state = context.block;
    // On failure nothing further is set up. The token buffer must already be allocated, since its
    // first byte is written below.
    if (!take_position_code(context, largest_position_code, state.position_code_size, state.position_count_bits))
        return;
    std::fill_n(tokens.symbol_freq.begin(), literal_symbols, 0);
    tokens.position_freq.fill(0);
    tokens.flag_mask = 0;
    tokens.position = 0;
    start_bit_writer(context);
    reset_text_state(context);
    // The first byte of a block is a flag byte, which has to start with its bits clear.
    tokens.buffer[0] = 0;
}

void finish_encoding(encoder_context& context) {
    if (context.bitio.output_overflow)
        return;
    flush_block(context);
    // Seven zero bits push out a partly filled last byte. With 3 bits pending they make 10, so one
    // byte is completed; with none pending they complete no byte.
    put_low_bits(context, 7, 0);
}

bool allocate_token_buffer(encoder_context& context) {
    token_block& tokens = context.tokens;
    std::uint32_t size = 32768;
    for (;;) {
        tokens.buffer = static_cast<std::uint8_t*>(std::malloc(size));
        if (tokens.buffer != nullptr)
            break;
        // Sizes shrink by about a tenth per failure: 32768, 29484, 26532 and so on. Dividing first
        // keeps them multiples of 9, and 4392 is the last one tried.
        if (size <= 4559) {
            stop_run(context, engine_status::out_of_memory, errno);
            return false;
        }
        size = size / 10 * 9;
    }
    // The size actually obtained is recorded, as it may be less than 32768. The memory comes from
    // malloc, so it must be released with free.
    tokens.buffer_size = size;
    return true;
}

}  // namespace zorv::block_huffman
