// --scan: archives found anywhere inside another file (and standard input),
// amid random bytes, one of them damaged; each listed, tested, printed or
// extracted into a directory of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/harness.h"
#include "cli/lzh_builder.h"
#include "support/manifest.h"

namespace zorv_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// The lines of l, v and t that name an archive ("NAME@OFFSET:").
std::vector<std::string> headings(const std::string& out, const std::string& name) {
    std::vector<std::string> found;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(name + "@", 0) == 0 && line.back() == ':')
            found.push_back(line);
    return found;
}

class scan : public cli_test {
protected:
    // fw.bin: random bytes, archive A (level 2), random bytes, archive B
    // (level 0) whose second member's data does not decode, random bytes,
    // archive C (level 1, compressed by zorv itself), random bytes.
    void SetUp() override {
        cli_test::SetUp();
        std::string a = lzh::archive({lzh::file("a1.txt", "first archive\n"), lzh::directory("dir/"),
                                      lzh::file("dir/a2.txt", "second file\n")});
        lzh::member broken = lzh::file("B2.BIN", std::string(100, '\xff'));
        broken.method = "-lh5-";
        broken.original_size = 100;
        std::vector<lzh::member> b_members = {lzh::file("B1.TXT", "one\n"), broken, lzh::file("B3.TXT", "three\n")};
        for (lzh::member& m : b_members) {
            m.level = 0;
            m.os_id = 'M';
        }
        std::string b = lzh::archive(b_members);
        std::string text;
        for (int i = 0; i < 400; ++i)
            text += "line " + std::to_string(i) + " of the third archive\n";
        write_file("c.txt", text);
        run_result made = zorv({"a1q", "c.lzh", "c.txt"});
        ASSERT_EQ(made.status, 0) << made.err;
        std::string c = read_file("c.lzh");
        fs::remove(path("c.lzh"));
        fs::remove(path("c.txt"));
        c_text = text;

        std::string file = random_bytes(3000, 1);
        offset_a = file.size();
        file += a;
        end_a = file.size();
        file += random_bytes(2000, 2);
        offset_b = file.size();
        file += b;
        end_b = file.size();
        file += random_bytes(1500, 3);
        offset_c = file.size();
        file += c;
        end_c = file.size();
        file += random_bytes(777, 4);
        bytes = file;
        write_file("fw.bin", file);
    }

    std::string at(std::size_t offset, const std::string& name = "fw.bin") const {
        return name + "@" + std::to_string(offset);
    }

    std::string bytes, c_text;
    std::size_t offset_a = 0, offset_b = 0, offset_c = 0;
    std::size_t end_a = 0, end_b = 0, end_c = 0;  // after each end mark
};

TEST_F(scan, lists_every_archive_under_its_offset) {
    run_result r = zorv({"l", "--scan", "fw.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(headings(r.out, "fw.bin"),
              (std::vector<std::string>{at(offset_a) + ":", at(offset_b) + ":", at(offset_c) + ":"}));
    // A blank line before every heading but the first, then a whole listing.
    EXPECT_EQ(r.out.rfind(at(offset_a) + ":\nPERMISSION", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n\n" + at(offset_b) + ":\nPERMISSION"), std::string::npos) << r.out;
    for (const char* name : {" a1.txt\n", " dir/a2.txt\n", " B1.TXT\n", " B2.BIN\n", " B3.TXT\n", " c.txt\n"})
        EXPECT_NE(r.out.find(name), std::string::npos) << name;

    // From standard input: the same, under the name "stdin".
    run_options piped;
    piped.input = bytes;
    run_result p = zorv({"l", "--scan", "-"}, piped);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(headings(p.out, "stdin"),
              (std::vector<std::string>{at(offset_a, "stdin") + ":", at(offset_b, "stdin") + ":",
                                        at(offset_c, "stdin") + ":"}));

    // The JSON listing has one entry per archive, offsets counted from the
    // start of the file.
    run_result j = zorv({"v", "--scan", "--json", "fw.bin"});
    EXPECT_EQ(j.status, 0);
    json doc = json::parse(j.out);
    ASSERT_EQ(doc["archives"].size(), 3u);
    const std::size_t offsets[] = {offset_a, offset_b, offset_c};
    const std::size_t counts[] = {3, 3, 1};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(doc["archives"][i]["offset"], offsets[i]);
        ASSERT_EQ(doc["archives"][i]["members"].size(), counts[i]);
        EXPECT_EQ(doc["archives"][i]["members"][0]["header_offset"], offsets[i]);
        EXPECT_EQ(doc["archives"][i]["totals"]["members"], counts[i]);
    }
    EXPECT_EQ(doc["archives"][2]["members"][0]["header_level"], 1);
    EXPECT_EQ(doc["errors"], json::array());
}

// The member whose data does not decode is reported and skipped; the scan
// goes on with the rest of its archive and with the next archives.
TEST_F(scan, a_member_that_does_not_decode_is_skipped) {
    run_result t = zorv({"t", "--scan", "fw.bin"});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, "Zorv: Error: Bad table (case a)\n"
                     "Zorv: Error: Skipped \"B2.BIN\": its data does not decode\n");
    for (const char* tested : {"a1.txt\t- Tested", "dir/a2.txt\t- Tested", "B1.TXT\t- Tested", "B3.TXT\t- Tested",
                               "c.txt\t- Tested"})
        EXPECT_NE(t.out.find(tested), std::string::npos) << tested << "\n" << t.out;
    EXPECT_EQ(headings(t.out, "fw.bin").size(), 3u);

    run_result j = zorv({"t", "--scan", "--json", "fw.bin"});
    EXPECT_EQ(j.status, 1);
    json doc = json::parse(j.out);
    ASSERT_EQ(doc["archives"].size(), 3u);
    std::vector<std::string> outcomes;
    for (const json& archive : doc["archives"])
        for (const json& m : archive["members"])
            outcomes.push_back(m["outcome"]);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok", "ok", "ok", "bad_table", "ok", "ok"}));
    ASSERT_EQ(doc["errors"].size(), 2u);
    EXPECT_EQ(doc["errors"][0]["member"], "B2.BIN");
    EXPECT_EQ(doc["errors"][0]["offset"], doc["archives"][1]["members"][1]["header_offset"]);

    run_result x = zorv({"x", "--scan", "fw.bin"});
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(x.err, "Zorv: Error: Bad table (case a)\n"
                     "Zorv: Removing: " + at(offset_b) + "/B2.BIN\n"
                     "Zorv: Error: Skipped \"" + at(offset_b) + "/B2.BIN\": its data does not decode\n");
    EXPECT_EQ(read_file(at(offset_a) + "/a1.txt"), "first archive\n");
    EXPECT_EQ(read_file(at(offset_a) + "/dir/a2.txt"), "second file\n");
    EXPECT_EQ(read_file(at(offset_b) + "/B1.TXT"), "one\n");
    EXPECT_FALSE(exists(at(offset_b) + "/B2.BIN"));
    EXPECT_EQ(read_file(at(offset_b) + "/B3.TXT"), "three\n");
    EXPECT_EQ(read_file(at(offset_c) + "/c.txt"), c_text);
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(dir()))
        entries.push_back(entry.path().filename());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"fw.bin", at(offset_a), at(offset_b), at(offset_c)}));
}

TEST_F(scan, extracts_under_w_and_prints_with_the_archive_in_the_frame) {
    run_result x = zorv({"xqw=out", "--scan", "fw.bin", "*.txt"});
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(read_file("out/" + at(offset_a) + "/dir/a2.txt"), "second file\n");
    EXPECT_EQ(read_file("out/" + at(offset_c) + "/c.txt"), c_text);
    EXPECT_FALSE(exists("out/" + at(offset_b)));  // nothing selected: no directory

    run_options piped;
    piped.input = bytes;
    run_result from_pipe = zorv({"xq", "--scan", "-", "a1.txt"}, piped);
    EXPECT_EQ(from_pipe.status, 0) << from_pipe.err;
    EXPECT_EQ(read_file(at(offset_a, "stdin") + "/a1.txt"), "first archive\n");

    run_result p = zorv({"p", "--scan", "fw.bin", "a1.txt", "B3.TXT"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "::::::::\n" + at(offset_a) + "/a1.txt\n::::::::\nfirst archive\n"
                     "::::::::\n" + at(offset_b) + "/B3.TXT\n::::::::\nthree\n");
}

// An archive's directory that is something else (here a link to another
// place) is not written through; that archive is skipped, the others go.
TEST_F(scan, the_directory_of_an_archive_is_never_a_link) {
    fs::create_directory(path("elsewhere"));
    fs::create_directory_symlink("elsewhere", path(at(offset_a)));
    run_result x = zorv({"xq", "--scan", "fw.bin"});
    EXPECT_EQ(x.status, 1);
    EXPECT_NE(x.err.find("Zorv: Error: \"" + at(offset_a) + "\" already exists (not a directory); the archive at offset " +
                         std::to_string(offset_a) + " is skipped\n"),
              std::string::npos)
        << x.err;
    EXPECT_TRUE(fs::is_empty(path("elsewhere")));
    EXPECT_EQ(read_file(at(offset_c) + "/c.txt"), c_text);
}

// An archive ends at the first bytes that are no header; the members after
// a damaged header are found as an archive of their own.
// Each archive's entry of a JSON document gives where it ends, beside its
// offset: after its end mark, else after its last member (at a damaged
// header, or at the end of the file), the same for every command.
TEST_F(scan, each_archive_found_gives_where_it_ends) {
    std::string first = lzh::member_bytes(lzh::file("d1.txt", "1"));
    std::string second = lzh::member_bytes(lzh::file("d2.txt", "2"));
    second[10] ^= 0x40;  // a size field: the header's CRC no longer holds
    std::string last = lzh::member_bytes(lzh::file("d3.txt", "3"));  // no end mark
    write_file("d.bin", random_bytes(100, 5) + first + second + last);
    const std::size_t last_offset = 100 + first.size() + second.size();
    struct row {
        std::string file;
        std::vector<std::pair<std::size_t, std::size_t>> archives;  // offset and end
    };
    const row rows[] = {
        {"fw.bin", {{offset_a, end_a}, {offset_b, end_b}, {offset_c, end_c}}},
        {"d.bin", {{100, 100 + first.size()}, {last_offset, last_offset + last.size()}}},
    };
    for (const row& c : rows) {
        for (std::string command : {"l", "v", "t", "x", "e"}) {
            SCOPED_TRACE(c.file + " " + command);
            run_result r = zorv({command, "--scan", "--json", "-w", "out", c.file});
            json doc = json::parse(r.out);
            EXPECT_EQ(doc["format_version"], 1);
            ASSERT_EQ(doc["archives"].size(), c.archives.size()) << r.out;
            for (std::size_t i = 0; i < c.archives.size(); ++i) {
                EXPECT_EQ(doc["archives"][i]["offset"], c.archives[i].first);
                EXPECT_EQ(doc["archives"][i]["end_offset"], c.archives[i].second);
            }
        }
    }
}

TEST_F(scan, a_damaged_header_ends_its_archive) {
    std::string first = lzh::member_bytes(lzh::file("d1.txt", "1"));
    std::string second = lzh::member_bytes(lzh::file("d2.txt", "2"));
    std::string third = lzh::archive({lzh::file("d3.txt", "3")});
    second[10] ^= 0x40;  // a size field: the header's CRC no longer holds
    std::string file = random_bytes(100, 5) + first + second + third;
    write_file("d.bin", file);
    run_result r = zorv({"l", "--scan", "d.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(headings(r.out, "d.bin"),
              (std::vector<std::string>{at(100, "d.bin") + ":",
                                        at(100 + first.size() + second.size(), "d.bin") + ":"}));
    EXPECT_NE(r.out.find(" d1.txt\n"), std::string::npos);
    EXPECT_EQ(r.out.find(" d2.txt\n"), std::string::npos);
    EXPECT_NE(r.out.find(" d3.txt\n"), std::string::npos);
}

// The sample archives of other archivers, every header level and method
// among them, one after another with random bytes between: each is found
// where it starts, with all of its members.
TEST_F(scan, finds_the_sample_archives_of_other_archivers) {
    REQUIRE_FIXTURES();
    auto archives = read_manifest_by_archive(fixture_dir());
    std::string file;
    std::vector<std::pair<std::size_t, const std::vector<manifest_row>*>> expected;
    unsigned seed = 10;
    for (const auto& [archive, members] : archives) {
        file += random_bytes(333 + seed, seed);
        ++seed;
        expected.push_back({file.size(), &members});
        std::ifstream in(fixture_dir() / archive, std::ios::binary);
        file += std::string(std::istreambuf_iterator<char>(in), {});
    }
    write_file("samples.bin", file);
    run_result r = zorv({"l", "--scan", "--json", "samples.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    json doc = json::parse(r.out);
    ASSERT_EQ(doc["archives"].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [offset, members] = expected[i];
        const json& found = doc["archives"][i];
        SCOPED_TRACE(members->front().archive);
        EXPECT_EQ(found["offset"], offset);
        ASSERT_EQ(found["members"].size(), members->size());
        for (std::size_t m = 0; m < members->size(); ++m) {
            std::string name = found["members"][m]["name"];
            if (!name.empty() && name.back() == '/')
                name.pop_back();
            EXPECT_EQ(name, (*members)[m].member);
            EXPECT_EQ(found["members"][m]["header_level"], (*members)[m].header_level);
        }
    }
    EXPECT_EQ(zorv({"t", "--scan", "samples.bin"}).status, 0);
}

// The heading shows the file's name as names are shown on a terminal.
TEST_F(scan, the_heading_shows_a_hostile_file_name_escaped) {
    fs::rename(path("fw.bin"), path("fw\x1b]2;x\x07.bin"));
    run_result r = zorv({"l", "--scan", "fw\x1b]2;x\x07.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("fw\\033]2;x\\a.bin@" + std::to_string(offset_a) + ":\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST_F(scan, nothing_found) {
    write_file("noise.bin", random_bytes(200000, 6));
    run_result r = zorv({"l", "--scan", "noise.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Zorv: Error: No archive found in \"noise.bin\"\n");
    run_result j = zorv({"l", "--scan", "--json", "noise.bin"});
    EXPECT_EQ(j.status, 1);
    json doc = json::parse(j.out);
    EXPECT_EQ(doc["archives"], json::array());
    ASSERT_EQ(doc["errors"].size(), 1u);
    EXPECT_EQ(doc["errors"][0]["message"], "No archive found in \"noise.bin\"");
}

}  // namespace
}  // namespace zorv_test
