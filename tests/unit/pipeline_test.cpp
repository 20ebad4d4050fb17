// The pipeline of a run with threads: members coded by workers in whatever
// order finish in member order, with their lines, and the main thread's own
// lines between them keep their places.
#include "archive/member_pipeline.h"

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive/run.h"
#include "base/output_hold.h"
#include "base/report.h"
#include "cli/diagnostics.h"

namespace zorv {
namespace {

// A member whose coding takes a while, longer for some than for others; its
// worker writes a line of its own, and its finish reports.
class slow_entry final : public pipeline_entry {
public:
    slow_entry(int number, std::vector<int>* finished, reporter& reports = program_reports())
        : number_(number), finished_(finished), reports_(reports) {}
    bool has_work() const override { return true; }
    void work(pipeline_worker& worker) override {
        std::this_thread::sleep_for(std::chrono::microseconds((number_ * 7919) % 3000));
        std::fprintf(worker.lines(), "coded %d\n", number_);
    }
    void finish(member_pipeline& pipeline) override {
        pipeline.follow(*this, [](const data_piece&) {});
        finished_->push_back(number_);
        reports_.message("finished %d", number_);
    }

private:
    int number_;
    std::vector<int>* finished_;
    reporter& reports_;
};

TEST(parallel_pipeline, members_finish_in_their_order_with_the_lines_between_them) {
    std::vector<int> finished;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        member_pipeline::setup how;
        how.workers = 4;
        std::unique_ptr<member_pipeline> pipeline = member_pipeline::start(program_run(), how);
        ASSERT_NE(pipeline, nullptr);
        for (int i = 0; i < 200; ++i) {
            pipeline->submit(std::make_unique<slow_entry>(i, &finished));
            if (i % 50 == 0)
                report_warning("said before member %d", i + 1);  // waits behind member i
        }
        pipeline->drain();
    }
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    std::string expected_out, expected_err;
    std::vector<int> in_order;
    for (int i = 0; i < 200; ++i) {
        in_order.push_back(i);
        expected_out += "coded " + std::to_string(i) + "\n";
        expected_err += "Zorv: finished " + std::to_string(i) + "\n";
        if (i % 50 == 0)
            expected_err += "Zorv: Warning: said before member " + std::to_string(i + 1) + "\n";
    }
    EXPECT_EQ(finished, in_order);
    EXPECT_EQ(out, expected_out);
    EXPECT_EQ(err, expected_err);
}

// A run that is not the program's: its output and its reporter's lines go
// to streams of its own, and its reporter holds them, with the stream they
// go to, while the run's output waits; a fatal error or an end leaves by
// run_ended.
class own_run {
    // A stream of memory, and what was written to it.
    struct memory_stream {
        memory_stream() : stream(::open_memstream(&bytes, &size)) {}
        ~memory_stream() {
            std::fclose(stream);
            std::free(bytes);
        }
        std::string text() {
            std::fflush(stream);
            return std::string(bytes, size);
        }
        char* bytes = nullptr;
        std::size_t size = 0;
        std::FILE* stream;
    };
    class stream_reporter final : public reporter {
    public:
        explicit stream_reporter(own_run& owner) : owner_(owner) {}

    private:
        void deliver(report_kind, std::string_view text, int) override {
            std::string line = std::string(text) + "\n";
            std::FILE* err = owner_.err_.stream;
            if (output_holder* holder = owner_.run.holding())
                hold_text(*holder, err, line);
            else
                std::fwrite(line.data(), 1, line.size(), err);
        }
        own_run& owner_;
    };
    struct no_host final : run_host {};

    memory_stream out_;
    memory_stream err_;
    run_settings settings_{};
    stream_reporter reports_{*this};
    cleanup_registry cleanup_;
    no_host host_;

public:
    std::string out() { return out_.text(); }
    std::string err() { return err_.text(); }

    run_context run{settings_, reports_, cleanup_, host_, out_.stream};
};

TEST(parallel_pipeline, a_run_of_its_own_gets_its_lines_and_reports_and_the_program_none) {
    own_run own;
    run_context& run = own.run;
    std::vector<int> finished;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        member_pipeline::setup how;
        how.workers = 2;
        std::unique_ptr<member_pipeline> pipeline = member_pipeline::start(run, how);
        ASSERT_NE(pipeline, nullptr);
        EXPECT_EQ(run.holder, pipeline.get());
        EXPECT_EQ(program_run().holder, nullptr);
        for (int i = 0; i < 20; ++i) {
            pipeline->emplace<slow_entry>(i, &finished, run.reports);
            if (i % 10 == 0)
                run.reports.warning("said before member %d", i + 1);  // waits behind member i
        }
        pipeline->drain();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(run.holder, nullptr);
    EXPECT_FALSE(run.make_room());
    std::string expected_out, expected_err;
    for (int i = 0; i < 20; ++i) {
        expected_out += "coded " + std::to_string(i) + "\n";
        expected_err += "finished " + std::to_string(i) + "\n";
        if (i % 10 == 0)
            expected_err += "said before member " + std::to_string(i + 1) + "\n";
    }
    EXPECT_EQ(own.out(), expected_out);
    EXPECT_EQ(own.err(), expected_err);
}

// A fatal error while members are pending lets out those before it first,
// then ends the run by a throw, through which the pipeline stops.
TEST(parallel_pipeline, a_fatal_error_lets_the_members_before_it_out_and_ends_the_run) {
    own_run own;
    run_context& run = own.run;
    std::vector<int> finished;
    int status = -1;
    try {
        member_pipeline::setup how;
        how.workers = 2;
        std::unique_ptr<member_pipeline> pipeline = member_pipeline::start(run, how);
        ASSERT_NE(pipeline, nullptr);
        for (int i = 0; i < 5; ++i)
            pipeline->emplace<slow_entry>(i, &finished, run.reports);
        errno = 0;
        run.reports.fatal("Cannot go on");
    } catch (const run_ended& end) {
        status = end.status;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(finished, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(own.out(), "coded 0\ncoded 1\ncoded 2\ncoded 3\ncoded 4\n");
    EXPECT_EQ(own.err(), "finished 0\nfinished 1\nfinished 2\nfinished 3\nfinished 4\nCannot go on\n");
    EXPECT_EQ(run.holder, nullptr);
}

// Memory that runs short on the main thread, between the members' steps,
// ends the workers once: the run goes on as on one thread. Asked from
// another thread, or again, nothing is given back.
TEST(parallel_pipeline, memory_short_on_the_main_thread_ends_the_workers_once) {
    own_run own;
    run_context& run = own.run;
    member_pipeline::setup how;
    how.workers = 2;
    std::unique_ptr<member_pipeline> pipeline = member_pipeline::start(run, how);
    ASSERT_NE(pipeline, nullptr);
    bool made_elsewhere = true;
    std::thread other([&] { made_elsewhere = run.make_room(); });
    other.join();
    EXPECT_FALSE(made_elsewhere);
    EXPECT_FALSE(pipeline->fallen_back());
    EXPECT_TRUE(run.make_room());
    EXPECT_TRUE(pipeline->fallen_back());
    EXPECT_FALSE(run.make_room());
    pipeline.reset();
    EXPECT_EQ(run.room_maker, nullptr);
}

// A member whose worker writes data and lines in turn, then goes back to the
// member's start (as when compression does not pay) and writes again. Its
// finish writes each piece taken as "dN" (N the bytes of the member the
// archive has had) and "rewind" where it goes back.
class interleaved_entry final : public pipeline_entry {
public:
    explicit interleaved_entry(bool worker_ahead) : worker_ahead_(worker_ahead) {}
    bool has_work() const override { return true; }
    void work(pipeline_worker& worker) override {
        auto pause = [this] {
            if (!worker_ahead_)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        write_bytes(worker.data(), 100000);
        std::fputs("L1\n", worker.lines());
        pause();
        write_bytes(worker.data(), 10);
        std::fputs("L2\n", worker.lines());
        pause();
        write_bytes(worker.data(), 70000);
        pause();
        worker.rewind_data();
        write_bytes(worker.data(), 5000);
        std::fputs("L3\n", worker.lines());
        worked_.store(true);
    }
    void finish(member_pipeline& pipeline) override {
        while (worker_ahead_ && !worked_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::int64_t at = 0;
        pipeline.follow(*this, [&at](const data_piece& piece) {
            if (piece.what == data_piece::kind::rewind) {
                at = 0;
                std::fputs("rewind\n", stdout);
            } else {
                at += static_cast<std::int64_t>(piece.length);
                std::fprintf(stdout, "d%lld\n", static_cast<long long>(at));
            }
        });
    }

private:
    static void write_bytes(std::FILE* stream, std::size_t count) {
        std::string bytes(count, 'x');
        std::fwrite(bytes.data(), 1, bytes.size(), stream);
    }
    bool worker_ahead_;
    std::atomic<bool> worked_{false};
};

// The lines of a member come out where its data reaches the archive, whether
// the main thread follows the worker as it goes or the worker was done long
// before: a write that fails then stops at the same line as on one thread.
TEST(parallel_pipeline, a_members_lines_come_out_where_its_data_reaches_the_archive) {
    for (bool worker_ahead : {false, true}) {
        SCOPED_TRACE(worker_ahead ? "worker ahead" : "followed as it goes");
        testing::internal::CaptureStdout();
        {
            member_pipeline::setup how;
            how.workers = 2;
            how.spill_directory = "/tmp";
            std::unique_ptr<member_pipeline> pipeline = member_pipeline::start(program_run(), how);
        ASSERT_NE(pipeline, nullptr);
            pipeline->submit(std::make_unique<interleaved_entry>(worker_ahead));
            pipeline->drain();
        }
        std::string out = testing::internal::GetCapturedStdout();
        // Pieces come in sizes that depend on the timing: only the last of
        // each run of them before a line counts.
        std::string lines, last_data;
        std::size_t start = 0;
        while (start < out.size()) {
            std::size_t end = out.find('\n', start);
            std::string line = out.substr(start, end - start);
            start = end + 1;
            if (line[0] == 'd') {
                last_data = line;
                continue;
            }
            if (!last_data.empty())
                lines += last_data + " ";
            last_data.clear();
            lines += line + " ";
        }
        EXPECT_EQ(lines, "d100000 L1 d100010 L2 d170010 rewind d5000 L3 ");
    }
}

// A member whose worker writes more data than its share of memory holds
// before the main thread takes any, while its spill file cannot grow past
// 1 MiB (the largest file a process may write): the writes past that room
// fail, and every byte that a write reported as written reaches the
// archive.
// What it found, kept past the entry, which goes once it is finished.
struct spill_counts {
    std::size_t reported = 0;
    int failed_writes = 0;
    std::size_t taken = 0;
};

class spilling_entry final : public pipeline_entry {
public:
    explicit spilling_entry(spill_counts& counts) : counts_(counts) {}
    bool has_work() const override { return true; }
    void work(pipeline_worker& worker) override {
        std::string chunk(256 * 1024, 's');
        for (int i = 0; i < 16; ++i) {
            std::size_t n = std::fwrite(chunk.data(), 1, chunk.size(), worker.data());
            counts_.reported += n;
            if (n != chunk.size())
                ++counts_.failed_writes;
        }
        worked_.store(true);
    }
    void finish(member_pipeline& pipeline) override {
        while (!worked_.load())
            std::this_thread::yield();
        pipeline.follow(*this, [this](const data_piece& piece) { counts_.taken += piece.length; });
    }

private:
    spill_counts& counts_;
    std::atomic<bool> worked_{false};
};

TEST(parallel_pipeline, a_worker_write_that_fails_says_so) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = 1 << 20;
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    spill_counts counts;
    {
        member_pipeline::setup how;
        how.workers = 1;
        how.spill_directory = "/tmp";
        std::unique_ptr<member_pipeline> pipeline = member_pipeline::start(program_run(), how);
        ASSERT_NE(pipeline, nullptr);
        pipeline->submit(std::make_unique<spilling_entry>(counts));
        pipeline->drain();
        EXPECT_GT(counts.failed_writes, 0);
        EXPECT_LT(counts.reported, 16u * 256 * 1024);
        EXPECT_EQ(counts.taken, counts.reported);
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);
}

// A quick member of some size (entries of several sizes go round through
// the pipeline's memory): its worker writes a line, flushes it, and writes
// another; every hundredth takes a while, so that the main thread waits on
// it and follows its lines as they come.
template <std::size_t Size>
class sized_entry final : public pipeline_entry {
public:
    explicit sized_entry(int number) : number_(number) { pad_[0] = static_cast<char>(number); }
    bool has_work() const override { return true; }
    void work(pipeline_worker& worker) override {
        std::fprintf(worker.lines(), "%d begun (%zu)\n", number_, Size);
        std::fflush(worker.lines());
        if (number_ % 100 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        std::fprintf(worker.lines(), "%d ended %d\n", number_, pad_[0]);
    }
    void finish(member_pipeline& pipeline) override { pipeline.follow(*this, [](const data_piece&) {}); }

private:
    int number_;
    char pad_[Size];
};

// Many more members than the queue of entries waiting for a worker has
// slots, of more sizes than the pipeline keeps memory for: every line comes
// out once, in member order, whether the worker ended the member long
// before its turn or while the main thread waited on it.
TEST(parallel_pipeline, many_quick_members_of_several_sizes_keep_their_order) {
    constexpr int members = 6000;
    testing::internal::CaptureStdout();
    {
        member_pipeline::setup how;
        how.workers = 3;
        std::unique_ptr<member_pipeline> pipeline = member_pipeline::start(program_run(), how);
        ASSERT_NE(pipeline, nullptr);
        for (int i = 0; i < members; ++i) {
            switch (i % 6) {
            case 0: pipeline->emplace<sized_entry<1>>(i); break;
            case 1: pipeline->emplace<sized_entry<100>>(i); break;
            case 2: pipeline->emplace<sized_entry<1000>>(i); break;
            case 3: pipeline->emplace<sized_entry<3000>>(i); break;
            case 4: pipeline->emplace<sized_entry<5000>>(i); break;
            default: pipeline->emplace<sized_entry<9000>>(i); break;
            }
        }
        pipeline->drain();
    }
    std::string out = testing::internal::GetCapturedStdout();
    static constexpr std::size_t sizes[] = {1, 100, 1000, 3000, 5000, 9000};
    std::string expected;
    for (int i = 0; i < members; ++i)
        expected += std::to_string(i) + " begun (" + std::to_string(sizes[i % 6]) + ")\n" + std::to_string(i) +
                    " ended " + std::to_string(static_cast<int>(static_cast<char>(i))) + "\n";
    EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace zorv
