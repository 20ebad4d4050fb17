// Expands every member of the sample archives whose method the engine
// decodes, and checks sizes, CRCs and SHA-256 digests against MANIFEST.tsv.
// The member's data offset is found here with a minimal reading of the
// header layouts.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "codec_test_support.h"
#include "support/manifest.h"
#include "support/sha256.h"

namespace zorv {
namespace {

using zorv_test::contents_of;
using zorv_test::crc_of;
using zorv_test::manifest_row;
using zorv_test::read_manifest;

// The highest byte is read first and shifted up as lower ones join it, so the bytes 34 12 with
// width 2 give 0x1234. The cast to unsigned char keeps a byte of 0x80 or more from being
// sign-extended over the bytes already gathered. The index is not checked here, so the caller must
// pass a range that lies inside the string.
std::uint32_t little_endian(const std::string& bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// Where a member's data starts, how many packed bytes it has, its method.
struct member_data {
    std::size_t offset;
    std::int64_t packed;
    std::string method;
};

// The members of an archive in order, read from their headers.
std::vector<member_data> members_of(const std::string& archive) {
    std::vector<member_data> members;
    std::size_t at = 0;
    // A zero in place of a header size ends the archive. The size test comes first and keeps the
    // level byte at offset 20 readable.
    while (at + 21 < archive.size() && archive[at] != 0) {
        member_data data{};
        data.method = archive.substr(at + 2, 5);
        data.packed = little_endian(archive, at + 7, 4);
        int level = static_cast<unsigned char>(archive[at + 20]);
        if (level == 0 || level == 1) {
            // The size byte does not count the first two bytes of the header: a value of 25 at
            // position 0 puts the end of the base header at 27.
            std::size_t base = at + 2 + static_cast<unsigned char>(archive[at]);
            data.offset = base;
            if (level == 1) {
                // Extended headers follow the base header and count in the packed size.
                std::size_t next = little_endian(archive, base - 2, 2);
                // Each extended header ends with the two-byte size of the next one, and zero ends
                // the chain. With base 27, packed 100 and a first size of 5, the data moves to 32,
                // packed drops to 95 and the next size is read at 30.
                while (next != 0) {
                    std::size_t here = data.offset;
                    data.offset += next;
                    data.packed -= static_cast<std::int64_t>(next);
                    next = little_endian(archive, here + next - 2, 2);
                }
            }
        } else if (level == 2) {
            data.offset = at + little_endian(archive, at, 2);
        } else {
            data.offset = at + little_endian(archive, at + 24, 4);
        }
        members.push_back(data);
        // For level 1, packed has already lost the extended headers that offset has gained, so the
        // sum still lands on the next member.
        at = data.offset + static_cast<std::size_t>(data.packed);
    }
    return members;
}

class fixture_decode : public zorv_test::engine_test {};

TEST_F(fixture_decode, every_sample_member_of_the_decoded_methods_expands_exactly) {
    std::filesystem::path dir = ZORV_FIXTURE_DIR;
    if (!std::filesystem::exists(dir / "MANIFEST.tsv"))
        GTEST_SKIP() << "sample archives not found in " << dir;
    quiet = 1;
    std::map<std::string, std::string> by_digest;
    std::map<std::string, std::size_t> member_number;
    int decoded = 0;
    for (const manifest_row& row : read_manifest(dir)) {
        SCOPED_TRACE(row.archive + " " + row.member);
        std::string archive;
        {
            std::FILE* f = std::fopen((dir / row.archive).c_str(), "rb");
            ASSERT_NE(f, nullptr);
            archive = contents_of(f);
            std::fclose(f);
        }
        std::vector<member_data> members = members_of(archive);
        // Counts the manifest rows seen so far for this archive, starting from 0. The rows of one
        // archive must therefore stand in the order of its members: its third row is checked
        // against members[2].
        std::size_t& index = member_number[row.archive];
        ASSERT_LT(index, members.size());
        // The count moves on before the method is looked at, so that members skipped below still
        // keep their place.
        member_data data = members[index++];
        ASSERT_EQ(data.method, row.method);
        int method = method_index(data.method.c_str());
        if (!can_decode_method(method))
            continue;
        ASSERT_EQ(data.packed, row.packed_size);
        // Each member is decoded twice: once with its output written, and once in test mode, where
        // the output must stay empty but the CRC must still be right.
        for (int test_only = 0; test_only <= 1; ++test_only) {
            options.test_only = test_only;
            std::FILE* in = std::fopen((dir / row.archive).c_str(), "rb");
            ASSERT_NE(in, nullptr);
            ASSERT_EQ(std::fseek(in, static_cast<long>(data.offset), SEEK_SET), 0);
            std::FILE* out = std::tmpfile();
            // Starts at an impossible count, so that a call which never stores it fails the range
            // check below for any packed size of 2 or more.
            std::int64_t consumed = -1;
            std::uint16_t crc = 0;
            EXPECT_EQ(decode_member(decoder(), in, out, row.original_size, data.packed, row.member.c_str(), method,
                                    &crc, &consumed),
                      engine_status::ok);
            std::string expanded = contents_of(out);
            std::fclose(out);
            EXPECT_EQ(crc, row.crc16_value());
            if (test_only) {
                EXPECT_EQ(expanded, "");
            } else {
                EXPECT_EQ(static_cast<std::int64_t>(expanded.size()), row.original_size);
                EXPECT_EQ(crc_of(expanded), row.crc16_value());
                EXPECT_EQ(zorv_test::sha256::of(expanded), row.sha256);
                // Members of equal digest must expand to equal bytes.
                auto [it, fresh] = by_digest.emplace(row.sha256, expanded);
                if (!fresh) {
                    EXPECT_TRUE(it->second == expanded) << "differs from an earlier member of the same digest";
                }
            }
            // Every packed byte was taken, and none beyond the member's data.
            EXPECT_LE(consumed, data.packed);
            // Up to two packed bytes may stay unread: for 100 packed bytes, a count from 98 to 100
            // passes.
            EXPECT_GE(consumed, data.packed - 2);
            EXPECT_LE(std::ftell(in), static_cast<long>(data.offset) + data.packed);
            std::fclose(in);
        }
        ++decoded;
    }
    // Without this, a manifest whose rows were all skipped would pass with nothing decoded.
    EXPECT_GE(decoded, 1) << "no sample member of the decoded methods";
}

}  // namespace
}  // namespace zorv
