// The sample archives of the stored methods, of "-lh4-" to "-lh7-" and of
// "-lhx-":
// extracted, tested and printed, checked against their manifest.
#include <sys/stat.h>

#include <ctime>
#include <map>

#include "cli/extract_support.h"
#include "support/manifest.h"
#include "support/sha256.h"

namespace zorv_test {
namespace {

// The method id is compared whole, dashes included. "-lhd-" is in the set so that a directory
// member does not rule out its archive.
bool method_is_covered(const std::string& method) {
    static const std::set<std::string> covered = {"-lh0-", "-lz4-", "-pm0-", "-lh4-", "-lh5-",
                                                  "-lh6-", "-lh7-", "-lhx-", "-lhd-"};
    return covered.count(method) != 0;
}

class extract_fixtures : public extract_test {
protected:
    // The archives all of whose members are of the covered methods.
    std::map<std::string, std::vector<manifest_row>> covered_archives() {
        std::map<std::string, std::vector<manifest_row>> result;
        for (auto& [archive, rows] : read_manifest_by_archive(fixture_dir())) {
            // One row of another method drops the whole archive, not just that member: the tests
            // run on the whole archive and expect status 0 with nothing on standard error. Rows of
            // "-lh5-", "-lhd-" and "-lh1-", for instance, leave the archive out because of the
            // last one.
            bool all = true;
            for (auto& row : rows)
                all = all && method_is_covered(row.method);
            if (all)
                result[archive] = rows;
        }
        return result;
    }
};

TEST_F(extract_fixtures, extracted_files_match_the_manifest) {
    REQUIRE_FIXTURES();
    auto archives = covered_archives();
    // With no covered archive the loop below would run zero times and the test would pass without
    // checking anything.
    ASSERT_FALSE(archives.empty());
    // Taken before the first extraction, so a directory that merely kept the time of its creation
    // is later than the limit of one day before this.
    std::time_t started = std::time(nullptr);
    for (auto& [archive, rows] : archives) {
        SCOPED_TRACE(archive);
        std::string out = "out-" + archive;
        // Each archive gets a directory of its own. Two archives may hold members of the same
        // name, and a file that is already there would be skipped with a warning.
        std::filesystem::create_directory(path(out));
        run_result r = zorv({"x", (fixture_dir() / archive).string()}, in_directory(path(out)));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (auto& row : rows) {
            SCOPED_TRACE(row.member);
            std::string member = out + "/" + row.member;
            if (row.is_directory()) {
                ASSERT_TRUE(std::filesystem::is_directory(path(member)));
                // The directory's time comes from its header, set after its
                // contents were made: an old time, not the time of the run.
                EXPECT_LT(lstat_of(member).st_mtime, started - 24 * 3600);
            } else {
                EXPECT_EQ(sha256_hex(read_file(member)), row.sha256);
                EXPECT_TRUE(contains(r.out, row.member + "\t- Melted  "));
            }
        }
    }
}

TEST_F(extract_fixtures, every_fixture_tests_clean_and_writes_nothing) {
    REQUIRE_FIXTURES();
    for (auto& [archive, rows] : covered_archives()) {
        SCOPED_TRACE(archive);
        run_result r = zorv({"t", (fixture_dir() / archive).string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (auto& row : rows) {
            if (!row.is_directory()) {
                EXPECT_TRUE(contains(r.out, row.member + "\t- Tested  ")) << r.out;
            }
        }
        // Checked after each archive, so a file written by a test run shows up under the trace of
        // the archive that caused it.
        EXPECT_TRUE(tree().empty());
    }
}

TEST_F(extract_fixtures, printing_gives_the_same_bytes) {
    REQUIRE_FIXTURES();
    for (auto& [archive, rows] : covered_archives()) {
        SCOPED_TRACE(archive);
        std::string out = "out-" + archive;
        std::filesystem::create_directory(path(out));
        run_result x = zorv({"x", (fixture_dir() / archive).string()}, in_directory(path(out)));
        // Both expected outputs are built from the files that "x" has just written, each first
        // checked against its digest. They are compared as whole strings, so the manifest rows
        // have to be in the order of the members.
        std::string framed, bare;
        for (auto& row : rows) {
            if (row.is_directory())
                continue;
            std::string data = read_file(out + "/" + row.member);
            EXPECT_EQ(sha256_hex(data), row.sha256);
            // Nothing is added after the data: a member "f" holding "x" gives
            // "::::::::\nf\n::::::::\nx", and the next frame starts right behind it.
            framed += "::::::::\n" + row.member + "\n::::::::\n" + data;
            bare += data;
        }
        // If both strings were empty, a "pq" run that printed nothing would match.
        ASSERT_FALSE(bare.empty());
        run_result p = zorv({"p", (fixture_dir() / archive).string()});
        EXPECT_EQ(p.status, 0) << p.err;
        // Comparing inside EXPECT_TRUE makes a failure print the short message instead of the
        // binary contents of the members.
        EXPECT_TRUE(p.out == framed) << "framed output differs";
        run_result pq = zorv({"pq", (fixture_dir() / archive).string()});
        EXPECT_EQ(pq.status, 0) << pq.err;
        EXPECT_TRUE(pq.out == bare) << "bare output differs";
    }
}

}  // namespace
}  // namespace zorv_test
