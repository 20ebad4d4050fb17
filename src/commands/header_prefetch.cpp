#include "commands/header_prefetch.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>

#include "header/header.h"

namespace zorv {

namespace {

// The buffer of the stream the headers are read through: it holds a usual
// header whole, and passing over a member's data is a seek of no cost.
constexpr std::size_t prefetch_buffer_size = 1024;

}  // namespace

header_prefetch::header_prefetch(int fd, std::int64_t start, std::int64_t size)
    : stream_(fd, prefetch_buffer_size), size_(size) {
    if (stream_.stream() == nullptr)
        return;
    stream_.at(start);
    // The interrupts are the main thread's.
    sigset_t interrupts, previous;
    interrupt_signal_set(&interrupts);
    ::pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
    try {
        thread_ = std::thread([this] { run(); });
        ::pthread_setname_np(thread_.native_handle(), "zorv headers");
    } catch (const std::system_error&) {
        // Read on the main thread instead.
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

header_prefetch::~header_prefetch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void header_prefetch::push(std::unique_ptr<fetched> item) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stopping_ || ready_.size() < most_ahead; });
    ready_.push_back(std::move(item));
    changed_.notify_all();
}

// Reads header after header as the walk does, each with a reader of its own,
// passing over each member's data; stops after the end, a header that ends
// the run, or data that reaches past the end of the file.
void header_prefetch::run() {
    std::FILE* stream = stream_.stream();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                break;
        }
        auto item = std::make_unique<fetched>();
        gather_reports_here(&item->reports);
        try {
            header_reader reader;
            item->status = read_member_header(reader, stream, &item->header);
        } catch (const gathered_end& end) {
            item->ended = true;
            item->end_status = end.status;
        }
        gather_reports_here(nullptr);
        bool last = item->ended || item->status != 1;
        if (!last) {
            item->data_position = static_cast<std::int64_t>(::ftello(stream));
            std::int64_t packed = item->header.packed_size;
            item->past_the_end = item->data_position < 0 || packed < 0 || item->data_position > size_ ||
                                 packed > size_ - item->data_position ||
                                 ::fseeko(stream, static_cast<off_t>(item->data_position + packed), SEEK_SET) != 0;
            last = item->past_the_end;
        }
        push(std::move(item));
        if (last)
            break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_all();
}

std::unique_ptr<header_prefetch::fetched> header_prefetch::next() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !ready_.empty() || finished_; });
    if (ready_.empty())
        return nullptr;
    std::unique_ptr<fetched> item = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    return item;
}

}  // namespace zorv
