// Decoder of the block Huffman format of "-lh4-" to "-lh7-" and "-lhx-":
// each block carries a code-length code, the literal-and-length code and the
// position code as code lengths, then its symbols. make_table builds the
// lookup tables that the other Huffman decoders share.
#include <algorithm>
#include <cstring>

#include "codec/bitio.h"
#include "codec/coders.h"
#include "codec/context.h"
#include "codec/data_copy.h"
#include "codec/fast_bit_reader.h"
#include "codec/huffman_tables.h"
#include "codec/method_table.h"
#include "codec/slide.h"

namespace zorv {

namespace {

constexpr int tree_nodes = 1024;
// The most symbols a code of make_table has (the literal and length code has
// the most).
constexpr std::uint32_t max_table_symbols = 1024;

// Blocks of fewer symbols than this are decoded without the run tables:
// building them costs more than the pairs and combined codes save over so
// few symbols.
constexpr unsigned small_block = 4096;

// The bits of the literal-and-length table: 12 for a block of many symbols;
// a small block's table has a quarter of the entries, as building the
// whole one costs more than the few longer codes walked in its tree.
constexpr int symbol_table_bits = 12;
constexpr int small_block_table_bits = 10;

// The fast loop's lookup tables (fast_lookup_tables in the context) are
// rebuilt after each block header from symbol_table and small_table: each
// entry of `literal` and `position` holds the table's symbol (or tree node)
// in its low 16 bits and, for a symbol, its code length above them, so that
// a symbol costs one lookup; `run_literal` and `run_position` hold the
// entries below.

// The entries of the literal-and-length table of the run loop
// (decode_run): per value of the next 12 bits, one or two literals, a match
// length (with its position code too when that lies within the 12 bits), or
// the root of a tree of longer codes. The bits taken come first, so that
// the reader's shift on the way to the next lookup takes the entry as it
// is (consume_entry), with no masking in between. Literals, and the matches
// of at most 16 bytes whose position (in the entry) lies at least their
// length back, are short entries: the loop takes them as one 16-byte copy,
// without telling them apart by a branch.
//   bits 0-4    bits taken by the entry: the codes, and with the position
//               its extra bits
//   bit  5      always 0
//   bits 6-7    number of literals: 0 for a match length or a tree
//   bits 8-23   the literal bytes (first in the low byte); or the match
//               length in bits 8-16 and, with the position, the bits of
//               the two codes in bits 17-20 and in bit 21 whether it is
//               a short entry; or the tree node
//   bits 24-28  with the position: its number of extra bits (up to 19)
//   bit  29     with the position: the distance minus one is at least 1,
//               and 1 shifted left by the extra bits is what they add to
//   bit  30     the position is included
//   bit  31     a tree node: the code is longer than the table
namespace run_entry {
constexpr std::uint32_t literals_shift = 6;
constexpr std::uint32_t value_shift = 8;
constexpr std::uint32_t code_bits_shift = 17;
constexpr std::uint32_t short_match = 1u << 21;
// Literals (either count) or a short match.
constexpr std::uint32_t short_entry = (3u << literals_shift) | short_match;
constexpr std::uint32_t extra_shift = 24;
constexpr std::uint32_t base_shift = 29;
constexpr std::uint32_t with_position = 1u << 30;
constexpr std::uint32_t tree = 1u << 31;
}  // namespace run_entry

// The entries of the position table of the run loop: per value of the next
// 8 bits, the code's length, the number of extra bits and the distance minus
// one that they add to, or a tree node.
//   bits 0-4    bits taken by the code
//   bit  5      a tree node (in bits 11-31): the code is longer than the table
//   bits 6-10   extra bits after the code
//   bits 11-31  the value the extra bits are added to, up to 2^19 for the
//               1 MiB dictionary (or the tree node)
namespace run_position_entry {
constexpr std::uint32_t tree = 1u << 5;
constexpr std::uint32_t extra_shift = 6;
constexpr std::uint32_t base_shift = 11;
}  // namespace run_position_entry

// The symbol of a decoding that found the table damaged: above every
// symbol of every code, so that the loops see it where they tell literals
// from matches.
constexpr unsigned no_symbol = 0xFFFF;

// A damaged table stops the run.
void bad_table_a(decoder_context& context) { stop_run(context, engine_status::bad_table_a); }
void bad_table_b(decoder_context& context) { stop_run(context, engine_status::bad_table_b); }

// The bit reader as the block-header code sees it: the 16-bit window,
// fill_bit_buffer and take_bits, and the context it reads for.
struct window_reader {
    decoder_context& context;

    std::uint16_t window() const { return context.bitio.bit_buffer; }
    void fill(int n) { fill_bit_buffer(context, n); }
    std::uint16_t take_bits(int n) { return zorv::take_bits(context, n); }
};

// The same three over a fast reader.
struct fast_window_reader {
    decoder_context& context;
    fast_bit_reader& in;

    std::uint16_t window() const { return in.window(); }
    void fill(int n) { in.fill(context, n); }
    std::uint16_t take_bits(int n) { return in.take_bits(context, n); }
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
std::uint16_t decode_with_table(decoder_context& context, const std::uint16_t* table, int table_bits,
                                const std::uint8_t* lengths, int n) {
    const bit_stream& bitio = context.bitio;
    const huffman_tables& tables = context.tables;
    std::uint16_t e = table[bitio.bit_buffer >> (16 - table_bits)];
    if (e < n) {
        fill_bit_buffer(context, lengths[e]);
        return e;
    }
    fill_bit_buffer(context, table_bits);
    unsigned mask = 0x8000;
    for (int steps = 16 - table_bits; e >= n; --steps, mask >>= 1) {
        if (steps == 0) {
            bad_table_b(context);
            return 0;
        }
        e = (bitio.bit_buffer & mask) ? tables.tree_right[e] : tables.tree_left[e];
    }
    fill_bit_buffer(context, std::max(0, lengths[e] - table_bits));
    return e;
}

// One symbol of the code-length code: the walk looks past the first 8 bits
// without consuming them, then the whole code is consumed at once.
template <class Reader>
std::uint16_t decode_length_code_symbol(Reader& in) {
    const huffman_tables& tables = in.context.tables;
    std::uint16_t window = in.window();
    std::uint16_t e = tables.small_table[window >> 8];
    unsigned mask = 0x80;
    while (e >= length_code_symbols) {
        if (mask == 0) {
            bad_table_b(in.context);
            return 0;
        }
        e = (window & mask) ? tables.tree_right[e] : tables.tree_left[e];
        mask >>= 1;
    }
    in.fill(tables.small_lengths[e]);
    return e;
}

// A code sent with a count but every length 0 keeps the table as it stands.
// That is never the table of an earlier member: until a table is built in
// the member it is taken empty, as in a fresh context, so that a member
// expands the same whichever member came before it in its context.
template <std::size_t size>
void forget_earlier_member(std::array<std::uint16_t, size>& table, bool& built, const std::uint8_t* lengths,
                           int n) {
    if (!built && std::all_of(lengths, lengths + n, [](std::uint8_t l) { return l == 0; }))
        table.fill(0);
    built = true;
}

// Reads the lengths of a small code (the code-length code or the position
// code) and builds small_table. zero_run_at is the count of lengths after
// which a 2-bit run of zero lengths follows, or -1 for none. False when the
// run has stopped.
template <class Reader>
bool read_small_lengths(Reader& in, int size, int count_bits, int zero_run_at) {
    huffman_tables& tables = in.context.tables;
    auto& lengths = tables.small_lengths;
    int count = in.take_bits(count_bits);
    if (count == 0) {
        int value = in.take_bits(count_bits);
        if (value >= size) {
            bad_table_a(in.context);
            return false;
        }
        std::fill_n(lengths.begin(), size, std::uint8_t{0});
        tables.small_table.fill(static_cast<std::uint16_t>(value));
        in.context.block.small_table_built = true;
        return !in.context.failed();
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
    forget_earlier_member(tables.small_table, in.context.block.small_table_built, lengths.data(), size);
    return make_table(in.context, size, lengths.data(), 8, tables.small_table.data());
}

// Reads the literal-and-length code lengths, coded with the code-length code.
// False when the run has stopped.
template <class Reader>
bool read_symbol_lengths(Reader& in) {
    huffman_tables& tables = in.context.tables;
    auto& lengths = tables.symbol_lengths;
    block_decoder_state& block = in.context.block;
    const unsigned block_size = block.block_remaining;
    const int table_bits = block_size != 0 && block_size < small_block ? small_block_table_bits : symbol_table_bits;
    std::uint8_t* entry_lengths = tables.symbol_entry_lengths.data();
    int count = in.take_bits(9);
    if (count == 0) {
        int value = in.take_bits(9);
        if (value >= literal_symbols) {
            bad_table_a(in.context);
            return false;
        }
        lengths.fill(0);
        tables.symbol_table.fill(static_cast<std::uint16_t>(value));
        tables.symbol_entry_lengths.fill(0);
        block.symbol_table_bits = table_bits;
        in.context.block.symbol_table_built = true;
        return !in.context.failed();
    }
    int limit = std::min(count, literal_symbols);
    int i = 0;
    while (i < limit) {
        int x = decode_length_code_symbol(in);
        if (in.context.failed())
            return false;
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
    forget_earlier_member(tables.symbol_table, in.context.block.symbol_table_built, lengths.data(),
                          literal_symbols);
    // Lengths that make no code keep the table as it stands, with its bits.
    if (std::any_of(lengths.begin(), lengths.end(), [](std::uint8_t l) { return l != 0; }))
        block.symbol_table_bits = table_bits;
    return make_table(in.context, literal_symbols, lengths.data(), block.symbol_table_bits,
                      tables.symbol_table.data(), entry_lengths);
}

// False when the run has stopped.
template <class Reader>
bool read_block_header(Reader& in) {
    block_decoder_state& block = in.context.block;
    block.block_remaining = in.take_bits(16);
    return read_small_lengths(in, length_code_symbols, 5, 3) && read_symbol_lengths(in) &&
           read_small_lengths(in, block.position_code_size, block.position_count_bits, -1);
}

// decode_with_table over the fast reader, for codes longer than the table:
// the table bits are consumed, then the walk goes on in the 16-bit window.
// no_symbol when the run has stopped.
[[gnu::noinline]] unsigned decode_long_code(decoder_context& context, fast_bit_reader& in, unsigned e,
                                            int table_bits, const std::uint8_t* lengths, unsigned n) {
    const huffman_tables& tables = context.tables;
    in.consume(table_bits);
    std::uint16_t window = in.window();
    unsigned mask = 0x8000;
    for (int steps = 16 - table_bits; e >= n; --steps, mask >>= 1) {
        if (steps == 0) {
            // The bit reader would have met the end of a short stream first.
            if (in.check_input(context))
                bad_table_b(context);
            return no_symbol;
        }
        e = (window & mask) ? tables.tree_right[e] : tables.tree_left[e];
    }
    in.consume(std::max(0, lengths[e] - table_bits));
    return e;
}

// The entries from i on that a symbol of the given code length fills in a
// table of table_bits bits: a code of 1 to table_bits bits fills an aligned
// run of them, the same symbol in each. A table with a symbol of length 0
// comes from a code without used symbols (filled with one value, or left as
// the block before had it), whose entries are taken one by one.
std::size_t run_span(std::uint32_t length, int table_bits) {
    return length >= 1 && length <= static_cast<std::uint32_t>(table_bits) ? std::size_t{1} << (table_bits - length)
                                                                           : 1;
}

template <std::size_t size>
void build_fast_entries(const std::array<std::uint16_t, size>& table, const std::uint8_t* lengths, unsigned n,
                        int table_bits, std::array<std::uint32_t, size>& entries) {
    for (std::size_t i = 0; i < size;) {
        const std::uint32_t e = table[i];
        if (e >= n) {
            entries[i++] = e;
            continue;
        }
        const std::size_t span = run_span(lengths[e], table_bits);
        std::fill_n(entries.begin() + static_cast<std::ptrdiff_t>(i), span, e | (std::uint32_t{lengths[e]} << 16));
        i += span;
    }
}

// One symbol with at least 32 valid bits in the reader.
inline unsigned decode_fast(decoder_context& context, fast_bit_reader& in, const std::uint32_t* entries,
                            int table_bits, const std::uint8_t* lengths, unsigned n) {
    std::uint32_t entry = entries[in.peek(table_bits)];
    unsigned e = entry & 0xFFFF;
    if (e < n) [[likely]] {
        in.consume(static_cast<int>(entry >> 16));
        return e;
    }
    fast_bit_reader copy = in;
    e = decode_long_code(context, copy, e, table_bits, lengths, n);
    in = copy;
    return e;
}

// decode_fast from the format's table and lengths, for a small block,
// whose fast tables are not built.
inline unsigned decode_by_table(decoder_context& context, fast_bit_reader& in, const std::uint16_t* table,
                                int table_bits, const std::uint8_t* lengths, unsigned n) {
    unsigned e = table[in.peek(table_bits)];
    if (e < n) [[likely]] {
        in.consume(lengths[e]);
        return e;
    }
    fast_bit_reader copy = in;
    e = decode_long_code(context, copy, e, table_bits, lengths, n);
    in = copy;
    return e;
}

template <std::size_t size>
void list_runs(const std::array<std::uint32_t, size>& entries, unsigned n, int table_bits, run_list& list) {
    list.count = 0;
    for (std::uint32_t i = 0; i < size;) {
        const std::uint32_t e = entries[i];
        const auto span = static_cast<std::uint32_t>((e & 0xFFFF) < n ? run_span(e >> 16, table_bits) : 1);
        list.runs[list.count++] = {i, span, e};
        i += span;
    }
}

void fill_run(fast_lookup_tables& fast_tables, std::size_t from, std::size_t to, std::uint32_t entry) {
    std::fill(fast_tables.run_literal.begin() + static_cast<std::ptrdiff_t>(from),
              fast_tables.run_literal.begin() + static_cast<std::ptrdiff_t>(to), entry);
}

// The entry of a match length of code length bits (1 to 12) followed by a
// position code, for the fast position entry p: with the position when
// both codes lie within the 12 bits. With short_matches, one of at most
// 16 bytes whose position code gives a distance of at least its length is
// a short entry; only where no distance is taken modulo the dictionary
// size, so that the distance is the one copied from.
std::uint32_t length_entry(std::uint32_t symbol, std::uint32_t length, std::uint32_t p, unsigned position_symbols,
                           bool short_matches) {
    const std::uint32_t p_symbol = p & 0xFFFF;
    const std::uint32_t both = length + (p >> 16);
    if (p_symbol >= position_symbols || both > 12)
        return ((symbol - 253) << run_entry::value_shift) | length;
    const std::uint32_t extra = p_symbol < 2 ? 0 : p_symbol - 1;
    // A position code p from 2 on gives a distance of 2^(p - 1) + 1 and more.
    const std::uint32_t match_length = symbol - 253;
    const bool short_match =
        short_matches && p_symbol >= 2 && match_length <= 16 && match_length <= (1u << (p_symbol - 1)) + 1;
    return ((symbol - 253) << run_entry::value_shift) | (both << run_entry::code_bits_shift) | (both + extra) |
           (extra << run_entry::extra_shift) | (p_symbol != 0 ? 1u << run_entry::base_shift : 0) |
           run_entry::with_position | (short_match ? run_entry::short_match : 0);
}

// The run loop's tables, from the fast tables of the block just read.
// Entry i + k of a code of length bits, i the start of its run, holds the
// code and then the bits k, the start of the next code. A second code goes
// into the entry only when it lies within the entry's 12 bits. In a code
// with used symbols the entries of a code that short are the same for
// every value of the bits after it, and the runs come shortest code first,
// so the entries of one code are filled a run of the next code at a time,
// for the next codes short enough, and the rest with the code alone. A
// table without used symbols (every length 0) is taken entry by entry.
void build_run_entries(decoder_context& context, unsigned position_symbols, bool short_matches) {
    fast_lookup_tables& fast_tables = context.fast_tables;
    const huffman_tables& tables = context.tables;
    run_list& literal_runs = context.literal_runs;
    run_list& position_runs = context.position_runs;
    const auto& position = fast_tables.position;
    auto& run = fast_tables.run_literal;
    list_runs(fast_tables.literal, literal_symbols, 12, literal_runs);
    list_runs(position, position_symbols, 8, position_runs);
    const bool position_code_used =
        std::any_of(tables.small_lengths.begin(), tables.small_lengths.begin() + position_symbols,
                    [](std::uint8_t l) { return l != 0; });
    for (std::size_t r = 0; r < literal_runs.count; ++r) {
        const code_run& first = literal_runs.runs[r];
        const std::uint32_t symbol = first.entry & 0xFFFF;
        const std::uint32_t length = first.entry >> 16;
        const std::size_t i = first.start;
        const std::size_t end = i + first.span;
        if (symbol >= literal_symbols) {
            run[i] = (symbol << run_entry::value_shift) | run_entry::tree;
            continue;
        }
        if (length == 0) {
            // No used symbols: the code takes no bits, so the next code is
            // read from the same entry, this one again for a literal.
            run[i] = symbol < 256
                         ? ((symbol | (symbol << 8)) << run_entry::value_shift) | (2u << run_entry::literals_shift)
                         : length_entry(symbol, 0, position[i >> 4], position_symbols, short_matches);
            continue;
        }
        if (symbol < 256) {
            const std::uint32_t alone = (symbol << run_entry::value_shift) | length | (1u << run_entry::literals_shift);
            // Bits k are the top 12 - length bits of the next 12.
            std::size_t k = i;
            for (std::size_t n = 0; n < literal_runs.count; ++n) {
                const code_run& second = literal_runs.runs[n];
                const std::uint32_t next_symbol = second.entry & 0xFFFF;
                if (next_symbol >= literal_symbols || length + (second.entry >> 16) > 12)
                    break;
                const std::size_t to = i + ((second.start + second.span) >> length);
                fill_run(fast_tables, k, to,
                         next_symbol < 256 ? ((symbol | (next_symbol << 8)) << run_entry::value_shift) |
                                                 (length + (second.entry >> 16)) | (2u << run_entry::literals_shift)
                                           : alone);
                k = to;
            }
            fill_run(fast_tables, k, end, alone);
            continue;
        }
        const std::uint32_t alone = length_entry(symbol, length, literal_symbols, position_symbols, short_matches);
        if (!position_code_used) {
            // The position table is not made of runs: its entry is known
            // only when all 8 bits of it lie within the 12.
            for (std::size_t k = i; k < end; ++k)
                run[k] = length <= 4 ? length_entry(symbol, length, position[((k << length) & 4095) >> 4],
                                                    position_symbols, short_matches)
                                     : alone;
            continue;
        }
        std::size_t k = i;
        for (std::size_t n = 0; n < position_runs.count; ++n) {
            const code_run& second = position_runs.runs[n];
            if ((second.entry & 0xFFFF) >= position_symbols || length + (second.entry >> 16) > 12)
                break;
            const std::size_t to = i + (((second.start + second.span) << 4) >> length);
            fill_run(fast_tables, k, to, length_entry(symbol, length, second.entry, position_symbols, short_matches));
            k = to;
        }
        fill_run(fast_tables, k, end, alone);
    }
    for (std::size_t i = 0; i < position.size(); ++i) {
        const std::uint32_t e = position[i];
        const std::uint32_t symbol = e & 0xFFFF;
        std::uint32_t entry;
        if (symbol >= position_symbols) {
            entry = (symbol << run_position_entry::base_shift) | run_position_entry::tree;
        } else {
            const std::uint32_t extra = symbol < 2 ? 0 : symbol - 1;
            const std::uint32_t base = symbol < 2 ? symbol : 1u << (symbol - 1);
            entry = (e >> 16) | (extra << run_position_entry::extra_shift) | (base << run_position_entry::base_shift);
        }
        fast_tables.run_position[i] = entry;
    }
    std::fill(run.begin() + 4096, run.end(), 0);
}

// A block whose literal codes take at least this much of the code space
// (of 2^16; a code of l bits takes 2^(16 - l), about the share of the
// symbols it stands for) is nearly all literals, which its loop takes two
// at a time where their codes are short enough. Elsewhere matches come
// often enough that a branch between literals and matches, taken in the
// stream's order, costs more than what pairs save, and the run loop serves
// better.
constexpr std::uint32_t mostly_literals_space = 0xE000;

bool mostly_literals(const huffman_tables& tables) {
    std::uint32_t space = 0;
    for (std::size_t s = 0; s < 256; ++s)
        if (const int length = tables.symbol_lengths[s]; length != 0)
            space += 0x10000u >> length;
    return space >= mostly_literals_space;
}

// The entries of symbol_table (of 12 bits) from i on that hold the same
// code: one for a tree root.
std::size_t code_span_at(const huffman_tables& tables, std::size_t i) {
    return tables.symbol_table[i] < literal_symbols ? run_span(tables.symbol_entry_lengths[i], symbol_table_bits) : 1;
}

// The literal pairs' table of a block of mostly literals, from its
// literal-and-length table of 12 bits and the code lengths of its entries
// (a code that fills the code space). The entry of a literal code of l
// bits followed by the bits k is its own (l bits, one literal) plus, when
// the code that begins with k is a literal of at most 12 and
// literal_pair_bits - l bits, that one's; a pair then takes at most
// literal_pair_bits bits. The part of k is the same for every literal code
// of length l, and those codes come one after another: their entries are
// one pattern of 2^(literal_pair_bits - l) entries again and again.
void build_literal_pairs(decoder_context& context) {
    const huffman_tables& tables = context.tables;
    literal_pair_table& pairs = context.literal_pairs;
    constexpr std::size_t size = std::size_t{1} << symbol_table_bits;
    constexpr int widen = literal_pair_bits - symbol_table_bits;
    std::uint8_t* const second = pairs.second.data();
    for (std::size_t i = 0; i < size; ++i) {
        const auto literal = static_cast<std::uint8_t>(0 - static_cast<unsigned>(tables.symbol_table[i] < 256));
        second[i] = static_cast<std::uint8_t>(((1u << run_entry::literals_shift) | tables.symbol_entry_lengths[i]) &
                                              literal);
    }
    for (std::size_t i = 0; i < size;) {
        // The codes from i on with the same entry: literals of one length,
        // or no literals (match lengths and longer codes).
        const std::uint8_t first = second[i];
        std::size_t group_end = i;
        do
            group_end += code_span_at(tables, group_end);
        while (group_end < size && second[group_end] == first);
        std::uint8_t* const to = pairs.codes.data() + (i << widen);
        const std::size_t entries = (group_end - i) << widen;
        i = group_end;
        if (first == 0) {
            std::memset(to, 0, entries);
            continue;
        }
        // The bits after the first code.
        const int rest = literal_pair_bits - (first & 31);
        const std::size_t period = std::size_t{1} << rest;
        for (std::size_t k = 0; k < period; ++k) {
            const std::uint8_t next = rest >= symbol_table_bits ? second[k >> (rest - symbol_table_bits)]
                                                                : second[k << (symbol_table_bits - rest)];
            to[k] = static_cast<std::uint8_t>(first + ((next & 31) <= rest ? next : 0));
        }
        for (std::size_t done = period; done < entries; done *= 2)
            std::memcpy(to + done, to, std::min(done, entries - done));
    }
}

// Takes the one or two literals of an entry of the pairs' table at the
// index, the next literal_pair_bits bits, which are the stream's. The bytes
// come from symbol_table: the first literal's from the index, the second's
// from the 12 bits after the first code, of which those of the second code
// are the stream's (without a second, whatever is there; that byte is
// written over later).
inline void take_literals(const huffman_tables& tables, fast_bit_reader& in, std::uint8_t*& to, std::uint32_t pair,
                          unsigned pair_index) {
    const unsigned first_index = pair_index >> (literal_pair_bits - symbol_table_bits);
    const int first_bits = tables.symbol_entry_lengths[first_index];
    const auto second_index = static_cast<unsigned>((in.bits << first_bits) >> (64 - symbol_table_bits));
    to[0] = static_cast<std::uint8_t>(tables.symbol_table[first_index]);
    to[1] = static_cast<std::uint8_t>(tables.symbol_table[second_index]);
    to += pair >> run_entry::literals_shift;
    in.consume_entry(pair);
}

// The distance minus one after a position code longer than the table; 0
// when the run has stopped.
[[gnu::noinline]] std::uint32_t decode_long_position(decoder_context& context, fast_bit_reader& in,
                                                     std::uint32_t node, unsigned position_symbols) {
    unsigned e = decode_long_code(context, in, node, 8, context.tables.small_lengths.data(), position_symbols);
    if (e == no_symbol)
        return 0;
    return e < 2 ? e : (1u << (e - 1)) + in.take(static_cast<int>(e) - 1);
}

// Decodes symbols of the current block for as long as none of them can
// need a check: the input has a whole word ahead, the block at least two
// symbols left, and the output room for a longest match before the next
// gathered write and before the original size (left bytes on). Same
// symbols, bits and bytes as one symbol at a time; the input cannot come to
// an end here, since a short stream never has a word ahead. Returns the
// bytes produced. A damaged table stops the run with out.index at the
// output so far. Distances are taken modulo the dictionary size only when
// the position code reaches past it (as that of "-lh4-" does): elsewhere
// the taking changes nothing, and the loop has one register more.
template <bool reaches_past_dictionary>
std::size_t decode_run(decoder_context& context, fast_bit_reader& reader, output_window& out,
                       std::uint16_t& remaining, std::uint64_t left, unsigned position_symbols) {
    const fast_lookup_tables& fast_tables = context.fast_tables;
    constexpr std::size_t longest = 256;  // the most bytes that one symbol produces
    std::uint8_t* const start = out.buffer + out.index;
    std::size_t room = out.size + out.gathered - out.index;
    if (left < longest || remaining < 2 || !reader.has_word())
        return 0;
    room = std::min<std::uint64_t>(room, left - (longest - 1));
    // A symbol starts only before the end: it then ends before the original
    // size, and writes at most a longest match (and a word) past the
    // gathered output, within the window's slack.
    std::uint8_t* const end = start + room;
    const std::size_t mask = reaches_past_dictionary ? out.size - 1 : ~std::size_t{0};
    fast_bit_reader in = reader;
    unsigned symbols = remaining;
    std::uint8_t* to = start;
    in.refill_word();
    do {
        // The next 12 bits are the stream's, though not yet counted, so the
        // lookup does not wait for the refill.
        const unsigned index = in.peek(12);
        const std::uint32_t entry = fast_tables.run_literal[index];
        in.refill_word();
        if (entry & run_entry::short_entry) [[likely]] {
            // Literals and short matches alike: 16 bytes are copied, from
            // the entry's own bytes for literals (the table has room past
            // its last entry), from the output for a match, and the output
            // moves on by the bytes that count. All 16 are loaded before
            // any is stored, and a short match is no longer than its
            // distance, so the bytes that count are final ones. No branch
            // tells the two apart: their order in the stream is what a
            // branch would guess worst.
            const std::uintptr_t literals = (entry >> run_entry::literals_shift) & 3;
            const std::uintptr_t literal_mask = 0 - std::uintptr_t{literals != 0};
            const int code_bits = static_cast<int>((entry >> run_entry::code_bits_shift) & 15);
            const int extra = static_cast<int>((entry >> run_entry::extra_shift) & 31);
            const auto distance =
                (std::uintptr_t{1} << extra) +
                static_cast<std::uintptr_t>((in.bits << code_bits) >> ((64 - extra) & 63)) + 1;
            const std::uintptr_t match_from = reinterpret_cast<std::uintptr_t>(to) - distance;
            const std::uintptr_t literal_from =
                reinterpret_cast<std::uintptr_t>(fast_tables.run_literal.data() + index) + 1;
            const auto* from =
                reinterpret_cast<const std::uint8_t*>(match_from ^ ((match_from ^ literal_from) & literal_mask));
            const std::uintptr_t length = (entry >> run_entry::value_shift) & 0x1FF;
            in.consume_entry(entry);
            std::uint8_t bytes[16];
            static_assert(sizeof fast_tables.run_literal >= 4095 * sizeof(std::uint32_t) + 1 + sizeof bytes);
            std::memcpy(bytes, from, sizeof bytes);
            std::memcpy(to, bytes, sizeof bytes);
            to += (literals & literal_mask) | (length & ~literal_mask);
            symbols -= static_cast<unsigned>(literals + (literals == 0));
            continue;
        }
        unsigned length;
        std::uint32_t offset;
        if (entry & run_entry::with_position) {
            // The length, the position code and its extra bits in one go.
            --symbols;
            length = (entry >> run_entry::value_shift) & 0x1FF;
            const int code_bits = static_cast<int>((entry >> run_entry::code_bits_shift) & 15);
            const int extra = static_cast<int>((entry >> run_entry::extra_shift) & 31);
            const std::uint32_t base = ((entry >> run_entry::base_shift) & 1) << extra;
            offset = base + static_cast<std::uint32_t>(((in.bits << code_bits) >> 1) >> (63 - extra));
            in.consume_entry(entry);
            in.settle();
            output_window::copy_back(to, (offset & mask) + 1, length);
            to += length;
            continue;
        }
        if (entry & run_entry::tree) [[unlikely]] {
            // The output so far, for a run that stops on a damaged table.
            out.index = static_cast<std::size_t>(to - out.buffer);
            fast_bit_reader copy = in;
            unsigned symbol = decode_long_code(context, copy, (entry >> run_entry::value_shift) & 0xFFFF, 12,
                                               context.tables.symbol_lengths.data(), literal_symbols);
            if (symbol == no_symbol)
                return static_cast<std::size_t>(to - start);
            in = copy;
            --symbols;
            if (symbol < 256) {
                *to++ = static_cast<std::uint8_t>(symbol);
                continue;
            }
            length = symbol - 253;
        } else {
            --symbols;
            length = (entry >> run_entry::value_shift) & 0x1FF;
            in.consume_entry(entry);
        }
        const std::uint32_t position = fast_tables.run_position[in.peek(8)];
        if (position & run_position_entry::tree) [[unlikely]] {
            out.index = static_cast<std::size_t>(to - out.buffer);
            fast_bit_reader copy = in;
            offset = decode_long_position(context, copy, position >> run_position_entry::base_shift,
                                          position_symbols);
            if (context.failed())
                return static_cast<std::size_t>(to - start);
            in = copy;
        } else {
            in.consume(static_cast<int>(position & 31));
            const int extra = static_cast<int>((position >> run_position_entry::extra_shift) & 31);
            offset = (position >> run_position_entry::base_shift) + in.peek_or_zero(extra);
            in.consume(extra);
        }
        in.settle();
        output_window::copy_back(to, (offset & mask) + 1, length);
        to += length;
    } while (symbols >= 2 && to < end && in.has_word());
    reader = in;
    remaining = static_cast<std::uint16_t>(symbols);
    out.advance_to(to);
    return static_cast<std::size_t>(to - start);
}

// decode_run for a small block: one symbol per lookup of the format's
// tables (no fast tables are built for it), with the same symbols, bits
// and bytes. With literal_pairs, for a block of mostly literals, the
// literals come two at a time from the pairs' table for as long as they
// come, and a symbol at a time from the format's tables otherwise.
template <bool reaches_past_dictionary, bool literal_pairs>
std::size_t decode_singles(decoder_context& context, fast_bit_reader& reader, output_window& out,
                           std::uint16_t& remaining, std::uint64_t left, unsigned position_symbols,
                           int table_bits) {
    // The pairs' table is made from a table of 12 bits.
    if constexpr (literal_pairs)
        table_bits = symbol_table_bits;
    const huffman_tables& tables = context.tables;
    std::uint8_t* const start = out.buffer + out.index;
    std::size_t room = out.size + out.gathered - out.index;
    if (remaining < 2 || !reader.has_word())
        return 0;
    // Unlike decode_run, this loop goes on to the member's last byte, where
    // a final match is cut, as a small member would otherwise spend its
    // last 255 bytes a symbol at a time. A symbol starts only before the
    // gathered output ends, so it writes at most a longest match (and a
    // word) past it, within the window's slack.
    std::uint8_t* const member_end = start + std::min<std::uint64_t>(room + 256, left);
    std::uint8_t* const end = start + std::min<std::uint64_t>(room, left);
    const std::size_t mask = reaches_past_dictionary ? out.size - 1 : ~std::size_t{0};
    fast_bit_reader in = reader;
    unsigned symbols = remaining;
    std::uint8_t* to = start;
    in.refill_word();
    do {
        if constexpr (literal_pairs) {
            // Literals for as long as they come, in pairs of lookups, as
            // many as the bounds allow without a check: a pair of lookups
            // takes at most four symbols, four bytes of output and 28 bits,
            // and the input keeps a word for the refills after them.
            const std::ptrdiff_t input_left = in.fast_end - in.next - 17;
            std::ptrdiff_t steps = std::min<std::ptrdiff_t>({symbols / 4, (end - to) / 4, input_left / 4});
            if (steps > 0) {
                // A lookup needs literal_pair_bits of the stream's bits,
                // which the symbol before may have taken nearly all of (one
                // at least is there beyond those counted). A refill gives
                // all 64, so that the second lookup after it needs none.
                if (in.count < literal_pair_bits)
                    in.refill_word();
                // Each literal is a symbol.
                const std::uint8_t* const stretch = to;
                do {
                    unsigned pair_index = in.peek(literal_pair_bits);
                    std::uint32_t pair = context.literal_pairs.codes[pair_index];
                    if (pair == 0)
                        break;
                    in.refill_word();
                    take_literals(tables, in, to, pair, pair_index);
                    pair_index = in.peek(literal_pair_bits);
                    pair = context.literal_pairs.codes[pair_index];
                    if (pair == 0)
                        break;
                    take_literals(tables, in, to, pair, pair_index);
                } while (--steps > 0);
                symbols -= static_cast<unsigned>(to - stretch);
                // Then a match, a literal of a longer code, or a symbol
                // near the bounds.
                if (steps == 0 && !(symbols >= 1 && to < end && in.has_word()))
                    break;
            }
        }
        // As in decode_run, the lookup does not wait for the refill, and
        // the bits taken do not wait for the symbol.
        const unsigned window = in.peek(table_bits);
        unsigned symbol = tables.symbol_table[window];
        const unsigned bits = tables.symbol_entry_lengths[window];
        in.refill_word();
        --symbols;
        if (symbol < 256) {
            *to++ = static_cast<std::uint8_t>(symbol);
            in.consume(bits);
            continue;
        }
        if (symbol >= literal_symbols) [[unlikely]] {
            out.index = static_cast<std::size_t>(to - out.buffer);
            fast_bit_reader copy = in;
            symbol = decode_long_code(context, copy, symbol, table_bits, tables.symbol_lengths.data(),
                                      literal_symbols);
            if (symbol == no_symbol)
                return static_cast<std::size_t>(to - start);
            in = copy;
            if (symbol < 256) {
                *to++ = static_cast<std::uint8_t>(symbol);
                continue;
            }
        } else {
            in.consume(bits);
        }
        const std::size_t length = symbol - 253;
        const unsigned position = tables.small_table[in.peek(8)];
        std::uint32_t offset;
        if (position >= position_symbols) [[unlikely]] {
            out.index = static_cast<std::size_t>(to - out.buffer);
            fast_bit_reader copy = in;
            offset = decode_long_position(context, copy, position, position_symbols);
            if (context.failed())
                return static_cast<std::size_t>(to - start);
            in = copy;
        } else {
            in.consume(tables.small_lengths[position]);
            const int extra = position < 2 ? 0 : static_cast<int>(position) - 1;
            offset = (position < 2 ? position : 1u << extra) + in.peek_or_zero(extra);
            in.consume(extra);
        }
        in.settle();
        const auto count = std::min<std::size_t>(length, static_cast<std::size_t>(member_end - to));
        output_window::copy_back(to, (offset & mask) + 1, count);
        to += count;
    } while (symbols >= 1 && to < end && in.has_word());
    reader = in;
    remaining = static_cast<std::uint16_t>(symbols);
    out.advance_to(to);
    return static_cast<std::size_t>(to - start);
}

// Sets count entries of a table to value. A code's entries are a power of
// two: the few of a long code are stored at once, the many of a short one
// sixteen bytes at a time.
template <class Entry>
inline void fill_entries(Entry* entries, std::uint32_t count, Entry value) {
    static_assert(sizeof(Entry) <= 2);
    constexpr std::uint32_t per_word = 8 / sizeof(Entry);
    const std::uint64_t word = value * (sizeof(Entry) == 1 ? 0x0101010101010101ull : 0x0001000100010001ull);
    if (count < per_word) {
        for (std::uint32_t i = 0; i < count; ++i)
            entries[i] = value;
        return;
    }
    if (count == per_word) {
        std::memcpy(entries, &word, 8);
        return;
    }
    const std::uint64_t words[2] = {word, word};
    std::uint32_t i = 0;
    for (; i + 2 * per_word <= count; i += 2 * per_word)
        std::memcpy(entries + i, words, 16);
    for (; i < count; ++i)
        entries[i] = value;
}

}  // namespace

bool make_table(decoder_context& context, int n, const std::uint8_t* lengths, int table_bits,
                std::uint16_t* table, std::uint8_t* entry_lengths) {
    huffman_tables& tables = context.tables;
    // The lengths are counted in four lanes, so that equal lengths in a row
    // do not each wait for the count that the one before stored. A count
    // fits 16 bits (a code has at most 1024 symbols), which keeps the lanes
    // small enough to clear with a few stores.
    std::uint16_t lanes[4][32] = {};
    std::uint8_t longest = 0;
    int i = 0;
    for (; i + 8 <= n; i += 4) {
        // Unused symbols come in long stretches, and the count of length 0
        // is never read: eight of them are passed over at a time.
        if ((i & 7) == 0) {
            std::uint64_t eight;
            std::memcpy(&eight, lengths + i, sizeof eight);
            if (eight == 0) {
                i += 4;
                continue;
            }
        }
        for (int lane = 0; lane < 4; ++lane) {
            longest |= lengths[i + lane];
            ++lanes[lane][lengths[i + lane] & 31];
        }
    }
    for (; i < n; ++i) {
        longest |= lengths[i];
        ++lanes[i & 3][lengths[i] & 31];
    }
    if (longest > 16 && std::any_of(lengths, lengths + n, [](std::uint8_t l) { return l > 16; })) {
        bad_table_a(context);
        return false;
    }
    std::uint32_t count[17];
    for (int l = 0; l <= 16; ++l)
        count[l] = lanes[0][l] + lanes[1][l] + lanes[2][l] + lanes[3][l];
    // The lengths must fill the code space exactly. A set that fills it
    // only modulo 2^16 (over-full) is as damaged as one that leaves a gap;
    // rejecting it keeps every code inside the table and the tree nodes.
    std::uint32_t start[18];
    start[1] = 0;
    for (int l = 1; l <= 16; ++l)
        start[l + 1] = start[l] + (count[l] << (16 - l));
    if ((start[17] != 0 && start[17] != 0x10000) || table_bits > 16) {
        bad_table_b(context);
        return false;
    }

    const std::uint32_t table_size = 1u << table_bits;
    if (start[17] == 0) {
        // No symbol at all: nothing is looked up in the table.
        if (entry_lengths != nullptr)
            std::memset(entry_lengths, 0, table_size);
        return true;
    }

    // The symbols in the order of their codes (by length, then by symbol):
    // a code of length l <= table_bits takes the next 2^(table_bits - l)
    // entries of the table, so the table is filled from its start in one
    // sweep.
    std::uint32_t first[18];
    first[1] = 0;
    for (int l = 1; l <= 16; ++l)
        first[l + 1] = first[l] + count[l];
    if (first[17] > max_table_symbols) {
        bad_table_b(context);
        return false;
    }
    std::uint16_t in_code_order[max_table_symbols];
    {
        std::uint32_t next[17];
        std::memcpy(next, first, sizeof next);
        for (int s = 0; s < n; ++s) {
            // Unused symbols come in long stretches: eight of them at a time.
            if ((s & 7) == 0 && s + 8 <= n) {
                std::uint64_t eight;
                std::memcpy(&eight, lengths + s, sizeof eight);
                if (eight == 0) {
                    s += 7;
                    continue;
                }
            }
            if (int l = lengths[s]; l != 0)
                in_code_order[next[l]++] = static_cast<std::uint16_t>(s);
        }
    }

    std::uint32_t k = 0;  // the next entry of the table
    for (int l = 1; l <= table_bits; ++l) {
        const std::uint32_t run = 1u << (table_bits - l);
        const std::uint32_t from = first[l];
        const std::uint32_t to = first[l + 1];
        if (run >= 8 || k + (to - from) * run + 16 > table_size) {
            for (std::uint32_t c = from; c < to; ++c, k += run) {
                fill_entries(table + k, run, in_code_order[c]);
                if (entry_lengths != nullptr)
                    fill_entries(entry_lengths + k, run, static_cast<std::uint8_t>(l));
            }
            continue;
        }
        // Runs of fewer than eight entries, well inside the table: each
        // symbol takes one store of eight entries, the part past its run
        // written over by the codes after it.
        std::uint64_t length_word = static_cast<std::uint64_t>(l) * 0x0101010101010101ull;
        for (std::uint32_t c = from; c < to; ++c, k += run) {
            const std::uint64_t word = in_code_order[c] * 0x0001000100010001ull;
            std::memcpy(table + k, &word, 8);
            std::memcpy(table + k + 4, &word, 8);
            if (entry_lengths != nullptr)
                std::memcpy(entry_lengths + k, &length_word, 8);
        }
    }
    // The entries past the short codes become roots of the trees below
    // (what the stores of eight left there is cleared).
    for (std::uint32_t i = k; i < table_size; ++i)
        table[i] = 0;

    int next_node = n;
    for (int l = table_bits + 1; l <= 16; ++l) {
        std::uint32_t code = start[l];
        const std::uint32_t step = 1u << (16 - l);
        for (std::uint32_t c = first[l]; c < first[l + 1]; ++c, code += step) {
            std::uint16_t* slot = &table[code >> (16 - table_bits)];
            for (int bit = 15 - table_bits; bit >= 16 - l; --bit) {
                if (*slot == 0) {
                    if (next_node >= tree_nodes) {
                        bad_table_b(context);
                        return false;
                    }
                    tables.tree_left[static_cast<std::size_t>(next_node)] = 0;
                    tables.tree_right[static_cast<std::size_t>(next_node)] = 0;
                    *slot = static_cast<std::uint16_t>(next_node++);
                }
                slot = ((code >> bit) & 1) ? &tables.tree_right[*slot] : &tables.tree_left[*slot];
            }
            *slot = in_code_order[c];
        }
    }
    return true;
}

position_code_shape position_code_of_dictionary(int dictionary_bits) {
    switch (dictionary_bits) {
    case 12:
    case 13:
        return {14, 4};
    case 15:
        return {16, 5};
    case 16:
        return {17, 5};
    case 20:
        return {21, 5};
    default:
        return {0, 0};
    }
}

bool take_position_code(coding_context& context, int largest_size, int& size, int& count_bits) {
    const int bits = context.coding.dictionary_bits;
    const position_code_shape shape = position_code_of_dictionary(bits);
    if (shape.size == 0 || shape.size > largest_size) {
        stop_run(context, engine_status::unusable_dictionary, 0, 1 << bits);
        return false;
    }
    size = shape.size;
    count_bits = shape.count_bits;
    return true;
}

namespace block_huffman {

void start_decoding(decoder_context& context) {
    block_decoder_state& block = context.block;
    // No table of an earlier member is used for this one.
    block.symbol_table_built = false;
    block.small_table_built = false;
    block.symbol_table_bits = symbol_table_bits;
    if (!take_position_code(context, largest_decoded_position_code, block.position_code_size,
                            block.position_count_bits))
        return;
    start_bit_reader(context);
    reset_text_state(context);
    block.block_remaining = 0;
}

std::uint16_t decode_symbol(decoder_context& context) {
    block_decoder_state& block = context.block;
    const huffman_tables& tables = context.tables;
    if (block.block_remaining == 0) {
        window_reader in{context};
        if (!read_block_header(in))
            return 0;
    }
    // A block size of 0 stands for 65536: the count wraps to 65535 here.
    --block.block_remaining;
    return decode_with_table(context, tables.symbol_table.data(), block.symbol_table_bits, tables.symbol_lengths.data(),
                             literal_symbols);
}

std::uint32_t decode_offset(decoder_context& context) {
    const huffman_tables& tables = context.tables;
    std::uint16_t e = decode_with_table(context, tables.small_table.data(), 8, tables.small_lengths.data(),
                                        context.block.position_code_size);
    if (e < 2)
        return e;
    // The extra bits of the longest position codes ("-lhx-", up to 19) are
    // more than one take_bits gives: the high ones come first.
    const int extra = e - 1;
    const int high = extra > 16 ? extra - 16 : 0;
    std::uint32_t bits = take_bits(context, high);
    bits = (bits << (extra - high)) | take_bits(context, extra - high);
    return (1u << extra) + bits;
}

// The decoder loop of the block Huffman methods in one piece: symbols are
// decoded from the fast reader straight into the dictionary, with no call
// per symbol. Same symbols, bits, checks and output as the row operations
// under the general loop; the dictionary state is the loop's (slide).
void expand(decoder_context& context, std::uint64_t original, std::uint16_t& crc) {
    const huffman_tables& tables = context.tables;
    fast_lookup_tables& fast_tables = context.fast_tables;
    block_decoder_state& block = context.block;
    fast_bit_reader in;
    in.take_over_bit_reader(context);
    output_window out = output_window::of_slide(context, context.coding.dictionary_size, crc);
    std::uint64_t produced = context.slide.produced;
    std::uint16_t remaining = block.block_remaining;
    const auto position_symbols = static_cast<unsigned>(block.position_code_size);
    // The largest distance the position code can give is 2^(size - 1).
    const bool reaches_past_dictionary = (std::size_t{1} << (position_symbols - 1)) > out.size;
    // The loop of the block: the run loop, or that of the format's tables,
    // alone or with the literal pairs.
    enum class block_loop { run, singles, pairs };
    block_loop loop = block_loop::run;
    while (produced < original) {
        in.refill(context);
        if (remaining == 0) {
            // Headers are rare: they are read through a copy of the reader.
            fast_bit_reader copy = in;
            fast_window_reader header_in{context, copy};
            const bool read = read_block_header(header_in);
            in = copy;
            if (!read)
                break;
            remaining = block.block_remaining;
            // A small block is decoded from the format's tables alone (and
            // so is a block that kept a small block's table).
            // A large block of mostly literals takes the literal pairs too.
            loop = (remaining != 0 && remaining < small_block) || block.symbol_table_bits != symbol_table_bits
                       ? block_loop::singles
                   : mostly_literals(tables) ? block_loop::pairs
                                             : block_loop::run;
            if (loop == block_loop::pairs)
                build_literal_pairs(context);
            if (loop == block_loop::run) {
                build_fast_entries(tables.symbol_table, tables.symbol_lengths.data(), literal_symbols, 12,
                                   fast_tables.literal);
                build_fast_entries(tables.small_table, tables.small_lengths.data(), position_symbols, 8,
                                   fast_tables.position);
                build_run_entries(context, position_symbols, !reaches_past_dictionary);
            }
            in.refill(context);
        }
        // A block size of 0 stands for 65536: the count wraps to 65535 here.
        --remaining;
        const bool run_tables = loop == block_loop::run;
        unsigned symbol = run_tables ? decode_fast(context, in, fast_tables.literal.data(), 12,
                                                   tables.symbol_lengths.data(), literal_symbols)
                                     : decode_by_table(context, in, tables.symbol_table.data(),
                                                       block.symbol_table_bits, tables.symbol_lengths.data(),
                                                       literal_symbols);
        if (symbol < 256) {
            if (!in.check_input(context))
                break;
            out.put(static_cast<std::uint8_t>(symbol));
            ++produced;
        } else {
            if (symbol == no_symbol) [[unlikely]]
                break;
            unsigned length = symbol - 253;
            unsigned e = run_tables ? decode_fast(context, in, fast_tables.position.data(), 8,
                                                  tables.small_lengths.data(), position_symbols)
                                    : decode_by_table(context, in, tables.small_table.data(), 8,
                                                      tables.small_lengths.data(), position_symbols);
            if (e == no_symbol) [[unlikely]]
                break;
            std::uint32_t offset = e < 2 ? e : (1u << (e - 1)) + in.take(static_cast<int>(e) - 1);
            if (!in.check_input(context))
                break;
            // A final match is cut at the original size.
            std::uint64_t left = original - produced;
            std::uint64_t count = length < left ? length : left;
            produced += count;
            out.copy(std::size_t{offset} + 1, static_cast<std::size_t>(count));
        }
        // Then as many symbols as can go without a check.
        if (!run_tables) {
            const std::uint64_t left = original - produced;
            const int table_bits = block.symbol_table_bits;
            if (loop == block_loop::pairs)
                produced += reaches_past_dictionary
                                ? decode_singles<true, true>(context, in, out, remaining, left, position_symbols,
                                                             table_bits)
                                : decode_singles<false, true>(context, in, out, remaining, left, position_symbols,
                                                              table_bits);
            else
                produced += reaches_past_dictionary
                                ? decode_singles<true, false>(context, in, out, remaining, left, position_symbols,
                                                              table_bits)
                                : decode_singles<false, false>(context, in, out, remaining, left, position_symbols,
                                                               table_bits);
            if (context.failed()) [[unlikely]]
                break;
            continue;
        }
        produced += reaches_past_dictionary
                        ? decode_run<true>(context, in, out, remaining, original - produced, position_symbols)
                        : decode_run<false>(context, in, out, remaining, original - produced, position_symbols);
        if (context.failed()) [[unlikely]]
            break;
    }
    // The general loop wrote each dictionary as it filled, up to the point
    // where the run stopped; a run stopped by a failed write has written all
    // it may.
    if (context.failed() && context.failure.status != engine_status::output_write_failed)
        out.write_complete_pieces();
    out.store_to_slide();
    context.slide.produced = produced;
    block.block_remaining = remaining;
    crc = out.crc;
}

}  // namespace block_huffman

}  // namespace zorv
