// The command line: the command word, the options, the archive name and the
// file names, read into the one record of run settings; the usage and
// version texts; the ordering of path names.
#include "settings.h"

#include <iconv.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics.h"
#include "getopt_long.h"
#include "archive/gather.h"
#include "base/processors.h"

#ifndef ZORV_VERSION
// Used when the build defines no value of its own. This macro and the two below are handed to "%s"
// in print_version, so a build has to define each as a quoted string.
#define ZORV_VERSION "unknown"
#endif
#ifndef ZORV_TRIPLET
#define ZORV_TRIPLET "unknown"
#endif
#ifndef ZORV_CONFIGURE_OPTIONS
#define ZORV_CONFIGURE_OPTIONS "unknown"
#endif

namespace zorv {

// Holds the defaults of a run only after reset_settings, the first step of parse_command_line; the
// commands read it after that.
run_settings settings;

namespace {

constexpr const char* program_name = "Zorv for UNIX";

// Codes returned by the long options that are not flag rows.
enum long_option_code : int {
    // The codes start at 256, above any character value, so that one switch in scan_options can
    // tell them from the option letters and from the 0 of a flag row.
    option_help = 256,
    option_version = 257,
    option_system_kanji_code = 258,
    option_archive_kanji_code = 259,
    option_traditional = 260,
    option_ignore_mac_files = 261,
    option_debug = 262,
    option_threads = 263,
};

void print_version() {
    std::printf("%s version %s (%s)\n", program_name, ZORV_VERSION, ZORV_TRIPLET);
    std::printf("  configure options: %s\n", ZORV_CONFIGURE_OPTIONS);
}

// Ends the process once the clean-up has run. A failed write of standard output turns status 0
// into 1, but a status that already tells of an error, such as 2, is kept.
[[noreturn]] void finish(int status) {
    run_cleanup();
    // The output is finished first in the condition, so that it happens whatever the status is.
    if (!finish_standard_output() && status == 0)
        status = 1;
    std::exit(status);
}

// After report_error: a blank line on stderr, the short usage, status 2.
[[noreturn]] void usage_error() {
    std::fputc('\n', stderr);
    print_short_usage();
    finish(2);
}

// Several letters are one of the four base commands plus a flag: m is add with delete_after, p and
// t are extract with print_to_stdout or test_only. A new letter of this kind needs no new row in
// the dispatch table of main. An empty command word arrives as 0 and ends in the default case,
// which does not return.
void set_command(int letter) {
    switch (letter) {
    case 'a': settings.command = command_add; break;
    case 'c': settings.command = command_add; settings.create_new = 1; break;
    case 'd': settings.command = command_delete; break;
    case 'e':
    case 'x': settings.command = command_extract; break;
    case 'l': settings.command = command_list; break;
    case 'm': settings.command = command_add; settings.delete_after = 1; break;
    case 'p': settings.command = command_extract; settings.print_to_stdout = 1; break;
    case 't': settings.command = command_extract; settings.test_only = 1; break;
    case 'u': settings.command = command_add; settings.update_only = 1; break;
    case 'v': settings.command = command_list; settings.verbose_listing = 1; break;
    default:
        report_error("unknown command `-%c'", letter);
        usage_error();
    }
}

// Appends one pattern to the null-terminated exclude_patterns array.
void add_exclude_pattern(char* pattern) {
    // With no array yet, the count stays 0 and the first pattern gets an array of its own.
    std::size_t count = 0;
    if (settings.exclude_patterns != nullptr)
        while (settings.exclude_patterns[count] != nullptr)
            ++count;
    // Room for the new pattern and the closing null: with two patterns present, count is 2, four
    // slots are asked for, the pattern goes to slot 2 and the null to slot 3. Only the pointer is
    // stored, so the text must last as long as the array is used.
    settings.exclude_patterns = static_cast<char**>(
        checked_realloc(settings.exclude_patterns, (count + 2) * sizeof(char*)));
    settings.exclude_patterns[count] = pattern;
    settings.exclude_patterns[count + 1] = nullptr;
}

// The argument of w or x, with one leading "=" removed.
char* option_value(char* argument) { return argument[0] == '=' ? argument + 1 : argument; }

// Takes one of the five keywords, matched exactly and in lower case, or any name that iconv knows.
// A keyword leaves encoding_name untouched; only kanji_named goes with a name copied there. The
// buffer must hold path_buffer_size bytes.
void set_kanji_code(const char* value, kanji_code& code, char* encoding_name) {
    static constexpr struct {
        const char* keyword;
        kanji_code code;
    } keywords[] = {
        {"euc", kanji_euc}, {"sjis", kanji_sjis}, {"utf8", kanji_utf8},
        {"cap", kanji_cap}, {"latin1", kanji_latin1},
    };
    for (const auto& k : keywords) {
        if (std::strcmp(value, k.keyword) == 0) {
            code = k.code;
            return;
        }
    }
    // The check has already reported the iconv error, so a bad name gives two messages before the
    // usage.
    if (!check_encoding_name(value)) {
        report_error("unknown kanji code \"%s\"", value);
        usage_error();
    }
    code = kanji_named;
    bounded_copy(encoding_name, value, path_buffer_size);
}

// The option name serves only the error message. Each --debug takes one item, and repeated ones
// add up.
void set_debug_item(const char* value, const char* option_name) {
    if (std::strcmp(value, "nosort") == 0) {
        settings.no_sort = 1;
    } else if (std::strcmp(value, "norecursion") == 0) {
        settings.no_recursion = 1;
    } else if (std::strcmp(value, "dumplzss") == 0) {
        settings.dump_lzss = 1;
        // The trace is to stand alone, without the progress output that quiet turns off.
        settings.quiet = 1;
    } else {
        report_error("unknown debugging item \"%s\" for --%s", value, option_name);
        usage_error();
    }
}

// Reads the options of the vector (argv[0] is the program name) and leaves
// the scanner's optind at the first non-option.
void scan_options(int argc, char** argv) {
    // A bracketed set lists the digits that q or o may take as a value; without one of them the
    // value is null and the bare meaning applies. A colon marks an option that takes an argument.
    char short_options[] = "q[012]vnfto[567]dizg012ew:x:";
    // A row with a pointer stores its last column there and yields 0; a row with a null pointer
    // yields its last column as the result. The 1 in the second column asks for an argument, which
    // is why the cases of those rows use the value without a null test.
    const options::long_option long_options[] = {
        {"help", 0, nullptr, option_help},
        {"version", 0, nullptr, option_version},
        {"system-kanji-code", 1, nullptr, option_system_kanji_code},
        {"archive-kanji-code", 1, nullptr, option_archive_kanji_code},
        {"extract-broken-archive", 0, &settings.extract_broken_archive, 1},
        {"convert-filename-case", 0, &settings.convert_filename_case, 1},
        {"traditional", 0, nullptr, option_traditional},
        {"ignore-mac-files", 0, nullptr, option_ignore_mac_files},
        {"timestamp-archive", 0, &settings.timestamp_archive, 1},
        {"no-wait", 0, &settings.no_wait, 1},
        {"debug", 1, nullptr, option_debug},
        {"json", 0, &settings.json_output, 1},
        {"scan", 0, &settings.scan_archives, 1},
        {"threads", 1, nullptr, option_threads},
        {"best", 0, &settings.best_parse, 1},
        {nullptr, 0, nullptr, 0},
    };
    options::scanner.optind = 0;  // start afresh
    for (;;) {
        int long_index = 0;
        int result = options::getopt_long(argc, argv, short_options, long_options, &long_index);
        if (result == -1)
            return;
        const char* value = options::scanner.optarg;
        switch (result) {
        case 0:
            break;  // a flag row, already stored
        case 'q':
            // q0 and q1 set only the level and do not undo an earlier q. Both q2 and a bare q
            // silence the run, and they also overwrite without asking.
            if (value != nullptr && (value[0] == '0' || value[0] == '1')) {
                settings.quiet_level = value[0] - '0';
            } else {
                settings.quiet = 1;
                settings.force_overwrite = 1;
            }
            break;
        case 'v': settings.verbose += 1; break;
        case 'n': settings.no_execute = 1; break;
        case 'f': settings.force_overwrite = 1; break;
        case 't': settings.text_mode = 1; break;
        case 'o':
            if (value != nullptr) {
                // The digit becomes the number of the method: '6' - '0' is 6.
                settings.compress_method = value[0] - '0';
            } else {
                settings.compress_method = 1;
                // Options take effect in the order given, so a header level that follows a bare o
                // replaces this 0, and one that precedes it is lost.
                settings.write_header_level = 0;
            }
            break;
        case 'd': settings.delete_after = 1; break;
        case 'i': settings.ignore_directory = 1; break;
        case 'z': settings.compress_method = 0; break;
        case 'g':
            settings.generic_format = 1;
            settings.write_header_level = 0;
            break;
        case '0':
        case '1':
        case '2': settings.write_header_level = result - '0'; break;
        // This is the option e, not the command: the command letter has been replaced by a dash
        // before the scan.
        case 'e':
            settings.text_mode = 1;
            settings.euc_text = 1;
            break;
        case 'w':
            if (value == nullptr) {
                report_error("working directory does not specified for `-w'");
                finish(2);
            }
            settings.extract_directory = option_value(options::scanner.optarg);
            break;
        case 'x':
            if (value == nullptr) {
                report_error("exclude files does not specified for `-x'");
                finish(2);
            }
            add_exclude_pattern(option_value(options::scanner.optarg));
            break;
        // Reached when --help comes after a command word; as the first argument it is met in
        // parse_command_line. The same holds for --version. Since finish does not return, no break
        // is needed.
        case option_help:
            print_usage();
            finish(0);
        case option_version:
            print_version();
            finish(0);
        case option_system_kanji_code:
            set_kanji_code(value, settings.system_kanji_code, settings.system_encoding_name);
            break;
        case option_archive_kanji_code:
            set_kanji_code(value, settings.archive_kanji_code, settings.archive_encoding_name);
            break;
        case option_traditional: settings.convert_filename_case = 1; break;
        case option_ignore_mac_files:
            // The pattern array holds writable strings, so the literals are duplicated. The third
            // name really ends in a carriage return.
            add_exclude_pattern(checked_strdup("._*"));
            add_exclude_pattern(checked_strdup(".DS_Store"));
            add_exclude_pattern(checked_strdup("Icon\r"));
            break;
        case option_debug: set_debug_item(value, long_options[long_index].name); break;
        case option_threads:
            settings.threads = parse_thread_count(value);
            // 0 stands for a value that was refused, so it can never be a valid count.
            if (settings.threads == 0) {
                report_error("the number of threads \"%s\" for --threads is not from 1 to %d", value, most_threads);
                usage_error();
            }
            break;
        case '?':
            print_short_usage();
            finish(2);
        default:
            report_error("unknown option `-%c'.", result);
            usage_error();
        }
    }
}

// --json and --scan belong to the commands that read archives (--json not
// to p, whose output is the members' data). The JSON document is then all
// that goes to standard output: no progress lines, no header trace, no
// match trace.
void check_command_options() {
    // These checks need the whole command line, since a later option may change the method or add
    // a flag.
    bool listing = settings.command == command_list;
    bool reading = listing || settings.command == command_extract;
    // The command p counts as reading, being an extract, so its flag has to be tested separately.
    if (settings.json_output && !(reading && !settings.print_to_stdout)) {
        report_error("--json works only with the commands l, v, t, x and e");
        usage_error();
    }
    if (settings.scan_archives && !reading) {
        report_error("--scan works only with the commands l, v, t, x, e and p");
        usage_error();
    }
    if (settings.best_parse && settings.command != command_add) {
        report_error("--best works only with the commands a, u, m and c");
        usage_error();
    }
    // The default method 5 passes. A bare o (method 1) and z (method 0) are refused, wherever they
    // stand relative to --best.
    if (settings.best_parse && (settings.compress_method < 5 || settings.compress_method > 7)) {
        report_error("--best works only with the methods -lh5-, -lh6- and -lh7-");
        usage_error();
    }
    if (settings.json_output) {
        settings.quiet = 1;
        settings.dump_lzss = 0;
    }
}

}  // namespace

// Puts back every value a run starts from, including the clean-up record and the exit status, so
// nothing set earlier survives the parsing.
void reset_settings() {
    settings = run_settings{};
    settings.compress_method = 5;
    settings.write_header_level = 2;
    // -1 marks that no file is open, as 0 is a valid descriptor.
    cleanup.temporary_archive_fd = -1;
    cleanup.partial_output_pending = 0;
    cleanup.temporary_archive_keep = keep_never;
    cleanup.commit_copy_fd = -1;
    exit_status = 0;
}

// Fills the settings or ends the process: help, version and usage errors do not return, so after a
// return a command and an archive name are set. The vector is changed in place, and the settings
// keep pointers into it, so it must outlive the run.
void parse_command_line(int argc, char** argv) {
    reset_settings();
    // The long forms are tested before the command letter is taken, or "--help" would be read as
    // the unknown command "-". The count comes first because argv[1] may be null.
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
        print_usage();
        finish(0);
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        print_version();
        finish(0);
    }

    // A lone word without a dash is taken as an archive even if it is a command letter: "zorv l"
    // lists the archive l, while "zorv -l" ends with the missing archive error.
    if (argc == 2 && argv[1][0] != '-') {
        // zorv NAME lists the archive NAME.
        settings.command = command_list;
        settings.archive_name = argv[1];
        settings.file_count = 0;
        settings.file_names = argv + 2;
    } else {
        // The dash before the command is optional: "xv" and "-xv" both lead to the x.
        char* letter = argv[1][0] == '-' ? argv[1] + 1 : argv[1];
        set_command(static_cast<unsigned char>(*letter));

        // The rest of the command word is scanned as an option cluster; a
        // bare command word is dropped from the vector.
        int scan_argc = argc;
        char** scan_argv = argv;
        // Reading the second character is in bounds because set_command has already ended the run
        // for an empty word.
        if (letter[1] != '\0') {
            *letter = '-';
            // For "xvf" the x becomes a dash and the scanner sees "-vf"; for "-xvf" the word now
            // starts at the former x, with the same result.
            argv[1] = letter;
        } else {
            // The program name moves into the slot of the command word, so that the shortened
            // vector again starts with it and the scan begins at the next argument.
            argv[1] = argv[0];
            scan_argv = argv + 1;
            scan_argc = argc - 1;
        }
        scan_options(scan_argc, scan_argv);

        // An index into scan_argv, which may start one later than argv. For "zorv xv a.lzh b c"
        // the scan stops at 2: the archive is a.lzh, and 5 - 2 - 1 leaves two file names.
        int first = options::scanner.optind;
        if (first >= scan_argc) {
            report_error("archive file does not specified");
            usage_error();
        }
        settings.archive_name = scan_argv[first];
        settings.file_names = scan_argv + first + 1;
        settings.file_count = scan_argc - first - 1;
    }

    check_command_options();

    // The new archive goes to standard output: keep that stream clean.
    if (std::strcmp(settings.archive_name, "-") == 0 && !::isatty(STDOUT_FILENO) &&
        settings.command == command_add)
        settings.quiet = 1;

    // Only the pointers are reordered, within the argument vector itself. The comparison consults
    // the settings, so the sort comes after all options are read.
    if (settings.file_count >= 2 && !settings.no_sort)
        std::qsort(settings.file_names, static_cast<std::size_t>(settings.file_count),
                   sizeof(char*), compare_names);

}

// The sort passes the addresses of the array's elements, hence one more level of pointer than the
// names have.
int compare_names(const void* a, const void* b) {
    return compare_path_names(settings, *static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

// Opening a conversion from an encoding to itself tests whether iconv knows the name, with no text
// converted. Returns 1 when it does, else reports the reason and returns 0.
int check_encoding_name(const char* name) {
    iconv_t descriptor = ::iconv_open(name, name);
    // iconv_open signals failure with -1 cast to its type, not with null.
    if (descriptor == reinterpret_cast<iconv_t>(-1)) {
        report_error("iconv_open() failure: %s", std::strerror(errno));
        return 0;
    }
    ::iconv_close(descriptor);
    return 1;
}

// Goes to standard output even after an error, whose message goes to standard error. The text is
// written by hand: a change to the option tables in scan_options has to be repeated here.
void print_short_usage() {
    std::printf("usage: zorv [-]<commands>[<options>] [-<options> ...] archive_file [file...]\n");
    std::printf("  commands:  [axelvudmcpt]\n");
    std::printf("  options:   [q[012]vnfto[567]dizg012%s%s[w=<dir>|x=<pattern>]]\n", "e", "");
    std::printf("  long options: --system-kanji-code={euc,sjis,utf8,latin1,cap}\n");
    std::printf("                --archive-kanji-code={euc,sjis,utf8,latin1,cap}\n");
    std::printf("                --extract-broken-archive\n");
    std::printf("                --convert-filename-case\n");
    std::printf("                --ignore-mac-files\n");
    std::printf("                --timestamp-archive\n");
    std::printf("                --no-wait\n");
    std::printf("                --traditional\n");
    std::printf("                --json\n");
    std::printf("                --scan\n");
    // The limits in this line are plain text and do not follow most_threads or the default chosen
    // elsewhere.
    std::printf("                --threads=N (default: the processors, at most 16; 8 MiB more each)\n");
    std::printf("                --best (a/u/m/c: optimal parsing, smaller and slower)\n");
    std::printf("                --help\n");
    std::printf("                --version\n");
}

// The full help, shown for --help and for a run without arguments; both end with status 0, unlike
// the short usage after an error.
void print_usage() {
    print_version();
    std::fputs("  Zorv: an archiver for the LZH format, written afresh for Unix-like systems.\n"
               "  It lists, extracts, tests, adds and deletes the members of LZH archives\n"
               "  of header levels 0 to 3.\n",
               stdout);
    print_short_usage();
    std::fputs("commands:                           options:\n"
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
               "                                     x=<pattern>  eXclude files (a/u/c)\n",
               stdout);
}

}  // namespace zorv
