// The headers of an archive file read ahead on a thread of their own, for a
// walk with threads: the main thread then takes each header as it would
// have read it, with the reports that reading it made (kept, to be replayed
// through the run's reporter in their turn), and spends its time on the
// decisions alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "archive/member_pipeline.h"
#include "base/report.h"
#include "format/header.h"
#include "format/member_header.h"
#include "format/name_conversion.h"

namespace zorv {

class header_prefetch {
public:
    // One header read ahead.
    struct fetched {
        int status = 0;  // of read_member_header
        member_header header;
        std::int64_t header_offset = -1;  // where the member's header starts
        std::int64_t data_position = -1;  // where the member's data starts
        // The member's data reaches past the end of the file: passing over
        // it fails.
        bool past_the_end = false;
        // Made while reading the header, to be replayed on the main thread:
        // an end of the run among them (a header that ends it) ends it there.
        deferred_reports reports;
        // As a new one, to be read into again (the header is cleared by
        // its reading), keeping the room of its reports.
        void reset() {
            status = 0;
            header_offset = -1;
            data_position = -1;
            past_the_end = false;
            reports.clear();
        }
    };

    // Reads from start on (a header's offset) in the file fd of size bytes,
    // as the walk would read them.
    header_prefetch(int fd, std::int64_t start, std::int64_t size, const header_reading& reading,
                    const name_encodings& encodings);
    // Stops the reading and waits for the thread.
    ~header_prefetch();
    header_prefetch(const header_prefetch&) = delete;
    header_prefetch& operator=(const header_prefetch&) = delete;

    // Whether the thread could be started.
    bool running() const { return thread_.joinable(); }
    // The next header in order, once it is read; spent, when given, is one
    // that the walk is done with, to be read into again. After one whose
    // status is not 1, or whose reports end the run, there is none; nor
    // after the thread gave up for want of memory (gave_up).
    std::unique_ptr<fetched> next(std::unique_ptr<fetched> spent = nullptr);
    // Whether the thread stopped for want of memory, and where the first
    // header it did not hand over starts: the walk reads on from there.
    bool gave_up() const { return gave_up_; }
    std::int64_t resume_at() const { return resume_at_; }

private:
    using batch_list = std::vector<std::unique_ptr<fetched>>;
    void run();
    // Moves the stream over a member's data of `packed` bytes to `next`:
    // true when it got there.
    bool pass_over_data(std::FILE* stream, std::int64_t next, std::int64_t packed);
    std::unique_ptr<fetched> fresh_item();
    void push(batch_list& items);

    // Headers read ahead at most (handed over and not yet handed over), and
    // how many are handed over at a time (fewer at the end): each side
    // takes the lock once a batch.
    static constexpr std::size_t most_ahead = 128;
    static constexpr std::size_t batch = 16;

    pread_stream stream_;
    // The thread's: what its converter and reader report goes to reports_,
    // and from there to the header it was reading.
    deferred_reports reports_;
    name_converter names_;
    header_reader reader_;
    std::int64_t size_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<fetched>> ready_;
    batch_list spare_;  // given back by the walk, to be read into again
    // The walk's own: headers taken and not yet given out, and those given
    // back and not yet handed to the thread.
    std::deque<std::unique_ptr<fetched>> taken_;
    batch_list spent_;
    // The thread's own: spare items taken over, and headers not yet handed
    // over.
    batch_list reuse_;
    batch_list filled_;
    bool stopping_ = false;
    bool finished_ = false;
    bool gave_up_ = false;       // set before finished_, read after it
    std::int64_t resume_at_ = -1;
    bool walk_waits_ = false;    // next() waits for headers
    bool reader_waits_ = false;  // the thread waits for room
    run_thread thread_;
};

}  // namespace zorv
