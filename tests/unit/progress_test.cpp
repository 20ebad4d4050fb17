/*
 * Checks the text a progress line writes to standard output and the counts kept in its record.
 * Opening a line draws its head and a row of dots and then the head again; advancing adds an o for
 * a unit of bytes that has been started, and closing writes the final line. The fixture's methods
 * pass its own record to the free functions, so a test opens, advances and closes in that order
 * while a capture object collects the output. The expected text includes the padding of the verbs,
 * and quiet and names_only are set in the record before the calls they govern.
 */
#include "codec/progress.h"

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "cli/settings.h"

namespace zorv {
namespace {

using zorv_test::stdout_capture;
using zorv_test::terminal_capture;

// A progress line of the fixture's own, fresh for every test.
class progress_line : public zorv_test::engine_test {
protected:
    // Inside the fixture the plain name finds this method first, so the zorv:: qualifier is needed
    // to reach the free function.
    void progress_open(const char* name, std::int64_t size, const char* verb, std::int64_t block) {
        zorv::progress_open(progress, name, size, verb, block);
    }
    void progress_advance(std::int64_t count) { zorv::progress_advance(progress, count); }
    void progress_close(const char* name, const char* verb) { zorv::progress_close(progress, name, verb); }
    void progress_close_ratio(const char* name, const char* verb, int percent) {
        zorv::progress_close_ratio(progress, name, verb, percent);
    }
    // Feeds size bytes in pieces of at most piece bytes.
    void advance_in_pieces(std::int64_t size, std::int64_t piece) {
        // The last piece is cut to what remains: 100000 bytes by 8192 are twelve whole pieces and
        // one of 1696. A size of 0 makes no call at all.
        for (std::int64_t done = 0; done < size; done += piece)
            progress_advance(std::min(piece, size - done));
    }

    progress_state progress{stdout};
};

// 100000 / 8192 is 12.2 and a started unit counts, hence 13 marks. Away from a terminal the
// newline before the second head leaves dots and marks on separate lines.
TEST_F(progress_line, compressing_to_a_file_draws_dots_then_marks_then_the_ratio) {
    stdout_capture capture;
    progress_open("notes.text", 100000, "Freezing", 8192);
    EXPECT_EQ(progress.progress_unit, 8192);
    advance_in_pieces(100000, 8192);
    progress_close_ratio("notes.text", "Frozen", 47);
    EXPECT_EQ(capture.finish(),
              "\nnotes.text\t- Freezing :  " + std::string(13, '.') + "\nnotes.text\t- Freezing :  " +
                  std::string(13, 'o') + "\nnotes.text\t- Frozen(47%)\n");
}

// Going back to the first column lets the second head and its marks overwrite the dots, and the
// closing line overwrite both. The one newline comes at the very end.
TEST_F(progress_line, on_a_terminal_every_line_starts_with_a_carriage_return) {
    terminal_capture capture;
    progress_open("a", 4096, "Melting ", 2048);
    advance_in_pieces(4096, 2048);
    progress_close("a", "Melted  ");
    EXPECT_EQ(capture.finish(), "\ra\t- Melting  :  ..\ra\t- Melting  :  oo\ra\t- Melted  \n");
    EXPECT_EQ(progress.stdout_is_tty, 1);
}

TEST_F(progress_line, the_terminal_test_is_made_once) {
    {
        // The inner block ends this capture before the terminal one begins. The first close stores
        // 0 in stdout_is_tty, and that stored answer still decides the second close, which starts
        // with a newline although it now writes to a terminal.
        stdout_capture capture;
        progress_close("x", "Tested  ");
        EXPECT_EQ(capture.finish(), "\nx\t- Tested  \n");
    }
    EXPECT_EQ(progress.stdout_is_tty, 0);
    terminal_capture capture;
    progress_close("x", "Tested  ");
    EXPECT_EQ(capture.finish(), "\nx\t- Tested  \n");
}

// A stream that counts the writes it is given, as the system calls of a
// pipe or a file would be.
struct counted_writes {
    int writes = 0;
    std::string bytes;
};

// The stream keeps a pointer to sink, so sink must outlive it. The callback runs when buffered
// text is handed on, so writes counts flushes and not print calls.
std::FILE* counting_stream(counted_writes& sink) {
    cookie_io_functions_t functions{};
    functions.write = [](void* cookie, const char* data, std::size_t size) -> ssize_t {
        auto* s = static_cast<counted_writes*>(cookie);
        ++s->writes;
        s->bytes.append(data, size);
        return static_cast<ssize_t>(size);
    };
    std::FILE* stream = ::fopencookie(&sink, "w", functions);
    // Full buffering holds text back until the buffer fills or is flushed. The mode has to be set
    // before the first output on the stream.
    std::setvbuf(stream, nullptr, _IOFBF, 65536);
    return stream;
}

// Into a pipe or a file the lines of small members go out together, in the
// stream's buffer; those of a member of a megabyte or more, and every line
// on a terminal, piece by piece as they come.
TEST_F(progress_line, lines_of_small_members_go_out_together_unless_on_a_terminal) {
    struct flush_case {
        const char* label;
        int terminal;
        std::int64_t size;
        int members;
        int writes;  // before the stream is closed
    };
    // A small member takes 65 bytes (head and dot 23, head and mark 23, close 19), so a hundred
    // make 6500 and stay in the buffer. The large one has 1024 blocks for 52 columns: 20 blocks or
    // 40960 bytes a mark, and 2097152 / 40960 = 51.2 gives 52 marks.
    const flush_case cases[] = {
        {"small members into a pipe", 0, 1000, 100, 0},
        {"small members on a terminal", 1, 1000, 100, 300},  // the line, one mark, the close
        {"a large member into a pipe", 0, 2 << 20, 1, 1 + 52 + 1},  // the line, 52 marks, the close
    };
    for (const flush_case& c : cases) {
        SCOPED_TRACE(c.label);
        counted_writes sink;
        progress_state lines;
        lines.out = counting_stream(sink);
        // An answer stored beforehand is used as it stands, so the counting stream can play the
        // part of a terminal.
        lines.stdout_is_tty = c.terminal;
        for (int i = 0; i < c.members; ++i) {
            zorv::progress_open(lines, "member", c.size, "Testing ", 2048);
            for (std::int64_t done = 0; done < c.size; done += 4096)
                zorv::progress_advance(lines, std::min<std::int64_t>(4096, c.size - done));
            zorv::progress_close(lines, "member", "Tested  ");
        }
        // The count has to be read before fclose, which flushes what is still buffered and so adds
        // a write. The bytes are complete only after it.
        EXPECT_EQ(sink.writes, c.writes);
        std::fclose(lines.out);
        const std::string one = std::string(1, c.terminal ? '\r' : '\n') + "member\t- Tested  \n";
        EXPECT_NE(sink.bytes.find(one), std::string::npos);
    }
}

struct width_case {
    std::size_t name_length;
    std::int64_t size;
    std::int64_t block;
    std::int64_t unit;
    int dots;
};

// GoogleTest finds this overload through the namespace of the type and uses it to show the
// parameter in its messages.
void PrintTo(const width_case& c, std::ostream* os) { *os << "name of " << c.name_length << ", size " << c.size; }

class progress_width : public progress_line, public ::testing::WithParamInterface<width_case> {};

TEST_P(progress_width, unit_and_dots_follow_the_room_left_by_the_name) {
    const width_case& c = GetParam();
    std::string name(c.name_length, 'n');
    stdout_capture capture;
    progress_open(name.c_str(), c.size, "Melting ", c.block);
    advance_in_pieces(c.size, c.block);
    std::string out = capture.finish();
    EXPECT_EQ(progress.progress_unit, c.unit);
    std::string head = "\n" + name + "\t- Melting  :  ";
    // For the empty member no advance is made and both heads still appear, so progress_open writes
    // the two of them by itself.
    EXPECT_EQ(out, head + std::string(static_cast<std::size_t>(c.dots), '.') + head +
                       std::string(static_cast<std::size_t>(c.dots), 'o'));
}

// The width is 58 less the name length, or 3 where that leaves nothing. Blocks per mark are
// rounded up: a name of 8 leaves 50 columns for 489 blocks, so ten blocks or 20480 bytes a mark
// and 49 marks. A name of 58 has 3 columns for 10 blocks: four blocks a mark, three marks.
INSTANTIATE_TEST_SUITE_P(
    cases, progress_width,
    ::testing::Values(width_case{57, 20480, 2048, 20480, 1},    // width 1: one mark for everything
                      width_case{58, 20480, 2048, 8192, 3},     // width 3 from here on
                      width_case{200, 20480, 2048, 8192, 3},
                      width_case{10, 0, 8192, 0, 0},            // empty member: no marks at all
                      width_case{10, 1, 65536, 65536, 1},       // a single byte still gets its mark
                      width_case{8, 1000000, 2048, 20480, 49}),
    [](const auto& info) {
        // Test names must be distinct, so two cases may not share both the name length and the
        // size.
        return "name_" + std::to_string(info.param.name_length) + "_size_" + std::to_string(info.param.size);
    });

// A name with controls is shown escaped on every line, and the row of marks
// fills what the name as shown leaves: 54 bytes and an ESC take 58 columns.
TEST_F(progress_line, a_name_with_controls_is_shown_escaped_and_measured_as_shown) {
    std::string name = std::string(54, 'n') + "\x1b";
    std::string shown = std::string(54, 'n') + "\\033";
    stdout_capture capture;
    progress_open(name.c_str(), 3 * 2048, "Melting ", 2048);
    advance_in_pieces(3 * 2048, 2048);
    progress_close(name.c_str(), "Melted  ");
    progress_close_ratio(name.c_str(), "Frozen", 40);
    std::string head = "\n" + shown + "\t- Melting  :  ";
    EXPECT_EQ(capture.finish(),
              head + "..." + head + "ooo\n" + shown + "\t- Melted  \n\n" + shown + "\t- Frozen(40%)\n");

    progress.names_only = true;
    stdout_capture short_capture;
    progress_open(name.c_str(), 100, "Melting ", 2048);
    EXPECT_EQ(short_capture.finish(), "\n" + shown + " :");
}

// The first byte starts mark one, the next 8191 only fill it, and one byte more starts mark two.
// An advance of 0 adds nothing, and the last piece starts the other eleven.
TEST_F(progress_line, one_mark_per_started_unit_whatever_the_pieces) {
    stdout_capture capture;
    progress_open("f", 100000, "Testing ", 8192);
    progress_advance(1);
    progress_advance(8191);
    progress_advance(1);
    progress_advance(0);
    progress_advance(91807);
    std::string out = capture.finish();
    // Two spaces follow the last colon, so the marks begin three characters after it.
    EXPECT_EQ(out.substr(out.rfind(':') + 3), std::string(13, 'o'));
}

// A 64-bit size record may state the largest size there is: the marks are
// counted without overflowing.
TEST_F(progress_line, the_largest_stated_size_gets_its_row_of_marks) {
    stdout_capture capture;
    progress_open("big", INT64_MAX, "Testing ", 8192);
    // The size rounds up to 2^50 blocks of 8192, and over 55 columns (58 - 3) that makes
    // 20470907397139 blocks a mark. Adding 8191 to this size before dividing would overflow.
    EXPECT_EQ(progress.progress_unit, 20470907397139 * 8192);
    progress_advance(1);
    std::string out = capture.finish();
    std::string head = "\nbig\t- Testing  :  ";
    EXPECT_EQ(out, head + std::string(55, '.') + head + "o");
}

TEST_F(progress_line, ratio_is_capped_at_one_hundred) {
    stdout_capture capture;
    progress_close_ratio("big", "Frozen", 100);
    progress_close_ratio("big", "Frozen", 250);
    progress_close_ratio("big", "Frozen", 0);
    EXPECT_EQ(capture.finish(), "\nbig\t- Frozen(100%)\n\nbig\t- Frozen(100%)\n\nbig\t- Frozen(0%)\n");
}

TEST_F(progress_line, quiet_level_one_shows_the_name_and_the_final_line_only) {
    progress.names_only = true;
    stdout_capture capture;
    progress_open("member", 100000, "Melting ", 8192);
    advance_in_pieces(100000, 8192);
    progress_close("member", "Melted  ");
    EXPECT_EQ(capture.finish(), "\nmember :\nmember\t- Melted  \n");
}

TEST_F(progress_line, quiet_prints_nothing_but_keeps_counting) {
    progress.quiet = true;
    stdout_capture capture;
    progress_open("member", 100000, "Melting ", 8192);
    advance_in_pieces(100000, 8192);
    progress_close("member", "Melted  ");
    progress_close_ratio("member", "Frozen", 5);
    EXPECT_EQ(capture.finish(), "");
    // Quiet suppresses the output alone; the byte count must still reach the full size.
    EXPECT_EQ(progress.progress_done, 100000);
}

TEST_F(progress_line, a_copy_without_an_opened_line_prints_no_marks) {
    stdout_capture capture;
    progress_advance(50000);
    progress_close_ratio("stored", "Frozen", 100);
    EXPECT_EQ(capture.finish(), "\nstored\t- Frozen(100%)\n");
}

}  // namespace
}  // namespace zorv
