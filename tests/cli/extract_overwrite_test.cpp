// The question before an existing file is overwritten, answered through a
// pseudo-terminal; the warning without one; option f.
#include "cli/extract_support.h"

namespace zorv_test {
namespace {

// The program prints the file name directly before this text and no newline after it. Each
// occurrence in the error output counts as one question.
const std::string prompt = " OverWrite ?(Yes/[No]/All/Skip) ";

class extract_overwrite : public extract_test {
protected:
    // Three files that exist already and one that does not.
    void SetUp() override {
        extract_test::SetUp();
        // All four contents differ from "old", so contents() shows for each file whether it was
        // replaced. Nothing is in the way of f4, so it must be extracted without a question,
        // whatever is answered.
        write_archive({lzh::file("f1", "new1"), lzh::file("f2", "new2"), lzh::file("f3", "new3"),
                       lzh::file("f4", "new4")});
        for (std::string name : {"f1", "f2", "f3"})
            write_file(name, "old");
    }

    // Gives one word per file in fixed order, with "-" for a missing file and a space after each.
    // If only f1 is replaced and f4 is new, the result is "new1 old old new4 ".
    std::string contents() const {
        std::string all;
        for (std::string name : {"f1", "f2", "f3", "f4"})
            all += (exists(name) ? read_file(name) : "-") + " ";
        return all;
    }
};

TEST_F(extract_overwrite, answers_through_a_terminal) {
    struct row {
        std::string answers;  // what the user types
        std::string expected;
        int questions;
        int skipped;  // "Skipped..." lines
    };
    // With "n\na\n", f1 is asked about and kept, f2 is asked about and answered for all, and f3
    // follows without a question, which makes two. With "y\ns\n", the skip at f2 covers f3 too,
    // hence two "Skipped..." lines; a plain no prints none. "what" and "?" are no answers, so f1
    // takes three questions and the run five.
    const row rows[] = {
        {"Y\ny\nY\n", "new1 new2 new3 new4 ", 3, 0},
        {"N\nn\nN\n", "old old old new4 ", 3, 0},
        {"\n\n\n", "old old old new4 ", 3, 0},
        {"y\nn\n\n", "new1 old old new4 ", 3, 0},
        {"A\n", "new1 new2 new3 new4 ", 1, 0},
        {"n\na\n", "old new2 new3 new4 ", 2, 0},
        {"S\n", "old old old new4 ", 1, 3},
        {"y\ns\n", "new1 old old new4 ", 2, 2},
        {"what\n?\nyes\ny\ny\n", "new1 new2 new3 new4 ", 5, 0},
        {"\x04y\ny\ny\n", "new1 new2 new3 new4 ", 4, 0},  // end of input asks again
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.answers);
        for (std::string name : {"f1", "f2", "f3"})
            write_file(name, "old");
        // The row before has extracted f4; left in place, it would raise a fourth question.
        std::filesystem::remove(path("f4"));
        run_result r = zorv({"x", "arc.lzh"}, on_terminal(c.answers));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(contents(), c.expected);
        EXPECT_EQ(count(r.err, prompt), c.questions) << r.err;
        EXPECT_EQ(count(r.out, " : Skipped...\n"), c.skipped) << r.out;
    }
}

TEST_F(extract_overwrite, the_question_names_the_file_and_end_of_input_prints_a_newline) {
    // The typed "n" is missing from the expected text because the harness turns echo off.
    run_result r = zorv({"x", "arc.lzh", "f1"}, on_terminal("\x04n\n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "f1" + prompt + "\nf1" + prompt);
    EXPECT_EQ(read_file("f1"), "old");
}

TEST_F(extract_overwrite, skip_names_each_existing_file) {
    run_result r = zorv({"x", "arc.lzh"}, on_terminal("s\n"));
    EXPECT_TRUE(contains(r.out, "f1 : Skipped...\n"));
    EXPECT_TRUE(contains(r.out, "f2 : Skipped...\n"));
    EXPECT_TRUE(contains(r.out, "f3 : Skipped...\n"));
    EXPECT_TRUE(contains(r.out, "f4\t- Melted  "));
}

TEST_F(extract_overwrite, without_a_terminal_existing_files_are_kept) {
    run_result r = zorv({"x", "arc.lzh"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "Zorv: Warning: skip to extract f1.\n"
              "Zorv: Warning: skip to extract f2.\n"
              "Zorv: Warning: skip to extract f3.\n");
    EXPECT_EQ(contents(), "old old old new4 ");
}

TEST_F(extract_overwrite, option_f_overwrites_without_a_question) {
    // No answer is typed, so the empty error output below shows that nothing was asked.
    run_result r = zorv({"xf", "arc.lzh"}, on_terminal(""));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(contents(), "new1 new2 new3 new4 ");
}

TEST_F(extract_overwrite, something_other_than_a_file_in_the_way) {
    // The file from SetUp() has to go first, since a directory cannot be made under a name that is
    // taken.
    std::filesystem::remove(path("f2"));
    std::filesystem::create_directory(path("f2"));
    run_result r = zorv({"x", "arc.lzh", "f2"}, on_terminal(""));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Error: \"f2\" already exists (not a file)\n");
    EXPECT_TRUE(std::filesystem::is_directory(path("f2")));
}

}  // namespace
}  // namespace zorv_test
