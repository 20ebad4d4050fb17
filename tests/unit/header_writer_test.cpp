/*
 * Checks the header writer byte by byte for levels 0, 1 and 2. A member is built in memory and
 * written to a temporary file, and the bytes and the text on stderr are compared with expectations
 * composed by hand, whose checksum or size and CRC are filled in last. Most layouts are then also
 * sent back through the reader and compared field by field. The settings are global, so they have
 * to be set before writing and kept until the reading is done. The writer may change the member it
 * is given, so a comparison with the original values needs a copy or a fresh member.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "header_test_support.h"

#include "base/crc16.h"
#include "cli/diagnostics.h"
#include "cli/settings.h"
#include "format/header.h"
#include "support/bytes.h"

namespace zorv {
namespace {
using zorv_test::write_member_header;
using zorv_test::prepare_stored_path;
using settings_reader = zorv_test::settings_header_reader;

using byte_vector = std::vector<unsigned char>;

// Little-endian byte strings, written out by hand in the expectations.
class bytes {
public:
    // Keeps the low 8 bits of v and returns the builder itself, so that calls can be chained in
    // the order of the header's fields.
    bytes& u8(unsigned v) {
        v_.push_back(static_cast<unsigned char>(v));
        return *this;
    }
    // The low byte goes first: 0x1234 is stored as 34 12. The wider forms build on this one and so
    // have the same order.
    bytes& u16(unsigned v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
    bytes& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    bytes& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v)).u32(static_cast<std::uint32_t>(v >> 32)); }
    bytes& str(std::string_view s) {
        v_.insert(v_.end(), s.begin(), s.end());
        return *this;
    }
    // Gives a reference, not a copy. The two finishing functions below take their vector by value,
    // so filling in the checksum leaves the builder's bytes as they were.
    byte_vector& vec() { return v_; }

private:
    byte_vector v_;
};

using zorv_test::bitwise_crc16;

// Levels 0 and 1: S at offset 0 and the sum of offsets 2 to S + 1 at 1.
byte_vector with_checksum(byte_vector v) {
    // v[0] must already hold S. At level 1 the range ends with the size field of the first
    // extended record, and the rest of the chain is not summed. The bound is computed as unsigned
    // int, so S = 255 gives 257 and does not wrap.
    unsigned sum = 0;
    for (std::size_t i = 2; i < v[0] + 2u; ++i)
        sum += v[i];
    v[1] = static_cast<unsigned char>(sum);
    return v;
}

// Level 2: the total size at offset 0 and the CRC in the first record.
byte_vector with_size_and_crc(byte_vector v) {
    // The order matters: the size is stored first because the CRC covers it, and the CRC is taken
    // while its own two bytes, at 27 and 28, are still the zeros that base_2 left there.
    v[0] = static_cast<unsigned char>(v.size());
    v[1] = static_cast<unsigned char>(v.size() >> 8);
    std::uint16_t crc = bitwise_crc16(v);
    v[27] = static_cast<unsigned char>(crc);
    v[28] = static_cast<unsigned char>(crc >> 8);
    return v;
}

// The seconds are even, because DOS time counts in steps of two seconds. An odd value would not
// come back from a generic level 0 or 1 header, which has no Unix time to restore it from.
constexpr std::int64_t test_time = 1600000000;  // 2020-09-13 12:26:40 UTC
// The DOS form of test_time: years since 1980, month, day, hour, minute and half the seconds, so
// 2020 gives 40 and 40 seconds give 20. It matches only while the time zone is UTC.
constexpr std::uint32_t test_dos_time = (40u << 25) | (9u << 21) | (13u << 16) | (12u << 11) | (26u << 5) | 20u;
constexpr std::int64_t gib = 1024LL * 1024 * 1024;
// What a 32-bit size field keeps of a larger size: 5 GiB + 1 is 0x140000001 and gives 0x40000001.
constexpr std::uint32_t low32(std::int64_t v) { return static_cast<std::uint32_t>(v); }

// Builds a member with fixed values, so the expected bytes can be written as constants. The
// default mode 0x81A4 is octal 100644, a regular file.
member_header make_member(int level, const char* name, std::uint16_t mode = 0x81A4) {
    member_header h;
    // Leaves the link target and the user and group names empty and has_size_record at 0. A case
    // that needs them sets them afterwards.
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.method, "-lh5-", 5);
    h.packed_size = 0x10;
    h.original_size = 0x20;
    h.dos_attribute = 0x20;
    h.header_level = static_cast<std::uint8_t>(level);
    std::snprintf(h.name, sizeof h.name, "%s", name);
    h.data_crc = 0x1234;
    h.os_id = 'U';
    h.modified_time = test_time;
    h.unix_mode = mode;
    h.unix_uid = 1000;
    h.unix_gid = 100;
    // Directories (0x41ED) and symbolic links (0xA1FF) carry no data, so they get the method -lhd-
    // and zero sizes. For a regular file 0x81A4 & 0xA000 is 0x8000, which fails the second test.
    if ((mode & 0xF000) == 0x4000 || (mode & 0xA000) == 0xA000) {
        std::memcpy(h.method, "-lhd-", 5);
        h.packed_size = 0;
        h.original_size = 0;
        h.dos_attribute = 0x10;
    }
    return h;
}

// What one write produced. write_to_file fills in err alone; the bytes are added by write_header
// once the file has been read.
struct written {
    byte_vector bytes;
    std::string err;
};

// Writes at the stream's current position and leaves the stream open just behind the header, so a
// test can add data or seek back and write again. The flush hands the buffered bytes to the file.
written write_to_file(std::FILE* f, member_header& h) {
    ::testing::internal::CaptureStderr();
    write_member_header(f, &h);
    std::fflush(f);
    written w;
    w.err = ::testing::internal::GetCapturedStderr();
    return w;
}

// Reads from the start of the file whatever the position was, and leaves the stream at the end.
byte_vector contents(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    byte_vector v;
    // An int, so that a stored 0xFF, which ends the directory names in the records, is not taken
    // for EOF.
    int c;
    while ((c = std::fgetc(f)) != EOF)
        v.push_back(static_cast<unsigned char>(c));
    return v;
}

// h is passed on by reference, so the writer's changes to it stay visible to the caller, and some
// tests check them.
written write_header(member_header& h) {
    std::FILE* f = std::tmpfile();
    written w = write_to_file(f, h);
    w.bytes = contents(f);
    std::fclose(f);
    return w;
}

// Reads `v` back through the header reader; what it reports goes to `err`.
member_header read_back(const byte_vector& v, std::string* err, int* status) {
    std::FILE* f = std::tmpfile();
    std::fwrite(v.data(), 1, v.size(), f);
    // Stands in for the packed data. With bytes following the header, the position check below can
    // tell a reader that stops at the header's end from one that reads on.
    std::fputs("data", f);
    std::rewind(f);
    member_header r;
    // Made here, so it reads with the settings the caller has in force, the same ones the header
    // was written with.
    settings_reader reader;
    ::testing::internal::CaptureStderr();
    *status = read_member_header(reader, f, &r);
    *err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::ftell(f), static_cast<long>(v.size())) << "the reader stops at the packed data";
    std::fclose(f);
    return r;
}

// Writes `h` and checks that the reader gives back the fields it was
// written from. With generic format the Unix fields are not stored and read
// back as their defaults.
void expect_round_trip(member_header h) {
    // Writing changes h: at level 1 the packed size grows by the chain. The reader has to take
    // that off again, so its result is compared with this copy.
    const member_header before = h;
    written w = write_header(h);
    std::string err;
    int status = 0;
    member_header r = read_back(w.bytes, &err, &status);
    // A failed ASSERT returns from this function only, and the calling test goes on. The checks
    // below would mean nothing without a header that was read.
    ASSERT_EQ(status, 1);
    EXPECT_EQ(err, "");
    // header_size must count the whole header, with the extended records and the padding included.
    EXPECT_EQ(r.header_size, w.bytes.size());
    EXPECT_EQ(r.header_level, before.header_level);
    EXPECT_EQ(std::string(r.method, 5), std::string(before.method, 5));
    EXPECT_EQ(r.packed_size, before.packed_size);
    EXPECT_EQ(r.original_size, before.original_size);
    EXPECT_STREQ(r.name, before.name);
    EXPECT_STREQ(r.link_target, before.link_target);
    EXPECT_EQ(r.data_crc, before.data_crc);
    EXPECT_EQ(r.has_data_crc, 1);
    EXPECT_EQ(r.modified_time, before.modified_time);
    // Levels 1 and 2 store 0x20 whatever the member holds, so a directory made with 0x10 comes
    // back with 0x20. Level 0 keeps the member's own value.
    EXPECT_EQ(r.dos_attribute, before.header_level == 0 ? before.dos_attribute : 0x20);
    if (settings.generic_format) {
        EXPECT_EQ(r.os_id, 0);
        // Octal 100666, the reader's default when no mode is stored. A directory or link would
        // fail here, so the generic cases use regular files.
        EXPECT_EQ(r.unix_mode, 0x81B6);
        EXPECT_EQ(r.unix_uid, 0);
        EXPECT_EQ(r.unix_gid, 0);
        EXPECT_STREQ(r.user_name, "");
        EXPECT_STREQ(r.group_name, "");
    } else {
        EXPECT_EQ(r.os_id, 'U');
        EXPECT_EQ(r.unix_mode, before.unix_mode);
        EXPECT_EQ(r.unix_uid, before.unix_uid);
        EXPECT_EQ(r.unix_gid, before.unix_gid);
        EXPECT_STREQ(r.user_name, before.user_name);
        EXPECT_STREQ(r.group_name, before.group_name);
    }
}

class header_writer_test : public ::testing::Test {
protected:
    // Levels 0 and 1 store the time as DOS time, and test_dos_time is the UTC reading, so the zone
    // is fixed first. tzset makes the C library take up the new TZ.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        reset_settings();
    }
};

// The parts are functions, so building the table changes no setting: they run one case at a time,
// after the settings have been reset. member can be called again for a fresh copy after the writer
// has changed the first.
struct exact_case {
    const char* what;
    std::function<void()> configure;  // settings for the case
    std::function<member_header()> member;
    std::function<byte_vector()> expected;
};

// The common part of levels 0 and 1 from offset 2 to 20.
bytes& common_0_1(bytes& b, const char* method, std::uint32_t packed, std::uint32_t original,
                  unsigned attribute, unsigned level) {
    // b must already hold the two bytes for S and the checksum. The method is then at offset 2,
    // the sizes at 7 and 11, the time at 15, the attribute at 19 and the level at 20.
    return b.str(method).u32(packed).u32(original).u32(test_dos_time).u8(attribute).u8(level);
}

// Level 2 from offset 2 to 28, with the size and CRC left zero.
bytes& base_2(bytes& b, const char* method, std::uint32_t packed, std::uint32_t original, unsigned os) {
    // Unlike common_0_1, this writes the first two bytes itself, as zeros. The time here is the
    // Unix time, not DOS time, which is why the level 2 cases have no 0x54 record.
    b.u16(0).str(method).u32(packed).u32(original).u32(static_cast<std::uint32_t>(test_time));
    // After the data CRC and the system byte comes the first record: size 5, type 0x00 and two
    // zero bytes at 27 and 28 for the header CRC.
    return b.u8(0x20).u8(2).u16(0x1234).u8(os).u16(5).u8(0x00).u16(0);
}

// In the chains each size field stands before its record and counts the type byte, the data and
// the next size field, so it is the data length plus 3. A size of zero ends the chain.
std::vector<exact_case> exact_cases() {
    std::vector<exact_case> cases;
    auto none = [] {};

    cases.push_back({"level 0, a/b with the Unix extension and '\\' separators", none,
                     [] { return make_member(0, "a/b"); },
                     [] {
                         bytes b;
                         // S counts from offset 2: 19 common bytes, the name's length byte, the
                         // name, 2 for the CRC and 12 for the Unix extension, so 34 + N, here 37.
                         b.u8(34 + 3).u8(0);
                         common_0_1(b, "-lh5-", 0x10, 0x20, 0x20, 0).u8(3).str("a\\b").u16(0x1234);
                         b.str("U").u8(0).u32(static_cast<std::uint32_t>(test_time)).u16(0x81A4).u16(1000).u16(100);
                         return with_checksum(b.vec());
                     }});
    cases.push_back({"level 0, generic format: no extension", [] { settings.generic_format = 1; },
                     [] { return make_member(0, "a/b"); },
                     [] {
                         bytes b;
                         // Without the 12 bytes of the extension S is 22 + N. The system byte is
                         // gone as well, so the header ends with the data CRC.
                         b.u8(22 + 3).u8(0);
                         common_0_1(b, "-lh5-", 0x10, 0x20, 0x20, 0).u8(3).str("a\\b").u16(0x1234);
                         return with_checksum(b.vec());
                     }});
    cases.push_back({"level 0, both sides sjis: separators '\\'",
                     [] {
                         settings.system_kanji_code = kanji_sjis;
                         settings.archive_kanji_code = kanji_sjis;
                     },
                     [] { return make_member(0, "a/b"); },
                     [] {
                         bytes b;
                         b.u8(34 + 3).u8(0);
                         common_0_1(b, "-lh5-", 0x10, 0x20, 0x20, 0).u8(3).str("a\\b").u16(0x1234);
                         b.str("U").u8(0).u32(static_cast<std::uint32_t>(test_time)).u16(0x81A4).u16(1000).u16(100);
                         return with_checksum(b.vec());
                     }});
    cases.push_back({"level 1, a/b: directory record and Unix records", none,
                     [] { return make_member(1, "a/b"); },
                     [] {
                         // Chain: directory 5, mode 5, ids 7, time 7 = 24.
                         bytes b;
                         // S is 25 + N: 19 common bytes, the length byte, the name, the CRC, the
                         // system byte and the first size field of the chain. The directory is not
                         // counted, since it has a record of its own.
                         b.u8(25 + 1).u8(0);
                         // At level 1 the packed size field also counts the chain, here 0x10 + 24
                         // = 40.
                         common_0_1(b, "-lh5-", 0x10 + 24, 0x20, 0x20, 1).u8(1).str("b").u16(0x1234).str("U");
                         // The directory is stored with 0xFF as its separator, also at the end.
                         // Size 5 is the type byte, two bytes of data and the next size field.
                         b.u16(5).u8(0x02).str("a\xff");
                         b.u16(5).u8(0x50).u16(0x81A4);
                         // The group id comes before the user id: 100, then 1000.
                         b.u16(7).u8(0x51).u16(100).u16(1000);
                         b.u16(7).u8(0x54).u32(static_cast<std::uint32_t>(test_time));
                         b.u16(0);
                         return with_checksum(b.vec());
                     }});
    cases.push_back({"level 1, short name without directory: a chain of 19 bytes", none,
                     [] { return make_member(1, "f"); },
                     [] {
                         bytes b;
                         b.u8(25 + 1).u8(0);
                         common_0_1(b, "-lh5-", 0x10 + 19, 0x20, 0x20, 1).u8(1).str("f").u16(0x1234).str("U");
                         b.u16(5).u8(0x50).u16(0x81A4);
                         b.u16(7).u8(0x51).u16(100).u16(1000);
                         b.u16(7).u8(0x54).u32(static_cast<std::uint32_t>(test_time));
                         b.u16(0);
                         return with_checksum(b.vec());
                     }});
    cases.push_back({"level 1, generic format: os 0x00, only the directory record",
                     [] { settings.generic_format = 1; }, [] { return make_member(1, "a/b"); },
                     [] {
                         bytes b;
                         b.u8(25 + 1).u8(0);
                         common_0_1(b, "-lh5-", 0x10 + 5, 0x20, 0x20, 1).u8(1).str("b").u16(0x1234).u8(0x00);
                         b.u16(5).u8(0x02).str("a\xff");
                         b.u16(0);
                         return with_checksum(b.vec());
                     }});
    cases.push_back({"level 1, generic format without a directory: empty chain",
                     [] { settings.generic_format = 1; }, [] { return make_member(1, "f"); },
                     [] {
                         bytes b;
                         b.u8(25 + 1).u8(0);
                         // With no records the chain is just the zero size field. That field
                         // belongs to S, so nothing is added to the packed size.
                         common_0_1(b, "-lh5-", 0x10, 0x20, 0x20, 1).u8(1).str("f").u16(0x1234).u8(0x00);
                         b.u16(0);
                         return with_checksum(b.vec());
                     }});
    cases.push_back({"level 1, directory dir/: N = 0 and the directory record", none,
                     [] { return make_member(1, "dir/", 0x41ED); },
                     [] {
                         // Chain: directory 7, mode 5, ids 7, time 7 = 26.
                         bytes b;
                         b.u8(25).u8(0);
                         // The whole path is in the directory record, so the name is empty and S
                         // is 25. The packed size is the chain alone, 0 + 26, and the attribute is
                         // 0x20 though the member has 0x10.
                         common_0_1(b, "-lhd-", 26, 0, 0x20, 1).u8(0).u16(0x1234).str("U");
                         b.u16(7).u8(0x02).str("dir\xff");
                         b.u16(5).u8(0x50).u16(0x41ED);
                         b.u16(7).u8(0x51).u16(100).u16(1000);
                         b.u16(7).u8(0x54).u32(static_cast<std::uint32_t>(test_time));
                         b.u16(0);
                         return with_checksum(b.vec());
                     }});
    cases.push_back({"level 2, a/b: filename b (4), directory a 0xFF (5)", none,
                     [] { return make_member(2, "a/b"); },
                     [] {
                         bytes b;
                         base_2(b, "-lh5-", 0x10, 0x20, 'U');
                         b.u16(4).u8(0x01).str("b");
                         b.u16(5).u8(0x02).str("a\xff");
                         b.u16(5).u8(0x50).u16(0x81A4);
                         b.u16(7).u8(0x51).u16(100).u16(1000);
                         b.u16(0);
                         return with_size_and_crc(b.vec());
                     }});
    cases.push_back({"level 2, directory dir/: empty filename (3), directory (7)", none,
                     [] { return make_member(2, "dir/", 0x41ED); },
                     [] {
                         bytes b;
                         base_2(b, "-lhd-", 0, 0, 'U');
                         // A directory still gets a filename record, with no data: size 3 is the
                         // type byte and the next size field.
                         b.u16(3).u8(0x01);
                         b.u16(7).u8(0x02).str("dir\xff");
                         b.u16(5).u8(0x50).u16(0x41ED);
                         b.u16(7).u8(0x51).u16(100).u16(1000);
                         b.u16(0);
                         return with_size_and_crc(b.vec());
                     }});
    cases.push_back({"level 2, generic format keeps the case", [] { settings.generic_format = 1; },
                     [] { return make_member(2, "a/b"); },
                     [] {
                         bytes b;
                         base_2(b, "-lh5-", 0x10, 0x20, 0x00);
                         b.u16(4).u8(0x01).str("b");
                         b.u16(5).u8(0x02).str("a\xff");
                         b.u16(0);
                         return with_size_and_crc(b.vec());
                     }});
    // The round trip runs under the same settings, so this case also requires the reader to turn
    // the stored upper case back into "a/b".
    cases.push_back({"level 2, generic format with case conversion: upper case",
                     [] {
                         settings.generic_format = 1;
                         settings.convert_filename_case = 1;
                     },
                     [] { return make_member(2, "a/b"); },
                     [] {
                         bytes b;
                         base_2(b, "-lh5-", 0x10, 0x20, 0x00);
                         b.u16(4).u8(0x01).str("B");
                         b.u16(5).u8(0x02).str("A\xff");
                         b.u16(0);
                         return with_size_and_crc(b.vec());
                     }});
    cases.push_back({"level 2, case conversion without generic format changes nothing",
                     [] { settings.convert_filename_case = 1; }, [] { return make_member(2, "f"); },
                     [] {
                         bytes b;
                         base_2(b, "-lh5-", 0x10, 0x20, 'U');
                         b.u16(4).u8(0x01).str("f");
                         b.u16(5).u8(0x50).u16(0x81A4);
                         b.u16(7).u8(0x51).u16(100).u16(1000);
                         b.u16(0);
                         return with_size_and_crc(b.vec());
                     }});
    cases.push_back({"level 2, symbolic link l to t: the name l|t", none,
                     [] {
                         member_header h = make_member(2, "l", 0xA1FF);
                         std::strcpy(h.link_target, "t");
                         return h;
                     },
                     [] {
                         bytes b;
                         base_2(b, "-lhd-", 0, 0, 'U');
                         // Name and target share the filename record with a bar between them: 3
                         // bytes of data, so size 6.
                         b.u16(6).u8(0x01).str("l|t");
                         b.u16(5).u8(0x50).u16(0xA1FF);
                         b.u16(7).u8(0x51).u16(100).u16(1000);
                         b.u16(0);
                         return with_size_and_crc(b.vec());
                     }});
    cases.push_back({"level 2, user and group names: group first", none,
                     [] {
                         member_header h = make_member(2, "f");
                         std::strcpy(h.user_name, "u");
                         std::strcpy(h.group_name, "grp");
                         return h;
                     },
                     [] {
                         bytes b;
                         base_2(b, "-lh5-", 0x10, 0x20, 'U');
                         b.u16(4).u8(0x01).str("f");
                         b.u16(5).u8(0x50).u16(0x81A4);
                         b.u16(7).u8(0x51).u16(100).u16(1000);
                         b.u16(6).u8(0x52).str("grp");
                         b.u16(4).u8(0x53).str("u");
                         b.u16(0);
                         return with_size_and_crc(b.vec());
                     }});
    cases.push_back({"level 2, 64-bit sizes: record 0x42 after the Unix records", none,
                     [] {
                         member_header h = make_member(2, "f");
                         h.packed_size = 5 * gib + 1;
                         h.original_size = 6 * gib + 2;
                         h.has_size_record = 1;
                         return h;
                     },
                     [] {
                         bytes b;
                         // The base fields hold the low 32 bits of the sizes. The full values are
                         // in record 0x42 below: two 8-byte numbers, so its size is 16 + 3 = 19.
                         base_2(b, "-lh5-", low32(5 * gib + 1), low32(6 * gib + 2), 'U');
                         b.u16(4).u8(0x01).str("f");
                         b.u16(5).u8(0x50).u16(0x81A4);
                         b.u16(7).u8(0x51).u16(100).u16(1000);
                         b.u16(19).u8(0x42).u64(5 * gib + 1).u64(6 * gib + 2);
                         b.u16(0);
                         return with_size_and_crc(b.vec());
                     }});
    cases.push_back({"level 2, generic format with 64-bit sizes", [] { settings.generic_format = 1; },
                     [] {
                         member_header h = make_member(2, "f");
                         h.packed_size = 5 * gib;
                         h.original_size = 5 * gib;
                         h.has_size_record = 1;
                         return h;
                     },
                     [] {
                         bytes b;
                         base_2(b, "-lh5-", low32(5 * gib), low32(5 * gib), 0x00);
                         b.u16(4).u8(0x01).str("f");
                         b.u16(19).u8(0x42).u64(5 * gib).u64(5 * gib);
                         b.u16(0);
                         return with_size_and_crc(b.vec());
                     }});
    cases.push_back({"level 1, 64-bit sizes: the record's packed size counts the chain", none,
                     [] {
                         member_header h = make_member(1, "f");
                         h.packed_size = 5 * gib + 1;
                         h.original_size = 6 * gib + 2;
                         h.has_size_record = 1;
                         return h;
                     },
                     [] {
                         // Chain: mode 5, ids 7, time 7, size record 19 = 38.
                         bytes b;
                         b.u8(25 + 1).u8(0);
                         // The 38 bytes added to the packed size include the size record's own 19.
                         // They are added before the value is cut to 32 bits, and the record holds
                         // the same sum in full.
                         common_0_1(b, "-lh5-", low32(5 * gib + 1 + 38), low32(6 * gib + 2), 0x20, 1).u8(1).str("f").u16(0x1234).str("U");
                         b.u16(5).u8(0x50).u16(0x81A4);
                         b.u16(7).u8(0x51).u16(100).u16(1000);
                         b.u16(7).u8(0x54).u32(static_cast<std::uint32_t>(test_time));
                         b.u16(19).u8(0x42).u64(5 * gib + 1 + 38).u64(6 * gib + 2);
                         b.u16(0);
                         return with_checksum(b.vec());
                     }});
    return cases;
}

TEST_F(header_writer_test, headers_are_written_byte_for_byte) {
    for (const exact_case& c : exact_cases()) {
        SCOPED_TRACE(c.what);
        // The settings are global, so without the reset a case would run with what the one before
        // it had configured.
        reset_settings();
        c.configure();
        member_header h = c.member();
        written w = write_header(h);
        EXPECT_EQ(w.bytes, c.expected());
        EXPECT_EQ(w.err, "");
        // Takes a new member, because h already has the chain added to its packed size at level 1.
        expect_round_trip(c.member());
    }
}

TEST_F(header_writer_test, more_members_read_back_as_written) {
    struct row {
        int level;
        const char* name;
        std::uint16_t mode;
        const char* target;
        bool generic;
    };
    // Adds what the exact cases leave out: links inside a directory with a target that has
    // separators, deeper paths in generic format and an absolute path.
    const row rows[] = {
        {0, "dir/", 0x41ED, "", false},
        {0, "dir/l", 0xA1FF, "../t", false},
        {1, "dir/l", 0xA1FF, "../t", false},
        {2, "dir/l", 0xA1FF, "../t", false},
        {0, "a/b/c.txt", 0x81A4, "", true},
        {1, "a/b/c.txt", 0x81A4, "", true},
        {2, "a/b/c.txt", 0x81A4, "", true},
        {1, "/abs/path", 0x81A4, "", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "level " << r.level << " " << r.name);
        reset_settings();
        settings.generic_format = r.generic;
        member_header h = make_member(r.level, r.name, r.mode);
        std::strcpy(h.link_target, r.target);
        std::strcpy(h.user_name, "user");
        std::strcpy(h.group_name, "group");
        if (r.level == 0 || r.generic) {
            // Level 0 has no place for these names, so they read back empty. If they stayed set,
            // the round trip would compare "user" with "".
            h.user_name[0] = '\0';
            h.group_name[0] = '\0';
        }
        expect_round_trip(h);
    }
}

TEST_F(header_writer_test, level1_adds_the_chain_length_to_the_packed_size) {
    member_header h = make_member(1, "f");
    write_header(h);
    // The sum is left in the caller's member, not just in the file: 16 + 19 = 35. Writing the same
    // member again without setting the size anew would start from 35.
    EXPECT_EQ(h.packed_size, 0x10 + 19);

    member_header big = make_member(1, "f");
    big.packed_size = 5 * gib;
    big.has_size_record = 1;
    write_header(big);
    // 38 is the chain of 19 bytes plus the size record of 19.
    EXPECT_EQ(big.packed_size, 5 * gib + 38);
}

TEST_F(header_writer_test, level2_header_of_256_bytes_is_padded_to_257) {
    // 26 base bytes, CRC record 3 more, filename record 3 + F, Unix records
    // 12 and the final size 2: F = 210 makes 256.
    struct row {
        std::size_t name_length;
        std::size_t total;
        bool padded;
    };
    // The total is 46 + F. 209 gives 255 and 211 gives 257 unaided, but 210 would give 256, whose
    // low byte, the first byte of the header, is 0. In the LHA format a zero first byte marks the
    // end of the archive.
    const row rows[] = {{209, 255, false}, {210, 257, true}, {211, 257, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name_length);
        member_header h = make_member(2, std::string(r.name_length, 'n').c_str());
        written w = write_header(h);
        ASSERT_EQ(w.bytes.size(), r.total);
        EXPECT_EQ(w.bytes[0] | (w.bytes[1] << 8), static_cast<int>(r.total));
        // Without padding the header ends with the chain's two zero bytes
        // after the ids record; with it, one zero byte more.
        byte_vector tail(w.bytes.end() - (r.padded ? 3 : 2), w.bytes.end());
        EXPECT_EQ(tail, byte_vector(r.padded ? 3 : 2, 0));
        // The byte before the tail is 3, not zero, so the tail holds exactly the expected number
        // of zeros.
        EXPECT_EQ(w.bytes[w.bytes.size() - (r.padded ? 4 : 3)], 1000 >> 8);  // high byte of the uid
        // The CRC covers every byte, the padding included.
        byte_vector zeroed = w.bytes;
        // The CRC was computed with its own field at zero, so the field is cleared in a copy
        // before computing it again.
        zeroed[27] = zeroed[28] = 0;
        EXPECT_EQ(w.bytes[27] | (w.bytes[28] << 8), bitwise_crc16(zeroed));
        expect_round_trip(make_member(2, std::string(r.name_length, 'n').c_str()));
    }
}

TEST_F(header_writer_test, level1_names_of_231_bytes_go_into_a_filename_record) {
    // 230 is the longest name that fits the base part: S = 25 + 230 = 255, the most one byte can
    // hold. With 231 the name has to move into the chain.
    for (std::size_t length : {230u, 231u}) {
        SCOPED_TRACE(length);
        std::string name(length, 'n');
        member_header h = make_member(1, name.c_str());
        written w = write_header(h);
        const byte_vector& v = w.bytes;
        if (length == 230) {
            EXPECT_EQ(v[0], 255);
            EXPECT_EQ(v[21], 230);
            EXPECT_EQ(std::string(v.begin() + 22, v.begin() + 252), name);
            // The chain begins at the base part's last field, offset 255.
            EXPECT_EQ(v[255] | (v[256] << 8), 5);
            EXPECT_EQ(v[257], 0x50);
        } else {
            // The base part is now as short as it gets: an empty name, the data CRC at 22, the
            // system byte at 24 and the first size field at 25. That size is 231 + 3 = 234.
            EXPECT_EQ(v[0], 25);
            EXPECT_EQ(v[21], 0);
            EXPECT_EQ(v[22] | (v[23] << 8), 0x1234);
            EXPECT_EQ(v[25] | (v[26] << 8), 234);
            EXPECT_EQ(v[27], 0x01);
            EXPECT_EQ(std::string(v.begin() + 28, v.begin() + 28 + 231), name);
            EXPECT_EQ(v[259] | (v[260] << 8), 5);  // the mode record follows
            // The filename record counts as part of the chain, so the packed size becomes 16 + 234
            // + 19 = 269.
            EXPECT_EQ(h.packed_size, 0x10 + 234 + 19);
        }
        // Computing the checksum again changes nothing, which shows that the stored one was right.
        EXPECT_EQ(with_checksum(v), v);
        expect_round_trip(make_member(1, name.c_str()));
    }
}

TEST_F(header_writer_test, level0_paths_are_cut_to_the_limit_with_a_warning) {
    struct row {
        bool generic;
        std::size_t length;
        std::size_t written_length;
    };
    // The limit is what keeps S within one byte: 34 + 221 = 255 with the Unix extension, and 22 +
    // 233 = 255 without it. One character more is cut off.
    const row rows[] = {{false, 221, 221}, {false, 222, 221}, {true, 233, 233}, {true, 234, 233}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "generic " << r.generic << " length " << r.length);
        reset_settings();
        settings.generic_format = r.generic;
        std::string name = "d/" + std::string(r.length - 2, 'n');
        member_header h = make_member(0, name.c_str());
        written w = write_header(h);
        // Built at full length, because the warning shows the path before the cut; the comparison
        // below shortens it.
        std::string stored = "d\\" + std::string(r.length - 2, 'n');
        // The warning shows the stored '\' separator doubled, as every
        // backslash shown is.
        if (r.length > r.written_length)
            EXPECT_EQ(w.err, "Zorv: Warning: the length of pathname \"d\\\\" + std::string(r.length - 2, 'n') +
                                 "\" is too long.\n");
        else
            EXPECT_EQ(w.err, "");
        EXPECT_EQ(w.bytes[0], r.written_length + (r.generic ? 22 : 34));
        EXPECT_EQ(w.bytes[21], r.written_length);
        EXPECT_EQ(std::string(w.bytes.begin() + 22, w.bytes.begin() + 22 + r.written_length),
                  stored.substr(0, r.written_length));
        // Level 0 has no chain, so the file holds S and the checksum byte and then S bytes.
        EXPECT_EQ(w.bytes.size(), w.bytes[0] + 2u);
        EXPECT_EQ(with_checksum(w.bytes), w.bytes);
    }
}

TEST_F(header_writer_test, symbolic_link_with_a_bar_in_its_name_gets_an_underscore) {
    member_header h = make_member(2, "a|b", 0xA1FF);
    std::strcpy(h.link_target, "x|y");
    written w = write_header(h);
    // The bar divides name and target in the record, so a bar in a link's name would make the
    // division ambiguous. Once it is replaced, the first bar is the divider, and the target "x|y"
    // can keep its own.
    EXPECT_EQ(w.err, "Zorv: Error: symlink name \"a|b\" contains '|' char. change it into '_'\n");
    // The replacement is made in the caller's member too, not just in the stored bytes.
    EXPECT_STREQ(h.name, "a_b");
    // In a level 2 header the filename record's size is at 29, its type at 31 and its data from 32
    // on.
    EXPECT_EQ(std::string(w.bytes.begin() + 32, w.bytes.begin() + 39), "a_b|x|y");
    // The header is still written in full; the error shows in the exit status.
    EXPECT_EQ(exit_status, 1);

    // A regular file keeps its bar.
    exit_status = 0;
    member_header f = make_member(2, "a|b");
    w = write_header(f);
    EXPECT_EQ(w.err, "");
    EXPECT_EQ(std::string(w.bytes.begin() + 32, w.bytes.begin() + 35), "a|b");
}

// A backslash in a name or a link's target is stored as it is, and reading
// takes it for a directory separator: a warning says so, and the path is
// not whole (a move keeps such a file). The second byte of a Shift_JIS
// character is no backslash.
TEST_F(header_writer_test, a_backslash_in_a_path_is_told_of) {
    const std::string tail = " holds a backslash, which is read back as a directory separator: "
                             "it will not come back under its own name\n";
    struct row {
        const char* name;
        const char* target;  // null: a file
        kanji_code system;
        std::string err;
    };
    // 0x95 0x5C is one character in Shift_JIS. The fourth row therefore has no separator to
    // report, while the last one has a real backslash after that character. In the message each
    // 0x5C byte is shown doubled, even the one inside the character.
    const row rows[] = {
        {"a\\b.txt", nullptr, kanji_none, "Zorv: Warning: \"a\\\\b.txt\"" + tail},
        {"d/plain.txt", nullptr, kanji_none, ""},
        {"l", "..\\t", kanji_none, "Zorv: Warning: \"l -> ..\\\\t\"" + tail},
        {"\x95\x5c.txt", nullptr, kanji_sjis, ""},
        {"\x95\x5c\\.txt", nullptr, kanji_sjis, "Zorv: Warning: \"\\x95\\\\\\\\.txt\"" + tail},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        reset_settings();
        settings.system_kanji_code = r.system;
        member_header h = make_member(2, r.name, r.target != nullptr ? 0xA1FF : 0x81A4);
        if (r.target != nullptr)
            std::strcpy(h.link_target, r.target);
        testing::internal::CaptureStderr();
        // Called without a stream, because the result's whole flag is under test and
        // write_member_header does not hand it back.
        stored_path stored = prepare_stored_path(&h);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err);
        // The path counts as whole exactly when there was no warning.
        EXPECT_EQ(stored.whole, r.err.empty());
        // This is a warning, so the exit status stays 0, unlike the bar in a link's name.
        EXPECT_EQ(exit_status, 0);
    }
}

TEST_F(header_writer_test, symbolic_link_name_and_target_too_long_are_cut) {
    const std::string name(600, 'l');
    const std::string target(600, 't');
    member_header h = make_member(2, name.c_str(), 0xA1FF);
    std::strcpy(h.link_target, target.c_str());
    written w = write_header(h);
    EXPECT_EQ(w.err, "Zorv: Error: file name is too long (" + name + " -> " + target + ")\n");
    // Name, bar and target would take 1201 bytes and are cut to 1023. What is left is 600 of the
    // name, the bar and 422 of the target, and the record's size is 1026.
    EXPECT_EQ(w.bytes[29] | (w.bytes[30] << 8), 1023 + 3);
    EXPECT_EQ(std::string(w.bytes.begin() + 32, w.bytes.begin() + 32 + 1023),
              (name + "|" + target).substr(0, 1023));
    // The cut is made on the joined text; the member's own name keeps its 600 characters.
    EXPECT_STREQ(h.name, name.c_str());
}

// The header is written before the data with values not yet final, then written again in place.
// Were the second one longer or shorter, it would run into the packed data or leave a gap before
// it.
TEST_F(header_writer_test, writing_the_final_header_over_the_provisional_one_keeps_the_length) {
    for (int level = 0; level <= 2; ++level) {
        for (bool generic : {false, true}) {
            SCOPED_TRACE(testing::Message() << "level " << level << " generic " << generic);
            reset_settings();
            settings.generic_format = generic;
            std::FILE* f = std::tmpfile();
            member_header h = make_member(level, "dir/sub/file.txt");
            std::memcpy(h.method, "-lh0-", 5);
            h.packed_size = 0;
            h.data_crc = 0;
            // Room for 64-bit sizes has to be claimed in the first header, since adding the record
            // later would lengthen it. Level 0 has no chain to hold such a record.
            h.has_size_record = level != 0;
            write_to_file(f, h);
            long provisional_end = std::ftell(f);
            std::fputs("packed data", f);

            // The final values: other method, sizes and CRC.
            std::memcpy(h.method, "-lh7-", 5);
            // Set again, not adjusted: at level 1 the first write added the chain length to this
            // field, and the second write adds it once more.
            h.packed_size = 11;
            h.original_size = 5 * gib;
            h.data_crc = 0xBEEF;
            std::fseek(f, 0, SEEK_SET);
            write_to_file(f, h);
            EXPECT_EQ(std::ftell(f), provisional_end);
            byte_vector all = contents(f);
            std::fclose(f);
            EXPECT_EQ(std::string(all.begin() + provisional_end, all.end()), "packed data");

            // The same bytes as the final header written alone.
            member_header alone = make_member(level, "dir/sub/file.txt");
            std::memcpy(alone.method, "-lh7-", 5);
            alone.packed_size = 11;
            alone.original_size = 5 * gib;
            alone.data_crc = 0xBEEF;
            alone.has_size_record = level != 0;
            EXPECT_EQ(byte_vector(all.begin(), all.begin() + provisional_end), write_header(alone).bytes);
        }
    }
}

TEST_F(header_writer_test, unknown_level_ends_the_run) {
    // Levels 0, 1 and 2 are the ones the writer knows. make_member itself accepts 3 and merely
    // stores it.
    member_header h = make_member(3, "f");
    // The block runs in a child process, so the exit does not end the tests, and the pattern is
    // matched against the child's stderr. write_to_file would be wrong here, as it captures that
    // output itself.
    EXPECT_EXIT(
        {
            std::FILE* f = std::tmpfile();
            write_member_header(f, &h);
        },
        ::testing::ExitedWithCode(1), "^Zorv: Error: Unknown header \\(level 3\\)\n$");
}

TEST_F(header_writer_test, failed_write_is_fatal) {
    // An array and not a pointer to a literal, because mkstemp writes the final name over the X
    // characters. The file has to exist for the read-only fopen below to succeed.
    char path[] = "/tmp/zorv-hw-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    member_header h = make_member(2, "f");
    // The child process opens the stream for reading, so the write fails there and the run has to
    // end with status 1. The file is removed afterwards by the test itself, which the exit leaves
    // running.
    EXPECT_EXIT(
        {
            std::FILE* f = std::fopen(path, "rb");  // a stream that cannot be written
            write_member_header(f, &h);
        },
        ::testing::ExitedWithCode(1), "^Zorv: Fatal error: Cannot write to temporary file");
    ::unlink(path);
}

}  // namespace
}  // namespace zorv
