// The sample archives of the older methods ("-lh1-", "-lz5-" and any other
// of them present): extracted and tested by zorv, checked against their
// manifest.
#include <iterator>
#include <set>
#include <utility>

#include "cli/extract_support.h"
#include "support/manifest.h"
#include "support/sha256.h"

namespace zorv_test {
namespace {

// The members of the older methods listed in MANIFEST.tsv.
std::vector<manifest_row> older_method_members() {
    static const std::set<std::string> older = {"-lh1-", "-lh2-", "-lh3-", "-lzs-", "-lz5-", "-pm2-"};
    std::vector<manifest_row> members;
    for (manifest_row& row : read_manifest(fixture_dir()))
        if (older.count(row.method) != 0)
            members.push_back(std::move(row));
    return members;
}

using old_methods_fixtures = extract_test;

TEST_F(old_methods_fixtures, extract_to_the_manifest_and_test_clean) {
    REQUIRE_FIXTURES();
    auto members = older_method_members();
    ASSERT_GE(members.size(), 3u);
    for (const auto& m : members) {
        SCOPED_TRACE(m.archive);
        std::string archive = (fixture_dir() / m.archive).string();
        std::string out = "out-" + m.archive;
        std::filesystem::create_directory(path(out));
        run_result x = zorv({"x", archive}, in_directory(path(out)));
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(x.err, "");
        EXPECT_EQ(sha256_hex(read_file(out + "/" + m.member)), m.sha256);

        run_result t = zorv({"t", archive});
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.err, "");
        EXPECT_TRUE(contains(t.out, m.member + "\t- Tested  ")) << t.out;
    }
}

}  // namespace
}  // namespace zorv_test
