// Streams over the API's sources and destinations.
#include "api/streams.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace zorv::api {

namespace {

// The buffer of a source's stream: as large as the blocks the header
// reader and the decoders' read-ahead ask for.
constexpr std::size_t source_buffer_size = 65536;

// Where a move from whence by offset leads, or -1 when it leads before the
// start or past what the offsets can hold.
std::int64_t target_of(std::int64_t offset, int whence, std::int64_t position, std::int64_t end) {
    // An end of -1 stands for an unknown length and makes a move from the end fail below. From
    // position 100, a move by -30 leads to 70, and one by -101 is refused.
    std::int64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position : end;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return -1;
    // The sum is checked by subtraction, since adding first could overflow.
    if (from < 0 || (offset > 0 && from > INT64_MAX - offset) || from + offset < 0)
        return -1;
    return from + offset;
}

// Keeps its own position_ and hands it to pread; a descriptor that cannot seek is read in
// sequence, with positions counted from 0 at its opening.
class descriptor_reader final : public byte_source {
public:
    descriptor_reader(int fd, bool owned) : fd_(fd), owned_(owned) {
        // A move by nothing tells both whether the descriptor can seek and where it stands.
        const off_t start = ::lseek(fd, 0, SEEK_CUR);
        seekable_ = start >= 0;
        position_ = seekable_ ? static_cast<std::int64_t>(start) : 0;
    }
    ~descriptor_reader() override {
        if (owned_)
            ::close(fd_);
    }

    ssize_t read_more(void* buffer, std::size_t size) override {
        ssize_t got;
        do {
            // position_ is not advanced here: byte_source::read does that for every kind of
            // source, and doing it twice would skip bytes.
            got = seekable_ ? ::pread(fd_, buffer, size, static_cast<off_t>(position_)) : ::read(fd_, buffer, size);
        } while (got < 0 && errno == EINTR);
        return got;
    }

    // The length counts from the file's start, not from where the descriptor stood at opening, and
    // is asked for anew at each call.
    std::int64_t size() const override {
        struct stat status;
        if (!seekable_ || ::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode))
            return -1;
        return static_cast<std::int64_t>(status.st_size);
    }

    bool seek(std::int64_t offset, int whence) override {
        std::int64_t end = -1;
        if (whence == SEEK_END) {
            struct stat status;
            if (!seekable_ || ::fstat(fd_, &status) != 0)
                return fail_seek();
            end = static_cast<std::int64_t>(status.st_size);
        }
        const std::int64_t target = target_of(offset, whence, position_, end);
        // Without seeking, only a move to the present position succeeds, which is enough for a
        // stream that asks where it stands.
        if (target < 0 || (!seekable_ && target != position_))
            return fail_seek();
        position_ = target;
        return true;
    }

private:
    bool fail_seek() {
        errno = seekable_ ? EINVAL : ESPIPE;
        return false;
    }
    int fd_;
    bool owned_;
};

// Reads the caller's bytes in place, without a copy, so they must outlive the source.
class memory_reader final : public byte_source {
public:
    memory_reader(const void* data, std::size_t size) : data_(static_cast<const unsigned char*>(data)), size_(size) {
        seekable_ = true;
    }

    std::int64_t size() const override { return static_cast<std::int64_t>(size_); }

    ssize_t read_more(void* buffer, std::size_t size) override {
        const auto at = static_cast<std::uint64_t>(position_);
        // position_ may lie past the end after a seek; the comparison comes first because size_ -
        // at would then wrap. With 10 bytes and position 12 the count is 0, the end.
        const std::size_t count = at < size_ ? std::min<std::size_t>(size, size_ - at) : 0;
        if (count > 0)
            std::memcpy(buffer, data_ + at, count);
        return static_cast<ssize_t>(count);
    }

    bool seek(std::int64_t offset, int whence) override {
        const std::int64_t target = target_of(offset, whence, position_, static_cast<std::int64_t>(size_));
        if (target < 0) {
            errno = EINVAL;
            return false;
        }
        position_ = target;
        return true;
    }

private:
    const unsigned char* data_;
    std::size_t size_;
};

// A failure of a callback is marked by callback_failed_ with errno 0, so that an old errno is not
// reported as its reason.
class callback_reader final : public byte_source {
public:
    bool calls_back() const override { return true; }
    callback_reader(zorv_read_fn read, zorv_seek_fn seek, void* user) : read_(read), seek_(seek), user_(user) {
        // A seek callback that cannot tell its position is never called again: the source then
        // counts as one that cannot seek, starting at 0.
        if (seek_ != nullptr) {
            const std::int64_t start = seek_(user_, 0, SEEK_CUR);
            seekable_ = start >= 0;
            position_ = seekable_ ? start : 0;
        }
    }

    ssize_t read_more(void* buffer, std::size_t size) override {
        const std::ptrdiff_t got = read_(user_, buffer, size);
        // A count above the size asked for is a failure too; passing it on would make stdio take
        // bytes beyond its buffer as read.
        if (got < 0 || static_cast<std::size_t>(got) > size) {
            callback_failed_ = true;
            errno = 0;
            return -1;
        }
        return got;
    }

    bool seek(std::int64_t offset, int whence) override {
        callback_failed_ = false;
        if (!seekable_) {
            // Where the source stands is all it can tell.
            if (target_of(offset, whence, position_, -1) == position_)
                return true;
            errno = ESPIPE;
            return false;
        }
        const std::int64_t moved = seek_(user_, offset, whence);
        if (moved < 0) {
            callback_failed_ = true;
            errno = 0;
            return false;
        }
        // The position is what the callback returned, not one worked out here, so it must count
        // from the source's start.
        position_ = moved;
        return true;
    }

private:
    zorv_read_fn read_;
    zorv_seek_fn seek_;
    void* user_;
};

ssize_t read_source(void* cookie, char* buffer, std::size_t size) {
    return static_cast<byte_source*>(cookie)->read(buffer, size);
}

int seek_source(void* cookie, off64_t* offset, int whence) {
    auto* source = static_cast<byte_source*>(cookie);
    // On success the stream expects the new position from the start in *offset, whichever whence
    // was given.
    if (!source->seek(static_cast<std::int64_t>(*offset), whence))
        return -1;
    *offset = static_cast<off64_t>(source->position());
    return 0;
}

ssize_t write_sink(void* cookie, const char* bytes, std::size_t size) {
    // A cookie's write tells of a failure by writing nothing.
    return static_cast<byte_sink*>(cookie)->put(bytes, size) ? static_cast<ssize_t>(size) : 0;
}

}  // namespace

ssize_t byte_source::read(void* buffer, std::size_t size) {
    // A failure already taken for the end keeps its flag through later reads, so the caller can
    // still ask for the reason once the stream's reader is done.
    if (!read_failed_)
        callback_failed_ = false;
    ssize_t got;
    // Bytes given back are served alone, so a read may return fewer than asked for although more
    // follow; the next read goes on from the source.
    if (given_back_next_ < given_back_end_) {
        const std::size_t count = std::min(size, given_back_end_ - given_back_next_);
        std::memcpy(buffer, given_back_.get() + given_back_next_, count);
        given_back_next_ += count;
        got = static_cast<ssize_t>(count);
    } else {
        got = read_more(buffer, size);
    }
    if (got > 0)
        position_ += got;
    // The stream sees a plain end of file; errno is saved at once, before other calls can change
    // it.
    if (got < 0 && failure_as_end_) {
        read_failed_ = true;
        read_errno_ = errno;
        return 0;
    }
    return got;
}

// Replaces whatever was given back before, read or not. After 65536 bytes read from 0, giving back
// 100 sets the position to 65436, and reading them again brings it back.
void byte_source::give_back(std::unique_ptr<unsigned char[]> bytes, std::size_t count) {
    given_back_ = std::move(bytes);
    given_back_next_ = 0;
    given_back_end_ = count;
    position_ -= static_cast<std::int64_t>(count);
}

// Streams opened in turn share the one buffer_, so only one may be open at a time. The source must
// outlive it, as it is both the cookie and the owner of the buffer; zorv_reader declares source
// before stream, so the stream is closed first. Closing a stream leaves the source open.
stream_ptr byte_source::open_stream() {
    if (buffer_ == nullptr)
        buffer_.reset(new (std::nothrow) char[source_buffer_size]);
    if (buffer_ == nullptr)
        return nullptr;
    cookie_io_functions_t functions{};
    functions.read = read_source;
    functions.seek = seek_source;
    stream_ptr stream(::fopencookie(this, "rb", functions));
    if (stream != nullptr)
        std::setvbuf(stream.get(), buffer_.get(), _IOFBF, source_buffer_size);
    return stream;
}

std::unique_ptr<byte_source> descriptor_source(int fd, bool owned) {
    return std::make_unique<descriptor_reader>(fd, owned);
}

std::unique_ptr<byte_source> memory_source(const void* data, std::size_t size) {
    return std::make_unique<memory_reader>(data, size);
}

std::unique_ptr<byte_source> callback_source(zorv_read_fn read, zorv_seek_fn seek, void* user) {
    return std::make_unique<callback_reader>(read, seek, user);
}

// Without a buffer, each write reaches put at once, so a refusal shows at that write and not at a
// later flush. There is no seek function, so the stream only goes forward.
stream_ptr byte_sink::open_stream() {
    cookie_io_functions_t functions{};
    functions.write = write_sink;
    stream_ptr stream(::fopencookie(this, "wb", functions));
    if (stream != nullptr)
        std::setvbuf(stream.get(), nullptr, _IONBF, 0);
    return stream;
}

bool buffer_sink::put(const void* bytes, std::size_t size) {
    // used_ never exceeds capacity_, so the subtraction cannot wrap. With 7 of 10 bytes used, a
    // piece of 4 is refused whole and used_ stays 7.
    if (size > capacity_ - used_)
        return false;
    if (size > 0)
        std::memcpy(buffer_ + used_, bytes, size);
    used_ += size;
    return true;
}

bool callback_sink::put(const void* bytes, std::size_t size) {
    // An empty piece does not call the callback. Bytes dropped for want of a callback still count
    // in written_, while a piece the callback refused does not.
    if (write_ != nullptr && size > 0 && write_(user_, bytes, size) != 0) {
        callback_failed_ = true;
        return false;
    }
    written_ += static_cast<std::int64_t>(size);
    return true;
}

}  // namespace zorv::api
