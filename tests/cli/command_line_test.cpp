// The command line as the user meets it: help and version texts, usage
// errors with their exact output and status 2. The settings that a valid
// command line produces are checked by the unit tests.
#include <string>
#include <vector>

#include "cli/harness.h"
#include "cli/lzh_builder.h"

namespace zorv_test {
namespace {

// Runs zorv on tables of argument lists and compares its exit status, standard output and standard
// error with fixed texts. A refused command line is expected to print the short usage alone, while
// help prints the version text, more lines, and then the short usage followed by the command
// table. Rows with messages of their own pair arguments with the expected text, and the joined
// command line labels a failing row. The last two tests redirect the output through the run
// options, to see write failures and the order of messages.
const std::string short_usage =
    "usage: zorv [-]<commands>[<options>] [-<options> ...] archive_file [file...]\n"
    "  commands:  [axelvudmcpt]\n"
    "  options:   [q[012]vnfto[567]dizg012e[w=<dir>|x=<pattern>]]\n"
    "  long options: --system-kanji-code={euc,sjis,utf8,latin1,cap}\n"
    "                --archive-kanji-code={euc,sjis,utf8,latin1,cap}\n"
    "                --extract-broken-archive\n"
    "                --convert-filename-case\n"
    "                --ignore-mac-files\n"
    "                --timestamp-archive\n"
    "                --no-wait\n"
    "                --traditional\n"
    "                --json\n"
    "                --scan\n"
    "                --threads=N (default: the processors, at most 16; 8 MiB more each)\n"
    "                --best (a/u/m/c: optimal parsing, smaller and slower)\n"
    "                --help\n"
    "                --version\n";

// Compared byte for byte at the end of the help output, so the column padding matters. Usage
// errors compare the whole output with the short usage, so a run that also printed this table
// there would fail.
const std::string command_table =
    "commands:                           options:\n"
    " a   Add(or replace) to archive      q{num} quiet (num:quiet mode)\n"
    " x,e EXtract from archive            v  verbose\n"
    " l,v List / Verbose List             n  not execute\n"
    " u   Update newer files to archive   f  force (over write at extract)\n"
    " d   Delete from archive             t  FILES are TEXT file\n"
    " m   Move to archive (means 'ad')    o[567] compression method (a/u/c)\n"
    " c   re-Construct new archive        d  delete FILES after (a/u/c)\n"
    " p   Print to STDOUT from archive    i  ignore directory path (x/e)\n"
    " t   Test file CRC in archive        z  files not compress (a/u/c)\n"
    "                                     g  Generic format (for compatibility)\n"
    "                                     0/1/2 header level (a/u/c)\n"
    "                                     e  TEXT code convert from/to EUC\n"
    "                                     w=<dir> specify extract directory (x/e)\n"
    "                                     x=<pattern>  eXclude files (a/u/c)\n";

// Length of the two version lines at the start of `out`, or 0 when they are
// not there: "Zorv for UNIX version 1.2.0 (<triplet>)" and the configure line.
std::size_t version_text_length(const std::string& out) {
    // The triplet after the parenthesis depends on the build and is not compared; the version
    // number is, so it has to change here together with the program.
    const std::string first = "Zorv for UNIX version 1.2.0 (";
    const std::string second = "  configure options: ";
    std::size_t end1 = out.find('\n');
    // The prefix has 29 characters, so the newline must be at 31 or later: "(x)" puts it there and
    // passes, "()" puts it at 30 and fails. The npos test comes before the indexing, which would
    // otherwise read far outside the string.
    if (out.compare(0, first.size(), first) != 0 || end1 == std::string::npos || end1 < first.size() + 2 ||
        out[end1 - 1] != ')')
        return 0;
    // When the first newline is the last character, the start equals the size of the string: find
    // then gives npos and the compare below sees an empty rest, without throwing.
    std::size_t end2 = out.find('\n', end1 + 1);
    // The last condition refuses a line that ends right after the prefix: at least one character
    // of options has to follow.
    if (out.compare(end1 + 1, second.size(), second) != 0 || end2 == std::string::npos ||
        end2 == end1 + 1 + second.size())
        return 0;
    // One past the second newline, so it equals the size of an output that holds nothing else. A
    // match is never 0, which leaves 0 free to mean failure.
    return end2 + 1;
}

// Words are joined without quoting, so {"l", "arc.lzh"} gives "zorv l arc.lzh" and no arguments
// give "zorv". That is enough for a trace label, but not for a line to paste into a shell.
std::string line_of(const std::vector<std::string>& args) {
    std::string line = "zorv";
    for (const auto& a : args)
        line += " " + a;
    return line;
}

class command_line : public cli_test {};

TEST_F(command_line, help_and_version) {
    // The rows also pin abbreviations (--he, --ver) after a command letter, and that --version
    // wins when --help comes after it.
    struct {
        std::vector<std::string> args;
        bool full_usage;  // else the version text
    } cases[] = {
        {{}, true},
        {{"--help"}, true},
        {{"--help", "extra", "words"}, true},
        {{"a", "--help"}, true},
        {{"l", "arc.lzh", "--he"}, true},
        {{"l", "--help=yes", "arc.lzh"}, true},
        {{"xvf", "--help", "-y"}, true},  // applied before the bad letter is met
        {{"--version"}, false},
        {{"--version", "--help"}, false},
        {{"l", "--ver"}, false},
        {{"x", "arc.lzh", "--version", "f"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(line_of(c.args));
        run_result r = zorv(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        std::size_t version_length = version_text_length(r.out);
        // A failed ASSERT leaves the whole test, so the remaining rows are not run.
        ASSERT_NE(version_length, 0u) << r.out;
        if (c.full_usage) {
            // Guards the unsigned subtraction below: with a shorter output it would wrap round and
            // substr would throw.
            ASSERT_GE(r.out.size(), short_usage.size() + command_table.size());
            EXPECT_EQ(r.out.substr(r.out.size() - short_usage.size() - command_table.size()),
                      short_usage + command_table);
            // Between the version and the usage: the credits banner.
            EXPECT_GT(r.out.size(), version_length + short_usage.size() + command_table.size());
        } else {
            EXPECT_EQ(version_length, r.out.size());
        }
    }
}

TEST_F(command_line, usage_errors) {
    // Printed ahead of the message about the kanji code, on the same stream; the rows join the two
    // in that order.
    const std::string iconv_failure = "Zorv: Error: iconv_open() failure: Invalid argument\n";
    const std::string no_archive = "Zorv: Error: archive file does not specified\n\n";
    // An abbreviation is refused as the first word: --ver alone is read as a command, although "l
    // --ver" prints the version in the test above. In a cluster such as Xv the message names just
    // the first letter.
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"k", "arc.lzh"}, "Zorv: Error: unknown command `-k'\n\n"},
        {{"-k", "arc.lzh"}, "Zorv: Error: unknown command `-k'\n\n"},
        {{"Xv", "arc.lzh"}, "Zorv: Error: unknown command `-X'\n\n"},
        {{"--ver"}, "Zorv: Error: unknown command `--'\n\n"},
        {{"--verbose", "arc.lzh"}, "Zorv: Error: unknown command `--'\n\n"},
        {{"l", "--system-kanji-code=bogus", "arc.lzh"}, iconv_failure + "Zorv: Error: unknown kanji code \"bogus\"\n\n"},
        {{"l", "--archive-kanji-code", "no-such-code", "arc.lzh"},
         iconv_failure + "Zorv: Error: unknown kanji code \"no-such-code\"\n\n"},
        {{"l", "--system-kanji-code=EUC!", "arc.lzh"}, iconv_failure + "Zorv: Error: unknown kanji code \"EUC!\"\n\n"},
        {{"l", "--debug=verbose", "arc.lzh"}, "Zorv: Error: unknown debugging item \"verbose\" for --debug\n\n"},
        {{"l", "--de", "NOSORT", "arc.lzh"}, "Zorv: Error: unknown debugging item \"NOSORT\" for --debug\n\n"},
        {{"a", "-:", "arc.lzh"}, "Zorv: Error: unknown option `-:'.\n\n"},
        {{"a:", "arc.lzh"}, "Zorv: Error: unknown option `-:'.\n\n"},
        {{"-l"}, no_archive},
        {{"x", "-v"}, no_archive},
        {{"x", "--"}, no_archive},
        {{"xw", "arc.lzh"}, no_archive},  // the archive name was taken as the directory
        {{"a", "-x", "pattern"}, no_archive},
        {{"x", "--best", "arc.lzh"}, "Zorv: Error: --best works only with the commands a, u, m and c\n\n"},
        {{"d", "--best", "arc.lzh", "f"}, "Zorv: Error: --best works only with the commands a, u, m and c\n\n"},
        {{"ao", "--best", "arc.lzh", "f"}, "Zorv: Error: --best works only with the methods -lh5-, -lh6- and -lh7-\n\n"},
        {{"cz", "--best", "arc.lzh", "f"}, "Zorv: Error: --best works only with the methods -lh5-, -lh6- and -lh7-\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(line_of(c.args));
        run_result r = zorv(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, short_usage);
    }
}

// Here the option is the last word and finds nothing to take, unlike "xw arc.lzh" above, which
// takes the archive name. These errors end in one newline and print no usage at all.
TEST_F(command_line, missing_arguments_of_w_and_x) {
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"x", "arc.lzh", "-w"}, "Zorv: Error: working directory does not specified for `-w'\n"},
        {{"x", "-f", "arc.lzh", "-vw"}, "Zorv: Error: working directory does not specified for `-w'\n"},
        {{"a", "arc.lzh", "-x"}, "Zorv: Error: exclude files does not specified for `-x'\n"},
        {{"a", "arc.lzh", "f", "-x"}, "Zorv: Error: exclude files does not specified for `-x'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(line_of(c.args));
        run_result r = zorv(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(command_line, scanner_failures_print_only_the_short_usage) {
    // The row with --t is ambiguous, as --timestamp-archive, --traditional and --threads all begin
    // that way. The digit 5 is refused straight after the command, but the next test accepts it
    // after o.
    const std::vector<std::string> cases[] = {
        {"a", "-y", "arc.lzh"},
        {"ay", "arc.lzh"},
        {"a5", "arc.lzh"},
        {"-a5", "arc.lzh"},
        {"ao9", "arc.lzh"},
        {"aq3", "arc.lzh"},
        {"a", "-]", "arc.lzh"},
        {"a", "-[", "arc.lzh"},
        {"l", "--t", "arc.lzh"},
        {"l", "--helpme", "arc.lzh"},
        {"l", "--nothing", "arc.lzh"},
        {"l", "--=x", "arc.lzh"},
        {"l", "arc.lzh", "--system-kanji-code"},
        {"l", "arc.lzh", "--archive-kanji-code"},
        {"l", "arc.lzh", "--debug"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(line_of(args));
        run_result r = zorv(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, short_usage);
    }
}

// Valid command lines reach a command: whatever the command then does, the
// command line itself is not refused.
TEST_F(command_line, valid_command_lines_are_not_refused) {
    // Most of the named archives do not exist, so a run may well fail; what counts is that it does
    // not fail with the status of a usage error.
    const std::vector<std::string> cases[] = {
        {"foo.lzh"},
        {"l"},
        {"-v", "arc.lzh"},
        {"xvf", "arc.lzh"},
        {"xw=out", "--system-kanji-code=UTF-8", "arc.lzh"},
        {"t", "arc.lzh", "--", "-f"},
        {"l", "--debug=nosort", "arc.lzh", "b", "a"},
        {"mo5", "--best", "arc.lzh", "missing"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(line_of(args));
        run_result r = zorv(args);
        EXPECT_NE(r.status, 2);
        EXPECT_EQ(r.out.find("usage:"), std::string::npos);
        EXPECT_EQ(r.err.find("Error: unknown"), std::string::npos);
        // This fragment is shared by the messages for a missing archive, a missing directory and
        // missing exclude files, so one search covers them.
        EXPECT_EQ(r.err.find("does not specified"), std::string::npos);
    }
}

// Standard output is flushed and checked at the end: output that could not
// be written fails the run with status 1, whatever the command.
TEST_F(command_line, a_write_error_on_standard_output_fails_the_run) {
    write_file("arc.lzh", lzh::archive({lzh::file("f", std::string(1000, 'f')), lzh::file("g", "g")}));
    const std::vector<std::vector<std::string>> commands = {
        {"l", "arc.lzh"}, {"v", "arc.lzh"}, {"t", "arc.lzh"}, {"p", "arc.lzh"},
        {"pq", "arc.lzh", "g"}, {"--help"}, {"--version"},
    };
    run_options full;
    // On Linux, writes to this device fail with ENOSPC. The row that prints the single byte of g
    // matters: so little output can stay in the buffer until the final flush, where the error must
    // still be noticed.
    full.stdout_path = "/dev/full";
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        run_result r = zorv(args, full);
        EXPECT_EQ(r.status, 1);
        // Searching backwards from position 0 can match nowhere else, so this tests that the text
        // starts with the prefix.
        EXPECT_EQ(r.err.rfind("Zorv: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("Zorv: Error: Cannot write to standard output"), std::string::npos) << r.err;
        // Into a file that takes it all, the same run ends well.
        run_options to_file;
        to_file.stdout_path = path("out").string();
        EXPECT_EQ(zorv(args, to_file).status, 0);
    }
}

// Messages on standard error and the buffered standard output keep the
// order they were written in when both go to one place (2>&1).
TEST_F(command_line, messages_and_output_keep_their_order_in_one_stream) {
    std::string good = lzh::member_bytes(lzh::file("good", "1234"));
    std::string bad = lzh::member_bytes(lzh::file("second", "5678"));
    // Changed after the member's bytes were built, so the first member stays readable and is
    // listed before the error.
    bad[20] = 5;  // an unknown header level
    write_file("bad.lzh", good + bad + '\0');
    run_options merged;
    merged.stderr_to_stdout = true;
    run_result r = zorv({"l", "bad.lzh"}, merged);
    EXPECT_EQ(r.status, 1);
    // The leading space and the newline tie the match to a name at the end of a listing line.
    std::size_t line = r.out.find(" good\n");
    std::size_t error = r.out.find("Zorv: Error: read header (level 5) is unknown\n");
    std::size_t total = r.out.find(" Total ");
    // These checks must come before the comparisons: npos is the largest value, so a missing error
    // or total would still pass as "later".
    ASSERT_NE(line, std::string::npos) << r.out;
    ASSERT_NE(error, std::string::npos) << r.out;
    ASSERT_NE(total, std::string::npos) << r.out;
    EXPECT_LT(line, error) << r.out;
    EXPECT_LT(error, total) << r.out;
}

}  // namespace
}  // namespace zorv_test
