// The name of the archive that replaces a self-extracting one.
#include "archive/new_archive.h"

#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zorv
