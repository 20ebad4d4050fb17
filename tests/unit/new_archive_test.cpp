// The name of the archive that replaces a self-extracting one, and the
// temporary archive of a rewrite that ends unfinished.
#include "archive/new_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_directory.h"
#include "support/test_run.h"

namespace zorv {
namespace {

TEST(replace_suffix, puts_lzh_in_place_of_the_last_suffix_of_the_last_component) {
    struct row {
        const char* source;
        const char* result;
    };
    const row rows[] = {
        {"arc.exe", "arc.lzh"},     {"ARC.EXE", "ARC.lzh"},         {"game.x", "game.lzh"},
        {"dir.x/arc", "dir.x/arc.lzh"}, {"a.b.com", "a.b.lzh"},     {"noext", "noext.lzh"},
        {".x", ".lzh"},             {"d/.hidden", "d/.lzh"},        {"", ".lzh"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.source);
        char destination[path_buffer_size];
        // The result is that of copying the suffix: its length when it fits.
        EXPECT_EQ(replace_suffix(destination, c.source, sizeof destination), 4);
        EXPECT_STREQ(destination, c.result);
    }
}

TEST(replace_suffix, a_name_that_fills_the_buffer_is_cut) {
    std::string name(1023, 'a');
    char destination[path_buffer_size];
    // No room is left after the copy: only the terminator fits.
    EXPECT_EQ(replace_suffix(destination, name.c_str(), sizeof destination), 0);
    EXPECT_EQ(std::string(destination), name);
    // A suffix near the end leaves room for part of ".lzh".
    name.replace(1020, 1, ".");
    EXPECT_EQ(replace_suffix(destination, name.c_str(), sizeof destination), 3);
    EXPECT_EQ(std::string(destination), name.substr(0, 1020) + ".lz");
}

class archive_rebuild_test : public zorv_test::scratch_directory_test {};

// A rewrite that goes while its temporary archive is still being written
// lets the stream go and leaves the file, open, to the run's registry,
// whose owner removes it.
TEST_F(archive_rebuild_test, an_unfinished_temporary_archive_is_left_to_the_registry) {
    zorv_test::test_run t;
    std::string here = scratch().string();
    t.settings.extract_directory = here.data();
    archive_locator archive(t.run);
    {
        archive_rebuild rebuild(t.run, archive);
        std::FILE* temp = rebuild.create_temporary_archive();
        ASSERT_NE(temp, nullptr);
        std::fputs("the first member", temp);
    }
    std::string name = t.cleanup.temporary_archive_name;
    EXPECT_TRUE(std::filesystem::exists(name)) << name;
    EXPECT_NE(::fcntl(t.cleanup.temporary_archive_fd, F_GETFD), -1);
    t.cleanup.remove_unfinished(false, &t.reports, nullptr, nullptr);
    EXPECT_FALSE(std::filesystem::exists(name));
    EXPECT_EQ(t.cleanup.temporary_archive_fd, -1);
    EXPECT_EQ(t.reports.lines, std::vector<std::string>{});
}

}  // namespace
}  // namespace zorv
