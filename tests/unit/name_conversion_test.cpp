/*
 * Checks how member names are converted between the encodings and separators of an archive and
 * those of the system, along with the cap escapes and the iconv wrapper beneath. Most tests hand a
 * name to the fixture's convert helper, which runs convert_member_name in place on a 1024-byte
 * buffer and returns the resulting name with whatever went to stderr. Tables of cases then compare
 * both, so a conversion that gives the right name but prints an error still fails. The tests share
 * the global settings and exit_status, which the fixture resets around each test and the looping
 * tests reset between rows.
 */
#include "format/name_conversion.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "header_test_support.h"

#include "cli/diagnostics.h"
#include "cli/settings.h"

namespace zorv {
namespace {
using zorv_test::convert_member_name;
using zorv_test::convert_to_utf8;
using zorv_test::convert_from_utf8;
using zorv_test::iconv_convert_name;

// Separator pairs of the reader and the writer.
const char reader_from[] = "\xff\\";
// Separator strings are paired by position: the byte found at index i of the first string is
// replaced by the byte at index i of the second. Here both 0xFF and the backslash become a slash.
const char reader_to[] = "//";
const char mac_from[] = "\xff/:\\";
// The order matters in this pair, as slash and colon change places: 0xFF gives '/', '/' gives ':',
// ':' gives '/' and the backslash gives '/'.
const char mac_to[] = "/://";
const char level0_from[] = "/";
const char level0_to[] = "\\";
const char level12_from[] = "/";
const char level12_to[] = "\xff";

// What one call of convert leaves behind: the buffer up to its terminator, and the text captured
// from stderr, which is empty when nothing was reported.
struct converted {
    std::string name;
    std::string err;
};

class name_conversion : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed locale name keeps the LANG and LC_ALL of the machine out of the results, since
        // the tests compare whole error messages, including how bytes beyond ASCII are shown.
        std::setlocale(LC_ALL, "C.UTF-8");
        reset_settings();
    }
    // Tests that provoke an error leave exit_status at 1; clearing it here keeps that from
    // reaching the next test.
    void TearDown() override { exit_status = 0; }

    // Converts a copy of the input in a buffer of the full name capacity. The length passed on is
    // that of the C string, so an input with a zero byte would end there.
    static converted convert(const std::string& input, int from, int to, const char* from_sep,
                             const char* to_sep, int case_mode) {
        char buffer[1024] = {};
        // At most 1023 bytes are copied into the zeroed buffer, so the last byte stays a
        // terminator even for an input that fills it.
        std::memcpy(buffer, input.data(), std::min<std::size_t>(input.size(), 1023));
        testing::internal::CaptureStderr();
        convert_member_name(buffer, static_cast<int>(std::strlen(buffer)), 1024, from, to, from_sep,
                            to_sep, case_mode);
        return {buffer, testing::internal::GetCapturedStderr()};
    }
};

struct conversion_case {
    const char* what;
    std::string input;
    // In these tables 1 is EUC-JP, 2 Shift_JIS, 3 UTF-8, 4 the cap escapes, 5 Latin-1, and 6 an
    // encoding whose name is taken from the settings.
    int from;
    int to;
    const char* from_sep;
    const char* to_sep;
    // 0 leaves the case alone, 1 lowers ("DIR" gives "dir", while the mixed "Dir" in the table is
    // kept) and 2 raises to upper case.
    int case_mode;
    std::string expected;
};

TEST_F(name_conversion, table_of_conversions) {
    // Literals are split after an escape such as "\xff" when a hex digit follows, because the
    // escape would otherwise swallow it: the F of "FILE" is one. In the kanji-to-cap row the name
    // first becomes Shift_JIS 95 5C; 0x95 is then escaped as ":95", while 0x5C is printable and
    // stays a backslash.
    const conversion_case cases[] = {
        // Shift_JIS trail byte 0x5C stays inside its character.
        {"sjis trail 0x5c to utf8", "\x95\x5c\xffx", 2, 3, reader_from, reader_to, 0, "\xe8\xa1\xa8/x"},
        {"sjis trail 0x5c, no iconv", "\x95\x5c\\x", 2, 2, reader_from, reader_to, 0, "\x95\x5c/x"},
        {"sjis trail 0x5c to euc", "\x95\x5c\\x", 2, 1, reader_from, reader_to, 0, "\xc9\xbd/x"},
        // Case folding only for names without a lower-case letter.
        {"upper name lowered", "DIR\xff" "FILE.TXT", 2, 3, reader_from, reader_to, 1, "dir/file.txt"},
        {"upper name kept without the mode", "DIR\xff" "FILE.TXT", 2, 3, reader_from, reader_to, 0,
         "DIR/FILE.TXT"},
        {"mixed name kept", "Dir\xff" "FILE.TXT", 2, 3, reader_from, reader_to, 1, "Dir/FILE.TXT"},
        {"trail byte 'a' is no lower-case letter", "\x82\x61" "AB", 2, 2, reader_from, reader_to, 1,
         "\x82\x61" "ab"},
        {"empty name", "", 2, 3, reader_from, reader_to, 1, ""},
        {"writer upper case", "dir/File.txt", 3, 2, level12_from, level12_to, 2, "DIR\xff" "FILE.TXT"},
        // Mac pair with and without an iconv step.
        {"mac with iconv", "a\xff" "b/c:d\\e", 2, 3, mac_from, mac_to, 0, "a/b/c/d/e"},
        {"mac without iconv", "a\xff" "b/c:d\\e", 2, 2, mac_from, mac_to, 0, "a/b:c/d/e"},
        // Writer separators: each level's own, with an iconv step or without.
        {"writer level 0 defaults", "a/b", 3, 2, level0_from, level0_to, 0, "a\\b"},
        {"writer level 0 utf8 to sjis, trail 0x5c kept", "\xe8\xa1\xa8/x/\xe8\xa1\xa8", 3, 2, level0_from,
         level0_to, 0, "\x95\x5c\\x\\\x95\x5c"},
        {"writer level 0 to euc", "\xe3\x81\x82/A", 3, 1, level0_from, level0_to, 0, "\xa4\xa2\\A"},
        {"writer level 0 to cap", "a/b", 3, 4, level0_from, level0_to, 0, "a\\b"},
        {"writer level 2 latin1 keeps 0xff of y-diaeresis", "\xc3\xbf/x", 3, 5, level12_from, level12_to, 0,
         "\xff\xffx"},
        {"writer level 0 latin1 y-diaeresis is no separator", "\xc3\xbf/x", 3, 5, level0_from, level0_to, 0,
         "\xff\\x"},
        {"writer level 0 sjis", "a/b", 2, 2, level0_from, level0_to, 0, "a\\b"},
        {"writer level 2 utf8 to sjis", "\xe8\xa1\xa8/x", 3, 2, level12_from, level12_to, 0,
         "\x95\x5c\xffx"},
        // Cap escapes both ways.
        {"write to cap", "a/b", 3, 4, level12_from, level12_to, 0, "a:ffb"},
        {"write colon to cap", "a:b", 3, 4, level12_from, level12_to, 0, "a:3ab"},
        {"write kanji to cap", "\xe8\xa1\xa8", 3, 4, level12_from, level12_to, 0, ":95\\"},
        {"read from cap", "a:ffb", 4, 3, reader_from, reader_to, 0, "a/b"},
        {"read bad escape", "a:zz", 4, 3, reader_from, reader_to, 0, "a:zz"},
        {"read upper hex escape", "a:3A", 4, 3, reader_from, reader_to, 0, "a:"},
        // Arithmetic between Shift_JIS and EUC-JP.
        {"sjis to euc", "\x82\xa0\x88\x9f", 2, 1, reader_from, reader_to, 0, "\xa4\xa2\xb0\xa1"},
        {"euc to sjis", "\xa4\xa2\xb0\xa1", 1, 2, reader_from, reader_to, 0, "\x82\xa0\x88\x9f"},
        {"sjis katakana to euc", "\xb1\xff\xb2", 2, 1, reader_from, reader_to, 0, "\x8e\xb1/\x8e\xb2"},
        {"euc katakana to sjis", "\x8e\xb1/\x8e\xb2", 1, 2, level12_from, level12_to, 0,
         "\xb1\xff\xb2"},
        {"euc to utf8", "\xa4\xa2\xff" "A", 1, 3, reader_from, reader_to, 0, "\xe3\x81\x82/A"},
        {"latin1 to utf8", "caf\xe9\\x", 5, 3, reader_from, reader_to, 0, "caf\xc3\xa9/x"},
        // Printable ASCII reads the same in each (Shift_JIS as CP932).
        {"ascii from sjis", "dir\xff" "File~1 (2).txt", 2, 3, reader_from, reader_to, 0, "dir/File~1 (2).txt"},
        {"ascii from euc", "a~b\xff" "c", 1, 3, reader_from, reader_to, 0, "a~b/c"},
        // No encoding step: both sides named, latin1 with sjis, equal codes.
        {"both named", "A\xff\xe9", 6, 6, reader_from, reader_to, 1, "a/\xe9"},
        {"latin1 with sjis", "A\\\xe9", 5, 2, reader_from, reader_to, 1, "a/\xe9"},
        {"utf8 with utf8", "A\xff" "B", 3, 3, reader_from, reader_to, 0, "A/B"},
    };
    for (const conversion_case& c : cases) {
        converted result = convert(c.input, c.from, c.to, c.from_sep, c.to_sep, c.case_mode);
        // EXPECT rather than ASSERT lets the remaining rows run after a failure; the row's
        // description tells which one it was.
        EXPECT_EQ(result.name, c.expected) << c.what;
        EXPECT_EQ(result.err, "") << c.what;
    }
}

// A name of printable ASCII and separators is taken in one pass; it must
// come out as the passes for every other name make it, which the same name
// with a character of the encoding after it goes through.
TEST_F(name_conversion, ascii_names_convert_as_the_general_passes_convert_them) {
    // A character beyond ASCII in one source encoding together with its expected UTF-8 form.
    // Appending it to a name takes that name off the ASCII-only path.
    struct encoding {
        int code;
        std::string character;  // in that encoding
        std::string in_utf8;
    };
    const encoding encodings[] = {{1, "\xa4\xa2", "\xe3\x81\x82"},
                                  {2, "\x82\xa0", "\xe3\x81\x82"},
                                  {5, "\xe9", "\xc3\xa9"}};
    // The third pair turns 0xFF into a backslash and leaves slashes alone, so the target separator
    // is not a slash in every combination.
    const char* const separators[][2] = {{reader_from, reader_to}, {mac_from, mac_to}, {"\xff", "\\"}};
    // The names cover separators at the start, at the end and alone, all-upper, all-lower and
    // mixed case, and the ASCII punctuation next to the letters.
    const std::string names[] = {"a", "dir\xff" "File.TXT", "a/b\\c", "A:B\xff" "c d~", "x/", "\xff", "/",
                                 "UPPER\\CASE", "lower", "MiXeD\\Path/x:y", " ~!@#$%^&*()_+{}|\"<>?`-=[];',."};
    // Three encodings, three separator pairs, three case modes and eleven names make 297
    // comparisons, each of two conversions.
    for (const encoding& e : encodings)
        for (const auto& pair : separators)
            for (int case_mode = 0; case_mode <= 2; ++case_mode)
                for (const std::string& name : names) {
                    SCOPED_TRACE(std::to_string(e.code) + " " + pair[0] + " " + std::to_string(case_mode) + " " +
                                 name);
                    converted alone = convert(name, e.code, 3, pair[0], pair[1], case_mode);
                    // The added character holds no ASCII letter, so it does not sway the case
                    // decision for the name in front of it.
                    converted general = convert(name + e.character, e.code, 3, pair[0], pair[1], case_mode);
                    // The tail must be the expected character before it is cut off for the
                    // comparison. For "a" with 0xE9 the result is "a" and C3 A9, three bytes, of
                    // which the first one is compared.
                    ASSERT_EQ(general.name.substr(general.name.size() - e.in_utf8.size()), e.in_utf8);
                    EXPECT_EQ(alone.name, general.name.substr(0, general.name.size() - e.in_utf8.size()));
                    EXPECT_EQ(alone.err, "");
                }
}

TEST_F(name_conversion, arithmetic_mappings_are_inverse_for_common_lead_bytes) {
    // The 47 lead bytes and 188 trail bytes give 8836 pairs, each taken to EUC-JP and back.
    for (int s1 = 0x81; s1 <= 0xEF; ++s1) {
        // 0xA0 to 0xDF are no lead bytes: 0xA1 to 0xDF are half-width katakana of a single byte,
        // which would give a result of another shape.
        if (s1 > 0x9F && s1 < 0xE0)
            continue;
        for (int s2 = 0x40; s2 <= 0xFC; ++s2) {
            if (s2 == 0x7F)
                continue;
            std::string sjis{static_cast<char>(s1), static_cast<char>(s2)};
            // Empty separator strings and case mode 0 leave the code arithmetic as the only step,
            // so a trail byte such as 0x5C or 0x41 is not at risk from the others.
            converted euc = convert(sjis, 2, 1, "", "", 0);
            ASSERT_EQ(euc.name.size(), 2u);
            // The cast is needed where char is signed: 0xA1 would compare as a negative number.
            EXPECT_GE(static_cast<unsigned char>(euc.name[0]), 0xA1);
            converted back = convert(euc.name, 1, 2, "", "", 0);
            EXPECT_EQ(back.name, sjis) << std::hex << s1 << ' ' << s2;
        }
    }
}

TEST_F(name_conversion, katakana_in_a_full_name_drops_the_last_bytes) {
    // Each half-width katakana grows to two bytes in EUC-JP, as 0x8E is put in front of it. This
    // name already has the full 1023 bytes, so one katakana pushes one 'a' off the end.
    std::string one = "\xb1" + std::string(1022, 'a');
    EXPECT_EQ(convert(one, 2, 1, "", "", 0).name, "\x8e\xb1" + std::string(1021, 'a'));
    // Two katakana cost two bytes: 4 bytes of katakana and 1019 of the 1021 letters make 1023
    // again.
    std::string two = "\xb1\xb2" + std::string(1021, 'a');
    EXPECT_EQ(convert(two, 2, 1, "", "", 0).name, "\x8e\xb1\x8e\xb2" + std::string(1019, 'a'));
    // A katakana byte at the very end loses itself to its own single shift.
    std::string last = std::string(1022, 'a') + "\xb1";
    EXPECT_EQ(convert(last, 2, 1, "", "", 0).name, std::string(1022, 'a') + "\x8e");
    // Below the capacity the name grows.
    EXPECT_EQ(convert("\xb1" + std::string(1021, 'a'), 2, 1, "", "", 0).name.size(), 1023u);
}

TEST_F(name_conversion, long_results_are_cut_at_1023_bytes) {
    // 600 half-width katakana are 1800 bytes of UTF-8: cut to 1023 bytes.
    converted cut = convert(std::string(600, '\xb1'), 2, 3, reader_from, reader_to, 0);
    // 1023 bytes are exactly 341 characters of three bytes, so this cut falls between characters.
    EXPECT_EQ(cut.name.size(), 1023u);
    EXPECT_EQ(cut.name.substr(0, 6), "\xef\xbd\xb1\xef\xbd\xb1");
    // Cutting a converted name to the capacity is not reported as an error, unlike the overflow of
    // the conversion buffer below.
    EXPECT_EQ(cut.err, "");
    // 700 of them need 2100 bytes, more than the conversion buffer holds.
    converted over = convert(std::string(700, '\xb1'), 2, 3, reader_from, reader_to, 0);
    EXPECT_EQ(over.name, std::string(700, '\xb1'));
    // The message shows each of the 700 bytes as a four-character escape, and the name itself is
    // not shortened in it.
    std::string shown;
    for (int i = 0; i < 700; ++i)
        shown += "\\xb1";
    EXPECT_EQ(over.err, "Zorv: Error: iconv() failure: Argument list too long: \"" + shown + "\"\n");
}

struct failure_case {
    const char* what;
    std::string input;
    int from;
    int to;
    const char* archive_encoding;
    // The name after the separator and case steps, which still run when the encoding step fails.
    std::string expected;
    std::string message;
};

// The "invalid utf8" row shows the order of the steps: the message already has '/' in place of
// 0xFF but still a capital 'A', while the resulting name has 'a'. Separators are thus replaced
// before the encoding step and case is changed after it.
TEST_F(name_conversion, failures_leave_the_name_unconverted) {
    // In the messages a byte that cannot be shown appears as a hex escape and a backslash is
    // doubled. A failure of iconv_open concerns the encoding, so its message carries no name.
    const failure_case cases[] = {
        {"unknown named encoding", "A\xff" "b", 6, 3, "NO-SUCH-ENCODING", "a/b",
         "Zorv: Error: iconv_open() failure: Invalid argument\n"},
        {"incomplete utf8", "x/\xc3", 3, 2, "", "x/\xc3",
         "Zorv: Error: iconv() failure: Invalid argument: \"x/\\xc3\"\n"},
        {"invalid utf8", "\xff\xfe/A", 3, 1, "", "/\xfe/a",
         "Zorv: Error: iconv() failure: Invalid or incomplete multibyte or wide character: \"/\\xfe/A\"\n"},
        // An unmapped Shift_JIS character: its trail byte 0x5C and 0x41 stay
        // untouched by the separator and case steps.
        {"unmapped sjis", "\x85\x5c\xff\x85\x41" "B", 2, 3, "", "\x85\x5c/\x85\x41" "b",
         "Zorv: Error: iconv() failure: Invalid or incomplete multibyte or wide character: "
         "\"\\x85\\\\/\\x85AB\"\n"},
    };
    for (const failure_case& c : cases) {
        // Without the reset, the encoding name set for one row would still be in force for the
        // next.
        reset_settings();
        if (*c.archive_encoding != '\0') {
            settings.archive_kanji_code = kanji_named;
            std::strcpy(settings.archive_encoding_name, c.archive_encoding);
        }
        converted result = convert(c.input, c.from, c.to, reader_from, reader_to, 1);
        EXPECT_EQ(result.name, c.expected) << c.what;
        EXPECT_EQ(result.err, c.message) << c.what;
        EXPECT_EQ(exit_status, 1) << c.what;
        // Cleared after each row, so that the 1 expected above is set by the row itself and not
        // left over from the one before.
        exit_status = 0;
    }
}

// A converter whose modules cannot be loaded because no descriptor is left
// says so, not that the encoding does not exist.
TEST_F(name_conversion, a_converter_without_descriptors_names_the_reason) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own checks need descriptors, and this test leaves none";
#endif
    // Runs in the child process of EXPECT_EXIT, so neither the lowered limit nor the exhausted
    // descriptors touch the test program.
    auto run = [] {
        rlimit limit{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        // The descriptors are kept open on purpose; the loop ends when open fails because the
        // limit of 64 is reached.
        while (::open("/dev/null", O_RDONLY) >= 0) {
        }
        char converted_name[64];
        iconv_convert_name("text", converted_name, sizeof converted_name, "UTF-8", "IBM037");
        // Hands exit_status to the parent as the exit code, without running exit handlers or
        // static destructors in a process that has no descriptors left.
        std::_Exit(exit_status);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "^Zorv: Error: iconv_open\\(\\) failure: Too many open files\n$");
}

// Code 6 takes its name from the archive settings when it is the source of a read and from the
// system settings when it is the target here. In ISO-8859-7, 0xE1 is the Greek alpha, CE B1 in
// UTF-8.
TEST_F(name_conversion, named_encoding_of_either_side) {
    settings.archive_kanji_code = kanji_named;
    std::strcpy(settings.archive_encoding_name, "ISO-8859-7");
    EXPECT_EQ(convert("\xe1\xff" "b", 6, 3, reader_from, reader_to, 0).name, "\xce\xb1/b");
    // Clears the archive's encoding name, so the second conversion can only succeed through the
    // system's.
    reset_settings();
    settings.system_kanji_code = kanji_named;
    std::strcpy(settings.system_encoding_name, "ISO-8859-7");
    EXPECT_EQ(convert("\xce\xb1/b", 3, 6, level12_from, level12_to, 0).name, "\xe1\xff" "b");
}

// Written into an archive, a valid UTF-8 name with a character that the
// archive's encoding lacks gets the error with the way to keep it; other
// failures keep their plain message.
TEST_F(name_conversion, a_name_written_that_the_archive_encoding_cannot_hold) {
    struct row {
        const char* what;
        std::string input;
        int to;
        const char* archive_encoding;
        std::string message;
    };
    const std::string eilseq = "Zorv: Error: iconv() failure: Invalid or incomplete multibyte or wide character";
    // The cap row names Shift_JIS because cap escapes are made from Shift_JIS bytes. The last two
    // rows are not valid UTF-8, so another archive encoding would not help, and their messages end
    // after the escaped name.
    const row rows[] = {
        {"Shift_JIS", "d/caf\xc3\xa9", 2, "", eilseq + ": \"d/caf\xc3\xa9\" cannot be written in Shift_JIS; use "
                                                   "--archive-kanji-code=utf8\n"},
        {"cap", "caf\xc3\xa9", 4, "", eilseq + ": \"caf\xc3\xa9\" cannot be written in Shift_JIS; use "
                                          "--archive-kanji-code=utf8\n"},
        {"EUC-JP", "\xf0\x9f\x98\x80", 1, "", eilseq + ": \"\xf0\x9f\x98\x80\" cannot be written in EUC-JP; use "
                                                     "--archive-kanji-code=utf8\n"},
        {"named", "caf\xc3\xa9", 6, "ISO-8859-7", eilseq + ": \"caf\xc3\xa9\" cannot be written in ISO-8859-7; "
                                                       "use --archive-kanji-code=utf8\n"},
        {"not UTF-8 at all", "caf\xe9x", 2, "", eilseq + ": \"caf\\xe9x\"\n"},
        {"cut short", "caf\xc3", 2, "", "Zorv: Error: iconv() failure: Invalid argument: \"caf\\xc3\"\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        reset_settings();
        if (*r.archive_encoding != '\0') {
            settings.archive_kanji_code = kanji_named;
            std::strcpy(settings.archive_encoding_name, r.archive_encoding);
        }
        // Calls convert_member_name directly, since the convert helper passes neither the purpose
        // nor the return value that this test needs.
        char buffer[1024] = {};
        std::memcpy(buffer, r.input.data(), r.input.size());
        testing::internal::CaptureStderr();
        int taken = convert_member_name(buffer, static_cast<int>(r.input.size()), 1024, 3, r.to, level12_from,
                                        level12_to, 0, name_purpose::writing);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
        // After a failed conversion the function reports kanji_none as the code the name is in.
        EXPECT_EQ(taken, kanji_none);
        exit_status = 0;
    }
    // Reading the other way keeps the plain message, which names the name.
    char buffer[1024] = "caf\xc3\xa9";
    testing::internal::CaptureStderr();
    // The length 5 counts bytes, not characters: three letters and the two bytes of the accented
    // one. No purpose is given, so the default applies.
    convert_member_name(buffer, 5, 1024, 3, 2, reader_from, reader_to, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), eilseq + ": \"caf\xc3\xa9\"\n");
}

// The character is 24 22 in the double-byte set, between ESC $ B and ESC ( B. iconv writes the
// closing escape only when asked to reset its state; without it, text after the name would be read
// in the wrong set.
TEST_F(name_conversion, stateful_encoding_ends_in_its_initial_state) {
    settings.system_kanji_code = kanji_named;
    std::strcpy(settings.system_encoding_name, "ISO-2022-JP");
    // UTF-8 to ISO-2022-JP: the escape back to ASCII closes the name.
    EXPECT_EQ(convert("\xe3\x81\x82", 3, 6, level12_from, level12_to, 0).name, "\x1b$B$\"\x1b(B");
}

TEST_F(name_conversion, unsupported_codes_are_copied) {
    char out[16];
    testing::internal::CaptureStderr();
    // Both calls return the output buffer and still copy the name, so a caller gets a usable
    // string along with the error.
    EXPECT_EQ(convert_to_utf8(out, "abc", sizeof out, 3), out);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(convert_from_utf8(out, "xyz", sizeof out, 4), out);
    EXPECT_STREQ(out, "xyz");
    // One capture spans both calls, hence the two messages in a row.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Zorv: Error: unsupported encoding\nZorv: Error: unsupported encoding\n");
    EXPECT_EQ(exit_status, 1);
}

struct cap_case {
    std::string input;
    // Size of the output buffer including the terminator: with 4, at most three characters come
    // out.
    int size;
    std::string expected;
};

TEST_F(name_conversion, cap_decoding) {
    const cap_case cases[] = {
        {"a:ffb", 1024, "a\xff" "b"},
        {"a:3A:3a", 1024, "a::"},
        {"a:zz:41", 1024, "a:zz:41"},  // the rest after a bad escape is copied
        {"a:4", 1024, "a:4"},
        {":", 1024, ":"},
        {"abcdef", 4, "abc"},      // cut to size - 1
        {"ab:zzzz", 5, "ab:z"},
        {"", 1024, ""},
    };
    for (const cap_case& c : cases) {
        char out[1024];
        // The return value is the decoded length, which must agree with the terminated string also
        // when the result is cut.
        int length = decode_cap_name(out, c.input.c_str(), c.size);
        EXPECT_EQ(std::string(out), c.expected) << c.input;
        EXPECT_EQ(length, static_cast<int>(c.expected.size())) << c.input;
    }
}

// Printable ASCII apart from the colon passes through, while other bytes become a colon and two
// lower-case hex digits. An escape is written whole or not at all: "ab" and ":ff" need five bytes
// and a terminator, so size 5 drops the escape and size 6 keeps it.
TEST_F(name_conversion, cap_encoding) {
    const cap_case cases[] = {
        {"a\xff" "b", 1024, "a:ffb"},
        {"a:b", 1024, "a:3ab"},
        {"\x01 ~\x7f\x80", 1024, ":01 ~:7f:80"},
        {"abcdef", 4, "abc"},
        {"ab\xff", 5, "ab"},  // the escape does not fit in front of the terminator
        {"ab\xff", 6, "ab:ff"},
    };
    for (const cap_case& c : cases) {
        char out[1024];
        encode_cap_name(out, c.input.c_str(), c.size);
        EXPECT_EQ(std::string(out), c.expected) << c.input;
    }
}

TEST_F(name_conversion, iconv_output_is_always_terminated) {
    char out[4];
    // Filling the buffer with a nonzero byte makes a missing terminator show up in the comparison.
    std::memset(out, 'x', sizeof out);
    // Output that is cut still counts as success: the status is 0 although three letters are lost.
    EXPECT_EQ(iconv_convert_name("abcdef", out, sizeof out, "UTF-8", "UTF-8"), 0);
    EXPECT_STREQ(out, "abc");
}

// One conversion after another, as the names of a run go: a name that
// fails, or that leaves a stateful encoding shifted, does not change how
// the next one converts, between the same encodings or others.
TEST_F(name_conversion, iconv_names_in_a_row_convert_each_on_its_own) {
    struct conversion {
        const char* from;
        const char* to;
        std::string input;
        int status;
        std::string expected;  // on success
    };
    const std::string kana = "\xe3\x81\x82";  // U+3042 in UTF-8
    // The ISO-2022-JP input "\x1b$B$\"" ends without the escape back to ASCII. If that state
    // survived, the "a" of the next row would be taken for half of a double-byte character. The
    // failing "bad\xff" is likewise followed by a name between the same encodings.
    const std::vector<conversion> row = {
        {"UTF-8", "ISO-2022-JP", "a" + kana, 0, "a\x1b$B$\"\x1b(B"},
        {"UTF-8", "ISO-2022-JP", kana, 0, "\x1b$B$\"\x1b(B"},
        {"UTF-8", "ISO-2022-JP", "plain", 0, "plain"},
        {"UTF-8", "EUC-JP", "bad\xff", -1, ""},
        {"UTF-8", "EUC-JP", kana, 0, "\xa4\xa2"},
        {"ISO-2022-JP", "UTF-8", "\x1b$B$\"", 0, kana},
        {"ISO-2022-JP", "UTF-8", "a", 0, "a"},
        {"EUC-JP", "UTF-8", "\xa4\xa2", 0, kana},
    };
    for (const conversion& c : row) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.to + ": " + c.input);
        char out[64];
        EXPECT_EQ(iconv_convert_name(c.input.c_str(), out, sizeof out, c.from, c.to), c.status);
        // After a failure the output is unspecified for this test, so only the status is compared.
        if (c.status == 0) {
            EXPECT_EQ(std::string(out), c.expected);
        }
    }
}

}  // namespace
}  // namespace zorv
