#include "archive/header_prefetch.h"

#include <new>

#include "base/processors.h"
#include "format/header.h"

namespace zorv {

namespace {

// The buffer of the stream the headers are read through: it holds a usual
// header whole, and often the next few small members. Passing over the data
// of a small member reads through the buffer, so that the headers of many
// small members cost one read; passing over a larger one is a seek, which
// costs nothing until the next header is read.
constexpr std::size_t prefetch_buffer_size = 8192;
constexpr std::int64_t short_skip = 4096;

// Moves the stream count bytes on (count at most short_skip, and within the
// file): true when it got there.
bool skip_by_reading(std::FILE* stream, std::int64_t count) {
    char scratch[short_skip];
    return std::fread(scratch, 1, static_cast<std::size_t>(count), stream) == static_cast<std::size_t>(count);
}

}  // namespace

header_prefetch::header_prefetch(int fd, std::int64_t start, std::int64_t size, const header_reading& reading,
                                 const name_encodings& encodings)
    : stream_(fd, prefetch_buffer_size), names_(encodings, reports_), reader_(reading, names_), size_(size) {
    if (stream_.stream() == nullptr)
        return;
    stream_.at(start);
    // When the thread cannot be had, the headers are read on the main
    // thread instead.
    thread_.start("zorv headers", [](void* self) { static_cast<header_prefetch*>(self)->run(); }, this);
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

// Each side wakes the other only when it waits, and the headers go over a
// batch at a time: a hand-over per header would cost each side a system
// call per member. The items that the walk is done with come back with the
// next batch, so that neither side allocates one per member.
void header_prefetch::push(batch_list& items) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!stopping_ && ready_.size() >= most_ahead) {
        reader_waits_ = true;
        changed_.wait(lock, [this] { return stopping_ || ready_.size() < most_ahead; });
        reader_waits_ = false;
    }
    for (auto& item : items)
        ready_.push_back(std::move(item));
    items.clear();
    if (reuse_.empty())
        reuse_.swap(spare_);
    bool wake = walk_waits_;
    lock.unlock();
    if (wake)
        changed_.notify_all();
}

std::unique_ptr<header_prefetch::fetched> header_prefetch::fresh_item() {
    if (reuse_.empty())
        return std::make_unique<fetched>();
    std::unique_ptr<fetched> item = std::move(reuse_.back());
    reuse_.pop_back();
    item->reset();
    return item;
}

// Data that ends within what the buffer holds is passed over there; a short
// member's is read through (its next header is likely to follow in the same
// read of the file), a larger one's is a seek, which costs nothing until the
// next header is read.
bool header_prefetch::pass_over_data(std::FILE* stream, std::int64_t next, std::int64_t packed) {
    if (stream_.skip_buffered(packed))
        return true;
    return packed <= short_skip ? skip_by_reading(stream, packed) : stream_.at(next) != nullptr;
}

// Reads header after header as the walk does, with a reader of its own,
// passing over each member's data; stops after the end, a header that ends
// the run, or data that reaches past the end of the file. When memory for a
// header cannot be had (or the descriptors that converting its name takes),
// it stops where it is, and the walk reads the headers it did not hand over
// itself.
void header_prefetch::run() {
    std::FILE* stream = stream_.stream();
    std::int64_t header_offset = static_cast<std::int64_t>(::ftello(stream));
    try {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_)
                    break;
            }
            std::unique_ptr<fetched> item = fresh_item();
            item->header_offset = header_offset;
            bool ended = false;
            try {
                item->status = read_member_header(reader_, stream, &item->header);
            } catch (const run_ended&) {
                ended = true;  // kept among the reports
            }
            item->reports.swap(reports_);
            bool last = ended || item->status != 1;
            if (!last) {
                item->data_position = static_cast<std::int64_t>(::ftello(stream));
                std::int64_t packed = item->header.packed_size;
                item->past_the_end = item->data_position < 0 || packed < 0 || item->data_position > size_ ||
                                     packed > size_ - item->data_position ||
                                     !pass_over_data(stream, item->data_position + packed, packed);
                last = item->past_the_end;
                header_offset = item->data_position + packed;
            }
            filled_.push_back(std::move(item));
            if (last || filled_.size() >= batch)
                push(filled_);
            if (last)
                break;
        }
    } catch (const std::bad_alloc&) {
        // The headers not handed over are read again by the walk: from the
        // first of them, or else the one being read.
        resume_at_ = header_offset;
        for (const auto& item : filled_) {
            if (item != nullptr) {
                resume_at_ = item->header_offset;
                break;
            }
        }
        filled_.clear();
        gave_up_ = true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_all();
}

std::unique_ptr<header_prefetch::fetched> header_prefetch::next(std::unique_ptr<fetched> spent) {
    if (spent != nullptr)
        spent_.push_back(std::move(spent));
    if (taken_.empty()) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (ready_.empty() && !finished_) {
            walk_waits_ = true;
            changed_.wait(lock, [this] { return !ready_.empty() || finished_; });
            walk_waits_ = false;
        }
        taken_.swap(ready_);
        for (auto& item : spent_)
            spare_.push_back(std::move(item));
        spent_.clear();
        bool wake = reader_waits_;
        lock.unlock();
        if (wake)
            changed_.notify_all();
    }
    if (taken_.empty())
        return nullptr;
    std::unique_ptr<fetched> item = std::move(taken_.front());
    taken_.pop_front();
    return item;
}

}  // namespace zorv
