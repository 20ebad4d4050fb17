// The optimal parser of the block Huffman methods. The input is taken in
// chunks of up to 64 KiB; for each chunk it
// 1. finds the useful matches of every position with a binary-tree match
//    finder: for each length, the nearest earlier occurrence, so that the
//    list of a position rises in length and in distance;
// 2. finds the cheapest path through the chunk, taking at each position a
//    literal or a match of any length up to the longest found there, under
//    a model of each symbol's bits, and runs that again with the model of
//    the counts of the path just found, a few times;
// 3. cuts the path into blocks where codes of their own pay for a block
//    header, and parses each such block again under its own counts;
// 4. hands the tokens to the block Huffman encoder, ending each block
//    where the cut lies (the stream's last block is ended by
//    finish_encoding, as for the lazy parser).
// A chunk of a member coded in chunks (chunks.h) is parsed as a member of
// its own whose first bytes, those that prime its dictionary, are parsed
// for the model of its costs only.
#include "codec/optimal_parse.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "codec/bitio.h"
#include "codec/block_tokens.h"
#include "codec/coders.h"
#include "codec/context.h"
#include "codec/method_table.h"

namespace zorv {

namespace {

constexpr std::uint32_t shortest_match = 3;
constexpr std::uint32_t longest_match = 256;
constexpr std::uint32_t largest_dictionary = 65536;
// Positions parsed at a time: a chunk ends here, or earlier where the
// match lists would overflow their pool.
constexpr std::uint32_t chunk_positions = 65536;
// The window: a dictionary of history, the chunk, the longest match's
// look-ahead past it, and a word of room for comparisons by words.
constexpr std::size_t window_capacity = largest_dictionary + chunk_positions + longest_match + 8;
constexpr int hash_bits = 16;
// Room for three matches a position on average (what text needs; source
// and binary code need less).
constexpr std::size_t match_pool_capacity = std::size_t{3} << 16;
// Candidates a search visits at most in the tree.
constexpr int tree_depth = 48;
// A match at least this long is taken as it is: the positions it covers
// are only entered into the tree, and the path goes through its end.
constexpr std::uint32_t long_match = 128;
// Passes of the path search over a chunk (more over a member's first, whose
// model starts from the longest matches rather than the chunk before), and
// again over each block of it after the cut.
constexpr int first_chunk_passes = 3;
constexpr int chunk_passes = 1;
constexpr int block_passes = 2;
// Counts whose c log2 c the cut takes from a table rather than computes.
constexpr std::uint32_t entropy_table_size = 4096;
// A block is not cut into parts of fewer tokens than this.
constexpr std::uint32_t least_block_tokens = 256;

// A match in the pools and on the path: its length in the high half, its
// distance in the low one. A literal on the path has length 1 and its byte
// in the low half.
constexpr std::uint32_t step_of(std::uint32_t length, std::uint32_t low) { return length << 16 | low; }
constexpr std::uint32_t length_of(std::uint32_t step) { return step >> 16; }
constexpr std::uint32_t low_of(std::uint32_t step) { return step & 0xFFFF; }

// The position code's symbol of a distance: the bit length of distance - 1.
int position_symbol(std::uint32_t distance) { return std::bit_width(distance - 1); }
int extra_bits(int symbol) { return symbol >= 2 ? symbol - 1 : 0; }

struct symbol_counts {
    std::array<std::uint32_t, literal_symbols> symbol;
    std::array<std::uint32_t, block_huffman::largest_position_code> position;
};

// The bits that each symbol is taken to cost, a position's with its extra
// bits.
struct cost_model {
    std::array<float, literal_symbols> symbol;
    std::array<float, block_huffman::largest_position_code> position;
};

}  // namespace

struct optimal_parser {
    std::array<std::uint8_t, window_capacity> window;
    // Per hash of three bytes, the latest position entered (0 for none).
    std::array<std::uint32_t, std::size_t{1} << hash_bits> heads;
    // Per position modulo the dictionary, the roots of its two subtrees:
    // the earlier positions whose following bytes sort below its own, then
    // above.
    std::array<std::uint32_t, 2 * largest_dictionary> tree;
    // The match lists of the chunk's positions, those of position r from
    // match_start[r] to match_start[r + 1].
    std::array<std::uint32_t, match_pool_capacity> matches;
    std::array<std::uint32_t, chunk_positions + 1> match_start;
    // The path search: the least cost of reaching each position of the
    // chunk, and the step that reaches it so.
    struct reached {
        float cost;
        std::uint32_t step;
    };
    std::array<reached, chunk_positions + 1> path;
    // The chunk's tokens after those held over from the chunk before, and
    // those of a pass being tried.
    std::array<std::uint32_t, 2 * chunk_positions> tokens;
    std::array<std::uint32_t, chunk_positions> trial;
    std::array<std::uint32_t, 2 * chunk_positions> block_trial;
    // c log2 c for the counts below entropy_table_size.
    std::array<float, entropy_table_size> count_entropy;
    // The block encoder's token buffer while the parser codes: as long as
    // the buffer's 16-bit positions reach, so that a block may hold up to
    // about 58,000 tokens (the context's own buffer, which the lazy parser
    // uses, holds about half as many).
    std::array<std::uint8_t, 65535> token_buffer;
};

void optimal_parser_release::operator()(optimal_parser* parser) const { delete parser; }

namespace {

std::uint32_t hash_of(const std::uint8_t* bytes) {
    const std::uint32_t three = bytes[0] | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16;
    return (three * 2654435761u) >> (32 - hash_bits);
}

std::uint64_t load_word(const std::uint8_t* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Number of equal leading bytes at a and b, at most limit; the window has a
// word of room past every byte compared.
std::uint32_t equal_length(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t limit) {
    std::uint32_t n = 0;
    if constexpr (std::endian::native == std::endian::little) {
        while (n < limit) {
            const std::uint64_t difference = load_word(a + n) ^ load_word(b + n);
            if (difference != 0) {
                n += static_cast<std::uint32_t>(std::countr_zero(difference)) / 8;
                return std::min(n, limit);
            }
            n += 8;
        }
        return limit;
    }
    while (n < limit && a[n] == b[n])
        ++n;
    return n;
}

// One member's run of the parser.
struct parse_run {
    encoder_context& context;
    optimal_parser& parser;
    job_input input;
    std::uint16_t crc;
    std::uint32_t dictionary;
    std::uint32_t end;  // the window's bytes read so far end here
    bool have_model;    // the counts of the chunk before are in model_counts
    bool model_is_fresh;  // they are of a chunk's priming bytes: the first parse takes more passes
    symbol_counts model_counts;
    std::int64_t consumed;
    // The tree's node of window position q is that of q + slot_base modulo
    // the dictionary: the position in the member less the window's start
    // (the window moves by any amount, the nodes stay where they are).
    std::uint32_t slot_base;
    // The tokens of the last block of the chunk before, not yet sent, at
    // the start of parser.tokens, and the bytes they cover.
    std::uint32_t held;
    std::uint32_t held_span;

    // Enters position p into the tree and writes its matches (up to limit
    // bytes long) to out, shortest first; returns how many.
    std::uint32_t insert(std::uint32_t p, std::uint32_t limit, std::uint32_t* out) {
        std::uint8_t* window = parser.window.data();
        const std::uint8_t* current = window + p;
        const std::uint32_t mask = dictionary - 1;
        std::uint32_t& head = parser.heads[hash_of(current)];
        std::uint32_t candidate = head;
        head = p;
        std::uint32_t* tree = parser.tree.data();
        const std::uint32_t base = slot_base;
        std::uint32_t* below = &tree[2 * ((p + base) & mask)];
        std::uint32_t* above = below + 1;
        std::uint32_t below_length = 0;
        std::uint32_t above_length = 0;
        std::uint32_t best = shortest_match - 1;
        std::uint32_t count = 0;
        const std::uint32_t reach = p - dictionary;
        for (int depth = tree_depth;; --depth) {
            if (candidate <= reach || depth == 0) {
                *below = 0;
                *above = 0;
                break;
            }
            const std::uint8_t* earlier = window + candidate;
            std::uint32_t* pair = &tree[2 * ((candidate + base) & mask)];
            std::uint32_t length = std::min(below_length, above_length);
            if (earlier[length] == current[length]) {
                length += 1 + equal_length(earlier + length + 1, current + length + 1, limit - length - 1);
                if (length > best) {
                    best = length;
                    out[count++] = step_of(length, p - candidate);
                }
                if (length >= limit) {
                    // Equal over the whole limit: the candidate's subtrees
                    // become this position's, and it leaves the tree.
                    *below = pair[0];
                    *above = pair[1];
                    break;
                }
            }
            if (earlier[length] < current[length]) {
                *below = candidate;
                below = &pair[1];
                candidate = *below;
                below_length = length;
            } else {
                *above = candidate;
                above = &pair[0];
                candidate = *above;
                above_length = length;
            }
        }
        return count;
    }

    // Finds the match lists of the chunk's positions from dictionary on, up
    // to its end at most; returns where the chunk ends (earlier when the
    // pool is full).
    std::uint32_t find_matches(std::uint32_t chunk_end) {
        std::uint32_t used = 0;
        std::uint32_t covered = dictionary;  // positions below lie inside a match taken as it is
        std::uint32_t* pool = parser.matches.data();
        for (std::uint32_t p = dictionary; p < chunk_end; ++p) {
            const std::uint32_t r = p - dictionary;
            parser.match_start[r] = used;
            if (used + longest_match > match_pool_capacity)
                return p;
            const std::uint32_t limit = std::min(longest_match, end - p);
            if (limit < shortest_match)
                continue;
            std::uint32_t* out = pool + used;
            const std::uint32_t count = insert(p, limit, out);
            if (p < covered)
                continue;
            if (count > 0 && length_of(out[count - 1]) >= long_match) {
                out[0] = out[count - 1];
                used += 1;
                covered = p + length_of(out[0]);
            } else {
                used += count;
            }
        }
        parser.match_start[chunk_end - dictionary] = used;
        return chunk_end;
    }

    // Fills model from counts and returns the bits that the counts cost
    // under it (the entropy of each code, and the extra bits).
    static double model_of(const symbol_counts& counts, cost_model& model, int position_symbols) {
        double bits = 0;
        std::uint64_t total = 0;
        for (std::uint32_t c : counts.symbol)
            total += c;
        const double whole = std::log2(static_cast<double>(std::max<std::uint64_t>(total, 1)));
        for (int s = 0; s < literal_symbols; ++s) {
            const std::uint32_t c = counts.symbol[static_cast<std::size_t>(s)];
            const double cost = c > 0 ? whole - std::log2(static_cast<double>(c)) : whole + 2;
            model.symbol[static_cast<std::size_t>(s)] = static_cast<float>(cost);
            bits += c * cost;
        }
        std::uint64_t positions = 0;
        for (int k = 0; k < position_symbols; ++k)
            positions += counts.position[static_cast<std::size_t>(k)];
        const double all = positions > 0 ? std::log2(static_cast<double>(positions)) : 0;
        for (int k = 0; k < position_symbols; ++k) {
            const std::uint32_t c = counts.position[static_cast<std::size_t>(k)];
            const double cost = positions == 0 ? std::log2(static_cast<double>(position_symbols))
                                : c > 0        ? all - std::log2(static_cast<double>(c))
                                               : all + 2;
            model.position[static_cast<std::size_t>(k)] = static_cast<float>(cost + extra_bits(k));
            bits += c * (cost + extra_bits(k));
        }
        return bits;
    }

    static void count_tokens(const std::uint32_t* tokens, std::uint32_t n, symbol_counts& counts) {
        counts.symbol.fill(0);
        counts.position.fill(0);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t length = length_of(tokens[i]);
            if (length == 1) {
                ++counts.symbol[low_of(tokens[i])];
            } else {
                ++counts.symbol[length + 253];
                ++counts.position[static_cast<std::size_t>(position_symbol(low_of(tokens[i])))];
            }
        }
    }

    // The counts of taking the longest match wherever there is one, for the
    // model of a member's first chunk.
    void greedy_counts(std::uint32_t from, std::uint32_t to, symbol_counts& counts) const {
        counts.symbol.fill(0);
        counts.position.fill(0);
        const std::uint8_t* bytes = parser.window.data() + dictionary;
        for (std::uint32_t r = from; r < to;) {
            const std::uint32_t first = parser.match_start[r];
            const std::uint32_t last = parser.match_start[r + 1];
            const std::uint32_t match = first < last ? parser.matches[last - 1] : 0;
            const std::uint32_t length = std::min(length_of(match), to - r);
            if (length >= shortest_match) {
                ++counts.symbol[length + 253];
                ++counts.position[static_cast<std::size_t>(position_symbol(low_of(match)))];
                r += length;
            } else {
                ++counts.symbol[bytes[r]];
                r += 1;
            }
        }
    }

    // The cheapest path from chunk position from to to under the model,
    // its tokens into out; returns their number.
    std::uint32_t cheapest_path(std::uint32_t from, std::uint32_t to, const cost_model& model, std::uint32_t* out) {
        optimal_parser::reached* path = parser.path.data();
        const std::uint8_t* bytes = parser.window.data() + dictionary;
        const std::uint32_t* matches = parser.matches.data();
        const float* length_cost = model.symbol.data() + 253;
        path[from].cost = 0;
        for (std::uint32_t r = from + 1; r <= to; ++r)
            path[r].cost = HUGE_VALF;
        for (std::uint32_t r = from; r < to; ++r) {
            const float here = path[r].cost;
            const float literal = here + model.symbol[bytes[r]];
            if (literal < path[r + 1].cost)
                path[r + 1] = {literal, step_of(1, bytes[r])};
            const std::uint32_t room = to - r;
            std::uint32_t shorter = shortest_match - 1;
            for (std::uint32_t k = parser.match_start[r]; k < parser.match_start[r + 1] && shorter < room; ++k) {
                const std::uint32_t distance = low_of(matches[k]);
                const std::uint32_t length = std::min(length_of(matches[k]), room);
                const float with_distance = here + model.position[static_cast<std::size_t>(position_symbol(distance))];
                optimal_parser::reached* ahead = path + r;
                for (std::uint32_t l = shorter + 1; l <= length; ++l) {
                    const float total = with_distance + length_cost[l];
                    if (total < ahead[l].cost)
                        ahead[l] = {total, step_of(l, distance)};
                }
                shorter = length;
            }
        }
        std::uint32_t n = 0;
        for (std::uint32_t r = to; r > from; r -= length_of(path[r].step))
            out[n++] = path[r].step;
        std::reverse(out, out + n);
        return n;
    }

    // The buffer bytes that the tokens take in the block encoder.
    static std::uint32_t token_bytes(const std::uint32_t* tokens, std::uint32_t n) {
        std::uint32_t bytes = (n + 7) / 8;
        for (std::uint32_t i = 0; i < n; ++i)
            bytes += length_of(tokens[i]) == 1 ? 1 : 3;
        return bytes;
    }

    bool fits(const std::uint32_t* tokens, std::uint32_t n) const {
        return token_bytes(tokens, n) + block_huffman::group_room <= context.tokens.buffer_size;
    }

    // The bits of the tokens as one block, or -1 when they do not fit one.
    std::int64_t block_cost(const std::uint32_t* tokens, std::uint32_t n) {
        if (!fits(tokens, n))
            return -1;
        symbol_counts counts;
        count_tokens(tokens, n, counts);
        return block_huffman::block_bits(context, counts.symbol.data(), counts.position.data());
    }

    // Where tokens [from, to) are best cut in two, by the entropy of each
    // part's codes and a guess at its header, among the cuts whose parts
    // fit a block and have least_block_tokens or more; 0 when none does.
    // One sweep: the counts move from the right part to the left one a
    // token at a time, with the sums of c log2 c that the entropy needs.
    std::uint32_t best_cut(const std::uint32_t* tokens, std::uint32_t from, std::uint32_t to) {
        struct side {
            symbol_counts counts{};
            double symbol_sum = 0;  // of c log2 c over the symbols
            double position_sum = 0;
            std::uint32_t symbols = 0;
            std::uint32_t positions = 0;
            std::uint32_t used = 0;  // distinct symbols of both codes
            std::uint32_t bytes = 0;  // in the token buffer, flags apart

            void change(std::uint32_t& count, double& sum, int by) {
                sum -= f_of(count);
                if (count == 0)
                    ++used;
                count = static_cast<std::uint32_t>(static_cast<int>(count) + by);
                if (count == 0)
                    --used;
                sum += f_of(count);
            }
            void move(std::uint32_t token, int by) {
                const std::uint32_t length = length_of(token);
                symbols = static_cast<std::uint32_t>(static_cast<int>(symbols) + by);
                if (length == 1) {
                    change(counts.symbol[low_of(token)], symbol_sum, by);
                    bytes = static_cast<std::uint32_t>(static_cast<int>(bytes) + by);
                } else {
                    change(counts.symbol[length + 253], symbol_sum, by);
                    positions = static_cast<std::uint32_t>(static_cast<int>(positions) + by);
                    change(counts.position[static_cast<std::size_t>(position_symbol(low_of(token)))], position_sum,
                           by);
                    bytes = static_cast<std::uint32_t>(static_cast<int>(bytes) + 3 * by);
                }
            }
            double bits() const {
                // A header takes about four bits for each symbol in use.
                return f_of(symbols) - symbol_sum + f_of(positions) - position_sum + 4.0 * used + 60;
            }
            const float* table;
            double f_of(std::uint32_t c) const {
                return c < entropy_table_size ? table[c] : c * std::log2(static_cast<double>(c));
            }
        };
        side left;
        side right;
        left.table = parser.count_entropy.data();
        right.table = left.table;
        for (std::uint32_t i = from; i < to; ++i)
            right.move(tokens[i], 1);
        const std::uint32_t room = context.tokens.buffer_size - block_huffman::group_room;
        std::uint32_t best = 0;
        double least = 0;
        for (std::uint32_t i = from; i + 1 < to; ++i) {
            left.move(tokens[i], 1);
            right.move(tokens[i], -1);
            const std::uint32_t at = i + 1;
            if (at - from < least_block_tokens || to - at < least_block_tokens)
                continue;
            if (left.bytes + (at - from + 7) / 8 > room || right.bytes + (to - at + 7) / 8 > room)
                continue;
            const double bits = left.bits() + right.bits();
            if (best == 0 || bits < least) {
                best = at;
                least = bits;
            }
        }
        return best;
    }

    // Cuts tokens [from, to) into blocks where that pays (and wherever one
    // block would not fit the encoder's buffer), the ends of the blocks in
    // token order into ends.
    void cut_blocks(const std::uint32_t* tokens, std::uint32_t from, std::uint32_t to, std::uint32_t* ends,
                    std::uint32_t& count) {
        const std::int64_t whole = block_cost(tokens + from, to - from);
        if (to - from >= 2 * least_block_tokens) {
            const std::uint32_t at = best_cut(tokens, from, to);
            const bool must = whole < 0;
            if (at != 0 && (must || block_cost(tokens + from, at - from) + block_cost(tokens + at, to - at) < whole)) {
                cut_blocks(tokens, from, at, ends, count);
                cut_blocks(tokens, at, to, ends, count);
                return;
            }
            if (must) {
                const std::uint32_t half = from + (to - from) / 2;
                cut_blocks(tokens, from, half, ends, count);
                cut_blocks(tokens, half, to, ends, count);
                return;
            }
        } else if (whole < 0) {
            // Too few tokens to cut and too many bytes: cannot happen with
            // the buffer's least size, but halve all the same.
            const std::uint32_t half = from + (to - from) / 2;
            if (half > from) {
                cut_blocks(tokens, from, half, ends, count);
                cut_blocks(tokens, half, to, ends, count);
                return;
            }
        }
        ends[count++] = to;
    }

    // Parses chunk positions [from, to) again under the counts of the
    // block's tokens, a few times, and keeps the tokens that cost least as
    // one block; returns their number (the tokens in place). The block's
    // first kept tokens lie before the chunk and stay as they are; the
    // others cover [from, to).
    std::uint32_t reparse_block(std::uint32_t from, std::uint32_t to, std::uint32_t* tokens, std::uint32_t kept,
                                std::uint32_t n) {
        std::int64_t best = block_cost(tokens, n);
        std::uint32_t* trial = parser.block_trial.data();
        std::copy(tokens, tokens + kept, trial);
        symbol_counts counts;
        count_tokens(tokens, n, counts);
        cost_model model;
        for (int pass = 0; pass < block_passes; ++pass) {
            model_of(counts, model, context.block.position_code_size);
            const std::uint32_t m = kept + cheapest_path(from, to, model, trial + kept);
            const std::int64_t bits = block_cost(trial, m);
            count_tokens(trial, m, counts);
            if (bits >= 0 && (best < 0 || bits < best)) {
                best = bits;
                std::copy(trial, trial + m, tokens);
                n = m;
            }
        }
        return n;
    }

    // Sends tokens to the block encoder; false once the output reached its
    // budget or the run stopped.
    bool send(const std::uint32_t* tokens, std::uint32_t n) {
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t length = length_of(tokens[i]);
            if (length == 1)
                block_huffman::add_token(context, static_cast<std::uint16_t>(low_of(tokens[i])), 0);
            else
                block_huffman::add_token(context, static_cast<std::uint16_t>(length + 253),
                                         static_cast<std::uint16_t>(low_of(tokens[i]) - 1));
            if (context.bitio.output_overflow)
                return false;
            consumed += length;
        }
        return true;
    }

    // Parses the n positions of the chunk from dictionary on, a few times,
    // into parsed (the cheapest parse found), and keeps its counts as the
    // model of the next chunk; returns the number of tokens.
    std::uint32_t parse_chunk(std::uint32_t n, std::uint32_t* parsed) {
        const int position_symbols = context.block.position_code_size;
        symbol_counts counts;
        if (have_model)
            counts = model_counts;
        else
            greedy_counts(0, n, counts);
        cost_model model;
        std::uint32_t count = 0;
        double best = -1;
        const int passes = have_model && !model_is_fresh ? chunk_passes : first_chunk_passes;
        model_is_fresh = false;
        for (int pass = 0; pass < passes; ++pass) {
            model_of(counts, model, position_symbols);
            std::uint32_t* trial = parser.trial.data();
            const std::uint32_t m = cheapest_path(0, n, model, trial);
            count_tokens(trial, m, counts);
            cost_model next;
            const double bits = model_of(counts, next, position_symbols);
            if (best < 0 || bits < best) {
                best = bits;
                std::copy(trial, trial + m, parsed);
                count = m;
            }
        }
        count_tokens(parsed, count, model_counts);
        have_model = true;
        return count;
    }

    // Parses the chunk of positions dictionary to chunk_end and sends its
    // blocks, after the tokens held over from the chunk before; last when
    // it ends the member. The last block of any other chunk is held over
    // in turn, so that the next chunk's tokens may join it. False once the
    // output stopped.
    bool code_chunk(std::uint32_t chunk_end, bool last) {
        std::uint32_t* tokens = parser.tokens.data();
        const std::uint32_t count = held + parse_chunk(chunk_end - dictionary, tokens + held);

        std::array<std::uint32_t, 2 * chunk_positions / least_block_tokens + 2> ends;
        std::uint32_t blocks = 0;
        cut_blocks(tokens, 0, count, ends.data(), blocks);

        std::uint32_t first = 0;
        // The chunk position of the block's first token: the tokens held
        // over lie before the chunk.
        std::int64_t position = -static_cast<std::int64_t>(held_span);
        std::uint32_t* block = parser.trial.data();
        for (std::uint32_t b = 0; b < blocks; ++b) {
            std::uint32_t size = ends[b] - first;
            std::uint32_t span = 0;
            for (std::uint32_t i = first; i < ends[b]; ++i)
                span += length_of(tokens[i]);
            if (b + 1 == blocks && !last) {
                std::copy(tokens + first, tokens + ends[b], tokens);
                held = size;
                held_span = span;
                return true;
            }
            std::copy(tokens + first, tokens + ends[b], block);
            // The block's positions within the chunk (whose matches are
            // still at hand) are parsed again under the block's counts.
            const std::uint32_t kept = first < held ? std::min(held - first, size) : 0;
            if (blocks > 1 && kept < size) {
                const auto from = static_cast<std::uint32_t>(std::max<std::int64_t>(position, 0));
                size = reparse_block(from, static_cast<std::uint32_t>(position + span), block, kept, size);
            }
            if (!send(block, size))
                return false;
            if (!(last && b + 1 == blocks)) {
                block_huffman::end_block(context);
                if (context.bitio.output_overflow)
                    return false;
            }
            first = ends[b];
            position += span;
        }
        held = 0;
        held_span = 0;
        return true;
    }

    std::uint32_t read_more() {
        const std::uint32_t room = dictionary + chunk_positions + longest_match - end;
        const auto got = static_cast<std::uint32_t>(input.take(context, &crc, parser.window.data() + end, room));
        end += got;
        return got;
    }

    // Moves the window down by shift bytes, with the positions that the
    // tree and the heads hold (those that fall below the window become
    // the empty mark 0, out of any position's reach).
    void slide(std::uint32_t shift) {
        std::memmove(parser.window.data(), parser.window.data() + shift, end - shift);
        end -= shift;
        slot_base += shift;
        auto lowered = [shift](std::uint32_t position) { return position > shift ? position - shift : 0; };
        for (std::uint32_t& position : parser.heads)
            position = lowered(position);
        std::uint32_t* tree = parser.tree.data();
        for (std::uint32_t i = 0; i < 2 * dictionary; ++i)
            tree[i] = lowered(tree[i]);
    }

    // A member's chunk (of a member coded in chunks) reads its priming
    // bytes first. They enter the tree as the start of a member would, and
    // the last quarter of them, which has the others as history, is parsed
    // for the model of the chunk's first costs (its tokens are dropped);
    // the chunk's first parse then takes the passes of a member's first.
    // (A model of the chunk's own longest matches, or of a parse of all the
    // priming bytes, most of them without history, costs 0.3 to 0.5 % of
    // the size of text at 1 MiB a chunk; this, at most some 0.25 %.)
    void learn_priming(std::uint32_t primed) {
        std::uint32_t history = primed - primed / 4;
        while (primed > 0 && !context.failed()) {
            const std::uint32_t chunk_end = find_matches(dictionary + (history > 0 ? history : primed));
            const std::uint32_t n = chunk_end - dictionary;
            if (history > 0)
                history -= n;
            else
                parse_chunk(n, parser.tokens.data());
            slide(n);
            primed -= n;
            read_more();
        }
        model_is_fresh = true;
    }

    void code_member(std::uint32_t primed) {
        parser.heads.fill(0);
        end = dictionary;
        read_more();
        learn_priming(primed);
        while (end > dictionary && !context.failed()) {
            const std::uint32_t limit = std::min(dictionary + chunk_positions, end);
            const std::uint32_t chunk_end = find_matches(limit);
            // The member ends with this chunk when the input ended before
            // the window was full.
            const bool last = chunk_end == end;
            if (!code_chunk(chunk_end, last))
                return;
            if (last)
                return;
            slide(chunk_end - dictionary);
            read_more();
        }
    }
};

}  // namespace

std::uint16_t optimal_encode(encoder_context& context, encode_job& job) {
    bit_stream& bitio = context.bitio;
    start_job_writer(context, job);

    if (context.parser == nullptr) {
        context.parser.reset(new (std::nothrow) optimal_parser);
        if (context.parser == nullptr) {
            stop_run(context, engine_status::out_of_memory, ENOMEM);
            return 0;
        }
        // Bytes past the input's end are compared as words (and never
        // counted): they are given a value once.
        context.parser->window.fill(0);
        for (std::uint32_t c = 0; c < entropy_table_size; ++c)
            context.parser->count_entropy[c] = c == 0 ? 0.0f : static_cast<float>(c * std::log2(double(c)));
    }
    const auto dictionary = static_cast<std::uint32_t>(context.coding.dictionary_size);
    const std::uint32_t primed = priming_size(job, dictionary);
    parse_run run{context, *context.parser, job_input::with_priming(job, primed), 0, dictionary, 0, false, false, {},
                  0, 0, 0, 0};
    block_huffman::token_block& tokens = context.tokens;
    std::uint8_t* const own_buffer = tokens.buffer;
    const std::uint32_t own_size = tokens.buffer_size;
    tokens.buffer = run.parser.token_buffer.data();
    tokens.buffer_size = static_cast<std::uint32_t>(run.parser.token_buffer.size());
    context.coding.encoder.start_encoding(context);
    job.packed_size = 0;
    if (!context.failed()) {
        place_job_writer(context, job);
        run.code_member(primed);
        job.packed_size = end_job_stream(context, job);
    }
    tokens.buffer = own_buffer;
    tokens.buffer_size = own_size;
    job.original_size = run.consumed;
    // The output stops at the budget of the size given; a file that grew
    // while it was read may have given more than that, and what was cut
    // off at the budget must not pass for a whole member: the run reports
    // that it does not pay.
    if (bitio.output_overflow && job.packed_size < job.original_size)
        job.packed_size = job.original_size;
    return run.crc;
}

}  // namespace zorv
