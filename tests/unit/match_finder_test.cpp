// The match finder's choice of tokens, seen through a recording coder row.
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/bitio.h"
#include "codec/method_table.h"
#include "codec/slide.h"
#include "codec/context.h"
#include "base/crc16.h"
#include "unit/sample_data.h"

namespace zorv {
namespace {

struct token {
    std::uint16_t code;
    std::uint16_t position;
    bool operator==(const token&) const = default;
};

void PrintTo(const token& t, std::ostream* os) {
    if (t.code < 256)
        *os << "literal " << t.code;
    else
        *os << "match " << t.code - 253 << " at " << t.position + 1;
}

std::vector<token> recorded;

void record_token(encoder_context&, std::uint16_t code, std::uint16_t position) {
    recorded.push_back({code, position});
}
void no_operation(encoder_context&) {}

token literal(char c) { return {static_cast<std::uint8_t>(c), 0}; }
token match(int length, int distance) {
    return {static_cast<std::uint16_t>(length + 253), static_cast<std::uint16_t>(distance - 1)};
}

std::FILE* file_with(const std::string& data) {
    std::FILE* f = std::tmpfile();
    std::fwrite(data.data(), 1, data.size(), f);
    std::rewind(f);
    return f;
}

// Runs the match finder over data with the parameters of method; returns the
// tokens and the job as it came back.
std::vector<token> find_tokens(int method, const std::string& data, encode_job* out_job = nullptr) {
    encoder_context_ptr context = create_encoder_context();
    setup_encoder(*context, method);
    context->coding.encoder = {record_token, no_operation, no_operation};
    recorded.clear();
    std::FILE* input = file_with(data);
    encode_job job{input, nullptr, static_cast<std::int64_t>(data.size()), 0};
    slide_encode(*context, job);
    std::fclose(input);
    if (out_job)
        *out_job = job;
    return recorded;
}

std::vector<token> literals(const std::string& text) {
    std::vector<token> tokens;
    for (char c : text)
        tokens.push_back(literal(c));
    return tokens;
}

std::vector<token> operator+(std::vector<token> a, const std::vector<token>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(match_finder, short_inputs_and_simple_matches) {
    struct case_row {
        const char* name;
        int method;
        std::string data;
        std::vector<token> expected;
    };
    const std::vector<case_row> cases = {
        {"one byte", method_lh5, "x", literals("x")},
        {"two bytes", method_lh5, "xx", literals("xx")},
        {"three equal bytes", method_lh5, "xxx", literals("xxx")},
        {"abcabcabc", method_lh5, "abcabcabc", literals("abc") + std::vector<token>{match(6, 3)}},
        {"300 equal bytes", method_lh5, std::string(300, 'z'),
         literals("z") + std::vector<token>{match(256, 1), match(43, 1)}},
        {"lh1 stops at 60", method_lh1, std::string(100, 'z'),
         literals("z") + std::vector<token>{match(60, 1), match(39, 1)}},
        // A longer match one byte on wins: 'a' goes out alone.
        {"lazy literal", method_lh5, "abcQbcdeQabcde", literals("abcQbcdeQa") + std::vector<token>{match(4, 6)}},
        // An equal match one byte on does not.
        {"lazy keeps match", method_lh5, "abcQbcdQabcd",
         literals("abcQbcdQ") + std::vector<token>{match(3, 8)} + literals("d")},
        // Equal lengths favour the most recent, nearest candidate.
        {"nearest of equals", method_lh5, "abcdXabcdYabcd",
         literals("abcdX") + std::vector<token>{match(4, 5)} + literals("Y") + std::vector<token>{match(4, 5)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        encode_job job{};
        EXPECT_EQ(find_tokens(c.method, c.data, &job), c.expected);
        EXPECT_EQ(job.original_size, static_cast<std::int64_t>(c.data.size()));
        EXPECT_EQ(job.packed_size, 0);
    }
}

// Rebuilds the data from tokens the way the decoder does (a dictionary of
// spaces before the first byte), checking each token's limits.
std::string replay(const std::vector<token>& tokens, int dictionary_size, int longest) {
    std::string out;
    for (const auto& t : tokens) {
        if (t.code < 256) {
            out += static_cast<char>(t.code);
            continue;
        }
        const int length = t.code - 253;
        const int distance = t.position + 1;
        EXPECT_GE(length, 3);
        EXPECT_LE(length, longest);
        EXPECT_LT(distance, dictionary_size);
        if (length < 3 || length > longest || distance >= dictionary_size)
            return out;
        for (int i = 0; i < length; ++i) {
            const auto from = static_cast<std::int64_t>(out.size()) - distance;
            out += from < 0 ? ' ' : out[static_cast<std::size_t>(from)];
        }
    }
    return out;
}

TEST(match_finder, tokens_stay_within_dictionary_and_input) {
    struct case_row {
        int method;
        int dictionary;
        int longest;
    };
    for (const case_row& m : {case_row{method_lh1, 4096, 60}, case_row{method_lh5, 8192, 256},
                              case_row{method_lh6, 32768, 256}, case_row{method_lh7, 65536, 256}}) {
        for (std::size_t size : {std::size_t{5000}, std::size_t{2 * 65536 + 1000}, std::size_t{300000}}) {
            SCOPED_TRACE(testing::Message() << "method " << m.method << " size " << size);
            const auto seed = static_cast<std::uint32_t>(size) + static_cast<std::uint32_t>(m.method);
            const std::string data = zorv_test::mixed_data(size, seed);
            EXPECT_EQ(replay(find_tokens(m.method, data), m.dictionary, m.longest), data);
        }
        {
            // Saturated chains and shifted-chain searches, across slides.
            SCOPED_TRACE(testing::Message() << "method " << m.method << " crowded");
            const std::string data = zorv_test::crowded_prefix_data(2 * static_cast<std::size_t>(m.dictionary) + 1000, 1);
            EXPECT_EQ(replay(find_tokens(m.method, data), m.dictionary, m.longest), data);
        }
    }
}

TEST(match_finder, match_at_the_end_is_cut_to_the_input) {
    // The window beyond the input is filled with spaces, which would extend
    // the match; the match must end with the input.
    const auto tokens = find_tokens(method_lh5, "ab    ab  ");
    EXPECT_EQ(replay(tokens, 8192, 256), "ab    ab  ");
    // A run of spaces right at the start matches the dictionary's fill only
    // through the chains, which hold input positions: it starts with a literal.
    const auto spaces = find_tokens(method_lh5, std::string(10, ' '));
    EXPECT_EQ(spaces, literals(" ") + std::vector<token>{match(9, 1)});
}

}  // namespace
}  // namespace zorv
