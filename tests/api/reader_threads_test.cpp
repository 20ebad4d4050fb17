// Independent handles of the C API used on several threads at once: each
// reader (with its own thread for large members) and each bare stream keeps
// to its own state.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_support.h"
#include "zorv.h"

namespace {

using namespace zorv_test;
using namespace zorv_test::api;

// Checks that the C API keeps no state shared between handles. Four archives are built first; then
// one thread each reads its own archive back, tests its second member, and passes the same text
// through the bare encoder and decoder. Results are compared only after all the threads are
// joined.
TEST(api_threads, readers_and_streams_on_several_threads_at_once) {
    std::vector<std::string> texts;
    std::vector<std::string> archives;
    for (unsigned i = 0; i < 4; ++i) {
        texts.push_back(text_bytes(400000 + i * 1000, 20 + i));
        archives.push_back(lzh::archive({compressed("large", texts.back(), i % 2 ? "-lh6-" : "-lh5-"),
                                         compressed("small", texts.back().substr(0, 1000))}));
    }
    // Ints rather than bools: std::vector<bool> packs its elements into shared words, so threads
    // setting different elements would race. A thread that returns early leaves its 0.
    std::vector<int> good(texts.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // i is captured by value because the loop goes on changing it while the threads run; the
        // vectors are captured by reference and outlive the join.
        threads.emplace_back([&, i] {
            reader_ptr reader = new_reader();
            if (zorv_reader_open_memory(reader.get(), archives[i].data(), archives[i].size()) != ZORV_OK)
                return;
            const zorv_member* member = nullptr;
            int status = 0;
            bool same = zorv_reader_next(reader.get(), &member) == ZORV_OK &&
                        read_member(reader.get(), 777, &status) == texts[i] && status == ZORV_END;
            same = same && zorv_reader_next(reader.get(), &member) == ZORV_OK &&
                   zorv_reader_test(reader.get()) == ZORV_OK;
            std::string packed;
            same = same && zorv_encode_stream("-lh7-", texts[i].data(), texts[i].size(), append_to, &packed,
                                              nullptr) == ZORV_OK;
            // The decoder writes into this buffer, so it must have its full size beforehand.
            std::string expanded(texts[i].size(), '\0');
            same = same && zorv_decode_stream("-lh7-", packed.data(), packed.size(), expanded.data(),
                                              expanded.size(), nullptr) == ZORV_OK &&
                   expanded == texts[i];
            good[i] = same;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(good, std::vector<int>(texts.size(), 1));
}

}  // namespace
