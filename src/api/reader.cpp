// The reader of the C API: an archive from a path, a descriptor, memory or
// callbacks, its members one after the other or by offset, their data in
// pieces, through a callback or tested, and archives found anywhere in the
// source.
#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "api/reader.h"
#include "codec/context.h"
#include "codec/method_table.h"
#include "archive/archive.h"
#include "archive/scan.h"
#include "format/header.h"

using namespace zorv;
using namespace zorv::api;

namespace {

// Bytes looked at for the first header behind a self-extracting program.
constexpr std::size_t header_search_window = 65536;
// The bytes up to the end of a method identifier at offset 2.
constexpr std::size_t outline_length = 7;

// Thrown by the scan's visit when the caller's callback stops the scan.
struct scan_stopped {};

}  // namespace

namespace {

bool ends_with_program_suffix(const std::string& path) { return !path.empty() && has_executable_suffix(path.c_str()); }

void warn(const zorv_reader& reader, const char* text) {
    if (reader.options.warning != nullptr)
        reader.options.warning(reader.options.warning_user, text);
}

}  // namespace

namespace zorv::api {

int system_failure(zorv_reader& reader, const char* what) {
    const int error_number = errno;
    if (reader.source != nullptr && reader.source->callback_failed())
        return reader.outcome.failf(ZORV_ERROR_CALLBACK, "%s: the read callback failed", what);
    if (error_number == ENOMEM)
        return reader.outcome.fail(ZORV_ERROR_MEMORY, "Not enough memory");
    return reader.outcome.fail(ZORV_ERROR_SYSTEM, what, error_number);
}

}  // namespace zorv::api

namespace {

// The header reader's report of a damaged header (or of a failed read of
// the source, with the system's error) as the call's failure.
int header_failure(zorv_reader& reader) {
    const int error_number = reader.reports.error_number();
    if (error_number == ENOMEM)
        return reader.outcome.fail(ZORV_ERROR_MEMORY, reader.reports.text());
    if (error_number != 0)
        return reader.outcome.fail(ZORV_ERROR_SYSTEM, reader.reports.text(), error_number);
    return reader.outcome.fail(ZORV_ERROR_HEADER, reader.reports.text());
}

}  // namespace

namespace zorv::api {

// Ends the current member: a pull under way is stopped, and the member's
// record is no longer given.
void leave_member(zorv_reader& reader) {
    reader.pull.stop();
    reader.have_member = false;
    reader.use = data_use::none;
    reader.delivered = 0;
    reader.data_status = ZORV_OK;
    reader.data_message.clear();
}

}  // namespace zorv::api

namespace {

void close_source(zorv_reader& reader) {
    leave_member(reader);
    reader.stream.reset();
    reader.source.reset();
    reader.path.clear();
    reader.where = place::closed;
}

int open_source(zorv_reader& reader, std::unique_ptr<byte_source> source) {
    close_source(reader);
    if (source == nullptr)
        return reader.outcome.fail(ZORV_ERROR_MEMORY, "Not enough memory");
    reader.source = std::move(source);
    reader.start_offset = reader.source->position();
    reader.where = place::at_start;
    return ZORV_OK;
}

// The stream over the source, opened where the source now stands.
int open_stream(zorv_reader& reader) {
    reader.stream = reader.source->open_stream();
    if (reader.stream == nullptr)
        return reader.outcome.fail(ZORV_ERROR_MEMORY, "Not enough memory");
    return ZORV_OK;
}

}  // namespace

namespace zorv::api {

// Finds the first header as the program does: at the start when the first
// bytes are one (or have a method identifier's dashes at offsets 2 and 6,
// so that a damaged first header is reported as such), else at the first
// header in the first 65,536 bytes. An empty source, or one of the single
// byte 0, is an empty archive. The search reads the source itself, before
// its stream is opened, and a source that cannot seek reads its bytes
// again from the header on.
int find_first_header(zorv_reader& reader) {
    byte_source& source = *reader.source;
    std::unique_ptr<unsigned char[]> window(new unsigned char[header_search_window]);
    std::size_t n = 0;
    auto read_to = [&](std::size_t wanted) {
        while (n < wanted) {
            const ssize_t got = source.read(window.get() + n, wanted - n);
            if (got <= 0)
                return got == 0;
            n += static_cast<std::size_t>(got);
        }
        return true;
    };
    if (!read_to(outline_length))
        return system_failure(reader, "cannot read the archive");
    const bool program = ends_with_program_suffix(reader.path);
    const bool outline_first = n == outline_length && window[0] != 0 && window[2] == '-' && window[6] == '-';
    const bool empty = n == 0 || (n == 1 && window[0] == 0);
    std::size_t start = 0;
    if (!empty && !(outline_first && !program)) {
        if (n == outline_length && !read_to(header_search_window))
            return system_failure(reader, "cannot read the archive");
        start = find_header_in_window(window.get(), n);
        // A zero first byte reads as the end mark, whatever follows.
        if (start == n || (start == 0 && window[0] == 0)) {
            if (!outline_first)
                return reader.outcome.fail(ZORV_ERROR_NOT_ARCHIVE, "not an LZH archive");
            start = 0;
        }
    }
    if (start > 0 && !program) {
        char text[128];
        std::snprintf(text, sizeof text, "%lld bytes before the first header skipped", static_cast<long long>(start));
        warn(reader, text);
    }
    const std::int64_t header = reader.start_offset + static_cast<std::int64_t>(start);
    if (source.can_seek()) {
        if (!source.seek(header, SEEK_SET))
            return system_failure(reader, "cannot seek header");
    } else {
        std::unique_ptr<unsigned char[]> rest(new unsigned char[n - start + 1]);
        std::memcpy(rest.get(), window.get() + start, n - start);
        source.give_back(std::move(rest), n - start);
    }
    if (const int status = open_stream(reader); status != ZORV_OK)
        return status;
    reader.next_offset = header;
    reader.where = empty ? place::ended : place::at_header;
    return ZORV_OK;
}

}  // namespace zorv::api

namespace {

// Moves the stream to the next header: by a seek where the source can, else
// by reading what lies before it.
int go_to_next_header(zorv_reader& reader) {
    std::FILE* stream = reader.stream.get();
    const off_t at = ::ftello(stream);
    if (at == reader.next_offset)
        return ZORV_OK;
    if (reader.source->can_seek()) {
        if (::fseeko(stream, static_cast<off_t>(reader.next_offset), SEEK_SET) != 0)
            return system_failure(reader, "cannot seek header");
        return ZORV_OK;
    }
    if (at < 0 || at > reader.next_offset)
        return reader.outcome.fail(ZORV_ERROR_ARGUMENT, "the source cannot go back");
    char scratch[4096];
    for (std::int64_t left = reader.next_offset - at; left > 0;) {
        const std::size_t want = left < static_cast<std::int64_t>(sizeof scratch) ? static_cast<std::size_t>(left)
                                                                                  : sizeof scratch;
        const std::size_t got = std::fread(scratch, 1, want, stream);
        if (got == 0) {
            if (std::ferror(stream))
                return system_failure(reader, "cannot read the archive");
            // The source ends inside the member: there is no next header.
            reader.where = place::ended;
            return ZORV_OK;
        }
        left -= static_cast<std::int64_t>(got);
    }
    return ZORV_OK;
}

int next_member(zorv_reader& reader, const zorv_member** member) {
    *member = nullptr;
    if (reader.where == place::closed)
        return reader.outcome.fail(ZORV_ERROR_ARGUMENT, "no archive is open");
    leave_member(reader);
    if (reader.where == place::at_start) {
        if (const int status = find_first_header(reader); status != ZORV_OK)
            return status;
    }
    if (reader.where == place::at_header) {
        if (const int status = go_to_next_header(reader); status != ZORV_OK)
            return status;
    }
    if (reader.where == place::ended)
        return ZORV_END;
    if (reader.headers == nullptr)
        reader.headers.reset(new header_reader(header_reading{}, reader.names));
    zorv_member& current = reader.member;
    current.header_offset = reader.next_offset;
    reader.reports.clear();
    int read = 0;
    try {
        read = reader.headers->read_member_header(reader.stream.get(), &current.header);
    } catch (const run_ended&) {
        // A header so damaged that the archive cannot be read on.
    }
    if (read != 1) {
        reader.where = place::ended;
        if (reader.source->callback_failed())
            return system_failure(reader, "cannot read the archive");
        if (reader.reports.has_error())
            return header_failure(reader);
        return ZORV_END;
    }
    // A name that did not convert is given as stored, with the report.
    if (reader.reports.has_error())
        warn(reader, reader.reports.text());
    const member_header& header = current.header;
    std::memcpy(current.method, header.method, 5);
    current.method[5] = '\0';
    // Sizes from 64-bit records can be anything: an offset past what the
    // offsets hold ends the archive there.
    const auto data = static_cast<std::uint64_t>(current.header_offset) + header.header_size;
    const std::uint64_t next = data + static_cast<std::uint64_t>(header.packed_size);
    current.data_offset = data <= INT64_MAX ? static_cast<std::int64_t>(data) : INT64_MAX;
    reader.next_offset = next <= INT64_MAX && next >= data ? static_cast<std::int64_t>(next) : INT64_MAX;
    reader.have_member = true;
    *member = &current;
    return ZORV_OK;
}

int seek_member(zorv_reader& reader, std::int64_t offset) {
    if (reader.where == place::closed)
        return reader.outcome.fail(ZORV_ERROR_ARGUMENT, "no archive is open");
    if (!reader.source->can_seek())
        return reader.outcome.fail(ZORV_ERROR_ARGUMENT, "the source cannot seek");
    if (offset < 0)
        return reader.outcome.fail(ZORV_ERROR_ARGUMENT, "a negative offset");
    leave_member(reader);
    if (reader.stream == nullptr) {
        if (const int status = open_stream(reader); status != ZORV_OK)
            return status;
    }
    reader.next_offset = offset;
    reader.where = place::at_header;
    return ZORV_OK;
}

// The decoder and the piece buffer of the reader, made at their first use.
bool prepare_decoding(zorv_reader& reader) {
    if (reader.decoder == nullptr) {
        reader.decoder = create_decoder_context();
        if (reader.decoder == nullptr)
            return false;
        engine_context& common_part = common(*reader.decoder);
        common_part.progress.silent = true;
        common_part.options.text_mode = reader.options.text_mode;
        common_part.options.zero_dictionary = reader.options.broken_archive;
    }
    return true;
}

// Whether the member's data may be given now; a status to return when not.
int check_data_call(zorv_reader& reader) {
    if (!reader.have_member)
        return reader.outcome.fail(ZORV_ERROR_ARGUMENT, "no current member");
    if (reader.use != data_use::none)
        return reader.outcome.fail(ZORV_ERROR_ARGUMENT, "the member's data was given already");
    if (!prepare_decoding(reader))
        return reader.outcome.fail(ZORV_ERROR_MEMORY, "Not enough memory");
    return ZORV_OK;
}

// A member without data: a directory or a symbolic link.
bool has_no_data(const zorv_reader& reader) {
    return std::memcmp(reader.member.header.method, "-lhd-", 5) == 0;
}

data_request request_of(zorv_reader& reader) {
    const member_header& header = reader.member.header;
    return {reader.stream.get(), method_index(header.method), header.original_size, header.packed_size,
            header.name};
}

// What came of expanding the member: its failure, or the CRC's verdict.
int verdict(zorv_reader& reader, const data_result& result, bool callback_failed) {
    const member_header& header = reader.member.header;
    if (result.failure.status != engine_status::ok) {
        if (callback_failed)
            return reader.outcome.fail(ZORV_ERROR_CALLBACK, "the write callback failed");
        if (reader.source->callback_failed())
            return reader.outcome.fail(ZORV_ERROR_CALLBACK, "the read callback failed");
        if (result.failure.status == engine_status::no_decoder)
            return reader.outcome.failf(ZORV_ERROR_METHOD, "Unknown method \"%.5s\"; \"%s\" is not expanded",
                                        header.method, header.name);
        engine_failure failure = result.failure;
        failure.member = header.name;
        return fail_with_engine(reader.outcome, failure);
    }
    if (header.has_data_crc && result.crc != (header.data_crc & 0xFFFF))
        return reader.outcome.failf(ZORV_ERROR_CRC, "CRC error: \"%s\"", header.name);
    return ZORV_OK;
}

// Tells the caller's progress callback of the bytes given so far.
void tell_progress(zorv_reader& reader, std::int64_t done) {
    if (reader.options.progress != nullptr)
        reader.options.progress(reader.options.progress_user, reader.member.header.name, done,
                                reader.member.header.original_size);
}

// Passes the bytes on (when there is a sink to pass them to) and tells the
// progress callback of them.
class progress_sink final : public byte_sink {
public:
    progress_sink(zorv_reader& reader, byte_sink* next) : reader_(reader), next_(next) {}
    bool put(const void* bytes, std::size_t size) override {
        if (next_ != nullptr && !next_->put(bytes, size))
            return false;
        done_ += static_cast<std::int64_t>(size);
        tell_progress(reader_, done_);
        return true;
    }

private:
    zorv_reader& reader_;
    byte_sink* next_;
    std::int64_t done_ = 0;
};

int expand_into(zorv_reader& reader, byte_sink* sink, const callback_sink* caller) {
    if (const int status = check_data_call(reader); status != ZORV_OK)
        return status;
    reader.use = data_use::given;
    if (has_no_data(reader))
        return ZORV_OK;
    // A test with a progress callback expands into a sink that drops the
    // bytes, so that it hears of them.
    progress_sink with_progress(reader, sink);
    byte_sink* to = reader.options.progress != nullptr ? &with_progress : sink;
    const data_result result = expand_member(*reader.decoder, request_of(reader), to);
    return verdict(reader, result, caller != nullptr && caller->callback_failed());
}

// The end of a pull: its status stays for the calls after it.
int end_pull(zorv_reader& reader, int status) {
    reader.use = data_use::pulled;
    reader.data_status = status;
    reader.data_message = reader.outcome.message();
    return status;
}

int read_data(zorv_reader& reader, void* buffer, std::size_t size, std::size_t* produced) {
    *produced = 0;
    if (buffer == nullptr && size > 0)
        return reader.outcome.fail(ZORV_ERROR_ARGUMENT, "no buffer");
    if (reader.use == data_use::pulled) {
        if (reader.data_status == ZORV_OK)
            return ZORV_END;
        return reader.outcome.fail(reader.data_status, reader.data_message.c_str());
    }
    if (reader.use == data_use::none) {
        if (const int status = check_data_call(reader); status != ZORV_OK)
            return status;
        if (has_no_data(reader)) {
            end_pull(reader, ZORV_OK);
            return ZORV_END;
        }
        if (reader.pieces == nullptr)
            reader.pieces.reset(new unsigned char[member_pull::buffer_size]);
        reader.pull.begin(*reader.decoder, request_of(reader), reader.pieces.get(), !reader.source->calls_back());
        reader.use = data_use::pulling;
    } else if (reader.use != data_use::pulling) {
        return reader.outcome.fail(ZORV_ERROR_ARGUMENT, "the member's data was given already");
    }
    bool last = false;
    if (!reader.pull.take(buffer, size, produced, &last))
        return end_pull(reader, system_failure(reader, "cannot start the reader's thread"));
    if (*produced > 0) {
        reader.delivered += static_cast<std::int64_t>(*produced);
        tell_progress(reader, reader.delivered);
    }
    if (!last)
        return ZORV_OK;
    const int status = end_pull(reader, verdict(reader, reader.pull.result(), false));
    if (status != ZORV_OK)
        return status;
    return *produced > 0 ? ZORV_OK : ZORV_END;
}

// The scan's walk of one archive found: its members' headers, to where it
// ends.
std::int64_t walk_to_end(archive_walk& walk) {
    member_header header;
    while (next_member_header(walk, &header) == 1) {
        if (::fseeko(walk.stream, static_cast<off_t>(walk.next_offset), SEEK_SET) != 0)
            return end_within_input(walk, walk.next_offset);
    }
    if (walk.end_offset >= 0)
        return walk.end_offset;
    const off_t at = ::ftello(walk.stream);
    return end_within_input(walk, at >= 0 ? static_cast<std::int64_t>(at) : walk.next_offset);
}

int scan_source(zorv_reader& reader, zorv_found_fn found, void* user) {
    if (reader.where == place::closed)
        return reader.outcome.fail(ZORV_ERROR_ARGUMENT, "no archive is open");
    if (found == nullptr)
        return reader.outcome.fail(ZORV_ERROR_ARGUMENT, "no callback");
    leave_member(reader);
    reader.stream.reset();
    // A file is scanned through a stream of its own, which can tell its
    // size; other sources from their start where they can seek back.
    stream_ptr scanned;
    std::int64_t base = 0;
    if (!reader.path.empty())
        scanned.reset(std::fopen(reader.path.c_str(), "rb"));
    if (scanned == nullptr) {
        if (reader.source->can_seek() && !reader.source->seek(reader.start_offset, SEEK_SET))
            return system_failure(reader, "cannot seek");
        base = reader.source->position();
        // The scan would end the process on a failure to read: it meets an
        // end instead, and the failure is the scan's status.
        reader.source->read_failure_as_end(true);
        scanned = reader.source->open_stream();
    }
    if (scanned == nullptr)
        return system_failure(reader, "cannot read the archive");
    if (reader.headers == nullptr)
        reader.headers.reset(new header_reader(header_reading{}, reader.names));
    reader.reports.clear();
    int status = ZORV_OK;
    try {
        scan_for_archives(reader.run.context, scanned.get(), *reader.headers, [&](archive_walk& walk) {
            const std::int64_t offset = walk.start_offset;
            const std::int64_t end = walk_to_end(walk);
            if (found(user, base + offset, base + end) != 0)
                throw scan_stopped{};
        });
    } catch (const scan_stopped&) {
    } catch (const run_ended&) {
        status = header_failure(reader);
    }
    scanned.reset();
    const bool read_failed = reader.source->read_failed();
    reader.source->read_failure_as_end(false);
    if (read_failed) {
        reader.where = place::closed;
        errno = reader.source->read_errno();
        return system_failure(reader, "cannot read the source");
    }
    // The reader starts again from the source's start, where it can.
    if (reader.source->can_seek()) {
        reader.where = place::at_start;
        if (!reader.source->seek(reader.start_offset, SEEK_SET))
            return system_failure(reader, "cannot seek");
    } else {
        reader.where = place::ended;
    }
    return status;
}

int open_path(zorv_reader& reader, const char* path) {
    if (path == nullptr)
        return reader.outcome.fail(ZORV_ERROR_ARGUMENT, "no path");
    close_source(reader);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error_number = errno;
        char text[256];
        std::snprintf(text, sizeof text, "cannot open \"%s\"", path);
        return reader.outcome.fail(ZORV_ERROR_SYSTEM, text, error_number);
    }
    const int status = open_source(reader, descriptor_source(fd, true));
    if (status == ZORV_OK)
        reader.path = path;
    return status;
}

}  // namespace

extern "C" {

zorv_reader* zorv_reader_new(const zorv_options* options) {
    try {
        return new zorv_reader(options != nullptr ? *options : zorv_options{});
    } catch (...) {
        return nullptr;
    }
}

void zorv_reader_free(zorv_reader* reader) {
    if (reader == nullptr)
        return;
    reader->pull.stop();
    delete reader;
}

int zorv_reader_open_path(zorv_reader* reader, const char* path) {
    if (reader == nullptr)
        return ZORV_ERROR_ARGUMENT;
    return guarded(reader->outcome, [&] { return open_path(*reader, path); });
}

int zorv_reader_open_fd(zorv_reader* reader, int fd) {
    if (reader == nullptr)
        return ZORV_ERROR_ARGUMENT;
    return guarded(reader->outcome, [&] {
        if (fd < 0)
            return reader->outcome.fail(ZORV_ERROR_ARGUMENT, "a negative descriptor");
        return open_source(*reader, descriptor_source(fd, false));
    });
}

int zorv_reader_open_memory(zorv_reader* reader, const void* data, size_t size) {
    if (reader == nullptr)
        return ZORV_ERROR_ARGUMENT;
    return guarded(reader->outcome, [&] {
        if (data == nullptr && size > 0)
            return reader->outcome.fail(ZORV_ERROR_ARGUMENT, "no data");
        return open_source(*reader, memory_source(data, size));
    });
}

int zorv_reader_open_callbacks(zorv_reader* reader, zorv_read_fn read, zorv_seek_fn seek, void* user) {
    if (reader == nullptr)
        return ZORV_ERROR_ARGUMENT;
    return guarded(reader->outcome, [&] {
        if (read == nullptr)
            return reader->outcome.fail(ZORV_ERROR_ARGUMENT, "no read callback");
        return open_source(*reader, callback_source(read, seek, user));
    });
}

int zorv_reader_next(zorv_reader* reader, const zorv_member** member) {
    if (reader == nullptr || member == nullptr)
        return ZORV_ERROR_ARGUMENT;
    return guarded(reader->outcome, [&] { return next_member(*reader, member); });
}

int zorv_reader_seek(zorv_reader* reader, int64_t header_offset) {
    if (reader == nullptr)
        return ZORV_ERROR_ARGUMENT;
    return guarded(reader->outcome, [&] { return seek_member(*reader, header_offset); });
}

int zorv_reader_read(zorv_reader* reader, void* buffer, size_t size, size_t* produced) {
    size_t ignored = 0;
    if (produced == nullptr)
        produced = &ignored;
    *produced = 0;
    if (reader == nullptr)
        return ZORV_ERROR_ARGUMENT;
    return guarded(reader->outcome, [&] { return read_data(*reader, buffer, size, produced); });
}

int zorv_reader_write_to(zorv_reader* reader, zorv_write_fn write, void* user) {
    if (reader == nullptr)
        return ZORV_ERROR_ARGUMENT;
    return guarded(reader->outcome, [&] {
        if (write == nullptr)
            return reader->outcome.fail(ZORV_ERROR_ARGUMENT, "no write callback");
        callback_sink sink(write, user);
        return expand_into(*reader, &sink, &sink);
    });
}

int zorv_reader_test(zorv_reader* reader) {
    if (reader == nullptr)
        return ZORV_ERROR_ARGUMENT;
    return guarded(reader->outcome, [&] { return expand_into(*reader, nullptr, nullptr); });
}

int zorv_reader_scan(zorv_reader* reader, zorv_found_fn found, void* user) {
    if (reader == nullptr)
        return ZORV_ERROR_ARGUMENT;
    return guarded(reader->outcome, [&] { return scan_source(*reader, found, user); });
}

const char* zorv_reader_message(const zorv_reader* reader) {
    return reader != nullptr ? reader->outcome.message() : "";
}

int zorv_reader_error_number(const zorv_reader* reader) { return reader != nullptr ? reader->outcome.error_number() : 0; }

}  // extern "C"
