// The l and v commands: one line per selected member between a heading and
// a totals line. Only headers are read; member data is skipped.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "archive/archive.h"
#include "archive/commands.h"
#include "cli/json_listing.h"
#include "archive/scan.h"
#include "cli/diagnostics.h"
#include "cli/settings.h"
#include "base/terminal_text.h"
#include "format/header.h"
#include "format/member_header.h"

namespace zorv {

namespace {

void print_member_time(std::int64_t time);

constexpr const char month_names[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

struct listing_state {
    // 12 * (years since 1900) + month - 6 of the current local time, taken
    // at the first time printed in the run.
    int six_month_limit;
    bool six_month_limit_known;
};
listing_state listing = {0, false};

bool long_time_format() { return settings.verbose_listing && settings.verbose >= 1; }

struct layout {
    const char* heading;
    const char* rule;
};

// By command (l, v) and whether verbose is set.
constexpr layout layouts[2][2] = {
    {{"PERMISSION  UID  GID      SIZE  RATIO     STAMP           NAME",
      "---------- ----------- ------- ------ ------------ --------------------"},
     {"PERMISSION  UID  GID      SIZE  RATIO     STAMP     LV",
      "---------- ----------- ------- ------ ------------ ---"}},
    {{"PERMISSION  UID  GID    PACKED    SIZE  RATIO METHOD CRC     STAMP     NAME",
      "---------- ----------- ------- ------- ------ ---------- ------------ ----------"},
     {"PERMISSION  UID  GID    PACKED    SIZE  RATIO METHOD CRC     STAMP            LV",
      "---------- ----------- ------- ------- ------ ---------- ------------------- ---"}},
};

const layout& current_layout() { return layouts[settings.verbose_listing ? 1 : 0][settings.verbose >= 1 ? 1 : 0]; }

// The sizes are shown unsigned, and so is the ratio taken: a size from a
// 64-bit record, or a total that passed 2^63, is never a negative number.
void print_ratio(std::int64_t packed, std::int64_t original) {
    if (original != 0)
        std::printf("%5.1f%%", static_cast<double>(static_cast<std::uint64_t>(packed)) * 100.0 /
                                   static_cast<double>(static_cast<std::uint64_t>(original)));
    else
        std::printf("******");
}

// The ten-character permission string of a Unix mode.
void print_permissions(std::uint16_t mode) {
    char text[11];
    text[0] = (mode & 0x4000) ? 'd' : ((mode & 0xA000) == 0xA000 ? 'l' : '-');
    text[1] = (mode & 0x100) ? 'r' : '-';
    text[2] = (mode & 0x80) ? 'w' : '-';
    text[3] = (mode & 0x800) ? 's' : ((mode & 0x40) ? 'x' : '-');
    text[4] = (mode & 0x20) ? 'r' : '-';
    text[5] = (mode & 0x10) ? 'w' : '-';
    text[6] = (mode & 0x400) ? 's' : ((mode & 0x8) ? 'x' : '-');
    text[7] = (mode & 0x4) ? 'r' : '-';
    text[8] = (mode & 0x2) ? 'w' : '-';
    text[9] = (mode & 0x200) ? 't' : ((mode & 0x1) ? 'x' : '-');
    text[10] = '\0';
    std::printf("%s ", text);
}

// Eight letters of OS-9 attributes, bit 7 first.
void print_attribute_letters(std::uint8_t attributes) {
    static constexpr char letters[] = "dsewrewr";
    char text[9];
    for (int i = 0; i < 8; ++i)
        text[i] = (attributes & (0x80 >> i)) ? letters[i] : '-';
    text[8] = '\0';
    std::printf("%s   ", text);
}

bool is_unix_like(std::uint8_t os_id) { return os_id == 'K' || os_id == 'U' || os_id == 'X'; }

// The name, and " -> " and the target for a link, as shown on a terminal.
void print_name(const member_header& header, bool link) {
    put_shown(stdout, header.name);
    if (link) {
        std::fputs(" -> ", stdout);
        put_shown(stdout, header.link_target);
    }
}

// An owner name in a column of five: its first five bytes as shown on a
// terminal, right or left aligned.
void print_owner_name(const char* name, bool left_aligned) {
    std::string shown = shown_text(std::string_view(name, ::strnlen(name, 5)));
    std::printf(left_aligned ? "%-5s" : "%5s", shown.c_str());
}

void print_member_line(const member_header& header) {
    bool link = is_symbolic_link(header);
    if (settings.verbose >= 1) {
        print_name(header, link);
        std::putchar('\n');
    }

    switch (header.os_id) {
    case 'K':
    case 'X': print_attribute_letters(header.os9_attributes); break;
    case 'U': print_permissions(header.unix_mode); break;
    default: std::printf("%-11.11s", os_label(header.os_id)); break;
    }

    if (is_unix_like(header.os_id)) {
        if (header.user_name[0] != '\0')
            print_owner_name(header.user_name, false);
        else
            std::printf("%5d", header.unix_uid);
        std::putchar('/');
        if (header.group_name[0] != '\0')
            print_owner_name(header.group_name, true);
        else
            std::printf("%-5d", header.unix_gid);
        std::putchar(' ');
    } else {
        std::printf("%12s", "");
    }

    if (settings.verbose_listing)
        std::printf("%7llu ", static_cast<unsigned long long>(header.packed_size));
    std::printf("%7llu ", static_cast<unsigned long long>(header.original_size));
    print_ratio(header.packed_size, header.original_size);

    if (settings.verbose_listing) {
        // The method is five bytes of the header, whatever they are.
        std::putchar(' ');
        put_shown(stdout, std::string_view(header.method, ::strnlen(header.method, 5)));
        if (header.has_data_crc)
            std::printf(" %04x", static_cast<unsigned>(header.data_crc));
        else
            std::printf(" ****");
    }

    std::printf(" ");
    print_member_time(header.modified_time);

    if (settings.verbose == 0) {
        std::putchar(' ');
        print_name(header, link);
    } else {
        std::printf(" [%d]", header.header_level);
    }
    std::printf("\n");
}

// Sizes from 64-bit records can be anything; their sum wraps instead of
// overflowing.
std::int64_t wrapping_sum(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Moves past a member's packed data. Standard input cannot seek, so its
// bytes are read and dropped, up to the end of the input (as are those of
// any stream that fails to seek); so are a few bytes of a file, which the
// stream mostly holds already, where a seek would cost a system call. False
// when the input ended first.
bool skip_member_data(std::FILE* stream, std::int64_t count) {
    constexpr std::int64_t short_skip = 4096;
    if (count <= 0)
        return true;
    if (stream == stdin || count <= short_skip || ::fseeko(stream, static_cast<off_t>(count), SEEK_CUR) != 0) {
        char buffer[4096];
        while (count > 0) {
            std::size_t want = count < static_cast<std::int64_t>(sizeof buffer) ? static_cast<std::size_t>(count)
                                                                                 : sizeof buffer;
            std::size_t got = std::fread(buffer, 1, want, stream);
            if (got == 0)
                return false;
            count -= static_cast<std::int64_t>(got);
        }
    }
    return true;
}

// The length of the file the stream reads, or -1 when it is no regular file
// (the end of a pipe is met only while reading it).
std::int64_t regular_file_size(std::FILE* stream) {
    struct stat status;
    int fd = ::fileno(stream);
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return -1;
    return static_cast<std::int64_t>(status.st_size);
}

// The STAMP column for a time in Unix seconds; 0 is no time.
void print_member_time(std::int64_t time) {
    if (time == 0) {
        std::printf("%*s", long_time_format() ? 19 : 12, "");
        return;
    }
    if (!listing.six_month_limit_known) {
        std::time_t now = std::time(nullptr);
        std::tm current_time;
        std::tm* current = localtime_r(&now, &current_time);
        listing.six_month_limit = current != nullptr ? 12 * current->tm_year + current->tm_mon - 6 : 0;
        listing.six_month_limit_known = true;
    }
    // localtime_r, unlike localtime, does not look at the time zone file
    // again for every member.
    std::time_t value = static_cast<std::time_t>(time);
    std::tm member_time;
    std::tm* t = localtime_r(&value, &member_time);
    if (t == nullptr) {
        // A time the calendar cannot show (far outside the representable
        // years) is left blank like a missing one.
        std::printf("%*s", long_time_format() ? 19 : 12, "");
        return;
    }
    if (long_time_format()) {
        std::printf("%04d-%02d-%02d %02d:%02d:%02d", t->tm_year + 1900, t->tm_mon + 1, t->tm_mday, t->tm_hour,
                    t->tm_min, t->tm_sec);
        return;
    }
    int month_index = 12 * t->tm_year + t->tm_mon;
    const char* month = month_names + 3 * t->tm_mon;
    if (month_index > listing.six_month_limit)
        std::printf("%.3s %2d %02d:%02d", month, t->tm_mday, t->tm_hour, t->tm_min);
    else
        std::printf("%.3s %2d  %04d", month, t->tm_mday, t->tm_year + 1900);
}

// Lists one archive: the heading, a line per selected member and the
// totals, or with --json the archive's part of the document.
void list_archive(archive_walk& walk, member_selection& selection) {
    const bool json = settings.json_output;
    if (json)
        json_listing::begin_archive(walk.start_offset);
    else if (!settings.quiet)
        std::printf("%s\n%s\n", current_layout().heading, current_layout().rule);

    int count = 0;
    std::int64_t packed_total = 0;
    std::int64_t original_total = 0;
    // A member whose data reaches past the end of the file is listed, and
    // reported: the listing ends there.
    const std::int64_t file_size = regular_file_size(walk.stream);
    member_header header;
    while (next_member_header(walk, &header) == 1) {
        if (selection.selects(header.name)) {
            if (json) {
                json_listing::begin_member(header, walk.header_offset);
                json_listing::end_member();
            } else {
                print_member_line(header);
            }
            ++count;
            packed_total = wrapping_sum(packed_total, header.packed_size);
            original_total = wrapping_sum(original_total, header.original_size);
        }
        bool past_the_end = header.packed_size < 0 || (file_size >= 0 && walk.next_offset > file_size);
        if (past_the_end || !skip_member_data(walk.stream, header.packed_size)) {
            report_end_inside_member(program_run(), header.name);
            break;
        }
    }
    if (json) {
        json_listing::end_archive(walk.end_offset);
        return;
    }

    if (settings.quiet)
        return;
    std::printf("%s\n", current_layout().rule);
    std::printf(" Total %9d file%c ", count, count == 1 ? ' ' : 's');
    if (settings.verbose_listing)
        std::printf("%7llu ", static_cast<unsigned long long>(packed_total));
    std::printf("%7llu ", static_cast<unsigned long long>(original_total));
    print_ratio(packed_total, original_total);
    std::printf(" ");
    if (settings.verbose_listing)
        std::printf("%11s", "");
    struct stat status;
    if (::stat(settings.archive_name, &status) == 0)
        print_member_time(static_cast<std::int64_t>(status.st_mtime));
    else
        print_member_time(0);
    std::printf("\n");
}

}  // namespace

void list_command() {
    if (settings.json_output)
        json_listing::begin();
    std::FILE* stream = program_archive().open_for_reading();
    if (stream == nullptr) {
        if (errno != 0)
            report_error("Cannot open archive \"%s\": %s", settings.archive_name, std::strerror(errno));
        else
            report_error("Cannot open archive \"%s\"", settings.archive_name);
        abort_run(1);
    }
    member_selection selection(program_run());
    name_converter names(name_encodings_of(settings), program_reports());
    header_reader reader(header_reading_of(settings, stdout), names);
    if (settings.scan_archives) {
        int found = scan_for_archives(program_run(), stream, reader, [&selection](archive_walk& walk) {
            if (!settings.json_output)
                print_scanned_archive_heading(walk);
            list_archive(walk, selection);
        });
        if (found == 0)
            report_error("No archive found in \"%s\"", settings.archive_name);
    } else {
        archive_start start = program_archive().seek_start(stream);
        stream = start.stream;
        archive_walk walk = start_walk(program_run(), start, reader);
        list_archive(walk, selection);
    }
    if (stream != stdin)
        std::fclose(stream);
    selection.report_unmatched();
    if (settings.json_output) {
        json_listing::set_unmatched(selection.unmatched());
        json_listing::end();
    }
}

}  // namespace zorv
