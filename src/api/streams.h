// The engine reads and writes member data through stdio streams: these
// adapt the API's sources (a descriptor, memory, the caller's callbacks)
// and destinations (memory, a callback, a consumer of the library's own) to
// streams, with fopencookie.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "zorv.h"

namespace zorv::api {

struct stream_closer {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using stream_ptr = std::unique_ptr<std::FILE, stream_closer>;

// Where an archive or a bare stream is read from. Positions count from the
// source's start (see zorv.h); one that cannot seek still tells where it
// stands, so that the stream's ftello works, and moves forward by reading.
class byte_source {
public:
    virtual ~byte_source() = default;

    // Reads up to size bytes: the count, 0 at the end, -1 on an error
    // (errno set, or callback_failed). Bytes given back are read first.
    ssize_t read(void* buffer, std::size_t size);
    bool can_seek() const { return seekable_; }
    // Moves to offset from whence; false (errno set) when it cannot.
    virtual bool seek(std::int64_t offset, int whence) = 0;
    std::int64_t position() const { return position_; }
    // The source's length, where it can be known (a regular file, memory);
    // -1 else.
    virtual std::int64_t size() const { return -1; }
    // A callback of the caller's reported failure on the last call.
    bool callback_failed() const { return callback_failed_; }
    // Whether reading it calls the caller's callbacks, which are called only
    // while the caller is inside a call of the reader.
    virtual bool calls_back() const { return false; }
    // While on, a failure to read is taken for the end, and kept: for
    // readers of the stream that would end the process on a failure.
    void read_failure_as_end(bool on) {
        failure_as_end_ = on;
        read_failed_ = false;
    }
    // Whether a read failed while it was on, and the errno it failed with
    // (a callback's failure: callback_failed).
    bool read_failed() const { return read_failed_; }
    int read_errno() const { return read_errno_; }

    // For a source that cannot seek: the last `count` bytes read (a copy
    // of them at bytes) are read again, from the position they came from.
    void give_back(std::unique_ptr<unsigned char[]> bytes, std::size_t count);

    // A stream over the source, buffered with its own buffer; null when
    // there is no memory for it.
    stream_ptr open_stream();

protected:
    // Reads from the source itself, from position_ where it can seek.
    virtual ssize_t read_more(void* buffer, std::size_t size) = 0;

    bool seekable_ = false;
    std::int64_t position_ = 0;
    bool callback_failed_ = false;

private:
    std::unique_ptr<char[]> buffer_;
    bool failure_as_end_ = false;
    bool read_failed_ = false;
    int read_errno_ = 0;
    std::unique_ptr<unsigned char[]> given_back_;
    std::size_t given_back_next_ = 0;
    std::size_t given_back_end_ = 0;
};

// The sources. A descriptor that can seek is read with pread from its
// position when opened (its own offset is left alone); one that cannot,
// with read. An owned descriptor is closed with the source.
std::unique_ptr<byte_source> descriptor_source(int fd, bool owned);
std::unique_ptr<byte_source> memory_source(const void* data, std::size_t size);
std::unique_ptr<byte_source> callback_source(zorv_read_fn read, zorv_seek_fn seek, void* user);

// Where expanded or compressed data goes: put takes every byte or fails.
class byte_sink {
public:
    virtual ~byte_sink() = default;
    virtual bool put(const void* bytes, std::size_t size) = 0;

    // An unbuffered stream that writes into the sink; null when there is no
    // memory for it.
    stream_ptr open_stream();
};

// Into a buffer of a fixed capacity (more is a failure).
class buffer_sink final : public byte_sink {
public:
    buffer_sink(void* buffer, std::size_t capacity) : buffer_(static_cast<unsigned char*>(buffer)), capacity_(capacity) {}
    bool put(const void* bytes, std::size_t size) override;
    std::size_t used() const { return used_; }

private:
    unsigned char* buffer_;
    std::size_t capacity_;
    std::size_t used_ = 0;
};

// Through the caller's write callback (null: the bytes are dropped).
class callback_sink final : public byte_sink {
public:
    callback_sink(zorv_write_fn write, void* user) : write_(write), user_(user) {}
    bool put(const void* bytes, std::size_t size) override;
    bool callback_failed() const { return callback_failed_; }
    std::int64_t written() const { return written_; }

private:
    zorv_write_fn write_;
    void* user_;
    bool callback_failed_ = false;
    std::int64_t written_ = 0;
};

}  // namespace zorv::api
