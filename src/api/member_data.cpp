// Expanding a member's data for the caller, whole or in pieces.
#include "api/member_data.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "codec/context.h"

namespace zorv::api {

// Expands one member, either in a single call through expand_member or piece by piece through
// member_pull. For a large member, a thread runs expand_member into a piece_sink, which fills two
// buffers in turn while take empties them in the same order. A piece's ready flag says whose it
// is: the thread's while false, the caller's while true. The flags, wanted_, stopping_ and
// finished_ are exchanged under mutex_, but the bytes are copied outside it. begin comes first,
// then takes, then stop, which joins the thread.
data_result expand_member(decoder_context& decoder, const data_request& request, byte_sink* sink) {
    data_result result;
    stream_ptr output;
    if (sink != nullptr) {
        output = sink->open_stream();
        if (output == nullptr) {
            result.failure = {engine_status::out_of_memory, ENOMEM, 0, nullptr};
            return result;
        }
    }
    engine_context& common_part = common(decoder);
    // Set on every call, so that a test does not leave its setting behind for a later expansion
    // with the same decoder.
    common_part.options.test_only = sink == nullptr;
    decode_member(decoder, request.archive, output.get(), request.original_size, request.packed_size, request.name,
                  request.method, &result.crc, &result.consumed);
    result.failure = common_part.failure;
    result.sink_failed = result.failure.status == engine_status::output_write_failed;
    return result;
}

void member_pull::begin(decoder_context& decoder, const data_request& request, unsigned char* buffer,
                        bool run_ahead) {
    stop();
    decoder_ = &decoder;
    request_ = request;
    run_ahead_ = run_ahead;
    pieces_[0] = {buffer, 0, false};
    pieces_[1] = {buffer + piece_buffer_size, 0, false};
    reading_ = filling_ = 0;
    taken_ = 0;
    started_ = finished_ = false;
    result_ = {};
    wanted_ = stopping_ = false;
}

// A member of up to 262144 bytes is expanded here on the caller's thread and needs no second one.
// If the thread cannot be created, started_ goes back to false, so the next take tries again.
bool member_pull::start() {
    started_ = true;
    if (request_.original_size <= static_cast<std::int64_t>(piece_buffer_size)) {
        buffer_sink whole(pieces_[0].bytes, piece_buffer_size);
        result_ = expand_member(*decoder_, request_, &whole);
        pieces_[0].length = whole.used();
        pieces_[0].ready = true;
        finished_ = true;
        return true;
    }
    wanted_ = true;
    try {
        thread_ = std::thread(&member_pull::expand_on_thread, this);
    } catch (const std::system_error& error) {
        started_ = false;
        wanted_ = false;
        errno = error.code().value();
        return false;
    }
    return true;
}

void member_pull::expand_on_thread() {
    piece_sink sink(*this);
    data_result result;
    try {
        result = expand_member(*decoder_, request_, &sink);
    } catch (...) {
        // An exception leaving a thread's function would end the program, so it becomes a result
        // instead.
        result.failure = {engine_status::out_of_memory, ENOMEM, 0, nullptr};
    }
    std::lock_guard lock(mutex_);
    piece& last = pieces_[filling_];
    // put hands over a full piece only when more bytes arrive, so the last one, full or not, is
    // handed over here. A member of 600 KiB fills pieces of 256 and 256 KiB, then 88 KiB in the
    // first buffer again.
    if (last.length > 0 && !stopping_)
        last.ready = true;
    result_ = result;
    // A stop that cut the expansion short is no failure of the sink's.
    if (stopping_)
        result_.sink_failed = false;
    finished_ = true;
    changed_.notify_all();
}

bool member_pull::publish_and_wait() {
    std::unique_lock lock(mutex_);
    pieces_[filling_].ready = true;
    filling_ ^= 1;
    wanted_ = false;
    changed_.notify_all();
    // The next piece is free once the caller has taken it whole, and,
    // without running ahead, once a take waits for it.
    changed_.wait(lock, [this] { return stopping_ || (!pieces_[filling_].ready && (run_ahead_ || wanted_)); });
    if (stopping_)
        return false;
    pieces_[filling_].length = 0;
    return true;
}

bool member_pull::piece_sink::put(const void* bytes, std::size_t size) {
    member_pull& pull = pull_;
    const auto* from = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        piece& filling = pull.pieces_[pull.filling_];
        if (filling.length == piece_buffer_size && !pull.publish_and_wait())
            return false;
        piece& target = pull.pieces_[pull.filling_];
        const std::size_t count = std::min(size, piece_buffer_size - target.length);
        std::memcpy(target.bytes + target.length, from, count);
        target.length += count;
        from += count;
        size -= count;
    }
    return true;
}

bool member_pull::take(void* out, std::size_t size, std::size_t* produced, bool* last) {
    *produced = 0;
    *last = false;
    if (!started_ && !start())
        return false;
    auto* to = static_cast<unsigned char*>(out);
    for (;;) {
        std::unique_lock lock(mutex_);
        piece& current = pieces_[reading_];
        // The finish counts only once no piece is ready, so bytes already expanded are given out
        // before *last is set.
        if (!current.ready) {
            if (finished_) {
                *last = true;
                return true;
            }
            // Bytes given already go back to the caller now rather than
            // wait for more.
            if (*produced > 0 && run_ahead_)
                return true;
            wanted_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return current.ready || finished_; });
            continue;
        }
        lock.unlock();
        const std::size_t count = std::min(size - *produced, current.length - taken_);
        if (count > 0)
            std::memcpy(to + *produced, current.bytes + taken_, count);
        taken_ += count;
        *produced += count;
        if (taken_ < current.length)
            return true;
        // Taken whole: the thread may fill it again.
        lock.lock();
        current.ready = false;
        reading_ ^= 1;
        taken_ = 0;
        changed_.notify_all();
        // With the request filled, one more turn is made only if the expansion has finished and no
        // piece is left; it sets *last at once. An empty member gets there too: its ready piece
        // has length 0.
        if (*produced == size && (pieces_[reading_].ready || !finished_))
            return true;
    }
}

void member_pull::stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        // Joined with the mutex released, since the thread needs it to end. The thread sees
        // stopping_ only when it hands over a piece or finishes, so this may wait while a piece
        // fills up.
        thread_.join();
    }
    decoder_ = nullptr;
    started_ = false;
}

}  // namespace zorv::api
