// The sample archives of the older methods ("-lh1-", "-lz5-" and any other
// of them present): extracted and tested by zorv, checked against their
// manifest.
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "cli/extract_support.h"
#include "cli/sha256.h"

namespace zorv_test {
namespace {

struct fixture_member {
    std::string archive;
    std::string member;
    std::string sha256;
};

// Whether the archive starts with a level-2 header that has no header-CRC
// record (type 0x00): such a header is reported as "header CRC error" and
// used all the same.
bool lacks_header_crc(const std::string& archive) {
    std::ifstream in(archive, std::ios::binary);
    std::string h((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (h.size() < 26 || h[20] != 2)
        return false;
    auto u16 = [&h](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(h[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(h[at + 1])) << 8;
    };
    for (std::size_t at = 24, size = u16(at); size != 0 && at + size + 2 <= h.size(); size = u16(at)) {
        if (h[at + 2] == 0)
            return false;
        at += size;
    }
    return true;
}

// The members of the older methods listed in MANIFEST.tsv.
std::vector<fixture_member> older_method_members() {
    static const std::set<std::string> older = {"-lh1-", "-lh2-", "-lh3-", "-lzs-", "-lz5-", "-pm2-"};
    std::vector<fixture_member> members;
    std::ifstream in(fixture_dir() / "MANIFEST.tsv");
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream s(line);
        for (std::string field; std::getline(s, field, '\t');)
            fields.push_back(field);
        if (fields.size() >= 9 && older.count(fields[2]) != 0)
            members.push_back({fields[0], fields[1], fields[8]});
    }
    return members;
}

using old_methods_fixtures = extract_test;

TEST_F(old_methods_fixtures, extract_to_the_manifest_and_test_clean) {
    require_fixtures();
    auto members = older_method_members();
    ASSERT_GE(members.size(), 3u);
    for (const auto& m : members) {
        SCOPED_TRACE(m.archive);
        std::string archive = (fixture_dir() / m.archive).string();
        const bool no_header_crc = lacks_header_crc(archive);
        const std::string header_report = no_header_crc ? "Zorv: Error: header CRC error\n" : "";
        std::string out = "out-" + m.archive;
        std::filesystem::create_directory(path(out));
        run_result x = zorv({"x", archive}, in_directory(path(out)));
        EXPECT_EQ(x.status, no_header_crc ? 1 : 0) << x.err;
        EXPECT_EQ(x.err, header_report);
        EXPECT_EQ(sha256_hex(read_file(out + "/" + m.member)), m.sha256);

        run_result t = zorv({"t", archive});
        EXPECT_EQ(t.status, no_header_crc ? 1 : 0) << t.err;
        EXPECT_EQ(t.err, header_report);
        EXPECT_TRUE(contains(t.out, m.member + "\t- Tested  ")) << t.out;
    }
}

}  // namespace
}  // namespace zorv_test
