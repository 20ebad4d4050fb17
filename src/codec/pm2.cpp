// "-pm2-" decoding. Literal bytes are coded as their rank in a list of the
// 256 byte values ordered by how recently they were output. Every item
// starts with a symbol of a small prefix code (the item code); matches with
// a length of 3 or more carry a distance class from a second code. Both
// codes are sent as code lengths and replaced at fixed points of the output.

#include <algorithm>

#include "codec/bitio.h"
#include "codec/coders.h"
#include "codec/context.h"
#include "codec/data_copy.h"
#include "codec/method_table.h"
#include "codec/slide.h"

namespace zorv {

namespace {

constexpr int item_symbols = 29;  // 0 to 28
constexpr std::uint16_t leaf_mark = 0x80;

// A damaged code stops the run.
void bad_table(decoder_context& context) { stop_run(context, engine_status::bad_table); }

void init_history(pm2_state& pm2) {
    std::array<std::uint8_t, 256> order;
    int i = 0;
    auto append = [&](int from, int to) {
        for (int v = from; v <= to; ++v)
            order[i++] = static_cast<std::uint8_t>(v);
    };
    append(32, 127);
    append(0, 31);
    append(160, 223);
    append(128, 159);
    append(224, 255);
    for (int r = 0; r < 256; ++r) {
        std::uint8_t value = order[r];
        std::uint8_t next = order[(r + 1) & 0xFF];
        pm2.history_next[value] = next;
        pm2.history_prev[next] = value;
    }
    pm2.history_head = order[0];
}

void move_to_front(pm2_state& pm2, std::uint8_t value) {
    if (value == pm2.history_head)
        return;
    pm2.history_next[pm2.history_prev[value]] = pm2.history_next[value];
    pm2.history_prev[pm2.history_next[value]] = pm2.history_prev[value];
    std::uint8_t least = pm2.history_prev[pm2.history_head];
    pm2.history_next[least] = value;
    pm2.history_prev[value] = least;
    pm2.history_next[value] = pm2.history_head;
    pm2.history_prev[pm2.history_head] = value;
    pm2.history_head = value;
}

std::uint8_t pick_from_history(const pm2_state& pm2, int rank) {
    std::uint8_t value = pm2.history_head;
    if (rank <= 127) {
        for (int i = 0; i < rank; ++i)
            value = pm2.history_next[value];
    } else {
        for (int i = rank; i < 256; ++i)
            value = pm2.history_prev[value];
    }
    return value;
}

// Builds the canonical prefix code of the lengths: codes in order of length,
// within a length in symbol order; a 0 bit leads to the zero child.
template <int nodes>
void build_code_tree(decoder_context& context, code_tree<nodes>& tree, int count, int shortest, int longest,
                     const std::uint8_t* lengths) {
    std::array<int, 33> per_length{};
    for (int s = 0; s < count; ++s) {
        if (lengths[s] > longest) {
            bad_table(context);
            return;
        }
        ++per_length[lengths[s]];
    }
    if (shortest > longest) {
        bad_table(context);
        return;
    }
    // The code must fill its space exactly; no length is below shortest.
    std::uint64_t space = 0;
    for (int l = 1; l <= longest; ++l) {
        if (per_length[l] > (1 << std::min(l, 30))) {
            bad_table(context);
            return;
        }
        space += static_cast<std::uint64_t>(per_length[l]) << (longest - l);
    }
    if (space != std::uint64_t{1} << longest) {
        bad_table(context);
        return;
    }

    // Child value 0 marks an empty slot: the root is never a child.
    tree.root = 0;
    tree.zero_child.fill(0);
    tree.one_child.fill(0);
    int made = 1;
    std::uint32_t code = 0;
    for (int l = 1; l <= longest; ++l, code <<= 1) {
        for (int s = 0; s < count; ++s) {
            if (lengths[s] != l)
                continue;
            std::uint16_t node = 0;
            for (int bit = l - 1; bit >= 0; --bit) {
                auto& slot = ((code >> bit) & 1) ? tree.one_child[node] : tree.zero_child[node];
                if (bit == 0) {
                    slot = static_cast<std::uint16_t>(leaf_mark + s);
                } else {
                    if (slot == 0) {
                        if (made == nodes) {
                            bad_table(context);
                            return;
                        }
                        slot = static_cast<std::uint16_t>(made++);
                    }
                    if (slot >= leaf_mark) {
                        bad_table(context);
                        return;
                    }
                    node = slot;
                }
            }
            ++code;
        }
    }
}

// The symbol the tree gives for the next bits; 0 when the run has stopped.
template <int nodes>
int decode_with_tree(decoder_context& context, const code_tree<nodes>& tree) {
    std::uint16_t v = tree.root;
    for (int steps = 0; v < leaf_mark; ++steps) {
        if (steps > nodes || v >= nodes) {
            bad_table(context);
            return 0;
        }
        v = take_bits(context, 1) ? tree.one_child[v] : tree.zero_child[v];
    }
    return v - leaf_mark;
}

void read_symbol_code(decoder_context& context) {
    pm2_state& pm2 = context.pm2;
    pm2.symbol_code_size = static_cast<std::uint8_t>(take_bits(context, 5));
    pm2.symbol_code_base = static_cast<std::uint8_t>(take_bits(context, 3));
    if (pm2.symbol_code_base == 0) {
        pm2.pm2_symbol_code.root = static_cast<std::uint16_t>(leaf_mark + ((pm2.symbol_code_size - 1) & 0xFF));
        return;
    }
    int width = take_bits(context, 3);
    std::array<std::uint8_t, 32> lengths{};
    for (int s = 0; s < pm2.symbol_code_size; ++s) {
        int d = take_bits(context, width);
        lengths[s] = static_cast<std::uint8_t>(d == 0 ? 0 : d + pm2.symbol_code_base - 1);
    }
    build_code_tree(context, pm2.pm2_symbol_code, pm2.symbol_code_size, pm2.symbol_code_base, 31, lengths.data());
}

void read_offset_code(decoder_context& context, int count) {
    pm2_state& pm2 = context.pm2;
    // Item codes without a symbol of 9 to 27 need no distance classes.
    if (pm2.symbol_code_size < 10 || (pm2.symbol_code_size == 29 && pm2.symbol_code_base == 0))
        return;
    std::array<std::uint8_t, 8> lengths{};
    int used = 0;
    int last_used = 0;
    for (int s = 0; s < count; ++s) {
        lengths[s] = static_cast<std::uint8_t>(take_bits(context, 3));
        if (lengths[s] != 0) {
            ++used;
            last_used = s;
        }
    }
    if (used == 0)
        return;  // the code stays as it was
    if (used == 1)
        pm2.pm2_offset_code.root = static_cast<std::uint16_t>(leaf_mark + last_used);
    else
        build_code_tree(context, pm2.pm2_offset_code, count, 1, 7, lengths.data());
    pm2.offset_code_built = true;
}

// Replaces the codes at the fixed points of the output that have been
// reached, in order.
void update_codes(decoder_context& context) {
    pm2_state& pm2 = context.pm2;
    const slide_decoder_state& slide = context.slide;
    const auto produced = static_cast<std::int64_t>(slide.produced);
    while (pm2.next_code_update <= produced) {
        switch (pm2.next_code_update) {
        case 0:
            read_symbol_code(context);
            read_offset_code(context, 5);
            pm2.next_code_update = 1024;
            break;
        case 1024:
            read_offset_code(context, 6);
            pm2.next_code_update = 2048;
            break;
        case 2048:
            read_offset_code(context, 7);
            pm2.next_code_update = 4096;
            break;
        case 4096:
            if (take_bits(context, 1))
                read_symbol_code(context);
            read_offset_code(context, 8);
            pm2.next_code_update = 8192;
            break;
        default:
            if (take_bits(context, 1)) {
                read_symbol_code(context);
                read_offset_code(context, 8);
            }
            pm2.next_code_update += 4096;
            break;
        }
    }
}

struct item_class {
    int base;
    int extra_bits;
};
// Literal rank classes of the item symbols 0 to 7.
constexpr item_class rank_classes[8] = {{0, 3},  {8, 3},  {16, 4},  {32, 5},
                                        {64, 5}, {96, 5}, {128, 6}, {192, 6}};
// Match length classes of the item symbols 23 to 28.
constexpr item_class length_classes[6] = {{17, 3}, {25, 3}, {33, 5}, {65, 6}, {129, 7}, {256, 0}};

}  // namespace

std::uint16_t decode_pm2_symbol(decoder_context& context) {
    pm2_state& pm2 = context.pm2;
    const slide_decoder_state& slide = context.slide;
    // Every byte stored since the previous item enters the list in order.
    while (pm2.history_fed != slide.position) {
        move_to_front(pm2, slide.dictionary[pm2.history_fed]);
        pm2.history_fed = (pm2.history_fed + 1) & pm2.dictionary_mask;
    }
    update_codes(context);
    if (context.failed())
        return 0;

    int s = decode_with_tree(context, pm2.pm2_symbol_code);
    if (s >= item_symbols)
        bad_table(context);
    if (context.failed())
        return 0;
    pm2.last_pm2_symbol = static_cast<std::uint8_t>(s);
    if (s <= 7) {
        const auto& c = rank_classes[s];
        return pick_from_history(pm2, c.base + take_bits(context, c.extra_bits));
    }
    if (s <= 22)
        return static_cast<std::uint16_t>(s + 248);
    const auto& c = length_classes[s - 23];
    return static_cast<std::uint16_t>(254 + c.base + take_bits(context, c.extra_bits));
}

std::uint32_t decode_pm2_offset(decoder_context& context) {
    pm2_state& pm2 = context.pm2;
    switch (pm2.last_pm2_symbol) {
    case 8:
        return take_bits(context, 6);
    case 28:
        return 0;
    default:
        break;
    }
    if (!pm2.offset_code_built) {
        bad_table(context);
        return 0;
    }
    int c = decode_with_tree(context, pm2.pm2_offset_code);
    if (context.failed())
        return 0;
    if (c == 0)
        return take_bits(context, 6);
    return static_cast<std::uint16_t>((1 << (c + 5)) + take_bits(context, c + 5));
}

void start_pm2_decoding(decoder_context& context) {
    pm2_state& pm2 = context.pm2;
    const coding_parameters& coding = context.coding;
    pm2.dictionary_mask = (1 << coding.dictionary_bits) - 1;
    start_bit_reader(context);
    reset_text_state(context);
    init_history(pm2);
    pm2.next_code_update = 0;
    pm2.history_fed = 0;
    pm2.offset_code_built = false;
    take_bits(context, 1);  // every stream starts with one unused bit
}

}  // namespace zorv
