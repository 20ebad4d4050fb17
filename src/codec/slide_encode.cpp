// The sliding-dictionary encoder: finds for each position the longest
// earlier occurrence within the dictionary through hash chains over
// three-byte prefixes, chooses between a match and a literal with a one-step
// lazy look-ahead, and hands the tokens to the method's coder.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "codec/bitio.h"
#include "codec/block_tokens.h"
#include "codec/context.h"
#include "codec/method_table.h"
#include "codec/slide.h"

namespace zorv {

namespace {

// A hash value has 15 bits.
constexpr std::uint32_t hash_mask_shifted = 0x7FE0;

// A match that would be shorter than this is sent as literals.
constexpr int shortest_match = 3;

// The fast path fetches the head entry of the position heads_ahead on, and
// the first candidate's link and bytes of the position candidates_ahead on
// (whose head entry was fetched that many steps before).
constexpr std::uint32_t heads_ahead = 8;
constexpr std::uint32_t candidates_ahead = 4;

// A chain that needed this many candidates is marked saturated.
constexpr int saturation_candidates = 256;

struct match_record {
    int length;
    int distance;
};

struct finder_state {
    encoder_context* context;
    std::uint8_t* window;
    match_head* heads;
    std::uint32_t* packed_heads;
    std::uint16_t* links;
    std::uint16_t* counts;
    std::uint32_t* chain;
    std::uint32_t dictionary;  // dictionary size
    std::uint32_t chain_mask;  // dictionary size less one
    std::uint32_t slide_at;    // two dictionaries
    int longest;               // longest match
    std::int32_t lookahead_count;
    std::uint32_t position;
    std::uint32_t hash;
    // Fast path: the hashes of the positions candidates_ahead and
    // heads_ahead on, rolled on as the position moves.
    std::uint32_t candidate_hash_ahead;
    std::uint32_t head_hash_ahead;
    // Fast path: the first position that entered the chains (positions
    // below it never did), and the hash of the position one dictionary
    // behind the current one, rolled on as the position moves.
    std::uint32_t first_inserted;
    std::uint32_t behind_hash;
    // Where the member's first byte stands in the window (or a chunk's
    // first byte of priming): below it lies the dictionary's initial fill,
    // which readers need not start with (some take it as spaces, some as
    // zero bytes, some reject a match into it), so no match may come from
    // there. 0 once that byte has slid out.
    std::uint32_t member_start;
    std::uint16_t crc;
    job_input input;
    match_record match;
};

std::uint32_t hash_of(const std::uint8_t* bytes) {
    return ((bytes[0] & 0x1Fu) << 10) ^ (static_cast<std::uint32_t>(bytes[1]) << 5) ^ bytes[2];
}

std::uint32_t next_hash(std::uint32_t hash, std::uint8_t byte) {
    return ((hash << 5) & hash_mask_shifted) ^ byte;
}

// The match finder's tables exist in two layouts. The straightforward path
// keeps them as the format describes them: per hash value the latest
// position and the saturation mark (match_heads), per position the previous
// position of its chain (match_chain), both lowered at every slide. The fast
// path packs them into half the room, so that more of them stays in the
// cache, and adds a count to each chain:
// - packed_heads, per hash value: the latest position (bits 0-17, 0 for
//   none) and the saturation mark (bit 18);
// - packed_links, per position: how far back the previous position of the
//   chain lies (0 when it is out of the dictionary's reach or none), which
//   a slide leaves alone;
// - chain_counts, per hash value: how many positions of the chain lie within
//   the dictionary's reach of the current position. A position counts from
//   its insertion until it is one dictionary behind. A walk that knows how
//   many candidates it will see ends on that count, which the processor
//   learns early, rather than on a link or position test that waits for
//   the link's load: on short chains (incompressible data) the end of each
//   walk is where a prediction fails.
// Both visit the same candidates in the same order.
namespace packed {
constexpr std::uint32_t position_mask = (1u << 18) - 1;
constexpr std::uint32_t saturated = 1u << 18;
}  // namespace packed
static_assert(2 * 65536 + 256 + 8 <= packed::position_mask, "window positions fit the packed heads");
static_assert(match_chain_capacity - 1 <= 0xFFFF, "distances within a dictionary fit the packed links");

template <bool fast>
std::uint32_t head_position(finder_state& finder, std::uint32_t h) {
    if constexpr (fast)
        return finder.packed_heads[h] & packed::position_mask;
    else
        return finder.heads[h].position;
}

template <bool fast>
bool chain_saturated(finder_state& finder, std::uint32_t h) {
    if constexpr (fast)
        return (finder.packed_heads[h] & packed::saturated) != 0;
    else
        return finder.heads[h].chain_saturated != 0;
}

template <bool fast>
void mark_saturated(finder_state& finder, std::uint32_t h) {
    if constexpr (fast)
        finder.packed_heads[h] |= packed::saturated;
    else
        finder.heads[h].chain_saturated = 1;
}

template <bool fast>
void clear_heads(finder_state& finder) {
    for (std::size_t i = 0; i < match_head_count; ++i) {
        if constexpr (fast) {
            finder.packed_heads[i] = 0;
            finder.counts[i] = 0;
        } else {
            finder.heads[i] = {0, 0};
        }
    }
}

template <bool fast>
[[gnu::always_inline]] inline void insert_position(finder_state& finder) {
    const std::uint32_t p = finder.position;
    if constexpr (fast) {
        const std::uint32_t head = finder.packed_heads[finder.hash];
        const std::uint32_t back = p - (head & packed::position_mask);
        finder.links[p & finder.chain_mask] = static_cast<std::uint16_t>(back < finder.dictionary ? back : 0);
        finder.packed_heads[finder.hash] = p | (head & packed::saturated);
        // Until the next step lets the position one dictionary behind go, a
        // chain may hold a whole dictionary of positions, one more than 16
        // bits count; the count is only read after that step, and the
        // arithmetic is modulo 2^16, so it is exact whenever it is read.
        ++finder.counts[finder.hash];
    } else {
        finder.chain[p & (finder.dictionary - 1)] = finder.heads[finder.hash].position;
        finder.heads[finder.hash].position = p;
    }
}

// Positions below one dictionary are out of reach after a slide and become
// the empty mark 0; the others move down with the data.
std::uint32_t lowered(std::uint32_t position, std::uint32_t dictionary) {
    return position < dictionary ? 0 : position - dictionary;
}

template <bool fast>
[[gnu::noinline]] void slide_window(finder_state& finder) {
    const std::uint32_t dictionary = finder.dictionary;
    std::memmove(finder.window, finder.window + dictionary, dictionary + finder.longest);
    finder.lookahead_count += static_cast<std::int32_t>(
        finder.input.take(*finder.context, &finder.crc, finder.window + dictionary + finder.longest, dictionary));
    finder.position -= dictionary;
    finder.member_start = 0;
    if constexpr (fast) {
        // The links hold distances, which the slide does not change; the
        // saturation marks are cleared as in the other layout.
        finder.first_inserted = lowered(finder.first_inserted, dictionary);
        for (std::size_t i = 0; i < match_head_count; ++i)
            finder.packed_heads[i] = lowered(finder.packed_heads[i] & packed::position_mask, dictionary);
    } else {
        for (std::size_t i = 0; i < match_head_count; ++i) {
            finder.heads[i].position = lowered(finder.heads[i].position, dictionary);
            finder.heads[i].chain_saturated = 0;
        }
        for (std::uint32_t i = 0; i < dictionary; ++i)
            finder.chain[i] = lowered(finder.chain[i], dictionary);
    }
}

// Fetches into the cache what the searches a few positions on will read.
// It changes nothing. (Inlined always: GCC takes a function that only
// prefetches for one without effect and drops the call.)
[[gnu::always_inline]] inline void prefetch_ahead(finder_state& finder) {
    __builtin_prefetch(&finder.packed_heads[finder.head_hash_ahead]);
    __builtin_prefetch(&finder.counts[finder.head_hash_ahead]);
    const std::uint32_t candidate = head_position<true>(finder, finder.candidate_hash_ahead);
    __builtin_prefetch(&finder.links[candidate & finder.chain_mask]);
    __builtin_prefetch(finder.window + candidate);
}

// The hashes ahead of the current position (the fast path's).
void start_hashes_ahead(finder_state& finder) {
    finder.candidate_hash_ahead = hash_of(finder.window + finder.position + candidates_ahead);
    finder.head_hash_ahead = hash_of(finder.window + finder.position + heads_ahead);
}

// One step forward; slides the window by a whole dictionary when the current
// position reaches its top half's end. (A slide moves the positions and the
// bytes alike, so the hashes ahead stay.)
template <bool fast>
[[gnu::always_inline]] inline void advance_window(finder_state& finder) {
    --finder.lookahead_count;
    ++finder.position;
    if (finder.position >= finder.slide_at) {
        // Through a copy, so that the caller's state does not have its
        // address taken and can stay in registers.
        finder_state copy = finder;
        slide_window<fast>(copy);
        finder = copy;
    }
    const std::uint8_t* next = finder.window + finder.position + 2;
    finder.hash = next_hash(finder.hash, next[0]);
    if constexpr (fast) {
        // The position one dictionary behind leaves its chain's reach.
        const std::uint32_t behind = finder.position - finder.dictionary;
        finder.behind_hash = next_hash(finder.behind_hash, finder.window[behind + 2]);
        if (behind >= finder.first_inserted) [[likely]]
            --finder.counts[finder.behind_hash];
        finder.candidate_hash_ahead = next_hash(finder.candidate_hash_ahead, next[candidates_ahead]);
        finder.head_hash_ahead = next_hash(finder.head_hash_ahead, next[heads_ahead]);
        prefetch_ahead(finder);
    }
}

// Number of equal leading bytes at a and b, at most limit.
int equal_length(const std::uint8_t* a, const std::uint8_t* b, int limit) {
    int n = 0;
    while (n < limit && a[n] == b[n])
        ++n;
    return n;
}

std::uint64_t load_word(const std::uint8_t* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// The same count eight bytes at a time. The window has a word of room past
// every byte that a comparison reaches.
int equal_length_by_words(const std::uint8_t* a, const std::uint8_t* b, int limit) {
    if constexpr (std::endian::native != std::endian::little)
        return equal_length(a, b, limit);
    int n = 0;
    while (n < limit) {
        std::uint64_t difference = load_word(a + n) ^ load_word(b + n);
        if (difference != 0) {
            n += __builtin_ctzll(difference) / 8;
            return n < limit ? n : limit;
        }
        n += 8;
    }
    return limit;
}

// Whether the candidate can be longer than best, by the byte at best.
bool may_beat(const std::uint8_t* candidate, const std::uint8_t* current, int best) {
    return candidate[best] == current[best];
}

// The fast path's form of that test: every byte up to best when best is
// below 8 (that is exact), else the eight bytes ending at best. Either way a
// candidate it passes over is one whose length would not exceed best. The
// current position's bytes are taken once for each best.
struct beat_test {
    int at;
    std::uint64_t mask;
    std::uint64_t value;

    // The bytes 0 to best of a little-endian word, for best below 8.
    static constexpr std::array<std::uint64_t, 8> low_bytes = [] {
        std::array<std::uint64_t, 8> masks{};
        for (int best = 0; best < 8; ++best)
            masks[best] = ~std::uint64_t{0} >> (56 - 8 * best);
        return masks;
    }();

    static beat_test of(const std::uint8_t* current, int best) {
        if (std::endian::native == std::endian::little && best < 8) {
            const std::uint64_t mask = low_bytes[static_cast<std::size_t>(best)];
            return {0, mask, load_word(current) & mask};
        }
        return {best - 7, ~std::uint64_t{0}, load_word(current + best - 7)};
    }
    bool passes(const std::uint8_t* candidate) const { return (load_word(candidate + at) & mask) == value; }
};

// Walks the chain of hash h; each candidate is the chain position less
// offset. Keeps matches longer than best (the first found wins ties), with
// lengths up to limit. Returns the number of candidates seen. The fast form
// visits the same candidates and finds the same matches. A candidate that
// the offset puts before the member's first byte is seen and counted, but
// never taken: the chains and their saturation marks stay as they were, so
// that only a member that would have had such a match codes otherwise.
template <bool fast>
[[gnu::always_inline]] inline int walk_chain(finder_state& finder, std::uint32_t h, std::uint32_t offset, int limit, int& best) {
    const std::int64_t p = finder.position;
    const std::int64_t reach = p - static_cast<std::int64_t>(finder.dictionary);
    const std::int64_t member_start = finder.member_start;
    const std::uint8_t* window = finder.window;
    const std::uint8_t* current = window + p;
    const std::uint32_t* chain = finder.chain;
    const std::uint32_t chain_mask = finder.chain_mask;
    int candidates = 0;
    int longest = best;
    // The fast form's test of may_beat, kept for the best length so far.
    beat_test test{};
    if constexpr (fast)
        test = beat_test::of(current, longest);
    std::int64_t q = head_position<fast>(finder, h);
    for (;;) {
        const std::int64_t c = q - offset;
        if (c <= reach)
            break;
        ++candidates;
        const std::uint8_t* candidate = window + c;
        if (c >= member_start && (fast ? test.passes(candidate) : may_beat(candidate, current, longest))) {
            int length = fast ? equal_length_by_words(candidate, current, limit)
                              : equal_length(candidate, current, limit);
            if (length > longest) {
                finder.match = {length, static_cast<int>(p - c)};
                longest = length;
                if (length == limit)
                    break;
                if constexpr (fast)
                    test = beat_test::of(current, longest);
            }
        }
        if constexpr (fast) {
            const std::uint32_t back = finder.links[q & chain_mask];
            if (back == 0)
                break;
            q -= back;
        } else {
            q = chain[q & chain_mask];
        }
    }
    best = longest;
    return candidates;
}

// The fast walk of the current hash's chain (no offset) when it holds count
// candidates within reach, fewer than saturation_candidates: the same
// candidates in the same order as walk_chain, ended by the count.
[[gnu::always_inline]] inline void walk_counted(finder_state& finder, std::uint32_t h, int count, int limit,
                                               int& best) {
    if (count == 0)
        return;
    const std::int64_t p = finder.position;
    const std::uint8_t* current = finder.window + p;
    int longest = best;
    beat_test test = beat_test::of(current, longest);
    std::uint32_t q = head_position<true>(finder, h);
    for (;;) {
        const std::uint8_t* candidate = finder.window + q;
        if (test.passes(candidate)) {
            const int length = equal_length_by_words(candidate, current, limit);
            if (length > longest) {
                finder.match = {length, static_cast<int>(p - q)};
                longest = length;
                if (length == limit)
                    break;
                test = beat_test::of(current, longest);
            }
        }
        if (--count == 0)
            break;
        q -= finder.links[q & finder.chain_mask];
    }
    best = longest;
}

// The search for the current position when its chain is saturated: the
// chain of a later three bytes is searched, the first one ahead whose chain
// is not saturated (or the current chain when there is none).
template <bool fast>
[[gnu::noinline]] void search_saturated(finder_state& finder, int longest, int& best) {
    const std::uint32_t p = finder.position;
    std::uint32_t h = finder.hash;
    std::uint32_t offset = 0;
    std::uint32_t rolled = h;
    int k = 1;
    for (; k < longest - 3; ++k) {
        rolled = next_hash(rolled, finder.window[p + k + 2]);
        if (!chain_saturated<fast>(finder, rolled))
            break;
    }
    if (k < longest - 3) {
        offset = static_cast<std::uint32_t>(k);
        h = rolled;
    }

    if (walk_chain<fast>(finder, h, offset, longest, best) >= saturation_candidates)
        mark_saturated<fast>(finder, h);

    // The shifted chain cannot see matches shorter than offset + 3; look for
    // those in the chain of the current hash itself. (When best is already
    // offset + 2 nothing longer can be found there, and that chain is marked
    // saturated already, so the walk is skipped.)
    const int short_limit = static_cast<int>(offset) + 2;
    if (offset != 0 && best < short_limit) {
        if (walk_chain<fast>(finder, finder.hash, 0, short_limit, best) >= saturation_candidates)
            mark_saturated<fast>(finder, finder.hash);
    }
}

// Finds the longest match for the current position that is longer than beat
// (and at least 3), into finder.match; {beat or 2, 0} when there is none.
template <bool fast>
[[gnu::always_inline]] inline void search_match(finder_state& finder, int beat) {
    int best = std::max(beat, 2);
    finder.match = {best, 0};
    const int longest = finder.longest;

    const std::uint32_t h = finder.hash;
    if (!chain_saturated<fast>(finder, h)) [[likely]] {
        if constexpr (fast) {
            const int count = finder.counts[h];
            if (count < saturation_candidates)
                walk_counted(finder, h, count, longest, best);
            else if (walk_chain<fast>(finder, h, 0, longest, best) >= saturation_candidates)
                mark_saturated<fast>(finder, h);
        } else if (walk_chain<fast>(finder, h, 0, longest, best) >= saturation_candidates) {
            mark_saturated<fast>(finder, h);
        }
    } else {
        search_saturated<fast>(finder, longest, best);
    }

    if (finder.match.length > finder.lookahead_count)
        finder.match.length = finder.lookahead_count;
}

// How the tokens reach the coder: through the method's row, or straight
// into the block Huffman encoder's buffer (the same effect, without a call
// per token).
enum class token_route { coder_row, block_buffer };

template <token_route route>
void send_token(encoder_context& context, std::uint16_t code, std::uint16_t position) {
    if constexpr (route == token_route::block_buffer)
        block_huffman::add_token(context, code, position);
    else
        context.coding.encoder.emit_token(context, code, position);
}

template <token_route route>
void send_literal(finder_state& finder, std::uint8_t byte) {
    send_token<route>(*finder.context, byte, 0);
}

template <token_route route>
void send_match(finder_state& finder, const match_record& match) {
    send_token<route>(*finder.context, static_cast<std::uint16_t>(match.length + 253),
                      static_cast<std::uint16_t>((match.distance - 1) & (finder.dictionary - 1)));
}

// The encoder loop over the prepared finder, under one layout of its tables.
template <bool fast, token_route route>
std::int64_t encode_positions(finder_state& finder, const encode_job& job) {
    encoder_context& context = *finder.context;
    clear_heads<fast>(finder);
    context.coding.encoder.start_encoding(context);
    if (context.failed())
        return 0;
    place_job_writer(context, job);

    std::memset(finder.window, ' ', text_window_capacity);
    finder.lookahead_count = static_cast<std::int32_t>(finder.input.take(
        context, &finder.crc, finder.window + finder.dictionary, finder.dictionary + finder.longest));
    finder.match = {std::min(finder.lookahead_count, 2), 0};

    // A chunk's priming bytes enter the chains before its first byte, as
    // if they had been coded.
    const std::uint32_t primed = prime_history(job, finder.window + finder.dictionary, finder.dictionary);
    finder.member_start = finder.dictionary - primed;
    if constexpr (fast)
        finder.first_inserted = finder.member_start;
    for (std::uint32_t p = finder.member_start; p < finder.dictionary; ++p) {
        finder.position = p;
        finder.hash = hash_of(finder.window + p);
        insert_position<fast>(finder);
    }

    finder.position = finder.dictionary;
    finder.hash = hash_of(finder.window + finder.position);
    if constexpr (fast) {
        start_hashes_ahead(finder);
        finder.behind_hash = hash_of(finder.window + finder.position - finder.dictionary);
    }
    insert_position<fast>(finder);

    std::int64_t consumed = 0;
    while (finder.lookahead_count > 0 && !context.bitio.output_overflow) {
        const match_record previous = finder.match;
        advance_window<fast>(finder);
        search_match<fast>(finder, previous.length - 1);
        insert_position<fast>(finder);
        if (previous.length < shortest_match || finder.match.length > previous.length) {
            // The match starting one byte later is longer: send this byte
            // on its own and keep that match as the next candidate.
            send_literal<route>(finder, finder.window[finder.position - 1]);
            consumed += 1;
        } else {
            send_match<route>(finder, previous);
            // Every position inside the match enters the chains.
            for (int i = 0; i < previous.length - 2; ++i) {
                advance_window<fast>(finder);
                insert_position<fast>(finder);
            }
            consumed += previous.length;
            advance_window<fast>(finder);
            search_match<fast>(finder, 2);
            insert_position<fast>(finder);
        }
    }
    return consumed;
}

}  // namespace

std::uint16_t slide_encode(encoder_context& context, encode_job& job) {
    bit_stream& bitio = context.bitio;
    const coding_parameters& coding = context.coding;
    const encoder_buffers& match_buffers = context.match_buffers;
    finder_state finder{};
    finder.context = &context;
    start_job_writer(context, job);

    finder.window = match_buffers.text_window;
    finder.heads = match_buffers.match_heads;
    finder.packed_heads = match_buffers.packed_heads;
    finder.links = match_buffers.packed_links;
    finder.counts = match_buffers.chain_counts;
    finder.chain = match_buffers.match_chain;
    finder.dictionary = static_cast<std::uint32_t>(coding.dictionary_size);
    finder.chain_mask = finder.dictionary - 1;
    finder.slide_at = 2 * finder.dictionary;
    finder.longest = coding.longest_match;
    finder.input = job_input::of(job);
    finder.crc = 0;

    std::int64_t consumed;
    if (context.straightforward()) {
        consumed = encode_positions<false, token_route::coder_row>(finder, job);
    } else {
        // The fast loop works on a copy of its own, kept in registers.
        finder_state copy = finder;
        if (coding.encoder.emit_token == block_huffman::emit_token)
            consumed = encode_positions<true, token_route::block_buffer>(copy, job);
        else
            consumed = encode_positions<true, token_route::coder_row>(copy, job);
        finder = copy;
    }

    job.original_size = consumed;
    job.packed_size = end_job_stream(context, job);
    // The output stops at the budget of the size given, and a file that grew
    // meanwhile may have given more than that: what was cut off at the
    // budget must not pass for a whole member, so such a run reports that
    // it does not pay.
    if (bitio.output_overflow && job.packed_size < consumed)
        job.packed_size = consumed;
    return finder.crc;
}

}  // namespace zorv
