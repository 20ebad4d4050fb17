// Bytes held for a while before they go on: a member of an archive written
// as a stream, whose header is written again with its sizes once its data
// is coded, or the data of a read callback, whose size the member's header
// needs before the data is coded. They are kept in memory up to a bound,
// then in a nameless temporary file, which goes with the spool however the
// writer ends.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zorv::api {

class spool {
public:
    // The temporary file, when one is needed, is made in directory.
    explicit spool(std::string directory, std::size_t memory_bound = default_memory_bound);
    ~spool();
    spool(const spool&) = delete;
    spool& operator=(const spool&) = delete;

    static constexpr std::size_t default_memory_bound = 4 * 1024 * 1024;

    // A stream that reads, writes and seeks over the bytes held, opened at
    // the first call; null (errno set) when it cannot be had.
    std::FILE* stream();
    // Adds bytes at the end, beside the stream (whose position stays): false
    // (errno set) when there is no room for them.
    bool append(const void* bytes, std::size_t size);
    // Cuts what is held to length bytes; the stream must be flushed first.
    bool cut(std::int64_t length);
    std::int64_t size() const { return size_; }
    // Up to size bytes from offset: their count, or -1 (errno set).
    ssize_t read_at(std::int64_t offset, void* buffer, std::size_t size) const;

private:
    static ssize_t read_cookie(void* cookie, char* buffer, std::size_t size);
    static ssize_t write_cookie(void* cookie, const char* bytes, std::size_t size);
    static int seek_cookie(void* cookie, off64_t* offset, int whence);

    // Writes at offset, growing what is held: false (errno set) when it
    // cannot.
    bool put(std::int64_t offset, const void* bytes, std::size_t size);
    // Moves what memory holds into the temporary file.
    bool spill();

    std::string directory_;
    std::size_t memory_bound_;
    std::vector<unsigned char> memory_;  // while there is no file
    int fd_ = -1;
    std::int64_t size_ = 0;
    std::int64_t position_ = 0;  // the stream's
    std::FILE* stream_ = nullptr;
};

}  // namespace zorv::api
