/*
 * Holds the run's settings and fills them from the command line. The parser resets the state,
 * reads the command letter with the options joined to it, then further option words, and takes the
 * next word as the archive and the rest as file names. These names point into argv and are not
 * copied, so argv must outlive their use. Without arguments, or when they cannot be used, it ends
 * the process.
 */
#include "settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crc16.h"
#include "diagnostics.h"

namespace zorv {

run_settings settings;

// Also clears the clean-up state and exit status, so that nothing carries over from earlier use.
// The descriptor is set to -1 because 0 is a valid one.
void reset_settings() {
    settings = run_settings{};
    settings.compress_method = 5;
    settings.write_header_level = 2;
    cleanup.temporary_archive_fd = -1;
    cleanup.partial_output_pending = 0;
    exit_status = 0;
}

// Provisional command-line reader: the command letter, single-letter options
// and the archive and file names. The complete scanner replaces it.
void parse_command_line(int argc, char** argv) {
    reset_settings();
    if (argc < 2) {
        print_usage();
        std::exit(0);
    }
    const char* word = argv[1];
    // The dash is optional; a lone "-" or an empty word leaves the null character, which the
    // default case rejects.
    if (*word == '-')
        ++word;
    switch (*word) {
    case 'a': settings.command = command_add; break;
    case 'c': settings.command = command_add; settings.create_new = 1; break;
    case 'd': settings.command = command_delete; break;
    case 'e': case 'x': settings.command = command_extract; break;
    case 'l': settings.command = command_list; break;
    case 'm': settings.command = command_add; settings.delete_after = 1; break;
    case 'p': settings.command = command_extract; settings.print_to_stdout = 1; break;
    case 't': settings.command = command_extract; settings.test_only = 1; break;
    case 'u': settings.command = command_add; settings.update_only = 1; break;
    case 'v': settings.command = command_list; settings.verbose_listing = 1; break;
    default:
        report_error("unknown command `-%c'", *word);
        std::exit(2);
    }
    // Letters apply from left to right and a later one wins: "g2" sets header level 0, then 2.
    // Unknown letters are skipped.
    auto apply = [](const char* letters) {
        for (; *letters; ++letters) {
            switch (*letters) {
            case 'v': settings.verbose++; break;
            case 'q': settings.quiet = 1; settings.force_overwrite = 1; break;
            case 'f': settings.force_overwrite = 1; break;
            case 'n': settings.no_execute = 1; break;
            case 't': settings.text_mode = 1; break;
            case 'e': settings.text_mode = 1; settings.euc_text = 1; break;
            case 'z': settings.compress_method = 0; break;
            case 'g': settings.generic_format = 1; settings.write_header_level = 0; break;
            case '0': case '1': case '2': settings.write_header_level = *letters - '0'; break;
            case 'i': settings.ignore_directory = 1; break;
            case 'd': settings.delete_after = 1; break;
            case 'o':
                // "o6" consumes its digit and sets method 6; a bare "o" sets method 1 and header
                // level 0.
                if (letters[1] >= '5' && letters[1] <= '7') {
                    settings.compress_method = *++letters - '0';
                } else {
                    settings.compress_method = 1;
                    settings.write_header_level = 0;
                }
                break;
            case 'w':
                // Takes the rest of the word, so "w=out" and "wout" both give "out" and no option
                // can follow in that word.
                settings.extract_directory = const_cast<char*>(letters[1] == '=' ? letters + 2 : letters + 1);
                return;
            default: break;
            }
        }
    };
    apply(word + 1);
    int first = 2;
    // A lone "-" stops the loop and becomes the archive name.
    while (first < argc && argv[first][0] == '-' && argv[first][1] != '\0')
        apply(argv[first++] + 1);
    if (first >= argc) {
        report_error("archive file does not specified");
        std::exit(2);
    }
    settings.archive_name = argv[first];
    settings.file_names = argv + first + 1;
    // With "a x.lzh", argc is 3 and first is 2, so the count is 0.
    settings.file_count = argc - first - 1;
    build_crc16_table();
}

// A qsort-style comparison: each argument points to an array element that is itself a string
// pointer.
int compare_names(const void* a, const void* b) {
    const auto* x = *static_cast<const unsigned char* const*>(a);
    const auto* y = *static_cast<const unsigned char* const*>(b);
    return std::strcmp(reinterpret_cast<const char*>(x), reinterpret_cast<const char*>(y));
}

int check_encoding_name(const char*) { return 0; }

void print_usage() { std::printf("usage: zorv [-]<commands>[<options>] [-<options> ...] archive_file [file...]\n"); }
void print_short_usage() { print_usage(); }

}  // namespace zorv
