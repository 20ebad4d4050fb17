// Compression of one file into the archive, as one stream or in chunks, and
// of one chunk of a member. Kept in its own unit: it is the only user of
// the encoder's set-up and loops.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "codec/chunks.h"
#include "codec/codec.h"
#include "codec/context.h"
#include "codec/data_copy.h"
#include "codec/method_table.h"
#include "codec/optimal_parse.h"
#include "codec/slide.h"
#include "codec/progress.h"

namespace zorv {

namespace {

// The method of the run is settled at the context's first member or chunk.
// False (the run stopped) when it cannot be set up.
bool settle_method(encoder_context& context) {
    int& settled_method = context.settled_method;
    if (settled_method < 0) {
        settled_method = context.options.method;
        context.best_parse = context.options.best_parse;
        if (settled_method > 0 && setup_encoder(context, settled_method) < 0) {
            settled_method = -1;
            return false;
        }
    }
    return true;
}

// Whether the settled method writes blocks, the only streams that chunks
// can be cut from.
bool writes_blocks(const encoder_context& context) {
    return context.settled_method >= method_lh5 && context.settled_method <= method_lh7;
}

// Codes a chunk with the settled method into stream.
void code_chunk(encoder_context& context, const chunk_input& chunk, chunk_stream& stream) {
    bit_stream& bitio = context.bitio;
    stream.clear(chunk.start_bits);
    // The coder's start resets the text-mode state, which belongs to the
    // reading of the member, not to its chunks.
    const text_state reading = context.text;
    bitio.memory_output = &stream;
    encode_job job{nullptr, nullptr, static_cast<std::int64_t>(chunk.size), 0, &chunk};
    if (context.best_parse)
        optimal_encode(context, job);
    else
        slide_encode(context, job);
    bitio.memory_output = nullptr;
    context.text = reading;
    if (context.failed() || stream.size == 0)
        return;
    if (chunk.last) {
        // The stream was ended with seven zero bits, which filled the last
        // byte written: of the bits put, the chunk's own end seven before
        // the last.
        stream.end_bits = 9 - bitio.pending_count;
    } else if (bitio.pending_count < 8) {
        // The stream ends within the byte that the writer holds.
        if (!stream.append(&bitio.pending_byte, 1)) {
            stop_run(context, engine_status::out_of_memory, errno);
            return;
        }
        stream.end_bits = 8 - bitio.pending_count;
    }
}

// The most threads that code one member's chunks beside the calling thread.
constexpr int most_chunk_threads = 15;

// One chunk on its way through a crew: its bytes with the dictionary before
// them and the byte after them, its stream once coded, and the member's
// budget when it was read.
struct chunk_slot {
    std::unique_ptr<std::uint8_t, block_release> buffer;
    chunk_input chunk;
    chunk_stream stream;
    std::int64_t limit = 0;
    std::size_t read = 0;  // the bytes of the read that brought it, whose marks wait
    engine_status status = engine_status::ok;
    bool done = false;
};

// Threads taken from the owner's budget that code a member's chunks, each
// on a context of its own with the member's coding options; given back when
// the crew goes. The calling thread reads the member, hands the chunks out
// and joins them in order. Nothing it does once made allocates: the chunks
// handed out wait in a ring of as many places as there are slots.
class chunk_crew {
public:
    chunk_crew(const encoder_context& like, thread_budget& budget, int threads)
        : options_(like.options), path_(like.path), budget_(budget) {
        options_.chunk_threads = nullptr;
        const int taken = budget.take(threads);
        try {
            queue_.resize(static_cast<std::size_t>(taken) + 1);
            threads_.reserve(static_cast<std::size_t>(taken));
        } catch (const std::bad_alloc&) {
            budget.give(taken);
            return;
        }
        // The threads take no signal: those are the caller's.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        for (int i = 0; i < taken; ++i) {
            try {
                threads_.emplace_back([this] { run(); });
            } catch (const std::system_error&) {
                break;
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        budget.give(taken - static_cast<int>(threads_.size()));
    }
    ~chunk_crew() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            queued_ = 0;
        }
        work_.notify_all();
        for (std::thread& thread : threads_)
            thread.join();
        budget_.give(static_cast<int>(threads_.size()));
    }
    chunk_crew(const chunk_crew&) = delete;
    chunk_crew& operator=(const chunk_crew&) = delete;

    int threads() const { return static_cast<int>(threads_.size()); }

    // Hands a chunk out; at most as many wait as there are slots.
    void submit(chunk_slot& slot) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slot.done = false;
            queue_[(first_ + queued_) % queue_.size()] = &slot;
            ++queued_;
        }
        work_.notify_one();
    }
    bool done(const chunk_slot& slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        return slot.done;
    }
    void wait(const chunk_slot& slot) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return slot.done; });
    }

private:
    void run() {
        encoder_context_ptr context = create_encoder_context(path_);
        if (context != nullptr) {
            common(*context).options = options_;
            common(*context).progress.quiet = true;
        }
        for (;;) {
            chunk_slot* slot;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_.wait(lock, [&] { return stop_ || queued_ > 0; });
                if (queued_ == 0)
                    return;
                slot = queue_[first_];
                first_ = (first_ + 1) % queue_.size();
                --queued_;
            }
            engine_status status = context != nullptr ? encode_chunk(*context, slot->chunk, slot->stream)
                                                      : engine_status::out_of_memory;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slot->status = status;
                slot->done = true;
            }
            done_.notify_all();
        }
    }

    coding_options options_;
    engine_path path_;
    thread_budget& budget_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::vector<chunk_slot*> queue_;  // a ring: queued_ chunks from first_ on
    std::size_t first_ = 0;
    std::size_t queued_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// The end of a member coded in chunks, consumed bytes of it joined: the
// last byte begun written, the joiner's failure made the run's, and the
// job's sizes. As with one stream, output cut off at the budget of the size
// given must not pass for a whole member of a file that grew meanwhile.
void finish_chunked_member(encoder_context& context, chunk_joiner& joiner, std::int64_t consumed, encode_job& job) {
    if (!context.failed() && !joiner.overflow())
        joiner.finish();
    if (joiner.failure().status != engine_status::ok)
        stop_run(context, joiner.failure().status, joiner.failure().error_number);
    job.original_size = consumed;
    job.packed_size = joiner.written();
    if (joiner.overflow() && job.packed_size < consumed)
        job.packed_size = consumed;
}

// Reads a block as read_input_block does with its progress held back (its
// marks, and what a caller's callback is told), for the chunk it brings:
// it is told when that chunk is joined, where a run on one thread tells it,
// after the chunk before it was written.
std::size_t read_holding_marks(encoder_context& context, std::uint16_t* crc, std::uint8_t* buffer,
                               std::size_t length, std::FILE* input, std::int64_t& budget) {
    progress_state& progress = context.progress;
    const std::int64_t unit = progress.progress_unit;
    const auto tell = progress.tell;
    progress.progress_unit = 0;
    progress.tell = nullptr;
    const std::size_t read = read_input_block(context, crc, buffer, length, input, budget);
    progress.progress_unit = unit;
    progress.tell = tell;
    progress.progress_done -= static_cast<std::int64_t>(read);
    return read;
}

// A member coded in chunks with a crew: the calling thread reads the member
// through read_input_block as encode_in_chunks does, a chunk and one byte
// more at a time, into the slot of the next chunk (its dictionary copied
// from the chunk before), hands each chunk but the last to the crew, and
// joins the chunks in order as they are done; the last it codes itself, at
// its place in the stream, once every chunk before it is joined. A chunk
// that a thread could not code (no memory for its context) is coded on the
// calling thread. The bytes are those of encode_in_chunks: each chunk is
// coded from the same bytes, joined under the budget it was read with.
// Holds a slot (a chunk with its dictionary, and its stream) per thread and
// one more. Returns false, having read nothing, when the slots cannot be had.
bool encode_with_crew(encoder_context& context, encode_job& job, chunk_crew& crew, std::uint16_t* crc_out) {
    const auto dictionary = static_cast<std::size_t>(context.coding.dictionary_size);
    std::vector<chunk_slot> slots(static_cast<std::size_t>(crew.threads()) + 1);
    for (chunk_slot& slot : slots) {
        slot.buffer.reset(static_cast<std::uint8_t*>(std::malloc(dictionary + member_chunk_size + 1)));
        if (slot.buffer == nullptr)
            return false;
    }
    reset_text_state(context);
    std::int64_t budget = job.original_size;
    std::uint16_t crc = 0;
    chunk_joiner joiner(job.output, budget);
    std::int64_t consumed = 0;
    bool stopped = false;
    // The chunks handed out and not joined: in_flight slots, in the ring of
    // slots, from the oldest on.
    std::size_t oldest = 0;
    std::size_t in_flight = 0;
    // Joins the oldest chunk handed out, once it is done, its marks drawn
    // first; after the joiner stopped, only waits for it.
    auto join_oldest = [&] {
        chunk_slot& slot = slots[oldest];
        oldest = (oldest + 1) % slots.size();
        --in_flight;
        crew.wait(slot);
        if (stopped)
            return;
        progress_advance(context.progress, static_cast<std::int64_t>(slot.read));
        if (slot.status != engine_status::ok) {
            code_chunk(context, slot.chunk, slot.stream);
            if (context.failed()) {
                stopped = true;
                return;
            }
        }
        joiner.raise_limit(slot.limit);
        if (joiner.append(slot.stream) != engine_status::ok || joiner.overflow())
            stopped = true;
        consumed += static_cast<std::int64_t>(slot.chunk.size);
    };

    std::size_t next = 0;
    bool first = true;
    std::uint8_t* start = slots[0].buffer.get() + dictionary;
    std::size_t read = read_holding_marks(context, &crc, start, member_chunk_size + 1, job.input, budget);
    std::size_t have = read;
    while (have > 0 && !context.failed() && !stopped) {
        chunk_slot& slot = slots[next];
        const std::size_t size = std::min(have, member_chunk_size);
        const bool last = have <= member_chunk_size;
        const std::size_t window = first ? 0 : dictionary;
        slot.limit = budget;
        slot.read = read;
        if (!last) {
            slot.chunk = {start - window, window, start, size, false, 0, 0};
            crew.submit(slot);
            ++in_flight;
        } else {
            while (in_flight > 0 && !stopped)
                join_oldest();
            if (stopped)
                break;
            const chunk_input chunk{start - window, window, start, size, true, joiner.stream_bytes(),
                                    joiner.start_bits()};
            progress_advance(context.progress, static_cast<std::int64_t>(read));
            code_chunk(context, chunk, slot.stream);
            if (context.failed())
                break;
            joiner.raise_limit(budget);
            if (joiner.append(slot.stream) == engine_status::ok)
                consumed += static_cast<std::int64_t>(size);
            break;
        }
        // The chunks done in order are joined as they come; when every slot
        // waits, the oldest is waited for.
        while (in_flight > 0 && !stopped && crew.done(slots[oldest]))
            join_oldest();
        next = (next + 1) % slots.size();
        if (in_flight > 0 && !stopped && oldest == next)
            join_oldest();
        if (stopped)
            break;
        // The next chunk's dictionary is the end of this one, and its first
        // byte the one read after it.
        std::uint8_t* following = slots[next].buffer.get() + dictionary;
        std::memcpy(following - dictionary, start + size - dictionary, dictionary);
        following[0] = start[size];
        first = false;
        start = following;
        read = read_holding_marks(context, &crc, start + 1, member_chunk_size, job.input, budget);
        have = 1 + read;
    }
    // What is still out is joined, as a run on one thread joined it before
    // the read that failed (or only waited for, after the joiner stopped),
    // before the slots go.
    while (in_flight > 0)
        join_oldest();
    finish_chunked_member(context, joiner, consumed, job);
    *crc_out = crc;
    return true;
}

// A member coded in chunks on this thread: read through read_input_block
// (text mode, CRC, progress) a chunk and one byte more at a time, each chunk
// coded after the dictionary of bytes before it and joined to the member's
// stream in output. It holds the chunk with its dictionary before it and
// the byte after it (member_chunk_size + 64 KiB + 1 bytes at most), the
// chunk's stream (its coded size) and the joiner's 64 KiB. As the one-stream
// encoders do, it stops once the stream outgrows the budget, and reports
// then that the member does not pay.
std::uint16_t encode_in_chunks(encoder_context& context, encode_job& job) {
    const auto dictionary = static_cast<std::size_t>(context.coding.dictionary_size);
    // With threads to spare, the chunks but the last are coded on them.
    if (thread_budget* threads = context.options.chunk_threads) {
        const std::int64_t chunks = (job.original_size + static_cast<std::int64_t>(member_chunk_size) - 1) /
                                    static_cast<std::int64_t>(member_chunk_size);
        chunk_crew crew(context, *threads, static_cast<int>(std::min<std::int64_t>(most_chunk_threads, chunks - 1)));
        std::uint16_t crc = 0;
        if (crew.threads() > 0 && encode_with_crew(context, job, crew, &crc))
            return crc;
    }
    member_chunk_buffers& buffers = context.chunks;
    if (buffers.input == nullptr) {
        buffers.input.reset(static_cast<std::uint8_t*>(std::malloc(dictionary + member_chunk_size + 1)));
        if (buffers.input == nullptr) {
            stop_run(context, engine_status::out_of_memory, errno);
            return 0;
        }
    }
    reset_text_state(context);
    std::uint8_t* const input = buffers.input.get();
    std::uint8_t* const chunk_start = input + dictionary;
    std::int64_t budget = job.original_size;
    std::uint16_t crc = 0;
    chunk_joiner joiner(job.output, budget);
    std::int64_t consumed = 0;
    std::size_t window = 0;
    std::size_t have = read_input_block(context, &crc, chunk_start, member_chunk_size + 1, job.input, budget);
    while (have > 0 && !context.failed()) {
        const std::size_t size = std::min(have, member_chunk_size);
        const bool last = have <= member_chunk_size;
        // Only the last chunk needs its place in the stream; the others are
        // coded as they would be on any thread, at the start of a byte.
        const chunk_input chunk{chunk_start - window, window, chunk_start, size, last,
                                last ? joiner.stream_bytes() : 0, last ? joiner.start_bits() : 0};
        code_chunk(context, chunk, buffers.stream);
        if (context.failed())
            break;
        joiner.raise_limit(budget);
        if (joiner.append(buffers.stream) != engine_status::ok)
            break;
        consumed += static_cast<std::int64_t>(size);
        if (last || joiner.overflow())
            break;
        // The chunk's last dictionary is the window of the next chunk, whose
        // first byte was read after it.
        window = dictionary;
        std::memmove(input, chunk_start + size - window, window);
        chunk_start[0] = chunk_start[size];
        have = 1 + read_input_block(context, &crc, chunk_start + 1, member_chunk_size, job.input, budget);
    }
    finish_chunked_member(context, joiner, consumed, job);
    return crc;
}

}  // namespace

bool codes_in_chunks(const encoder_context& context, std::int64_t size) {
    return writes_blocks(context) && size >= chunked_member_size;
}

engine_status encode_chunk(encoder_context& context, const chunk_input& chunk, chunk_stream& stream) {
    context.failure = {};
    if (!settle_method(context))
        return context.failure.status;
    if (!writes_blocks(context)) {
        stop_run(context, engine_status::no_encoder, 0, context.settled_method);
        return context.failure.status;
    }
    code_chunk(context, chunk, stream);
    return context.failure.status;
}

engine_status encode_member(encoder_context& context, std::FILE* input, std::FILE* output, std::int64_t size,
                            std::int64_t* original_size, std::int64_t* packed_size, const char* name,
                            char method_id[5], std::uint16_t* crc) {
    context.failure = {};
    *crc = 0;
    if (!settle_method(context))
        return context.failure.status;
    const int settled_method = context.settled_method;
    if (settled_method == 0) {
        std::int64_t count = 0;
        if (copy_member_data(context, input, output, size, 0, crc, &count) != engine_status::ok)
            return context.failure.status;
        *original_size = count;
        *packed_size = count;
    } else {
        progress_open(context.progress, name, size, "Freezing", context.coding.dictionary_size);
        encode_job job = {input, output, size, 0};
        if (codes_in_chunks(context, size))
            *crc = encode_in_chunks(context, job);
        else
            *crc = context.best_parse ? optimal_encode(context, job) : slide_encode(context, job);
        if (context.failed())
            return context.failure.status;
        *original_size = job.original_size;
        *packed_size = job.packed_size;
    }
    char id[6] = {'-', 'l', 'h', static_cast<char>('0' + settled_method), '-', '\0'};
    std::memcpy(method_id, id, 5);
    std::int64_t percent = *original_size > 0 ? *packed_size * 100 / *original_size : 0;
    progress_close_ratio(context.progress, name, "Frozen", percent > 100 ? 100 : static_cast<int>(percent));
    return engine_status::ok;
}

}  // namespace zorv
