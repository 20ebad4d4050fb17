// The option scanner. The vector is permuted lazily: after each argument is
// finished, the option just returned is rotated in front of the non-options
// skipped before it, so that at the end every non-option follows the options
// in its given order.

// The internal consistency checks use the system's assertion report whatever
// the build type.
#undef NDEBUG
#include <cassert>

#include "getopt_long.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zorv::options {

// All zero at load makes the first getopt_long call set itself up. It also leaves opterr off, so
// the messages it governs stay silent until a caller sets it.
scanner_state scanner = {};

namespace {

// Ends the process with the system's assertion report for the expression
// "0" at the given line of this unit.
[[noreturn]] void consistency_check_failed(unsigned line, const char* function) {
#if defined(__GLIBC__)
    // This is the glibc routine behind assert, which prints the report and aborts. Elsewhere the
    // branch below writes a similar line and aborts by itself.
    __assert_fail("0", "getopt_long.cpp", line, function);
#else
    std::fprintf(stderr, "getopt_long.cpp:%u: %s: Assertion `0' failed.\n", line, function);
    std::fflush(stderr);
    std::abort();
#endif
}

// Line numbers for the assertion report, given as constants instead of __LINE__ so that the
// reported text stays the same when lines in this unit move.
constexpr unsigned line_cluster_at_end = 326;
constexpr unsigned line_bad_has_argument = 231;

// Does not look at opterr: an unbalanced bracket is a mistake in the program's option string, not
// in the user's arguments.
void report_unbalanced_bracket() {
    std::fputs("getopt_long() -- unbalanced bracket in short options", stderr);
}

// An option argument begins with "-" and has a second character.
bool is_option_argument(const char* argument) {
    // A lone "-" is therefore an ordinary argument. "--" does count as an option argument, which
    // is what stops the skipping loop in getopt_long on it.
    return argument != nullptr && argument[0] == '-' && argument[1] != '\0';
}

// Moves argv[first] to position last and everything between one place down.
void rotate_left_once(char** argv, int first, int last) {
    // Only the pointers move, never the strings, so an optarg handed out earlier still points at
    // its text after the vector is reordered.
    char* moved = argv[first];
    for (int i = first; i < last; ++i)
        argv[i] = argv[i + 1];
    argv[last] = moved;
}

// Rotates argv[first..last] left until its first element satisfies `stop`;
// gives up after one full turn, so a range without such an element is left
// as it was.
template <typename Predicate>
void rotate_until(char** argv, int first, int last, Predicate stop) {
    // Whole rotations keep the relative order on both sides: "a b -o val" becomes "b -o val a",
    // then "-o val a b". The option still stands before its argument, and a before b.
    for (int turns = last - first + 1; turns > 0 && !stop(argv[first]); --turns)
        rotate_left_once(argv, first, last);
}

// Number of elements the option argument `argument` occupies, itself
// included: 2 when it took the following argument as its argument.
int option_span(const char* argument, const char* short_options, const long_option* long_options) {
    if (argument[1] == '-')
        return 1 + has_argument_long(argument + 2, long_options);
    // Walks the cluster as short_option does, starting after the dash. With the option string
    // "ab:", "-ab" gives 0 for a and then 2 for b, as nothing follows it, so the span is 2.
    for (int p = 1; argument[p] != '\0';) {
        switch (classify_short_option(argument + p, short_options)) {
        case 0: p += 1; break;
        case 3: p += 2; break;
        case 2: return 2;
        default: return 1;  // 1 and -1 end the argument
        }
    }
    return 1;
}

// After an argument was finished: moves the option just returned (and its
// separate argument) in front of the skipped non-options.
void permute(int argc, char** argv, const char* short_options, const long_option* long_options) {
    // optind can stand one past argc, when the last short option lacked its separate argument, so
    // the range is cut to elements that exist.
    int last = (scanner.optind < argc ? scanner.optind : argc) - 1;
    if (last < scanner.first_nonoption)
        return;
    rotate_until(argv, scanner.first_nonoption, last, is_option_argument);
    if (!is_option_argument(argv[scanner.first_nonoption]))
        return;
    // Steps over the option now in front, so that first_nonoption indexes the skipped non-options
    // again. For "prog a -x b" with optind 3, the vector becomes "prog -x a b" and first_nonoption
    // goes from 1 to 2.
    int advanced = scanner.first_nonoption +
                   option_span(argv[scanner.first_nonoption], short_options, long_options);
    scanner.first_nonoption = advanced < scanner.optind ? advanced : scanner.optind;
    // A "--" that comes next is brought in front of the non-options at once. optind is set to it
    // and first_nonoption cleared, so getopt_long meets it as the next argument and only has to
    // step over it.
    if (scanner.optind < argc && std::strcmp(argv[scanner.optind], "--") == 0) {
        rotate_until(argv, scanner.first_nonoption, scanner.optind,
                     [](const char* a) { return std::strcmp(a, "--") == 0; });
        scanner.optind = scanner.first_nonoption;
        scanner.first_nonoption = 0;
    }
}

// Skipped non-options already stand behind the options, thanks to permute, so optind only has to
// go back to the first of them. With none skipped it stays where the scan stopped.
int end_of_options() {
    if (scanner.first_nonoption != 0) {
        scanner.optind = scanner.first_nonoption;
        scanner.first_nonoption = 0;
    }
    return -1;
}

// Handles one letter of the argument at optind. Until the argument is used up, optind stays and
// cluster_position moves on; when it is used up, optind advances and cluster_position returns to
// 0, which lets the next call permute.
int short_option(int argc, char** argv, const char* short_options) {
    char* argument = argv[scanner.optind];
    int p = scanner.cluster_position;
    char letter = argument[p];
    // cluster_position is reset whenever an argument ends, so a terminator here means that the
    // state and the vector no longer agree.
    if (letter == '\0')
        consistency_check_failed(line_cluster_at_end, "getopt_long");
    switch (classify_short_option(argument + p, short_options)) {
    case 0:
        scanner.optarg = nullptr;
        scanner.cluster_position += 1;
        if (argument[scanner.cluster_position] == '\0') {
            scanner.optind += 1;
            scanner.cluster_position = 0;
        }
        break;
    case 1:
        scanner.optarg = argument + p + 1;
        scanner.optind += 1;
        scanner.cluster_position = 0;
        break;
    case 2:
        // With no next argument optarg is null and the letter is still returned, so the caller has
        // to test optarg itself.
        scanner.optarg = scanner.optind + 1 < argc ? argv[scanner.optind + 1] : nullptr;
        scanner.optind += 2;
        scanner.cluster_position = 0;
        break;
    case 3:
        // optarg points into the argument and does not end after the set character. For "-o5v"
        // with "o[567]v" it reads "5v", of which only the 5 belongs to o; the next call returns v.
        scanner.optarg = argument + p + 1;
        if (argument[p + 2] == '\0') {
            scanner.optind += 1;
            scanner.cluster_position = 0;
        } else {
            scanner.cluster_position += 2;
        }
        break;
    default:
        // The rest of the cluster is dropped along with the invalid letter, because its meaning
        // cannot be known.
        if (scanner.opterr)
            std::fprintf(stderr, "%s: invalid option -- %c\n", argv[0], letter);
        scanner.optind += 1;
        scanner.cluster_position = 0;
        scanner.optopt = static_cast<unsigned char>(letter);
        return '?';
    }
    return static_cast<signed char>(letter);
}

int long_option_found(int argc, char** argv, const long_option* long_options, int* long_index) {
    char* name = argv[scanner.optind] + 2;
    int row = find_long_option(name, long_options);
    // An unknown and an ambiguous name end alike, and no message is written here even with opterr
    // set. An optopt of 0 tells the caller that a long option failed.
    if (row == -1) {
        scanner.optind += 1;
        scanner.optopt = 0;
        return '?';
    }
    const long_option& option = long_options[row];
    char* equals = std::strchr(name, '=');
    switch (option.has_argument) {
    case 2:
        // An optional argument is taken only after "=". In "--name value" the value is left to be
        // scanned by itself.
        scanner.optarg = equals != nullptr ? equals + 1 : nullptr;
        break;
    case 1:
        if (equals != nullptr) {
            scanner.optarg = equals + 1;
        } else {
            scanner.optind += 1;
            // The next argument is taken even when it begins with "-"; only the end of the vector
            // counts as missing.
            if (scanner.optind >= argc || argv[scanner.optind] == nullptr) {
                if (scanner.opterr)
                    std::fprintf(stderr, "%s: option `--%s' requires an argument\n", argv[0], name);
                scanner.optopt = 0;
                return '?';
            }
            scanner.optarg = argv[scanner.optind];
        }
        break;
    default:
        break;  // no argument; a value after "=" is ignored
    }
    *long_index = row;
    // Steps over the last element used: the option itself, or its separate argument, for which
    // optind has already moved once.
    scanner.optind += 1;
    if (option.flag != nullptr) {
        *option.flag = option.value;
        return 0;
    }
    return option.value;
}

}  // namespace

// Letters inside brackets are skipped as options of their own. With "o[567]w:", "o5" gives 3 and
// "ox" gives 0, while w gives 1 with text after it and 2 at the argument's end.
int classify_short_option(const char* letter, const char* short_options) {
    int depth = 0;
    for (const char* s = short_options; *s != '\0'; ++s) {
        if (*s == '[') {
            ++depth;
            continue;
        }
        if (*s == ']') {
            if (depth == 0) {
                report_unbalanced_bracket();
                return -1;
            }
            --depth;
            continue;
        }
        if (depth > 0 || *s != *letter)
            continue;
        if (s[1] == ':') {
            // A double colon makes the argument optional, and it must be attached: at the end of
            // the argument the class is 0 and the next argument is left alone.
            if (s[2] == ':')
                return letter[1] != '\0' ? 1 : 0;
            return letter[1] != '\0' ? 1 : 2;
        }
        if (s[1] == '[') {
            const char* set = s + 2;
            // The first "]" closes the set, so sets do not nest here.
            const char* close = std::strchr(set, ']');
            if (close == nullptr) {
                report_unbalanced_bracket();
                return -1;
            }
            if (letter[1] != '\0' && std::memchr(set, letter[1], static_cast<std::size_t>(close - set)) != nullptr)
                return 3;
        }
        return 0;
    }
    return -1;
}

// An exact match gets no preference. With rows "file" and "filename", the name "file" matches both
// and gives -1, so no row's name may be the beginning of another's if it is to be selected.
int find_long_option(const char* name, const long_option* long_options) {
    std::size_t length = std::strcspn(name, "=");
    int found = -1;
    for (int row = 0; long_options[row].name != nullptr; ++row) {
        if (std::strncmp(long_options[row].name, name, length) != 0)
            continue;
        if (found != -1)
            return -1;
        found = row;
    }
    return found;
}

// A name that selects no row occupies only itself, which agrees with the single step
// long_option_found takes on failure.
int has_argument_long(const char* name, const long_option* long_options) {
    int row = find_long_option(name, long_options);
    if (row == -1)
        return 0;
    switch (long_options[row].has_argument) {
    case 0:
    case 2:
        return 0;
    case 1:
        return std::strchr(name, '=') == nullptr ? 1 : 0;
    default:
        consistency_check_failed(line_bad_has_argument, "has_argument_long");
    }
}

int getopt_long(int argc, char** argv, const char* short_options,
                const long_option* long_options, int* long_index) {
    // Setting optind to 0 restarts the scan on a new vector; opterr and optopt keep their values.
    if (scanner.optind == 0) {
        scanner.optind = 1;
        scanner.first_nonoption = 0;
        scanner.cluster_position = 0;
        scanner.optarg = nullptr;
    } else {
        scanner.optarg = nullptr;
        // Permuting waits until the argument is finished: within a cluster optind still points at
        // it, and moving it would lose the place.
        if (scanner.first_nonoption != 0 && scanner.cluster_position == 0)
            permute(argc, argv, short_options, long_options);
    }

    if (scanner.optind >= argc)
        return end_of_options();
    if (scanner.cluster_position != 0)
        return short_option(argc, argv, short_options);

    if (!is_option_argument(argv[scanner.optind])) {
        // Only the first run of non-options sets the mark; later runs join it. 0 can mean "none"
        // because argv[0] is the program's name.
        if (scanner.first_nonoption == 0)
            scanner.first_nonoption = scanner.optind;
        while (scanner.optind < argc && !is_option_argument(argv[scanner.optind]))
            ++scanner.optind;
        if (scanner.optind >= argc)
            return end_of_options();
    }

    char* argument = argv[scanner.optind];
    if (std::strcmp(argument, "--") == 0) {
        // "a b -- c" becomes "-- a b c", and optind ends on a. The caller must stop at -1, since a
        // further call would scan what follows "--" for options.
        if (scanner.first_nonoption != 0) {
            rotate_until(argv, scanner.first_nonoption, scanner.optind,
                         [](const char* a) { return std::strcmp(a, "--") == 0; });
            scanner.optind = scanner.first_nonoption;
        }
        scanner.optind += 1;
        scanner.first_nonoption = 0;
        return -1;
    }
    if (argument[1] == '-')
        return long_option_found(argc, argv, long_options, long_index);
    // Letters start after the dash, and is_option_argument has made sure that there is at least
    // one.
    scanner.cluster_position = 1;
    return short_option(argc, argv, short_options);
}

}  // namespace zorv::options
