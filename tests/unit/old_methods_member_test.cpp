// Whole members of the older methods through decode_member: the sample
// archives, "-lh1-" round trips through the encoder, and damaged data.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/bitio.h"
#include "codec/codec.h"
#include "codec/method_table.h"
#include "codec/slide.h"
#include "codec/context.h"
#include "coder_streams.h"
#include "codec_test_support.h"
#include "base/crc16.h"
#include "cli/settings.h"
#include "support/manifest.h"
#include "support/sha256.h"

namespace zorv {
namespace {

using zorv_test::contents_of;
using zorv_test::crc_of;
using zorv_test::expand;
using zorv_test::manifest_row;
using zorv_test::read_manifest;
using zorv_test::sha256;
using zorv_test::stream_of;

class old_methods : public zorv_test::quiet_engine_test {};

// ---------------------------------------------------------------------------
// Sample archives

std::string file_contents(const std::string& path) {
    // Binary mode keeps every byte as stored. A path that cannot be opened gives an empty string
    // and no error.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned le16(const std::string& b, std::size_t at) {
    // Each byte goes through uint8_t because a signed char of 0x80 or more would spread its sign
    // over the upper bits. The bytes 34 12 give 0x1234.
    return static_cast<std::uint8_t>(b[at]) | static_cast<unsigned>(static_cast<std::uint8_t>(b[at + 1])) << 8;
}
// The low half comes first; the shift binds tighter than the |, so only the second half is moved
// up.
std::uint32_t le32(const std::string& b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

struct first_member {
    std::string method;
    // The compressed data alone, without the extended headers that a level 1 size includes.
    std::string packed;
    std::int64_t original_size = 0;
};

// The first member of an archive of header level 0, 1 or 2.
first_member read_first_member(const std::string& archive) {
    first_member m;
    // These fields lie at the same offsets in all three levels: the method at 2, the packed size
    // at 7, the original size at 11 and the level at 20.
    m.method = archive.substr(2, 5);
    std::uint32_t packed = le32(archive, 7);
    m.original_size = le32(archive, 11);
    std::size_t data = 0;
    switch (archive[20]) {
    case 0:
        // The first byte counts the header without its first two bytes, so the data starts two
        // bytes further on.
        data = static_cast<std::uint8_t>(archive[0]) + 2u;
        break;
    case 1: {
        // The packed size counts the extended headers that follow the base part.
        std::size_t base = static_cast<std::uint8_t>(archive[0]);
        data = base + 2;
        // The last two bytes of the base part, and of each extended header, hold the size of the
        // next one; 0 ends the chain. With a base of 25 the first size is read at 25 and data
        // starts at 27; a size of 5 moves data to 32, takes 5 off packed, and the next size is
        // read at 30.
        for (unsigned size = le16(archive, base); size != 0; size = le16(archive, data - 2)) {
            data += size;
            packed -= size;
        }
        break;
    }
    case 2:
        // Level 2 stores the size of the whole header, extended headers included, in its first two
        // bytes.
        data = le16(archive, 0);
        break;
    default:
        ADD_FAILURE() << "unexpected header level";
    }
    m.packed = archive.substr(data, packed);
    return m;
}

TEST_F(old_methods, sample_archives_expand_to_their_manifest) {
    const std::string dir = ZORV_FIXTURE_DIR;
    if (!std::filesystem::is_regular_file(dir + "/MANIFEST.tsv"))
        GTEST_SKIP() << "sample archives not found in " << dir;
    // Counts the archives really tested, so that a manifest without rows of these methods cannot
    // pass by doing nothing.
    int seen = 0;
    for (const manifest_row& row : read_manifest(dir)) {
        const std::string& method = row.method;
        if (method != "-lh1-" && method != "-lh2-" && method != "-lh3-" && method != "-lzs-" && method != "-lz5-" &&
            method != "-pm2-")
            continue;
        SCOPED_TRACE(row.archive);
        ++seen;
        first_member m = read_first_member(file_contents(dir + "/" + row.archive));
        // The method and size parsed from the header must match the manifest first; decoding with
        // wrong values would only give a confusing CRC failure.
        ASSERT_EQ(m.method, method);
        ASSERT_EQ(m.original_size, row.original_size);
        auto result = expand(method_index(method.c_str()), m.packed, m.original_size);
        EXPECT_EQ(result.crc, row.crc16_value());
        EXPECT_EQ(sha256::of(result.data), row.sha256);
        // The decoder must account for the whole packed size, yet the bytes it really read may be
        // fewer, never more.
        EXPECT_EQ(result.consumed, static_cast<std::int64_t>(m.packed.size()));
        EXPECT_LE(result.bytes_read, static_cast<long>(m.packed.size()));
    }
    EXPECT_GE(seen, 3);
}

// ---------------------------------------------------------------------------
// "-lh1-" round trips

std::string pseudo_random_bytes(std::size_t n, std::uint32_t seed) {
    // The same seed gives the same bytes on each run, so a failure can be repeated. The
    // multiplication wraps modulo 2^32 by design.
    std::string out(n, '\0');
    for (auto& c : out) {
        seed = seed * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

std::string sample_text(std::size_t n) {
    static const char* words[] = {"the ",  "archive ", "member ",  "header ", "of ",     "data ",
                                  "and ",  "code ",    "tree\n",   "bits ",   "Huffman", ", ",
                                  "with ", "every ",   "symbol. ", "weight ", "block\n", "node "};
    std::string out;
    std::uint32_t seed = 7;
    // Whole words are added until the length is reached or passed, and the resize below cuts the
    // last one to give exactly n bytes.
    while (out.size() < n) {
        seed = seed * 1103515245u + 12345u;
        out += words[(seed >> 16) % std::size(words)];
    }
    out.resize(n);
    return out;
}

struct round_trip_case {
    const char* name;
    std::string data;
    // True where the coded form must come out smaller than the input; the test then also checks
    // that it does.
    bool shrinks;  // otherwise the coder's output is kept by a larger budget
};

std::vector<round_trip_case> round_trip_cases() {
    // Long runs of one byte, a repeated pair, and two runs of 70 and 61 equal bytes split by a
    // single other one: 12132 bytes in all.
    std::string runs = std::string(5000, 'a') + std::string(3000, '\0');
    for (int i = 0; i < 2000; ++i)
        runs += "ab";
    runs += std::string(70, 'z') + "q" + std::string(61, 'z');
    // Forty stretches of text, each 37 bytes longer than the last, alternate with 3000 random
    // bytes of a new seed, so the symbol statistics keep changing over 308860 bytes.
    std::string mixed;
    for (int i = 0; i < 40; ++i)
        mixed += sample_text(4000 + 37 * i) + pseudo_random_bytes(3000, 100u + static_cast<unsigned>(i));
    return {
        {"one byte", "x", false},
        {"two bytes", "xy", false},
        {"abcabcabc", "abcabcabc", false},
        {"runs", runs, true},
        {"text", sample_text(60000), true},
        // 120000 literals: the tree is rebuilt at root weight 0x8000 several times.
        {"random", pseudo_random_bytes(120000, 3), false},
        {"text and random", mixed, true},
    };
}

TEST_F(old_methods, lh1_round_trips_through_the_encoder) {
    for (const auto& c : round_trip_cases()) {
        SCOPED_TRACE(c.name);
        encoder_context& context = encoder();
        // The encoder context is shared by the cases, so it is set up again before each one.
        setup_encoder(context, method_lh1);
        std::FILE* in = stream_of(c.data);
        std::FILE* out = std::tmpfile();
        auto size = static_cast<std::int64_t>(c.data.size());
        // The budget is the original size; data that does not shrink gets
        // room for its whole coded form.
        encode_job job = {in, out, c.shrinks ? size : 2 * size + 64, 0};
        std::uint16_t crc = slide_encode(context, job);
        EXPECT_EQ(crc, crc_of(c.data));
        // Output that went over its budget would be incomplete, and decoding it would prove
        // nothing.
        ASSERT_FALSE(context.bitio.output_overflow);
        ASSERT_EQ(job.original_size, size);
        // Must be read before the stream is closed, as a tmpfile is deleted on closing.
        std::string packed = contents_of(out);
        std::fclose(in);
        std::fclose(out);
        ASSERT_EQ(static_cast<std::int64_t>(packed.size()), job.packed_size);
        if (c.shrinks) {
            EXPECT_LT(job.packed_size, size);
        }

        auto result = expand(method_lh1, packed, size);
        EXPECT_EQ(result.crc, crc);
        EXPECT_EQ(result.consumed, job.packed_size);
        ASSERT_EQ(result.data.size(), c.data.size());
        // Compared as a truth value, so a failure does not print the whole of both binary strings.
        EXPECT_TRUE(result.data == c.data);
    }
}

// ---------------------------------------------------------------------------
// Damaged streams

struct valid_member {
    const char* name;
    int method;
    std::string packed;
    std::int64_t original_size;
};

// One sound member of each method, made by the encoder or by hand.
std::vector<valid_member> valid_members() {
    // Encoder output is used for "-lh1-" only; the other streams are written bit by bit or are
    // arbitrary bytes. The decoded data need not be meaningful, as the damage test compares
    // against the CRC of a first, sound decoding.
    std::vector<valid_member> members;
    const std::string text = sample_text(6000);

    encoder_context_ptr context = create_encoder_context();
    setup_encoder(*context, method_lh1);
    std::FILE* in = stream_of(text);
    std::FILE* out = std::tmpfile();
    encode_job job = {in, out, static_cast<std::int64_t>(text.size()), 0};
    slide_encode(*context, job);
    members.push_back({"lh1", method_lh1, contents_of(out), static_cast<std::int64_t>(text.size())});
    std::fclose(in);
    std::fclose(out);

    // Any bits are an "-lh2-" stream.
    members.push_back({"lh2", method_lh2, pseudo_random_bytes(3000, 11), 6000});

    // "-lh3-": one block of literals 'a' to 'd' with lengths 1, 2, 3, 3.
    zorv_test::bit_string lh3;
    // The block starts with its number of symbols in 16 bits, here 6000, one for each character of
    // the text.
    lh3.put(static_cast<unsigned>(text.size()), 16);
    // Each of the 286 code lengths is a single 0 bit for an unused symbol, or a 1 bit and the
    // length less one in four bits. The lengths 1, 2, 3 and 3 fill the code space exactly: 1/2 +
    // 1/4 + 1/8 + 1/8 = 1.
    for (int s = 0; s < 286; ++s) {
        int l = s == 'a' ? 1 : s == 'b' ? 2 : s == 'c' || s == 'd' ? 3 : 0;
        if (l == 0)
            lh3.bits("0");
        else
            lh3.bits("1").put(static_cast<unsigned>(l - 1), 4);
    }
    lh3.bits("0");
    for (char c : text) {
        const char* codes[] = {"0", "10", "110", "111"};
        // The text only picks among the four codes: 't' is 116, 116 % 4 is 0, and so it is written
        // as "0", which decodes to 'a'.
        lh3.bits(codes[static_cast<unsigned char>(c) % 4]);
    }
    members.push_back({"lh3", method_lh3, zorv_test::as_string(lh3.bytes()), static_cast<std::int64_t>(text.size())});

    // Each character is a literal, a 1 bit followed by its eight bits, so no match is ever needed.
    zorv_test::bit_string lzs;
    for (char c : text)
        lzs.bits("1").put(static_cast<unsigned char>(c), 8);
    members.push_back({"lzs", method_lzs, zorv_test::as_string(lzs.bytes()), static_cast<std::int64_t>(text.size())});

    std::string lz5;
    // A flag byte of 0xFF marks the next eight items as literals. The 6000 characters make 750
    // full groups of nine bytes, 6750 in all.
    for (std::size_t i = 0; i < text.size(); i += 8)
        lz5 += "\xFF" + text.substr(i, 8);
    members.push_back({"lz5", method_lz5, lz5, static_cast<std::int64_t>(text.size())});

    // "-pm2-": one item code of symbol 0 (ranks 0 to 7), so that the
    // updates at 1024, 2048 and 4096 bytes read almost nothing.
    zorv_test::bit_string pm2;
    pm2.bits("0").put(1, 5).put(0, 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 4096)
            pm2.bits("0");
        // The ranks run 0, 7, 6, 5, 4, 3, 2, 1 and start again, so all eight values of the
        // three-bit field occur.
        pm2.put(static_cast<unsigned>(i * 7 % 8), 3);
    }
    members.push_back({"pm2", method_pm2, zorv_test::as_string(pm2.bytes()), static_cast<std::int64_t>(text.size())});
    return members;
}

using old_methods_death = old_methods;

// Damaged data ends with a bad table or decodes to data whose CRC differs;
// the decoder never reads past the member's packed bytes.
TEST_F(old_methods_death, damaged_streams_end_with_a_bad_table_or_a_crc_mismatch) {
    for (const auto& m : valid_members()) {
        // The sound member is decoded first: it must give its full size, and its CRC is what the
        // damaged forms are measured against.
        auto good = expand(m.method, m.packed, m.original_size);
        ASSERT_EQ(static_cast<std::int64_t>(good.data.size()), m.original_size) << m.name;
        const std::uint16_t crc = good.crc;

        std::vector<std::pair<std::string, std::string>> damaged;
        std::string one = m.packed;
        // An exclusive or with a nonzero value always changes the byte, so the stream is sure to
        // differ.
        one[one.size() / 3] = static_cast<char>(one[one.size() / 3] ^ 0x5A);
        damaged.push_back({"one byte changed", one});
        std::string several = m.packed;
        // The step of a seventh of the size plus one touches at most seven bytes: in 6750 bytes it
        // is 965, and the positions run from 1 to 5791.
        for (std::size_t i = 1; i < several.size(); i += several.size() / 7 + 1)
            several[i] = static_cast<char>(~several[i]);
        damaged.push_back({"several bytes changed", several});
        damaged.push_back({"cut to half", m.packed.substr(0, m.packed.size() / 2)});
        damaged.push_back({"random bytes", pseudo_random_bytes(m.packed.size(), 77)});
        damaged.push_back({"all ones", std::string(m.packed.size(), '\xFF')});

        for (const auto& [what, packed] : damaged) {
            SCOPED_TRACE(std::string(m.name) + ": " + what);
            // A bad table ends the process, so each decoding runs in a child. Exit code 3 stands
            // for reading past the packed bytes and 0 for damage that went unnoticed; only 1, with
            // one of the two messages, passes.
            EXPECT_EXIT(
                {
                    auto r = expand(m.method, packed, m.original_size);
                    if (r.bytes_read > static_cast<long>(packed.size()) || r.consumed > static_cast<std::int64_t>(packed.size()))
                        std::exit(3);
                    if (r.crc != crc) {
                        std::fputs("CRC mismatch\n", stderr);
                        std::exit(1);
                    }
                    std::exit(0);
                },
                ::testing::ExitedWithCode(1), "Bad table|CRC mismatch");
        }

        SCOPED_TRACE(std::string(m.name) + ": file ends inside the member");
        // Unlike the "cut to half" case, the full packed size is still declared here while the
        // file holds half of it. The decoder therefore meets the end of the file inside the member
        // and must report the read error.
        EXPECT_EXIT(
            {
                std::FILE* in = stream_of(m.packed.substr(0, m.packed.size() / 2));
                std::FILE* out = std::tmpfile();
                std::int64_t consumed = 0;
                std::uint16_t member_crc = 0;
                decode_member(decoder(), in, out, m.original_size, static_cast<std::int64_t>(m.packed.size()),
                              "member", m.method, &member_crc, &consumed);
                zorv_test::report_if_failed(decoder());
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), "Zorv: Fatal error: cannot read stream");
    }
}

}  // namespace
}  // namespace zorv
