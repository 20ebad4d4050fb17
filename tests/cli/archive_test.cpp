// Member selection by the names of the command line, as every command that
// reads an archive applies it: a name or pattern that selects no member is
// reported and fails the run; one that selects a member is quiet.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/harness.h"
#include "cli/lzh_builder.h"

namespace zorv_test {
namespace {

class selection : public cli_test {
protected:
    void SetUp() override {
        cli_test::SetUp();
        write_file("arc.lzh", lzh::archive({lzh::file("a.txt", "aaa"), lzh::file("b.txt", "bbb"),
                                            lzh::file("d/c.txt", "ccc")}));
    }
};

TEST_F(selection, a_name_that_selects_nothing_fails_the_run) {
    const std::string warnings = "Zorv: Warning: \"*.c\": no such member\n"
                                 "Zorv: Warning: \"Typo.txt\": no such member\n";
    for (std::string command : {"x", "e", "p", "t", "l", "v", "xn"}) {
        SCOPED_TRACE(command);
        for (const char* made : {"a.txt", "b.txt", "d"})
            std::filesystem::remove_all(path(made));
        // "b*" and the name given twice select a member: nothing is said
        // of them; a name given twice that selects nothing is named once.
        run_result r = zorv({command + "q", "arc.lzh", "b*", "Typo.txt", "*.c", "b.txt", "Typo.txt"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, warnings);
        if (command == "x" || command == "e") {
            EXPECT_EQ(read_file("b.txt"), "bbb");
        }
        EXPECT_FALSE(exists("a.txt"));
        if (command == "p") {
            EXPECT_EQ(r.out, "bbb");
        }
        // Names that all select something: quiet, and status 0.
        std::filesystem::remove(path("b.txt"));
        r = zorv({command + "q", "arc.lzh", "*.txt", "b.txt"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
}

// In a search through a whole file a name needs to select a member of one
// of the archives found.
TEST_F(selection, in_a_scan_a_name_may_select_in_any_archive) {
    std::string other = lzh::archive({lzh::file("z.txt", "zzz")});
    write_file("fw.bin", std::string(300, 'P') + read_file("arc.lzh") + std::string(200, 'Q') + other);
    for (std::string command : {"t", "l", "x"}) {
        SCOPED_TRACE(command);
        run_result r = zorv({command + "q", "--scan", "fw.bin", "z.txt", "a.txt", "none"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Zorv: Warning: \"none\": no such member\n");
        // The document names them too.
        r = zorv({command, "--scan", "--json", "fw.bin", "z.txt", "none"});
        nlohmann::json doc = nlohmann::json::parse(r.out);
        EXPECT_EQ(doc["unmatched"], nlohmann::json::parse(R"(["none"])"));
        EXPECT_EQ(doc["status"], 1);
    }
}

}  // namespace
}  // namespace zorv_test
