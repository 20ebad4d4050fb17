// The sliding-dictionary encoder: finds for each position the longest
// earlier occurrence within the dictionary through hash chains over
// three-byte prefixes, chooses between a match and a literal with a one-step
// lazy look-ahead, and hands the tokens to the method's coder.
#include <algorithm>
#include <bit>
#include <cstring>

#include "codec/bitio.h"
#include "codec/data_copy.h"
#include "codec/engine_path.h"
#include "codec/method_table.h"
#include "codec/slide.h"

namespace zorv {

namespace {

// A hash value has 15 bits.
constexpr std::uint32_t hash_mask_shifted = 0x7FE0;

// A match that would be shorter than this is sent as literals.
constexpr int shortest_match = 3;

// A chain that needed this many candidates is marked saturated.
constexpr int saturation_candidates = 256;

struct match_record {
    int length;
    int distance;
};

struct finder_state {
    std::uint8_t* window;
    match_head* heads;
    std::uint32_t* packed_heads;
    std::uint32_t* chain;
    std::uint32_t dictionary;  // dictionary size
    int longest;               // longest match
    std::int32_t lookahead_count;
    std::uint32_t position;
    std::uint32_t hash;
    std::uint16_t crc;
    std::FILE* input;
    match_record match;
};
finder_state finder;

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
// path packs them into words half the size and holds a few bits of each
// position's bytes beside it, so that most candidates are rejected without
// a look at the window:
// - packed_heads, per hash value: the latest position (bits 0-17, 0 for
//   none), the saturation mark (bit 18) and the position's check bits
//   (from bit 19);
// - match_chain, per position: how far back the previous position of the
//   chain lies (bits 0-15; 0 when it is out of the dictionary's reach or
//   none), which a slide leaves alone, and that position's check bits (from
//   bit 16).
// The check bits of a position are the top 3 bits of its first byte, its
// second byte and the low 2 bits of its fourth byte. With the hash, which
// holds the rest of the first three bytes' bits, positions with equal hash
// values and equal low 11 check bits have equal first three bytes.
namespace packed {
constexpr std::uint32_t position_mask = (1u << 18) - 1;
constexpr std::uint32_t saturated = 1u << 18;
constexpr int head_check_shift = 19;
constexpr std::uint32_t back_mask = 0xFFFF;
constexpr int link_check_shift = 16;
constexpr std::uint32_t three_bytes = 0x7FF;  // the check bits of the first three bytes
}  // namespace packed
static_assert(2 * 65536 + 256 + 8 <= packed::position_mask, "window positions fit the packed heads");

std::uint32_t check_of(const std::uint8_t* bytes) {
    return (bytes[0] >> 5) | (static_cast<std::uint32_t>(bytes[1]) << 3) | ((bytes[3] & 3u) << 11);
}

template <bool fast>
std::uint32_t head_position(std::uint32_t h) {
    if constexpr (fast)
        return finder.packed_heads[h] & packed::position_mask;
    else
        return finder.heads[h].position;
}

template <bool fast>
bool chain_saturated(std::uint32_t h) {
    if constexpr (fast)
        return (finder.packed_heads[h] & packed::saturated) != 0;
    else
        return finder.heads[h].chain_saturated != 0;
}

template <bool fast>
void mark_saturated(std::uint32_t h) {
    if constexpr (fast)
        finder.packed_heads[h] |= packed::saturated;
    else
        finder.heads[h].chain_saturated = 1;
}

template <bool fast>
void clear_heads() {
    for (std::size_t i = 0; i < match_head_count; ++i) {
        if constexpr (fast)
            finder.packed_heads[i] = 0;
        else
            finder.heads[i] = {0, 0};
    }
}

template <bool fast>
void insert_position() {
    const std::uint32_t p = finder.position;
    if constexpr (fast) {
        const std::uint32_t head = finder.packed_heads[finder.hash];
        const std::uint32_t back = p - (head & packed::position_mask);
        finder.chain[p & (finder.dictionary - 1)] =
            (back < finder.dictionary ? back : 0) | ((head >> packed::head_check_shift) << packed::link_check_shift);
        finder.packed_heads[finder.hash] =
            p | (head & packed::saturated) | (check_of(finder.window + p) << packed::head_check_shift);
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
void slide_window() {
    const std::uint32_t dictionary = finder.dictionary;
    std::memmove(finder.window, finder.window + dictionary, dictionary + finder.longest);
    finder.lookahead_count += static_cast<std::int32_t>(
        read_input_block(&finder.crc, finder.window + dictionary + finder.longest, dictionary, finder.input));
    finder.position -= dictionary;
    if constexpr (fast) {
        // The chain holds distances, which the slide does not change.
        constexpr std::uint32_t kept = ~(packed::position_mask | packed::saturated);
        for (std::size_t i = 0; i < match_head_count; ++i) {
            const std::uint32_t head = finder.packed_heads[i];
            finder.packed_heads[i] = lowered(head & packed::position_mask, dictionary) | (head & kept);
        }
    } else {
        for (std::size_t i = 0; i < match_head_count; ++i) {
            finder.heads[i].position = lowered(finder.heads[i].position, dictionary);
            finder.heads[i].chain_saturated = 0;
        }
        for (std::uint32_t i = 0; i < dictionary; ++i)
            finder.chain[i] = lowered(finder.chain[i], dictionary);
    }
}

// Fetches into the cache what the searches a few positions on will read:
// the head entry four positions on, and the first candidate's chain entry
// two positions on, whose head was fetched two steps ago. It changes
// nothing. (Inlined always: GCC takes a function that only prefetches for
// one without effect and drops the call.)
template <bool fast>
[[gnu::always_inline]] inline void prefetch_ahead() {
    const std::uint8_t* ahead = finder.window + finder.position;
    std::uint32_t hash = finder.hash;
    std::uint32_t two_on = 0;
    for (int k = 1; k <= 4; ++k) {
        hash = next_hash(hash, ahead[k + 2]);
        if (k == 2)
            two_on = hash;
    }
    std::uint32_t candidate;
    if constexpr (fast) {
        __builtin_prefetch(&finder.packed_heads[hash]);
        candidate = head_position<true>(two_on);
    } else {
        __builtin_prefetch(&finder.heads[hash]);
        candidate = head_position<false>(two_on);
        __builtin_prefetch(finder.window + candidate);
    }
    __builtin_prefetch(&finder.chain[candidate & (finder.dictionary - 1)]);
}

// One step forward; slides the window by a whole dictionary when the current
// position reaches its top half's end.
template <bool fast>
void advance_window() {
    --finder.lookahead_count;
    ++finder.position;
    if (finder.position >= 2 * finder.dictionary)
        slide_window<fast>();
    finder.hash = next_hash(finder.hash, finder.window[finder.position + 2]);
    if constexpr (fast)
        prefetch_ahead<true>();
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

// Whether the candidate can be longer than best: the straightforward form
// tests the byte at best; the fast one tests every byte up to best when best
// is below 8 (that is exact), else the eight bytes ending at best. Either
// way a candidate passes over is one whose length would not exceed best.
template <bool fast>
bool may_beat(const std::uint8_t* candidate, const std::uint8_t* current, int best) {
    if constexpr (!fast) {
        return candidate[best] == current[best];
    } else {
        if (std::endian::native == std::endian::little && best < 8) {
            std::uint64_t mask = ~std::uint64_t{0} >> (56 - 8 * best);
            return ((load_word(candidate) ^ load_word(current)) & mask) == 0;
        }
        return load_word(candidate + best - 7) == load_word(current + best - 7);
    }
}

// Walks the chain of hash h; each candidate is the chain position less
// offset. Keeps matches longer than best (the first found wins ties), with
// lengths up to limit. Returns the number of candidates seen. The fast form
// visits the same candidates: it only passes over, by their check bits,
// those whose length could not exceed best.
template <bool fast>
int walk_chain(std::uint32_t h, std::uint32_t offset, int limit, int& best) {
    const std::int64_t p = finder.position;
    const std::int64_t reach = p - static_cast<std::int64_t>(finder.dictionary);
    const std::uint8_t* window = finder.window;
    const std::uint8_t* current = window + p;
    const std::uint32_t* chain = finder.chain;
    const std::uint32_t chain_mask = finder.dictionary - 1;
    int candidates = 0;
    int longest = best;
    std::int64_t q = head_position<fast>(h);
    // Fast form: the check bits of the chain position q, and those of the
    // bytes at the current position that it is compared with.
    std::uint32_t check = 0;
    std::uint32_t current_check = 0;
    if constexpr (fast) {
        check = finder.packed_heads[h] >> packed::head_check_shift;
        current_check = check_of(current + offset);
    }
    for (;;) {
        const std::int64_t c = q - offset;
        if (c <= reach)
            break;
        ++candidates;
        const std::uint8_t* candidate = window + c;
        // The most that the candidate's length can be, as its check bits
        // tell: the bytes from offset on differ within three bytes, or
        // within four.
        int at_most = limit;
        if constexpr (fast) {
            const std::uint32_t differ = check ^ current_check;
            if (differ != 0)
                at_most = static_cast<int>(offset) + ((differ & packed::three_bytes) != 0 ? 2 : 3);
        }
        if (at_most > longest && may_beat<fast>(candidate, current, longest)) {
            int length = fast ? equal_length_by_words(candidate, current, limit)
                              : equal_length(candidate, current, limit);
            if (length > longest) {
                finder.match = {length, static_cast<int>(p - c)};
                longest = length;
                if (length == limit)
                    break;
            }
        }
        if constexpr (fast) {
            const std::uint32_t link = chain[q & chain_mask];
            const std::uint32_t back = link & packed::back_mask;
            if (back == 0)
                break;
            q -= back;
            check = link >> packed::link_check_shift;
        } else {
            q = chain[q & chain_mask];
        }
    }
    best = longest;
    return candidates;
}

// Finds the longest match for the current position that is longer than beat
// (and at least 3), into finder.match; {beat or 2, 0} when there is none.
template <bool fast>
void search_match(int beat) {
    int best = std::max(beat, 2);
    finder.match = {best, 0};
    const std::uint32_t p = finder.position;
    const int longest = finder.longest;

    // A saturated chain is searched through the hash of a later three bytes:
    // the first one ahead whose chain is not saturated.
    std::uint32_t h = finder.hash;
    std::uint32_t offset = 0;
    if (chain_saturated<fast>(h)) {
        std::uint32_t rolled = h;
        int k = 1;
        for (; k < longest - 3; ++k) {
            rolled = next_hash(rolled, finder.window[p + k + 2]);
            if (!chain_saturated<fast>(rolled))
                break;
        }
        if (k < longest - 3) {
            offset = static_cast<std::uint32_t>(k);
            h = rolled;
        }
    }

    if (walk_chain<fast>(h, offset, longest, best) >= saturation_candidates)
        mark_saturated<fast>(h);

    // The shifted chain cannot see matches shorter than offset + 3; look for
    // those in the chain of the current hash itself. (When best is already
    // offset + 2 nothing longer can be found there, and that chain is marked
    // saturated already, so the walk is skipped.)
    const int short_limit = static_cast<int>(offset) + 2;
    if (offset != 0 && best < short_limit) {
        if (walk_chain<fast>(finder.hash, 0, short_limit, best) >= saturation_candidates)
            mark_saturated<fast>(finder.hash);
    }

    if (finder.match.length > finder.lookahead_count)
        finder.match.length = finder.lookahead_count;
}

void send_literal(std::uint8_t byte) {
    coding.encoder.emit_token(byte, 0);
}

void send_match(const match_record& match) {
    coding.encoder.emit_token(static_cast<std::uint16_t>(match.length + 253),
                              static_cast<std::uint16_t>((match.distance - 1) & (finder.dictionary - 1)));
}

// The encoder loop over the prepared finder, under one layout of its tables.
template <bool fast>
std::int64_t encode_positions() {
    clear_heads<fast>();
    coding.encoder.start_encoding();

    std::memset(finder.window, ' ', text_window_capacity);
    finder.lookahead_count = static_cast<std::int32_t>(read_input_block(
        &finder.crc, finder.window + finder.dictionary, finder.dictionary + finder.longest, finder.input));
    finder.match = {std::min(finder.lookahead_count, 2), 0};

    finder.position = finder.dictionary;
    finder.hash = hash_of(finder.window + finder.position);
    insert_position<fast>();

    std::int64_t consumed = 0;
    while (finder.lookahead_count > 0 && !bitio.output_overflow) {
        const match_record previous = finder.match;
        advance_window<fast>();
        search_match<fast>(previous.length - 1);
        insert_position<fast>();
        if (previous.length < shortest_match || finder.match.length > previous.length) {
            // The match starting one byte later is longer: send this byte
            // on its own and keep that match as the next candidate.
            send_literal(finder.window[finder.position - 1]);
            consumed += 1;
        } else {
            send_match(previous);
            // Every position inside the match enters the chains.
            for (int i = 0; i < previous.length - 2; ++i) {
                advance_window<fast>();
                insert_position<fast>();
            }
            consumed += previous.length;
            advance_window<fast>();
            search_match<fast>(2);
            insert_position<fast>();
        }
    }
    return consumed;
}

}  // namespace

std::uint16_t slide_encode(encode_job& job) {
    bitio.coder_input = job.input;
    bitio.coder_output = job.output;
    bitio.original_count = job.original_size;
    bitio.packed_count = 0;
    bitio.output_overflow = false;

    finder.window = match_buffers.text_window;
    finder.heads = match_buffers.match_heads;
    finder.packed_heads = match_buffers.packed_heads;
    finder.chain = match_buffers.match_chain;
    finder.dictionary = static_cast<std::uint32_t>(coding.dictionary_size);
    finder.longest = coding.longest_match;
    finder.input = job.input;
    finder.crc = 0;

    const std::int64_t consumed = engine_path.straightforward ? encode_positions<false>() : encode_positions<true>();

    coding.encoder.finish_encoding();
    flush_bit_writer();
    job.original_size = consumed;
    job.packed_size = bitio.packed_count;
    return finder.crc;
}

}  // namespace zorv
