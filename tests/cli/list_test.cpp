// The l and v commands: layouts, columns, totals, time stamps, standard
// input, self-extracting archives, and damaged archives.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/harness.h"
#include "support/bytes.h"
#include "support/manifest.h"

namespace zorv_test {
namespace {

namespace fs = std::filesystem;

// ---- small archive builder -------------------------------------------------

struct member {
    // A final '/' makes the member a directory: level2() then leaves the name record empty and
    // puts the whole path in the directory record. level0() writes the name as it stands.
    std::string name;  // '/' separators; "link|target" for a symbolic link
    // Filler will do where a test only lists the archive. Where the headers are to be followed,
    // its length has to agree with the packed size, since the next header is looked for right
    // behind it.
    std::string data;  // the packed bytes that follow the header
    std::string method = "-lh0-";
    // Set this to make a ratio other than 100%; for example 512 bytes of data with an original
    // size of 1024 list as 50.0%.
    std::optional<std::int64_t> original;  // default: data.size()
    std::uint32_t time = 0;                // Unix seconds (level 2) or MS-DOS stamp (level 0)
    unsigned char os_id = 'U';
    // When empty, level2() writes no 0x50 record, and a 'U' member then lists as "-rw-rw-rw-". For
    // 'K' and 'X' members the value is read as attribute bits instead of a Unix mode.
    std::optional<std::uint16_t> mode;
    std::uint16_t uid = 0, gid = 0;
    std::string user, group;
    // Stored as given and not computed from data. Listing merely prints it, so 0 is fine there; a
    // test that extracts must set the true CRC of the data.
    std::uint16_t crc = 0;
    // It also replaces data.size() as the packed size, so a header can claim more bytes than
    // follow it.
    std::optional<std::uint64_t> packed64;  // a 64-bit size record
};

// A level-2 member: header with its records, then the data.
std::string level2(const member& m) {
    // The 0x00 record must stay first: the header CRC is patched in below at a fixed offset that
    // counts on it. It starts as two zero bytes because the CRC is taken over the header with this
    // field zero.
    std::vector<std::pair<unsigned char, std::string>> records;
    records.push_back({0x00, std::string(2, '\0')});
    std::string name = m.name, directory;
    // "src/a.c" becomes the directory "src\xff" and the name "a.c", with 0xFF as the separator
    // inside the record. A name with '|' is left whole, so that a slash in a link's target does
    // not split it.
    if (auto slash = name.rfind('/'); slash != std::string::npos && name.find('|') == std::string::npos) {
        directory = name.substr(0, slash + 1);
        name = name.substr(slash + 1);
        for (char& c : directory)
            if (c == '/')
                c = '\xff';
    }
    records.push_back({0x01, name});
    if (!directory.empty())
        records.push_back({0x02, directory});
    if (m.mode)
        records.push_back({0x50, le(*m.mode, 2)});
    // The group id comes before the user id in this record, the reverse of the order in which the
    // listing shows them.
    records.push_back({0x51, le(m.gid, 2) + le(m.uid, 2)});
    if (!m.group.empty())
        records.push_back({0x52, m.group});
    if (!m.user.empty())
        records.push_back({0x53, m.user});
    // Both sizes are settled here because they are written twice when packed64 is set: whole in
    // the 0x42 record, and cut to their low 32 bits in the base part.
    std::int64_t original = m.original.value_or(static_cast<std::int64_t>(m.data.size()));
    std::uint64_t packed = m.packed64.value_or(m.data.size());
    if (m.packed64)
        records.push_back({0x42, le(packed, 8) + le(static_cast<std::uint64_t>(original), 8)});

    // Each record is its type, its payload and the size of the record after it, where a size
    // counts the payload plus 3 bytes for the type and the size field. For a member named "a" with
    // no optional records, the sizes written here are 4 (name), 7 (ids) and 0, which ends the
    // chain; the first record's own size, 5, stands in the base part.
    std::string chain;
    for (std::size_t i = 0; i < records.size(); ++i) {
        chain += static_cast<char>(records[i].first) + records[i].second;
        std::size_t next = i + 1 < records.size() ? records[i + 1].second.size() + 3 : 0;
        chain += le(next, 2);
    }
    // The base part is 26 bytes, and a level-2 size counts the whole header. A size whose low byte
    // is 0 would make the header begin like the end mark, so one byte is added: 256 becomes 257.
    std::size_t total = 26 + chain.size();
    bool pad = (total & 0xFF) == 0;
    if (pad)
        ++total;
    // Tests that damage a header rely on these offsets: size at 0, method at 2, packed size at 7,
    // original size at 11, time at 15, level at 20, CRC at 21, system identifier at 23, size of
    // the first record at 24, and the chain from 26.
    std::string h = le(total, 2) + m.method + le(packed & 0xFFFFFFFF, 4) +
                    le(static_cast<std::uint64_t>(original) & 0xFFFFFFFF, 4) + le(m.time, 4) + '\x20' + '\x02' +
                    le(m.crc, 2) + static_cast<char>(m.os_id) + le(records[0].second.size() + 3, 2) + chain;
    // The padding has to be in place before the CRC is taken, as the CRC covers the whole header
    // with it.
    if (pad)
        h += '\0';
    // Computed while the two payload bytes are still zero, then stored low byte first. Changing a
    // header byte after this point leaves the stored CRC stale.
    std::uint16_t header_crc = bitwise_crc16(h);
    h[26 + 1] = static_cast<char>(header_crc & 0xFF);  // the 0x00 record's payload
    h[26 + 2] = static_cast<char>(header_crc >> 8);
    return h + m.data;
}

// A level-0 member. `with_crc` false gives the oldest form; `extension` is
// the extension area after the CRC (its first byte the system identifier).
std::string level0(const member& m, bool with_crc, const std::string& extension = "") {
    // The system identifier, mode, ids, owner names and packed64 of the member are not used here;
    // a test that wants such values at level 0 has to pass them in the extension.
    std::int64_t original = m.original.value_or(static_cast<std::int64_t>(m.data.size()));
    // Without a CRC the body is 20 bytes plus the name. Its length must stay below 256, since the
    // header's size is a single byte.
    std::string body = m.method + le(m.data.size(), 4) + le(static_cast<std::uint64_t>(original), 4) +
                       le(m.time, 4) + '\x20' + '\x00' + static_cast<char>(m.name.size()) + m.name;
    if (with_crc)
        body += le(m.crc, 2) + extension;
    // The checksum is the sum of the body's bytes modulo 256. The loop variable is unsigned so
    // that bytes from 0x80 up are added as 128 to 255 and not as negative numbers.
    unsigned sum = 0;
    for (unsigned char c : body)
        sum += c;
    // The size byte counts the body alone, without itself and the checksum, so the header takes
    // body.size() + 2 bytes in the file.
    return static_cast<char>(body.size()) + std::string(1, static_cast<char>(sum & 0xFF)) + body + m.data;
}

// Takes the month as 1 to 12 and the full year, where tm wants a 0-based month and years since
// 1900. timegm() reads the fields as UTC, so the result does not depend on the time zone of the
// machine.
std::time_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

// Packs the MS-DOS stamp: 7 bits of years since 1980, 4 of month, 5 of day, 5 of hour, 6 of minute
// and 5 of seconds in steps of two. For 2001-02-03 04:05:06 the year field is 21 and the seconds
// field 3; an odd second is rounded down.
std::uint32_t dos_time(int year, int month, int day, int hour, int minute, int second) {
    return static_cast<std::uint32_t>((year - 1980) << 25 | month << 21 | day << 16 | hour << 11 | minute << 5 |
                                      second / 2);
}

// The current month as 12 * year + month (0-based), in UTC like the runs.
int current_month_index() {
    // One running number for year and month lets day_in_month() step over a year's end by plain
    // addition. March 2024 gives 12 * 2024 + 2 = 24290.
    std::time_t now = std::time(nullptr);
    std::tm t{};
    gmtime_r(&now, &t);
    return 12 * (t.tm_year + 1900) + t.tm_mon;
}

// Day 4 at 12:30 of the month `offset` months from now.
std::time_t day_in_month(int offset) {
    // From January 2024 (24288) an offset of -5 gives 24283, which splits into year 2023 and
    // remainder 7, that is August 2023. The fixed day exists in every month, so no offset can
    // spill into the next one.
    int index = current_month_index() + offset;
    return utc(index / 12, index % 12 + 1, 4, 12, 30);
}

// The names are English whatever the locale, as the listing is expected to print them. The pointer
// is to static storage and stays valid.
const char* month_name(std::time_t t) {
    static const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&t, &tm);
    return names[tm.tm_mon];
}

// Read in UTC, so that it agrees with utc() and month_name() close to a year's end.
int year_of(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm.tm_year + 1900;
}

// The newline that ends the last line adds no empty entry, so the size of the result is the number
// of lines printed. Text with no bytes gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Twelve characters is the width of both the owner column and the short time column, so this
// stands for either one when blank.
const std::string blank12(12, ' ');
// The width of a full "2020-01-02 03:04:05" stamp, for a vv line whose member has no time.
const std::string blank19(19, ' ');
// The tests cut l lines at fixed offsets: system or permissions at 0, owner at 11, size at 23,
// ratio at 31, time at 38 and name at 51. A size of more than 7 digits pushes everything after it
// to the right.
const std::string heading_l = "PERMISSION  UID  GID      SIZE  RATIO     STAMP           NAME";
const std::string rule_l = "---------- ----------- ------- ------ ------------ --------------------";
const std::string heading_lv = "PERMISSION  UID  GID      SIZE  RATIO     STAMP     LV";
const std::string rule_lv = "---------- ----------- ------- ------ ------------ ---";
// In v lines the packed size is at 23, the original size at 31, the ratio at 39, the method at 46,
// the CRC at 52, the time at 57 and the name at 70.
const std::string heading_v = "PERMISSION  UID  GID    PACKED    SIZE  RATIO METHOD CRC     STAMP     NAME";
const std::string rule_v = "---------- ----------- ------- ------- ------ ---------- ------------ ----------";
// The columns are those of v up to offset 57. The time is then 19 characters wide, and the level
// follows it in place of the name.
const std::string heading_vv = "PERMISSION  UID  GID    PACKED    SIZE  RATIO METHOD CRC     STAMP            LV";
const std::string rule_vv = "---------- ----------- ------- ------- ------ ---------- ------------------- ---";

class list_command : public cli_test {
protected:
    // Writes an archive (members and the end mark) and gives it a known time.
    void write_archive(const std::string& name, const std::string& members, std::time_t mtime = 0) {
        // A single zero byte is the end mark. Tests of cut archives use write_file() directly, so
        // that no mark is added behind the cut.
        write_file(name, members + '\0');
        // Set after the write, which would itself change the file's time. The totals line prints
        // this time, so exact comparisons need it fixed; an mtime of 0 asks for the default of
        // 2020-01-02 03:04:05.
        set_time(name, mtime != 0 ? mtime : utc(2020, 1, 2, 3, 4, 5));
    }
    // The two entries are the access and the modification time, both with zero microseconds. The
    // assertion returns from this helper alone: the calling test goes on, though it is marked as
    // failed.
    void set_time(const std::string& name, std::time_t t) {
        timeval times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimes(path(name).c_str(), times), 0);
    }
    // Copies a sample archive into the test directory with a known time.
    std::string fixture_copy(const std::string& name) {
        // Working on a copy lets the test set the time that the totals line prints, without
        // touching the sample itself.
        fs::copy_file(fixture_dir() / name, path(name));
        fs::permissions(path(name), fs::perms::owner_read | fs::perms::owner_write);
        set_time(name, utc(2020, 1, 2, 3, 4, 5));
        return name;
    }
};

// ---- the sample archives -----------------------------------------------------

// The system column for a manifest's identifier ("-": none).
std::string system_column(const std::string& os_id) {
    // 'U', 'K' and 'X' are absent because such members show permissions or attributes here instead
    // of a label, as system_and_owner_columns checks. A manifest row with one of these would
    // wrongly be expected as "[unknown]", so a sample of that kind needs its own handling.
    static const std::map<std::string, std::string> labels = {
        {"-", "[generic]"}, {"2", "[OS/2]"},    {"3", "[OS-386]"},    {"9", "[OS-9]"},
        {"C", "[CP/M]"},    {"F", "[FLEX]"},    {"H", "[Human68K]"},  {"J", "[JAVA]"},
        {"M", "[MS-DOS]"},  {"R", "[Runser]"},  {"T", "[TownsOS]"},   {"m", "[Mac OS]"},
    };
    auto it = labels.find(os_id);
    std::string label = it != labels.end() ? it->second : "[unknown]";
    // Pads to the 11 characters of the column. The longest label, "[Human68K]", has 10; a label
    // longer than 11 would make the unsigned subtraction wrap round to a huge count.
    return label + std::string(11 - label.size(), ' ');
}

// Each archive is listed with l, v, vv, vvv and the quiet forms, and every result is compared with
// the same manifest rows. The rows of an archive must therefore be in the order of its members.
TEST_F(list_command, every_sample_archive_agrees_with_the_manifest) {
    REQUIRE_FIXTURES();
    auto by_archive = read_manifest_by_archive(fixture_dir());
    ASSERT_FALSE(by_archive.empty());
    // This direction catches a sample added without manifest rows, which the main loop, driven by
    // the manifest, would never visit. Files with other suffixes, the manifest among them, are
    // ignored.
    for (const auto& entry : fs::directory_iterator(fixture_dir())) {
        if (entry.path().extension() == ".lzh") {
            EXPECT_TRUE(by_archive.count(entry.path().filename().string())) << entry.path();
        }
    }

    // lz5-level2.lzh has no header-CRC record: nothing to check, no error.
    const std::map<std::string, std::string> diagnostics = {};
    // An archive named in diagnostics would be expected to exit with 1 and print exactly that
    // text. With the map empty, every sample must exit with 0 and print nothing to standard error.
    for (const auto& [archive, rows] : by_archive) {
        SCOPED_TRACE(archive);
        std::string file = (fixture_dir() / archive).string();
        std::string err = diagnostics.count(archive) ? diagnostics.at(archive) : "";
        int status = err.empty() ? 0 : 1;

        // Long listing: one fixed-column line per member.
        run_result v = zorv({"v", file});
        EXPECT_EQ(v.status, status);
        EXPECT_EQ(v.err, err);
        std::vector<std::string> lines = lines_of(v.out);
        // The 4 extra lines are the heading, the two rules and the totals. This has to be an
        // ASSERT, since the lines are indexed below.
        ASSERT_EQ(lines.size(), rows.size() + 4);
        EXPECT_EQ(lines[0], heading_v);
        EXPECT_EQ(lines[1], rule_v);
        EXPECT_EQ(lines[rows.size() + 2], rule_v);
        long long packed_total = 0, original_total = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const manifest_row& r = rows[i];
            const std::string& line = lines[i + 2];
            SCOPED_TRACE(line);
            // The name starts at offset 70. A shorter line would make the substr() calls below
            // throw, so the test stops here first with the line in the trace.
            ASSERT_GT(line.size(), 70u);
            EXPECT_EQ(line.substr(0, 11), system_column(r.os_id));
            // No sample is expected to show owner ids: for the labelled systems the column is
            // blank.
            EXPECT_EQ(line.substr(11, 12), blank12);
            // std::stoll skips the leading blanks of a right-aligned number. The 7-character cut
            // holds for sizes up to 9999999; a larger sample would shift the columns.
            EXPECT_EQ(std::stoll(line.substr(23, 7)), r.packed_size);
            EXPECT_EQ(std::stoll(line.substr(31, 7)), r.original_size);
            EXPECT_EQ(line.substr(46, 5), r.method);
            EXPECT_EQ(line.substr(52, 4), r.crc16);
            // Directories carry their final separator here.
            EXPECT_EQ(line.substr(70), r.member + (r.is_directory() ? "/" : ""));
            packed_total += r.packed_size;
            original_total += r.original_size;
        }
        char totals[64];
        // "file" is followed by 's' or, for a single member, a blank, which keeps the sums in
        // their columns. Only this much of the line is compared, as the ratio and the file's own
        // time are not taken from the manifest.
        std::snprintf(totals, sizeof totals, " Total %9d file%c %7lld %7lld ", static_cast<int>(rows.size()),
                      rows.size() == 1 ? ' ' : 's', packed_total, original_total);
        EXPECT_EQ(lines.back().substr(0, std::string(totals).size()), totals);

        // Short listing: names and sizes.
        run_result l = zorv({"l", file});
        EXPECT_EQ(l.status, status);
        EXPECT_EQ(l.err, err);
        lines = lines_of(l.out);
        ASSERT_EQ(lines.size(), rows.size() + 4);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(std::stoll(lines[i + 2].substr(23, 7)), rows[i].original_size);
            EXPECT_EQ(lines[i + 2].substr(51), rows[i].member + (rows[i].is_directory() ? "/" : ""));
        }

        // With v the name stands on its own line and the level ends the next.
        run_result vv = zorv({"vv", file});
        EXPECT_EQ(vv.status, status);
        lines = lines_of(vv.out);
        // Two lines for each member, so member i has its name at 2 + 2 * i and its columns at 3 +
        // 2 * i.
        ASSERT_EQ(lines.size(), 2 * rows.size() + 4);
        EXPECT_EQ(lines[0], heading_vv);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(lines[2 + 2 * i], rows[i].member + (rows[i].is_directory() ? "/" : ""));
            // The last 4 characters suffice because a header level is a single digit, as in "
            // [2]".
            EXPECT_EQ(lines[3 + 2 * i].substr(lines[3 + 2 * i].size() - 4),
                      " [" + std::to_string(rows[i].header_level) + "]");
        }

        // The header trace comes before each member's lines.
        run_result trace = zorv({"vvv", file});
        EXPECT_EQ(trace.status, status);
        // With v, records of unknown types are named in warnings as well.
        std::string errors;
        // Those warnings are dropped before the comparison, since they depend on the records a
        // sample happens to carry. Anything else on standard error still has to match.
        for (const std::string& line : lines_of(trace.err))
            if (line.rfind("Zorv: Warning: unknown extended header 0x", 0) != 0)
                errors += line + "\n";
        EXPECT_EQ(errors, err);
        // The search position moves forward only, so the trace and name of each member must come
        // after those of the member before it. This also keeps two members of the same name apart.
        std::size_t at = 0;
        for (const manifest_row& r : rows) {
            std::size_t method_line = trace.out.find("02  5: \"" + r.method + "\"\n", at);
            ASSERT_NE(method_line, std::string::npos) << r.member;
            std::size_t name_line = trace.out.find("\n" + r.member + (r.is_directory() ? "/" : "") + "\n", method_line);
            ASSERT_NE(name_line, std::string::npos) << r.member;
            at = name_line + 1;
        }
        // The heading still comes first, ahead of the first member's trace.
        EXPECT_EQ(trace.out.find(heading_vv), 0u);

        // Quiet: member lines only.
        for (const char* command : {"lq", "vq"}) {
            run_result q = zorv({command, file});
            EXPECT_EQ(q.status, status);
            EXPECT_EQ(lines_of(q.out).size(), rows.size()) << command;
            EXPECT_EQ(q.out.find("Total"), std::string::npos);
            EXPECT_EQ(q.out.find("PERMISSION"), std::string::npos);
        }
    }
}

// Compares whole outputs, so it pins every blank of the four layouts. The ratio is packed over
// original size: 7004 / 18092 gives 38.7%.
TEST_F(list_command, layouts_of_a_level_2_sample) {
    REQUIRE_FIXTURES();
    std::string arc = fixture_copy("lh5-level2.lzh");
    std::string system_owner = "[Human68K] " + blank12;

    run_result r = zorv({"l", arc});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, heading_l + "\n" + rule_l + "\n" +                                           //
                         system_owner + "  18092  38.7% Apr  4  2012 GPL-2\n" +                  //
                         rule_l + "\n" + " Total         1 file    18092  38.7% Jan  2  2020\n");

    r = zorv({"v", arc});
    EXPECT_EQ(r.out, heading_v + "\n" + rule_v + "\n" +                                               //
                         system_owner + "   7004   18092  38.7% -lh5- a33a Apr  4  2012 GPL-2\n" +   //
                         rule_v + "\n" + " Total         1 file     7004   18092  38.7% " + std::string(11, ' ') +
                         "Jan  2  2020\n");

    // One v moves the name to its own line and adds the level, but leaves the time column in its
    // short form.
    r = zorv({"lv", arc});
    EXPECT_EQ(r.out, heading_lv + "\n" + rule_lv + "\nGPL-2\n" +                  //
                         system_owner + "  18092  38.7% Apr  4  2012 [2]\n" +    //
                         rule_lv + "\n" + " Total         1 file    18092  38.7% Jan  2  2020\n");

    // The v command with a further v shows the full time, for the members and for the archive
    // itself.
    r = zorv({"vv", arc});
    EXPECT_EQ(r.out, heading_vv + "\n" + rule_vv + "\nGPL-2\n" +                                   //
                         system_owner + "   7004   18092  38.7% -lh5- a33a 2012-04-04 12:44:26 [2]\n" +  //
                         rule_vv + "\n" + " Total         1 file     7004   18092  38.7% " + std::string(11, ' ') +
                         "2020-01-02 03:04:05\n");
}

// Directories have an original size of 0, for which no ratio can be taken, so asterisks fill the
// column. They still count in the number of files.
TEST_F(list_command, layouts_of_directory_samples_and_level_0) {
    REQUIRE_FIXTURES();
    std::string owner = blank12;
    run_result r = zorv({"l", fixture_copy("dirs-level2.lzh")});
    EXPECT_EQ(r.out, heading_l + "\n" + rule_l + "\n" +                                             //
                         "[Human68K] " + owner + "      0 ****** Apr  5  2012 subdir/\n" +         //
                         "[Human68K] " + owner + "      0 ****** Apr  5  2012 subdir/subdir2/\n" + //
                         "[Human68K] " + owner + "     12 100.0% Apr  4  2012 subdir/subdir2/HELLO.TXT\n" +
                         rule_l + "\n" + " Total         3 files      12 100.0% Jan  2  2020\n");

    r = zorv({"vv", fixture_copy("dirs-level3.lzh")});
    EXPECT_EQ(r.out, heading_vv + "\n" + rule_vv + "\n" +                                                  //
                         "subdir/\n[OS/2]     " + owner + "      0       0 ****** -lhd- 0000 2011-12-03 21:47:56 [3]\n" +
                         "subdir/subdir2/\n[OS/2]     " + owner +
                         "      0       0 ****** -lhd- 0000 2011-12-03 21:47:58 [3]\n" +
                         "subdir/subdir2/HELLO.TXT\n[OS/2]     " + owner +
                         "     14      14 100.0% -lh0- 3197 2011-12-03 21:38:50 [3]\n" +  //
                         rule_vv + "\n" + " Total         3 files      14      14 100.0% " + std::string(11, ' ') +
                         "2020-01-02 03:04:05\n");

    // MS-DOS local time, read with TZ=UTC.
    r = zorv({"v", fixture_copy("lh5-level0.lzh")});
    EXPECT_EQ(lines_of(r.out)[2], "[generic]  " + owner + "   7004   18092  38.7% -lh5- a33a Apr  4  2012 GPL-2");
}

// ---- columns of hand-made members --------------------------------------------

TEST_F(list_command, system_and_owner_columns) {
    // Each row becomes one member of a single archive, so line i + 2 of the listing belongs to row
    // i.
    struct row {
        unsigned char os_id;
        std::uint16_t mode;
        std::uint16_t uid, gid;
        const char* user;
        const char* group;
        const char* name;
        std::string columns;  // system and owner, 23 characters
        std::string end;      // the line's end after the time
    };
    // The set-user and set-group bits show as a small 's' even without the execute bit (rows d and
    // e). A user or group name takes the place of its number, each on its own, and is cut to 5
    // characters: "veryl/staff". For 'K' and 'X' the bits from 0x80 down to 0x01 are the letters
    // "dsewrewr", so 0x0D gives "----re-r". For the other systems the mode and ids are given but
    // must not show.
    const row rows[] = {
        {'U', 0100644, 501, 20, "", "", "a", "-rw-r--r--   501/20    ", " a"},
        {'U', 0104755, 0, 0, "", "", "b", "-rwsr-xr-x     0/0     ", " b"},
        {'U', 041777, 0, 0, "", "", "c/", "drwxrwxrwt     0/0     ", " c/"},
        {'U', 0104644, 0, 0, "", "", "d", "-rwsr--r--     0/0     ", " d"},
        {'U', 0102644, 0, 0, "", "", "e", "-rw-r-sr--     0/0     ", " e"},
        {'U', 0120777, 0, 0, "", "", "link|target", "lrwxrwxrwx     0/0     ", " link -> target"},
        {'U', 0100000, 65535, 65535, "verylongname", "staffers", "f", "---------- veryl/staff ", " f"},
        {'U', 0100600, 7, 8, "bob", "wh", "g", "-rw-------   bob/wh    ", " g"},
        {'U', 0101003, 0, 0, "", "", "h", "--------wt     0/0     ", " h"},
        {'K', 0x20, 12, 34, "", "", "k", "--e-----      12/34    ", " k"},
        {'X', 0xFF, 1, 2, "root", "", "x", "dsewrewr    root/2     ", " x"},
        {'X', 0x0D, 1, 2, "", "", "y", "----re-r       1/2     ", " y"},
        {0, 0100644, 501, 20, "", "", "n0", "[generic]  " + blank12, " n0"},
        {'2', 0100644, 0, 0, "", "", "n2", "[OS/2]     " + blank12, " n2"},
        {'3', 0100644, 0, 0, "", "", "n3", "[OS-386]   " + blank12, " n3"},
        {'9', 0100644, 0, 0, "", "", "n9", "[OS-9]     " + blank12, " n9"},
        {'C', 0100644, 0, 0, "", "", "nC", "[CP/M]     " + blank12, " nC"},
        {'F', 0100644, 0, 0, "", "", "nF", "[FLEX]     " + blank12, " nF"},
        {'H', 0100644, 0, 0, "", "", "nH", "[Human68K] " + blank12, " nH"},
        {'J', 0100644, 0, 0, "", "", "nJ", "[JAVA]     " + blank12, " nJ"},
        {'M', 0100644, 0, 0, "", "", "nM", "[MS-DOS]   " + blank12, " nM"},
        {'R', 0100644, 0, 0, "", "", "nR", "[Runser]   " + blank12, " nR"},
        {'T', 0100644, 0, 0, "", "", "nT", "[TownsOS]  " + blank12, " nT"},
        {'m', 0100644, 0, 0, "", "", "nm", "[Mac OS]   " + blank12, " nm"},
        {'A', 0100644, 0, 0, "", "", "nA", "[unknown]  " + blank12, " nA"},
        {'w', 0100644, 0, 0, "", "", "nw", "[unknown]  " + blank12, " nw"},
    };
    std::string bytes;
    for (const row& r : rows) {
        member m;
        m.name = r.name;
        m.os_id = r.os_id;
        m.mode = r.mode;
        m.uid = r.uid;
        m.gid = r.gid;
        m.user = r.user;
        m.group = r.group;
        // A name with a final '/' needs the directory method, which is what makes it a directory
        // and not an empty file.
        m.method = r.name[std::string(r.name).size() - 1] == '/' ? "-lhd-" : "-lh0-";
        bytes += level2(m);
    }
    write_archive("arc.lzh", bytes);
    run_result result = zorv({"l", "arc.lzh"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), std::size(rows) + 4);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        // Size 0, no time: the columns, then "      0 ****** ", 12 blanks.
        EXPECT_EQ(lines[i + 2], rows[i].columns + "      0 ****** " + blank12 + rows[i].end) << rows[i].name;
    }

    // With v a link's name line shows its target; the line ends in the level.
    result = zorv({"lv", "arc.lzh", "link"});
    EXPECT_EQ(lines_of(result.out)[2], "link -> target");
    EXPECT_EQ(lines_of(result.out)[3], "lrwxrwxrwx     0/0           0 ****** " + blank12 + " [2]");
}

// The packed bytes are filler and no real -lh5- data; the listing goes by the headers and must not
// try to decode them.
TEST_F(list_command, sizes_ratios_and_crcs) {
    member half;
    half.name = "half";
    half.method = "-lh5-";
    half.data = std::string(512, 'x');
    half.original = 1024;
    half.crc = 0x00AB;
    member empty;
    empty.name = "empty";
    member big;
    big.name = "big";
    big.method = "-lh5-";
    big.data = std::string(10, 'y');
    // Eight digits overflow the 7-character column. The line grows instead of cutting the number,
    // and 10 / 12345678 rounds to 0.0%.
    big.original = 12345678;
    big.crc = 0xBEEF;
    member old;
    old.name = "old";
    old.time = dos_time(2001, 2, 3, 4, 5, 6);
    old.method = "-lh5-";
    old.data = "zz";
    old.original = 3;
    // The level-0 member comes last to show that header levels may be mixed in one archive.
    write_archive("arc.lzh", level2(half) + level2(empty) + level2(big) + level0(old, false));

    run_result r = zorv({"v", "arc.lzh"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 8u);
    std::string owner = "    0/0     ";
    EXPECT_EQ(lines[2], "-rw-rw-rw- " + owner + "    512    1024  50.0% -lh5- 00ab " + blank12 + " half");
    EXPECT_EQ(lines[3], "-rw-rw-rw- " + owner + "      0       0 ****** -lh0- 0000 " + blank12 + " empty");
    EXPECT_EQ(lines[4], "-rw-rw-rw- " + owner + "     10 12345678   0.0% -lh5- beef " + blank12 + " big");
    // The oldest level-0 form has no CRC and no system identifier.
    EXPECT_EQ(lines[5], "[generic]  " + blank12 + "      2       3  66.7% -lh5- **** Feb  3  2001 old");
    // The sums are 512 + 0 + 10 + 2 = 524 and 1024 + 0 + 12345678 + 3 = 12346705. The ratio is
    // taken from the sums and is not a mean of the members' ratios.
    EXPECT_EQ(lines[7], " Total         4 files     524 12346705   0.0% " + std::string(11, ' ') + "Jan  2  2020");
}

TEST_F(list_command, time_column_and_the_six_month_rule) {
    struct row {
        const char* name;
        std::time_t time;
        bool time_of_day;
    };
    // The stamps are relative to the current month because the choice depends on the time of the
    // run. Five months back still shows the time of day and six months back shows the year; a
    // stamp in the future, even 13 months on, keeps the time of day.
    const row rows[] = {
        {"five-months-ago", day_in_month(-5), true},
        {"six-months-ago", day_in_month(-6), false},
        {"this-month", day_in_month(0), true},
        {"next-year", day_in_month(13), true},
        {"long-ago", utc(1999, 12, 31, 23, 59, 58), false},
    };
    std::string bytes;
    for (const row& r : rows) {
        member m;
        m.name = r.name;
        m.time = static_cast<std::uint32_t>(r.time);
        bytes += level2(m);
    }
    // A time of 0 stands for no time at all: the column is left blank and does not show 1970.
    member none;
    none.name = "no-time";
    bytes += level2(none);
    write_archive("arc.lzh", bytes, day_in_month(-1));

    run_result l = zorv({"l", "arc.lzh"});
    run_result vv = zorv({"vv", "arc.lzh"});
    std::vector<std::string> short_lines = lines_of(l.out);
    std::vector<std::string> long_lines = lines_of(vv.out);
    // There is one member more than rows, the one without a time, hence 5 and not 4 extra lines.
    ASSERT_EQ(short_lines.size(), std::size(rows) + 5);
    ASSERT_EQ(long_lines.size(), 2 * (std::size(rows) + 1) + 4);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const row& r = rows[i];
        // Both forms are 12 characters wide, "Mar  4 12:30" and "Mar  4  2023"; two blanks before
        // the year make up the difference.
        char expected[32];
        if (r.time_of_day)
            std::snprintf(expected, sizeof expected, "%s  4 12:30", month_name(r.time));
        else if (r.time == utc(1999, 12, 31, 23, 59, 58))
            std::snprintf(expected, sizeof expected, "Dec 31  1999");
        else
            std::snprintf(expected, sizeof expected, "%s  4  %d", month_name(r.time), year_of(r.time));
        EXPECT_EQ(short_lines[i + 2].substr(38), std::string(expected) + " " + r.name);

        std::tm tm{};
        gmtime_r(&r.time, &tm);
        char full[32];
        std::strftime(full, sizeof full, "%Y-%m-%d %H:%M:%S", &tm);
        // The cut takes the blank before the time, its 19 characters and the 4 of the level, 24 in
        // all.
        EXPECT_EQ(long_lines[3 + 2 * i].substr(56, 24), " " + std::string(full) + " [2]");
    }
    EXPECT_EQ(short_lines[std::size(rows) + 2].substr(38), blank12 + " no-time");
    EXPECT_EQ(long_lines[3 + 2 * std::size(rows)].substr(56), " " + blank19 + " [2]");
    // The archive's own time, from a month ago, shows the time of day.
    EXPECT_EQ(short_lines.back().substr(38), std::string(month_name(day_in_month(-1))) + "  4 12:30");
}

TEST_F(list_command, empty_archives_and_single_members) {
    // This file holds the end mark alone, one zero byte, unlike the file of no bytes below; both
    // must list as zero members with success.
    write_archive("empty.lzh", "");
    run_result r = zorv({"l", "empty.lzh"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, heading_l + "\n" + rule_l + "\n" + rule_l + "\n" + " Total         0 files       0 ****** Jan  2  2020\n");

    // A file with no bytes at all has no members either.
    write_file("nothing.lzh", "");
    set_time("nothing.lzh", utc(2020, 1, 2));
    r = zorv({"v", "nothing.lzh"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, heading_v + "\n" + rule_v + "\n" + rule_v + "\n" + " Total         0 files       0       0 ****** " +
                         std::string(11, ' ') + "Jan  2  2020\n");

    member one;
    one.name = "one";
    one.data = "1";
    write_archive("one.lzh", level2(one));
    r = zorv({"l", "one.lzh"});
    EXPECT_EQ(lines_of(r.out).back(), " Total         1 file        1 100.0% Jan  2  2020");
}

TEST_F(list_command, selection_by_pattern) {
    std::string bytes;
    for (const char* name : {"a.c", "src/a.c", "a.cc", "ab.c", "src/main.h"}) {
        member m;
        m.name = name;
        m.data = "data";
        bytes += level2(m);
    }
    write_archive("arc.lzh", bytes);
    struct row {
        std::vector<std::string> patterns;
        std::vector<std::string> listed;
    };
    // The '*' matches across '/', so "*.c" also takes "src/a.c", but a pattern has to match the
    // whole name: "src" alone selects nothing. Case matters. The names come out in archive order
    // whatever the order of the patterns, as the last row shows.
    const row rows[] = {
        {{}, {"a.c", "src/a.c", "a.cc", "ab.c", "src/main.h"}},
        {{"*"}, {"a.c", "src/a.c", "a.cc", "ab.c", "src/main.h"}},
        {{"*.c"}, {"a.c", "src/a.c", "ab.c"}},
        {{"?.c"}, {"a.c"}},
        {{"A.C"}, {}},
        {{"src"}, {}},
        {{"src/*", "a.cc"}, {"src/a.c", "a.cc", "src/main.h"}},
    };
    for (const row& r : rows) {
        std::vector<std::string> args = {"lq", "arc.lzh"};
        args.insert(args.end(), r.patterns.begin(), r.patterns.end());
        run_result result = zorv(args);
        std::vector<std::string> names;
        for (const std::string& line : lines_of(result.out))
            names.push_back(line.substr(51));
        EXPECT_EQ(names, r.listed) << (r.patterns.empty() ? "" : r.patterns[0]);
    }
    // The totals count only the members that were selected.
    run_result counted = zorv({"l", "arc.lzh", "*.h"});
    EXPECT_EQ(lines_of(counted.out).back(), " Total         1 file        4 100.0% Jan  2  2020");
}

// ---- where the archive comes from ---------------------------------------------

TEST_F(list_command, standard_input_is_read_and_its_data_skipped) {
    // Data in a pipe cannot be skipped by seeking, so it has to be read and dropped. If a wrong
    // number of bytes were dropped, the second header would not be found.
    member a;
    a.name = "first";
    a.data = std::string(70000, 'a');  // more than one read buffer
    member b;
    b.name = "second";
    b.data = "bb";
    std::string archive = level2(a) + level2(b) + '\0';

    run_options input;
    input.input = archive;
    run_result r = zorv({"l", "-"}, input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2].substr(51), "first");
    EXPECT_EQ(lines[3].substr(51), "second");
    // No file is named "-": the archive time is blank.
    EXPECT_EQ(lines[5], " Total         2 files   70002 100.0% " + blank12);

    // With a file named "-", its time is shown.
    write_file("-", "");
    set_time("-", utc(2020, 1, 2));
    r = zorv({"vv", "-"}, input);
    EXPECT_EQ(lines_of(r.out).back(),
              " Total         2 files   70002   70002 100.0% " + std::string(11, ' ') + "2020-01-02 00:00:00");
}

TEST_F(list_command, skipping_data_from_standard_input_stops_at_the_end_of_the_input) {
    member cut;
    cut.name = "cut";
    cut.data = std::string(1000, 'c');
    run_options input;
    // Takes 990 of the 1000 data bytes off the end, so the header is whole and 10 bytes of data
    // remain.
    input.input = level2(cut).substr(0, level2(cut).size() - 990);
    run_result r = zorv({"l", "-"}, input);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Error: The archive \"-\" ends inside the data of \"cut\"\n");
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2].substr(51), "cut");
    // The total counts the size the header gives, 1000, and not the 10 bytes that were there.
    EXPECT_EQ(lines[4], " Total         1 file     1000 100.0% " + blank12);
}

// A member whose data runs past the end of the archive file is listed and
// reported, and the listing ends there with the totals of what it listed:
// from a file, where its length tells, and from standard input, where the
// end is met while reading.
TEST_F(list_command, a_member_whose_data_runs_past_the_end_is_reported) {
    member first;
    first.name = "first";
    first.data = "whole";
    member cut;
    cut.name = "cut";
    cut.data = std::string(1000, 'c');
    member claims;
    claims.name = "claims";
    claims.data = "short";
    // The claimed size is far more than the bytes that follow, but not visible from the header
    // alone.
    claims.packed64 = 5000;
    struct row {
        const char* what;
        std::string bytes;
        const char* member;
    };
    // In the second row a sound member follows the false claim. Its bytes lie within the claimed
    // 5000, so they count as data and it must not be listed: the total stays at 2 files.
    const row rows[] = {
        {"cut short", level2(first) + level2(cut).substr(0, level2(cut).size() - 990), "cut"},
        {"a packed size past the end", level2(first) + level2(claims) + level2(first) + std::string(1, '\0'),
         "claims"},
    };
    for (const row& c : rows) {
        write_file("arc.lzh", c.bytes);
        for (const char* command : {"l", "v", "lq"}) {
            for (const char* name : {"arc.lzh", "-"}) {
                SCOPED_TRACE(std::string(c.what) + ", " + command + " " + name);
                run_options input;
                if (std::string(name) == "-")
                    input.input = c.bytes;
                run_result r = zorv({command, name}, input);
                EXPECT_EQ(r.signal, 0);
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, std::string("Zorv: Error: The archive \"") + name + "\" ends inside the data of \"" +
                                     c.member + "\"\n");
                std::vector<std::string> lines = lines_of(r.out);
                if (std::string(command) == "lq") {
                    EXPECT_EQ(lines.size(), 2u) << r.out;
                } else {
                    ASSERT_EQ(lines.size(), 6u) << r.out;
                    EXPECT_NE(lines[3].find(c.member), std::string::npos) << lines[3];
                    EXPECT_EQ(lines[5].substr(0, 22), " Total         2 files");
                }
            }
        }
    }
}

// Nothing may be printed to standard output, not even the heading, so the archive has to be opened
// before the listing starts.
TEST_F(list_command, missing_archive) {
    run_result r = zorv({"l", "missing.lzh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Zorv: Error: Cannot open archive \"missing.lzh\": No such file or directory\n");

    // Without a suffix both candidates are tried, the message names the first.
    r = zorv({"v", "missing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Error: Cannot open archive \"missing\": No such file or directory\n");
}

TEST_F(list_command, found_under_the_default_suffix) {
    member m;
    m.name = "x";
    write_archive("arc.lzh", level2(m));
    fs::create_directory(path("arc"));  // a directory is passed over
    run_result r = zorv({"l", "arc"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_of(r.out)[2].substr(51), "x");
    // The totals show the time of the file that was opened.
    EXPECT_EQ(lines_of(r.out).back(), " Total         1 file        0 ****** Jan  2  2020");
}

TEST_F(list_command, self_extracting_archive) {
    member m;
    m.name = "inside";
    m.data = "data";
    std::string program(1000, '\x90');
    // This looks like the method field of a header that starts two bytes earlier. The search must
    // reject it and go on to the real header right behind it.
    program += "-lh5-";  // a stray method outline in the program part
    std::string archive = program + level2(m) + '\0';
    // With these suffixes, in either case of letters, leading program bytes are expected and no
    // warning is given.
    for (const char* name : {"setup.exe", "SETUP.COM", "run.x"}) {
        write_file(name, archive);
        run_result r = zorv({"l", name});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.err, "") << name;
        std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 5u) << name;
        EXPECT_EQ(lines[2].substr(51), "inside");
    }
    // Without such a suffix the program bytes are skipped too, and said so.
    write_file("setup.bin", archive);
    run_result r = zorv({"l", "setup.bin"});
    EXPECT_EQ(r.status, 0);
    // The count is the 1000 filler bytes plus the 5 of the stray method text.
    EXPECT_EQ(r.err, "Zorv: Warning: 1005 bytes before the first header of \"setup.bin\" skipped\n");
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2].substr(51), "inside");
}

TEST_F(list_command, the_first_header_is_found_behind_other_bytes_whatever_the_name) {
    member inside;
    inside.name = "inside";
    inside.data = std::string(100000, 'i');  // its data runs on past the window
    // The CRC must be right here, as this test also extracts the member and expects success.
    inside.crc = bitwise_crc16(inside.data);
    const std::string archive = level2(inside) + '\0';
    struct row {
        const char* name;  // "-": standard input, from a pipe
        std::string prefix;
    };
    // The literal with leading zeros is given with its length, since it would otherwise end at the
    // first one. The last row begins with a zero byte, which would be the end mark if it stood
    // alone; with more bytes behind it the search must go on.
    const row rows[] = {
        {"game.tos", "\x60\x1a" + std::string(400, '\x4e')},
        {"game.run", std::string("\0\0\x03\xf3", 4) + std::string(700, '\0')},
        {"resource.1", "RES1" + std::string(100, '-')},
        {"-", std::string(1000, '\x90')},
        {"-", std::string(3, '\0') + "MZ"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(std::string(c.name) + " behind " + std::to_string(c.prefix.size()));
        run_options input;
        // Given in every case, but only read when the archive's name is "-".
        input.input = c.prefix + archive;
        if (std::string(c.name) != "-")
            write_file(c.name, c.prefix + archive);
        const std::string warning = "Zorv: Warning: " + std::to_string(c.prefix.size()) +
                                    " bytes before the first header of \"" + c.name + "\" skipped\n";
        run_result r = zorv({"l", c.name}, input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, warning);
        std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[2].substr(51), "inside");
        // Extraction reads the member's data on from the window.
        fs::remove_all(path("out"));
        fs::create_directory(path("out"));
        r = zorv({"xq", "-w=out", c.name}, input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, warning);
        EXPECT_TRUE(read_file("out/inside") == inside.data);
    }
}

TEST_F(list_command, a_file_without_a_header_is_not_an_archive) {
    const std::string zero_first = std::string(1, '\0') + "\x01\x02" + std::string(5000, '\x55');
    const std::string text = "notes, not an archive\n";
    // A zero byte first does not make an empty archive once anything follows it, even if that is
    // just another zero. A single byte other than zero is no archive either.
    for (const std::string& bytes : {zero_first, text, std::string("\0\0", 2), std::string("x")}) {
        for (const char* command : {"l", "v", "t", "x", "p"}) {
            for (const char* name : {"video.mp4", "-"}) {
                SCOPED_TRACE(std::string(command) + " " + name + " of " + std::to_string(bytes.size()) + " bytes");
                write_file("video.mp4", bytes);
                run_options input;
                input.input = bytes;
                run_result r = zorv({command, name}, input);
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, std::string("Zorv: Error: \"") + name + "\" is not an LZH archive\n");
                EXPECT_EQ(r.out, "");
                // None of the commands may write to a file they have refused.
                EXPECT_EQ(read_file("video.mp4"), bytes);
            }
        }
    }
    // No bytes, or the one byte 0: an empty archive, as ever.
    for (const std::string& bytes : {std::string(), std::string(1, '\0')}) {
        SCOPED_TRACE(bytes.size());
        write_file("empty.bin", bytes);
        run_result r = zorv({"l", "empty.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(lines_of(r.out)[3].substr(0, 38), " Total         0 files       0 ****** ");
    }
}

TEST_F(list_command, a_damaged_first_header_is_reported_and_not_passed_over) {
    member first;
    first.name = "first";
    first.data = "1";
    std::string damaged = level2(first);
    // Offset 20 is the level byte. The method and sizes before it stay intact, so the bytes still
    // resemble a header and count as a damaged one, not as foreign data to search through.
    damaged[20] = 5;  // an unknown level
    member second;
    second.name = "second";
    second.data = "2";
    const std::string archive = damaged + level2(second) + '\0';
    for (const char* name : {"plain.lzh", "-"}) {
        SCOPED_TRACE(name);
        write_file("plain.lzh", archive);
        run_options input;
        input.input = archive;
        run_result r = zorv({"l", name}, input);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Zorv: Error: read header (level 5) is unknown\n");
        // The second member is sound, but the listing must stop at the damaged header and not go
        // looking for the next one.
        EXPECT_EQ(r.out.find("second"), std::string::npos) << r.out;
    }
    // Behind a program the search passes over it, as it always did.
    write_file("setup.exe", archive);
    run_result r = zorv({"l", "setup.exe"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines_of(r.out)[2].substr(51), "second");
}

// The program bytes in front force a search, and the search must not dismiss a candidate on the
// low byte of its size alone. Since a level-2 size has two bytes, a low byte of 1 can belong to a
// header of 257 bytes.
TEST_F(list_command, a_level_2_header_whose_size_has_a_small_low_byte_is_found) {
    // A padded header of 257 bytes or more whose low size byte is below 24.
    member m;
    m.data = "data";
    std::string header;
    // With this member the header takes 41 bytes plus the name. A name of 215 characters makes
    // 256, which level2() pads to 257, low byte 1, and the loop stops there.
    for (std::size_t length = 200; length < 300 && header.empty(); ++length) {
        m.name = std::string(length, 'n');
        std::string bytes = level2(m);
        unsigned size = static_cast<unsigned char>(bytes[0]) | static_cast<unsigned char>(bytes[1]) << 8;
        if (size > 256 && (size & 0xFF) < 24)
            header = bytes;
    }
    ASSERT_FALSE(header.empty());
    write_file("setup.exe", std::string(500, '\x90') + header + '\0');
    run_result r = zorv({"l", "setup.exe"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines_of(r.out)[2].substr(51), m.name);
}

// ---- members beyond 4 GiB ----------------------------------------------------

TEST_F(list_command, a_member_beyond_4_gib_is_skipped_whole_by_seeking) {
    member huge;
    huge.name = "huge";
    // The 32-bit field of the header holds only the low part, 5. A reader that used it instead of
    // the 64-bit record would look for the next header 5 bytes on, among zeros.
    huge.packed64 = (std::uint64_t{1} << 32) + 5;
    huge.original = static_cast<std::int64_t>(*huge.packed64);
    member after;
    after.name = "after";
    after.data = "x";
    std::string head = level2(huge);
    std::string tail = level2(after) + '\0';
    {
        // Seeking past the end leaves a hole that reads as zeros, so on most file systems the file
        // takes little room on the disk. The stream is closed by the end of its scope, which
        // writes the tail out before zorv opens the file.
        std::ofstream out(path("big.lzh"), std::ios::binary);
        out << head;
        out.seekp(static_cast<std::streamoff>(head.size() + *huge.packed64));
        out << tail;
    }
    run_result r = zorv({"v", "big.lzh"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 6u);
    // Both sizes are 2^32 + 5 = 4294967301. Their 10 digits widen the columns, so the cut is 10 +
    // 1 + 10 + 1 + 6 = 28 characters.
    EXPECT_EQ(lines[2].substr(23, 28), "4294967301 4294967301 100.0%");
    EXPECT_EQ(lines[3].substr(lines[3].size() - 6), " after");
}

TEST_F(list_command, a_member_beyond_4_gib_is_skipped_whole_from_standard_input) {
    member huge;
    huge.name = "huge";
    huge.packed64 = (std::uint64_t{1} << 32) + 5;
    member after;
    after.name = "after";
    after.data = "x";

    process p({"lq", "-"}, run_options{});
    // The input is written from a second thread while this one waits for the run. It is made in
    // pieces, as a single string would need more than 4 GiB of memory.
    std::thread feeder([&] {
        p.write_input(level2(huge));
        std::string chunk(1 << 20, '\x55');
        std::uint64_t left = *huge.packed64;
        while (left > 0) {
            // The data comes to 4096 full pieces of 1 MiB and a last one of 5 bytes.
            std::size_t n = left < chunk.size() ? static_cast<std::size_t>(left) : chunk.size();
            p.write_input(n == chunk.size() ? chunk : chunk.substr(0, n));
            left -= n;
        }
        p.write_input(level2(after) + '\0');
        // Without this the reading side would not see the end of its input.
        p.close_input();
    });
    run_result r = p.wait();
    feeder.join();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(lines[1].size() - 6), " after");
}

TEST_F(list_command, totals_of_sizes_from_64_bit_records_wrap_without_failing) {
    member m;
    // Setting packed64, even to 0, is what brings in the 64-bit record; the original size would
    // not fit the 32-bit field.
    m.packed64 = 0;
    m.original = INT64_MAX;
    std::string bytes;
    for (const char* name : {"one", "two"}) {
        m.name = name;
        bytes += level2(m);
    }
    write_archive("arc.lzh", bytes);
    run_result r = zorv({"l", "arc.lzh"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2].substr(23, 26), "9223372036854775807   0.0%");
    // The total is shown unsigned, and so is its ratio taken: never "-0.0%".
    EXPECT_EQ(lines[5].substr(0, 51), " Total         2 files 18446744073709551614   0.0% ");
    r = zorv({"v", "arc.lzh"});
    EXPECT_EQ(r.status, 0);
    lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[5].substr(0, 59), " Total         2 files       0 18446744073709551614   0.0% ");
}

// ---- damaged archives --------------------------------------------------------

TEST_F(list_command, damaged_archives_report_and_keep_the_totals) {
    member good;
    good.name = "good";
    good.data = "1234";
    // A sound member stands before each damaged one, so the test can tell what was listed before
    // the error.
    std::string first = level2(good);

    member second;
    second.name = "second";
    std::string bad_checksum = level0(second, true);
    // Offset 1 is the level-0 checksum; one more than the right value can never match.
    bad_checksum[1] = static_cast<char>(bad_checksum[1] + 1);
    std::string unknown_level = level2(second);
    unknown_level[20] = 5;
    // The base part of 26 bytes is whole, but only 4 of the 5 bytes of the first extended header
    // follow it.
    std::string cut_extension = level2(second).substr(0, 30);
    std::string huge_extension = level2(second);
    // Offsets 24 and 25 hold the size of the first extended header, low byte first: 5000 is
    // 0x1388, stored as 0x88 and 0x13.
    huge_extension[24] = static_cast<char>(5000 & 0xFF);
    huge_extension[25] = static_cast<char>(5000 >> 8);
    // S + 2 - N = 23: the oldest level-0 form with one byte more.
    std::string r23 = level0(second, false);
    // The member has no data, so the added byte becomes part of the header. The size byte goes
    // from 26 to 27 and the checksum grows by the same byte, so that both are right and only the
    // form itself is unknown.
    r23 += 'z';
    r23[0] = static_cast<char>(r23.size() - 2);
    r23[1] = static_cast<char>(r23[1] + 'z');

    struct row {
        const char* what;
        std::string bytes;
        std::string error;
        bool totals;  // whether the listing ends with the totals
    };
    // The last two rows end the listing at once, without the second rule and the totals; after the
    // other errors both are still printed for the members read so far.
    const row rows[] = {
        {"cut after 10 header bytes", first + level2(second).substr(0, 10), "Invalid header (Tarnix file ?)", true},
        {"cut inside the base part", first + level2(second).substr(0, 23), "Invalid header (Tarnix file ?)", true},
        {"checksum", first + bad_checksum + '\0', "Checksum error (Tarnix file?)", true},
        {"unknown level", first + unknown_level + '\0', "read header (level 5) is unknown", true},
        {"extended header cut", first + cut_extension, "Invalid header (Zorv file ?)", true},
        {"extended header too large", first + huge_extension + '\0', "header size (5000) too large.", false},
        {"level 0 of an unknown form", first + r23 + '\0', "Unkonwn header (zorv file?)", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        write_file("bad.lzh", r.bytes);
        set_time("bad.lzh", utc(2020, 1, 2));
        run_options from_stdin;
        from_stdin.input = r.bytes;
        for (bool use_stdin : {false, true}) {
            run_result result = use_stdin ? zorv({"l", "-"}, from_stdin) : zorv({"l", "bad.lzh"});
            EXPECT_EQ(result.signal, 0);
            EXPECT_EQ(result.status, 1);
            // Looked for within the output and not compared whole, so that other messages beside
            // it do not fail the test.
            EXPECT_NE(result.err.find("Zorv: Error: " + r.error + "\n"), std::string::npos) << result.err;
            std::vector<std::string> lines = lines_of(result.out);
            ASSERT_GE(lines.size(), 3u);
            EXPECT_EQ(lines[2].substr(51), "good");
            if (r.totals) {
                ASSERT_EQ(lines.size(), 5u);
                EXPECT_EQ(lines[4].substr(0, 38), " Total         1 file        4 100.0% ");
            } else {
                EXPECT_EQ(lines.size(), 3u);
            }
        }
    }
}

// This only asks that each run ends by itself with status 0 or 1; what is printed is not checked.
// The header trace is turned on so that its code meets the damaged bytes as well.
TEST_F(list_command, no_cut_or_damaged_sample_crashes_or_hangs) {
    REQUIRE_FIXTURES();
    for (const char* sample : {"dirs-level2.lzh", "dirs-level3.lzh", "lh1-level1.lzh"}) {
        std::ifstream in(fixture_dir() / sample, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> variants;
        std::size_t limit = std::min<std::size_t>(bytes.size(), 300);
        // Cuts after 0, 3, 6 and so on up to 297 bytes, starting with an empty file and passing
        // through the header at many points.
        for (std::size_t n = 0; n < limit; n += 3)
            variants.push_back(bytes.substr(0, n));
        for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 120); i += 2) {
            std::string flipped = bytes;
            // The pattern inverts four bits, so the byte always changes. Every second offset of
            // the first 120 is tried, one change at a time, starting again from the whole sample.
            flipped[i] = static_cast<char>(flipped[i] ^ 0xA5);
            variants.push_back(flipped);
        }
        for (const std::string& v : variants) {
            write_file("damaged.lzh", v);
            run_result r = zorv({"vvv", "damaged.lzh"});
            // ASSERT ends the test at the first such variant, which is then still in damaged.lzh.
            ASSERT_EQ(r.signal, 0) << sample << " variant of " << v.size() << " bytes";
            ASSERT_TRUE(r.status == 0 || r.status == 1) << sample;
        }
    }
}

}  // namespace
}  // namespace zorv_test
