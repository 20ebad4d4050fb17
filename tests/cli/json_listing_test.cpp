// The listing for programs: l, v and t with --json, parsed back with a JSON
// parser; names with quotes, control characters, Shift_JIS and bytes that
// are no UTF-8; the outcomes of t; errors with their offsets.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/harness.h"
#include "cli/lzh_builder.h"
#include "support/bytes.h"

namespace zorv_test {
namespace {

using json = nlohmann::json;

// Base64 as RFC 4648 has it, to compare with the stored names.
std::string base64(const std::string& bytes) {
    // A digit's position in this string is its six-bit value, so the order must stay as it is.
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Takes whole groups of three bytes and leaves i at the first byte not encoded. The bound is
    // written as i + 2 because size() - 2 would wrap around for inputs shorter than two bytes.
    // "hello" gives one group here, "hel", as the values 26, 6, 21, 44 and so "aGVs"; the
    // remaining "lo" becomes "bG8=" below.
    for (; i + 2 < bytes.size(); i += 3) {
        // Each byte passes through unsigned char first: where char is signed, a byte such as 0x83
        // would become a negative int and its sign bits would overwrite the neighbouring bytes of
        // the group.
        auto v = static_cast<unsigned>(static_cast<unsigned char>(bytes[i]) << 16 |
                                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                       static_cast<unsigned char>(bytes[i + 2]));
        for (int shift : {18, 12, 6, 0})
            out += digits[(v >> shift) & 63];
    }
    // One byte left over fills 8 of 12 bits, hence two digits and two '='; two bytes fill 16 of
    // 18, hence three digits and one '='. With nothing left over, the empty string included,
    // neither branch runs.
    if (i + 1 == bytes.size()) {
        auto v = static_cast<unsigned>(static_cast<unsigned char>(bytes[i]) << 16);
        out += std::string{digits[(v >> 18) & 63], digits[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        auto v = static_cast<unsigned>(static_cast<unsigned char>(bytes[i]) << 16 |
                                       static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += std::string{digits[(v >> 18) & 63], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
    }
    return out;
}

// Formats the checksum of the data as the listing prints it: lower-case hexadecimal, padded with
// zeros to four digits, so that 0x2a would read "002a".
std::string crc_text(const std::string& data) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", zorv_test::bitwise_crc16(data));
    return text;
}

// Parses standard output as exactly one JSON document (the parser throws on
// anything else, invalid UTF-8 included).
json document(const run_result& r) {
    // After a failed parse doc stays null and the test goes on with it. Callers therefore assert
    // the size of an array before they index into it.
    json doc;
    EXPECT_NO_THROW(doc = json::parse(r.out)) << r.out;
    return doc;
}

// Adds nothing to cli_test; the derived class only gives these tests a suite name of their own.
class json_listing : public cli_test {};

// Holds characters that JSON must escape (quote, tab, newline) and the sequence ESC ]2; ... BEL,
// with which a program sets the title of a terminal window if it is printed raw.
const std::string hostile_name = "q\"uote\ttab\x1b]2;title\x07\nnew line.txt";
// The second byte of each pair lies in the ASCII range (0x65, 0x58 and 0x67 are e, X and g), so
// code that looks at single bytes would mistake them for letters.
const std::string sjis_name = "\x83\x65\x83\x58\x83\x67.txt";  // テスト.txt
// In Shift_JIS 0x81 starts a two-byte character, but a space cannot be its second byte; in UTF-8
// 0x81 is a continuation byte with nothing before it. The space also ends the hex escape, which
// would otherwise take in the b, a and d.
const std::string not_utf8_name = "\x81 bad.txt";               // no Shift_JIS either

// One member for each case of the listing. The test below refers to them by position, 0 to 5, and
// adds up their data lengths by hand, so a change of order or content here needs the same change
// there.
std::vector<lzh::member> sample_members() {
    // The mode is octal: a regular file (0100000) with permissions 640. It comes back as the
    // string "100640".
    lzh::member hostile = lzh::file("dir/" + hostile_name, "hello", 0100640);
    hostile.uid = 501;
    hostile.gid = 20;
    hostile.user = "alice";
    hostile.group = "staff";
    lzh::member old = lzh::file("OLD.TXT", "old data");
    old.level = 0;
    old.os_id = 'M';
    return {hostile, old, lzh::directory("sub/"), lzh::symlink("link", "target/file"),
            lzh::file(sjis_name, "kana"), lzh::file(not_utf8_name, "x")};
}

// Lists one archive holding all the sample members and compares the document field by field. The
// expected offsets and sizes come from the builder's own bytes, not from constants, so they follow
// a change in the headers it writes.
TEST_F(json_listing, every_field_of_every_kind_of_member) {
    std::vector<lzh::member> members = sample_members();
    std::string bytes = lzh::archive(members);
    write_file("arc.lzh", bytes);
    run_result r = zorv({"l", "--json", "arc.lzh"});
    // The name that is neither Shift_JIS nor UTF-8 is an error, as without
    // --json.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Zorv: Error: iconv() failure"), std::string::npos) << r.err;
    json doc = document(r);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["format_version"], 1);
    EXPECT_EQ(doc["archive"], "arc.lzh");
    EXPECT_EQ(doc["unmatched"], json::array());
    // The document repeats the exit status of the process, so a reader of the JSON alone also
    // learns that the run had an error.
    EXPECT_EQ(doc["status"], 1);
    // Plain printable ASCII: JSON's escapes stand for the controls, the
    // Shift_JIS name's characters and the replacement character.
    for (unsigned char c : r.out)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << static_cast<int>(c);
    ASSERT_EQ(doc["members"].size(), members.size());

    // Members lie one after another with no gap, so each header starts at the sum of the lengths
    // of all members before it. offsets[0] is 0.
    std::int64_t offset = 0;
    std::vector<std::int64_t> offsets;
    for (const lzh::member& m : members) {
        offsets.push_back(offset);
        offset += static_cast<std::int64_t>(lzh::member_bytes(m).size());
    }
    // A member's bytes are its header followed by its data, so what remains after taking off the
    // data length is the size of the whole header.
    auto header_size = [&](std::size_t i) {
        return static_cast<std::int64_t>(lzh::member_bytes(members[i]).size() - members[i].data.size());
    };

    const json& hostile = doc["members"][0];
    EXPECT_EQ(hostile["name"], "dir/" + hostile_name);
    // The header stores 0xFF as the directory separator. name shows it as '/', while name_bytes
    // keeps the stored byte.
    EXPECT_EQ(hostile["name_bytes"], base64("dir\xff" + hostile_name));
    EXPECT_EQ(hostile["encoding"], "sjis");
    EXPECT_EQ(hostile["kind"], "file");
    EXPECT_TRUE(hostile["link_target"].is_null());
    EXPECT_EQ(hostile["method"], "-lh0-");
    EXPECT_EQ(hostile["header_level"], 2);
    EXPECT_EQ(hostile["header_offset"], 0);
    EXPECT_EQ(hostile["header_size"], header_size(0));
    // The data begins right after the header. This header starts at offset 0, so its size and the
    // data offset are the same number; the second member below shows them apart.
    EXPECT_EQ(hostile["data_offset"], header_size(0));
    EXPECT_EQ(hostile["packed_size"], 5);
    EXPECT_EQ(hostile["original_size"], 5);
    EXPECT_EQ(hostile["crc"], crc_text("hello"));
    // This is the Unix time 1000000000. The level 0 member further down shows the same date and
    // time, but without the Z.
    EXPECT_EQ(hostile["modified"], "2001-09-09T01:46:40Z");
    EXPECT_EQ(hostile["modified_is_local"], false);
    // A char turns into a JSON number, so the document must hold the code of the letter, 85 here,
    // and not the string "U".
    EXPECT_EQ(hostile["os_id"], 'U');
    EXPECT_EQ(hostile["os"], "UNIX");
    EXPECT_EQ(hostile["unix_mode"], "100640");
    EXPECT_EQ(hostile["uid"], 501);
    EXPECT_EQ(hostile["gid"], 20);
    EXPECT_EQ(hostile["user"], "alice");
    EXPECT_EQ(hostile["group"], "staff");
    EXPECT_EQ(hostile["dos_attribute"], 0x20);
    // The record types are listed in decimal: 80 to 83 are 0x50 to 0x53. name_record and
    // directory_record below name the entries of this list that gave the name and the directory, 1
    // and 2.
    EXPECT_EQ(hostile["extended_headers"], json::parse("[0, 1, 2, 80, 81, 82, 83]"));
    EXPECT_EQ(hostile["name_record"], 1);
    EXPECT_EQ(hostile["directory_record"], 2);
    EXPECT_TRUE(hostile["comment"].is_null());
    // The outcome appears for t, x and e but not for l. The key is looked up with contains()
    // because operator[] on a const json is undefined for a key that is absent.
    EXPECT_FALSE(hostile.contains("outcome"));

    // Level 0 of MS-DOS: local time as stored, without a zone.
    const json& old = doc["members"][1];
    EXPECT_EQ(old["name"], "OLD.TXT");
    EXPECT_EQ(old["header_level"], 0);
    EXPECT_EQ(old["header_offset"], offsets[1]);
    EXPECT_EQ(old["data_offset"], offsets[1] + header_size(1));
    EXPECT_EQ(old["modified"], "2001-09-09T01:46:40");
    EXPECT_EQ(old["modified_is_local"], true);
    EXPECT_EQ(old["os_id"], 'M');
    EXPECT_EQ(old["os"], "MS-DOS");
    EXPECT_EQ(old["unix_mode"], "100666");
    EXPECT_TRUE(old["user"].is_null());
    EXPECT_EQ(old["extended_headers"], json::array());
    // With no extended headers there is no record that could have given the name, so both fields
    // are null and not 0, which is itself a record type.
    EXPECT_TRUE(old["name_record"].is_null());
    EXPECT_TRUE(old["directory_record"].is_null());

    EXPECT_EQ(doc["members"][2]["kind"], "directory");
    EXPECT_EQ(doc["members"][2]["name"], "sub/");
    EXPECT_EQ(doc["members"][3]["kind"], "symlink");
    EXPECT_EQ(doc["members"][3]["name"], "link");
    EXPECT_EQ(doc["members"][3]["link_target"], "target/file");
    // A symbolic link is stored as "name|target" in a single field, with 0xFF again for '/'. The
    // literal is split after \xff because the f of "file" would otherwise be read as a further hex
    // digit.
    EXPECT_EQ(doc["members"][3]["name_bytes"], base64("link|target\xff" "file"));

    EXPECT_EQ(doc["members"][4]["name"], "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88.txt");  // テスト.txt
    EXPECT_EQ(doc["members"][4]["name_bytes"], base64(sjis_name));
    EXPECT_EQ(doc["members"][4]["encoding"], "sjis");
    // Bytes that are no UTF-8 are replaced in the name, kept in its bytes;
    // the name was not converted from any encoding.
    EXPECT_EQ(doc["members"][5]["name"], "\xef\xbf\xbd bad.txt");
    EXPECT_EQ(doc["members"][5]["name_bytes"], base64(not_utf8_name));
    EXPECT_TRUE(doc["members"][5]["encoding"].is_null());
    for (const json& m : doc["members"])
        EXPECT_TRUE(m["code_page"].is_null());

    EXPECT_EQ(doc["totals"]["members"], members.size());
    // The data lengths in member order: "hello", "old data", the directory, the link, "kana" and
    // "x", 18 bytes in all. Both totals agree because each member is stored uncompressed.
    EXPECT_EQ(doc["totals"]["packed_size"], 5 + 8 + 0 + 0 + 4 + 1);
    EXPECT_EQ(doc["totals"]["original_size"], 5 + 8 + 0 + 0 + 4 + 1);
    ASSERT_EQ(doc["errors"].size(), 1u);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // message begins with this text. What follows it is left open.
    EXPECT_EQ(doc["errors"][0]["message"].get<std::string>().rfind("iconv() failure", 0), 0u);
    // The error points at the header of the member whose name could not be converted.
    EXPECT_EQ(doc["errors"][0]["offset"], offsets[5]);

    // The same document from standard input but for the archive's name, and
    // from v.
    run_options from_input;
    from_input.input = bytes;
    run_result piped = zorv({"l", "--json", "-"}, from_input);
    json from_pipe = document(piped);
    EXPECT_EQ(from_pipe["archive"], "-");
    from_pipe["archive"] = "arc.lzh";
    EXPECT_EQ(from_pipe, doc);
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(document(zorv({"v", "--json", "arc.lzh"})), doc);
}

// Nothing but the document on standard output: no heading, header trace,
// progress line or match trace. Patterns select members as without --json.
TEST_F(json_listing, standard_output_holds_the_document_alone) {
    write_file("arc.lzh", lzh::archive({lzh::file("a.txt", "aaaa"), lzh::file("b.txt", "bbbb")}));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"vvv", "--json", "arc.lzh"}, {"t", "--json", "arc.lzh"},
          {"tv", "--json", "--debug=dumplzss", "arc.lzh"}, {"l", "--json", "arc.lzh", "b*"}}) {
        run_result r = zorv(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
        json doc = document(r);
        ASSERT_FALSE(doc["members"].empty()) << args[0];
        // b.txt comes last in the full archive and is also the only match of "b*", so one check
        // serves all the rows.
        EXPECT_EQ(doc["members"].back()["name"], "b.txt") << args[0];
        EXPECT_EQ(doc["errors"], json::array()) << args[0];
        EXPECT_EQ(r.out.back(), '\n');
    }
    // The loop above looks only at the last member and would not notice a.txt; the count shows
    // that the pattern left it out.
    EXPECT_EQ(document(zorv({"l", "--json", "arc.lzh", "b*"}))["members"].size(), 1u);
}

// t names the outcome of each member. A table that cannot be decoded ends
// the run as without --json, and the document is still whole.
TEST_F(json_listing, outcomes_of_the_test) {
    lzh::member bad_crc = lzh::file("bad-crc.txt", "some data");
    bad_crc.crc = 0x1234;
    lzh::member unknown = lzh::file("unknown.bin", "xxxx");
    unknown.method = "-lh9-";
    // With every bit set, the data does not form a valid -lh5- code table. Unlike a CRC error or
    // an unknown method, this stops the whole run.
    lzh::member bad_table = lzh::file("table.bin", std::string(100, '\xff'));
    bad_table.method = "-lh5-";
    bad_table.original_size = 100;
    std::vector<lzh::member> members = {lzh::file("good.txt", "good"), bad_crc, unknown, lzh::directory("d/"),
                                        bad_table, lzh::file("never.txt", "not reached")};
    write_file("arc.lzh", lzh::archive(members));
    // The expected offset of each header, again the running sum of the member lengths.
    std::int64_t offset = 0;
    std::vector<std::int64_t> offsets;
    for (const lzh::member& m : members) {
        offsets.push_back(offset);
        offset += static_cast<std::int64_t>(lzh::member_bytes(m).size());
    }

    // The run without --json is the reference: the exit status and, at the end, standard error
    // must be the same with it.
    run_result plain = zorv({"t", "arc.lzh"});
    run_result r = zorv({"t", "--json", "arc.lzh"});
    EXPECT_EQ(r.status, plain.status);
    EXPECT_EQ(r.status, 1);
    json doc = document(r);
    std::vector<std::string> outcomes;
    for (const json& m : doc["members"])
        outcomes.push_back(m["name"].get<std::string>() + " " + m["outcome"].get<std::string>());
    // Five entries for six members: the member with the bad table is still reported, but never.txt
    // after it is not reached.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"good.txt ok", "bad-crc.txt crc_error", "unknown.bin unknown_method",
                                                  "d/ ok", "table.bin bad_table"}));
    EXPECT_EQ(doc["totals"]["members"], 5);
    // Each message goes with the index of the member it concerns, which serves to look up both the
    // offset and the name. They stand in the order in which the run meets them.
    const std::pair<std::string, std::size_t> expected_errors[] = {
        {"CRC error: \"bad-crc.txt\"", 1},
        {"Unknown method \"-lh9-\"; \"unknown.bin\" will be skipped ...", 2},
        {"Bad table (case a)", 4},
    };
    ASSERT_EQ(doc["errors"].size(), std::size(expected_errors));
    for (std::size_t i = 0; i < std::size(expected_errors); ++i) {
        const auto& [message, member] = expected_errors[i];
        EXPECT_EQ(doc["errors"][i]["message"], message);
        EXPECT_EQ(doc["errors"][i]["offset"], offsets[member]);
        EXPECT_EQ(doc["errors"][i]["member"], members[member].name);
    }
    EXPECT_EQ(r.err, plain.err);

    // A header error: the walk stops there, as the listing does.
    std::string damaged = lzh::member_bytes(lzh::file("first.txt", "1")) + lzh::archive({lzh::file("second.txt", "2")});
    // The length of the first member is also the offset of the second header. It locates the byte
    // to damage and is the offset that the error must report.
    std::size_t second = lzh::member_bytes(lzh::file("first.txt", "1")).size();
    damaged[second] = static_cast<char>(damaged[second] + 2);  // the second header's size: two spare bytes
    write_file("damaged.lzh", damaged);
    for (const char* command : {"l", "t"}) {
        run_result d = zorv({command, "--json", "damaged.lzh"});
        EXPECT_EQ(d.status, 1) << command;
        json ddoc = document(d);
        ASSERT_EQ(ddoc["errors"].size(), 1u) << command << d.out;
        EXPECT_EQ(ddoc["errors"][0]["message"], "Invalid header size (padding: 2)") << command;
        EXPECT_EQ(ddoc["errors"][0]["offset"], second) << command;
        // The member read before the damaged header stays in the document.
        EXPECT_EQ(ddoc["members"].size(), 1u) << command;
        // No member could be read from the damaged header, so the error has an offset but names
        // none.
        EXPECT_TRUE(ddoc["errors"][0]["member"].is_null()) << command;
    }
}

// x and e: each member's outcome, the path it goes to and the first error
// met, the names that selected nothing and the run's status. No question
// is asked, also on a terminal: an existing file is kept unless f is given.
TEST_F(json_listing, outcomes_of_the_extraction) {
    lzh::member bad_crc = lzh::file("bad-crc.txt", "some data");
    bad_crc.crc = 0x1234;
    lzh::member unknown = lzh::file("unknown.bin", "xxxx");
    unknown.method = "-lh9-";
    // The outcomes in the rows below follow this order. The mode 0010644 marks "pipe" as a FIFO, a
    // type that is extracted only when f is given.
    const std::vector<lzh::member> members = {
        lzh::file("new.txt", "new"), lzh::file("old.txt", "new old"), lzh::directory("dir/"),
        lzh::symlink("link", "new.txt"), bad_crc, unknown, lzh::file("pipe", "fifo", 0010644),
        lzh::file("in_the_way", "w")};
    write_file("arc.lzh", lzh::archive(members));
    struct row {
        std::vector<std::string> args;
        std::vector<std::string> outcomes;  // of the members in order
    };
    // "*" selects all members and "Typo.txt" none, which fills "unmatched". With f the old file is
    // replaced and the FIFO member extracted, but a directory in the way still stops its member.
    // With n nothing is written: problems of the method, type or target are still found, while the
    // wrong CRC is not.
    const row rows[] = {
        {{"x", "--json", "-w", "out", "arc.lzh", "*", "Typo.txt"},
         {"extracted", "skipped_existing", "extracted", "extracted", "crc_error", "unknown_method", "unknown_type",
          "not_a_file"}},
        {{"ef", "--json", "-w", "out", "arc.lzh", "*", "Typo.txt"},
         {"extracted", "extracted", "extracted", "extracted", "crc_error", "unknown_method", "extracted",
          "not_a_file"}},
        {{"xn", "--json", "-w", "out", "arc.lzh", "*", "Typo.txt"},
         {"not_extracted", "not_extracted", "not_extracted", "not_extracted", "not_extracted", "unknown_method",
          "unknown_type", "not_a_file"}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.args[0]);
        // Every row starts from the same state: one existing file and one directory with the name
        // of a member. Without the removal, files extracted by one row would count as existing in
        // the next.
        std::filesystem::remove_all(path("out"));
        write_file("out/old.txt", "kept");
        std::filesystem::create_directories(path("out/in_the_way"));
        run_options on_terminal;
        // On a terminal the program could ask whether to overwrite old.txt. The search for
        // "OverWrite" below shows that it does not.
        on_terminal.terminal = true;
        run_result r = zorv(c.args, on_terminal);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find("OverWrite"), std::string::npos) << r.err;
        json doc = document(r);
        EXPECT_EQ(doc["format_version"], 1);
        EXPECT_EQ(doc["status"], 1);
        EXPECT_EQ(doc["unmatched"], json::parse(R"(["Typo.txt"])"));
        ASSERT_EQ(doc["members"].size(), members.size()) << r.out;
        for (std::size_t i = 0; i < members.size(); ++i) {
            const json& m = doc["members"][i];
            EXPECT_EQ(m["name"], members[i].name);
            EXPECT_EQ(m["path"], "out/" + members[i].name);
            EXPECT_EQ(m["outcome"], c.outcomes[i]) << members[i].name;
            // The reason is the first error met for the member.
            bool erred = c.outcomes[i] == "crc_error" || c.outcomes[i] == "unknown_method" ||
                         c.outcomes[i] == "unknown_type" || c.outcomes[i] == "not_a_file";
            // Files skipped because they exist and files not extracted because of n are no errors,
            // so they carry no reason.
            EXPECT_EQ(m["reason"].is_string(), erred) << members[i].name;
        }
        // With n the data is not checked, so only the other two rows have this error. The message
        // names the path written to, where t names just the member.
        if (c.args[0] != "xn") {
            EXPECT_EQ(doc["members"][4]["reason"], "CRC error: \"out/bad-crc.txt\"");
        }
        EXPECT_EQ(doc["members"][7]["reason"], "\"out/in_the_way\" already exists (not a file)");
        // Only "ef" carries f, so only there does the content from the archive replace "kept".
        EXPECT_EQ(read_file("out/old.txt"), c.args[0] == "ef" ? "new old" : "kept");
        EXPECT_EQ(exists("out/new.txt"), c.args[0] != "xn");
        EXPECT_EQ(exists("out/bad-crc.txt"), c.args[0] != "xn");  // kept, CRC error or not
    }

    // A path that leads out of the target ends the run: the member says
    // why, and the document is whole.
    write_file("escape.lzh", lzh::archive({lzh::file("a.txt", "a"), lzh::file("../b.txt", "b"), lzh::file("c", "c")}));
    run_result r = zorv({"x", "--json", "-w", "out", "escape.lzh"});
    EXPECT_EQ(r.status, 1);
    json doc = document(r);
    // The member with the bad path is the last one listed; "c" after it is never reached.
    ASSERT_EQ(doc["members"].size(), 2u) << r.out;
    EXPECT_EQ(doc["members"][0]["outcome"], "extracted");
    EXPECT_EQ(doc["members"][1]["outcome"], "unsafe_path");
    EXPECT_EQ(doc["members"][1]["reason"], "Possible directory traversal hack attempt in ../b.txt");
    EXPECT_EQ(doc["status"], 1);
    // "../b.txt" taken from "out" would land directly in the test's directory, so that is where
    // the file must be absent.
    EXPECT_FALSE(exists("b.txt"));
}

// The code page record of a Windows archiver's sample archive.
TEST_F(json_listing, the_code_page_record) {
    // Must stand in the test body itself, since the macro skips by returning from the function it
    // is used in.
    REQUIRE_FIXTURES();
    run_result r = zorv({"l", "--json", (fixture_dir() / "lhx-level2.lzh").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    json doc = document(r);
    ASSERT_EQ(doc["members"].size(), 1u);
    EXPECT_EQ(doc["members"][0]["code_page"], 1252);
    EXPECT_EQ(doc["members"][0]["extended_headers"], json::parse("[0, 1, 65, 70]"));
    EXPECT_EQ(doc["members"][0]["os"], "MS-DOS");
}

// A UTF-16 name gives the name and says so; one that is not well formed
// leaves the code-page name, with a warning; an Amiga note is the comment,
// and the Amiga system is named.
TEST_F(json_listing, names_and_notes_that_other_archivers_store) {
    write_file("arc.lzh", lzh::archive(lzh::other_archivers_members()));
    run_result r = zorv({"l", "--json", "arc.lzh"});
    // A malformed UTF-16 name is only a warning and leaves the status at 0, unlike the failed
    // conversion in the first test, which makes it 1.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Zorv: Warning: the UTF-16 file name of \"a_b.txt\" is not well formed; it is not used\n");
    json doc = document(r);
    ASSERT_EQ(doc["members"].size(), 4u);
    const json& alone = doc["members"][0];
    EXPECT_EQ(alone["name"], "\u65e5\u672c.txt");
    EXPECT_EQ(alone["name_record"], 0x44);
    EXPECT_EQ(alone["encoding"], "utf16le");
    // This member has no name besides the UTF-16 one, so there are no bytes to show. The next one
    // also stores "__.txt", which is kept in name_bytes although the UTF-16 name is the one in
    // use.
    EXPECT_EQ(alone["name_bytes"], "");
    EXPECT_EQ(doc["members"][1]["name"], "\u8a9e\u5f59.txt");
    EXPECT_EQ(doc["members"][1]["name_record"], 0x44);
    EXPECT_EQ(doc["members"][1]["name_bytes"], base64("__.txt"));
    // The malformed UTF-16 name is dropped, so name, record and encoding are all those of the
    // code-page name.
    EXPECT_EQ(doc["members"][2]["name"], "a_b.txt");
    EXPECT_EQ(doc["members"][2]["name_record"], 1);
    EXPECT_EQ(doc["members"][2]["encoding"], "sjis");
    const json& noted = doc["members"][3];
    EXPECT_EQ(noted["name"], "noted.txt");
    EXPECT_EQ(noted["name_bytes"], base64("noted.txt"));
    EXPECT_EQ(noted["comment"], "an Amiga note");
    EXPECT_EQ(noted["os_id"], 'A');
    EXPECT_EQ(noted["os"], "Amiga");
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(doc["members"][i]["comment"].is_null()) << i;
}

// Bytes before the first header (a program part) count in the offsets, in a
// file and on standard input alike.
TEST_F(json_listing, offsets_count_the_bytes_before_the_first_header) {
    std::string archive = lzh::archive({lzh::file("a.txt", "aaaa"), lzh::file("b.txt", "bb")});
    // A run of one letter contains nothing that could be taken for a member header, so the search
    // must pass over all 300 bytes.
    std::string program(300, 'P');
    write_file("prog.exe", program + archive);
    run_options piped;
    piped.input = program + archive;
    std::size_t second = program.size() + lzh::member_bytes(lzh::file("a.txt", "aaaa")).size();
    // Both runs finish before the loop starts, and the same offsets are expected of both. Standard
    // input is a stream, so there the skipped bytes have to be counted as they are read.
    for (const run_result& r : {zorv({"l", "--json", "prog.exe"}), zorv({"l", "--json", "-"}, piped)}) {
        json doc = document(r);
        ASSERT_EQ(doc["members"].size(), 2u) << r.err;
        EXPECT_EQ(doc["members"][0]["header_offset"], program.size());
        EXPECT_EQ(doc["members"][1]["header_offset"], second);
    }
}

TEST_F(json_listing, an_archive_that_cannot_be_opened_still_gives_a_document) {
    run_result r = zorv({"l", "--json", "missing.lzh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Error: Cannot open archive \"missing.lzh\": No such file or directory\n");
    json doc = document(r);
    EXPECT_EQ(doc["members"], json::array());
    EXPECT_EQ(doc["totals"]["members"], 0);
    ASSERT_EQ(doc["errors"].size(), 1u);
    // The message is the one on standard error without the "Zorv: Error: " prefix and the final
    // newline.
    EXPECT_EQ(doc["errors"][0]["message"], "Cannot open archive \"missing.lzh\": No such file or directory");
    // No byte of an archive was read, so the offset is null; 0 would point at a first header.
    EXPECT_TRUE(doc["errors"][0]["offset"].is_null());
}

TEST_F(json_listing, only_for_the_reading_commands) {
    write_file("a.txt", "a");
    struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"p", "--json", "arc.lzh"}, "Zorv: Error: --json works only with the commands l, v, t, x and e\n"},
        {{"a", "--json", "arc.lzh", "a.txt"}, "Zorv: Error: --json works only with the commands l, v, t, x and e\n"},
        {{"d", "--json", "arc.lzh", "a.txt"}, "Zorv: Error: --json works only with the commands l, v, t, x and e\n"},
        {{"a", "--scan", "arc.lzh", "a.txt"}, "Zorv: Error: --scan works only with the commands l, v, t, x, e and p\n"},
        {{"d", "--scan", "arc.lzh", "a.txt"}, "Zorv: Error: --scan works only with the commands l, v, t, x, e and p\n"},
    };
    // A wrong combination of options gives status 2, where a failed run gives 1. Only the start of
    // standard error is compared, so more text may follow. arc.lzh never exists here: p must
    // refuse the option before it misses the archive, and a must refuse before it creates one.
    for (const auto& c : cases) {
        run_result r = zorv(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.err.substr(0, c.message.size()), c.message) << c.args[0];
        EXPECT_FALSE(exists("arc.lzh"));
    }
}

}  // namespace
}  // namespace zorv_test
