// Members coded on several threads while the main thread goes on in member
// order. The main thread takes every decision (which files, which members,
// what to name them, whether to overwrite, what to refuse) and hands the
// coding of each member's data to a worker (where it would wait for one, it
// codes a small member itself, as a worker of its own that it hands the
// member to); it then finishes the members one after another in member
// order: their lines and messages come out, the archive is written and the
// extracted files take their names, exactly as they would in a run on one
// thread. What the main thread itself reports or
// lists while members before it are still being coded waits its turn in the
// same order.
//
// A worker never reports, never ends the run and never changes what the main
// thread reads: it codes with contexts of its own, gathers the member's
// progress lines and coded data, and records how the engine ended. Only the
// main thread makes or names files; a worker writes into streams that it is
// given, or into spill files that have no name.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive/run.h"
#include "base/output_hold.h"
#include "codec/chunks.h"
#include "codec/codec.h"

namespace zorv {

class entry_pool;
class member_pipeline;
class pipeline_worker;

// A thread of the run (a worker, or the thread that reads the headers
// ahead), on a stack that it maps itself and unmaps once the thread is
// joined: the C library keeps the stacks of the threads that end for the
// next ones, and a run that ends its workers for want of memory starts no
// more. It holds the interrupts off (they are the main thread's) and names
// itself before its first step.
class run_thread {
public:
    run_thread() = default;
    ~run_thread() { join(); }
    run_thread(const run_thread&) = delete;
    run_thread& operator=(const run_thread&) = delete;

    // Maps the thread's stack ahead of start; false when it cannot be had.
    bool reserve_stack();
    // Runs body(argument) on a new thread; false, with errno set, when the
    // thread or its stack could not be had.
    bool start(const char* name, void (*body)(void*), void* argument);
    bool joinable() const { return running_; }
    // Waits for the thread to end, and unmaps its stack.
    void join();

private:
    static void* enter(void* self);
    void release_stack();

    pthread_t thread_{};
    void* stack_ = nullptr;
    std::size_t mapped_ = 0;
    std::size_t guard_ = 0;
    const char* name_ = nullptr;
    void (*body_)(void*) = nullptr;
    void* argument_ = nullptr;
    bool running_ = false;
};

// A piece of a member's coded data on its way from a worker to the
// archive: a block in memory, a stretch of the worker's spill file, room
// for data dropped, or the mark that the data so far is to be written over
// from the member's start (compression did not pay and the file follows
// stored).
struct data_piece {
    // filler: as many bytes as the worker wrote and then dropped, going back
    // to the member's start before they were taken; the archive is given
    // that many zero bytes, to be written over as a run on one thread
    // writes over them, so that it takes the same room.
    enum class kind : std::uint8_t { memory, spilled, filler, rewind };
    kind what = kind::memory;
    std::uint8_t* block = nullptr;  // memory
    // spilled: where in the worker's spill file; rewind: how many bytes the
    // worker had written of the member when it went back to its start.
    std::int64_t offset = 0;
    std::size_t length = 0;
    pipeline_worker* worker = nullptr;  // whose memory or spill file holds it
    std::size_t room = 0;               // memory: the block's size
};

// Progress lines of a member, and how many bytes of its coded data the
// worker had written when it drew them: they come out once the archive has
// had those bytes, where a run on one thread writes them, so that a write
// that fails stops both runs at the same line.
struct line_mark {
    std::int64_t data_at = 0;
    std::size_t length = 0;
};

// The lines of one member not yet taken, with their marks, in order.
class line_queue {
public:
    bool empty() const { return marks_.empty(); }
    // Whether lines are ready once the archive has had data_at bytes.
    bool ready(std::int64_t data_at) const { return !marks_.empty() && marks_.front().data_at <= data_at; }
    // Whether every line is ready once the archive has had data_at bytes.
    bool all_ready(std::int64_t data_at) const { return !marks_.empty() && marks_.back().data_at <= data_at; }
    const std::string& text() const { return text_; }
    // Where the first lines not ready wait, or -1 when there are none.
    std::int64_t next_mark() const { return marks_.empty() ? -1 : marks_.front().data_at; }
    void add(std::int64_t data_at, const char* bytes, std::size_t count) {
        if (!marks_.empty() && marks_.back().data_at == data_at)
            marks_.back().length += count;
        else
            marks_.push_back({data_at, count});
        text_.append(bytes, count);
    }
    // Room for lines of this many bytes, in this many parts, made by the
    // thread that will free it: lines appended within it are copied, and
    // the memory of the thread that drew them stays its own (a block freed
    // by a thread other than the one that took it waits for the lock of
    // the other's arena). Without the room, nothing is reserved.
    void reserve(std::size_t bytes, std::size_t parts) noexcept {
        try {
            text_.reserve(bytes);
            marks_.reserve(parts);
        } catch (const std::bad_alloc&) {
        }
    }
    // Moves every line of more to the end of this queue: copied where this
    // queue has room for them, else the memory of more's goes with them.
    void append(line_queue& more) {
        if (marks_.empty() &&
            (text_.capacity() < more.text_.size() || marks_.capacity() < more.marks_.size())) {
            marks_.swap(more.marks_);
            text_.swap(more.text_);
            more.clear();
            return;
        }
        std::size_t at = 0;
        for (const line_mark& mark : more.marks_) {
            add(mark.data_at, more.text_.data() + at, mark.length);
            at += mark.length;
        }
        more.clear();
    }
    // Takes the lines ready once the archive has had data_at bytes (every
    // line, with -1).
    std::string take(std::int64_t data_at) {
        std::size_t length = 0;
        std::size_t marks = 0;
        while (marks < marks_.size() && (data_at < 0 || marks_[marks].data_at <= data_at))
            length += marks_[marks++].length;
        std::string lines = text_.substr(0, length);
        text_.erase(0, length);
        marks_.erase(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(marks));
        return lines;
    }
    void clear() {
        marks_.clear();
        text_.clear();
    }

private:
    std::vector<line_mark> marks_;
    std::string text_;
};

// The pieces of one member not yet taken, in order: read from the front,
// and emptied once all are taken (a member of no data costs no allocation).
class piece_queue {
public:
    bool empty() const { return taken_ == pieces_.size(); }
    void push(const data_piece& piece) { pieces_.push_back(piece); }
    data_piece& back() { return pieces_.back(); }
    const data_piece& front() const { return pieces_[taken_]; }
    void pop() {
        if (++taken_ == pieces_.size())
            clear();
    }
    // Hands every piece not yet taken to drop, and empties the queue.
    template <class Drop>
    void drop_all(Drop&& drop) {
        for (std::size_t i = taken_; i < pieces_.size(); ++i)
            drop(pieces_[i]);
        clear();
    }

private:
    void clear() {
        pieces_.clear();
        taken_ = 0;
    }
    std::vector<data_piece> pieces_;
    std::size_t taken_ = 0;
};

// A stream that reads a file by position (pread), through a buffer of its
// own: several of them read one descriptor at once, and none moves its
// offset. Its reads fail once one of the flags it was given is set.
class pread_stream {
public:
    pread_stream(int fd, std::size_t buffer_size, const std::atomic<bool>* stop = nullptr,
                 const std::atomic<bool>* cancel = nullptr);
    ~pread_stream();
    pread_stream(const pread_stream&) = delete;
    pread_stream& operator=(const pread_stream&) = delete;

    // Null when it could not be made.
    std::FILE* stream() const { return stream_; }
    // The stream at offset, its end and error marks cleared.
    std::FILE* at(std::int64_t offset);
    // The stream at offset for reading about length bytes: its reads stop
    // at offset + length until they get there (a member's data is read no
    // further than it goes), and go on as asked after it; those of a small
    // member's data read a buffer's worth, and the next such call is served
    // from the buffer where it holds the bytes asked for.
    std::FILE* at(std::int64_t offset, std::int64_t length);
    // Moves the stream count bytes on within its buffer, without copying
    // them: false when the buffer does not hold them (or the C library
    // gives no way to).
    bool skip_buffered(std::int64_t count);

private:
    static ssize_t read(void* cookie, char* bytes, std::size_t count);
    static int seek(void* cookie, off64_t* offset, int whence);

    int fd_;
    const std::atomic<bool>* stop_;
    const std::atomic<bool>* cancel_;
    std::FILE* open(std::size_t buffer_size);
    std::FILE* move_to(std::int64_t offset);
    bool move_within_buffer(std::int64_t offset);
    // Members of at least this many bytes are read no further than their
    // data goes.
    static constexpr std::int64_t read_along_below = 16 * 1024;

    std::int64_t position_ = 0;
    std::int64_t limit_ = -1;  // where reads stop first, or -1
    std::unique_ptr<char[]> buffer_;
    std::FILE* stream_ = nullptr;
};

// One step of a run in member order: a member whose data a worker codes,
// or something only the main thread does in its turn.
class pipeline_entry {
public:
    pipeline_entry() = default;
    virtual ~pipeline_entry() = default;
    pipeline_entry(const pipeline_entry&) = delete;
    pipeline_entry& operator=(const pipeline_entry&) = delete;

    // Whether a worker has something to code for the entry.
    virtual bool has_work() const { return false; }
    // How much coding that is, in bytes of the member's data: what the
    // pipeline weighs against the start of one more thread.
    virtual std::int64_t work_size() const { return 0; }
    // On a worker: codes the member.
    virtual void work(pipeline_worker& worker) { (void)worker; }
    // On the main thread, in member order, once every entry before it has
    // finished; while the worker still codes, finish waits through follow.
    // Once the pipeline has fallen back (fallen_back), the member is coded
    // here instead, as on one thread; finish may be called a second time for
    // that, when the first ended in a failure that the fall-back takes back.
    virtual void finish(member_pipeline& pipeline) = 0;
    // When the pipeline falls back: drops what the worker made of the
    // member outside the pipeline (the data of a file written ahead), so
    // that it takes no room.
    virtual void drop_ahead() {}

    // Entries are made and dropped on the main thread, one of each per
    // member: those that a pipeline makes (member_pipeline::emplace) take
    // their memory from its pool and give it back there, so that it goes
    // round instead of through the allocator. Each block starts with the
    // pool it goes back to, null for an entry made by a plain new.
    static void* operator new(std::size_t size);
    static void* operator new(std::size_t size, entry_pool& pool);
    static void operator delete(void* entry, std::size_t size) noexcept;
    // When the constructor of an entry made in a pool throws.
    static void operator delete(void* entry, entry_pool& pool) noexcept;

protected:
    // Whether the worker is done with the entry, and what it made the main
    // thread's to read.
    bool work_done() const { return done_.load(std::memory_order_acquire); }
    // On a worker, in work: the member could not have the memory or the
    // descriptors it needed there (a stream of its file, a read that failed
    // for want of them). That says nothing of the file or the member: it is
    // coded again in its turn, with the workers ended, as on one thread.
    void fall_short() { short_of_resources_ = true; }

private:
    friend class member_pipeline;
    friend class pipeline_worker;
    // Under the pipeline's lock: what the worker gathered and the main thread
    // has not taken yet.
    line_queue lines_;
    piece_queue pieces_;
    // The lines a worker hands over as it ends the member without the lock
    // (nobody waited on it): the worker's until done_, the main thread's
    // after.
    line_queue last_lines_;
    // The worker could not get the memory or the descriptors it needed for
    // the member: the worker's until done_, the main thread's after.
    bool short_of_resources_ = false;
    std::atomic<bool> done_{false};  // the worker is done with the entry
    // What the entry weighs in the queue (its work_size and what handing
    // it over costs), set before it is queued.
    std::int64_t queued_size_ = 0;
};

// What a worker codes with: its contexts, made at first use and kept, and
// the streams of the member at hand.
class pipeline_worker {
public:
    // The worker's contexts (null when there was not enough memory), whose
    // progress lines go to lines().
    encoder_context* encoder();
    decoder_context* decoder();
    // Gathers the current member's progress lines.
    std::FILE* lines() const { return lines_stream_; }
    // Gathers the current member's coded data (add). Unbuffered: the engine's
    // writes reach the pieces as they are made.
    std::FILE* data() const { return data_stream_; }
    // Reads the archive from offset on (extract), about length bytes,
    // without moving the main thread's position in it; null when there is
    // not enough memory.
    std::FILE* archive_at(std::int64_t offset, std::int64_t length);
    // Drops the current member's data written so far: what follows is written
    // over it from the member's data start.
    void rewind_data();
    // The error of the first write of the current member's data that failed,
    // or 0: the data then lacks what that write held, whatever the engine
    // made of the failure.
    int data_error() const { return data_error_; }

    pipeline_worker(const pipeline_worker&) = delete;
    pipeline_worker& operator=(const pipeline_worker&) = delete;
    ~pipeline_worker();

private:
    friend class member_pipeline;
    explicit pipeline_worker(member_pipeline& pipeline);
    void run();
    pipeline_entry* take_entry();
    void sleep_until_work();
    // Codes the entry taken, and hands it to the main thread.
    void code(pipeline_entry* entry);
    void start_entry(pipeline_entry* entry);
    void end_entry();
    void hand_over_lines();  // under the pipeline's lock
    template <class Keep>
    void keep_lines(Keep&& keep);
    bool set_up_streams();
    void prepare_progress(engine_context& context);
    // Whether the streams' callbacks are to fail: the run ends, or (on a
    // worker) the pipeline falls back.
    bool cancelled() const;

    // The stream callbacks.
    static ssize_t write_lines(void* cookie, const char* bytes, std::size_t count);
    static ssize_t write_data(void* cookie, const char* bytes, std::size_t count);
    bool spill(const std::uint8_t* bytes, std::size_t count);
    bool push_filling_block();

    member_pipeline& pipeline_;
    bool main_side_ = false;  // the main thread's reader of the archive, which runs no thread
    run_thread thread_;
    pipeline_entry* current_ = nullptr;
    line_queue lines_;  // the current member's lines not yet handed over
    std::int64_t data_written_ = 0;  // bytes of the current member's data written
    int data_error_ = 0;             // data_error()
    encoder_context_ptr encoder_;
    decoder_context_ptr decoder_;
    std::FILE* lines_stream_ = nullptr;
    std::FILE* data_stream_ = nullptr;
    std::unique_ptr<pread_stream> archive_;  // extract
    // The block being filled with the current member's data, its length and
    // its size; whether the member has had a block yet, and the size of its
    // data before coding.
    std::uint8_t* filling_ = nullptr;
    std::size_t filling_length_ = 0;
    std::size_t filling_room_ = 0;
    bool first_block_ = true;
    std::int64_t expected_size_ = 0;
    // Under the pipeline's lock: bytes of blocks this worker holds (its
    // share of memory), and its spill file's use.
    std::size_t held_ = 0;
    std::size_t memory_limit_ = 0;  // its share, set as it is made
    int spill_fd_ = -1;
    std::int64_t spill_end_ = 0;
    std::int64_t spill_outstanding_ = 0;
};

// Memory of dropped entries, kept for the next ones of the same size until
// the pipeline ends: the main thread's only. The number of entries pending
// swings between a few and thousands (a large member at the head holds up
// those after it); memory given back to the allocator at each swing down
// would be taken from the system again, page by page, at the next.
class entry_pool {
public:
    entry_pool() = default;
    ~entry_pool() { release(); }
    entry_pool(const entry_pool&) = delete;
    entry_pool& operator=(const entry_pool&) = delete;

    // A block of size bytes, or null when none is kept.
    void* take(std::size_t size);
    // Keeps the block; false when it is not kept (of too many sizes, or no
    // memory to note it).
    bool keep(void* block, std::size_t size) noexcept;
    void release() noexcept;

private:
    static constexpr std::size_t sizes = 4;
    struct kept_blocks {
        std::size_t size = 0;
        std::vector<void*> blocks;
    };
    std::array<kept_blocks, sizes> kept_{};
};

class member_pipeline final : public output_holder {
public:
    struct setup {
        int workers = 2;  // threads that work on entries, besides the main one
        // Entries pending at most per worker. Compressing a file of 8 MB
        // takes a worker a third of a second, decoding one a twentieth.
        std::size_t pending_per_worker = 128;
        // The archive's descriptor, read by the workers (extract); -1 none.
        int archive_fd = -1;
        // Where spill files go (add); null when members' data is not gathered.
        const char* spill_directory = nullptr;
        // Whether an entry may hold a descriptor until it is finished (the
        // file being added or extracted), which limits how many may be
        // pending.
        bool entries_hold_descriptors = true;
        // Descriptors a worker opens of its own while it codes a member
        // (beside its spill file).
        int descriptors_per_worker = 0;
        // Whether the main thread makes files for members ahead of their
        // turn (extracting), which the clean-up must know of.
        bool makes_files_ahead = false;
        // How the workers' contexts code and show progress: as the main
        // thread's context does.
        coding_options coding;
        bool quiet = false;
        bool names_only = false;
    };

    // Memory for coded data: blocks of this size, at most this many bytes
    // held by one worker, the rest spilled. The blocks are small enough
    // that a small member (which takes a block of its own) wastes little
    // of a worker's share, and the share leaves room for the worker's
    // contexts and streams within the 8 MiB that a thread may add.
    static constexpr std::size_t data_block_size = 64 * 1024;
    static constexpr std::size_t worker_memory_limit = 2 * 1024 * 1024;
    // The first block of a member of at most this many bytes is of this
    // size: a share of memory then holds hundreds of small members' data,
    // which the main thread takes in its turn, rather than a few dozen
    // before the rest spills.
    static constexpr std::size_t small_block_size = 4 * 1024;
    // The share of the main thread's own worker, which codes small members
    // only, and takes them in its turn soon after.
    static constexpr std::size_t helper_memory_limit = 256 * 1024;

    // Starts the workers for the run: as many as the setup asks for, or as
    // the descriptors and the memory allow. Null when not even one can be
    // had: the run then goes on one thread. While it runs, the pipeline is
    // the run's holder of output, its ending hook and its maker of room, and
    // registers what is made ahead of its turn in the run's clean-up.
    static std::unique_ptr<member_pipeline> start(run_context& run, const setup& how);
    // Stops the workers, and takes the pipeline off the run (the holder the
    // run had before is its holder again). Entries still pending are
    // dropped unfinished.
    ~member_pipeline();
    member_pipeline(const member_pipeline&) = delete;
    member_pipeline& operator=(const member_pipeline&) = delete;

    // Appends an entry in member order. Entries that are done at the head
    // finish; when too many are pending, the main thread finishes the head
    // first, waiting for it.
    void submit(std::unique_ptr<pipeline_entry> entry);
    // Makes an entry in the pipeline's memory and submits it.
    template <class Entry, class... Arguments>
    void emplace(Arguments&&... arguments) {
        submit(std::unique_ptr<pipeline_entry>(new (entry_pool_) Entry(std::forward<Arguments>(arguments)...)));
    }
    // Finishes every pending entry.
    void drain();
    // Whether some entry is pending (submitted and not yet finished).
    bool pending() const { return !pending_.empty(); }
    // Whether the main thread is in the middle of finishing an entry.
    bool finishing() const { return finishing_; }

    // A write that failed for want of room, while workers had written ahead
    // of the member: what they wrote may be what took the room. The coding
    // ahead stops, what the workers made of the pending members is dropped,
    // and every member from this one on is coded on the main thread in its
    // turn, as on one thread; the failure is met again there, or not.
    void fall_back();
    bool fallen_back() const { return fallen_back_; }
    // Where the main thread's progress lines go while it codes a member in
    // its turn after a fall-back: the run's output, less what the member's
    // first try already wrote of the same lines.
    std::FILE* lines_in_turn();
    // The archive read from offset on, for the main thread (extract), when
    // it codes a member itself after a fall-back.
    std::FILE* archive_at(std::int64_t offset) { return main_reader_->archive_->at(offset); }

    // For an entry's finish: shows the member's progress lines and hands its
    // data pieces to take, in order, as the worker makes them, until the
    // worker is done and everything is taken. take is null for entries
    // without data.
    template <class Take>
    void follow(pipeline_entry& entry, Take&& take);
    // Waits until the entry's worker is done, dropping its lines and data:
    // for a member whose output could not take its name after all.
    void discard(pipeline_entry& entry);
    // Writes a spilled piece to the stream (through a buffer of the
    // pipeline's); false when the spill file or the stream fails (errno set;
    // *read_failed tells which).
    bool copy_spilled(const data_piece& piece, std::FILE* stream, bool* read_failed);

    // Notes a file, link or directory that the main thread made for a member
    // whose turn has not come: an abnormal end before that turn removes it.
    // Its registration is dropped once the entries before it have finished.
    void made_ahead(const char* name, bool directory);
    // Before a file is made ahead: when every slot of the clean-up is taken,
    // the pending entries finish, which gives them back.
    void make_room_ahead();

    // What else stops with the workers (another thread of the run), also
    // when the run ends on a failure.
    void stop_also(std::function<void()> stop) { stop_also_ = std::move(stop); }

    // Whether the run's output is a terminal, looked up once for every
    // worker.
    int stdout_is_tty() const { return stdout_is_tty_; }
    const char* spill_directory() const { return spill_directory_; }

    // output_holder: the main thread's lines wait while entries are pending.
    bool holding() const override;
    void hold(std::FILE* stream, const char* bytes, std::size_t count) override;

private:
    friend class pipeline_worker;
    class held_entry;
    // Leaves a member's finish that failed for want of something the work
    // ahead may hold: room on the disk, or (release) memory or descriptors,
    // which the workers give back as they end.
    struct retry_in_turn {
        bool release;
    };
    // Marks the main thread's steps inside the pipeline, where memory that
    // cannot be had is not made room for (on_memory_short).
    class in_step {
    public:
        explicit in_step(member_pipeline& pipeline) : pipeline_(pipeline), was_(pipeline.in_step_) {
            pipeline.in_step_ = true;
        }
        ~in_step() { pipeline_.in_step_ = was_; }
        in_step(const in_step&) = delete;
        in_step& operator=(const in_step&) = delete;

    private:
        member_pipeline& pipeline_;
        bool was_;
    };

    member_pipeline(run_context& run, const setup& how);
    bool set_up(const setup& how);
    // The run's ending hook: lets out what comes before the failure, then
    // stops the workers. A fatal failure for want of room while an entry
    // finishes with work ahead of it leaves by retry_in_turn, which
    // finish_head catches to fall back.
    void on_run_end(int error_number);
    // The run's maker of room when memory runs short.
    bool make_room_for_memory();
    // Falls back and ends the workers, which give back their memory and
    // descriptors: the rest of the run is as on one thread.
    void release_workers();
    bool work_ahead();
    // The entries waiting for a worker: a ring that the main thread alone
    // fills and the workers take from without the lock.
    std::size_t queued() const {
        return static_cast<std::size_t>(work_tail_.load(std::memory_order_seq_cst) -
                                        work_head_.load(std::memory_order_seq_cst));
    }
    pipeline_entry* claim_work();
    // Queues the entry; true when it is handed over with those queued
    // before it that were not (publish_work).
    bool push_work(pipeline_entry* entry);
    void publish_work();
    // The bytes of work queued and not yet taken (main thread only).
    std::int64_t queued_bytes() const { return pushed_bytes_ - claimed_bytes_.load(std::memory_order_relaxed); }
    // Whether one more worker pays for its start: none is idle, and the
    // work queued is more than those at work clear in the time it takes.
    bool worker_pays() const;
    // While the main thread waits for the entry at the head: it codes what
    // is queued itself, on its own worker, instead of waiting for a worker
    // to be free (or to wake up) for it. False when it took nothing.
    bool help_with(const pipeline_entry& head);
    pipeline_entry* claim_for_helper(const pipeline_entry& head);
    // Whether no worker is idle: none spins or sleeps.
    bool others_busy() const;
    pipeline_worker* helper();
    // Waits a little for a small entry to be done without sleeping: what
    // is left of it takes less than a wake-up.
    void spin_until_done(const pipeline_entry& entry);
    // Wakes one sleeping worker when more is queued than the workers
    // awake and waiting take, one wake-up at a time.
    void wake_for_work();

    void finish_head();
    void finish_ready(std::size_t most);
    bool head_ready();
    held_entry& tail_held();
    // Waits for more of the entry: lines ready once the archive has had
    // data_at bytes, a piece of data, or its end.
    void wait_for_more(std::unique_lock<std::mutex>& lock, pipeline_entry& entry, std::int64_t data_at);
    void write_lines(const std::string& lines);
    // A member whose worker could not get the memory or the descriptors it
    // needed: it is coded again in its turn, or the run ends.
    [[noreturn]] void fail_for_resources();
    void release_piece(const data_piece& piece);
    void drop_piece(const data_piece& piece);  // under the lock
    void stop_workers();
    // Starts the thread of the next worker; false when there is none or it
    // could not be started (errno then says why).
    bool start_worker();
    std::uint8_t* take_block(std::size_t room);  // under the lock; null when memory ran short
    void free_kept_blocks();

    run_context& run_;
    bool installed_ = false;  // on the run: its holder, ending hook and maker of room
    output_holder* previous_holder_ = nullptr;

    alignas(64) std::mutex mutex_;
    std::condition_variable work_ready_;  // workers wait for entries
    std::condition_variable main_wakes_;  // the main thread waits for its entry
    // The entry the main thread waits on, and the one whose lines it
    // follows (until follow returns): set under the lock, read by the
    // workers without it.
    std::atomic<pipeline_entry*> waited_on_{nullptr};
    std::atomic<pipeline_entry*> watched_{nullptr};
    bool stopping_ = false;
    std::atomic<bool> cancelling_{false};  // a fall-back waits for the workers to be idle
    std::atomic<bool> stop_flag_{false};    // stopping_, for the streams' callbacks
    std::atomic<bool> cancel_flag_{false};  // the workers' callbacks fail: a fall-back
    std::atomic<bool> releasing_{false};    // the workers end (release_workers)
    // The ring of entries not yet taken: slots from work_head_ (next to
    // take) to work_tail_ (next to fill). It holds more slots than entries
    // may be pending, so that a slot is never filled again before it is
    // taken.
    std::unique_ptr<std::atomic<pipeline_entry*>[]> ring_;
    std::uint64_t ring_mask_ = 0;
    alignas(64) std::atomic<std::uint64_t> work_head_{0};
    alignas(64) std::atomic<std::uint64_t> work_tail_{0};
    // The slot after the last one filled: from work_tail_ on, entries not
    // handed over yet (main thread only).
    std::uint64_t filled_tail_ = 0;
    // Workers that took an entry, or are about to (a fall-back waits for
    // none); workers asleep; workers waiting briefly; and whether a sleeping
    // worker has been woken and is not up yet.
    alignas(64) std::atomic<std::size_t> busy_{0};
    alignas(64) std::atomic<std::size_t> sleeping_{0};
    alignas(64) std::atomic<int> spinning_{0};
    std::atomic<bool> waking_{false};
    // Bytes of work queued in all, and taken by the workers (queued_size_).
    std::int64_t pushed_bytes_ = 0;
    alignas(64) std::atomic<std::int64_t> claimed_bytes_{0};
    std::vector<std::uint8_t*> free_blocks_;
    std::vector<std::uint8_t*> free_small_blocks_;
    std::size_t blocks_made_ = 0;

    // The main thread's own state.
    std::deque<std::unique_ptr<pipeline_entry>> pending_;
    std::size_t most_pending_ = 0;
    bool finishing_ = false;
    bool ending_ = false;
    bool fallen_back_ = false;
    bool workers_released_ = false;
    bool in_step_ = false;
    std::thread::id main_thread_ = std::this_thread::get_id();
    // The bytes of lines written for the member being finished, and of
    // those that its second try is not to write again.
    std::size_t head_lines_written_ = 0;
    std::size_t lines_to_pass_over_ = 0;
    std::FILE* lines_in_turn_ = nullptr;
    static ssize_t pass_lines_over(void* cookie, const char* bytes, std::size_t count);
    bool spilled_ = false;  // under mutex_: a spill file took room on the disk
    int archive_fd_;
    const char* spill_directory_;
    int stdout_is_tty_;
    coding_options coding_;
    // The threads of the run beside the main thread: each worker takes one
    // as it starts, and a large member's chunks take those no worker has.
    std::unique_ptr<thread_budget> threads_;
    bool quiet_;
    bool names_only_;
    std::unique_ptr<std::uint8_t[]> copy_buffer_;
    // Made as their threads start, as work comes (start_worker), so that an
    // archive of one member does not start fifteen.
    std::vector<std::unique_ptr<pipeline_worker>> workers_;
    std::size_t planned_workers_ = 0;  // at most (main thread only)
    bool start_failed_ = false;
    std::unique_ptr<pipeline_worker> main_reader_;
    // The main thread's own worker, made the first time it helps (help_with);
    // helper_failed_ when it could not be.
    std::unique_ptr<pipeline_worker> helper_;
    bool helper_failed_ = false;
    std::function<void()> stop_also_;
    friend class pipeline_entry;
    entry_pool entry_pool_;
};

template <class Take>
void member_pipeline::follow(pipeline_entry& entry, Take&& take) {
    std::int64_t data_at = 0;  // bytes of the member's data the archive has had
    // The piece being taken, part after part: the worker no longer sees it,
    // and it is given back once taken, or when take ends in a failure that
    // is tried again in turn.
    struct piece_held {
        member_pipeline& pipeline;
        data_piece piece{};
        std::size_t taken = 0;
        bool held = false;
        ~piece_held() {
            if (held)
                pipeline.release_piece(piece);
        }
    } current{*this};
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The lines the worker left apart as it ended, after the others.
        if (entry.done_.load(std::memory_order_acquire) && !entry.last_lines_.empty())
            entry.lines_.append(entry.last_lines_);
        if (entry.lines_.ready(data_at) && entry.done_.load(std::memory_order_acquire) &&
            entry.lines_.all_ready(data_at)) {
            // The worker is done with them: they go out from where they are.
            lock.unlock();
            write_lines(entry.lines_.text());
            entry.lines_.clear();
            lock.lock();
            continue;
        }
        if (entry.lines_.ready(data_at)) {
            std::string lines = entry.lines_.take(data_at);
            lock.unlock();
            write_lines(lines);
            lock.lock();
            continue;
        }
        if (!current.held && !entry.pieces_.empty()) {
            current.piece = entry.pieces_.front();
            current.taken = 0;
            current.held = true;
            entry.pieces_.pop();
        }
        if (current.held) {
            data_piece part = current.piece;
            if (part.what == data_piece::kind::rewind) {
                data_at = part.offset;
            } else {
                // Up to the next lines, which come out before the rest.
                part.length -= current.taken;
                std::int64_t mark = entry.lines_.next_mark();
                if (mark > data_at && mark < data_at + static_cast<std::int64_t>(part.length))
                    part.length = static_cast<std::size_t>(mark - data_at);
                if (part.what == data_piece::kind::memory)
                    part.block += current.taken;
                else
                    part.offset += static_cast<std::int64_t>(current.taken);
                data_at += static_cast<std::int64_t>(part.length);
            }
            lock.unlock();
            take(part);
            lock.lock();
            current.taken += part.length;
            if (current.taken == current.piece.length) {
                drop_piece(current.piece);
                current.held = false;
            }
            continue;
        }
        if (entry.done_.load(std::memory_order_acquire)) {
            if (!entry.last_lines_.empty())
                continue;  // done since the look above: they join the others there
            watched_.store(nullptr, std::memory_order_relaxed);
            std::string lines = entry.lines_.take(-1);
            lock.unlock();
            if (!lines.empty())
                write_lines(lines);
            if (entry.short_of_resources_)
                fail_for_resources();
            return;
        }
        wait_for_more(lock, entry, data_at);
    }
}

// The number of threads of a run, the main thread included: --threads,
// else the default.
int run_threads(const run_settings& settings);

// A spill file without a name, in directory: nothing is left of it
// whatever way the run ends. Where the system or the file system cannot
// make one, a named file removed at once, with the interrupts held off in
// between. -1 (errno set) when none can be made.
int make_spill_file(const char* directory);

// Whether an error number is a want of memory or of descriptors: what the
// workers and the entries pending for them may be holding.
bool is_resource_shortage(int error_number);

}  // namespace zorv
