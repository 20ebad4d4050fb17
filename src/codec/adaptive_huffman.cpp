// Adaptive Huffman coding of "-lh1-" (both ways) and "-lh2-" (decoding).
//
// Encoder and decoder start from the same balanced tree and update it in
// the same way after every symbol, so no code table is transmitted. Nodes
// are numbered so that weights never increase with the index; nodes of equal
// weight form a block whose first node is its head. Raising a node first
// exchanges it with the head of its block, so an update walks one path to
// the root with at most one exchange per level.
//
// Match positions of "-lh1-" (and "-lh3-") use a fixed prefix code for their
// upper six (seven) bits; "-lh2-" codes them with a second adaptive tree that
// gains one leaf for every 64 bytes of output.

#include <algorithm>

#include "codec/bitio.h"
#include "codec/coders.h"
#include "codec/context.h"
#include "codec/data_copy.h"
#include "codec/huffman_tables.h"
#include "codec/method_table.h"
#include "codec/slide.h"

namespace zorv {

const std::uint8_t lh1_position_lengths[] = {3, 1, 4, 12, 24, 48, 0};

namespace {

constexpr int lh1_symbols = 314;
constexpr int lh2_symbols = 286;
constexpr std::uint16_t rebuild_weight = 0x8000;
constexpr std::uint16_t position_root_mark = 0xFFFF;
constexpr int position_symbol_base = 314;  // position value p is symbol 314 + p
constexpr std::uint64_t no_more_positions = 0xFFFFFFFF;

// A damaged stream, or a tree that would need more block numbers than
// there are, stops the run.
void bad_table(coding_context& context) { stop_run(context, engine_status::bad_table); }

// Block numbers come from a stack; number 0 is never handed out, so that
// block 0 can mean "no block". It is also the answer when the stack is
// empty: the run has stopped.
int take_block(coding_context& context) {
    adaptive_huffman_state& adaptive = context.adaptive;
    if (adaptive.free_block_top >= adaptive_block_count) {
        bad_table(context);
        return 0;
    }
    return adaptive.free_blocks[adaptive.free_block_top++];
}

void give_back_block(coding_context& context, int block) {
    adaptive_huffman_state& adaptive = context.adaptive;
    if (adaptive.free_block_top <= 0) {
        bad_table(context);
        return;
    }
    adaptive.free_blocks[--adaptive.free_block_top] = static_cast<std::uint16_t>(block);
}

bool is_leaf(const adaptive_huffman_state& adaptive, int node) { return adaptive.node_child[node] < 0; }

// Makes the links into node agree with what it holds: the leaf of its
// symbol, or the parent of its two children.
void relink(adaptive_huffman_state& adaptive, int node) {
    int child = adaptive.node_child[node];
    if (child < 0) {
        adaptive.symbol_leaf[-1 - child] = static_cast<std::uint16_t>(node);
    } else {
        adaptive.node_parent[child] = static_cast<std::uint16_t>(node);
        adaptive.node_parent[child - 1] = static_cast<std::uint16_t>(node);
    }
}

void init_symbol_tree(coding_context& context) {
    coding_parameters& coding = context.coding;
    auto& a = context.adaptive;
    const int n = a.symbol_count;
    a.escape_symbol = n < coding.longest_match + 254 ? n - 1 : 512;
    std::fill(a.node_block.begin(), a.node_block.begin() + adaptive_block_count, 0);
    for (int i = 0; i < adaptive_block_count; ++i)
        a.free_blocks[i] = static_cast<std::uint16_t>(i);
    a.free_block_top = 2;  // 0 means no block, 1 holds the leaves

    for (int s = 0; s < n; ++s) {
        int node = 2 * n - 2 - s;
        a.node_weight[node] = 1;
        a.node_child[node] = static_cast<std::int16_t>(-1 - s);
        a.node_block[node] = 1;
        a.symbol_leaf[s] = static_cast<std::uint16_t>(node);
    }
    a.block_head[1] = static_cast<std::uint16_t>(n - 1);

    for (int k = n - 2; k >= 0; --k) {
        a.node_child[k] = static_cast<std::int16_t>(2 * k + 2);
        a.node_weight[k] = static_cast<std::uint16_t>(a.node_weight[2 * k + 1] + a.node_weight[2 * k + 2]);
        a.node_parent[2 * k + 1] = static_cast<std::uint16_t>(k);
        a.node_parent[2 * k + 2] = static_cast<std::uint16_t>(k);
        if (a.node_weight[k] == a.node_weight[k + 1])
            a.node_block[k] = a.node_block[k + 1];
        else
            a.node_block[k] = static_cast<std::uint16_t>(take_block(context));
        a.block_head[a.node_block[k]] = static_cast<std::uint16_t>(k);
    }
}

// Adds 1 to the weight of the subtree at node k (never a root) and returns
// the node whose weight must be raised next: the root of k's tree once the
// run has stopped, which ends the walk there.
int increment_node(coding_context& context, int k) {
    auto& a = context.adaptive;
    const int block = a.node_block[k];
    const int head = a.block_head[block];

    if (head == k && a.node_block[k + 1] != block) {
        // Alone in its block: it may join the block before it.
        ++a.node_weight[k];
        if (a.node_weight[k] == a.node_weight[k - 1]) {
            give_back_block(context, block);
            a.node_block[k] = a.node_block[k - 1];
        }
        return a.node_parent[k];
    }

    int j = k;
    if (head != k) {
        // Move the subtree of k to the front of its block.
        std::swap(a.node_child[k], a.node_child[head]);
        relink(a, k);
        relink(a, head);
        j = head;
    }
    a.block_head[block] = static_cast<std::uint16_t>(head + 1);
    ++a.node_weight[j];
    if (a.node_weight[j] != a.node_weight[j - 1]) {
        int fresh = take_block(context);
        if (fresh == 0)
            return k > position_tree_root ? position_tree_root : 0;
        a.node_block[j] = static_cast<std::uint16_t>(fresh);
        a.block_head[fresh] = static_cast<std::uint16_t>(j);
    } else {
        a.node_block[j] = a.node_block[j - 1];
    }
    return a.node_parent[j];
}

// Rebuilds the tree of nodes first to end - 1 from its leaves, with every
// weight halved (rounding up).
void rebuild_tree(coding_context& context, int first, int end) {
    auto& a = context.adaptive;

    // Gather the leaves at the front, in their order, and free every block.
    int leaves_end = first;
    for (int k = first; k < end; ++k) {
        if (a.block_head[a.node_block[k]] == k)
            give_back_block(context, a.node_block[k]);
        if (is_leaf(a, k)) {
            a.node_child[leaves_end] = a.node_child[k];
            a.node_weight[leaves_end] = static_cast<std::uint16_t>((a.node_weight[k] + 1) / 2);
            ++leaves_end;
        }
    }

    auto move_node = [&a](int from, int to) {
        a.node_child[to] = a.node_child[from];
        a.node_weight[to] = a.node_weight[from];
    };

    // Place nodes from end - 1 downward: combine the pairs (end - 1, end - 2),
    // (end - 3, end - 4), ...; remaining leaves occupy first to remaining - 1
    // and the filled part is lowest_filled to end - 1.
    if (leaves_end - first >= 2) {
        int remaining = leaves_end;
        int lowest_filled = end;
        for (int pair_high = end - 1;; pair_high -= 2) {
            const int pair_low = pair_high - 1;
            while (lowest_filled > pair_low)
                move_node(--remaining, --lowest_filled);

            const int weight = a.node_weight[pair_high] + a.node_weight[pair_low];
            int lighter = first;
            while (lighter < remaining && a.node_weight[lighter] > weight)
                ++lighter;
            while (remaining > lighter)
                move_node(--remaining, --lowest_filled);

            --lowest_filled;
            a.node_weight[lowest_filled] = static_cast<std::uint16_t>(weight);
            a.node_child[lowest_filled] = static_cast<std::int16_t>(pair_high);
            if (lowest_filled <= first)
                break;
        }
    }

    // Relink, and give each run of equal weights a block.
    int block = 0;
    for (int k = first; k < end; ++k) {
        relink(a, k);
        if (k == first || a.node_weight[k] != a.node_weight[k - 1]) {
            block = take_block(context);
            a.block_head[block] = static_cast<std::uint16_t>(k);
        }
        a.node_block[k] = static_cast<std::uint16_t>(block);
    }
}

// Counts one more occurrence of symbol s in the symbol tree.
void count_symbol(coding_context& context, int s) {
    adaptive_huffman_state& adaptive = context.adaptive;
    if (adaptive.node_weight[0] == rebuild_weight) {
        rebuild_tree(context, 0, 2 * adaptive.symbol_count - 1);
        if (context.failed())
            return;
    }
    ++adaptive.node_weight[0];
    for (int k = adaptive.symbol_leaf[s]; k != 0;)
        k = increment_node(context, k);
}

// Walks a tree from the children c (bit 0) and c - 1 (bit 1) of its root,
// one bit at a time, to a leaf; returns the leaf's child value.
int walk_adaptive_tree(decoder_context& context, int c) {
    adaptive_huffman_state& adaptive = context.adaptive;
    for (;;) {
        int v = adaptive.node_child[c - take_bits(context, 1)];
        if (v < 0)
            return v;
        c = v;
    }
}

void rebuild_position_tree(coding_context& context, int end) {
    adaptive_huffman_state& adaptive = context.adaptive;
    rebuild_tree(context, position_tree_root, end);
    adaptive.position_total = adaptive.node_weight[position_tree_root];
    adaptive.node_weight[position_tree_root] = position_root_mark;
}

void count_position(coding_context& context, int symbol) {
    adaptive_huffman_state& adaptive = context.adaptive;
    for (int n = adaptive.symbol_leaf[symbol]; n != position_tree_root;)
        n = increment_node(context, n);
    ++adaptive.position_total;
}

// Splits the lightest leaf of the position tree to give position value p a
// leaf of its own, then counts it once.
void add_position_leaf(coding_context& context, int p) {
    auto& a = context.adaptive;
    const int k = a.last_position_node;
    const int symbol = position_symbol_base + p;

    a.node_child[k + 1] = a.node_child[k];
    a.node_weight[k + 1] = a.node_weight[k];
    a.node_block[k + 1] = a.node_block[k];
    a.symbol_leaf[-1 - a.node_child[k + 1]] = static_cast<std::uint16_t>(k + 1);
    a.node_child[k + 2] = static_cast<std::int16_t>(-1 - symbol);
    a.node_weight[k + 2] = 0;
    a.node_child[k] = static_cast<std::int16_t>(k + 2);
    a.node_parent[k + 1] = static_cast<std::uint16_t>(k);
    a.node_parent[k + 2] = static_cast<std::uint16_t>(k);
    a.symbol_leaf[symbol] = static_cast<std::uint16_t>(k + 2);
    if (k == position_tree_root) {
        // The root was the only node: from now on it stays out of all blocks.
        a.node_weight[position_tree_root] = position_root_mark;
        ++a.block_head[a.node_block[position_tree_root]];
    }
    a.last_position_node = k + 2;
    int block = take_block(context);
    if (block == 0)
        return;
    a.node_block[k + 2] = static_cast<std::uint16_t>(block);
    a.block_head[block] = static_cast<std::uint16_t>(k + 2);

    if (a.position_total == rebuild_weight) {
        rebuild_position_tree(context, k + 3);
        if (context.failed())
            return;
    }
    count_position(context, symbol);
}

// Walks the table tree of make_table from node e with the bits at the top of
// bit_buffer (the table bits already consumed). Returns the leaf and the
// number of bits examined. A walk that runs out of bits or leaves the tree
// arrays means a damaged table.
int walk_table_tree(decoder_context& context, int e, int symbols, int table_bits, int* examined) {
    huffman_tables& tables = context.tables;
    const bit_stream& bitio = context.bitio;
    std::uint16_t mask = 0x8000;
    int steps = 0;
    while (e >= symbols) {
        if (steps == 16 - table_bits || e >= static_cast<int>(tables.tree_left.size())) {
            bad_table(context);
            *examined = steps;
            return 0;
        }
        e = (bitio.bit_buffer & mask) ? tables.tree_right[e] : tables.tree_left[e];
        mask = static_cast<std::uint16_t>(mask >> 1);
        ++steps;
    }
    *examined = steps;
    return e;
}

void encode_fixed_position(encoder_context& context, std::uint16_t position) {
    adaptive_huffman_state& adaptive = context.adaptive;
    huffman_tables& tables = context.tables;
    int p = (position >> 6) & (adaptive.position_symbols - 1);
    putcode(context, tables.small_lengths[p], tables.small_codes[p]);
    put_low_bits(context, 6, position & 63);
}

}  // namespace

void set_fixed_position_code(coding_context& context, const std::uint8_t* list) {
    adaptive_huffman_state& adaptive = context.adaptive;
    huffman_tables& tables = context.tables;
    int length = *list++;
    unsigned step = 1u << (16 - length);
    unsigned code = 0;
    for (int p = 0; p < adaptive.position_symbols; ++p) {
        while (p == *list) {
            ++length;
            step >>= 1;
            ++list;
        }
        tables.small_lengths[p] = static_cast<std::uint8_t>(length);
        tables.small_codes[p] = static_cast<std::uint16_t>(code);
        code += step;
    }
}

std::uint16_t decode_adaptive_symbol(decoder_context& context) {
    adaptive_huffman_state& adaptive = context.adaptive;
    int symbol = -1 - walk_adaptive_tree(context, adaptive.node_child[0]);
    count_symbol(context, symbol);
    if (symbol == adaptive.escape_symbol)
        symbol += take_bits(context, 8);
    return static_cast<std::uint16_t>(symbol);
}

std::uint32_t decode_fixed_position(decoder_context& context) {
    adaptive_huffman_state& adaptive = context.adaptive;
    huffman_tables& tables = context.tables;
    const bit_stream& bitio = context.bitio;
    int e = tables.small_table[bitio.bit_buffer >> 8];
    if (e < adaptive.position_symbols) {
        fill_bit_buffer(context, tables.small_lengths[e]);
    } else {
        fill_bit_buffer(context, 8);
        int examined = 0;
        e = walk_table_tree(context, e, adaptive.position_symbols, 8, &examined);
        fill_bit_buffer(context, examined);
    }
    return static_cast<std::uint16_t>(e * 64 + take_bits(context, 6));
}

std::uint32_t decode_adaptive_position(decoder_context& context) {
    const slide_decoder_state& slide = context.slide;
    auto& a = context.adaptive;
    while (a.next_position_step < slide.produced) {
        add_position_leaf(context, static_cast<int>(a.next_position_step >> 6));
        if (context.failed())
            return 0;
        a.next_position_step += 64;
        if (a.next_position_step >= static_cast<std::uint64_t>(a.position_limit))
            a.next_position_step = no_more_positions;
    }

    int c = a.node_child[position_tree_root];
    int v = c < 0 ? c : walk_adaptive_tree(context, c);
    if (a.position_total == rebuild_weight) {
        rebuild_position_tree(context, a.last_position_node + 1);
        if (context.failed())
            return 0;
    }
    count_position(context, -1 - v);
    return static_cast<std::uint16_t>((-1 - v - position_symbol_base) * 64 + take_bits(context, 6));
}

void emit_adaptive_token(encoder_context& context, std::uint16_t code, std::uint16_t position) {
    adaptive_huffman_state& adaptive = context.adaptive;
    const int s = code < adaptive.escape_symbol ? code : adaptive.escape_symbol;

    // The path from the root's child down to the leaf; an odd node is
    // reached by bit 1.
    std::array<std::uint8_t, adaptive_node_count> path;
    int length = 0;
    for (int k = adaptive.symbol_leaf[s]; k != 0; k = adaptive.node_parent[k])
        path[length++] = static_cast<std::uint8_t>(k & 1);
    while (length > 0) {
        int n = std::min(length, 16);
        unsigned bits = 0;
        for (int i = 0; i < n; ++i)
            bits = (bits << 1) | path[--length];
        put_low_bits(context, n, bits);
    }
    if (code >= adaptive.escape_symbol)
        put_low_bits(context, 8, code - adaptive.escape_symbol);

    count_symbol(context, s);
    if (code > 255)
        encode_fixed_position(context, position);
}

void start_lh1_decoding(decoder_context& context) {
    adaptive_huffman_state& adaptive = context.adaptive;
    huffman_tables& tables = context.tables;
    coding_parameters& coding = context.coding;
    adaptive.symbol_count = lh1_symbols;
    coding.longest_match = 60;
    start_bit_reader(context);
    reset_text_state(context);
    adaptive.position_symbols = 64;
    init_symbol_tree(context);
    set_fixed_position_code(context, lh1_position_lengths);
    make_table(context, 64, tables.small_lengths.data(), 8, tables.small_table.data());
}

void start_lh1_encoding(encoder_context& context) {
    adaptive_huffman_state& adaptive = context.adaptive;
    coding_parameters& coding = context.coding;
    adaptive.symbol_count = lh1_symbols;
    coding.longest_match = 60;
    adaptive.position_symbols = 64;
    start_bit_writer(context);
    reset_text_state(context);
    init_symbol_tree(context);
    set_fixed_position_code(context, lh1_position_lengths);
}

void finish_lh1_encoding(encoder_context& context) { putcode(context, 7, 0); }

void start_lh2_decoding(decoder_context& context) {
    coding_parameters& coding = context.coding;
    auto& a = context.adaptive;
    a.symbol_count = lh2_symbols;
    coding.longest_match = 256;
    start_bit_reader(context);
    reset_text_state(context);
    init_symbol_tree(context);
    std::fill(a.node_block.begin() + position_tree_root + 1, a.node_block.end(), 0);

    a.node_weight[position_tree_root] = 1;
    a.node_child[position_tree_root] = static_cast<std::int16_t>(-1 - position_symbol_base);
    a.symbol_leaf[position_symbol_base] = position_tree_root;
    int block = take_block(context);
    a.node_block[position_tree_root] = static_cast<std::uint16_t>(block);
    a.block_head[block] = position_tree_root;
    a.last_position_node = position_tree_root;
    a.position_total = 0;
    a.position_limit = 1 << coding.dictionary_bits;
    a.next_position_step = 64;
}

}  // namespace zorv
