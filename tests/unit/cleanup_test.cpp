// The registry of what a run has made and not finished, as a caller's own
// signal handler reads it.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/cleanup.h"

namespace {

using namespace zorv;

std::vector<std::string> names_of(const cleanup_registry& registry, std::size_t max) {
    std::vector<const char*> names(max + 1, nullptr);
    std::size_t count = registry.unfinished_names(names.data(), max);
    EXPECT_LE(count, max);
    EXPECT_EQ(names[max], nullptr);
    return std::vector<std::string>(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(count));
}

// Everything registered is named, files before the directories made
// ahead; a temporary archive that is the only whole copy is not, and max
// is never passed.
TEST(cleanup_registry, names_what_an_interrupt_would_remove) {
    cleanup_registry registry;
    EXPECT_EQ(names_of(registry, 8), std::vector<std::string>{});

    ASSERT_TRUE(registry.reserve_ahead_slots(4));
    registry.register_ahead("ahead/dir", true);
    int file = registry.register_ahead("ahead/dir/file", false);
    registry.register_partial_output("partial");
    registry.temporary_archive_fd = 100;
    std::strcpy(registry.temporary_archive_name, "new.lzh.tmp");
    registry.commit_copy_fd = 101;
    std::strcpy(registry.commit_copy_name, "copy.tmp");
    EXPECT_EQ(names_of(registry, 8),
              (std::vector<std::string>{"copy.tmp", "new.lzh.tmp", "partial", "ahead/dir/file", "ahead/dir"}));
    EXPECT_EQ(names_of(registry, 2), (std::vector<std::string>{"copy.tmp", "new.lzh.tmp"}));

    registry.temporary_archive_keep = keep_always;
    registry.forget_ahead(file);
    registry.clear_partial_output();
    EXPECT_EQ(names_of(registry, 8), (std::vector<std::string>{"copy.tmp", "ahead/dir"}));
    registry.temporary_archive_fd = -1;
    registry.commit_copy_fd = -1;
}

}  // namespace
