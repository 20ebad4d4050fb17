// Contexts share nothing that changes: members compressed and expanded on
// several threads at once, each thread with contexts of its own, come out
// exactly as they do one after another on one thread with one context of
// each kind: the same compressed bytes, expanded bytes, CRCs, sizes,
// failures, and the same lines gathered from each member's progress.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "codec/context.h"
#include "codec/method_table.h"
#include "codec/slide.h"
#include "cli/settings.h"
#include "unit/codec_test_support.h"
#include "unit/sample_data.h"

namespace zorv {
namespace {

using zorv_test::contents_of;
using zorv_test::stream_of;

// One member's work: compress data with an encoding method (0 for none),
// then expand the packed data with the decoding method.
struct member_job {
    int encode_method;
    int decode_method;
    std::string data;    // the file, or the packed data when there is no encoding
    std::int64_t original;  // the original size to expand
};

struct member_result {
    std::string packed;
    std::int64_t consumed_by_encoder = 0;
    std::uint16_t encode_crc = 0;
    engine_status decode_status = engine_status::ok;
    engine_failure failure;
    std::string expanded;
    std::uint16_t decode_crc = 0;
    std::int64_t consumed_by_decoder = 0;
    std::string lines;  // what the member's progress printed

    bool operator==(const member_result& other) const {
        return packed == other.packed && consumed_by_encoder == other.consumed_by_encoder &&
               encode_crc == other.encode_crc && decode_status == other.decode_status &&
               failure.status == other.failure.status && failure.error_number == other.failure.error_number &&
               failure.value == other.failure.value && expanded == other.expanded &&
               decode_crc == other.decode_crc && consumed_by_decoder == other.consumed_by_decoder &&
               lines == other.lines;
    }
};

// A stream in memory that collects one member's lines.
struct gathered_lines {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* stream = ::open_memstream(&text, &size);

    ~gathered_lines() {
        if (stream != nullptr)
            std::fclose(stream);
        std::free(text);
    }
    std::string take() {
        std::fflush(stream);
        return std::string(text, size);
    }
};

// Codes one member with the given contexts, the member's lines gathered
// apart from standard output, as a worker thread would.
member_result code_member(encoder_context& encoder, decoder_context& decoder, const member_job& job) {
    member_result result;
    gathered_lines lines;
    common(encoder).progress.out = lines.stream;
    common(decoder).progress.out = lines.stream;
    std::string packed = job.data;
    if (job.encode_method != 0) {
        setup_encoder(encoder, job.encode_method);
        std::FILE* in = stream_of(job.data);
        std::FILE* out = std::tmpfile();
        progress_open(common(encoder).progress, "member", static_cast<std::int64_t>(job.data.size()), "Freezing",
                      encoder.coding.dictionary_size);
        encode_job encoding{in, out, static_cast<std::int64_t>(job.data.size()) * 2 + 64, 0};
        result.encode_crc = slide_encode(encoder, encoding);
        result.consumed_by_encoder = encoding.original_size;
        packed = contents_of(out);
        std::fclose(in);
        std::fclose(out);
    }
    result.packed = packed;
    std::FILE* in = stream_of(packed);
    std::FILE* out = std::tmpfile();
    result.decode_status = decode_member(decoder, in, out, job.original, static_cast<std::int64_t>(packed.size()),
                                         "member", job.decode_method, &result.decode_crc, &result.consumed_by_decoder);
    result.failure = common(decoder).failure;
    result.expanded = contents_of(out);
    std::fclose(in);
    std::fclose(out);
    result.lines = lines.take();
    common(encoder).progress.out = stdout;
    common(decoder).progress.out = stdout;
    return result;
}

std::vector<member_job> jobs() {
    std::vector<member_job> list;
    const std::string inputs[] = {
        zorv_test::text_data(90000, 21),
        zorv_test::mixed_data(160000, 22),
        zorv_test::noise_data(20000, 23),
        std::string(50000, 'z') + zorv_test::text_data(30000, 24),
    };
    const int encoders[] = {method_lh1, method_lh5, method_lh6, method_lh7};
    for (std::size_t i = 0; i < std::size(inputs); ++i) {
        const auto size = static_cast<std::int64_t>(inputs[i].size());
        for (int method : encoders)
            list.push_back({method, method, inputs[i], size});
        // A "-lh7-" stream read as "-lhx-": a context takes the buffer of
        // the 1 MiB dictionary between members of smaller ones.
        list.push_back({method_lh7, method_lhx, inputs[i], size});
    }
    // Noise as the packed data of every decoder, the older methods included:
    // output, or the failure that stops it, and the stored methods.
    const int decoders[] = {method_lh0, method_lh1, method_lh2, method_lh3, method_lh4, method_lh5, method_lh6,
                            method_lh7, method_lzs, method_lz5, method_pm0, method_pm2, method_lhx};
    std::uint32_t seed = 40;
    for (int method : decoders)
        list.push_back({0, method, zorv_test::noise_data(6000, ++seed), 15000});
    return list;
}

class engine_threads : public zorv_test::engine_test {
protected:
    void SetUp() override {
        engine_test::SetUp();
        // Settings are read by every thread and set before any starts.
        quiet = 0;
    }
};

TEST_F(engine_threads, members_coded_at_once_on_contexts_of_their_own_match_one_thread) {
    const std::vector<member_job> work = jobs();

    // One thread, one context of each kind for every member in turn.
    std::vector<member_result> alone;
    for (const member_job& job : work)
        alone.push_back(code_member(encoder(), decoder(), job));

    // Four threads, each with its own contexts, each taking every fourth
    // member, twice over so that every context codes members of several
    // methods one after another.
    constexpr std::size_t thread_count = 4;
    std::vector<member_result> together(work.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < thread_count; ++t) {
        threads.emplace_back([t, &work, &together] {
            encoder_context_ptr encoder = create_encoder_context();
            zorv_test::configured(*encoder);
            decoder_context_ptr decoder = create_decoder_context();
            zorv_test::configured(*decoder);
            if (encoder == nullptr || decoder == nullptr)
                return;
            for (int round = 0; round < 2; ++round)
                for (std::size_t i = t; i < work.size(); i += thread_count)
                    together[i] = code_member(*encoder, *decoder, work[i]);
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    int failures = 0;
    for (std::size_t i = 0; i < work.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "member " << i << ", "
                                          << method_table[static_cast<std::size_t>(work[i].decode_method)].id);
        EXPECT_TRUE(together[i] == alone[i]);
        // The results are those of the engine, not of empty runs.
        EXPECT_FALSE(alone[i].lines.empty());
        failures += alone[i].decode_status != engine_status::ok;
        if (work[i].encode_method != 0) {
            EXPECT_EQ(alone[i].decode_status, engine_status::ok);
            EXPECT_TRUE(alone[i].expanded == work[i].data);
        }
    }
    // Some of the noise stops its decoder.
    EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace zorv
