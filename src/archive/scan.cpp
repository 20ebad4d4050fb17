#include "archive/scan.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/codec.h"
#include "base/terminal_text.h"
#include "format/header.h"
#include "format/header_format.h"

namespace zorv {

namespace {

// The scan reads the file in chunks into one buffer of this size, which also
// holds the header being checked and the data the walks read.
constexpr std::size_t scan_buffer_size = std::size_t{1} << 20;
// Headers longer than this are not taken (a level-2 header is at most
// 65,535 bytes; longer level-1 and level-3 chains are not met in practice).
constexpr std::size_t max_scanned_header = std::size_t{128} << 10;
// The buffer of the stream the walks read through. The scan's buffer keeps
// as much before its position, which the walk may not have read yet.
constexpr std::size_t view_buffer_size = std::size_t{16} << 10;

struct free_deleter {
    void operator()(void* block) const { std::free(block); }
};

struct stream_closer {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};

}  // namespace

// The input of a scan: a window of the file in one buffer, read in chunks.
// The walks read through a stream (view) that takes its bytes from the same
// window, so that the search goes on where a walk stops, and that the
// checks of the next header look at the bytes the walk would read. A file is
// moved about with seeks; a pipe only forwards, by reading.
class archive_scanner {
public:
    archive_scanner(reporter& reports, std::FILE* source) : reports_(reports), source_(source) {
        buffer_.reset(static_cast<unsigned char*>(std::malloc(scan_buffer_size)));
        view_buffer_.reset(static_cast<char*>(std::malloc(view_buffer_size)));
        if (buffer_ == nullptr || view_buffer_ == nullptr) {
            errno = ENOMEM;
            reports_.fatal("Not enough memory");
        }
        struct stat status;
        if (::fstat(::fileno(source), &status) == 0 && S_ISREG(status.st_mode)) {
            off_t start = ::ftello(source);
            if (start >= 0) {
                seekable_ = true;
                file_size_ = static_cast<std::int64_t>(status.st_size);
                base_ = static_cast<std::int64_t>(start);
            }
        }
    }

    std::int64_t position() const { return base_ + static_cast<std::int64_t>(next_); }

    // Moves to the first offset from the position on where an archive
    // begins; false when the input ends first.
    bool find_archive();

    // What the bytes at `offset` (the walk's position: at most a view's
    // buffer before the scan's) hold: an end mark, the end of the input, a
    // member header, or anything else.
    enum class ahead { end_mark, end_of_input, header, other };
    ahead look_ahead(std::int64_t offset);
    // The offset, or the end of the input where that is known to come
    // before it.
    std::int64_t within_input(std::int64_t offset) const {
        std::int64_t end = file_size_ >= 0 ? file_size_ : at_end_ ? base_ + static_cast<std::int64_t>(end_) : offset;
        return std::min(offset, end);
    }

    // A stream reading from the position on. Its position, taken before it
    // is closed, is where the search goes on (resume).
    std::FILE* open_view();
    void resume(std::FILE* view);
    void move_to_next_byte() { move_to(position() + 1); }

private:
    static ssize_t read_view(void* cookie, char* out, std::size_t size);
    static int seek_view(void* cookie, off64_t* offset, int whence);
    static int close_view(void*) { return 0; }

    // Makes at least `wanted` bytes available from `*from` (an index in
    // the buffer, moved along when the buffer's contents move), unless the
    // input ends first. False after a read error of the input.
    bool fill_from(std::size_t* from, std::size_t wanted);
    bool fill(std::size_t wanted) { return fill_from(&next_, wanted); }
    std::size_t available() const { return end_ - next_; }
    // Checks the header at `*at`, reading on while the check needs more.
    header_check_result check_at(std::size_t* at, header_check_facts* facts);
    bool move_to(std::int64_t target);

    reporter& reports_;
    std::FILE* source_;
    std::unique_ptr<unsigned char, free_deleter> buffer_;
    std::unique_ptr<char, free_deleter> view_buffer_;
    std::int64_t base_ = 0;  // file offset of the buffer's first byte
    std::size_t next_ = 0;   // the position, in the buffer
    std::size_t end_ = 0;    // bytes held
    bool at_end_ = false;    // the input has no more bytes
    bool read_failed_ = false;
    bool seekable_ = false;
    std::int64_t file_size_ = -1;
};

bool archive_scanner::fill_from(std::size_t* from, std::size_t wanted) {
    wanted = std::min(wanted, scan_buffer_size - view_buffer_size);
    if (end_ - *from >= wanted || at_end_)
        return !read_failed_;
    if (*from + wanted > scan_buffer_size) {
        // Drop what lies before both the index and what a view may still
        // have to read.
        std::size_t keep = std::min(*from, next_ > view_buffer_size ? next_ - view_buffer_size : 0);
        std::memmove(buffer_.get(), buffer_.get() + keep, end_ - keep);
        base_ += static_cast<std::int64_t>(keep);
        end_ -= keep;
        next_ -= keep;
        if (from != &next_)
            *from -= keep;
    }
    while (end_ - *from < wanted && !at_end_) {
        std::size_t got = std::fread(buffer_.get() + end_, 1, scan_buffer_size - end_, source_);
        end_ += got;
        if (got == 0) {
            at_end_ = true;
            read_failed_ = std::ferror(source_) != 0;
        }
    }
    return !read_failed_;
}

header_check_result archive_scanner::check_at(std::size_t* at, header_check_facts* facts) {
    for (;;) {
        header_check_result result = check_member_header(buffer_.get() + *at, end_ - *at, facts);
        if (result != header_check_result::incomplete)
            return result;
        if (facts->needed > max_scanned_header || at_end_)
            return header_check_result::invalid;
        fill_from(at, facts->needed);
    }
}

bool archive_scanner::find_archive() {
    for (;;) {
        if (!fill(max_scanned_header))
            reports_.fatal("file read error");
        if (available() < static_cast<std::size_t>(header_prefix_size)) {
            if (at_end_) {
                next_ = end_;
                return false;
            }
            continue;
        }
        // Offsets up to `limit` have the 21 bytes of a header's first part;
        // the last few stay for the next round, which has more bytes.
        const unsigned char* b = buffer_.get() + next_;
        std::size_t limit = available() - static_cast<std::size_t>(header_prefix_size) + 1;
        std::size_t p = 0;
        bool candidate = false;
        while (p < limit) {
            // The method identifier's first '-' stands at offset 2.
            const void* dash = std::memchr(b + p + offset_method, '-', limit - p);
            if (dash == nullptr) {
                p = limit;
                break;
            }
            p = static_cast<std::size_t>(static_cast<const unsigned char*>(dash) - b) - offset_method;
            if (b[p] != 0 && has_method_outline(b + p)) {
                candidate = true;
                break;
            }
            ++p;
        }
        next_ += p;
        if (!candidate)
            continue;
        header_check_facts facts{};
        if (check_at(&next_, &facts) == header_check_result::valid) {
            // An archive starts with a method this program knows, and its
            // first member's data lies inside the file.
            const unsigned char* header = buffer_.get() + next_;
            bool known = method_index(reinterpret_cast<const char*>(header + offset_method)) >= 0;
            auto left = static_cast<std::uint64_t>(file_size_ - position());
            bool inside = facts.header_size <= left &&
                          static_cast<std::uint64_t>(facts.packed_size) <= left - facts.header_size;
            if (known && (!seekable_ || inside))
                return true;
        }
        ++next_;
    }
}

archive_scanner::ahead archive_scanner::look_ahead(std::int64_t offset) {
    if (offset < base_ || offset > base_ + static_cast<std::int64_t>(end_))
        return ahead::other;
    auto at = static_cast<std::size_t>(offset - base_);
    fill_from(&at, max_scanned_header);
    if (at == end_)
        return ahead::end_of_input;
    if (buffer_.get()[at] == 0)
        return ahead::end_mark;
    header_check_facts facts{};
    return check_at(&at, &facts) == header_check_result::valid ? ahead::header : ahead::other;
}

bool archive_scanner::move_to(std::int64_t target) {
    if (target >= base_ && target <= base_ + static_cast<std::int64_t>(end_)) {
        next_ = static_cast<std::size_t>(target - base_);
        return true;
    }
    if (seekable_) {
        // Past the end of the file the stream stays at its end, as a pipe's
        // does when it runs out.
        bool inside = target >= 0 && target <= file_size_;
        std::int64_t place = inside ? target : file_size_;
        if (::fseeko(source_, static_cast<off_t>(place), SEEK_SET) != 0)
            return false;
        base_ = place;
        next_ = end_ = 0;
        at_end_ = false;
        return inside;
    }
    if (target < base_)
        return false;
    while (position() < target) {
        if (available() == 0) {
            fill(1);
            if (available() == 0)
                return false;
        }
        std::int64_t step = target - position();
        next_ += step < static_cast<std::int64_t>(available()) ? static_cast<std::size_t>(step) : available();
    }
    return true;
}

ssize_t archive_scanner::read_view(void* cookie, char* out, std::size_t size) {
    auto* scanner = static_cast<archive_scanner*>(cookie);
    std::size_t done = 0;
    while (done < size) {
        if (scanner->available() == 0) {
            if (!scanner->fill(size - done))
                return done > 0 ? static_cast<ssize_t>(done) : -1;
            if (scanner->available() == 0)
                break;
        }
        std::size_t n = std::min(scanner->available(), size - done);
        std::memcpy(out + done, scanner->buffer_.get() + scanner->next_, n);
        scanner->next_ += n;
        done += n;
    }
    return static_cast<ssize_t>(done);
}

int archive_scanner::seek_view(void* cookie, off64_t* offset, int whence) {
    auto* scanner = static_cast<archive_scanner*>(cookie);
    std::int64_t from = 0;
    if (whence == SEEK_CUR) {
        from = scanner->position();
    } else if (whence == SEEK_END) {
        if (!scanner->seekable_)
            return -1;
        from = scanner->file_size_;
    }
    // A distance past any offset (from a 64-bit size) leads past the end.
    std::int64_t target = *offset > 0 && from > INT64_MAX - *offset ? INT64_MAX : from + *offset;
    if (!scanner->move_to(target)) {
        // Running out of the input is no failure of the system: no stale
        // error text goes with the caller's message.
        errno = 0;
        return -1;
    }
    *offset = scanner->position();
    return 0;
}

std::FILE* archive_scanner::open_view() {
    cookie_io_functions_t functions = {read_view, nullptr, seek_view, close_view};
    std::FILE* view = ::fopencookie(this, "rb", functions);
    if (view == nullptr)
        reports_.fatal("Not enough memory");
    // A buffer of known size: what the view holds unread is never more.
    std::setvbuf(view, view_buffer_.get(), _IOFBF, view_buffer_size);
    return view;
}

void archive_scanner::resume(std::FILE* view) {
    off_t walked = ::ftello(view);
    if (walked >= 0)
        move_to(static_cast<std::int64_t>(walked));
}

archive_walk start_walk(run_context& run, const archive_start& start, header_reader& reader) {
    off_t position = ::ftello(start.stream);
    std::int64_t offset = position >= 0 ? static_cast<std::int64_t>(position) : start.skipped;
    return {start.stream, offset, offset, offset, nullptr, -1, &reader, &run, 0};
}

int next_member_header(archive_walk& walk, member_header* header) {
    if (walk.scanner != nullptr) {
        off_t at = ::ftello(walk.stream);
        if (at < 0) {
            walk.end_offset = walk.scanner->within_input(walk.next_offset);
            return 0;
        }
        switch (walk.scanner->look_ahead(static_cast<std::int64_t>(at))) {
        case archive_scanner::ahead::other:
            walk.end_offset = walk.scanner->within_input(static_cast<std::int64_t>(at));
            return 0;
        case archive_scanner::ahead::end_mark:
            walk.end_offset = static_cast<std::int64_t>(at) + 1;  // the reader takes the end mark
            break;
        case archive_scanner::ahead::end_of_input:
            walk.end_offset = static_cast<std::int64_t>(at);
            break;
        case archive_scanner::ahead::header:
            break;
        }
    }
    walk.header_offset = walk.next_offset;
    if (walk.run->records != nullptr)
        walk.run->records->at_header(walk.header_offset);
    int status = read_member_header(*walk.reader, walk.stream, header);
    if (walk.scanner != nullptr && status != 1 && walk.end_offset < 0)
        walk.end_offset = walk.header_offset;  // a header the checks passed, but not the reader
    // Sizes from 64-bit records can be anything: the sum wraps rather than
    // overflows (the walk then stops at the end of the input).
    if (status == 1)
        walk.next_offset = static_cast<std::int64_t>(static_cast<std::uint64_t>(walk.header_offset) +
                                                     header->header_size +
                                                     static_cast<std::uint64_t>(header->packed_size));
    return status;
}

std::int64_t end_within_input(const archive_walk& walk, std::int64_t offset) {
    return walk.scanner != nullptr ? walk.scanner->within_input(offset) : offset;
}

void end_inside_member_text(const run_settings& settings, char* text, std::size_t size, const char* member_name) {
    std::snprintf(text, size, "The archive \"%s\" ends inside the data of \"%s\"", settings.archive_name,
                  member_name);
}

// The end of the input is no failure of the system: no stale error text
// goes with the message.
void report_end_inside_member(run_context& run, const char* member_name) {
    char text[2 * path_buffer_size + 64];
    end_inside_member_text(run.settings, text, sizeof text, member_name);
    errno = 0;
    run.reports.error("%s", text);
}

void fail_at_end_inside_member(run_context& run, const char* member_name) {
    char text[2 * path_buffer_size + 64];
    end_inside_member_text(run.settings, text, sizeof text, member_name);
    errno = 0;
    run.reports.fatal("%s", text);
}

int scan_for_archives(run_context& run, std::FILE* stream, header_reader& reader,
                      const std::function<void(archive_walk&)>& visit) {
    archive_scanner scanner(run.reports, stream);
    int found = 0;
    while (scanner.find_archive()) {
        ++found;
        // Closed also when a handler that throws ends the run halfway.
        std::unique_ptr<std::FILE, stream_closer> view(scanner.open_view());
        std::int64_t offset = scanner.position();
        archive_walk walk = {view.get(), offset, offset, offset, &scanner, -1, &reader, &run, found - 1};
        visit(walk);
        scanner.resume(view.get());
        view.reset();
        // A walk that read nothing would find the same archive again.
        if (scanner.position() == offset)
            scanner.move_to_next_byte();
    }
    return found;
}

namespace {

const char* scanned_file_name(const run_settings& settings, bool last_component) {
    const char* name = settings.archive_name;
    if (std::strcmp(name, "-") == 0)
        return "stdin";
    if (last_component) {
        if (const char* slash = std::strrchr(name, '/'))
            return slash + 1;
    }
    return name;
}

}  // namespace

void print_scanned_archive_heading(const archive_walk& walk) {
    char after[32];
    std::snprintf(after, sizeof after, "@%lld:\n", static_cast<long long>(walk.start_offset));
    print_shown(*walk.run, walk.archive_index == 0 ? "" : "\n", scanned_file_name(walk.run->settings, false), after);
}

bool scanned_archive_directory(const run_settings& settings, char* buffer, std::size_t size, std::int64_t offset) {
    const char* file = scanned_file_name(settings, true);
    auto at = static_cast<long long>(offset);
    if (settings.extract_directory != nullptr)
        return bounded_format(buffer, size, "%s/%s@%lld", settings.extract_directory, file, at) >= 0;
    return bounded_format(buffer, size, "%s@%lld", file, at) >= 0;
}

}  // namespace zorv
