// Expanding a member's data for the caller, whole or in pieces.
#include "api/member_data.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "codec/context.h"

namespace zorv::api {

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
    common_part.options.test_only = sink == nullptr;
    decode_member(decoder, request.archive, output.get(), request.original_size, request.packed_size, request.name,
                  request.method, &result.crc, &result.consumed);
    result.failure = common_part.failure;
    result.sink_failed = result.failure.status == engine_status::output_write_failed;
    return result;
}

void member_pull::begin(decoder_context& decoder, const data_request& request, unsigned char* buffer) {
    stop();
    decoder_ = &decoder;
    request_ = request;
    buffer_ = buffer;
    begin_ = end_ = 0;
    started_ = finished_ = false;
    result_ = {};
    thread_turn_ = stopping_ = false;
}

bool member_pull::start() {
    started_ = true;
    if (request_.original_size <= static_cast<std::int64_t>(piece_buffer_size)) {
        buffer_sink whole(buffer_, piece_buffer_size);
        result_ = expand_member(*decoder_, request_, &whole);
        end_ = whole.used();
        finished_ = true;
        return true;
    }
    thread_turn_ = true;
    try {
        thread_ = std::thread(&member_pull::expand_on_thread, this);
    } catch (const std::system_error& error) {
        thread_turn_ = false;
        started_ = false;
        errno = error.code().value();
        return false;
    }
    std::unique_lock lock(mutex_);
    turn_changed_.wait(lock, [this] { return !thread_turn_; });
    return true;
}

void member_pull::expand_on_thread() {
    piece_sink sink(*this);
    data_result result;
    try {
        result = expand_member(*decoder_, request_, &sink);
    } catch (...) {
        result.failure = {engine_status::out_of_memory, ENOMEM, 0, nullptr};
    }
    std::lock_guard lock(mutex_);
    result_ = result;
    // A stop that cut the expansion short is no failure of the sink's.
    if (stopping_)
        result_.sink_failed = false;
    finished_ = true;
    thread_turn_ = false;
    turn_changed_.notify_all();
}

void member_pull::hand_over() {
    std::unique_lock lock(mutex_);
    thread_turn_ = true;
    turn_changed_.notify_all();
    turn_changed_.wait(lock, [this] { return !thread_turn_; });
}

bool member_pull::hand_back() {
    std::unique_lock lock(mutex_);
    thread_turn_ = false;
    turn_changed_.notify_all();
    turn_changed_.wait(lock, [this] { return thread_turn_ || stopping_; });
    return !stopping_;
}

bool member_pull::piece_sink::put(const void* bytes, std::size_t size) {
    member_pull& pull = pull_;
    const auto* from = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        if (pull.begin_ == pull.end_)
            pull.begin_ = pull.end_ = 0;
        if (pull.end_ == piece_buffer_size && !pull.hand_back())
            return false;
        if (pull.begin_ > 0) {
            std::memmove(pull.buffer_, pull.buffer_ + pull.begin_, pull.end_ - pull.begin_);
            pull.end_ -= pull.begin_;
            pull.begin_ = 0;
        }
        const std::size_t count = std::min(size, piece_buffer_size - pull.end_);
        std::memcpy(pull.buffer_ + pull.end_, from, count);
        pull.end_ += count;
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
        const std::size_t count = std::min(size - *produced, end_ - begin_);
        if (count > 0)
            std::memcpy(to + *produced, buffer_ + begin_, count);
        begin_ += count;
        *produced += count;
        if (begin_ < end_)
            return true;
        // The buffer is empty: the thread goes on, so that the caller
        // learns whether these were the last bytes.
        if (finished_) {
            *last = true;
            return true;
        }
        hand_over();
    }
}

void member_pull::stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            thread_turn_ = true;
            turn_changed_.notify_all();
        }
        thread_.join();
    }
    decoder_ = nullptr;
    started_ = false;
}

}  // namespace zorv::api
