// Decoder of the block Huffman format of "-lh4-" to "-lh7-": each block
// carries a code-length code, the literal-and-length code and the position
// code as code lengths, then its symbols. make_table builds the lookup tables
// that the other Huffman decoders share.
#include <algorithm>
#include <cerrno>

#include "codec/bitio.h"
#include "codec/coders.h"
#include "codec/data_copy.h"
#include "codec/fast_bit_reader.h"
#include "codec/huffman_tables.h"
#include "codec/method_table.h"
#include "codec/slide.h"
#include "frontend/diagnostics.h"

namespace zorv {

huffman_tables tables;

namespace {

constexpr int length_code_symbols = 19;
constexpr int tree_nodes = 1024;

struct block_decoder_state {
    std::uint16_t block_remaining;  // symbols left in the current block
    int position_code_size;         // 14, 16 or 17
    int position_count_bits;        // 4 or 5
};
block_decoder_state block;

// The lookup tables of the fast loop, rebuilt after each block header from
// symbol_table and small_table: each entry holds the table's symbol (or tree
// node) in its low 16 bits and, for a symbol, its code length above them,
// so that a symbol costs one lookup.
struct fast_lookup_tables {
    std::array<std::uint32_t, 4096> literal;
    std::array<std::uint32_t, 256> position;
};
fast_lookup_tables fast_tables;

[[noreturn]] void bad_table_a() {
    write_completed_output();
    report_error("Bad table (case a)");
    abort_run(1);
}

[[noreturn]] void bad_table_b() {
    write_completed_output();
    report_error("make_table(): Bad table (case b)");
    abort_run(1);
}

// The bit reader as the block-header code sees it: the 16-bit window,
// fill_bit_buffer and take_bits. fast_bit_reader has the same three.
struct window_reader {
    std::uint16_t window() const { return bitio.bit_buffer; }
    void fill(int n) { fill_bit_buffer(n); }
    std::uint16_t take_bits(int n) { return zorv::take_bits(n); }
};

// Consumes n bits, n from 0 to 32.
template <class Reader>
void skip_bits(Reader& in, int n) {
    while (n > 16) {
        in.fill(16);
        n -= 16;
    }
    in.fill(n);
}

// Decodes one symbol of a code of n symbols whose table has table_bits
// bits. Codes longer than the table continue in the tree; a walk that would
// need more than the 16 bits of the window means the table is damaged.
std::uint16_t decode_with_table(const std::uint16_t* table, int table_bits, const std::uint8_t* lengths, int n) {
    std::uint16_t e = table[bitio.bit_buffer >> (16 - table_bits)];
    if (e < n) {
        fill_bit_buffer(lengths[e]);
        return e;
    }
    fill_bit_buffer(table_bits);
    unsigned mask = 0x8000;
    for (int steps = 16 - table_bits; e >= n; --steps, mask >>= 1) {
        if (steps == 0)
            bad_table_b();
        e = (bitio.bit_buffer & mask) ? tables.tree_right[e] : tables.tree_left[e];
    }
    fill_bit_buffer(std::max(0, lengths[e] - table_bits));
    return e;
}

// One symbol of the code-length code: the walk looks past the first 8 bits
// without consuming them, then the whole code is consumed at once.
template <class Reader>
std::uint16_t decode_length_code_symbol(Reader& in) {
    std::uint16_t window = in.window();
    std::uint16_t e = tables.small_table[window >> 8];
    unsigned mask = 0x80;
    while (e >= length_code_symbols) {
        if (mask == 0)
            bad_table_b();
        e = (window & mask) ? tables.tree_right[e] : tables.tree_left[e];
        mask >>= 1;
    }
    in.fill(tables.small_lengths[e]);
    return e;
}

// Reads the lengths of a small code (the code-length code or the position
// code) and builds small_table. zero_run_at is the count of lengths after
// which a 2-bit run of zero lengths follows, or -1 for none.
template <class Reader>
void read_small_lengths(Reader& in, int size, int count_bits, int zero_run_at) {
    auto& lengths = tables.small_lengths;
    int count = in.take_bits(count_bits);
    if (count == 0) {
        int value = in.take_bits(count_bits);
        if (value >= size)
            bad_table_a();
        std::fill_n(lengths.begin(), size, std::uint8_t{0});
        tables.small_table.fill(static_cast<std::uint16_t>(value));
        return;
    }
    int limit = std::min(count, static_cast<int>(lengths.size()));
    int i = 0;
    while (i < limit) {
        std::uint16_t window = in.window();
        int length = window >> 13;
        if (length == 7) {
            // 7 and more: three 1-bits, one more 1-bit per step, then a 0-bit.
            for (unsigned mask = 1u << 12; mask != 0 && (window & mask); mask >>= 1)
                ++length;
        }
        skip_bits(in, length < 7 ? 3 : length - 3);
        lengths[static_cast<std::size_t>(i++)] = static_cast<std::uint8_t>(length);
        if (i == zero_run_at) {
            for (int zeros = in.take_bits(2); zeros > 0 && i < static_cast<int>(lengths.size()); --zeros)
                lengths[static_cast<std::size_t>(i++)] = 0;
        }
    }
    for (; i < size; ++i)
        lengths[static_cast<std::size_t>(i)] = 0;
    make_table(size, lengths.data(), 8, tables.small_table.data());
}

// Reads the literal-and-length code lengths, coded with the code-length code.
template <class Reader>
void read_symbol_lengths(Reader& in) {
    auto& lengths = tables.symbol_lengths;
    int count = in.take_bits(9);
    if (count == 0) {
        int value = in.take_bits(9);
        if (value >= literal_symbols)
            bad_table_a();
        lengths.fill(0);
        tables.symbol_table.fill(static_cast<std::uint16_t>(value));
        return;
    }
    int limit = std::min(count, literal_symbols);
    int i = 0;
    while (i < limit) {
        int x = decode_length_code_symbol(in);
        if (x >= 3) {
            lengths[static_cast<std::size_t>(i++)] = static_cast<std::uint8_t>(x - 2);
            continue;
        }
        int zeros = x == 0 ? 1 : x == 1 ? in.take_bits(4) + 3 : in.take_bits(9) + 20;
        for (; zeros > 0 && i < literal_symbols; --zeros)
            lengths[static_cast<std::size_t>(i++)] = 0;
    }
    for (; i < literal_symbols; ++i)
        lengths[static_cast<std::size_t>(i)] = 0;
    make_table(literal_symbols, lengths.data(), 12, tables.symbol_table.data());
}

template <class Reader>
void read_block_header(Reader& in) {
    block.block_remaining = in.take_bits(16);
    read_small_lengths(in, length_code_symbols, 5, 3);
    read_symbol_lengths(in);
    read_small_lengths(in, block.position_code_size, block.position_count_bits, -1);
}

// decode_with_table over the fast reader, for codes longer than the table:
// the table bits are consumed, then the walk goes on in the 16-bit window.
[[gnu::noinline]] unsigned decode_long_code(fast_bit_reader& in, unsigned e, int table_bits,
                                            const std::uint8_t* lengths, unsigned n) {
    in.consume(table_bits);
    std::uint16_t window = in.window();
    unsigned mask = 0x8000;
    for (int steps = 16 - table_bits; e >= n; --steps, mask >>= 1) {
        if (steps == 0) {
            // The bit reader would have failed on a short stream first.
            in.check_input();
            bad_table_b();
        }
        e = (window & mask) ? tables.tree_right[e] : tables.tree_left[e];
    }
    in.consume(std::max(0, lengths[e] - table_bits));
    return e;
}

template <std::size_t size>
void build_fast_entries(const std::array<std::uint16_t, size>& table, const std::uint8_t* lengths, unsigned n,
                        std::array<std::uint32_t, size>& entries) {
    for (std::size_t i = 0; i < size; ++i) {
        std::uint32_t e = table[i];
        entries[i] = e < n ? e | (std::uint32_t{lengths[e]} << 16) : e;
    }
}

// One symbol with at least 32 valid bits in the reader.
inline unsigned decode_fast(fast_bit_reader& in, const std::uint32_t* entries, int table_bits,
                            const std::uint8_t* lengths, unsigned n) {
    std::uint32_t entry = entries[in.peek(table_bits)];
    unsigned e = entry & 0xFFFF;
    if (e < n) [[likely]] {
        in.consume(static_cast<int>(entry >> 16));
        return e;
    }
    fast_bit_reader copy = in;
    e = decode_long_code(copy, e, table_bits, lengths, n);
    in = copy;
    return e;
}

}  // namespace

void make_table(int n, const std::uint8_t* lengths, int table_bits, std::uint16_t* table) {
    std::uint32_t count[17] = {};
    for (int i = 0; i < n; ++i) {
        if (lengths[i] > 16)
            bad_table_a();
        ++count[lengths[i]];
    }
    // The lengths must fill the code space exactly. A set that fills it
    // only modulo 2^16 (over-full) is as damaged as one that leaves a gap;
    // rejecting it keeps every code inside the table and the tree nodes.
    std::uint32_t start[18];
    start[1] = 0;
    for (int l = 1; l <= 16; ++l)
        start[l + 1] = start[l] + (count[l] << (16 - l));
    if ((start[17] != 0 && start[17] != 0x10000) || table_bits > 16)
        bad_table_b();

    std::uint32_t step[17];
    for (int l = 1; l <= 16; ++l) {
        if (l <= table_bits) {
            start[l] >>= 16 - table_bits;
            step[l] = 1u << (table_bits - l);
        } else {
            step[l] = 1u << (16 - l);
        }
    }
    const std::uint32_t table_size = 1u << table_bits;

    // The entries past the short codes become roots of the trees below.
    std::uint32_t k = start[table_bits + 1] >> (16 - table_bits);
    if (start[17] != 0) {
        for (std::uint32_t i = k; i < table_size; ++i)
            table[i] = 0;
    }

    int next_node = n;
    for (int s = 0; s < n; ++s) {
        int l = lengths[s];
        if (l == 0)
            continue;
        if (l <= table_bits) {
            std::uint32_t end = std::min(start[l] + step[l], table_size);
            for (std::uint32_t i = start[l]; i < end; ++i)
                table[i] = static_cast<std::uint16_t>(s);
            start[l] += step[l];
            continue;
        }
        std::uint32_t code = start[l];
        std::uint16_t* slot = &table[code >> (16 - table_bits)];
        for (int bit = 15 - table_bits; bit >= 16 - l; --bit) {
            if (*slot == 0) {
                if (next_node >= tree_nodes)
                    bad_table_b();
                tables.tree_left[static_cast<std::size_t>(next_node)] = 0;
                tables.tree_right[static_cast<std::size_t>(next_node)] = 0;
                *slot = static_cast<std::uint16_t>(next_node++);
            }
            slot = ((code >> bit) & 1) ? &tables.tree_right[*slot] : &tables.tree_left[*slot];
        }
        *slot = static_cast<std::uint16_t>(s);
        start[l] += step[l];
    }
}

namespace block_huffman {

void start_decoding() {
    switch (coding.dictionary_bits) {
    case 12:
    case 13:
        block.position_code_size = 14;
        block.position_count_bits = 4;
        break;
    case 15:
        block.position_code_size = 16;
        block.position_count_bits = 5;
        break;
    case 16:
        block.position_code_size = 17;
        block.position_count_bits = 5;
        break;
    default:
        errno = 0;
        report_fatal("Cannot use %d bytes dictionary", 1 << coding.dictionary_bits);
    }
    start_bit_reader();
    reset_text_state();
    block.block_remaining = 0;
}

std::uint16_t decode_symbol() {
    if (block.block_remaining == 0) {
        window_reader in;
        read_block_header(in);
    }
    // A block size of 0 stands for 65536: the count wraps to 65535 here.
    --block.block_remaining;
    return decode_with_table(tables.symbol_table.data(), 12, tables.symbol_lengths.data(), literal_symbols);
}

std::uint16_t decode_offset() {
    std::uint16_t e = decode_with_table(tables.small_table.data(), 8, tables.small_lengths.data(),
                                        block.position_code_size);
    if (e == 0)
        return 0;
    return static_cast<std::uint16_t>((1u << (e - 1)) + take_bits(e - 1));
}

// The decoder loop of the block Huffman methods in one piece: symbols are
// decoded from the fast reader straight into the dictionary, with no call
// per symbol. Same symbols, bits, checks and output as the row operations
// under the general loop; the dictionary state is the loop's (slide).
void expand(std::uint64_t original, std::uint16_t& crc) {
    fast_bit_reader in;
    in.take_over_bit_reader();
    output_window out = output_window::of_slide(coding.dictionary_size, crc);
    running_output = &out;
    std::uint64_t produced = slide.produced;
    std::uint16_t remaining = block.block_remaining;
    const auto position_symbols = static_cast<unsigned>(block.position_code_size);
    while (produced < original) {
        in.refill();
        if (remaining == 0) {
            // Headers are rare: they are read through a copy of the reader.
            fast_bit_reader copy = in;
            read_block_header(copy);
            in = copy;
            remaining = block.block_remaining;
            build_fast_entries(tables.symbol_table, tables.symbol_lengths.data(), literal_symbols,
                               fast_tables.literal);
            build_fast_entries(tables.small_table, tables.small_lengths.data(), position_symbols,
                               fast_tables.position);
            in.refill();
        }
        // A block size of 0 stands for 65536: the count wraps to 65535 here.
        --remaining;
        unsigned symbol = decode_fast(in, fast_tables.literal.data(), 12, tables.symbol_lengths.data(),
                                      literal_symbols);
        if (symbol < 256) {
            in.check_input();
            out.put(static_cast<std::uint8_t>(symbol));
            ++produced;
            continue;
        }
        unsigned length = symbol - 253;
        unsigned e = decode_fast(in, fast_tables.position.data(), 8, tables.small_lengths.data(), position_symbols);
        std::uint32_t offset = e < 2 ? e : (1u << (e - 1)) + in.take(static_cast<int>(e) - 1);
        in.check_input();
        // A final match is cut at the original size.
        std::uint64_t left = original - produced;
        std::uint64_t count = length < left ? length : left;
        produced += count;
        out.copy(std::size_t{offset} + 1, static_cast<std::size_t>(count));
    }
    running_output = nullptr;
    out.store_to_slide();
    slide.produced = produced;
    block.block_remaining = remaining;
    crc = out.crc;
}

}  // namespace block_huffman

}  // namespace zorv
