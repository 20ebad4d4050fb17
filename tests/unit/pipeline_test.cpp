// The pipeline of a run with threads: members coded by workers in whatever
// order finish in member order, with their lines, and the main thread's own
// lines between them keep their places.
#include "commands/member_pipeline.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/diagnostics.h"

namespace zorv {
namespace {

// A member whose coding takes a while, longer for some than for others; its
// worker writes a line of its own, and its finish reports.
class slow_entry final : public pipeline_entry {
public:
    slow_entry(int number, std::vector<int>* finished) : number_(number), finished_(finished) {}
    bool has_work() const override { return true; }
    void work(pipeline_worker& worker) override {
        std::this_thread::sleep_for(std::chrono::microseconds((number_ * 7919) % 3000));
        std::fprintf(worker.lines(), "coded %d\n", number_);
    }
    void finish(member_pipeline& pipeline) override {
        pipeline.follow(*this, [](const data_piece&) {});
        finished_->push_back(number_);
        report_message("finished %d", number_);
    }

private:
    int number_;
    std::vector<int>* finished_;
};

TEST(parallel_pipeline, members_finish_in_their_order_with_the_lines_between_them) {
    std::vector<int> finished;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        member_pipeline::setup how;
        how.threads = 4;
        member_pipeline pipeline(how);
        for (int i = 0; i < 200; ++i) {
            pipeline.submit(std::make_unique<slow_entry>(i, &finished));
            if (i % 50 == 0)
                report_warning("said before member %d", i + 1);  // waits behind member i
        }
        pipeline.drain();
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

}  // namespace
}  // namespace zorv
