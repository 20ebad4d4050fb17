/*
 * Holds bytes in a vector as long as no write ends past the memory bound, and in a file from the
 * first one that does. Both ways of adding, append and the stdio stream through write_cookie, end
 * in put, which picks the place and keeps size_ at the highest end written. The stream moves
 * position_, while append and read_at work by offsets and leave it alone. What stdio still buffers
 * is neither counted in size_ nor seen by read_at until the stream is flushed.
 */
#include "api/spool.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "archive/member_pipeline.h"

namespace zorv::api {

spool::spool(std::string directory, std::size_t memory_bound)
    : directory_(std::move(directory)), memory_bound_(memory_bound) {}

spool::~spool() {
    // Closing the stream flushes its buffer through write_cookie into put, so the descriptor must
    // still be open here.
    if (stream_ != nullptr)
        std::fclose(stream_);
    if (fd_ >= 0)
        ::close(fd_);
}

std::FILE* spool::stream() {
    if (stream_ == nullptr)
        stream_ = ::fopencookie(this, "r+", {read_cookie, write_cookie, seek_cookie, nullptr});
    return stream_;
}

bool spool::spill() {
    const int fd = make_spill_file(directory_.c_str());
    if (fd < 0)
        return false;
    for (std::size_t done = 0; done < memory_.size();) {
        const ssize_t n = ::pwrite(fd, memory_.data() + done, memory_.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The error is kept across close, which may change errno; a write of nothing sets none
            // and is taken for a full disk.
            const int error = n == 0 ? ENOSPC : errno;
            ::close(fd);
            errno = error;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Set only once the whole copy is in the file, so that a failed spill leaves memory_ complete
    // and in use.
    fd_ = fd;
    // The swap releases the memory, which clear would keep as capacity.
    std::vector<unsigned char>().swap(memory_);
    return true;
}

bool spool::put(std::int64_t offset, const void* bytes, std::size_t size) {
    const std::int64_t end = offset + static_cast<std::int64_t>(size);
    // With a bound of 4194304, a write that ends there stays in memory, and one that ends at
    // 4194305 spills first.
    if (fd_ < 0 && static_cast<std::uint64_t>(end) > memory_bound_ && !spill())
        return false;
    if (fd_ < 0) {
        try {
            if (static_cast<std::size_t>(end) > memory_.size())
                memory_.resize(static_cast<std::size_t>(end));
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
            return false;
        }
        std::memcpy(memory_.data() + offset, bytes, size);
    } else {
        const auto* from = static_cast<const unsigned char*>(bytes);
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::pwrite(fd_, from + done, size - done, static_cast<off_t>(offset) +
                                                                          static_cast<off_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n == 0)
                    errno = ENOSPC;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    size_ = std::max(size_, end);
    return true;
}

bool spool::append(const void* bytes, std::size_t size) { return put(size_, bytes, size); }

// A length past the end changes nothing. position_ is not moved, so stream_writer seeks its stream
// back to 0 after cut(0).
bool spool::cut(std::int64_t length) {
    if (length > size_)
        return true;
    if (fd_ >= 0) {
        if (::ftruncate(fd_, static_cast<off_t>(length)) != 0)
            return false;
    } else {
        memory_.resize(static_cast<std::size_t>(length));
    }
    size_ = length;
    return true;
}

ssize_t spool::read_at(std::int64_t offset, void* buffer, std::size_t size) const {
    if (offset >= size_)
        return 0;
    // With 100 bytes held, 50 asked for at offset 80 become 20.
    size = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size), size_ - offset));
    if (fd_ < 0) {
        std::memcpy(buffer, memory_.data() + offset, size);
        return static_cast<ssize_t>(size);
    }
    ssize_t n;
    while ((n = ::pread(fd_, buffer, size, static_cast<off_t>(offset))) < 0 && errno == EINTR) {
    }
    return n;
}

ssize_t spool::read_cookie(void* cookie, char* buffer, std::size_t size) {
    auto* held = static_cast<spool*>(cookie);
    const ssize_t n = held->read_at(held->position_, buffer, size);
    if (n > 0)
        held->position_ += n;
    return n;
}

ssize_t spool::write_cookie(void* cookie, const char* bytes, std::size_t size) {
    auto* held = static_cast<spool*>(cookie);
    if (!held->put(held->position_, bytes, size))
        return -1;
    held->position_ += static_cast<std::int64_t>(size);
    return static_cast<ssize_t>(size);
}

int spool::seek_cookie(void* cookie, off64_t* offset, int whence) {
    auto* held = static_cast<spool*>(cookie);
    const std::int64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? held->position_ : held->size_;
    // A target past the end is allowed; a later write there leaves zeros in the gap.
    if (from + *offset < 0) {
        errno = EINVAL;
        return -1;
    }
    held->position_ = from + *offset;
    *offset = held->position_;
    return 0;
}

}  // namespace zorv::api
