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

void insert_position() {
    finder.chain[finder.position & (finder.dictionary - 1)] = finder.heads[finder.hash].position;
    finder.heads[finder.hash].position = finder.position;
}

// Positions below one dictionary are out of reach after a slide and become
// the empty mark 0; the others move down with the data.
std::uint32_t lowered(std::uint32_t position, std::uint32_t dictionary) {
    return position < dictionary ? 0 : position - dictionary;
}

void slide_window() {
    const std::uint32_t dictionary = finder.dictionary;
    std::memmove(finder.window, finder.window + dictionary, dictionary + finder.longest);
    finder.lookahead_count += static_cast<std::int32_t>(
        read_input_block(&finder.crc, finder.window + dictionary + finder.longest, dictionary, finder.input));
    finder.position -= dictionary;
    for (std::size_t i = 0; i < match_head_count; ++i) {
        finder.heads[i].position = lowered(finder.heads[i].position, dictionary);
        finder.heads[i].chain_saturated = 0;
    }
    for (std::uint32_t i = 0; i < dictionary; ++i)
        finder.chain[i] = lowered(finder.chain[i], dictionary);
}

// Fetches into the cache what the searches a few positions on will read:
// the head entry four positions on, and the first candidate two positions
// on, whose entry was fetched two steps ago. It changes nothing.
void prefetch_ahead() {
    const std::uint8_t* ahead = finder.window + finder.position;
    std::uint32_t hash = finder.hash;
    std::uint32_t two_on = 0;
    for (int k = 1; k <= 4; ++k) {
        hash = next_hash(hash, ahead[k + 2]);
        if (k == 2)
            two_on = hash;
    }
    __builtin_prefetch(&finder.heads[hash]);
    std::uint32_t candidate = finder.heads[two_on].position;
    __builtin_prefetch(finder.window + candidate);
    __builtin_prefetch(&finder.chain[candidate & (finder.dictionary - 1)]);
}

// One step forward; slides the window by a whole dictionary when the current
// position reaches its top half's end.
void advance_window() {
    --finder.lookahead_count;
    ++finder.position;
    if (finder.position >= 2 * finder.dictionary)
        slide_window();
    finder.hash = next_hash(finder.hash, finder.window[finder.position + 2]);
    prefetch_ahead();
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

// Walks one chain from head q; each candidate is the chain position less
// offset. Keeps matches longer than best (the first found wins ties), with
// lengths up to limit. Returns the number of candidates seen.
template <bool fast>
int walk_chain(std::uint32_t q, std::uint32_t offset, int limit, int& best) {
    const std::int64_t p = finder.position;
    const std::int64_t reach = p - static_cast<std::int64_t>(finder.dictionary);
    const std::uint8_t* window = finder.window;
    const std::uint8_t* current = window + p;
    const std::uint32_t* chain = finder.chain;
    const std::uint32_t chain_mask = finder.dictionary - 1;
    int candidates = 0;
    int longest = best;
    for (;;) {
        const std::int64_t c = static_cast<std::int64_t>(q) - offset;
        if (c <= reach)
            break;
        ++candidates;
        const std::uint8_t* candidate = window + c;
        if (may_beat<fast>(candidate, current, longest)) {
            int length = fast ? equal_length_by_words(candidate, current, limit)
                              : equal_length(candidate, current, limit);
            if (length > longest) {
                finder.match = {length, static_cast<int>(p - c)};
                longest = length;
                if (length == limit)
                    break;
            }
        }
        q = chain[q & chain_mask];
    }
    best = longest;
    return candidates;
}

int walk_chain(std::uint32_t q, std::uint32_t offset, int limit, int& best) {
    return engine_path.straightforward ? walk_chain<false>(q, offset, limit, best)
                                       : walk_chain<true>(q, offset, limit, best);
}

// Finds the longest match for the current position that is longer than beat
// (and at least 3), into finder.match; {beat or 2, 0} when there is none.
void search_match(int beat) {
    int best = std::max(beat, 2);
    finder.match = {best, 0};
    const std::uint32_t p = finder.position;
    const int longest = finder.longest;

    // A saturated chain is searched through the hash of a later three bytes:
    // the first one ahead whose chain is not saturated.
    std::uint32_t h = finder.hash;
    std::uint32_t offset = 0;
    if (finder.heads[h].chain_saturated) {
        std::uint32_t rolled = h;
        int k = 1;
        for (; k < longest - 3; ++k) {
            rolled = next_hash(rolled, finder.window[p + k + 2]);
            if (!finder.heads[rolled].chain_saturated)
                break;
        }
        if (k < longest - 3) {
            offset = static_cast<std::uint32_t>(k);
            h = rolled;
        }
    }

    if (walk_chain(finder.heads[h].position, offset, longest, best) >= saturation_candidates)
        finder.heads[h].chain_saturated = 1;

    // The shifted chain cannot see matches shorter than offset + 3; look for
    // those in the chain of the current hash itself. (When best is already
    // offset + 2 nothing longer can be found there, and that chain is marked
    // saturated already, so the walk is skipped.)
    const int short_limit = static_cast<int>(offset) + 2;
    if (offset != 0 && best < short_limit) {
        if (walk_chain(finder.heads[finder.hash].position, 0, short_limit, best) >= saturation_candidates)
            finder.heads[finder.hash].chain_saturated = 1;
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

}  // namespace

std::uint16_t slide_encode(encode_job& job) {
    bitio.coder_input = job.input;
    bitio.coder_output = job.output;
    bitio.original_count = job.original_size;
    bitio.packed_count = 0;
    bitio.output_overflow = false;

    finder.window = match_buffers.text_window;
    finder.heads = match_buffers.match_heads;
    finder.chain = match_buffers.match_chain;
    finder.dictionary = static_cast<std::uint32_t>(coding.dictionary_size);
    finder.longest = coding.longest_match;
    finder.input = job.input;
    finder.crc = 0;

    for (std::size_t i = 0; i < match_head_count; ++i)
        finder.heads[i] = {0, 0};
    coding.encoder.start_encoding();

    std::memset(finder.window, ' ', text_window_capacity);
    finder.lookahead_count = static_cast<std::int32_t>(read_input_block(
        &finder.crc, finder.window + finder.dictionary, finder.dictionary + finder.longest, job.input));
    finder.match = {std::min(finder.lookahead_count, 2), 0};

    finder.position = finder.dictionary;
    finder.hash = hash_of(finder.window + finder.position);
    insert_position();

    std::int64_t consumed = 0;
    while (finder.lookahead_count > 0 && !bitio.output_overflow) {
        const match_record previous = finder.match;
        advance_window();
        search_match(previous.length - 1);
        insert_position();
        if (previous.length < shortest_match || finder.match.length > previous.length) {
            // The match starting one byte later is longer: send this byte
            // on its own and keep that match as the next candidate.
            send_literal(finder.window[finder.position - 1]);
            consumed += 1;
        } else {
            send_match(previous);
            // Every position inside the match enters the chains.
            for (int i = 0; i < previous.length - 2; ++i) {
                advance_window();
                insert_position();
            }
            consumed += previous.length;
            advance_window();
            search_match(2);
            insert_position();
        }
    }

    coding.encoder.finish_encoding();
    flush_bit_writer();
    job.original_size = consumed;
    job.packed_size = bitio.packed_count;
    return finder.crc;
}

}  // namespace zorv
