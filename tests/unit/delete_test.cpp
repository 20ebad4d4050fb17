// Deleting members on a run of the caller's own: a run that ends early
// leaves the archive as it was, no temporary archive, and no lock.
#include "archive/delete.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/lzh_builder.h"
#include "support/scratch_directory.h"
#include "support/test_run.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;
namespace lzh = zorv_test::lzh;

class delete_test : public zorv_test::scratch_directory_test {};

std::string contents(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(delete_test, a_damaged_archive_ends_the_run_and_is_left_as_it_was) {
    // Two members, then bytes that are no header.
    std::string bytes = lzh::archive({lzh::file("a", "first"), lzh::file("b", "second")});
    bytes.back() = 0x30;
    bytes += std::string(0x30, 'z');
    std::ofstream("arc.lzh", std::ios::binary) << bytes;

    zorv_test::test_run t;
    std::string archive_name = "arc.lzh", member = "a", here = scratch().string();
    char* names[] = {member.data()};
    t.settings.command = command_delete;
    t.settings.archive_name = archive_name.data();
    t.settings.file_names = names;
    t.settings.file_count = 1;
    t.settings.extract_directory = here.data();
    archive_locator archive(t.run);
    try {
        delete_members(t.run, archive);
        ADD_FAILURE() << "the run went on";
    } catch (const run_ended& end) {
        EXPECT_EQ(end.status, 1);
    }
    ASSERT_FALSE(t.reports.lines.empty());
    EXPECT_EQ(t.reports.lines.back(), "error: the archive \"arc.lzh\" is damaged; it is left as it was");
    EXPECT_EQ(contents("arc.lzh"), bytes);
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator("."))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"arc.lzh"});

    // The lock went with the run.
    zorv_test::expect_unlocked("arc.lzh");
}

}  // namespace
}  // namespace zorv
