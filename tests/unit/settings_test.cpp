/*
 * Checks how a command line becomes the process-wide settings record, and how names are ordered. A
 * table case gives the arguments and a function that applies the expected changes to a record of
 * initial values; the fixture parses the arguments, prints both records as text and compares them,
 * then compares the archive name, file names and exclude patterns on their own. Because the
 * settings, the exit status and the cleanup record are globals, a result has to be read before the
 * next parse or reset. Further tests call the reset, the encoding check and the name comparison
 * directly, and one swaps standard output to see its effect on quiet.
 */
#include "cli/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crc16.h"
#include "cli/diagnostics.h"
#include "unit/argument_vector.h"

namespace zorv {
namespace {

using zorv_test::argument_vector;

// Every setting except the names, one per line, for readable differences.
std::string describe(const run_settings& s) {
    // Both sides of a comparison go through this text, so a setting left out here would differ
    // without any test noticing. The null directory needs a word of its own, since a null char
    // pointer may not be streamed.
    std::ostringstream o;
    o << "command " << s.command << "\nquiet " << s.quiet << "\nquiet_level " << s.quiet_level
      << "\nverbose " << s.verbose << "\nno_execute " << s.no_execute << "\nforce_overwrite "
      << s.force_overwrite << "\ntext_mode " << s.text_mode << "\neuc_text " << s.euc_text
      << "\ncompress_method " << s.compress_method << "\nwrite_header_level " << s.write_header_level
      << "\ndelete_after " << s.delete_after << "\nignore_directory " << s.ignore_directory
      << "\ngeneric_format " << s.generic_format << "\nextract_directory "
      << (s.extract_directory ? s.extract_directory : "(none)") << "\nsystem_kanji_code "
      << s.system_kanji_code << "\narchive_kanji_code " << s.archive_kanji_code
      << "\nsystem_encoding_name " << s.system_encoding_name << "\narchive_encoding_name "
      << s.archive_encoding_name << "\nextract_broken_archive " << s.extract_broken_archive
      << "\nconvert_filename_case " << s.convert_filename_case << "\ntimestamp_archive "
      << s.timestamp_archive << "\nno_recursion " << s.no_recursion << "\nno_sort " << s.no_sort
      << "\ndump_lzss " << s.dump_lzss << "\nprint_to_stdout " << s.print_to_stdout << "\ntest_only "
      << s.test_only << "\nupdate_only " << s.update_only << "\ncreate_new " << s.create_new
      << "\nverbose_listing " << s.verbose_listing << "\nno_wait " << s.no_wait << "\nbest_parse " << s.best_parse
      << "\n";
    return o.str();
}

std::vector<std::string> file_names_of(const run_settings& s) {
    std::vector<std::string> out;
    // The length comes from file_count, whereas the exclude patterns are read up to a null entry.
    for (int i = 0; i < s.file_count; ++i)
        out.emplace_back(s.file_names[i]);
    return out;
}

std::vector<std::string> exclude_patterns_of(const run_settings& s) {
    std::vector<std::string> out;
    // The array pointer itself is null when no pattern was given, so it is tested before its first
    // entry.
    for (char** p = s.exclude_patterns; p != nullptr && *p != nullptr; ++p)
        out.emplace_back(*p);
    return out;
}

run_settings defaults() {
    // The empty braces zero the whole record, so only the settings whose initial value is not zero
    // need a line below. A change of an initial value in reset_settings has to be repeated here.
    run_settings s{};
    s.compress_method = 5;
    s.write_header_level = 2;
    return s;
}

// The record holds plain char pointers, so the const of a literal is cast away. The result may be
// read but not written through.
char* text(const char* s) { return const_cast<char*>(s); }

// One command line and the settings it gives: the changes from the initial
// values, the archive name, the file names and the exclude patterns.
struct parse_case {
    std::vector<std::string> args;  // after the program name
    // This receives a record that already holds the initial values and sets just what the
    // arguments change, so an unexpected change of any other described setting fails the case too.
    std::function<void(run_settings&)> expect;
    std::string archive;
    std::vector<std::string> files = {};
    std::vector<std::string> excludes = {};
};

// The settings are process-wide; each parse starts from a fresh record.
// The exclude arrays of earlier parses stay reachable here, as they would
// for the whole run of the program.
class command_line : public testing::Test {
protected:
    const run_settings& parse(std::vector<std::string> args) {
        // The vector is allocated once and never freed, so the pointers in it stay reachable up to
        // the end of the process.
        static auto* kept = new std::vector<char**>;
        // The old array is noted before the parse below replaces the pointer in settings.
        kept->push_back(settings.exclude_patterns);
        args.insert(args.begin(), "zorv");
        // The arguments live in a member, not a local, because the settings returned may still
        // point into them while the caller checks the names. They last until the next parse.
        vector_ = std::make_unique<argument_vector>(args);
        parse_command_line(vector_->argc(), vector_->argv());
        // The reference is to the global record, so a later parse changes what an earlier caller
        // still holds.
        return settings;
    }

    void check(const std::vector<parse_case>& cases) {
        for (const auto& c : cases) {
            std::string line = "zorv";
            for (const auto& a : c.args)
                line += " " + a;
            // The whole command line is attached to any failure below, which tells the cases of
            // one table apart.
            SCOPED_TRACE(line);
            const run_settings& actual = parse(c.args);
            run_settings expected = defaults();
            c.expect(expected);
            EXPECT_EQ(describe(actual), describe(expected));
            // Comparing a null pointer with a string would be undefined, so a missing name ends
            // this check at once, along with the cases left in the table.
            ASSERT_NE(actual.archive_name, nullptr);
            EXPECT_EQ(actual.archive_name, c.archive);
            EXPECT_EQ(file_names_of(actual), c.files);
            EXPECT_EQ(exclude_patterns_of(actual), c.excludes);
        }
    }

    std::unique_ptr<argument_vector> vector_;
};

using settings_change = std::function<void(run_settings&)>;

// Builds the expected change for a case: the command first, then the extra changes, which by
// default are none. Both are captured by value, so the function returned stays usable after this
// call and can be shared between cases, as xvf and out are.
settings_change command_is(archive_command command, settings_change more = [](run_settings&) {}) {
    return [=](run_settings& e) {
        e.command = command;
        more(e);
    };
}

TEST_F(command_line, reset_gives_the_initial_values) {
    // Values other than the initial ones are planted in three separate globals, so the checks fail
    // unless the reset reaches settings, exit_status and cleanup alike.
    settings.verbose = 3;
    exit_status = 1;
    cleanup.temporary_archive_fd = 7;
    cleanup.partial_output_pending = 1;
    reset_settings();
    EXPECT_EQ(describe(settings), describe(defaults()));
    EXPECT_EQ(settings.archive_name, nullptr);
    EXPECT_EQ(settings.exclude_patterns, nullptr);
    EXPECT_EQ(settings.file_count, 0);
    EXPECT_EQ(exit_status, 0);
    // The empty value is -1 because 0 is a valid descriptor.
    EXPECT_EQ(cleanup.temporary_archive_fd, -1);
    EXPECT_EQ(cleanup.partial_output_pending, 0);
}

// Several letters are one command plus a flag: c, m and u are add with create_new, delete_after or
// update_only, p and t are extract, and v is list. The letters e and x give equal settings, and a
// leading dash changes nothing.
TEST_F(command_line, command_letters) {
    check({
        {{"a", "arc.lzh", "f"}, command_is(command_add), "arc.lzh", {"f"}},
        {{"c", "arc.lzh"}, command_is(command_add, [](run_settings& e) { e.create_new = 1; }), "arc.lzh"},
        {{"d", "arc.lzh"}, command_is(command_delete), "arc.lzh"},
        {{"e", "arc.lzh"}, command_is(command_extract), "arc.lzh"},
        {{"x", "arc.lzh"}, command_is(command_extract), "arc.lzh"},
        {{"l", "arc.lzh"}, command_is(command_list), "arc.lzh"},
        {{"m", "arc.lzh"}, command_is(command_add, [](run_settings& e) { e.delete_after = 1; }), "arc.lzh"},
        {{"p", "arc.lzh"}, command_is(command_extract, [](run_settings& e) { e.print_to_stdout = 1; }), "arc.lzh"},
        {{"t", "arc.lzh"}, command_is(command_extract, [](run_settings& e) { e.test_only = 1; }), "arc.lzh"},
        {{"u", "arc.lzh"}, command_is(command_add, [](run_settings& e) { e.update_only = 1; }), "arc.lzh"},
        {{"v", "arc.lzh"}, command_is(command_list, [](run_settings& e) { e.verbose_listing = 1; }), "arc.lzh"},
        {{"-a", "arc.lzh"}, command_is(command_add), "arc.lzh"},
        {{"-v", "arc.lzh"}, command_is(command_list, [](run_settings& e) { e.verbose_listing = 1; }), "arc.lzh"},
    });
}

// A lone argument is taken as an archive to list, even when it is itself a command letter: "a"
// lists an archive named a.
TEST_F(command_line, list_shortcut) {
    check({
        {{"foo.lzh"}, command_is(command_list), "foo.lzh"},
        {{"l"}, command_is(command_list), "l"},
        {{"a"}, command_is(command_list), "a"},
    });
}

// Options may be joined to the command letter, stand before the archive name or come among the
// file names, with the same result. A lone dash is a name and not an option.
TEST_F(command_line, command_words_with_options) {
    auto xvf = command_is(command_extract, [](run_settings& e) {
        // Repeated v letters add up over all arguments, so one v gives 1 here while "xvv" with a
        // later "-v" gives 3.
        e.verbose = 1;
        e.force_overwrite = 1;
    });
    // The directory may follow w directly, after an equals sign or as the next argument, and the
    // last one given wins. Just one equals sign is dropped, so "-w==out" names the directory
    // "=out".
    auto out = command_is(command_extract, [](run_settings& e) { e.extract_directory = text("out"); });
    check({
        {{"av", "arc.lzh"}, command_is(command_add, [](run_settings& e) { e.verbose = 1; }), "arc.lzh"},
        {{"xvf", "arc.lzh"}, xvf, "arc.lzh"},
        {{"-xvf", "arc.lzh"}, xvf, "arc.lzh"},
        {{"x", "-v", "-f", "arc.lzh"}, xvf, "arc.lzh"},
        {{"x", "arc.lzh", "-vf"}, xvf, "arc.lzh"},
        {{"x", "arc.lzh", "a", "-v", "b", "-f"}, xvf, "arc.lzh", {"a", "b"}},
        {{"xvv", "arc.lzh", "-v"}, command_is(command_extract, [](run_settings& e) { e.verbose = 3; }), "arc.lzh"},
        {{"xw=out", "arc.lzh"}, out, "arc.lzh"},
        {{"-xw=out", "arc.lzh"}, out, "arc.lzh"},
        {{"xwout", "arc.lzh"}, out, "arc.lzh"},
        {{"x", "-w=out", "arc.lzh"}, out, "arc.lzh"},
        {{"x", "-w", "out", "arc.lzh"}, out, "arc.lzh"},
        {{"x", "-wout", "arc.lzh"}, out, "arc.lzh"},
        {{"x", "arc.lzh", "-w", "out"}, out, "arc.lzh"},
        {{"x", "-w", "first", "-w", "out", "arc.lzh"}, out, "arc.lzh"},
        {{"x", "-w==out", "arc.lzh"},
         command_is(command_extract, [](run_settings& e) { e.extract_directory = text("=out"); }), "arc.lzh"},
        {{"x", "-", "f"}, command_is(command_extract), "-", {"f"}},
    });
}

TEST_F(command_line, the_letters_after_q_and_o) {
    auto add = [](settings_change more) { return command_is(command_add, std::move(more)); };
    // A bare q and q2 mean the same and also switch on force_overwrite. With q1 only quiet_level
    // is set, and a later q0 takes it back to 0.
    auto quiet = [](run_settings& e) {
        e.quiet = 1;
        e.force_overwrite = 1;
    };
    check({
        {{"aq", "arc"}, add(quiet), "arc"},
        {{"aq2", "arc"}, add(quiet), "arc"},
        {{"aq0", "arc"}, add([](run_settings&) {}), "arc"},
        {{"aq1", "arc"}, add([](run_settings& e) { e.quiet_level = 1; }), "arc"},
        {{"aqv", "arc"}, add([](run_settings& e) {
             // The v is no level digit, so q counts as bare and v is read as the next option.
             e.quiet = 1;
             e.force_overwrite = 1;
             e.verbose = 1;
         }),
         "arc"},
        {{"a", "-q1v", "arc"}, add([](run_settings& e) {
             // Here the digit belongs to q, which sets the level, and v is still read after it.
             e.quiet_level = 1;
             e.verbose = 1;
         }),
         "arc"},
        {{"aq1", "-q0", "arc"}, add([](run_settings&) {}), "arc"},
        {{"ao", "arc"}, add([](run_settings& e) {
             // Without a method digit, o changes two settings at once, the method to 1 and the
             // header level to 0. With 5, 6 or 7 it sets the method and leaves the header level at
             // 2.
             e.compress_method = 1;
             e.write_header_level = 0;
         }),
         "arc"},
        {{"ao5", "arc"}, add([](run_settings&) {}), "arc"},
        {{"ao6", "arc"}, add([](run_settings& e) { e.compress_method = 6; }), "arc"},
        {{"ao7", "arc"}, add([](run_settings& e) { e.compress_method = 7; }), "arc"},
        {{"ao1", "arc"}, add([](run_settings& e) {  // o alone, then header level 1
             // The level 0 set by o is replaced by the 1 that follows, which is why the order of
             // the letters matters.
             e.compress_method = 1;
             e.write_header_level = 1;
         }),
         "arc"},
        {{"ago5", "arc"}, add([](run_settings& e) {
             // The level 0 comes from g, since o5 only names the method that is already the
             // initial one.
             e.generic_format = 1;
             e.write_header_level = 0;
         }),
         "arc"},
        {{"ag2", "arc"}, add([](run_settings& e) { e.generic_format = 1; }), "arc"},
        {{"a2g", "arc"}, add([](run_settings& e) {
             // Compare "ag2": there the digit comes after g and the level ends at 2, here g comes
             // last and puts it back to 0.
             e.generic_format = 1;
             e.write_header_level = 0;
         }),
         "arc"},
        {{"a0", "arc"}, add([](run_settings& e) { e.write_header_level = 0; }), "arc"},
        {{"a1", "arc"}, add([](run_settings& e) { e.write_header_level = 1; }), "arc"},
        {{"az", "arc"}, add([](run_settings& e) { e.compress_method = 0; }), "arc"},
        {{"azo6", "arc"}, add([](run_settings& e) { e.compress_method = 6; }), "arc"},
    });
}

TEST_F(command_line, the_other_letters) {
    check({
        {{"xn", "arc"}, command_is(command_extract, [](run_settings& e) { e.no_execute = 1; }), "arc"},
        {{"xf", "arc"}, command_is(command_extract, [](run_settings& e) { e.force_overwrite = 1; }), "arc"},
        {{"at", "arc"}, command_is(command_add, [](run_settings& e) { e.text_mode = 1; }), "arc"},
        {{"ae", "arc"}, command_is(command_add, [](run_settings& e) {
             // The letter e switches on text_mode as well, so it needs no t beside it.
             e.text_mode = 1;
             e.euc_text = 1;
         }),
         "arc"},
        {{"ad", "arc"}, command_is(command_add, [](run_settings& e) { e.delete_after = 1; }), "arc"},
        {{"xi", "arc"}, command_is(command_extract, [](run_settings& e) { e.ignore_directory = 1; }), "arc"},
    });
}

// A pattern may follow x directly, after an equals sign or as the next argument. The three
// patterns of --ignore-mac-files go in at the place of that option, so "first" stays ahead of them
// and "last" behind.
TEST_F(command_line, exclude_patterns_accumulate_in_order) {
    auto add = command_is(command_add);
    check({
        {{"a", "-x=*.o", "arc"}, add, "arc", {}, {"*.o"}},
        {{"ax=*.o", "arc"}, add, "arc", {}, {"*.o"}},
        {{"a", "arc", "-x", "*.o", "-xcore", "-x=*.tmp"}, add, "arc", {}, {"*.o", "core", "*.tmp"}},
        {{"a", "--ignore-mac-files", "arc"}, add, "arc", {}, {"._*", ".DS_Store", "Icon\r"}},
        {{"a", "-xfirst", "--ignore-mac-files", "-x", "last", "arc", "f"}, add, "arc", {"f"},
         {"first", "._*", ".DS_Store", "Icon\r", "last"}},
        {{"a", "--ign", "arc"}, add, "arc", {}, {"._*", ".DS_Store", "Icon\r"}},
    });
}

// A long option may be cut short, as --tr and --ti show. A new option with the same first letters
// could make a shortened form stand for two. Both --convert-filename-case and --traditional set
// the same field, and --best leaves the method alone: with u it stays 5.
TEST_F(command_line, long_options) {
    auto list = [](settings_change more) { return command_is(command_list, std::move(more)); };
    check({
        {{"l", "--extract-broken-archive", "arc"}, list([](run_settings& e) { e.extract_broken_archive = 1; }), "arc"},
        {{"l", "--ex", "arc"}, list([](run_settings& e) { e.extract_broken_archive = 1; }), "arc"},
        {{"l", "--convert-filename-case", "arc"}, list([](run_settings& e) { e.convert_filename_case = 1; }), "arc"},
        {{"l", "--traditional", "arc"}, list([](run_settings& e) { e.convert_filename_case = 1; }), "arc"},
        {{"l", "--tr", "arc"}, list([](run_settings& e) { e.convert_filename_case = 1; }), "arc"},
        {{"a", "--timestamp-archive", "arc"},
         command_is(command_add, [](run_settings& e) { e.timestamp_archive = 1; }), "arc"},
        {{"a", "--ti", "arc"}, command_is(command_add, [](run_settings& e) { e.timestamp_archive = 1; }), "arc"},
        {{"d", "--no-wait", "arc", "f"}, command_is(command_delete, [](run_settings& e) { e.no_wait = 1; }), "arc",
         {"f"}},
        {{"ao7", "--best", "arc", "f"},
         command_is(command_add, [](run_settings& e) { e.compress_method = 7; e.best_parse = 1; }), "arc", {"f"}},
        {{"u", "--be", "arc", "f"},
         command_is(command_add, [](run_settings& e) { e.update_only = 1; e.best_parse = 1; }), "arc", {"f"}},
        {{"l", "arc", "--traditional", "f"}, list([](run_settings& e) { e.convert_filename_case = 1; }), "arc",
         {"f"}},
    });
}

// The value may follow an equals sign or be the next argument, and the last of two wins. The
// archive and system codes are separate fields, and setting one leaves the other at its initial
// value.
TEST_F(command_line, kanji_codes) {
    auto system_code = [](kanji_code code) {
        return command_is(command_list, [=](run_settings& e) { e.system_kanji_code = code; });
    };
    auto archive_code = [](kanji_code code) {
        return command_is(command_list, [=](run_settings& e) { e.archive_kanji_code = code; });
    };
    check({
        {{"l", "--system-kanji-code=euc", "arc"}, system_code(kanji_euc), "arc"},
        {{"l", "--system-kanji-code", "euc", "arc"}, system_code(kanji_euc), "arc"},
        {{"l", "arc", "--system-kanji-code", "euc"}, system_code(kanji_euc), "arc"},
        {{"l", "--system-kanji-code=sjis", "arc"}, system_code(kanji_sjis), "arc"},
        {{"l", "--system-kanji-code=utf8", "arc"}, system_code(kanji_utf8), "arc"},
        {{"l", "--system-kanji-code=cap", "arc"}, system_code(kanji_cap), "arc"},
        {{"l", "--system-kanji-code=latin1", "arc"}, system_code(kanji_latin1), "arc"},
        {{"l", "--archive-kanji-code=euc", "arc"}, archive_code(kanji_euc), "arc"},
        {{"l", "--arch", "sjis", "arc"}, archive_code(kanji_sjis), "arc"},
        {{"l", "--sys=latin1", "arc"}, system_code(kanji_latin1), "arc"},
        {{"l", "--system-kanji-code=UTF-8", "arc"}, command_is(command_list, [](run_settings& e) {
             // "utf8" is one of the fixed codes, but "UTF-8" is not among them: it gives
             // kanji_named, and the name itself is kept for the conversion.
             e.system_kanji_code = kanji_named;
             std::strcpy(e.system_encoding_name, "UTF-8");
         }),
         "arc"},
        {{"l", "--archive-kanji-code", "UTF-8", "arc"}, command_is(command_list, [](run_settings& e) {
             e.archive_kanji_code = kanji_named;
             std::strcpy(e.archive_encoding_name, "UTF-8");
         }),
         "arc"},
        {{"l", "--system-kanji-code=euc", "--system-kanji-code=cap", "arc"}, system_code(kanji_cap), "arc"},
    });
}

TEST_F(command_line, check_encoding_name) {
    // Cleared first, so that the 0 checked after the accepted name and the 1 after the refused one
    // both come from the calls here.
    exit_status = 0;
    EXPECT_EQ(zorv::check_encoding_name("UTF-8"), 1);
    EXPECT_EQ(exit_status, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zorv::check_encoding_name("no-such-encoding"), 0);
    // The reason is the system's text for the error iconv_open sets when it does not support a
    // conversion, so it depends on the message locale.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Zorv: Error: iconv_open() failure: Invalid argument\n");
    EXPECT_EQ(exit_status, 1);
    // The status is a global, and the 1 left by the refused name would otherwise carry over into
    // later tests.
    exit_status = 0;
}

// Items given in separate --debug options add up. With nosort the names b and a must come out as
// given, where the sort would turn them round.
TEST_F(command_line, debug_items) {
    check({
        {{"a", "--debug=nosort", "arc", "b", "a"}, command_is(command_add, [](run_settings& e) { e.no_sort = 1; }),
         "arc", {"b", "a"}},
        {{"a", "--debug", "norecursion", "arc"},
         command_is(command_add, [](run_settings& e) { e.no_recursion = 1; }), "arc"},
        {{"x", "--deb=dumplzss", "arc"}, command_is(command_extract, [](run_settings& e) {
             e.dump_lzss = 1;
             // The dump makes the run quiet, but unlike the letter q it does not set
             // force_overwrite.
             e.quiet = 1;
         }),
         "arc"},
        {{"a", "--debug=nosort", "--debug=norecursion", "arc"}, command_is(command_add, [](run_settings& e) {
             e.no_sort = 1;
             e.no_recursion = 1;
         }),
         "arc"},
    });
}

// Whatever follows the double dash is a name, even "--help", and the dash pair itself is dropped.
// If no archive name came before it, the first name after it is the archive.
TEST_F(command_line, double_dash) {
    check({
        {{"x", "--", "-x.lzh", "f"}, command_is(command_extract), "-x.lzh", {"f"}},
        {{"x", "foo.lzh", "--", "-v"}, command_is(command_extract), "foo.lzh", {"-v"}},
        {{"x", "foo.lzh", "-v", "--", "-q", "f"},
         command_is(command_extract, [](run_settings& e) { e.verbose = 1; }), "foo.lzh", {"-q", "f"}},
        {{"xv", "--", "--help"}, command_is(command_extract, [](run_settings& e) { e.verbose = 1; }), "--help"},
    });
}

// The plain order is by byte value, so capitals come before the underscore and the underscore
// before small letters. In the generic format letters compare as capitals, which puts "_x" after
// "a", while "b" precedes "B_" because it ends first.
TEST_F(command_line, file_names_are_sorted) {
    auto add = command_is(command_add);
    auto generic = command_is(command_add, [](run_settings& e) {
        e.generic_format = 1;
        e.write_header_level = 0;
    });
    // The option counts even after the first file name, so the order can be settled only once all
    // arguments have been read.
    auto nosort = command_is(command_add, [](run_settings& e) { e.no_sort = 1; });
    check({
        {{"a", "arc", "b", "B", "a", "A"}, add, "arc", {"A", "B", "a", "b"}},
        {{"a", "arc", "ab", "a", "abc", "aa"}, add, "arc", {"a", "aa", "ab", "abc"}},
        {{"a", "arc", "_x", "a"}, add, "arc", {"_x", "a"}},
        {{"ag", "arc", "b", "C", "a"}, generic, "arc", {"a", "b", "C"}},
        {{"ag", "arc", "_x", "a"}, generic, "arc", {"a", "_x"}},
        {{"ag", "arc", "B_", "b"}, generic, "arc", {"b", "B_"}},
        {{"a", "--debug=nosort", "arc", "b", "C", "a"}, nosort, "arc", {"b", "C", "a"}},
        {{"a", "arc", "b", "--debug=nosort", "a"}, nosort, "arc", {"b", "a"}},
    });
}

// Runs the parse with standard output on a given descriptor.
class stdout_redirect {
public:
    // The old target is duplicated so that it can be put back. Text still buffered is flushed
    // before the switch, or it would come out on the new descriptor. The descriptor passed in
    // stays the caller's to close.
    explicit stdout_redirect(int fd) : saved_(::dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        ::dup2(fd, STDOUT_FILENO);
    }
    ~stdout_redirect() {
        // Flushing first sends what was printed during the redirection to the temporary target and
        // not to the restored one.
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

TEST_F(command_line, an_archive_written_to_a_pipe_makes_the_run_quiet) {
    int null_fd = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(null_fd, 0);
    // A pseudo-terminal gives a real terminal descriptor even when the tests run without one.
    // O_NOCTTY keeps it from becoming the controlling terminal of the process.
    int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    // Access has to be granted and the lock released before the other side can be opened by its
    // name.
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    int terminal_side = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal_side, 0);

    // Only an archive being written to "-" is affected: extracting from "-" leaves quiet at 0, and
    // "./-" is an ordinary file name.
    struct {
        std::vector<std::string> args;
        bool on_terminal;
        int quiet;
    } cases[] = {
        {{"a", "-", "f"}, false, 1},
        {{"a", "-", "f"}, true, 0},
        {{"c", "-", "f"}, false, 1},
        {{"x", "-", "f"}, false, 0},
        {{"a", "./-", "f"}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + (c.on_terminal ? " on a terminal" : " to a file"));
        {
            // The redirection lasts for the parse alone, so a failure reported by the check after
            // this block still reaches the normal output.
            stdout_redirect redirect(c.on_terminal ? terminal_side : null_fd);
            parse(c.args);
        }
        EXPECT_EQ(settings.quiet, c.quiet);
    }
    ::close(terminal_side);
    ::close(terminal);
    ::close(null_fd);
}

// The result is the difference of the first two bytes that differ, the end counting as 0: "ab"
// against "abc" gives -'c'. In generic mode "a" against "B" is 65 - 66 = -1, and "_" against "a"
// is 95 - 65 = 30, where the plain mode would give 95 - 97 = -2. Read as signed, the byte 0xe9
// would sort before "a".
TEST(compare_names, both_modes) {
    struct {
        const char* a;
        const char* b;
        int generic;
        int expected;
    } cases[] = {
        {"abc", "abc", 0, 0},
        {"a", "b", 0, -1},
        {"B", "a", 0, 'B' - 'a'},
        {"ab", "abc", 0, -'c'},
        {"abc", "ab", 0, 'c'},
        {"\xe9", "a", 0, 0xe9 - 'a'},  // bytes compare unsigned
        {"", "", 0, 0},
        {"ABC", "abc", 1, 0},
        {"a", "B", 1, 'A' - 'B'},
        {"_", "a", 1, '_' - 'A'},
        {"a", "", 1, 'a'},  // at the end the raw bytes are compared
        {"", "b", 1, -'b'},
        {"abc", "abd", 1, 'C' - 'D'},
        {"\xe9", "\xc9", 1, 0xe9 - 0xc9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b + (c.generic ? " generic" : ""));
        // compare_names takes its mode from the global settings and not from an argument, so the
        // record is reset and set anew for every case.
        reset_settings();
        settings.generic_format = c.generic;
        // The arguments are pointers to the name pointers, the form in which qsort hands over the
        // elements of an array of names.
        EXPECT_EQ(compare_names(&c.a, &c.b), c.expected);
    }
    // The last case leaves the generic mode on, and this clears it for tests that run later.
    reset_settings();
}

}  // namespace
}  // namespace zorv
