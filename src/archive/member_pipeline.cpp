#include "archive/member_pipeline.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>
#define ZORV_HAVE_FSETLOCKING 1
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/cleanup.h"
#include "base/bounded_text.h"
#include "base/file_mode.h"
#include "base/processors.h"

namespace zorv {

namespace {

// Entries pending at most: a setup's number per worker (enough for the
// others to go on while one codes a large member at the head), each a few
// KiB. Each may hold a descriptor (the file being added, or the file being
// extracted) until its member is finished, and the descriptors' soft limit
// is raised toward the hard one for them when it is lower. Where the
// descriptors are fewer, so are the workers and the entries, down to two
// entries per worker; with fewer than that for one worker the run goes on
// one thread.
constexpr std::size_t fewest_pending_per_worker = 2;

// Entries finished at most per entry submitted, when they are done: more
// than one, so that the pending ones go down, but few, so that a long run of
// members that a large one held up at the head is finished a few at a time
// between the next submissions, and the main thread keeps taking the next
// headers meanwhile.
constexpr std::size_t finished_per_submit = 4;

// Descriptors left to the main thread beside those of the pipeline: the file
// it writes itself, a directory it reads, the modules of a name converter.
constexpr std::size_t descriptors_for_main_thread = 8;
// And beside those of a run of many entries, for anything else.
constexpr std::size_t descriptors_kept_free = 64;

// How many descriptors the run may still open, at most wanted: its soft
// limit, raised toward the hard one when it is lower, less those open now.
// Those are counted only when the limit is below what is wanted, and a few
// then: where the limit is large, each one does not count.
std::size_t free_descriptors(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return wanted;
    if (limit.rlim_cur < wanted && limit.rlim_max > limit.rlim_cur) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur >= wanted)
        return wanted;
    std::size_t open_now = 0;
    for (rlim_t fd = 0; fd < limit.rlim_cur; ++fd)
        open_now += ::fcntl(static_cast<int>(fd), F_GETFD) != -1 ? 1 : 0;
    std::size_t descriptors = static_cast<std::size_t>(limit.rlim_cur);
    return descriptors > open_now ? descriptors - open_now : 0;
}

// The workers and the entries pending at most that the descriptors allow:
// each worker takes those of its own (its spill file, a stream of the file
// it codes) and each entry pending may hold one. No workers when not even
// one fits.
struct pipeline_size {
    int workers = 0;
    std::size_t most_pending = 0;
    std::size_t descriptors = 0;  // that they may take at most, with the main thread's
};

pipeline_size size_for_descriptors(const member_pipeline::setup& how) {
    const std::size_t per_entry = how.entries_hold_descriptors ? 1 : 0;
    const std::size_t per_worker =
        static_cast<std::size_t>(how.descriptors_per_worker) + (how.spill_directory != nullptr ? 1 : 0);
    const auto workers = static_cast<std::size_t>(std::max(how.workers, 0));
    const std::size_t most = how.pending_per_worker * workers;
    const std::size_t wanted =
        workers * per_worker + most * per_entry + descriptors_for_main_thread + descriptors_kept_free;
    const std::size_t free = free_descriptors(wanted);
    if (free >= wanted)
        return {how.workers, most, wanted - descriptors_kept_free};
    const std::size_t room = free > descriptors_for_main_thread ? free - descriptors_for_main_thread : 0;
    for (std::size_t count = workers; count >= 1; --count) {
        if (count * per_worker > room)
            continue;
        std::size_t pending = how.pending_per_worker * count;
        if (per_entry != 0)
            pending = std::min(pending, (room - count * per_worker) / per_entry);
        if (pending >= fewest_pending_per_worker * count)
            return {static_cast<int>(count), pending,
                    count * per_worker + pending * per_entry + descriptors_for_main_thread};
    }
    return {};
}

// A process of one thread grows its table of descriptors at once; in one
// of several threads each growth waits until no thread can still be using
// the old table (a grace period of the kernel's: milliseconds, more on a
// busy machine), and the table doubles at 64, 128, 256... descriptors. It
// is grown here, before the pipeline's first thread starts, to hold the
// descriptors the pipeline may take beside those open now.
void reserve_descriptor_table(std::size_t descriptors) {
    rlimit limit{};
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe < 0)
        return;
    std::size_t top = static_cast<std::size_t>(probe) + descriptors;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && top >= limit.rlim_cur)
        top = limit.rlim_cur > 0 ? static_cast<std::size_t>(limit.rlim_cur) - 1 : 0;
    if (top > static_cast<std::size_t>(probe)) {
        int reserved = ::fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(std::min<std::size_t>(top, INT_MAX)));
        if (reserved >= 0)
            ::close(reserved);
    }
    ::close(probe);
}

// The read buffer of a worker's stream over the archive.
constexpr std::size_t archive_buffer_size = 64 * 1024;

// How long a worker that has nothing to do waits for the next entry before
// it sleeps.
constexpr std::chrono::microseconds spin_time{200};
constexpr unsigned spin_rounds_per_look = 64;
constexpr int most_spinning = 2;

// The room for a member's lines that the main thread makes: those of a
// small member fit.
constexpr std::size_t lines_reserved = 256;

// What handing an entry over costs, in bytes of work: an entry of no data
// costs that much.
constexpr std::int64_t entry_weight = 1024;
// The work queued for each worker at work beyond which one more is started:
// a thread's start (its stack, its contexts' first use) costs the main
// thread and the new worker about what coding a few KiB does, and work
// that the workers at work and the main thread clear soon enough pays for
// no more.
constexpr std::int64_t worker_start_bytes = 64 * 1024;
// The largest entry that the main thread codes itself: one that takes
// longer holds up the finishing of the others and the next submissions,
// and the progress lines of the member a worker codes meanwhile (the main
// thread's own come out once it is coded).
constexpr std::int64_t most_helped_size = 256 * 1024;
// The main thread waits this long for a small entry to be done before it
// sleeps: less than a wake-up costs.
constexpr std::chrono::microseconds main_spin_time{50};
constexpr std::int64_t most_spun_size = 64 * 1024;
// Entries handed over at a time, when they are small.
constexpr std::uint64_t published_batch = 8;
constexpr std::int64_t most_batched_size = 16 * 1024;

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

int make_spill_file(const char* directory) {
#if ZORV_HAVE_O_TMPFILE
    if (int fd = ::open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); fd >= 0)
        return fd;
#endif
    char name[path_buffer_size];
    if (bounded_format(name, sizeof name, "%s/zrXXXXXX", directory) < 0)
        return -1;
    sigset_t interrupts, previous;
    interrupt_signal_set(&interrupts);
    ::pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
    int fd = make_private_file(name);
    if (fd >= 0)
        ::unlink(name);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return fd;
}

int run_threads(const run_settings& settings) {
    return settings.threads != 0 ? settings.threads : default_thread_count();
}

bool is_resource_shortage(int error_number) {
    return error_number == ENOMEM || error_number == EMFILE || error_number == ENFILE;
}

// ---------------------------------------------------------------- held output

// What the main thread wrote or made while entries before were pending:
// its lines, in the order written, and the registrations of what it made
// ahead, dropped once its turn has come.
class member_pipeline::held_entry final : public pipeline_entry {
public:
    void add(std::FILE* stream, const char* bytes, std::size_t count) {
        if (segments_.empty() || segments_.back().first != stream)
            segments_.emplace_back(stream, std::string());
        segments_.back().second.append(bytes, count);
    }
    void add_slot(int slot) { slots_.push_back(slot); }

    void finish(member_pipeline& pipeline) override {
        std::FILE* out = pipeline.run_.out;
        for (const auto& [stream, text] : segments_) {
            if (stream == nullptr)
                continue;
            // The run's output goes first, as the reporters have it.
            if (stream != out && out != nullptr)
                std::fflush(out);
            std::fwrite(text.data(), 1, text.size(), stream);
        }
        for (int slot : slots_)
            pipeline.run_.cleanup.forget_ahead(slot);
    }

private:
    std::vector<std::pair<std::FILE*, std::string>> segments_;
    std::vector<int> slots_;
};

// ---------------------------------------------------------------- memory of entries

void* entry_pool::take(std::size_t size) {
    for (kept_blocks& kept : kept_) {
        if (kept.size == size) {
            if (kept.blocks.empty())
                return nullptr;
            void* block = kept.blocks.back();
            kept.blocks.pop_back();
            return block;
        }
    }
    return nullptr;
}

bool entry_pool::keep(void* block, std::size_t size) noexcept {
    kept_blocks* slot = nullptr;
    for (kept_blocks& kept : kept_) {
        if (kept.size == size) {
            slot = &kept;
            break;
        }
        if (kept.size == 0 && slot == nullptr)
            slot = &kept;
    }
    if (slot == nullptr)
        return false;
    try {
        slot->blocks.push_back(block);
    } catch (const std::bad_alloc&) {
        return false;
    }
    slot->size = size;
    return true;
}

void entry_pool::release() noexcept {
    for (kept_blocks& kept : kept_) {
        for (void* block : kept.blocks)
            ::operator delete(block);
        kept.blocks.clear();
        kept.blocks.shrink_to_fit();
        kept.size = 0;
    }
}

namespace {

// Room before an entry for the pool its block goes back to, as aligned as
// what operator new gives.
constexpr std::size_t entry_prefix = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
static_assert(entry_prefix >= sizeof(entry_pool*));

void* entry_in_block(void* block, entry_pool* pool) {
    *static_cast<entry_pool**>(block) = pool;
    return static_cast<char*>(block) + entry_prefix;
}

void* block_of_entry(void* entry) { return static_cast<char*>(entry) - entry_prefix; }

}  // namespace

void* pipeline_entry::operator new(std::size_t size) {
    return entry_in_block(::operator new(size + entry_prefix), nullptr);
}

void* pipeline_entry::operator new(std::size_t size, entry_pool& pool) {
    void* block = pool.take(size + entry_prefix);
    if (block == nullptr)
        block = ::operator new(size + entry_prefix);
    return entry_in_block(block, &pool);
}

void pipeline_entry::operator delete(void* entry, std::size_t size) noexcept {
    void* block = block_of_entry(entry);
    entry_pool* pool = *static_cast<entry_pool**>(block);
    if (pool == nullptr || !pool->keep(block, size + entry_prefix))
        ::operator delete(block);
}

void pipeline_entry::operator delete(void* entry, entry_pool&) noexcept { ::operator delete(block_of_entry(entry)); }

// ---------------------------------------------------------------- reading by position

pread_stream::pread_stream(int fd, std::size_t buffer_size, const std::atomic<bool>* stop,
                           const std::atomic<bool>* cancel)
    : fd_(fd),
      stop_(stop),
      cancel_(cancel),
      buffer_(new (std::nothrow) char[buffer_size]) {
    if (buffer_ != nullptr)
        stream_ = open(buffer_size);
}

// Buffered, with a buffer of its own (a size without one is not taken): a
// stream of callbacks reads an unbuffered one a byte at a time.
std::FILE* pread_stream::open(std::size_t buffer_size) {
    cookie_io_functions_t io{};
    io.read = read;
    io.seek = seek;
    std::FILE* stream = ::fopencookie(this, "r", io);
    if (stream != nullptr) {
        std::setvbuf(stream, buffer_.get(), _IOFBF, buffer_size);
#ifdef ZORV_HAVE_FSETLOCKING
        // One thread reads it at a time: a read of a header's bytes one by
        // one need not take the stream's lock for each.
        ::__fsetlocking(stream, FSETLOCKING_BYCALLER);
#endif
    }
    return stream;
}

// One stream serves member after member: a stream per member would take
// the C library's lock of every stream twice for each. The data of a small
// member is read with what follows it, a buffer's worth: the next members
// that the stream is asked for are often among those bytes, which it then
// gives without a read of the file.
std::FILE* pread_stream::at(std::int64_t offset, std::int64_t length) {
    if (stream_ == nullptr)
        return nullptr;
    limit_ = length >= read_along_below && length <= INT64_MAX - offset ? offset + length : -1;
    if (move_within_buffer(offset))
        return stream_;
    return move_to(offset);
}

// The buffer holds the bytes up to the stream's position: the GNU C
// library's read pointer can be moved among them.
bool pread_stream::move_within_buffer(std::int64_t offset) {
#ifdef __GLIBC__
    const std::int64_t held = stream_->_IO_read_end - stream_->_IO_read_base;
    if (held > 0 && offset >= position_ - held && offset < position_) {
        stream_->_IO_read_ptr = stream_->_IO_read_end - (position_ - offset);
        std::clearerr(stream_);
        return true;
    }
#else
    (void)offset;
#endif
    return false;
}

pread_stream::~pread_stream() {
    if (stream_ != nullptr)
        std::fclose(stream_);
}

std::FILE* pread_stream::at(std::int64_t offset) {
    limit_ = -1;
    return move_to(offset);
}

// The C library's seek would read from the block boundary before the
// offset, up to a buffer of bytes that nobody reads (32 KiB a member on
// average, with buffers of 64 KiB): instead the buffer is dropped (flushing
// a stream that reads drops what it holds, and makes the library ask the
// stream where it is from then on) and the next read starts at the offset.
std::FILE* pread_stream::move_to(std::int64_t offset) {
    std::fflush(stream_);
    std::clearerr(stream_);
    position_ = offset;
    return stream_;
}

// The C library's own seek on a stream of callbacks drops the buffer
// whatever the offset; the GNU one lets its read pointer be moved on.
bool pread_stream::skip_buffered(std::int64_t count) {
#ifdef __GLIBC__
    if (stream_ != nullptr && count >= 0 && count <= stream_->_IO_read_end - stream_->_IO_read_ptr) {
        stream_->_IO_read_ptr += count;
        return true;
    }
#else
    (void)count;
#endif
    return false;
}

ssize_t pread_stream::read(void* cookie, char* bytes, std::size_t count) {
    auto* reader = static_cast<pread_stream*>(cookie);
    if ((reader->stop_ != nullptr && reader->stop_->load(std::memory_order_relaxed)) ||
        (reader->cancel_ != nullptr && reader->cancel_->load(std::memory_order_relaxed))) {
        errno = ECANCELED;
        return -1;
    }
    if (reader->position_ < reader->limit_)
        count = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count),
                                                                 reader->limit_ - reader->position_));
    for (;;) {
        ssize_t n = ::pread(reader->fd_, bytes, count, static_cast<off_t>(reader->position_));
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0)
            reader->position_ += n;
        return n;
    }
}

int pread_stream::seek(void* cookie, off64_t* offset, int whence) {
    auto* reader = static_cast<pread_stream*>(cookie);
    std::int64_t position;
    if (whence == SEEK_SET) {
        position = *offset;
    } else if (whence == SEEK_CUR) {
        position = reader->position_ + *offset;
    } else {
        off_t end = ::lseek(reader->fd_, 0, SEEK_END);
        if (end < 0)
            return -1;
        position = end + *offset;
    }
    if (position < 0) {
        errno = EINVAL;
        return -1;
    }
    reader->position_ = position;
    *offset = position;
    return 0;
}

// ---------------------------------------------------------------- threads

// The size a thread is given by default (that of the stack's limit), and a
// page below it that faults.
bool run_thread::reserve_stack() {
    if (stack_ != nullptr)
        return true;
    pthread_attr_t attributes;
    std::size_t size = 0;
    if (::pthread_attr_init(&attributes) == 0) {
        ::pthread_attr_getstacksize(&attributes, &size);
        ::pthread_attr_destroy(&attributes);
    }
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    size = std::max<std::size_t>((size + page - 1) / page * page, 16 * page);
    void* stack = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return false;
    ::mprotect(stack, page, PROT_NONE);
    stack_ = stack;
    mapped_ = size + page;
    guard_ = page;
    return true;
}

void run_thread::release_stack() {
    if (stack_ != nullptr)
        ::munmap(stack_, mapped_);
    stack_ = nullptr;
}

bool run_thread::start(const char* name, void (*body)(void*), void* argument) {
    if (!reserve_stack())
        return false;
    pthread_attr_t attributes;
    int error = ::pthread_attr_init(&attributes);
    if (error == 0)
        error = ::pthread_attr_setstack(&attributes, static_cast<char*>(stack_) + guard_, mapped_ - guard_);
    if (error != 0) {
        release_stack();
        errno = error;
        return false;
    }
    name_ = name;
    body_ = body;
    argument_ = argument;
    // The interrupts' handler runs on the main thread, which alone names
    // files: the thread starts with them held off.
    sigset_t interrupts, previous;
    interrupt_signal_set(&interrupts);
    ::pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
    error = ::pthread_create(&thread_, &attributes, enter, this);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::pthread_attr_destroy(&attributes);
    if (error != 0) {
        release_stack();
        errno = error;
        return false;
    }
    running_ = true;
    return true;
}

// Named by itself, before its first step: the name a thread is given from
// outside comes later, through a file of /proc.
void* run_thread::enter(void* self) {
    auto* thread = static_cast<run_thread*>(self);
    name_this_thread(thread->name_);
    thread->body_(thread->argument_);
    return nullptr;
}

void run_thread::join() {
    if (running_)
        ::pthread_join(thread_, nullptr);
    running_ = false;
    release_stack();
}

// ---------------------------------------------------------------- workers

pipeline_worker::pipeline_worker(member_pipeline& pipeline)
    : pipeline_(pipeline), memory_limit_(member_pipeline::worker_memory_limit) {}

pipeline_worker::~pipeline_worker() {
    if (lines_stream_ != nullptr)
        std::fclose(lines_stream_);
    if (data_stream_ != nullptr)
        std::fclose(data_stream_);
    std::free(filling_);
    if (spill_fd_ >= 0)
        ::close(spill_fd_);
}

bool pipeline_worker::set_up_streams() {
    cookie_io_functions_t lines_io{};
    lines_io.write = write_lines;
    lines_stream_ = ::fopencookie(this, "w", lines_io);
    cookie_io_functions_t data_io{};
    data_io.write = write_data;
    data_stream_ = ::fopencookie(this, "w", data_io);
    if (data_stream_ != nullptr)
        std::setvbuf(data_stream_, nullptr, _IONBF, 0);
    if (pipeline_.archive_fd_ >= 0) {
        archive_.reset(new (std::nothrow) pread_stream(pipeline_.archive_fd_, archive_buffer_size,
                                                       &pipeline_.stop_flag_,
                                                       main_side_ ? nullptr : &pipeline_.cancel_flag_));
        if (archive_ == nullptr || archive_->stream() == nullptr)
            return false;
    }
    return lines_stream_ != nullptr && data_stream_ != nullptr;
}

void pipeline_worker::prepare_progress(engine_context& context) {
    context.options = pipeline_.coding_;
    context.progress.quiet = pipeline_.quiet_;
    context.progress.names_only = pipeline_.names_only_;
    context.progress.out = lines_stream_;
    context.progress.stdout_is_tty = pipeline_.stdout_is_tty();
}

encoder_context* pipeline_worker::encoder() {
    if (encoder_ == nullptr) {
        encoder_ = create_encoder_context();
        if (encoder_ != nullptr)
            prepare_progress(common(*encoder_));
    }
    return encoder_.get();
}

decoder_context* pipeline_worker::decoder() {
    if (decoder_ == nullptr) {
        decoder_ = create_decoder_context();
        if (decoder_ != nullptr)
            prepare_progress(common(*decoder_));
    }
    return decoder_.get();
}

bool pipeline_worker::cancelled() const {
    return pipeline_.stop_flag_.load(std::memory_order_relaxed) ||
           (!main_side_ && pipeline_.cancel_flag_.load(std::memory_order_relaxed));
}

std::FILE* pipeline_worker::archive_at(std::int64_t offset, std::int64_t length) {
    return archive_->at(offset, length);
}

// Takes the next entry. Entries come one after another: a short wait for
// the next costs less than sleeping and being woken for it. A few such waits
// at a time are enough; the others sleep until woken.
pipeline_entry* pipeline_worker::take_entry() {
    member_pipeline& pipeline = pipeline_;
    for (;;) {
        if (pipeline.stop_flag_.load(std::memory_order_relaxed) || pipeline.releasing_.load(std::memory_order_relaxed))
            return nullptr;
        if (pipeline_entry* entry = pipeline.claim_work())
            return entry;
        if (pipeline.spinning_.fetch_add(1, std::memory_order_relaxed) < most_spinning) {
            pipeline_entry* entry = nullptr;
            auto until = std::chrono::steady_clock::now() + spin_time;
            // The clock is read now and then: reading it costs more than a
            // look at the queue.
            for (unsigned round = 1;; ++round) {
                if (pipeline.queued() > 0 && (entry = pipeline.claim_work()) != nullptr)
                    break;
                if (pipeline.stop_flag_.load(std::memory_order_relaxed) ||
                    pipeline.releasing_.load(std::memory_order_relaxed) ||
                    (round % spin_rounds_per_look == 0 && std::chrono::steady_clock::now() >= until))
                    break;
                pause_briefly();
            }
            pipeline.spinning_.fetch_sub(1, std::memory_order_relaxed);
            if (entry != nullptr)
                return entry;
        } else {
            pipeline.spinning_.fetch_sub(1, std::memory_order_relaxed);
        }
        sleep_until_work();
    }
}

// Sleeps until something is queued or the pipeline stops. A worker that
// goes to sleep, or gets up, lets the next wake-up be made.
void pipeline_worker::sleep_until_work() {
    member_pipeline& pipeline = pipeline_;
    std::unique_lock<std::mutex> lock(pipeline.mutex_);
    pipeline.sleeping_.fetch_add(1, std::memory_order_seq_cst);
    pipeline.waking_.store(false, std::memory_order_relaxed);
    pipeline.work_ready_.wait(lock, [&] {
        return pipeline.stopping_ || pipeline.releasing_.load(std::memory_order_relaxed) || pipeline.queued() > 0;
    });
    pipeline.sleeping_.fetch_sub(1, std::memory_order_seq_cst);
    pipeline.waking_.store(false, std::memory_order_relaxed);
}

// A worker counts itself busy before it takes an entry, so that a fall-back,
// which takes what is queued and waits until no worker is busy, never misses
// one that is taking an entry. A worker that takes one while more is queued
// than the others take wakes one more.
pipeline_entry* member_pipeline::claim_work() {
    busy_.fetch_add(1, std::memory_order_seq_cst);
    pipeline_entry* entry = nullptr;
    if (!cancelling_.load(std::memory_order_seq_cst)) {
        std::uint64_t head = work_head_.load(std::memory_order_acquire);
        while (head < work_tail_.load(std::memory_order_acquire)) {
            // A slot read with a head that others have moved may hold a later
            // entry already: the exchange then fails, and the slot is read
            // again.
            pipeline_entry* candidate = ring_[head & ring_mask_].load(std::memory_order_relaxed);
            if (work_head_.compare_exchange_weak(head, head + 1, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
                entry = candidate;
                break;
            }
        }
    }
    if (entry == nullptr) {
        if (busy_.fetch_sub(1, std::memory_order_seq_cst) == 1 && cancelling_.load(std::memory_order_seq_cst)) {
            std::lock_guard<std::mutex> lock(mutex_);
            main_wakes_.notify_all();
        }
        return nullptr;
    }
    claimed_bytes_.fetch_add(entry->queued_size_, std::memory_order_relaxed);
    wake_for_work();
    return entry;
}

// Small entries are handed over a few at a time: each hand-over moves the
// queue's end between the main thread's cache and the workers', and may
// wake one of them.
bool member_pipeline::push_work(pipeline_entry* entry) {
    ring_[filled_tail_ & ring_mask_].store(entry, std::memory_order_relaxed);
    ++filled_tail_;
    if (filled_tail_ - work_tail_.load(std::memory_order_relaxed) < published_batch &&
        entry->queued_size_ <= most_batched_size)
        return false;
    publish_work();
    return true;
}

void member_pipeline::publish_work() {
    if (work_tail_.load(std::memory_order_relaxed) != filled_tail_)
        work_tail_.store(filled_tail_, std::memory_order_seq_cst);
}

// The lock is taken and let go before the wake-up: a worker between its
// look at the queue and its sleep then either sees the entry or is asleep.
void member_pipeline::wake_for_work() {
    if (sleeping_.load(std::memory_order_seq_cst) == 0 ||
        queued() <= static_cast<std::size_t>(spinning_.load(std::memory_order_relaxed)) ||
        waking_.exchange(true, std::memory_order_relaxed))
        return;
    { std::lock_guard<std::mutex> lock(mutex_); }
    work_ready_.notify_one();
}

// What a worker cannot get memory for fails its member, which is then coded
// again in its turn on the main thread (follow).
void pipeline_worker::run() {
    while (pipeline_entry* entry = take_entry())
        code(entry);
    // Each worker frees its own contexts as it ends, all at once, rather
    // than the main thread one after another.
    encoder_.reset();
    decoder_.reset();
}

void pipeline_worker::code(pipeline_entry* entry) {
    start_entry(entry);
    try {
        entry->work(*this);
    } catch (const std::bad_alloc&) {
        entry->short_of_resources_ = true;
    }
    end_entry();
}

void pipeline_worker::start_entry(pipeline_entry* entry) {
    current_ = entry;
    filling_length_ = 0;
    first_block_ = true;
    expected_size_ = entry->queued_size_ - entry_weight;
    data_written_ = 0;
    data_error_ = 0;
    std::clearerr(lines_stream_);
    std::clearerr(data_stream_);
}

// Those of a member short of memory are dropped (keep_lines).
void pipeline_worker::hand_over_lines() {
    if (current_->short_of_resources_)
        lines_.clear();
    else if (!lines_.empty())
        current_->lines_.append(lines_);
}

// A member that the main thread follows ends under the lock, its last lines
// with the others; any other ends without it, its last lines left apart
// until done_ is seen. The main thread sets waited_on_ before it looks at
// done_ a last time and sleeps, and the worker sets done_ before it looks at
// waited_on_: one of the two sees the other.
void pipeline_worker::end_entry() {
    std::fflush(lines_stream_);
    if (filling_ != nullptr && filling_length_ > 0)
        push_filling_block();
    member_pipeline& pipeline = pipeline_;
    pipeline_entry* entry = current_;
    if (pipeline.watched_.load(std::memory_order_seq_cst) == entry) {
        std::lock_guard<std::mutex> lock(pipeline.mutex_);
        keep_lines([this] { hand_over_lines(); });
        entry->done_.store(true, std::memory_order_seq_cst);
        current_ = nullptr;
        pipeline.main_wakes_.notify_all();
    } else {
        keep_lines([this, entry] { entry->last_lines_.append(lines_); });
        entry->done_.store(true, std::memory_order_seq_cst);
        current_ = nullptr;
        if (pipeline.waited_on_.load(std::memory_order_seq_cst) == entry) {
            std::lock_guard<std::mutex> lock(pipeline.mutex_);
            pipeline.main_wakes_.notify_all();
        }
    }
    // The entry is the main thread's from here on.
    if (pipeline.busy_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        pipeline.cancelling_.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> lock(pipeline.mutex_);
        pipeline.main_wakes_.notify_all();
    }
}

// Lines that cannot be kept for want of memory fail the member, which is
// coded again in its turn: from then on its lines are dropped, so that what
// came out of them is where the lines of the second try begin.
template <class Keep>
void pipeline_worker::keep_lines(Keep&& keep) {
    try {
        if (!current_->short_of_resources_)
            keep();
    } catch (const std::bad_alloc&) {
        current_->short_of_resources_ = true;
    }
    if (current_->short_of_resources_)
        lines_.clear();
}

// The lines are kept by the worker and handed over when the member is done,
// or as they come while the main thread waits for this member. The stream
// callbacks run inside the C library: nothing may leave them by an
// exception, and what fails for want of memory fails the write (0 bytes
// taken: a write callback that returns less than it was given fails).
ssize_t pipeline_worker::write_lines(void* cookie, const char* bytes, std::size_t count) {
    auto* worker = static_cast<pipeline_worker*>(cookie);
    member_pipeline& pipeline = worker->pipeline_;
    if (worker->current_ == nullptr || worker->current_->short_of_resources_)
        return static_cast<ssize_t>(count);
    try {
        worker->lines_.add(worker->data_written_, bytes, count);
        if (pipeline.watched_.load(std::memory_order_acquire) == worker->current_) {
            std::lock_guard<std::mutex> lock(pipeline.mutex_);
            worker->hand_over_lines();
            if (pipeline.waited_on_.load(std::memory_order_relaxed) == worker->current_)
                pipeline.main_wakes_.notify_one();
        }
    } catch (const std::bad_alloc&) {
        worker->lines_.clear();
        worker->current_->short_of_resources_ = true;
        errno = ENOMEM;
        return 0;
    }
    return static_cast<ssize_t>(count);
}

// False when the block could not be handed over for want of memory: it is
// given back, and the member fails.
bool pipeline_worker::push_filling_block() {
    std::lock_guard<std::mutex> lock(pipeline_.mutex_);
    try {
        hand_over_lines();  // those drawn before the block's end come out with it
        current_->pieces_.push({data_piece::kind::memory, filling_, 0, filling_length_, this, filling_room_});
    } catch (const std::bad_alloc&) {
        std::free(filling_);
        held_ -= filling_room_;
        filling_ = nullptr;
        filling_length_ = 0;
        lines_.clear();
        current_->short_of_resources_ = true;
        errno = ENOMEM;
        return false;
    }
    if (pipeline_.waited_on_.load(std::memory_order_relaxed) == current_)
        pipeline_.main_wakes_.notify_one();
    filling_ = nullptr;
    filling_length_ = 0;
    return true;
}

// A write that fails returns the bytes it took, 0 or more, never -1: the C
// library takes the -1 of an unbuffered stream's write for a count, and
// then reports the whole write done (for a large one, after writing on from
// past the end of the caller's bytes). Once one write of the member's data
// has failed, every later one fails too, so that the data never goes on
// after a gap.
ssize_t pipeline_worker::write_data(void* cookie, const char* bytes, std::size_t count) {
    auto* worker = static_cast<pipeline_worker*>(cookie);
    member_pipeline& pipeline = worker->pipeline_;
    if (worker->data_error_ == 0 && worker->cancelled())
        worker->data_error_ = ECANCELED;
    if (worker->data_error_ != 0) {
        errno = worker->data_error_;
        return 0;
    }
    // The lines drawn so far come before these bytes.
    std::fflush(worker->lines_stream_);
    worker->data_written_ += static_cast<std::int64_t>(count);
    const auto* from = reinterpret_cast<const std::uint8_t*>(bytes);
    std::size_t left = count;
    while (left > 0) {
        if (worker->filling_ == nullptr) {
            std::size_t room = worker->first_block_ && worker->expected_size_ <=
                                                           static_cast<std::int64_t>(member_pipeline::small_block_size)
                                   ? member_pipeline::small_block_size
                                   : member_pipeline::data_block_size;
            worker->first_block_ = false;
            std::lock_guard<std::mutex> lock(pipeline.mutex_);
            if (worker->held_ + room <= worker->memory_limit_) {
                worker->filling_ = pipeline.take_block(room);
                if (worker->filling_ != nullptr)
                    worker->held_ += room;
            }
            worker->filling_length_ = 0;
            worker->filling_room_ = room;
        }
        if (worker->filling_ == nullptr) {
            // This worker's share of memory is taken: the rest goes to its
            // spill file.
            if (!worker->spill(from, left)) {
                worker->data_error_ = errno != 0 ? errno : EIO;
                return static_cast<ssize_t>(count - left);
            }
            break;
        }
        std::size_t n = std::min(left, worker->filling_room_ - worker->filling_length_);
        std::memcpy(worker->filling_ + worker->filling_length_, from, n);
        worker->filling_length_ += n;
        from += n;
        left -= n;
        if (worker->filling_length_ == worker->filling_room_ && !worker->push_filling_block()) {
            // The block is dropped with the bytes it held, these among them.
            worker->data_error_ = ENOMEM;
            return static_cast<ssize_t>(count - left - n);
        }
    }
    return static_cast<ssize_t>(count);
}

bool pipeline_worker::spill(const std::uint8_t* bytes, std::size_t count) {
    if (spill_fd_ < 0) {
        errno = ENOSPC;
        return false;
    }
    std::int64_t offset;
    {
        std::lock_guard<std::mutex> lock(pipeline_.mutex_);
        if (spill_outstanding_ == 0)
            spill_end_ = 0;  // everything spilled before has been taken
        pipeline_.spilled_ = true;
        offset = spill_end_;
        spill_end_ += static_cast<std::int64_t>(count);
        spill_outstanding_ += static_cast<std::int64_t>(count);
    }
    std::size_t written = 0;
    while (written < count) {
        ssize_t n = ::pwrite(spill_fd_, bytes + written, count - written,
                             static_cast<off_t>(offset + static_cast<std::int64_t>(written)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int error = n < 0 ? errno : ENOSPC;
            std::lock_guard<std::mutex> lock(pipeline_.mutex_);
            spill_outstanding_ -= static_cast<std::int64_t>(count);
            errno = error;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    std::lock_guard<std::mutex> lock(pipeline_.mutex_);
    piece_queue& pieces = current_->pieces_;
    try {
        hand_over_lines();
        if (!pieces.empty() && pieces.back().what == data_piece::kind::spilled && pieces.back().worker == this &&
            pieces.back().offset + static_cast<std::int64_t>(pieces.back().length) == offset)
            pieces.back().length += count;
        else
            pieces.push({data_piece::kind::spilled, nullptr, offset, count, this});
    } catch (const std::bad_alloc&) {
        spill_outstanding_ -= static_cast<std::int64_t>(count);
        lines_.clear();
        current_->short_of_resources_ = true;
        errno = ENOMEM;
        return false;
    }
    if (pipeline_.waited_on_.load(std::memory_order_relaxed) == current_)
        pipeline_.main_wakes_.notify_one();
    return true;
}

void pipeline_worker::rewind_data() {
    std::fflush(lines_stream_);
    std::lock_guard<std::mutex> lock(pipeline_.mutex_);
    hand_over_lines();
    // What the main thread has not taken of the data is dropped: it is
    // written over anyway.
    std::size_t dropped = filling_length_;
    current_->pieces_.drop_all([this, &dropped](const data_piece& piece) {
        dropped += piece.length;
        pipeline_.drop_piece(piece);
    });
    if (dropped > 0)
        current_->pieces_.push({data_piece::kind::filler, nullptr, 0, dropped, this});
    filling_length_ = 0;
    current_->pieces_.push({data_piece::kind::rewind, nullptr, data_written_, 0, this});
    if (pipeline_.waited_on_.load(std::memory_order_relaxed) == current_)
        pipeline_.main_wakes_.notify_one();
}

// ---------------------------------------------------------------- the pipeline

member_pipeline::member_pipeline(run_context& run, const setup& how)
    : run_(run),
      archive_fd_(how.archive_fd),
      spill_directory_(how.spill_directory),
      stdout_is_tty_(run.out != nullptr && ::isatty(::fileno(run.out)) ? 1 : 0),
      coding_(how.coding),
      quiet_(how.quiet),
      names_only_(how.names_only) {}

std::unique_ptr<member_pipeline> member_pipeline::start(run_context& run, const setup& how) {
    std::unique_ptr<member_pipeline> pipeline(new (std::nothrow) member_pipeline(run, how));
    if (pipeline == nullptr || !pipeline->set_up(how))
        return nullptr;
    return pipeline;
}

// Takes what the workers need, for as many of them as the descriptors and
// the memory allow, and starts the first. Nothing here ends the run: with
// less than one worker the run goes on one thread.
bool member_pipeline::set_up(const setup& how) {
    pipeline_size size = size_for_descriptors(how);
    if (size.workers < 1)
        return false;
    // The files made ahead are as many as the entries pending at most, with
    // their replacements; with fewer slots, what is pending finishes first
    // when they are taken (make_room_ahead).
    most_pending_ = size.most_pending;
    const std::size_t fewest = fewest_pending_per_worker * static_cast<std::size_t>(size.workers);
    while (how.makes_files_ahead && !run_.cleanup.reserve_ahead_slots(2 * most_pending_ + 64)) {
        if (most_pending_ == fewest)
            return false;
        most_pending_ = std::max(most_pending_ / 2, fewest);
    }
    std::size_t slots = 1;
    while (slots < 2 * most_pending_ + 2)
        slots <<= 1;
    ring_.reset(new (std::nothrow) std::atomic<pipeline_entry*>[slots]);
    ring_mask_ = slots - 1;
    if (ring_ == nullptr)
        return false;
    if (spill_directory_ != nullptr) {
        copy_buffer_.reset(new (std::nothrow) std::uint8_t[data_block_size]);
        if (copy_buffer_ == nullptr)
            return false;
    }
    try {
        // Every block a worker may hold, kept once given back without
        // taking memory then.
        // The main thread's own worker (helper) has a share too.
        const auto shares = static_cast<std::size_t>(size.workers) + 1;
        free_blocks_.reserve(shares * (worker_memory_limit / data_block_size));
        free_small_blocks_.reserve(shares * (worker_memory_limit / small_block_size));
        workers_.reserve(static_cast<std::size_t>(size.workers));
    } catch (const std::bad_alloc&) {
        return false;
    }
    planned_workers_ = static_cast<std::size_t>(size.workers);
    threads_.reset(new (std::nothrow) thread_budget(size.workers));
    if (threads_ == nullptr)
        return false;
    coding_.chunk_threads = threads_.get();
    reserve_descriptor_table(size.descriptors);
    // Set before a thread of the run starts, and given back once they have
    // all ended.
    previous_holder_ = run_.holder;
    run_.holder = this;
    run_.reports.set_ending_hook(
        [](void* self, int error_number) { static_cast<member_pipeline*>(self)->on_run_end(error_number); }, this);
    run_.room_maker = [](void* self) { return static_cast<member_pipeline*>(self)->make_room_for_memory(); };
    run_.room_maker_context = this;
    installed_ = true;
    if (!start_worker())
        return false;
    main_reader_.reset(new (std::nothrow) pipeline_worker(*this));
    if (main_reader_ == nullptr)
        return false;
    main_reader_->main_side_ = true;
    return main_reader_->set_up_streams();
}

member_pipeline::~member_pipeline() {
    // Entries left pending: the run ends abnormally, and what was made ahead
    // of them is removed by the clean-up that follows (or came before).
    const bool unfinished = !pending_.empty();
    stop_workers();
    if (lines_in_turn_ != nullptr)
        std::fclose(lines_in_turn_);
    pending_.clear();
    workers_.clear();
    helper_.reset();
    main_reader_.reset();
    free_kept_blocks();
    if (installed_) {
        run_.holder = previous_holder_;
        run_.reports.set_ending_hook(nullptr, nullptr);
        run_.room_maker = nullptr;
        run_.room_maker_context = nullptr;
    }
    entry_pool_.release();
    if (!unfinished)
        run_.cleanup.release_ahead_slots();
}

// Each worker is made as its thread starts, its stack first, the most it
// takes: when that cannot be had, nothing else was taken for it. When one
// cannot be made, the run goes on with those it has.
bool member_pipeline::start_worker() {
    if (workers_.size() == planned_workers_ || start_failed_ || stop_flag_.load(std::memory_order_relaxed))
        return false;
    // Threads that code a large member's chunks may hold the rest: then a
    // worker starts once they are given back.
    if (threads_->take(1) == 0)
        return false;
    std::unique_ptr<pipeline_worker> worker(new (std::nothrow) pipeline_worker(*this));
    bool made = worker != nullptr && worker->thread_.reserve_stack() && worker->set_up_streams() &&
                (spill_directory_ == nullptr || (worker->spill_fd_ = make_spill_file(spill_directory_)) >= 0);
    if (made) {
        pipeline_worker* started = worker.get();
        workers_.push_back(std::move(worker));  // within the room reserved
        made = started->thread_.start("zorv worker", [](void* self) { static_cast<pipeline_worker*>(self)->run(); },
                                      started);
        if (!made)
            workers_.pop_back();
    }
    if (!made)
        threads_->give(1);
    start_failed_ = !made;
    return made;
}

void member_pipeline::stop_workers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        stop_flag_.store(true, std::memory_order_relaxed);
    }
    work_ready_.notify_all();
    for (auto& worker : workers_)
        if (worker->thread_.joinable())
            worker->thread_.join();
    if (stop_also_) {
        std::function<void()> stop = std::move(stop_also_);
        stop_also_ = nullptr;
        stop();
    }
}

void member_pipeline::on_run_end(int error_number) {
    // A write that fails for want of room (of the disk, the quota or the
    // largest file a process may write) may have failed for the room that
    // work ahead or spill files took: the member is tried again in turn.
    // So is one that failed for want of memory or descriptors, which the
    // workers and the entries pending for them hold: they end first.
    bool no_room = error_number == ENOSPC || error_number == EDQUOT || error_number == EFBIG;
    bool short_of = is_resource_shortage(error_number);
    if (finishing_ && !fallen_back_ && ((no_room && work_ahead()) || short_of))
        throw retry_in_turn{short_of};
    if (!ending_) {
        ending_ = true;
        // What comes before the failure in member order comes out first;
        // what comes after it never started, as far as anyone can tell.
        if (!finishing_)
            drain();
    }
    stop_workers();
}

// Whether the run holds room on the disk that a run on one thread would not:
// work done ahead of its turn, or spill files.
bool member_pipeline::work_ahead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spilled_)
            return true;
    }
    for (const auto& entry : pending_)
        if (entry->has_work())
            return true;
    return false;
}

void member_pipeline::fall_back() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cancelling_.store(true, std::memory_order_seq_cst);
        cancel_flag_.store(true, std::memory_order_relaxed);
        publish_work();
        // What is queued is taken here, never started.
        std::uint64_t head = work_head_.load(std::memory_order_acquire);
        std::uint64_t tail = work_tail_.load(std::memory_order_relaxed);
        while (!work_head_.compare_exchange_weak(head, tail, std::memory_order_acq_rel, std::memory_order_acquire))
            continue;
        for (std::uint64_t slot = head; slot < tail; ++slot)
            ring_[slot & ring_mask_].load(std::memory_order_relaxed)->done_.store(true, std::memory_order_relaxed);
        main_wakes_.wait(lock, [this] { return busy_.load(std::memory_order_seq_cst) == 0; });
        cancelling_.store(false, std::memory_order_seq_cst);
        for (const auto& entry : pending_) {
            entry->lines_.clear();
            entry->last_lines_.clear();
            entry->pieces_.drop_all([this](const data_piece& piece) { drop_piece(piece); });
        }
    }
    for (const auto& entry : pending_)
        entry->drop_ahead();
    for (auto& worker : workers_) {
        if (worker->spill_fd_ >= 0 && ::ftruncate(worker->spill_fd_, 0) == 0)
            worker->spill_end_ = 0;
    }
    // The main thread's own worker is done with its contexts and spill file.
    helper_.reset();
    helper_failed_ = true;
    fallen_back_ = true;
}

std::uint8_t* member_pipeline::take_block(std::size_t room) {
    std::vector<std::uint8_t*>& kept = room == small_block_size ? free_small_blocks_ : free_blocks_;
    if (!kept.empty()) {
        std::uint8_t* block = kept.back();
        kept.pop_back();
        return block;
    }
    auto* block = static_cast<std::uint8_t*>(std::malloc(room));
    if (block != nullptr)
        ++blocks_made_;
    return block;
}

void member_pipeline::drop_piece(const data_piece& piece) {
    if (piece.what == data_piece::kind::memory) {
        (piece.room == small_block_size ? free_small_blocks_ : free_blocks_).push_back(piece.block);
        piece.worker->held_ -= piece.room;
    } else if (piece.what == data_piece::kind::spilled) {
        piece.worker->spill_outstanding_ -= static_cast<std::int64_t>(piece.length);
    }
}

void member_pipeline::release_piece(const data_piece& piece) {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_piece(piece);
}

bool member_pipeline::copy_spilled(const data_piece& piece, std::FILE* stream, bool* read_failed) {
    *read_failed = false;
    std::size_t done = 0;
    while (done < piece.length) {
        std::size_t n = std::min(piece.length - done, data_block_size);
        ssize_t got = ::pread(piece.worker->spill_fd_, copy_buffer_.get(), n,
                              static_cast<off_t>(piece.offset + static_cast<std::int64_t>(done)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO;
            *read_failed = true;
            return false;
        }
        errno = 0;
        if (std::fwrite(copy_buffer_.get(), 1, static_cast<std::size_t>(got), stream) !=
            static_cast<std::size_t>(got))
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

void member_pipeline::discard(pipeline_entry& entry) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        entry.lines_.clear();
        entry.pieces_.drop_all([this](const data_piece& piece) { drop_piece(piece); });
        if (entry.done_.load(std::memory_order_acquire)) {
            entry.last_lines_.clear();
            watched_.store(nullptr, std::memory_order_relaxed);
            return;
        }
        wait_for_more(lock, entry, INT64_MAX);
    }
}

// On a terminal the lines go out at once, as they are drawn; elsewhere they
// wait in the stream's buffer until it fills, a message is written (the
// reporters let the run's output out first) or the main thread waits.
void member_pipeline::write_lines(const std::string& lines) {
    head_lines_written_ += lines.size();
    if (run_.out == nullptr)
        return;
    std::fwrite(lines.data(), 1, lines.size(), run_.out);
    if (stdout_is_tty_)
        std::fflush(run_.out);
}

void member_pipeline::wait_for_more(std::unique_lock<std::mutex>& lock, pipeline_entry& entry,
                                    std::int64_t data_at) {
    lock.unlock();
    publish_work();
    spin_until_done(entry);
    if (!stdout_is_tty_ && run_.out != nullptr && !entry.done_.load(std::memory_order_acquire))
        std::fflush(run_.out);
    lock.lock();
    if (entry.lines_.ready(data_at) || !entry.pieces_.empty() || entry.done_.load(std::memory_order_relaxed))
        return;
    waited_on_.store(&entry, std::memory_order_seq_cst);
    watched_.store(&entry, std::memory_order_seq_cst);  // until follow returns
    // A worker that ended the member without the lock may not have seen
    // waited_on_.
    if (!entry.done_.load(std::memory_order_seq_cst)) {
        // What is queued is taken now: this thread waits for it.
        if (sleeping_.load(std::memory_order_seq_cst) > 0 && queued() > 0)
            work_ready_.notify_all();
        main_wakes_.wait(lock);
    }
    waited_on_.store(nullptr, std::memory_order_relaxed);
}

void member_pipeline::submit(std::unique_ptr<pipeline_entry> entry) {
    in_step step(*this);
    pipeline_entry* raw = entry.get();
    bool work = raw->has_work();
    try {
        pending_.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
        // The entry stays the caller's: room is made, once, and it goes in.
        if (workers_released_)
            throw;
        release_workers();
        pending_.push_back(std::move(entry));
    }
    if (work && fallen_back_) {
        raw->done_.store(true, std::memory_order_relaxed);  // coded in its turn, on this thread
    } else if (work) {
        raw->queued_size_ = raw->work_size() + entry_weight;
        raw->last_lines_.reserve(lines_reserved, 4);
        pushed_bytes_ += raw->queued_size_;
        if (push_work(raw) && worker_pays())
            start_worker();
        // A worker waiting briefly takes it; one asleep is woken only when
        // more is queued than those waiting take (the main thread wakes them
        // all before it waits).
        wake_for_work();
    }
    finish_ready(finished_per_submit);
    while (pending_.size() > most_pending_)
        finish_head();
}

// No worker is idle (one that sleeps or spins would take the entry), and
// more is queued than a start's worth for each worker at work: what is
// queued short of that, those at work clear, or the main thread as it
// waits.
bool member_pipeline::worker_pays() const {
    return workers_.size() < planned_workers_ && sleeping_.load(std::memory_order_seq_cst) == 0 &&
           spinning_.load(std::memory_order_relaxed) == 0 &&
           queued_bytes() > worker_start_bytes * static_cast<std::int64_t>(workers_.size());
}

bool member_pipeline::others_busy() const {
    return sleeping_.load(std::memory_order_seq_cst) == 0 && spinning_.load(std::memory_order_relaxed) == 0;
}

bool member_pipeline::help_with(const pipeline_entry& head) {
    if (fallen_back_ || queued() == 0)
        return false;
    pipeline_worker* worker = helper();
    if (worker == nullptr)
        return false;
    pipeline_entry* entry = claim_for_helper(head);
    if (entry == nullptr)
        return false;
    in_step step(*this);
    worker->code(entry);
    return true;
}

// As a worker claims an entry (claim_work), but only a small one: the head,
// or, while every worker is busy, the next queued. No fall-back is under
// way: only the main thread makes one.
pipeline_entry* member_pipeline::claim_for_helper(const pipeline_entry& head) {
    busy_.fetch_add(1, std::memory_order_seq_cst);
    pipeline_entry* entry = nullptr;
    std::uint64_t at = work_head_.load(std::memory_order_acquire);
    const std::uint64_t tail = work_tail_.load(std::memory_order_relaxed);
    while (at < tail) {
        // Entries are dropped by this thread alone: the one in the slot
        // read, even with a head that others have moved since, is pending.
        pipeline_entry* candidate = ring_[at & ring_mask_].load(std::memory_order_relaxed);
        if (candidate->queued_size_ > most_helped_size || (candidate != &head && !others_busy()))
            break;
        if (work_head_.compare_exchange_weak(at, at + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
            entry = candidate;
            break;
        }
    }
    if (entry == nullptr) {
        busy_.fetch_sub(1, std::memory_order_seq_cst);
        return nullptr;
    }
    claimed_bytes_.fetch_add(entry->queued_size_, std::memory_order_relaxed);
    return entry;
}

pipeline_worker* member_pipeline::helper() {
    if (helper_ == nullptr && !helper_failed_) {
        std::unique_ptr<pipeline_worker> made(new (std::nothrow) pipeline_worker(*this));
        if (made != nullptr && made->set_up_streams() &&
            (spill_directory_ == nullptr || (made->spill_fd_ = make_spill_file(spill_directory_)) >= 0)) {
            made->memory_limit_ = helper_memory_limit;
            helper_ = std::move(made);
        } else {
            helper_failed_ = true;
        }
    }
    return helper_.get();
}

void member_pipeline::spin_until_done(const pipeline_entry& entry) {
    if (entry.queued_size_ > most_spun_size)
        return;
    const auto until = std::chrono::steady_clock::now() + main_spin_time;
    for (unsigned round = 1; !entry.done_.load(std::memory_order_acquire); ++round) {
        if (round % spin_rounds_per_look == 0 && std::chrono::steady_clock::now() >= until)
            return;
        pause_briefly();
    }
}

bool member_pipeline::head_ready() {
    pipeline_entry& head = *pending_.front();
    return !head.has_work() || head.done_.load(std::memory_order_acquire);
}

void member_pipeline::finish_ready(std::size_t most) {
    for (std::size_t finished = 0; finished < most && !pending_.empty() && head_ready(); ++finished)
        finish_head();
}

void member_pipeline::finish_head() {
    std::unique_ptr<pipeline_entry> head = std::move(pending_.front());
    pending_.pop_front();
    if (head->has_work() && !head->done_.load(std::memory_order_acquire)) {
        publish_work();
        // Workers asleep get up for what is queued, as before a wait: the
        // main thread codes the head (and, when every worker is busy, what
        // follows) meanwhile, but feeding them is its work.
        if (sleeping_.load(std::memory_order_seq_cst) > 0 && queued() > 0) {
            { std::lock_guard<std::mutex> lock(mutex_); }
            work_ready_.notify_all();
        }
        while (!head->done_.load(std::memory_order_acquire) && help_with(*head))
            continue;
    }
    finishing_ = true;
    head_lines_written_ = 0;
    bool again = false;
    try {
        head->finish(*this);
    } catch (const retry_in_turn& retry) {
        fall_back();
        if (retry.release)
            release_workers();
        again = true;
    } catch (const std::bad_alloc&) {
        // Memory the member's finish could not have: the workers give theirs
        // back, and it is finished again as on one thread.
        if (fallen_back_)
            throw;
        release_workers();
        again = true;
    }
    if (again) {
        // The member's lines start over from its start: what its first try
        // wrote of them is not written twice.
        lines_to_pass_over_ = head_lines_written_;
        head->finish(*this);
        lines_to_pass_over_ = 0;
    }
    finishing_ = false;
}

void member_pipeline::release_workers() {
    if (!fallen_back_)
        fall_back();
    if (workers_released_)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        releasing_.store(true, std::memory_order_relaxed);
    }
    work_ready_.notify_all();
    for (auto& worker : workers_) {
        if (worker->thread_.joinable())
            worker->thread_.join();
        if (worker->spill_fd_ >= 0)
            ::close(worker->spill_fd_);
        worker->spill_fd_ = -1;
    }
    free_kept_blocks();
    workers_released_ = true;
}

void member_pipeline::free_kept_blocks() {
    for (std::vector<std::uint8_t*>* kept : {&free_blocks_, &free_small_blocks_}) {
        for (std::uint8_t* block : *kept)
            std::free(block);
        kept->clear();
    }
}

// A failed allocation is made room for once, where the main thread takes a
// member's decisions (or does anything but a step of the pipeline): the
// pipeline falls back and its workers end, giving back what they hold (their
// stacks, contexts, blocks and spill files), and the run goes on as on one
// thread. Anywhere else the allocation fails: on a worker its member is coded
// again in its turn, and on the main thread while a member finishes, that
// member is. Other threads never look at the main thread's state.
bool member_pipeline::make_room_for_memory() {
    if (std::this_thread::get_id() != main_thread_ || finishing_ || in_step_ || workers_released_)
        return false;
    release_workers();
    return true;
}

// The run-end hook takes the want of memory for what the workers hold: the
// member is coded again in its turn, with the workers ended, and this
// message never comes out.
void member_pipeline::fail_for_resources() {
    errno = ENOMEM;
    run_.reports.fatal("Not enough memory");
}

std::FILE* member_pipeline::lines_in_turn() {
    if (lines_to_pass_over_ == 0 || run_.out == nullptr)
        return run_.out;
    if (lines_in_turn_ == nullptr) {
        cookie_io_functions_t io{};
        io.write = pass_lines_over;
        lines_in_turn_ = ::fopencookie(this, "w", io);
        if (lines_in_turn_ == nullptr)
            return run_.out;
        std::setvbuf(lines_in_turn_, nullptr, _IONBF, 0);
    }
    return lines_in_turn_;
}

ssize_t member_pipeline::pass_lines_over(void* cookie, const char* bytes, std::size_t count) {
    auto* pipeline = static_cast<member_pipeline*>(cookie);
    std::size_t passed = std::min(count, pipeline->lines_to_pass_over_);
    pipeline->lines_to_pass_over_ -= passed;
    if (passed < count) {
        std::fwrite(bytes + passed, 1, count - passed, pipeline->run_.out);
        if (pipeline->stdout_is_tty_)
            std::fflush(pipeline->run_.out);
    }
    return static_cast<ssize_t>(count);
}

void member_pipeline::drain() {
    while (!pending_.empty())
        finish_head();
}

bool member_pipeline::holding() const { return !ending_ && !finishing_ && !pending_.empty(); }

member_pipeline::held_entry& member_pipeline::tail_held() {
    if (!pending_.empty())
        if (auto* held = dynamic_cast<held_entry*>(pending_.back().get()))
            return *held;
    std::unique_ptr<held_entry> held(new (entry_pool_) held_entry);
    held_entry& made = *held;
    pending_.push_back(std::move(held));
    return made;
}

void member_pipeline::hold(std::FILE* stream, const char* bytes, std::size_t count) {
    tail_held().add(stream, bytes, count);
}

void member_pipeline::made_ahead(const char* name, bool directory) {
    if (!holding())
        return;  // its turn has come: nothing is pending before it
    int slot = run_.cleanup.register_ahead(name, directory);
    if (slot < 0) {
        // Every slot is taken: what is pending finishes, and then nothing
        // made so far is ahead of its turn any more.
        drain();
        return;
    }
    tail_held().add_slot(slot);
}

void member_pipeline::make_room_ahead() {
    if (run_.cleanup.free_ahead_slots() == 0)
        drain();
}

}  // namespace zorv
