// encode_member settles its method once per encoder context, at its first
// member; every case runs in a child of its own with a context of its own,
// and reports what differed on standard error.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "codec_test_support.h"

namespace zorv {
namespace {

using zorv_test::contents_of;
using zorv_test::crc_of;
using zorv_test::stdout_capture;
using zorv_test::stream_of;

// The encoder context of the case running in this child.
encoder_context* case_encoder = nullptr;

struct encoded {
    std::string packed;
    std::string printed;
    std::string id;
    std::int64_t original;
    std::int64_t packed_size;
    std::uint16_t crc;
};

encoded encode(const std::string& file, const char* name) {
    std::FILE* in = stream_of(file);
    std::FILE* out = std::tmpfile();
    encoded e{};
    char id[5] = {};
    stdout_capture capture;
    encode_member(*case_encoder, in, out, static_cast<std::int64_t>(file.size()), &e.original, &e.packed_size,
                  name, id, &e.crc);
    zorv_test::report_if_failed(*case_encoder);
    e.printed = capture.finish();
    e.packed = contents_of(out);
    e.id.assign(id, 5);
    std::fclose(in);
    std::fclose(out);
    return e;
}

std::string expand(int method, const std::string& packed, std::int64_t original) {
    std::FILE* in = stream_of(packed);
    std::FILE* out = std::tmpfile();
    std::int64_t consumed = 0;
    decoder_context_ptr context = create_decoder_context();
    common(*context).progress.quiet = true;
    std::uint16_t crc = 0;
    decode_member(*context, in, out, original, static_cast<std::int64_t>(packed.size()), "x", method, &crc,
                  &consumed);
    zorv_test::report_if_failed(*context);
    std::string result = contents_of(out);
    std::fclose(in);
    std::fclose(out);
    return result;
}

// Collects the differences that a child reports.
class problems {
public:
    template <class A, class B>
    void expect_eq(const char* what, const A& actual, const B& expected) {
        if (!(actual == expected))
            text_ += std::string(what) + " differs\n";
    }
    void expect(const char* what, bool holds) {
        if (!holds)
            text_ += std::string(what) + " does not hold\n";
    }
    [[noreturn]] void finish() const {
        std::fputs(text_.c_str(), stderr);
        std::exit(text_.empty() ? 0 : 2);
    }

private:
    std::string text_;
};

void run_in_child(const std::function<void(problems&)>& body) {
    auto child = [&] {
        reset_settings();
        encoder_context_ptr context = create_encoder_context();
        common(*context).progress.out = stdout;
        case_encoder = context.get();
        problems p;
        body(p);
        p.finish();
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "^$");
}

std::string sample_text() {
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += "line " + std::to_string(i % 37) + " of the sample text, repeated with small changes\n";
    return text;
}

TEST(encode_member, stored_method_copies_the_file_and_reports_frozen_100) {
    run_in_child([](problems& p) {
        common(*case_encoder).options.method = 0;
        const std::string file = "plain stored bytes\n";
        encoded e = encode(file, "notes");
        p.expect_eq("packed data", e.packed, file);
        p.expect_eq("method id", e.id, std::string("-lh0-"));
        p.expect_eq("original size", e.original, static_cast<std::int64_t>(file.size()));
        p.expect_eq("packed size", e.packed_size, static_cast<std::int64_t>(file.size()));
        p.expect_eq("crc", e.crc, crc_of(file));
        // No opening line: only the final one.
        p.expect_eq("progress", e.printed, std::string("\nnotes\t- Frozen(100%)\n"));
    });
}

TEST(encode_member, lh5_compresses_what_decodes_back_and_shows_its_ratio) {
    run_in_child([](problems& p) {
        const std::string file = sample_text();
        encoded e = encode(file, "sample.txt");
        p.expect_eq("method id", e.id, std::string("-lh5-"));
        p.expect_eq("original size", e.original, static_cast<std::int64_t>(file.size()));
        p.expect_eq("packed size", e.packed_size, static_cast<std::int64_t>(e.packed.size()));
        p.expect("compressed", e.packed_size < e.original);
        p.expect_eq("crc", e.crc, crc_of(file));
        p.expect("round trip", expand(method_lh5, e.packed, e.original) == file);
        // 10 characters: width 48, block 8192, so a single mark.
        std::int64_t percent = e.packed_size * 100 / e.original;
        p.expect_eq("progress", e.printed,
                    "\nsample.txt\t- Freezing :  " + std::string(static_cast<std::size_t>((file.size() + 8191) / 8192), '.') +
                        "\nsample.txt\t- Freezing :  " + std::string((file.size() + 8191) / 8192, 'o') +
                        "\nsample.txt\t- Frozen(" + std::to_string(percent) + "%)\n");
    });
}

TEST(encode_member, the_method_is_settled_at_the_first_call) {
    run_in_child([](problems& p) {
        common(*case_encoder).options.method = 1;
        common(*case_encoder).progress.quiet = true;
        const std::string file = sample_text();
        encoded first = encode(file, "a");
        common(*case_encoder).options.method = 7;
        encoded second = encode(file, "b");
        p.expect_eq("first id", first.id, std::string("-lh1-"));
        p.expect_eq("second id", second.id, std::string("-lh1-"));
        p.expect_eq("same data", first.packed, second.packed);
        p.expect("round trip", expand(method_lh1, second.packed, second.original) == file);
    });
}

TEST(encode_member, lh7_round_trip_over_more_than_two_dictionaries) {
    run_in_child([](problems& p) {
        common(*case_encoder).options.method = 7;
        common(*case_encoder).progress.quiet = true;
        std::string file;
        std::mt19937 random(7);
        while (file.size() < 200000)
            file += "word" + std::to_string(random() % 5000) + (random() % 9 == 0 ? "\n" : " ");
        encoded e = encode(file, "big");
        p.expect_eq("method id", e.id, std::string("-lh7-"));
        p.expect("compressed", e.packed_size < e.original);
        p.expect("round trip", expand(method_lh7, e.packed, e.original) == file);
    });
}

TEST(encode_member, output_that_does_not_shrink_stops_at_the_original_size) {
    run_in_child([](problems& p) {
        common(*case_encoder).options.method = 6;
        std::string file;
        std::mt19937 random(1);
        for (int i = 0; i < 30000; ++i)
            file.push_back(static_cast<char>(random()));
        encoded e = encode(file, "noise");
        p.expect_eq("method id", e.id, std::string("-lh6-"));
        p.expect("not smaller", e.packed_size >= e.original);
        p.expect("written at most the original size", e.packed_size <= static_cast<std::int64_t>(file.size()));
        p.expect("ends with Frozen(100%)", e.printed.ends_with("\nnoise\t- Frozen(100%)\n"));
    });
}

TEST(encode_member, text_mode_counts_the_converted_bytes) {
    run_in_child([](problems& p) {
        common(*case_encoder).options.text_mode = 1;
        common(*case_encoder).progress.quiet = true;
        std::string file;
        for (int i = 0; i < 500; ++i)
            file += "text line\n";
        std::string archive_side;
        for (int i = 0; i < 500; ++i)
            archive_side += "text line\r\n";
        encoded e = encode(file, "t");
        p.expect_eq("original size", e.original, static_cast<std::int64_t>(archive_side.size()));
        p.expect_eq("crc", e.crc, crc_of(archive_side));
                p.expect("archive side decodes", expand(method_lh5, e.packed, e.original) == archive_side);
    });
}

}  // namespace
}  // namespace zorv
