// A member's data expanded for the caller: into a sink on the caller's
// thread, or given in pieces (pull) with bounded memory whatever the
// member's size.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "api/streams.h"
#include "codec/codec.h"

namespace zorv::api {

// What to expand: the member's data starts at the archive stream's
// position.
struct data_request {
    std::FILE* archive;
    int method;
    std::int64_t original_size;
    std::int64_t packed_size;
    const char* name;
};

// What came of it.
struct data_result {
    engine_failure failure;     // status ok when the data was expanded whole
    std::uint16_t crc = 0;      // of the data as the archive holds it
    std::int64_t consumed = 0;  // packed bytes read from the archive stream
    bool sink_failed = false;   // the failure was the sink's
};

// Expands the member into the sink (null: tests it), on the calling thread.
data_result expand_member(decoder_context& decoder, const data_request& request, byte_sink* sink);

// The bytes of a member given in pieces. A member that fits a piece
// buffer is expanded whole at the first take; a larger one by a thread of
// the pull's own, into two piece buffers in turn: while the caller takes
// the bytes of one, the thread fills the other (running ahead), unless the
// archive's source is the caller's callbacks, which are then called only
// while the caller is inside a take (the thread fills a buffer only while a
// take waits for it). The decoder and the archive stream are the pull's
// until it is finished or stopped.
class member_pull {
public:
    static constexpr std::size_t piece_buffer_size = std::size_t{256} << 10;
    // The room a pull's caller gives it: two piece buffers.
    static constexpr std::size_t buffer_size = 2 * piece_buffer_size;

    member_pull() = default;
    ~member_pull() { stop(); }
    member_pull(const member_pull&) = delete;
    member_pull& operator=(const member_pull&) = delete;

    // Begins a member; buffer is buffer_size bytes and stays the caller's.
    void begin(decoder_context& decoder, const data_request& request, unsigned char* buffer, bool run_ahead);

    // Gives up to size bytes into out, and their count in *produced. False
    // when the expansion could not be started (the thread, or memory:
    // errno). *last is true when no byte comes after these, and the result
    // is then final; running ahead, the last bytes may come before that is
    // known, and a take after them gives none, with *last.
    bool take(void* out, std::size_t size, std::size_t* produced, bool* last);

    // Stops the expansion (on the caller's early stop), waiting for its
    // thread. The result then holds what it had read.
    void stop();

    bool active() const { return started_ || decoder_ != nullptr; }
    const data_result& result() const { return result_; }

private:
    // The thread's side: the sink that fills the piece buffers in turn.
    class piece_sink final : public byte_sink {
    public:
        explicit piece_sink(member_pull& pull) : pull_(pull) {}
        bool put(const void* bytes, std::size_t size) override;

    private:
        member_pull& pull_;
    };

    struct piece {
        unsigned char* bytes = nullptr;
        std::size_t length = 0;  // filled
        bool ready = false;      // filled, and the caller's until taken whole
    };

    bool start();
    void expand_on_thread();
    // The thread's: hands the piece it filled to the caller and waits for
    // the other to be free; false when stopped.
    bool publish_and_wait();

    decoder_context* decoder_ = nullptr;
    data_request request_{};
    bool run_ahead_ = false;
    piece pieces_[2];
    int reading_ = 0;       // the piece the caller takes from
    std::size_t taken_ = 0;  // of it
    int filling_ = 0;       // the piece the thread fills
    bool started_ = false;
    bool finished_ = false;  // the expansion ended: result_ holds what came of it
    data_result result_;

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool wanted_ = false;  // without running ahead: a take waits for a piece
    bool stopping_ = false;
};

}  // namespace zorv::api
