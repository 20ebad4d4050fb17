/*
 * Tests the reading of member headers of levels 0 to 3, mostly on headers put together byte by
 * byte. The builders turn fixed fields and a list of records into bytes and fill in lengths,
 * checksum and CRC; read_one sends them through a temporary stream to read_member_header and
 * gathers status, header, output and stream position. Other tests break such headers on purpose,
 * compare the check made in memory with the reader, and walk the sample archives beside their
 * manifest. Settings and exit_status are global, so the fixture resets them and loops that provoke
 * errors clear them between rows.
 */
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "header_test_support.h"

#include "base/crc16.h"
#include "cli/diagnostics.h"
#include "cli/settings.h"
#include "format/header.h"
#include "format/header_format.h"
#include "support/bytes.h"
#include "support/manifest.h"

namespace zorv {
namespace {
using settings_reader = zorv_test::settings_header_reader;

// ---------------------------------------------------------------------------
// Building headers by hand.

using zorv_test::le;

// The payload is what lies between the type byte and the next-size field; make_chain adds both of
// those.
struct record {
    unsigned type;
    std::string payload;
};

// A record does not hold its own size: the field before it does. The size of the first record
// therefore belongs in the base part of the header and is kept apart from the bytes of the chain.
struct chain {
    std::uint64_t first_size = 0;
    std::string bytes;
};

// Records of a chain whose next-size fields are `width` bytes wide.
chain make_chain(const std::vector<record>& records, int width) {
    chain c;
    // A record's size counts the type byte, the payload and the next-size field at its end: a
    // payload of 2 bytes with a width of 2 gives 5.
    auto size_of = [&](const record& r) { return 1 + r.payload.size() + static_cast<std::size_t>(width); };
    // With no records the first size stays 0, the same value that ends a chain.
    if (records.empty())
        return c;
    c.first_size = size_of(records[0]);
    for (std::size_t i = 0; i < records.size(); ++i) {
        c.bytes += static_cast<char>(records[i].type);
        c.bytes += records[i].payload;
        // The last record stores 0. A CRC record followed by the filename "b", at width 2, has a
        // first size of 5; the CRC record ends in 4 (1 + 1 + 2) and the filename record in 0.
        c.bytes += le(i + 1 < records.size() ? size_of(records[i + 1]) : 0, width);
    }
    return c;
}

// packed is the length of the data alone. time is the raw 32-bit field, which the reader takes as
// a DOS stamp at levels 0 and 1 and as Unix seconds at levels 2 and 3.
struct fields {
    std::string method = "-lh5-";
    std::uint32_t packed = 0;
    std::uint32_t original = 0;
    std::uint32_t time = 0;
    std::uint8_t attribute = 0x20;
    std::uint16_t data_crc = 0x1234;
    std::uint8_t os = 'U';
};

// Builds the 19 bytes from offset 2 to 20, which all four levels share: 5 + 4 + 4 + 4 + 1 + 1. The
// packed size is passed apart from the other fields because level 1 stores a larger number than
// the data length.
std::string common_fields(const fields& f, std::uint32_t packed, int level) {
    return f.method + le(packed, 4) + le(f.original, 4) + le(f.time, 4) + static_cast<char>(f.attribute) +
           static_cast<char>(level);
}

// S, the checksum, then the S bytes of `body` (the bytes from offset 2).
std::string with_checksum(const std::string& body) {
    std::string header(2, '\0');
    // The size is stored in one byte, so a body must not be longer than 255 bytes. Neither the
    // size nor the checksum counts the two bytes in front.
    header[0] = static_cast<char>(body.size());
    header[1] = static_cast<char>(header_checksum(reinterpret_cast<const unsigned char*>(body.data()), body.size()));
    return header + body;
}

// Level 0: `after_name` holds what follows the name (data CRC, extension).
std::string level0(const fields& f, const std::string& name, const std::string& after_name) {
    return with_checksum(common_fields(f, f.packed, 0) + static_cast<char>(name.size()) + name + after_name);
}

std::string unix_extension(std::uint32_t time, std::uint16_t mode, std::uint16_t uid, std::uint16_t gid) {
    // The extension is 12 bytes long: the identifier and a zero byte, four bytes of time, then two
    // each for mode, uid and gid. The zero is appended as a char because a zero inside the literal
    // would end it.
    return std::string("U") + '\0' + le(time, 4) + le(mode, 2) + le(uid, 2) + le(gid, 2);
}

// Level 1; the packed field counts the chain unless `packed_field` is given.
std::string level1(const fields& f, const std::string& name, const std::vector<record>& records,
                   const std::string& extra_base = "", long packed_field = -1) {
    chain c = make_chain(records, 2);
    // With 4 bytes of data and one record of 5 bytes the field holds 9. A given packed_field
    // replaces the sum, so that a test can store one that contradicts the chain; -1 means none,
    // which leaves 0 free as a value.
    std::uint32_t packed = packed_field >= 0 ? static_cast<std::uint32_t>(packed_field)
                                             : f.packed + static_cast<std::uint32_t>(c.bytes.size());
    // extra_base goes before the first size, because that size has to be the last two bytes of the
    // base part, however long the part is.
    std::string body = common_fields(f, packed, 1) + static_cast<char>(name.size()) + name + le(f.data_crc, 2) +
                       static_cast<char>(f.os) + extra_base + le(c.first_size, 2);
    // The chain follows after the checksum is made: at this level neither the size byte nor the
    // checksum covers the records.
    return with_checksum(body) + c.bytes;
}

// Stores the header CRC when the chain starts with a CRC record.
void fill_header_crc(std::string& header, std::size_t base_size) {
    // The chain begins at base_size, and type 0 marks a CRC record. The length test makes sure
    // that the type byte and both CRC bytes exist before they are touched.
    if (header.size() > base_size + 2 && header[base_size] == '\0') {
        // The CRC runs over the whole header, padding included, while its own two bytes are still
        // zero. It must be the last change to the header, since a byte changed later makes it
        // wrong.
        std::uint16_t crc = crc16_update(0, header.data(), header.size());
        header.replace(base_size + 1, 2, le(crc, 2));
    }
}

std::string level2_raw(const fields& f, std::uint64_t first_size, const std::string& chain_bytes, int padding = 0,
                       int size_adjust = 0, bool fill_crc = true) {
    // The stored total counts base part, chain and padding. size_adjust changes just the stored
    // number and not the bytes, so a test can make the header claim more or less than it has.
    std::size_t total = level2_base_size + chain_bytes.size() + static_cast<std::size_t>(padding);
    std::string header = le(total + static_cast<std::size_t>(size_adjust), 2) + common_fields(f, f.packed, 2) +
                         le(f.data_crc, 2) + static_cast<char>(f.os) + le(first_size, 2) + chain_bytes +
                         std::string(static_cast<std::size_t>(padding), '\0');
    if (fill_crc)
        fill_header_crc(header, level2_base_size);
    return header;
}

// The payload must be zero, because fill_header_crc counts it as zero in the sum, and the record
// must come first in the list, because the CRC is filled in at the first record's place.
const record crc_record{ext_header_crc, std::string(2, '\0')};

std::string level2(const fields& f, const std::vector<record>& records, int padding = 0, int size_adjust = 0,
                   bool fill_crc = true) {
    // Sizes and bytes agree here; tests that need a record with a false size give level2_raw a
    // chain written by hand.
    chain c = make_chain(records, 2);
    return level2_raw(f, c.first_size, c.bytes, padding, size_adjust, fill_crc);
}

std::string level3(const fields& f, const std::vector<record>& records, std::uint16_t width = 4,
                   int size_adjust = 0) {
    // A width other than 2 or 4 is still written into the header, but the chain is then laid out
    // with four-byte fields, which gives the tests a header with an impossible width.
    int field = width == 2 ? 2 : 4;
    chain c = make_chain(records, field);
    // For widths 2 and 4 this is the size make_chain found. For another width the declared size
    // follows the width: 4094 bytes of name at width 1 give 1 + 4094 + 1 = 4096.
    if (!records.empty())
        c.first_size = 1 + records[0].payload.size() + width;
    std::size_t total = level3_base_size + c.bytes.size();
    // The total and the first size take four bytes each even when the chain uses two, so the base
    // part is 2 + 19 + 2 + 1 + 4 + 4 = 32 bytes at either width.
    std::string header = le(width, 2) + common_fields(f, f.packed, 3) + le(f.data_crc, 2) +
                         static_cast<char>(f.os) + le(total + static_cast<std::size_t>(size_adjust), 4) +
                         le(c.first_size, 4) + c.bytes;
    fill_header_crc(header, level3_base_size);
    return header;
}

// ---------------------------------------------------------------------------
// Reading.

struct outcome {
    // The tests look for 1, a member was read, or 0, none was; -1 stands for a reader that has not
    // run yet.
    int status = -1;
    member_header header{};
    std::string out;
    std::string err;
    long position = 0;  // stream position after the call
    int next = EOF;     // the byte there
};

std::FILE* stream_of(const std::string& bytes) {
    std::FILE* stream = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    // A stream that was just written needs a repositioning call before it can be read, and the
    // reader has to start at the first byte.
    std::rewind(stream);
    return stream;
}

outcome read_one(const std::string& bytes) {
    outcome result;
    std::FILE* stream = stream_of(bytes);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    settings_reader reader;
    result.status = read_member_header(reader, stream, &result.header);
    // Trace text may still sit in the stdio buffer; it has to be flushed while the capture is on
    // to become part of the captured text.
    std::fflush(stdout);
    result.err = testing::internal::GetCapturedStderr();
    result.out = testing::internal::GetCapturedStdout();
    // The position is taken before getc, which moves the stream by one. Together they show that
    // the reader stopped exactly behind the header.
    result.position = std::ftell(stream);
    result.next = std::getc(stream);
    std::fclose(stream);
    return result;
}

// For death tests: no capturing, the child's stderr is matched.
void read_uncaptured(const std::string& bytes) {
    std::FILE* stream = stream_of(bytes);
    member_header header;
    settings_reader reader;
    // A reader that returns here makes the death test fail, since that test waits for the process
    // to exit with code 1.
    read_member_header(reader, stream, &header);
    std::fclose(stream);
}

// The length is given explicitly, so the method field needs no terminating zero.
std::string method_of(const member_header& h) { return std::string(h.method, method_length); }

class header_reader : public ::testing::Test {
protected:
    void SetUp() override {
        // DOS stamps are read as local time, so the expected Unix seconds in these tests hold for
        // UTC.
        setenv("TZ", "UTC", 1);
        tzset();
        // Names and messages with UTF-8 text are compared byte for byte, so the locale is set here
        // and not taken from the environment.
        std::setlocale(LC_ALL, "C.UTF-8");
        reset_settings();
    }
    // The reader sets exit_status when it reports an error; left at 1 it would upset a later test
    // that expects 0.
    void TearDown() override { exit_status = 0; }
};

using header_reader_death = header_reader;

// Stands for the packed data behind a header. Its four bytes match the packed size of 4 that
// several tests declare, and its 'D' is the byte they expect next after the header.
const char data[] = "DATA";

// ---------------------------------------------------------------------------
// End of the archive.

TEST_F(header_reader, end_mark_and_end_of_file_give_no_member) {
    // A zero as the first byte ends the archive whatever follows it. The explicit length is needed
    // because a string made from the literal alone would stop at the zero.
    for (const std::string& bytes : {std::string(), std::string(1, '\0'), std::string("\0junk", 5)}) {
        outcome r = read_one(bytes);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(exit_status, 0);
}

// ---------------------------------------------------------------------------
// Level 0.

TEST_F(header_reader, level0_forms) {
    fields f;
    f.packed = 4;
    f.original = 9;
    f.time = (20u << 25) | (2u << 21) | (29u << 16) | (12u << 11) | (34u << 5) | 28u;  // 2000-02-29 12:34:56
    const std::int64_t dos_seconds = 951827696;
    struct row {
        const char* what;
        std::string after_name;
        int has_crc;
        std::uint8_t os;
        std::int64_t time;
        std::uint16_t mode;
        std::uint16_t uid;
    };
    // R is the whole header less the name: 2 + 19 + 1 = 22 with nothing after the name, 24 with
    // the data CRC and 24 + 12 = 36 with the Unix extension. At R = 30 the 'U' has too little
    // behind it, so the identifier stays 0 and the DOS stamp stands. Without the extension the
    // mode is 0x81B6, a regular file with permissions 0666.
    const row rows[] = {
        {"oldest form, R = 22", "", 0, 0, dos_seconds, 0x81B6, 0},
        {"data CRC only, R = 24", le(0xBEEF, 2), 1, 0, dos_seconds, 0x81B6, 0},
        {"Unix extension, R = 36", le(0xBEEF, 2) + unix_extension(86400, 0x81ED, 1000, 100), 1, 'U', 86400,
         0x81ED, 1000},
        {"Unix extension and two more bytes", le(0xBEEF, 2) + unix_extension(86400, 0x81ED, 1000, 100) + "xy", 1,
         'U', 86400, 0x81ED, 1000},
        {"'U' in R = 30: too short for the extension", le(0xBEEF, 2) + "U" + std::string(5, '\x07'), 1, 0,
         dos_seconds, 0x81B6, 0},
        {"MS-DOS identifier and two more bytes", le(0xBEEF, 2) + "Mxy", 1, 'M', dos_seconds, 0x81B6, 0},
    };
    for (const row& r : rows) {
        std::string header = level0(f, "DIR\\FILE.TXT", r.after_name);
        outcome o = read_one(header + data);
        ASSERT_EQ(o.status, 1) << r.what;
        const member_header& h = o.header;
        EXPECT_EQ(o.err, "") << r.what;
        EXPECT_EQ(method_of(h), "-lh5-") << r.what;
        EXPECT_EQ(h.header_level, 0) << r.what;
        EXPECT_EQ(h.size_field_width, 2u) << r.what;
        EXPECT_EQ(h.packed_size, 4) << r.what;
        EXPECT_EQ(h.original_size, 9) << r.what;
        EXPECT_EQ(h.dos_attribute, 0x20) << r.what;
        EXPECT_STREQ(h.name, "DIR/FILE.TXT") << r.what;
        EXPECT_EQ(h.has_data_crc, r.has_crc) << r.what;
        // In the oldest form there is no CRC to read; has_data_crc tells that apart from a stored
        // CRC of 0.
        EXPECT_EQ(h.data_crc, r.has_crc ? 0xBEEFu : 0u) << r.what;
        EXPECT_EQ(h.os_id, r.os) << r.what;
        EXPECT_EQ(h.modified_time, r.time) << r.what;
        EXPECT_EQ(h.unix_mode, r.mode) << r.what;
        EXPECT_EQ(h.unix_uid, r.uid) << r.what;
        // The size counts the two leading bytes too, and a caller can find the data at the
        // header's start plus this number.
        EXPECT_EQ(h.header_size, header.size()) << r.what;
        EXPECT_EQ(o.position, static_cast<long>(header.size())) << r.what;
        EXPECT_EQ(o.next, 'D') << r.what;
    }
}

TEST_F(header_reader, name_case_follows_the_system_identifier) {
    struct row {
        std::uint8_t os;
        int convert_case;
        const char* stored;
        const char* expected;
    };
    // Lower case is applied for 'M' and for identifier 0, when the setting is on and the stored
    // name has no small letter: "Dir" keeps the third name as it is. 0xff and the backslash turn
    // into slashes, and for 'm' the colon does as well.
    const row rows[] = {
        {'M', 1, "DIR\xff" "FILE.TXT", "dir/file.txt"},
        {'M', 0, "DIR\xff" "FILE.TXT", "DIR/FILE.TXT"},
        {'M', 1, "Dir\xff" "FILE.TXT", "Dir/FILE.TXT"},
        {0, 1, "A\\B", "a/b"},
        {'U', 1, "DIR\xff" "FILE.TXT", "DIR/FILE.TXT"},
        {'H', 1, "DIR\\FILE", "DIR/FILE"},
        {'m', 1, "A:B/C\xff" "D", "A/B/C/D"},
    };
    for (const row& r : rows) {
        reset_settings();
        settings.convert_filename_case = r.convert_case;
        fields f;
        f.os = r.os;
        // A 'U' counts at level 0 when the full extension follows it, as the previous test shows;
        // the other identifiers need just their one byte after the CRC.
        std::string after_name = r.os == 'U' ? le(0, 2) + unix_extension(0, 0x81A4, 0, 0)
                                             : le(0, 2) + static_cast<char>(r.os);
        outcome o = read_one(level0(f, r.stored, after_name));
        ASSERT_EQ(o.status, 1) << r.stored;
        EXPECT_EQ(o.header.os_id, r.os) << r.stored;
        EXPECT_STREQ(o.header.name, r.expected) << r.stored << " os " << int(r.os);
    }
}

TEST_F(header_reader, stored_member_of_identifier_A_ending_in_ff_is_a_directory) {
    struct row {
        std::uint8_t os;
        const char* method;
        const char* name;
        std::uint32_t size;
        const char* expected_method;
    };
    // Each row after the first changes one condition: the method, the closing 0xff or the
    // identifier. The size of 4 keeps out the rule for empty members, which the next test covers.
    const row rows[] = {
        {'A', "-lh0-", "dir\xff", 4, "-lhd-"},
        {'A', "-lh5-", "dir\xff", 4, "-lh5-"},
        {'A', "-lh0-", "dir", 4, "-lh0-"},
        {'M', "-lh0-", "dir\xff", 4, "-lh0-"},
    };
    for (const row& r : rows) {
        fields f;
        f.method = r.method;
        f.packed = r.size;
        f.original = r.size;
        outcome o = read_one(level0(f, r.name, le(0, 2) + static_cast<char>(r.os)));
        ASSERT_EQ(o.status, 1);
        EXPECT_EQ(method_of(o.header), r.expected_method) << r.name << ' ' << r.method << ' ' << r.os;
    }
}

// An archiver that stores an empty directory as "-lh0-" member of size 0
// whose name ends in a separator: no file can have such a name.
TEST_F(header_reader, stored_empty_member_whose_name_ends_in_a_separator_is_a_directory) {
    struct row {
        int level;
        std::uint8_t os;
        const char* method;
        const char* name;
        std::uint32_t size;
        const char* expected_method;
        const char* expected_name;
        std::uint16_t expected_mode;
    };
    // When a member turns out to be a directory its type bits change and its permissions stay:
    // 0x81B6 becomes 0x41B6, and the stored 0x81ED becomes 0x41ED.
    const row rows[] = {
        {0, 0, "-lh0-", "Game/", 0, "-lhd-", "Game/", 0x41B6},
        {0, 'M', "-lh0-", "GAME\\", 0, "-lhd-", "GAME/", 0x41B6},
        {0, 'M', "-lh0-", "A\\GAME\xff", 0, "-lhd-", "A/GAME/", 0x41B6},
        {2, 'U', "-lh0-", "Game/", 0, "-lhd-", "Game/", 0x41ED},
        // Data, another method, or a name without the separator: a file.
        {0, 0, "-lh0-", "Game/", 4, "-lh0-", "Game/", 0x81B6},
        {0, 0, "-lh5-", "Game/", 0, "-lh5-", "Game/", 0x81B6},
        {0, 0, "-lh0-", "Game", 0, "-lh0-", "Game", 0x81B6},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.expected_name + std::string(" ") + r.method + " size " + std::to_string(r.size));
        fields f;
        f.method = r.method;
        f.packed = r.size;
        f.original = r.size;
        f.os = r.os;
        std::string header;
        if (r.level == 0) {
            // For identifier 0 nothing follows the data CRC, so the header ends there at R = 24.
            header = level0(f, r.name, le(0, 2) + (r.os != 0 ? std::string(1, static_cast<char>(r.os)) : ""));
        } else {
            std::string name = r.name;
            // At level 2 the whole name goes into the directory record with its last byte replaced
            // by 0xff, "Game/" as "Game" and 0xff, beside a filename record that is empty.
            header = level2(f, {crc_record, {ext_filename, ""}, {ext_directory, name.substr(0, name.size() - 1) + "\xff"},
                                {ext_unix_permission, le(0x81ED, 2)}});
        }
        outcome o = read_one(header + std::string(r.size, 'x'));
        ASSERT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(method_of(o.header), r.expected_method);
        EXPECT_STREQ(o.header.name, r.expected_name);
        EXPECT_EQ(o.header.unix_mode, r.expected_mode);
    }
}

// ---------------------------------------------------------------------------
// Level 1.

TEST_F(header_reader, level1_chain) {
    // A FILETIME counts units of 100 ns from an epoch before 1970; the Unix epoch in these units
    // plus one day of seconds has to come out as 86400.
    const std::uint64_t filetime = filetime_unix_epoch + filetime_units_per_second * 86400;
    // The record holds three times of 8 bytes, and the middle one is the modification time. The
    // outer two are 1 and 2, so taking the wrong one would not give 86400.
    const std::string windows_times = le(1, 8) + le(filetime, 8) + le(2, 8);
    struct row {
        const char* what;
        std::string base_name;
        std::vector<record> records;
        std::string extra_base;
        const char* name;
        std::int64_t time;
    };
    // 315532800 is the DOS stamp below, kept where no record sets a time. In the row with two time
    // records the value 5 is read first and then replaced, so the order within the chain decides.
    const row rows[] = {
        {"no chain", "a", {}, "", "a", 315532800},
        {"filename record replaces the base name", "a", {{ext_filename, "b"}}, "", "b", 315532800},
        {"directory record prefixes the base name", "a", {{ext_directory, "x\xff"}}, "", "x/a", 315532800},
        {"Windows time stamp sets the time", "a", {{ext_windows_time, windows_times}}, "", "a", 86400},
        {"Unix time record", "a", {{ext_unix_time, le(1234567890, 4)}}, "", "a", 1234567890},
        {"later record wins", "a", {{ext_unix_time, le(5, 4)}, {ext_windows_time, windows_times}}, "", "a", 86400},
        {"further base bytes are skipped", "a", {{ext_filename, "b"}}, "xyz", "b", 315532800},
    };
    fields f;
    f.packed = 4;
    f.time = (1u << 21) | (1u << 16);  // 1980-01-01 00:00:00
    for (const row& r : rows) {
        // level1 stores the data length plus the chain. One Unix time record takes 1 + 4 + 2 = 7
        // bytes, so the field holds 11 and the reader has to give back 4.
        std::string header = level1(f, r.base_name, r.records, r.extra_base);
        outcome o = read_one(header + data);
        ASSERT_EQ(o.status, 1) << r.what;
        const member_header& h = o.header;
        EXPECT_EQ(o.err, "") << r.what;
        EXPECT_STREQ(h.name, r.name) << r.what;
        EXPECT_EQ(h.modified_time, r.time) << r.what;
        EXPECT_EQ(h.packed_size, 4) << r.what;
        EXPECT_EQ(h.header_level, 1) << r.what;
        EXPECT_EQ(h.os_id, 'U') << r.what;
        EXPECT_EQ(h.has_data_crc, 1) << r.what;
        EXPECT_EQ(h.data_crc, 0x1234u) << r.what;
        EXPECT_EQ(h.header_size, header.size()) << r.what;
        EXPECT_EQ(o.position, static_cast<long>(header.size())) << r.what;
        EXPECT_EQ(o.next, 'D') << r.what;
    }
}

TEST_F(header_reader, level1_packed_size_excludes_the_chain) {
    // 0x50 (5) + 0x51 (7) + an unknown record of 18 bytes: a chain of 30.
    std::vector<record> records = {
        {ext_unix_permission, le(0x41ED, 2)},
        {ext_unix_ids, le(100, 2) + le(1000, 2)},
        {0x7F, std::string(15, 'z')},
    };
    // The packed field is set to 100, so 100 - 30 = 70 bytes of data remain. The unknown record
    // counts towards the 30 although its contents are not used.
    std::string header = level1(fields{}, "a", records, "", 100);
    outcome o = read_one(header);
    ASSERT_EQ(o.status, 1);
    int s = static_cast<unsigned char>(header[0]);
    EXPECT_EQ(o.header.packed_size, 70);
    // The size byte leaves out the two bytes before the body, and the chain adds 30: here s is 26
    // and the whole header 26 + 2 + 30 = 58 bytes.
    EXPECT_EQ(o.header.header_size, static_cast<std::uint64_t>(s) + 32);
    EXPECT_EQ(o.header.unix_mode, 0x41ED);
    // The ids record stores the group first and the user second, the reverse of the Unix extension
    // at level 0.
    EXPECT_EQ(o.header.unix_gid, 100);
    EXPECT_EQ(o.header.unix_uid, 1000);
}

TEST_F(header_reader, unix_and_attribute_records) {
    std::vector<record> records = {
        crc_record,
        {ext_filename, "f"},
        {ext_dos_attribute, le(0x1021, 2)},
        {ext_unix_permission, le(0x81A4, 2)},
        {ext_unix_ids, le(20, 2) + le(501, 2)},
        {ext_unix_group, "staff"},
        {ext_unix_user, "alice"},
        {ext_unix_time, le(1700000000, 4)},
    };
    fields f;
    // The header's own time differs from that of the time record, so the later check shows which
    // of the two was kept.
    f.time = 99;
    outcome o = read_one(level2(f, records));
    ASSERT_EQ(o.status, 1);
    const member_header& h = o.header;
    EXPECT_EQ(o.err, "");
    // The record stores 16 bits, 0x1021, of which the low byte is kept.
    EXPECT_EQ(h.dos_attribute, 0x21);
    EXPECT_EQ(h.unix_mode, 0x81A4);
    EXPECT_EQ(h.unix_gid, 20);
    EXPECT_EQ(h.unix_uid, 501);
    EXPECT_STREQ(h.group_name, "staff");
    EXPECT_STREQ(h.user_name, "alice");
    EXPECT_EQ(h.modified_time, 1700000000);
    EXPECT_STREQ(h.link_target, "");
}

TEST_F(header_reader, owner_names_keep_255_bytes) {
    // 300 bytes are more than the field keeps: the name is cut at 255 and the member is still
    // read.
    std::vector<record> records = {crc_record, {ext_unix_user, std::string(300, 'u')}};
    outcome o = read_one(level2(fields{}, records));
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(std::string(o.header.user_name), std::string(255, 'u'));
}

// ---------------------------------------------------------------------------
// Level 2.

TEST_F(header_reader, level2_headers) {
    struct row {
        const char* what;
        std::vector<record> records;
        int padding;
        const char* name;
        std::int64_t time;
    };
    // The middle time is the Unix epoch itself: if level 2 used the record, the time would be 0
    // and not 77.
    const std::string windows_times = le(1, 8) + le(filetime_unix_epoch, 8) + le(2, 8);
    // At most one byte of padding is accepted behind the chain, and it counts towards header_size.
    // An empty filename with a directory record leaves a name that ends in a slash.
    const row rows[] = {
        {"file name and directory", {crc_record, {ext_filename, "b"}, {ext_directory, "a\xff"}}, 0, "a/b", 77},
        {"directory member", {crc_record, {ext_filename, ""}, {ext_directory, "sub\xff" "dir\xff"}}, 0,
         "sub/dir/", 77},
        {"one padding byte", {crc_record, {ext_filename, "b"}}, 1, "b", 77},
        {"Windows time stamp ignored", {crc_record, {ext_filename, "b"}, {ext_windows_time, windows_times}}, 0,
         "b", 77},
        {"unknown record skipped", {crc_record, {0x7F, "junk"}, {ext_filename, "b"}}, 0, "b", 77},
    };
    fields f;
    f.packed = 4;
    f.original = 10;
    f.time = 77;
    for (const row& r : rows) {
        std::string header = level2(f, r.records, r.padding);
        outcome o = read_one(header + data);
        ASSERT_EQ(o.status, 1) << r.what;
        const member_header& h = o.header;
        EXPECT_EQ(o.err, "") << r.what;
        EXPECT_STREQ(h.name, r.name) << r.what;
        EXPECT_EQ(h.modified_time, r.time) << r.what;
        EXPECT_EQ(h.packed_size, 4) << r.what;
        EXPECT_EQ(h.original_size, 10) << r.what;
        EXPECT_EQ(h.header_level, 2) << r.what;
        EXPECT_EQ(h.size_field_width, 2u) << r.what;
        EXPECT_EQ(h.data_crc, 0x1234u) << r.what;
        // The CRC record starts at offset 26, right behind the base part, so its value lies in
        // bytes 27 and 28. The expected CRC is taken with these two set to zero, as they were when
        // it was made.
        EXPECT_EQ(h.header_crc, crc16_update(0, (header.substr(0, 27) + std::string(2, '\0') + header.substr(29)).data(),
                                             header.size()))
            << r.what;
        EXPECT_EQ(h.unix_mode, 0x81B6) << r.what;
        EXPECT_EQ(h.header_size, header.size()) << r.what;
        EXPECT_EQ(o.position, static_cast<long>(header.size())) << r.what;
        EXPECT_EQ(o.next, 'D') << r.what;
    }
}

TEST_F(header_reader, sixty_four_bit_sizes) {
    // Both values are beyond 4294967295, the most a 32-bit field can hold. The packed size comes
    // first in the record, and both replace the 0 in the base part.
    std::vector<record> records = {crc_record, {ext_filename, "big"},
                                   {ext_file_size_64, le(5000000000ULL, 8) + le(6000000000ULL, 8)}};
    outcome o = read_one(level2(fields{}, records));
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(o.header.packed_size, 5000000000LL);
    EXPECT_EQ(o.header.original_size, 6000000000LL);
    EXPECT_EQ(o.err, "");
}

TEST_F(header_reader, fixed_layout_record_takes_its_next_size_after_the_payload) {
    // A 0x50 record declared 9 bytes long: mode, then the next size (7) read
    // right after it; the two 'z' and the final 0xFFFF are covered by the CRC
    // but never read as a size.
    std::string chain_bytes = std::string(1, '\0') + le(0, 2) + le(9, 2) +                   // CRC record
                              std::string(1, '\x50') + le(0x81ED, 2) + le(7, 2) + "zz" + le(0xFFFF, 2) +
                              std::string(1, '\x51') + le(3, 2) + le(4, 2) + le(0, 2);
    // The first size of 5 is the CRC record, 1 + 2 + 2. The next record is declared as 1 + 2 + 2 +
    // 2 + 2 = 9 bytes, and the ids record behind it as 1 + 4 + 2 = 7. Taking the last two bytes of
    // the 0x50 record as the size would ask for a record of 65535 bytes.
    std::string header = level2_raw(fields{}, 5, chain_bytes);
    outcome o = read_one(header + data);
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.header.unix_mode, 0x81ED);
    EXPECT_EQ(o.header.unix_gid, 3);
    EXPECT_EQ(o.header.unix_uid, 4);
    EXPECT_EQ(o.header.header_size, header.size());
    EXPECT_EQ(o.next, 'D');
}

TEST_F(header_reader, long_directory_and_name_are_cut_to_1023_bytes) {
    // 999 letters and the separator make 1000 bytes, so 23 of the 100 letters of the file name
    // still fit into 1023.
    std::string directory = std::string(999, 'd') + "\xff";
    std::vector<record> records = {crc_record, {ext_directory, directory}, {ext_filename, std::string(100, 'f')}};
    outcome o = read_one(level2(fields{}, records));
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(std::string(o.header.name), std::string(999, 'd') + "/" + std::string(23, 'f'));
    // The stored separator is no UTF-8: the warning shows it escaped.
    EXPECT_EQ(o.err, "Zorv: Warning: the length of pathname \"" + std::string(999, 'd') + "\\xff" +
                         std::string(100, 'f') + "\" is too long.\n");
    // The cut is a warning and not an error, so the exit status stays 0.
    EXPECT_EQ(exit_status, 0);
}

// Archivers that leave out the separator closing the directory record:
// the directory and the name are joined with one.
TEST_F(header_reader, directory_record_without_its_closing_separator) {
    struct row {
        const char* directory;
        const char* file;
        const char* name;
    };
    // A separator is added where the directory lacks one and not doubled where it is present. The
    // backslash counts as a separator like 0xff, and the rule also holds when the file name is
    // empty.
    const row rows[] = {
        {"subdir\xffsubdir2", "hello.txt", "subdir/subdir2/hello.txt"},
        {"subdir\xffsubdir2", "", "subdir/subdir2/"},
        {"subdir\xffsubdir2\xff", "hello.txt", "subdir/subdir2/hello.txt"},
        {"subdir\\subdir2\\", "hello.txt", "subdir/subdir2/hello.txt"},
        {"x", "a", "x/a"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The filename record comes before the directory record here and after it in the level 1
        // case below, so the two parts have to be joined independently of their order.
        outcome two = read_one(level2(fields{}, {crc_record, {ext_filename, r.file}, {ext_directory, r.directory}}));
        ASSERT_EQ(two.status, 1);
        EXPECT_STREQ(two.header.name, r.name);
        EXPECT_EQ(two.err, "");
        // Level 1 with the name in the base part, and in a filename record.
        outcome one = read_one(level1(fields{}, r.file, {{ext_directory, r.directory}}));
        ASSERT_EQ(one.status, 1);
        EXPECT_STREQ(one.header.name, r.name);
        outcome record = read_one(level1(fields{}, "", {{ext_directory, r.directory}, {ext_filename, r.file}}));
        ASSERT_EQ(record.status, 1);
        EXPECT_STREQ(record.header.name, r.name);
    }
    // A directory record with nothing before a zero byte names no
    // directory: there is no last byte to look at, and no separator to add.
    outcome empty = read_one(level2(fields{}, {crc_record, {ext_filename, "a"}, {ext_directory, std::string("\0x", 2)}}));
    // The payload is a zero and an 'x', so as a string it is empty although the record has two
    // bytes.
    ASSERT_EQ(empty.status, 1);
    EXPECT_STREQ(empty.header.name, "a");
}

// OS-9/68K writes level-2 headers whose size is two short of the base part
// and the chain, without a header CRC record.
TEST_F(header_reader, level2_size_two_short_without_a_crc_record) {
    fields f;
    f.method = "-lhd-";
    f.os = 'K';
    std::vector<record> records = {{ext_filename, ""}, {ext_directory, "subdir\xff"},
                                   {ext_unix_permission, le(0xFFBF, 2)}, {ext_unix_ids, le(0, 2) + le(0, 2)}};
    // The bytes are complete, 26 + 3 + 10 + 5 + 7 = 51, but the stored size says 49. The reader
    // has to go by the chain to find the end of the header.
    std::string header = level2(f, records, 0, -2);
    // Checks the builder, not the reader: the first two bytes, low byte first, must really be two
    // short.
    ASSERT_EQ(header[0] | header[1] << 8, static_cast<int>(header.size()) - 2);
    // A second header follows directly, so a reader that trusted the stored size would stop two
    // bytes early and not at this one's first byte.
    std::string second = level2(fields{}, {{ext_filename, "next"}});
    outcome o = read_one(header + second);
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "");
    EXPECT_STREQ(o.header.name, "subdir/");
    EXPECT_EQ(o.header.header_size, header.size());
    EXPECT_EQ(o.position, static_cast<long>(header.size()));
    EXPECT_EQ(o.next, static_cast<unsigned char>(second[0]));

    // Every other shortfall, and two short with a CRC record, stay errors.
    struct row {
        std::vector<record> records;
        int adjust;
        const char* err;
    };
    // The padding in the message is the stored size less the bytes the base part and the chain
    // take. With a CRC record even -2 is refused, so the exception depends on that record being
    // absent.
    const row rows[] = {
        {{crc_record, {ext_filename, "b"}}, -2, "Zorv: Error: Invalid header size (padding: -2)\n"},
        {{{ext_filename, "b"}}, -3, "Zorv: Error: Invalid header size (padding: -3)\n"},
        {{{ext_filename, "b"}}, -1, "Zorv: Error: Invalid header size (padding: -1)\n"},
        {{{ext_filename, "b"}}, 2, "Zorv: Error: Invalid header size (padding: 2)\n"},
    };
    for (const row& r : rows) {
        outcome bad = read_one(level2(fields{}, r.records, 0, r.adjust));
        EXPECT_EQ(bad.status, 0) << r.err;
        EXPECT_EQ(bad.err, r.err);
        // The error has set exit_status, which would otherwise stay at 1 for the next row.
        exit_status = 0;
    }
}

// OS-9 ('K', 'X') keeps attributes where Unix keeps the mode: the member's
// kind comes from its method, its permissions from the attributes.
TEST_F(header_reader, os9_attributes_give_the_kind_by_method_and_the_permissions) {
    struct row {
        const char* what;
        int level;
        std::uint8_t os;
        const char* method;
        int attributes;  // -1: none in the header
        std::uint8_t expected_attributes;
        std::uint16_t expected_mode;
    };
    // The low three attribute bits are read, write and execute for the owner, the next three for
    // the public, which sets both group and others. 0x27 is binary 100 111: owner 7, public 1, so
    // 0711. Without attributes a file gets 0x1B, which gives 0666, and a directory 0xBF, which
    // gives 0777. The directory bit 0x80 on a file and the link bits of 0xA1FF do not change the
    // kind.
    const row rows[] = {
        {"directory", 2, 'K', "-lhd-", 0xFFBF, 0xBF, 040777},
        {"file", 2, 'K', "-lh0-", 0x0027, 0x27, 0100711},
        {"file with every bit", 2, 'X', "-lh5-", 0xFFFF, 0xFF, 0100777},
        {"link bits are no link", 2, 'K', "-lh0-", 0xA1FF, 0xFF, 0100777},
        {"directory bit on a file", 1, 'X', "-lh0-", 0x0080, 0x80, 0100000},
        {"level 1 file", 1, 'K', "-lh0-", 0x0003, 0x03, 0100600},
        {"level 1 directory", 1, 'K', "-lhd-", 0x00BF, 0xBF, 040777},
        {"file without attributes", 2, 'K', "-lh0-", -1, 0x1B, 0100666},
        {"directory without attributes", 2, 'X', "-lhd-", -1, 0xBF, 040777},
        {"level 0 file", 0, 'K', "-lh0-", 0x0027, 0x27, 0100711},
        {"level 0 directory", 0, 'K', "-lhd-", 0x00BF, 0xBF, 040777},
        {"level 0 without the extension", 0, 'K', "-lh0-", -1, 0x1B, 0100666},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fields f;
        f.method = r.method;
        f.os = r.os;
        std::string name = std::string(r.method) == "-lhd-" ? "d|x" : "f|x";
        std::string header;
        if (r.level == 0) {
            std::string after_name = le(0x1234, 2) + static_cast<char>(r.os);
            // At level 0 this extension differs from the Unix one: two four-byte numbers, here 11
            // and 22, stand before the attributes, followed by the user and then the group.
            if (r.attributes >= 0)
                after_name += std::string(1, '\0') + le(11, 4) + le(22, 4) + le(r.attributes, 2) + le(5, 2) + le(6, 2);
            header = level0(f, name, after_name);
        } else {
            std::vector<record> records = {{ext_filename, name}};
            if (r.attributes >= 0)
                records.push_back({ext_unix_permission, le(r.attributes, 2)});
            // The group, 6, is written before the user, 5, so that the checks below are the same
            // for records and for the level 0 extension.
            records.push_back({ext_unix_ids, le(6, 2) + le(5, 2)});
            header = r.level == 1 ? level1(f, "", records) : level2(f, records);
        }
        outcome o = read_one(header);
        ASSERT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.header.os_id, r.os);
        EXPECT_EQ(o.header.os9_attributes, r.expected_attributes);
        EXPECT_EQ(o.header.unix_mode, r.expected_mode);
        // Tells whether the header held attributes at all; unix_mode is filled in either way.
        EXPECT_EQ(o.header.has_unix_mode, r.attributes >= 0 ? 1 : 0);
        // A bar in the name is part of it: these members are never links.
        EXPECT_EQ(std::string(o.header.name), name);
        EXPECT_STREQ(o.header.link_target, "");
        // The level 0 row without the extension has no ids to compare.
        if (r.attributes >= 0) {
            EXPECT_EQ(o.header.unix_uid, 5);
            EXPECT_EQ(o.header.unix_gid, 6);
        }
    }
}

// Names in UTF-8 under the default Shift_JIS: taken as UTF-8 when they are
// not Shift_JIS; many UTF-8 names are also Shift_JIS and stay so.
TEST_F(header_reader, utf8_names_under_the_default_encodings) {
    struct row {
        const char* what;
        kanji_code archive;  // the setting
        const char* directory;
        const char* file;
        const char* name;
        int encoding;
        const char* err;
    };
    // The message names the name, escaped where the terminal would not show it.
    const std::string failure = "Zorv: Error: iconv() failure: Invalid or incomplete multibyte or wide character: ";
    const std::string neither = failure + "\"\\x85\\\\\\xc3\"\n";
    const std::string given = failure + "\"\xc3\x80" "b.txt\"\n";
    // With no encoding given, Shift_JIS is tried first and UTF-8 second, so a name that is valid
    // in both comes out as half-width kana. The second byte of the Shift_JIS row equals a
    // backslash and must not become a separator. When neither fits, the bytes are kept and the
    // encoding is kanji_none. With Shift_JIS given there is no second try, and the name that the
    // first row accepts is an error.
    const row rows[] = {
        {"UTF-8, not Shift_JIS", kanji_none, "", "\xc3\x80" "b.txt", "\xc3\x80" "b.txt", kanji_utf8, ""},
        {"UTF-8 in a directory and a name", kanji_none, "d\xc3\x80\xff", "\xe2\x82\xac.txt",
         "d\xc3\x80/\xe2\x82\xac.txt", kanji_utf8, ""},
        {"UTF-8 that is Shift_JIS too", kanji_none, "", "caf\xc3\xa9", "caf\xef\xbe\x83\xef\xbd\xa9", kanji_sjis,
         ""},
        {"Shift_JIS", kanji_none, "", "\x95\x5c", "\xe8\xa1\xa8", kanji_sjis, ""},
        {"plain ASCII", kanji_none, "a\xff", "b", "a/b", kanji_sjis, ""},
        {"neither", kanji_none, "", "\x85\x5c\xc3", "\x85\x5c\xc3", kanji_none, neither.c_str()},
        {"Shift_JIS given", kanji_sjis, "", "\xc3\x80" "b.txt", "\xc3\x80" "b.txt", kanji_none, given.c_str()},
        {"UTF-8 given", kanji_utf8, "", "\xc3\x80" "b.txt", "\xc3\x80" "b.txt", kanji_utf8, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        reset_settings();
        settings.archive_kanji_code = r.archive;
        std::vector<record> records = {crc_record, {ext_filename, r.file}};
        // An empty text means that there is no directory record, not one with an empty payload.
        if (*r.directory != '\0')
            records.push_back({ext_directory, r.directory});
        outcome o = read_one(level2(fields{}, records));
        ASSERT_EQ(o.status, 1);
        EXPECT_EQ(std::string(o.header.name), r.name);
        EXPECT_EQ(o.header.name_encoding, r.encoding);
        EXPECT_EQ(o.err, r.err);
        // A name that cannot be converted sets the exit status, yet the member was read with
        // status 1.
        EXPECT_EQ(exit_status, *r.err != '\0' ? 1 : 0);
        exit_status = 0;
    }
}

// A Windows archiver's headers: a header CRC record of 6 bytes and a record
// 0x46 whose 32-bit value looks like a Windows code page. The value is
// kept and traced, and decodes nothing.
TEST_F(header_reader, record_0x46_and_a_six_byte_crc_record) {
    fields f;
    f.method = "-lh0-";
    // The CRC record is 1 + 3 + 2 = 6 bytes long. fill_header_crc writes the CRC into the first
    // two payload bytes, and the third stays zero.
    std::vector<record> records = {{ext_header_crc, std::string(3, '\0')},
                                   {ext_filename, "\xc3\x80.txt"},
                                   {ext_code_page, le(1252, 4)}};
    std::string header = level2(f, records);
    // With verbose at 1 an unknown record would bring a warning, so the empty stderr shows that
    // 0x46 counts as known.
    for (int verbose : {0, 1}) {
        reset_settings();
        settings.verbose = verbose;
        outcome o = read_one(header);
        ASSERT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(exit_status, 0);
        EXPECT_EQ(o.header.has_code_page, 1);
        EXPECT_EQ(o.header.code_page, 1252u);
        // The name is still read as UTF-8: code page 1252 would have made two other characters of
        // the first two bytes.
        EXPECT_EQ(std::string(o.header.name), "\xc3\x80.txt");
        EXPECT_EQ(o.header.header_size, header.size());
    }
    reset_settings();
    // The trace needs both settings: the listing flag and a verbose level of 2.
    settings.verbose_listing = 1;
    settings.verbose = 2;
    outcome traced = read_one(header);
    // Offsets in the trace start again at 0 for each record, and the next size of 0 shows that
    // this record is the last. 1252 is 0x4e4.
    EXPECT_NE(traced.out.find("---\n00  1: 70(0x46) 'F'\n     < code page >\n01  4: 1252(0x000004e4)\n"
                              "05  2: 0(0x0000)\n"),
              std::string::npos)
        << traced.out;
    EXPECT_NE(traced.out.find("     < header crc >\n"), std::string::npos);
    EXPECT_EQ(traced.err, "");
    // Without the record there is no value.
    outcome plain = read_one(level2(f, {crc_record, {ext_filename, "a"}}));
    EXPECT_EQ(plain.header.has_code_page, 0);
}

// A UTF-16 text as the little-endian bytes of its code units.
std::string utf16(const std::u16string& text) {
    std::string bytes;
    // Each unit is written low byte first. A character beyond U+FFFF is two units: U+1F600 is D83D
    // DE00 and gives the bytes 3D D8 00 DE.
    for (char16_t unit : text)
        bytes += le(unit, 2);
    return bytes;
}

// Windows archivers write the name in UTF-16LE too (0x44; 0x45 for the
// directory, U+FFFF after each component), beside a code-page name with '_'
// for what the code page lacks, or alone. A well formed record gives its
// part of the name; one that is not is left for the others, with a warning.
TEST_F(header_reader, utf16_name_records) {
    struct row {
        const char* what;
        std::vector<record> records;
        const char* name;
        // The type of the record the file name was taken from, 0x01 or 0x44 in these rows.
        unsigned name_record;
        // The type of the record the directory was taken from, or 0 when the member has none.
        unsigned directory_record;
        std::string err;
        // The encoding in which names are handed out; most rows keep the default, and two ask for
        // EUC-JP.
        int system = kanji_none;
    };
    const std::string bad_name = "Zorv: Warning: the UTF-16 file name of \"a_b.txt\" is not well formed; it is not used\n";
    // The UTF-16 record wins wherever it stands in the chain, and name and directory are chosen
    // separately, so 0x44 can go with 0x02 and 0x45 with 0x01. A surrogate without its partner, or
    // an odd number of bytes, makes the record unusable, and 0x01 is taken. A character that
    // EUC-JP lacks is an error, but the name stays, in UTF-8.
    const row rows[] = {
        {"0x44 alone", {crc_record, {ext_utf16_filename, utf16(u"\u65e5\u672c.txt")}}, "\u65e5\u672c.txt", 0x44, 0, ""},
        {"0x01 with underscores, then 0x44",
         {crc_record, {ext_filename, "__.txt"}, {ext_utf16_filename, utf16(u"\u65e5\u672c.txt")}},
         "\u65e5\u672c.txt", 0x44, 0, ""},
        {"0x44 before 0x01", {crc_record, {ext_utf16_filename, utf16(u"\u00e9.txt")}, {ext_filename, "_.txt"}},
         "\u00e9.txt", 0x44, 0, ""},
        {"a pair of surrogates", {crc_record, {ext_utf16_filename, utf16(u"\U0001F600")}}, "\U0001F600", 0x44, 0, ""},
        {"an unpaired surrogate",
         {crc_record, {ext_filename, "a_b.txt"}, {ext_utf16_filename, utf16(u"a") + le(0xD800, 2) + utf16(u"b.txt")}},
         "a_b.txt", 0x01, 0, bad_name},
        {"a low surrogate first",
         {crc_record, {ext_filename, "a_b.txt"}, {ext_utf16_filename, le(0xDC00, 2) + utf16(u"b.txt")}}, "a_b.txt",
         0x01, 0, bad_name},
        {"an odd length", {crc_record, {ext_filename, "a_b.txt"}, {ext_utf16_filename, utf16(u"ab") + "c"}},
         "a_b.txt", 0x01, 0, bad_name},
        {"the directory from 0x02",
         {crc_record, {ext_filename, "_.txt"}, {ext_directory, "d\xff"}, {ext_utf16_filename, utf16(u"\u00e9.txt")}},
         "d/\u00e9.txt", 0x44, 0x02, ""},
        {"the directory from 0x45",
         {crc_record, {ext_utf16_directory, utf16(u"\u00e9\uffffd2\uffff")}, {ext_utf16_filename, utf16(u"f")}},
         "\u00e9/d2/f", 0x44, 0x45, ""},
        {"0x45 over 0x02, the name from 0x01",
         {crc_record, {ext_filename, "f"}, {ext_directory, "_\xff"}, {ext_utf16_directory, utf16(u"\u00e9\uffff")}},
         "\u00e9/f", 0x01, 0x45, ""},
        {"in EUC-JP", {crc_record, {ext_utf16_filename, utf16(u"\u65e5\u672c")}}, "\xc6\xfc\xcb\xdc", 0x44, 0, "",
         kanji_euc},
        {"a character EUC-JP lacks", {crc_record, {ext_utf16_filename, utf16(u"\U0001F600")}}, "\U0001F600", 0x44, 0,
         "Zorv: Error: iconv() failure: Invalid or incomplete multibyte or wide character: \"\xF0\x9F\x98\x80\"\n",
         kanji_euc},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        reset_settings();
        settings.system_kanji_code = static_cast<kanji_code>(r.system);
        outcome o = read_one(level2(fields{}, r.records));
        ASSERT_EQ(o.status, 1);
        EXPECT_EQ(std::string(o.header.name), r.name);
        EXPECT_EQ(o.header.name_record, r.name_record);
        EXPECT_EQ(o.header.directory_record, r.directory_record);
        EXPECT_EQ(o.err, r.err);
        // The texts with "Warning" leave the exit status at 0; the conversion error sets it to 1.
        EXPECT_EQ(exit_status, r.err.find("Error") != std::string::npos ? 1 : 0);
        exit_status = 0;
    }
    // The trace names the record.
    reset_settings();
    settings.verbose_listing = 1;
    settings.verbose = 2;
    outcome traced = read_one(level2(fields{}, {crc_record, {ext_utf16_filename, utf16(u"ab")}}));
    EXPECT_NE(traced.out.find("---\n00  1: 68(0x44) 'D'\n     < UTF-16 filename >\n01  4: \"a\\x00b\\x00\"\n"),
              std::string::npos)
        << traced.out;
}

// Amiga archivers store a file note after a zero byte in the name field of
// levels 0 and 1: it becomes the comment, never part of the name.
TEST_F(header_reader, file_note_after_the_name) {
    fields f;
    f.os = 'A';
    // The name field is 12 bytes: "a.txt", a zero and the note. The length of 6 is given so that
    // the zero becomes part of the string.
    const std::string field = std::string("a.txt\0", 6) + "a note";
    for (const std::string& header : {level0(f, field, le(0, 2) + "A"), level1(f, field, {})}) {
        outcome o = read_one(header + data);
        ASSERT_EQ(o.status, 1);
        EXPECT_STREQ(o.header.name, "a.txt");
        // The stored name, too, ends before the zero, so the note does not appear in it.
        EXPECT_EQ(std::string(o.header.stored_name, static_cast<std::size_t>(o.header.stored_name_length)), "a.txt");
        EXPECT_STREQ(o.header.comment, "a note");
        EXPECT_EQ(o.err, "");
    }
    // A zero byte with nothing after it is no note.
    EXPECT_STREQ(read_one(level0(f, std::string("b\0", 2), le(0, 2) + "A")).header.comment, "");
    EXPECT_STREQ(read_one(level0(f, "b", le(0, 2) + "A")).header.comment, "");
    // Under the default encodings a note is read as a name is.
    EXPECT_STREQ(read_one(level0(f, std::string("b\0\x95\x5c", 4), le(0, 2) + "A")).header.comment, "\xe8\xa1\xa8");
    // What does not convert is kept as it stands, without an error.
    outcome odd = read_one(level0(f, std::string("b\0\x85\x5c\xc3", 5), le(0, 2) + "A"));
    EXPECT_STREQ(odd.header.comment, "\x85\x5c\xc3");
    // A file name with these same bytes is reported as an error; for a note the failed conversion
    // stays silent and leaves the exit status alone.
    EXPECT_EQ(odd.err, "");
    EXPECT_EQ(exit_status, 0);

    settings.verbose_listing = 1;
    settings.verbose = 2;
    outcome traced = read_one(level1(f, field, {}));
    // The length byte is at offset 21, so the name starts at 22. Its 5 bytes put the zero at 27
    // and the note at 28.
    EXPECT_NE(traced.out.find("22  5: \"a.txt\"\n27  1: 0(0x00)\n     < file note >\n28  6: \"a note\"\n"),
              std::string::npos)
        << traced.out;
}

TEST_F(header_reader, symbolic_link_split) {
    struct row {
        std::uint16_t mode;
        const char* stored;
        const char* name;
        const char* target;
        std::string err;
    };
    // The split is at the first bar, so a target may hold further bars. A mode counts as a link
    // when both bits of 0xA000 are set: 0xE1FF has them, while 0x81A4 and 0x21A4 have one each. A
    // link without a bar keeps its whole name, gets an empty target and is reported.
    const row rows[] = {
        {0xA1FF, "a|b", "a", "b", ""},
        {0xA1FF, "dir\xff" "a|../b|c", "dir/a", "../b|c", ""},
        {0xE1FF, "a|b", "a", "b", ""},
        {0x81A4, "a|b", "a|b", "", ""},
        {0x21A4, "a|b", "a|b", "", ""},
        {0xA1FF, "ab", "ab", "", "Zorv: Error: unknown symlink name \"ab\"\n"},
    };
    for (const row& r : rows) {
        std::vector<record> records = {crc_record, {ext_filename, r.stored}, {ext_unix_permission, le(r.mode, 2)}};
        outcome o = read_one(level2(fields{}, records));
        // Even the link without a bar is returned as a member, in spite of its error message.
        EXPECT_EQ(o.status, 1) << r.stored;
        EXPECT_STREQ(o.header.name, r.name) << r.stored;
        EXPECT_STREQ(o.header.link_target, r.target) << r.stored;
        EXPECT_EQ(o.err, r.err) << r.stored;
    }
}

// ---------------------------------------------------------------------------
// Level 3.

TEST_F(header_reader, level3_headers) {
    // The first two bytes of a level 3 header give the width of the next-size fields, so the same
    // records are laid out once with four-byte and once with two-byte fields.
    for (std::uint16_t width : {std::uint16_t{4}, std::uint16_t{2}}) {
        std::vector<record> records = {crc_record, {ext_filename, "b"}, {ext_directory, "a\xff"},
                                       {ext_unix_permission, le(0x81ED, 2)}};
        fields f;
        f.packed = 4;
        f.time = 1000;
        f.os = 'K';
        std::string header = level3(f, records, width);
        outcome o = read_one(header + data);
        ASSERT_EQ(o.status, 1) << width;
        const member_header& h = o.header;
        EXPECT_EQ(o.err, "") << width;
        EXPECT_EQ(h.size_field_width, width);
        EXPECT_STREQ(h.name, "a/b") << width;
        // OS-9 attributes 0xED (--ew-e-r): r-x for the owner and the public.
        EXPECT_EQ(h.os9_attributes, 0xED) << width;
        // The bits of 0xED are 101 for the owner and 101 for the public, which makes 5 in each
        // place of the mode.
        EXPECT_EQ(h.unix_mode, 0100555) << width;
        EXPECT_EQ(h.modified_time, 1000) << width;
        EXPECT_EQ(h.os_id, 'K') << width;
        EXPECT_EQ(h.header_level, 3) << width;
        EXPECT_EQ(h.header_size, header.size()) << width;
        EXPECT_EQ(o.position, static_cast<long>(header.size())) << width;
        EXPECT_EQ(o.next, 'D') << width;
    }
}

// ---------------------------------------------------------------------------
// Failure handling: the rows that return.

struct failure_row {
    const char* what;
    std::string bytes;
    // 1 and an error text can go together: a wrong header CRC is reported, but the member is still
    // returned.
    int status;
    std::string err;  // full text of standard error
    int verbose = 0;
};

std::string with_level(std::string prefix21, int level) {
    // Brings the prefix to 21 bytes, just enough to reach the level byte at offset 20. The other
    // bytes are zero where the prefix does not set them.
    prefix21.resize(21, '\0');
    prefix21[20] = static_cast<char>(level);
    return prefix21;
}

TEST_F(header_reader, failure_rows_that_return) {
    std::vector<record> simple = {crc_record, {ext_filename, "b"}};
    std::string good0 = level0(fields{}, "name", le(0, 2));
    std::string bad_sum0 = good0;
    // Byte 1 is the checksum, which the sum itself does not cover, so adding 1 to it makes just
    // the comparison fail.
    bad_sum0[1] = static_cast<char>(bad_sum0[1] + 1);
    std::string good1 = level1(fields{}, "name", {});
    std::string bad_sum1 = good1;
    bad_sum1[1] = static_cast<char>(bad_sum1[1] + 1);
    std::string bad_crc = level2(fields{}, simple);
    // Byte 27 is the low byte of the stored header CRC; the header is otherwise correct.
    bad_crc[27] = static_cast<char>(bad_crc[27] ^ 1);
    std::string cut_chain = level2(fields{}, simple);
    cut_chain.resize(cut_chain.size() - 1);
    // 0x8000000000000000 is 2^63, one more than a signed 64-bit size can hold.
    std::string huge = level2(fields{}, {crc_record, {ext_filename, "b"},
                                         {ext_file_size_64, le(0x8000000000000000ULL, 8) + le(1, 8)}});

    const std::string tarnix = "Zorv: Error: Invalid header (Tarnix file ?)\n";
    const std::string size = "Zorv: Error: Invalid header size (Tarnix file ?)\n";
    // Sizes are tried just below their minimum: 19 at level 0, where 19 fixed bytes and the name
    // length need 20; 25 at level 2, whose base part has 26; 31 at level 3, whose base part has
    // 32. The level 1 chain of 5 bytes against a packed field of 4 would leave -1 bytes of data.
    // An input that ends inside the base part gives another message than one that ends in the
    // chain.
    const failure_row rows[] = {
        {"fewer than 21 bytes", std::string("\x20\x00-lh5-", 7), 0, tarnix},
        {"level 0 S = 19", std::string(1, '\x13') + with_level("", 0).substr(1), 0, size},
        {"level 0 base part cut", good0.substr(0, good0.size() - 1), 0, tarnix},
        {"level 0 checksum", bad_sum0, 0, "Zorv: Error: Checksum error (Tarnix file?)\n"},
        {"level 1 S = 0x01", std::string(1, '\x01') + with_level("", 1).substr(1), 0, size},
        {"level 1 checksum", bad_sum1, 0, "Zorv: Error: Checksum error (Tarnix file?)\n"},
        {"level 1 packed size below the chain", level1(fields{}, "a", {{ext_unix_permission, le(1, 2)}}, "", 4), 0,
         size},
        {"level 2 H = 25", le(25, 2) + with_level("", 2).substr(2), 0, size},
        {"level 2 base part cut", level2(fields{}, simple).substr(0, 24), 0, tarnix},
        {"level 2 padding 2", level2(fields{}, simple, 2), 0, "Zorv: Error: Invalid header size (padding: 2)\n"},
        {"level 2 H short of the chain", level2(fields{}, simple, 0, -1), 0,
         "Zorv: Error: Invalid header size (padding: -1)\n"},
        {"level 2 padding byte missing", level2(fields{}, simple, 1).substr(0, level2(fields{}, simple, 1).size() - 1),
         0, "Zorv: Error: Invalid header (Zorv file ?)\n"},
        {"level 2 header CRC", bad_crc, 1, "Zorv: Error: header CRC error\n"},
        {"level 2 without a CRC record", level2(fields{}, {{ext_filename, "b"}}), 1, ""},
        {"level 2 chain cut", cut_chain, 0, "Zorv: Error: Invalid header (Zorv file ?)\n"},
        {"level 2 packed size past 2^63", huge, 0, size},
        {"level 3 H = 31", level3(fields{}, {}, 4, -1), 0, size},
        {"level 3 base part cut", level3(fields{}, simple).substr(0, 31), 0, tarnix},
        {"level 3 size mismatch", level3(fields{}, simple, 4, 1), 0,
         "Zorv: Error: Invalid header size (padding: 1)\n"},
        {"level 4", with_level("\x20", 4), 0, "Zorv: Error: read header (level 4) is unknown\n"},
        {"level 0xff", with_level("\x20", 0xFF), 0, "Zorv: Error: read header (level ff) is unknown\n"},
        {"unknown record, quiet", level2(fields{}, {crc_record, {0x7F, "x"}}), 1, ""},
        {"unknown record, verbose", level2(fields{}, {crc_record, {0x7F, "x"}}), 1,
         "Zorv: Warning: unknown extended header 0x7f\n", 1},
    };
    for (const failure_row& r : rows) {
        reset_settings();
        settings.verbose = r.verbose;
        outcome o = read_one(r.bytes);
        EXPECT_EQ(o.status, r.status) << r.what;
        EXPECT_EQ(o.err, r.err) << r.what;
        // The exit status has to follow the text: 1 for an error, 0 for a warning or for silence.
        EXPECT_EQ(exit_status, r.err.find("Error") != std::string::npos ? 1 : 0) << r.what;
        EXPECT_EQ(o.out, "") << r.what;
    }
}

TEST_F(header_reader, cut_short_headers_never_read_as_members) {
    std::vector<record> records = {crc_record, {ext_filename, "file"}, {ext_directory, "dir\xff"}};
    struct archive {
        const char* what;
        std::string header;
        // The number of bytes up to the chain: the whole header at level 0, the size byte plus 2
        // at level 1, and a constant at levels 2 and 3. It decides which message a cut must give.
        std::size_t base_size;
    };
    std::string l0 = level0(fields{}, "dir\\file", le(0, 2) + unix_extension(1, 2, 3, 4));
    std::string l1 = level1(fields{}, "file", {{ext_directory, "dir\xff"}, {ext_unix_permission, le(0, 2)}});
    const archive archives[] = {
        {"level 0", l0, l0.size()},
        {"level 1", l1, static_cast<unsigned char>(l1[0]) + 2u},
        {"level 2", level2(fields{}, records, 1), level2_base_size},
        {"level 3", level3(fields{}, records), level3_base_size},
    };
    for (const archive& a : archives) {
        // The uncut header has to be read first; otherwise a header that was wrong from the start
        // would pass the loop below.
        ASSERT_EQ(read_one(a.header).status, 1) << a.what;
        // The loop starts at 1 because an empty input is a proper end of the archive, with status
        // 0 and no error.
        for (std::size_t length = 1; length < a.header.size(); ++length) {
            // The cut before this one has left exit_status at 1, which would hide a missing error
            // here.
            exit_status = 0;
            outcome o = read_one(a.header.substr(0, length));
            EXPECT_EQ(o.status, 0) << a.what << " cut at " << length;
            std::string expected = length < a.base_size ? "Zorv: Error: Invalid header (Tarnix file ?)\n"
                                                        : "Zorv: Error: Invalid header (Zorv file ?)\n";
            EXPECT_EQ(o.err, expected) << a.what << " cut at " << length;
            EXPECT_EQ(exit_status, 1);
        }
    }
}

// ---------------------------------------------------------------------------
// Failure handling: the rows that end the run.

TEST_F(header_reader_death, failure_rows_that_end_the_run) {
    struct row {
        const char* what;
        std::string bytes;
        const char* pattern;
    };
    // W = 1: a 4096-byte filename record whose next size would lie past the buffer.
    std::string level3_wide_chain = level3(fields{}, {{ext_filename, std::string(4094, 'n')}}, 1);
    // A record may have up to 4096 bytes; 4097 and 1 + 69995 + 4 = 70000 are refused by size. R =
    // 23 falls between the known forms of 22 and 24, and a name length of 5 with 2 bytes of name
    // gives 24 - 5 = 19. Bytes 29 and 30 hold the next size at the end of the CRC record: set to
    // 2, it leaves 2 - 1 - 2 = -1 bytes for the payload.
    const row rows[] = {
        {"level 0 R = 23", level0(fields{}, "name", "x"),
         "^Zorv: Error: Unkonwn header \\(zorv file\\?\\)\n$"},
        {"level 0 R < 22", with_checksum(common_fields(fields{}, 0, 0) + '\x05' + "ab"),
         "^Zorv: Error: Unkonwn header \\(zorv file\\?\\)\n$"},
        {"record of 4097 bytes", level2_raw(fields{}, 4097, std::string(4097, '\x7f')),
         "^Zorv: Error: header size \\(4097\\) too large\\.\n$"},
        {"level 3 record of 70000 bytes", level3(fields{}, {{ext_filename, std::string(69995, 'n')}}),
         "^Zorv: Error: header size \\(70000\\) too large\\.\n$"},
        {"negative string length", level2(fields{}, {crc_record, {ext_filename, ""}}).replace(29, 2, le(2, 2)),
         "^Zorv: Error: Invalid header: -1\n$"},
        {"negative skip count", level2(fields{}, {crc_record, {0x7F, ""}}).replace(29, 2, le(2, 2)),
         "^Zorv: Error: Invalid header: -1\n$"},
        {"field outside the buffer", level3_wide_chain, "^Zorv: Error: Invalid header\n$"},
    };
    for (const row& r : rows) {
        // The statement runs in a child process, whose stderr is matched against the pattern and
        // whose exit code must be 1, so the test itself goes on to the next row.
        EXPECT_EXIT(read_uncaptured(r.bytes), testing::ExitedWithCode(1), r.pattern) << r.what;
    }
}

// ---------------------------------------------------------------------------
// Verbose trace.

TEST_F(header_reader, verbose_trace_of_a_level2_header) {
    settings.verbose_listing = 1;
    settings.verbose = 2;
    fields f;
    f.method = "-lh0-";
    f.packed = 3;
    f.original = 3;
    std::vector<record> records = {crc_record, {ext_filename, "a\x01"},
                                   {ext_file_size_64, le(3, 8) + le(3, 8)}, {0x7F, "\x05\x06"}};
    std::string header = level2(f, records);
    // 26 for the base part and 5 + 5 + 19 + 5 for the four records; the first line of the trace
    // shows the same 60.
    ASSERT_EQ(header.size(), 60u);
    outcome o = read_one(header + "abc");
    ASSERT_EQ(o.status, 1);
    char crc_line[64];
    // The header CRC depends on all the bytes above, so its line is made from the value the reader
    // returned and not written out by hand.
    std::snprintf(crc_line, sizeof crc_line, "01  2: %d(0x%04x)\n", o.header.header_crc, o.header.header_crc);
    std::string expected = std::string() +
                           "00  2: 60(0x003c)\n"
                           "02  5: \"-lh0-\"\n"
                           "07  4: 3(0x00000003)\n"
                           "11  4: 3(0x00000003)\n"
                           "15  4: 0(0x00000000)\n"
                           "19  1: 32(0x20) ' '\n"
                           "20  1: 2(0x02)\n"
                           "21  2: 4660(0x1234)\n"
                           "23  1: 85(0x55) 'U'\n"
                           "24  2: 5(0x0005)\n"
                           "---\n"
                           "00  1: 0(0x00)\n"
                           "     < header crc >\n" +
                           crc_line +
                           "03  2: 5(0x0005)\n"
                           "---\n"
                           "00  1: 1(0x01)\n"
                           "     < filename >\n"
                           "01  2: \"a\\x01\"\n"
                           "03  2: 19(0x0013)\n"
                           "---\n"
                           "00  1: 66(0x42) 'B'\n"
                           "     < 64bits file size header >\n"
                           "01  8: 3(0x00000000000003)\n"
                           "09  8: 3(0x00000000000003)\n"
                           "17  2: 5(0x0005)\n"
                           "---\n"
                           "00  1: 127(0x7f)\n"
                           "01  2: 0x05 0x06 ... ignored\n"
                           "03  2: 0(0x0000)\n";
    // The whole output is compared, so a change to the offsets, the number format or the order of
    // the trace lines shows up here.
    EXPECT_EQ(o.out, expected);
    EXPECT_EQ(o.err, "Zorv: Warning: unknown extended header 0x7f\n");
}

TEST_F(header_reader, verbose_trace_of_level0_skip_and_level1_chain) {
    settings.verbose_listing = 1;
    settings.verbose = 2;
    outcome o = read_one(level0(fields{}, "n", le(0, 2) + "Mxy"));
    ASSERT_EQ(o.status, 1);
    // rfind with position 0 looks for the text at the very start. The size is 19 + 1 + 1 + 2 + 3 =
    // 26, which is 0x1a.
    EXPECT_EQ(o.out.rfind("00  1: 26(0x1a)\n01  1: ", 0), 0u) << o.out;
    // 21 bytes lead up to the name length, then come the length, one letter and the CRC, so the
    // identifier is at 25 and the skipped bytes start at 26.
    EXPECT_NE(o.out.find("\n25  1: 77(0x4d) 'M'\n26  2: 0x78 0x79 ... ignored\n"), std::string::npos) << o.out;

    outcome l1 = read_one(level1(fields{}, "n", {{ext_unix_permission, le(0x81A4, 2)}}));
    ASSERT_EQ(l1.status, 1);
    EXPECT_NE(l1.out.find("---\n00  1: 80(0x50) 'P'\n     < UNIX permission >\n01  2: 33188(0x81a4)\n"
                          "03  2: 0(0x0000)\n"),
              std::string::npos)
        << l1.out;
}

TEST_F(header_reader, no_trace_without_the_verbose_listing) {
    settings.verbose = 2;  // "l" with vv: no trace
    outcome o = read_one(level2(fields{}, {crc_record, {ext_filename, "b"}}));
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // The reverse case: the listing flag is set, but a verbose level of 1 is too low for the
    // trace.
    settings.verbose_listing = 1;
    settings.verbose = 1;
    EXPECT_EQ(read_one(level2(fields{}, {crc_record, {ext_filename, "b"}})).out, "");
}


// ---------------------------------------------------------------------------
// What the reader keeps for a listing meant for programs.

TEST_F(header_reader, keeps_the_stored_name_the_time_source_and_the_record_types) {
    fields f;
    f.time = (20u << 25) | (2u << 21) | (29u << 16) | (12u << 11) | (34u << 5) | 28u;  // 2000-02-29 12:34:56
    struct row {
        const char* what;
        std::string header;
        // The name as the header has it, before separators are changed, case is converted or a
        // link is split: the last row keeps "l|t" whole.
        std::string stored;
        // 1 when modified_time was worked out from the DOS stamp, 0 when an extension or a record
        // replaced it or when the level stores Unix seconds.
        int from_stamp;
        std::vector<unsigned> types;
    };
    const row rows[] = {
        {"level 0, MS-DOS stamp", level0(f, "A\\B.TXT", le(0x1111, 2) + "M"), "A\\B.TXT", 1, {}},
        {"level 0, Unix extension", level0(f, "a.txt", le(0x1111, 2) + unix_extension(86400, 0x81A4, 0, 0)),
         "a.txt", 0, {}},
        {"level 1, stamp kept", level1(f, "a.txt", {{ext_unix_permission, le(0x81A4, 2)}}), "a.txt", 1, {0x50}},
        {"level 1, Unix time record", level1(f, "a.txt", {{ext_unix_time, le(86400, 4)}}), "a.txt", 0, {0x54}},
        {"level 2, directory and name", level2(f, {crc_record, {ext_filename, "b.txt"}, {ext_directory, "d\xff"}, {0x7E, "x"}}),
         "d\xff" "b.txt", 0, {0x00, 0x01, 0x02, 0x7E}},
        {"level 2, a link", level2(f, {crc_record, {ext_filename, "l|t"}, {ext_unix_permission, le(0xA1FF, 2)}}), "l|t",
         0, {0x00, 0x01, 0x50}},
    };
    for (const row& r : rows) {
        outcome o = read_one(r.header + data);
        ASSERT_EQ(o.status, 1) << r.what;
        const member_header& h = o.header;
        EXPECT_EQ(std::string(h.stored_name, static_cast<std::size_t>(h.stored_name_length)), r.stored) << r.what;
        EXPECT_EQ(h.name_encoding, kanji_sjis) << r.what;
        EXPECT_EQ(h.time_from_dos_stamp, r.from_stamp) << r.what;
        // The raw stamp is kept at levels 0 and 1 even if the time came from elsewhere; levels 2
        // and 3 have no such stamp and leave 0.
        EXPECT_EQ(h.dos_time_stamp, h.header_level < 2 ? f.time : 0u) << r.what;
        std::vector<unsigned> types;
        // All 256 type values are asked for in turn, so the list comes out in ascending order and
        // not in the order of the chain.
        for (unsigned t = 0; t < 256; ++t)
            if (has_extended_type(h, t))
                types.push_back(t);
        EXPECT_EQ(types, r.types) << r.what;
    }
    // The encoding is recorded even for a plain ASCII name, so it follows the setting here.
    settings.archive_kanji_code = kanji_utf8;
    EXPECT_EQ(read_one(level0(f, "a", le(0, 2))).header.name_encoding, kanji_utf8);
}

// ---------------------------------------------------------------------------
// The checks of a header in memory, which the search through a whole file
// makes before it lets the reader at a candidate.

header_check_result check_bytes(const std::string& bytes, header_check_facts* facts) {
    return check_member_header(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), facts);
}

// Headers the reader takes without a word pass the checks with the reader's
// sizes; headers it reports as errors do not pass.
TEST_F(header_reader, checks_in_memory_agree_with_the_reader) {
    fields f;
    f.packed = 4;
    f.original = 9;
    std::string level2_ok = level2(f, {crc_record, {ext_filename, "b"}});
    std::string bad_crc = level2_ok;
    // Flips a bit in the low byte of the stored CRC, which lies one byte behind the record's type.
    bad_crc[level2_base_size + 1] ^= 1;
    std::string bad_checksum = level0(f, "a", le(0, 2));
    bad_checksum[1] ^= 1;
    struct row {
        const char* what;
        std::string header;
    };
    const row rows[] = {
        {"level 0, oldest form", level0(f, "DIR\\FILE.TXT", "")},
        {"level 0, data CRC", level0(f, "a", le(0xBEEF, 2))},
        {"level 0, Unix extension", level0(f, "a", le(0xBEEF, 2) + unix_extension(86400, 0x81ED, 1, 2))},
        {"level 0, wrong checksum", bad_checksum},
        {"level 0, S of 19", with_checksum(std::string(19, 'x'))},
        {"level 1, no records", level1(f, "a", {})},
        {"level 1, records", level1(f, "a", {{ext_directory, "d\xff"}, {ext_unix_permission, le(0x81A4, 2)}})},
        {"level 1, further base bytes", level1(f, "a", {{ext_unix_ids, le(1, 2) + le(2, 2)}}, "zz")},
        {"level 1, 64-bit sizes", level1(f, "a", {{ext_file_size_64, le(4, 8) + le(9, 8)}}, "", 0)},
        {"level 1, packed size below the chain", level1(f, "a", {{ext_directory, "d\xff"}}, "", 2)},
        {"level 2", level2_ok},
        {"level 2, one byte of padding", level2(f, {crc_record, {ext_filename, "b"}}, 1)},
        {"level 2, no CRC record", level2(f, {{ext_filename, "b"}})},
        {"level 2, two spare bytes", level2(f, {crc_record, {ext_filename, "b"}}, 2)},
        {"level 2, two short without a CRC record", level2(f, {{ext_filename, "b"}}, 0, -2)},
        {"level 2, two short with a CRC record", level2(f, {crc_record, {ext_filename, "b"}}, 0, -2)},
        {"level 2, a code page record and a 6-byte CRC record",
         level2(f, {{ext_header_crc, std::string(3, '\0')}, {0x46, le(1252, 4)}, {ext_filename, "b"}})},
        {"level 2, size below the base", level2(f, {}, 0, -2)},
        {"level 2, wrong CRC", bad_crc},
        {"level 2, 64-bit sizes", level2(f, {crc_record, {ext_file_size_64, le(4, 8) + le(9, 8)}})},
        {"level 2, 64-bit size below zero", level2(f, {crc_record, {ext_file_size_64, le(~0ull, 8) + le(9, 8)}})},
        {"level 2, record too short for its fields", level2(f, {crc_record, {ext_unix_time, "x"}})},
        {"level 3", level3(f, {crc_record, {ext_filename, "b"}})},
        {"level 3, 16-bit sizes", level3(f, {crc_record, {ext_filename, "b"}}, 2)},
        {"level 3, size off by one", level3(f, {crc_record, {ext_filename, "b"}}, 4, 1)},
        {"level 4", [] {
             std::string h = level2(fields{}, {crc_record});
             h[offset_header_level] = 4;
             return h;
         }()},
    };
    for (const row& r : rows) {
        std::string bytes = r.header + data;
        outcome o = read_one(bytes);
        // A status of 1 is not enough: a wrong header CRC also returns 1 but prints an error, and
        // the check in memory has to refuse that header.
        bool reader_takes_it = o.status == 1 && o.err.empty();
        header_check_facts facts{};
        header_check_result result = check_bytes(bytes, &facts);
        EXPECT_EQ(result == header_check_result::valid, reader_takes_it) << r.what << ": " << o.err;
        // Four bytes of data follow the header, so there is enough to decide on, and a request for
        // more bytes would be wrong even for a broken header.
        EXPECT_NE(result, header_check_result::incomplete) << r.what;
        // The facts are compared when both sides accept the header; after a refusal the test makes
        // no demand on them.
        if (result == header_check_result::valid && reader_takes_it) {
            EXPECT_EQ(facts.header_size, o.header.header_size) << r.what;
            EXPECT_EQ(facts.packed_size, o.header.packed_size) << r.what;
            EXPECT_EQ(facts.level, o.header.header_level) << r.what;
        }
        exit_status = 0;
    }
}

// Shapes that end the reader's run (they cannot be read in-process here),
// and shapes it reads but that are not whole headers, do not pass.
TEST_F(header_reader, checks_in_memory_refuse_what_would_end_the_run_or_is_not_whole) {
    fields f;
    // One byte above the largest record of 4096, at which the reader would end the process.
    std::string huge_record = level2_raw(f, 4097, std::string(4097, 'x'));
    // The smallest sensible record has a type byte and a next size, so one of 1 byte cannot be
    // right. A CRC record of 4 bytes has room for one byte of CRC. The level 1 body ends after the
    // data CRC and lacks both the identifier and the first size, although its checksum is correct.
    const std::pair<const char*, std::string> rows[] = {
        {"level 0 with R = 23", level0(f, "a", "x")},
        {"record of 4097 bytes", huge_record},
        {"record of one byte", level2_raw(f, 1, "\x01")},
        {"CRC record without room for the CRC", level2_raw(f, 4, std::string("\0x", 2) + le(0, 2))},
        {"level 3 with a size field width of 3", level3(f, {crc_record}, 3)},
        {"level 1 whose base part is too short for its fields",
         with_checksum(common_fields(f, 0, 1) + '\x01' + "a" + le(0, 2))},
        {"method outline", [&] {
             std::string h = level0(f, "a", le(0, 2));
             // Offset 3 is the second character of the method, so "-lh5-" becomes "-Xh5-".
             h[3] = 'X';
             return h;
         }()},
    };
    for (const auto& [what, header] : rows) {
        header_check_facts facts{};
        EXPECT_EQ(check_bytes(header + data, &facts), header_check_result::invalid) << what;
    }
}

// A header cut short asks for more bytes, never for fewer than it has or
// more than the whole header.
TEST_F(header_reader, checks_in_memory_ask_for_the_rest_of_a_cut_header) {
    fields f;
    for (const std::string& whole : {level0(f, "name.txt", le(1, 2)), level1(f, "a", {{ext_directory, "dir\xff"}}),
                                     level2(f, {crc_record, {ext_filename, "b"}}, 1),
                                     level3(f, {crc_record, {ext_filename, "b"}})}) {
        header_check_facts facts{};
        // The header alone, without data behind it, has to be enough for a valid result.
        ASSERT_EQ(check_bytes(whole, &facts), header_check_result::valid);
        // Unlike the reader, the check takes an empty input as incomplete, so the loop starts at
        // 0.
        for (std::size_t length = 0; length < whole.size(); ++length) {
            SCOPED_TRACE(length);
            header_check_facts cut{};
            ASSERT_EQ(check_bytes(whole.substr(0, length), &cut), header_check_result::incomplete);
            // Asking for more than it was given means that a caller who fetches that many bytes
            // and checks again makes progress.
            EXPECT_GT(cut.needed, length);
            // Asking for no more than the whole header means that a header at the very end of a
            // file can still be completed.
            EXPECT_LE(cut.needed, whole.size());
        }
    }
}

// ---------------------------------------------------------------------------
// The sample archives.

using zorv_test::manifest_row;

TEST_F(header_reader, every_sample_archive_agrees_with_the_manifest) {
    const std::filesystem::path dir = ZORV_FIXTURE_DIR;
    // Without the samples the test is skipped, so a build that lacks them does not fail.
    if (!std::filesystem::is_regular_file(dir / "MANIFEST.tsv"))
        GTEST_SKIP() << "sample archives not found at " << dir;
    auto archives = zorv_test::read_manifest_by_archive(dir);
    ASSERT_FALSE(archives.empty());
    for (const auto& [archive, members] : archives) {
        std::FILE* stream = std::fopen((dir / archive).c_str(), "rb");
        ASSERT_NE(stream, nullptr) << archive;
        // One reader object serves all members of an archive, and the final read at its end.
        zorv::settings_reader reader;
        // The stream is read from front to back, so the manifest has to list the members in the
        // order in which they are stored.
        for (const manifest_row& m : members) {
            SCOPED_TRACE(archive + ": " + m.member);
            // The start is kept for two uses below: measuring the header, and going back to read
            // its bytes again.
            off_t start = ftello(stream);
            member_header h;
            testing::internal::CaptureStderr();
            int status = read_member_header(reader, stream, &h);
            std::string err = testing::internal::GetCapturedStderr();
            ASSERT_EQ(status, 1);
            // A header without a CRC record has nothing to check.
            EXPECT_EQ(err, "");
            std::string name = h.name;
            // The reader ends a directory's name in a slash, which the manifest leaves out, so it
            // is checked and removed before the comparison.
            if (m.method == "-lhd-") {
                ASSERT_FALSE(name.empty());
                EXPECT_EQ(name.back(), '/');
                name.pop_back();
            }
            EXPECT_EQ(name, m.member);
            EXPECT_EQ(method_of(h), m.method);
            EXPECT_EQ(h.header_level, m.header_level);
            // A "-" in the manifest stands for a header without an identifier, which the reader
            // gives as 0.
            EXPECT_EQ(h.os_id, m.os_id == "-" ? 0 : static_cast<unsigned char>(m.os_id[0]));
            EXPECT_EQ(h.original_size, m.original_size);
            EXPECT_EQ(h.packed_size, m.packed_size);
            char crc[8];
            // The manifest has the CRC as text, so the number is written with four hexadecimal
            // digits, leading zeros included.
            std::snprintf(crc, sizeof crc, "%04x", h.data_crc);
            EXPECT_EQ(crc, m.crc16);
            EXPECT_EQ(h.has_data_crc, 1);
            EXPECT_EQ(static_cast<std::uint64_t>(ftello(stream) - start), h.header_size);
            // The search through a whole file takes the same header.
            std::string bytes(h.header_size, '\0');
            // Goes back to the start of the header. The read that follows ends exactly at the
            // member's data, where the next seek has to begin.
            ASSERT_EQ(fseeko(stream, start, SEEK_SET), 0);
            ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), stream), bytes.size());
            header_check_facts facts{};
            EXPECT_EQ(check_bytes(bytes, &facts), header_check_result::valid);
            EXPECT_EQ(facts.header_size, h.header_size);
            EXPECT_EQ(facts.packed_size, h.packed_size);
            // Skips the packed data to reach the next header; a wrong packed size would make all
            // later members fail, so the loop does not go on after an error.
            ASSERT_EQ(fseeko(stream, h.packed_size, SEEK_CUR), 0);
        }
        // After the last member's data: the end mark or the end of the file.
        int c = std::getc(stream);
        EXPECT_TRUE(c == 0 || c == EOF) << archive;
        if (c != EOF)
            std::ungetc(c, stream);
        member_header h;
        EXPECT_EQ(read_member_header(reader, stream, &h), 0) << archive;
        std::fclose(stream);
    }
}

}  // namespace
}  // namespace zorv
