/*
 * Drives the option scanner through whole command lines and checks what each call returns, the
 * argument it leaves, the final order of the words and the index where the scan stops. Most scans
 * are rows of a table handed to one helper, which resets the global scanner, makes the listed
 * calls in turn and then compares the vector. The scanner remembers its position between calls, so
 * it has to be reset before each new vector. Further tests query the two lookups behind the scan
 * directly, with a letter or a long name, and the last ones expect failed assertions to end a
 * child process.
 */
#include "cli/getopt_long.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/argument_vector.h"

namespace zorv::options {
namespace {

using zorv_test::argument_vector;

// Brackets after a letter hold the set characters that may follow it in the same word, and a colon
// marks a letter that needs an argument. 0, 1 and 2 also stand outside the brackets and so are
// options themselves, while 5, 6 and 7 occur only in the set of o.
constexpr const char* program_options = "q[012]vnfto[567]dizg012ew:x:";

// These need static storage because the table below holds their addresses. A row with such a
// pointer stores its value there and makes the scan return 0.
int broken_flag = 0;
int convert_flag = 0;
int timestamp_flag = 0;

// The rows the program uses, with flags of our own.
const long_option program_table[] = {
    {"help", 0, nullptr, 256},
    {"version", 0, nullptr, 257},
    {"system-kanji-code", 1, nullptr, 258},
    {"archive-kanji-code", 1, nullptr, 259},
    {"extract-broken-archive", 0, &broken_flag, 1},
    {"convert-filename-case", 0, &convert_flag, 1},
    {"traditional", 0, nullptr, 260},
    {"ignore-mac-files", 0, nullptr, 261},
    {"timestamp-archive", 0, &timestamp_flag, 1},
    {"debug", 1, nullptr, 262},
    {nullptr, 0, nullptr, 0},
};

// What one call must give: an option letter or row value, 0 for a flag row, '?' for a failure or
// -1 at the end of the options.
struct expected_call {
    int result;
    const char* optarg;  // null: optarg must be null
};

// The list of calls may stop before the -1; optind and the word order are then those left by the
// last call made. For "-w dir" with a single call, optind is already 3.
struct scan_case {
    const char* title;
    std::vector<std::string> args;  // after the program name
    std::vector<expected_call> calls;
    std::vector<std::string> after;  // the vector after the calls, program name included
    int optind;
    // Rows that leave this out use the program's own string; the ones that test optional arguments
    // give "a::b" instead.
    const char* short_options = program_options;
};

// Calls are numbered from 1 in the trace, so a failure names both the case and the step of the
// scan that went wrong.
void run_scan(const scan_case& c) {
    SCOPED_TRACE(c.title);
    std::vector<std::string> words{"zorv"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    argument_vector v(words);
    // Clears the position inside a cluster as well as optind; a leftover from the previous case
    // would start this scan in the middle of a word.
    scanner = {};
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i + 1));
        int index = -1;
        int result = getopt_long(v.argc(), v.argv(), c.short_options, program_table, &index);
        EXPECT_EQ(result, c.calls[i].result);
        // Null and an empty string are different results: "--debug=" gives an empty argument,
        // while a final "-w" gives null.
        if (c.calls[i].optarg == nullptr)
            EXPECT_EQ(scanner.optarg, nullptr);
        else if (scanner.optarg == nullptr)
            ADD_FAILURE() << "optarg is null, expected " << c.calls[i].optarg;
        else
            EXPECT_STREQ(scanner.optarg, c.calls[i].optarg);
    }
    // The order is compared only after the last call, because the words are moved while the scan
    // goes on.
    EXPECT_EQ(v.words(), c.after);
    EXPECT_EQ(scanner.optind, c.optind);
}

// An option moves together with its separate argument, and the non-options keep their order among
// themselves. In the first case "foo.lzh -v -w dir file" becomes "-v -w dir foo.lzh file", and
// optind 4 is the index of foo.lzh, the first word left for the caller.
TEST(getopt_long, permutes_options_in_front_of_the_non_options) {
    const scan_case cases[] = {
        {"the worked order", {"foo.lzh", "-v", "-w", "dir", "file"},
         {{'v', nullptr}, {'w', "dir"}, {-1, nullptr}},
         {"zorv", "-v", "-w", "dir", "foo.lzh", "file"}, 4},
        {"non-options keep their order across several blocks", {"f1", "-v", "f2", "f3", "-q", "f4"},
         {{'v', nullptr}, {'q', nullptr}, {-1, nullptr}},
         {"zorv", "-v", "-q", "f1", "f2", "f3", "f4"}, 3},
        {"a cluster whose last letter takes the next argument", {"f1", "-vw", "dir", "f2"},
         {{'v', nullptr}, {'w', "dir"}, {-1, nullptr}},
         {"zorv", "-vw", "dir", "f1", "f2"}, 3},
        {"a set character inside a cluster", {"f1", "-q2w", "dir", "f2"},
         {{'q', "2w"}, {'w', "dir"}, {-1, nullptr}},
         {"zorv", "-q2w", "dir", "f1", "f2"}, 3},
        {"an argument in the same word", {"f1", "-wdir", "f2", "-v"},
         {{'w', "dir"}, {'v', nullptr}, {-1, nullptr}},
         {"zorv", "-wdir", "-v", "f1", "f2"}, 3},
        {"a long option with its value in the next argument", {"f", "--system-kanji-code", "euc", "g"},
         {{258, "euc"}, {-1, nullptr}},
         {"zorv", "--system-kanji-code", "euc", "f", "g"}, 3},
        {"a long option with its value after =", {"f", "--system-kanji-code=euc", "g"},
         {{258, "euc"}, {-1, nullptr}},
         {"zorv", "--system-kanji-code=euc", "f", "g"}, 2},
        {"a separate argument that looks like an option", {"f", "-w", "-v", "g"},
         {{'w', "-v"}, {-1, nullptr}},
         {"zorv", "-w", "-v", "f", "g"}, 3},
        {"no options at all", {"a", "b"}, {{-1, nullptr}}, {"zorv", "a", "b"}, 1},
        {"options only", {"-v", "-f"}, {{'v', nullptr}, {'f', nullptr}, {-1, nullptr}}, {"zorv", "-v", "-f"}, 3},
        {"an empty vector", {}, {{-1, nullptr}}, {"zorv"}, 1},
    };
    for (const auto& c : cases)
        run_scan(c);
}

// The double dash moves forward with the options, and optind ends just behind it. From "foo.lzh -v
// -- -q file" the scan makes "-v -- foo.lzh -q file" with optind 3, so -q is left as an ordinary
// word although it looks like an option.
TEST(getopt_long, dash_alone_and_double_dash) {
    const scan_case cases[] = {
        {"- alone is a non-option", {"-", "-v"},
         {{'v', nullptr}, {-1, nullptr}}, {"zorv", "-v", "-"}, 2},
        {"-- ends the options and is not a non-option", {"--", "-x.lzh"},
         {{-1, nullptr}}, {"zorv", "--", "-x.lzh"}, 2},
        {"non-options before -- stay non-options", {"foo.lzh", "--", "file"},
         {{-1, nullptr}}, {"zorv", "--", "foo.lzh", "file"}, 2},
        {"-- right after an option", {"foo.lzh", "-v", "--", "-q", "file"},
         {{'v', nullptr}, {-1, nullptr}}, {"zorv", "-v", "--", "foo.lzh", "-q", "file"}, 3},
        {"-- after an option with a separate argument", {"a", "-w", "d", "--", "-f"},
         {{'w', "d"}, {-1, nullptr}}, {"zorv", "-w", "d", "--", "a", "-f"}, 4},
        {"-- directly after the options", {"-v", "--", "-f"},
         {{'v', nullptr}, {-1, nullptr}}, {"zorv", "-v", "--", "-f"}, 3},
    };
    for (const auto& c : cases)
        run_scan(c);
}

// For a letter with a set, optarg points at the rest of the cluster and not only at the set
// character: "-q1v" gives "1v", and the next call goes on with v. In "-o9" the 9 is neither in the
// set nor a letter, so o returns with null and the 9 then fails by itself.
TEST(getopt_long, short_options_and_their_arguments) {
    // A required argument missing after a final "-w" is not reported as '?'. The letter comes back
    // with a null optarg and optind 3, one more than the two words present, so a caller has to
    // test optarg before using it.
    const scan_case cases[] = {
        {"q1v: the set character, then the rest as options", {"-q1v"},
         {{'q', "1v"}, {'v', nullptr}, {-1, nullptr}}, {"zorv", "-q1v"}, 2},
        {"qv: no set character", {"-qv"},
         {{'q', nullptr}, {'v', nullptr}, {-1, nullptr}}, {"zorv", "-qv"}, 2},
        {"o9: 9 is no option letter", {"-o9"},
         {{'o', nullptr}, {'?', nullptr}, {-1, nullptr}}, {"zorv", "-o9"}, 2},
        {"5 belongs only to the set of o", {"-5"}, {{'?', nullptr}}, {"zorv", "-5"}, 2},
        {"an invalid letter drops the rest of the cluster", {"-yv", "-f"},
         {{'?', nullptr}, {'f', nullptr}, {-1, nullptr}}, {"zorv", "-yv", "-f"}, 3},
        {"wdir", {"-wdir"}, {{'w', "dir"}}, {"zorv", "-wdir"}, 2},
        {"w dir", {"-w", "dir"}, {{'w', "dir"}}, {"zorv", "-w", "dir"}, 3},
        {"w=dir keeps the =", {"-w=dir"}, {{'w', "=dir"}}, {"zorv", "-w=dir"}, 2},
        {"w as the last argument", {"-w"}, {{'w', nullptr}}, {"zorv", "-w"}, 3},
        {": stands in the string and counts as a letter", {"-:"},
         {{':', nullptr}, {-1, nullptr}}, {"zorv", "-:"}, 2},
        {"an optional argument in the same word", {"-afoo", "x"},
         {{'a', "foo"}, {-1, nullptr}}, {"zorv", "-afoo", "x"}, 2, "a::b"},
        {"an optional argument never takes the next word", {"-a", "x"},
         {{'a', nullptr}, {-1, nullptr}}, {"zorv", "-a", "x"}, 2, "a::b"},
    };
    for (const auto& c : cases)
        run_scan(c);
}

// A name may be shortened as long as a single row matches: "--ver" finds version, while "--t" fits
// both traditional and timestamp-archive and fails. Unlike the short -w, a long option without its
// required argument returns '?'.
TEST(getopt_long, long_options) {
    const scan_case cases[] = {
        {"a unique prefix", {"--ver"}, {{257, nullptr}, {-1, nullptr}}, {"zorv", "--ver"}, 2},
        {"an ambiguous prefix", {"--t"}, {{'?', nullptr}}, {"zorv", "--t"}, 2},
        {"a longer text than any name", {"--helpme"}, {{'?', nullptr}}, {"zorv", "--helpme"}, 2},
        {"a value for an option without argument is ignored", {"--help=yes"},
         {{256, nullptr}}, {"zorv", "--help=yes"}, 2},
        {"an empty name matches every row", {"--=x"}, {{'?', nullptr}}, {"zorv", "--=x"}, 2},
        {"a missing required argument", {"--debug"}, {{'?', nullptr}}, {"zorv", "--debug"}, 2},
        {"an empty value after =", {"--debug="}, {{262, ""}}, {"zorv", "--debug="}, 2},
    };
    for (const auto& c : cases)
        run_scan(c);
}

// The shortened name matches row 8, counting from 0. The result 0 means that a flag was stored,
// not that the options have ended, and the second call shows the scan going on to -v.
TEST(getopt_long, a_flag_row_stores_its_value_and_returns_zero) {
    argument_vector v({"zorv", "--timestamp", "-v"});
    scanner = {};
    // The table and its flags are shared by the tests in this file, so the flag is cleared to make
    // sure the 1 comes from this call.
    timestamp_flag = 0;
    int index = -1;
    EXPECT_EQ(getopt_long(v.argc(), v.argv(), program_options, program_table, &index), 0);
    EXPECT_EQ(timestamp_flag, 1);
    EXPECT_EQ(index, 8);
    EXPECT_EQ(getopt_long(v.argc(), v.argv(), program_options, program_table, &index), 'v');
}

// The index is that of the table row, whichever way the argument is given: after = for row 3, or
// as the next word for row 9.
TEST(getopt_long, the_index_names_the_row_found) {
    argument_vector v({"zorv", "--arch=x", "--debug", "y"});
    scanner = {};
    int index = -1;
    EXPECT_EQ(getopt_long(v.argc(), v.argv(), program_options, program_table, &index), 259);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(getopt_long(v.argc(), v.argv(), program_options, program_table, &index), 262);
    EXPECT_EQ(index, 9);
    EXPECT_STREQ(scanner.optarg, "y");
}

// A bad letter is left in optopt, whereas an unknown long name has no single letter to report and
// leaves 0.
TEST(getopt_long, optopt_after_failures) {
    int index = 0;
    argument_vector bad_letter({"zorv", "-vy"});
    scanner = {};
    // This call only takes the valid v out of the cluster; the y fails in the next one.
    getopt_long(bad_letter.argc(), bad_letter.argv(), program_options, program_table, &index);
    EXPECT_EQ(getopt_long(bad_letter.argc(), bad_letter.argv(), program_options, program_table, &index), '?');
    EXPECT_EQ(scanner.optopt, 'y');

    argument_vector bad_long({"zorv", "--nothing"});
    scanner = {};
    // A value other than 0 is put in first, so that the 0 found afterwards must have been stored
    // by the failing call.
    scanner.optopt = 'z';
    EXPECT_EQ(getopt_long(bad_long.argc(), bad_long.argv(), program_options, program_table, &index), '?');
    EXPECT_EQ(scanner.optopt, 0);
}

// With opterr set, a bad letter and a missing argument are reported, but an unknown or ambiguous
// long name prints nothing. The result is '?' in every case, so callers cannot rely on a message
// having been shown.
TEST(getopt_long, diagnostics_only_when_opterr_is_set) {
    EXPECT_EQ(scanner_state{}.opterr, 0);
    struct {
        std::vector<std::string> args;
        int opterr;
        std::string err;
    } cases[] = {
        {{"zorv", "-y"}, 0, ""},
        {{"zorv", "-y"}, 1, "zorv: invalid option -- y\n"},
        {{"zorv", "--debug"}, 0, ""},
        {{"zorv", "--debug"}, 1, "zorv: option `--debug' requires an argument\n"},
        {{"zorv", "--zzz"}, 1, ""},
        {{"zorv", "--t"}, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back() + " opterr " + std::to_string(c.opterr));
        argument_vector v(c.args);
        scanner = {};
        // Has to follow the reset, which puts opterr back to 0.
        scanner.opterr = c.opterr;
        int index = 0;
        testing::internal::CaptureStderr();
        int result = getopt_long(v.argc(), v.argv(), program_options, program_table, &index);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(result, '?');
    }
    // The last case leaves opterr at 1, so the defaults are restored for whatever runs next.
    scanner = {};
}

// The results are -1 for no such option, 0 for a letter without an argument here, 1 for an
// argument in the same word, 2 for one in the next word and 3 for a set character that follows. So
// "wdir" gives 1, "w" gives 2 and "q0" gives 3, while "q3" gives 0 because 3 is not in the set of
// q.
TEST(getopt_long, classify_short_option) {
    // A stray bracket matters only when the search has to pass it: in "a]b" the a is found first
    // and nothing is printed, but looking for b meets the bracket, prints the message and gives
    // -1. The unclosed set in "a[12" is reported for "a1", whose letter owns the set, but not for
    // c.
    struct {
        const char* letter;
        const char* short_options;
        int expected;
        const char* err;
    } cases[] = {
        {"v", program_options, 0, ""},
        {"vf", program_options, 0, ""},
        {"q", program_options, 0, ""},
        {"q0", program_options, 3, ""},
        {"q2v", program_options, 3, ""},
        {"q3", program_options, 0, ""},
        {"o7", program_options, 3, ""},
        {"o4", program_options, 0, ""},
        {"5", program_options, -1, ""},
        {"]", program_options, -1, ""},
        {"[", program_options, -1, ""},
        {"y", program_options, -1, ""},
        {"w", program_options, 2, ""},
        {"wdir", program_options, 1, ""},
        {"x=p", program_options, 1, ""},
        {":", program_options, 0, ""},
        {"a", "a::", 0, ""},
        {"ab", "a::", 1, ""},
        {"b", "a]b", -1, "getopt_long() -- unbalanced bracket in short options"},
        {"a1", "a[12", -1, "getopt_long() -- unbalanced bracket in short options"},
        {"a", "a]b", 0, ""},
        {"c", "a[12", -1, ""},
        {"a", "[a", -1, ""},
        {"b", "a[[x]]b", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.letter) + " in " + c.short_options);
        testing::internal::CaptureStderr();
        EXPECT_EQ(classify_short_option(c.letter, c.short_options), c.expected);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
}

// Names are passed without their dashes and compared up to any =. The second function gives 1 only
// when the next word must supply the value: "debug" needs it, "debug=nosort" already has it, and
// an optional argument or a name without a single matching row gives 0.
TEST(getopt_long, find_long_option_and_has_argument_long) {
    // One name is the beginning of another here, which the program's table does not have. "abc"
    // matches only its own row, but "ab" matches two.
    const long_option nested[] = {{"ab", 0, nullptr, 1}, {"abc", 1, nullptr, 2}, {"opt", 2, nullptr, 3},
                                  {nullptr, 0, nullptr, 0}};
    struct {
        const char* name;
        const long_option* table;
        int row;
        int arguments;
    } cases[] = {
        {"help", program_table, 0, 0},
        {"h", program_table, 0, 0},
        {"ver", program_table, 1, 0},
        {"help=yes", program_table, 0, 0},
        {"t", program_table, -1, 0},
        {"tr", program_table, 6, 0},
        {"helpme", program_table, -1, 0},
        {"", program_table, -1, 0},
        {"=x", program_table, -1, 0},
        {"debug", program_table, 9, 1},
        {"deb", program_table, 9, 1},
        {"debug=nosort", program_table, 9, 0},
        {"system-kanji-code", program_table, 2, 1},
        {"ab", nested, -1, 0},  // an exact name that is also a prefix is ambiguous
        {"abc", nested, 1, 1},
        {"abc=", nested, 1, 0},
        {"opt", nested, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_long_option(c.name, c.table), c.row);
        EXPECT_EQ(has_argument_long(c.name, c.table), c.arguments);
    }
}

using getopt_long_death_test = testing::Test;

// The name itself is found, so it is the value 3, outside the 0, 1 and 2 used by the other tables,
// that reaches the assertion. The expected text contains a line number of getopt_long.cpp and must
// be updated when that assertion moves.
TEST_F(getopt_long_death_test, a_row_with_a_bad_has_argument) {
    const long_option bad[] = {{"odd", 3, nullptr, 1}, {nullptr, 0, nullptr, 0}};
    EXPECT_DEATH(has_argument_long("odd", bad), "getopt_long.cpp:231: has_argument_long: Assertion `0' failed");
}

// The word "-v" has characters at positions 0 and 1, so position 2 is its terminating null, where
// no cluster may be resumed.
TEST_F(getopt_long_death_test, a_cluster_position_at_the_end_of_the_argument) {
    argument_vector v({"zorv", "-v"});
    // The state is set inside the statement, which runs in the child process, so the scanner of
    // the test program itself is not changed.
    EXPECT_DEATH(
        {
            scanner = {};
            scanner.optind = 1;
            scanner.cluster_position = 2;
            int index = 0;
            getopt_long(v.argc(), v.argv(), program_options, program_table, &index);
        },
        "getopt_long.cpp:326: getopt_long: Assertion `0' failed");
}

}  // namespace
}  // namespace zorv::options
