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

#include "codec/chunks.h"
#include "codec/codec.h"
#include "codec/method_table.h"
#include "codec_test_support.h"
#include "unit/sample_data.h"

namespace zorv {
namespace {

using zorv_test::contents_of;
using zorv_test::crc_of;
using zorv_test::stdout_capture;
using zorv_test::stream_of;

// The encoder context of the case running in this child.
encoder_context* case_encoder = nullptr;

// The outcome of one encode_member call. packed is read back from the output file, while
// packed_size, original and crc are what the call itself reported, so a case can check the one
// against the other.
struct encoded {
    std::string packed;
    std::string printed;
    std::string id;
    std::int64_t original;
    std::int64_t packed_size;
    std::uint16_t crc;
};

// Codes the file as a member; its size is taken as stated, or as what it
// holds.
encoded encode(const std::string& file, const char* name, std::int64_t stated = -1) {
    std::FILE* in = stream_of(file);
    std::FILE* out = std::tmpfile();
    encoded e{};
    // Five characters with no room for a terminating zero, which is why the id is later copied
    // with an explicit length.
    char id[5] = {};
    // The capture has to be in place before the call, since the progress lines go to stdout while
    // the member is coded.
    stdout_capture capture;
    // A negative stated size stands for the real one: a 19-byte file with the default -1 is passed
    // as 19. Zero or more goes through unchanged, even where it disagrees with the file.
    encode_member(*case_encoder, in, out, stated < 0 ? static_cast<std::int64_t>(file.size()) : stated, &e.original,
                  &e.packed_size, name, id, &e.crc);
    zorv_test::report_if_failed(*case_encoder);
    e.printed = capture.finish();
    e.packed = contents_of(out);
    e.id.assign(id, 5);
    std::fclose(in);
    std::fclose(out);
    return e;
}

// Decodes with a new decoder context on each call, so nothing carries over from the encoder or an
// earlier expansion. The checksum and the consumed count only give decode_member somewhere to
// write; callers compare the returned bytes.
std::string expand(int method, const std::string& packed, std::int64_t original,
                   engine_path path = engine_path::fast) {
    std::FILE* in = stream_of(packed);
    std::FILE* out = std::tmpfile();
    std::int64_t consumed = 0;
    decoder_context_ptr context = create_decoder_context(path);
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
    // Notes the label and carries on, so one child can report several differences. The values
    // themselves are not shown, and the types need only be comparable with ==.
    template <class A, class B>
    void expect_eq(const char* what, const A& actual, const B& expected) {
        if (!(actual == expected))
            text_ += std::string(what) + " differs\n";
    }
    void expect(const char* what, bool holds) {
        if (!holds)
            text_ += std::string(what) + " does not hold\n";
    }
    // Ends the child: status 0 and silence when nothing was noted, otherwise status 2 with the
    // labels on standard error. std::exit does not unwind the stack, so the locals of the caller
    // are not destroyed.
    [[noreturn]] void finish() const {
        std::fputs(text_.c_str(), stderr);
        std::exit(text_.empty() ? 0 : 2);
    }

private:
    std::string text_;
};

// Runs the body in the child of a death test. What it changes in settings or in case_encoder is
// gone with that child; in the parent case_encoder stays null, so encode may be called only from
// inside a body.
void run_in_child(const std::function<void(problems&)>& body) {
    auto child = [&] {
        reset_settings();
        encoder_context_ptr context = create_encoder_context();
        // Progress must go to stdout because that is the stream encode captures.
        common(*context).progress.out = stdout;
        // Borrowed, not owned: context keeps the encoder alive until finish ends the process.
        case_encoder = context.get();
        problems p;
        body(p);
        p.finish();
    };
    // Both conditions must hold. Any text on standard error fails the case even when the status is
    // 0.
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "^$");
}

// The line numbers run from 0 to 36 and start over, so whole stretches repeat and the text is sure
// to compress. The 400 lines come to 22290 bytes.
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

// No method is set here, so the case also pins down that the settings left by run_in_child lead to
// -lh5-.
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
        // The line is expected twice, first with a dot for each block, then with an o for each,
        // before the final line. Rounding up counts a partly filled block: (22290 + 8191) / 8192
        // gives 3 marks. The percentage is cut, not rounded, by the integer division.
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
        // Changed between two members of the same context; the second must still come out as
        // -lh1-.
        common(*case_encoder).options.method = 7;
        encoded second = encode(file, "b");
        p.expect_eq("first id", first.id, std::string("-lh1-"));
        p.expect_eq("second id", second.id, std::string("-lh1-"));
        // Equal packed data also shows that the first member leaves nothing behind in the context
        // that alters the coding of the second.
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
        // An -lh7- dictionary is 65536 bytes, so 200000 bytes exceed two of them (131072) and the
        // window has to slide. The small vocabulary keeps the data compressible.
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
        // The id still names the method asked for, although the packing gained nothing.
        p.expect_eq("method id", e.id, std::string("-lh6-"));
        // Together with the next check this leaves one value when the original size is reported as
        // 30000: a packed size of exactly 30000.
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
        // The size passed in is that of the unconverted file, 500 lines of 10 bytes or 5000, while
        // the original size expected back is 500 times 11, or 5500.
        encoded e = encode(file, "t");
        p.expect_eq("original size", e.original, static_cast<std::int64_t>(archive_side.size()));
        p.expect_eq("crc", e.crc, crc_of(archive_side));
                p.expect("archive side decodes", expand(method_lh5, e.packed, e.original) == archive_side);
    });
}

// The packed data of a member coded chunk by chunk through encode_chunk,
// each chunk on a fresh context and primed with a dictionary before it,
// and joined.
std::string joined_chunks(const std::string& file, int method, bool best) {
    // The table holds the size as a power of two: 15 bits would give 32768 bytes.
    const std::size_t dictionary = std::size_t{1} << method_table[static_cast<std::size_t>(method)].dictionary_bits;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
    std::FILE* out = std::tmpfile();
    chunk_joiner joiner(out, static_cast<std::int64_t>(file.size()));
    chunk_stream stream;
    for (std::size_t at = 0; at < file.size(); at += member_chunk_size) {
        // The first chunk has nothing before it and gets an empty window; later ones get at most
        // one dictionary of the preceding bytes.
        const std::size_t window = std::min(at, dictionary);
        const std::size_t size = std::min(member_chunk_size, file.size() - at);
        const bool last = at + size == file.size();
        // The window lies directly before the chunk in the same buffer. Only the last chunk is
        // told how far the joined stream has come, so the earlier chunks must already be appended
        // when it is set up; the others pass zeros.
        const chunk_input chunk{bytes + at - window, window, bytes + at, size, last,
                                last ? joiner.stream_bytes() : 0, last ? joiner.start_bits() : 0};
        encoder_context_ptr context = create_encoder_context();
        common(*context).options.method = method;
        common(*context).options.best_parse = best;
        // A chunk is appended only if it was coded. The word returned on failure cannot match real
        // packed data, so the comparison in the calling case fails.
        if (encode_chunk(*context, chunk, stream) != engine_status::ok || joiner.append(stream) != engine_status::ok)
            return "failed";
    }
    // The joiner is finished before the output is read back, so that the comparison sees the whole
    // stream.
    joiner.finish();
    std::string packed = contents_of(out);
    std::fclose(out);
    return packed;
}

// Five chunks, the last one short, of runs, noise, text and copies from
// near and far.
std::string large_file() {
    return zorv_test::mixed_data(static_cast<std::size_t>(chunked_member_size), 31) + zorv_test::text_data(300000, 32);
}

TEST(encode_member, a_large_member_is_coded_in_chunks_that_expand_to_it) {
    struct row {
        int method;
        bool best;
    };
    // Each row gets a child and an encoder context of its own, which it needs because a context
    // keeps the method of its first member.
    for (const row r : {row{method_lh5, false}, row{method_lh7, false}, row{method_lh6, true}}) {
        SCOPED_TRACE(testing::Message() << "method " << r.method << (r.best ? ", --best" : ""));
        run_in_child([&](problems& p) {
            common(*case_encoder).options.method = r.method;
            common(*case_encoder).options.best_parse = r.best;
            common(*case_encoder).progress.quiet = true;
            const std::string file = large_file();
            encoded e = encode(file, "large");
            p.expect_eq("original size", e.original, static_cast<std::int64_t>(file.size()));
            p.expect_eq("packed size", e.packed_size, static_cast<std::int64_t>(e.packed.size()));
            p.expect("compressed", e.packed_size < e.original);
            p.expect_eq("crc", e.crc, crc_of(file));
            // Byte equality is stricter than a round trip: it also fails if a chunk's coding
            // depends on anything but its own bytes, its window and the position given to the last
            // one.
            p.expect("the chunks coded alone and joined", e.packed == joined_chunks(file, r.method, r.best));
            // Both decoder paths must expand the same packed data to the file.
            for (engine_path path : {engine_path::fast, engine_path::straightforward})
                p.expect("round trip", expand(r.method, e.packed, e.original, path) == file);
        });
    }
}

// Text mode reads the member chunk by chunk: a line end whose CR ends the
// bytes read for a chunk keeps its LF for the next.
TEST(encode_member, a_large_member_in_text_mode_keeps_its_line_ends_across_chunks) {
    run_in_child([](problems& p) {
        common(*case_encoder).options.text_mode = true;
        common(*case_encoder).progress.quiet = true;
        // The first line end sits at offset member_chunk_size, right on the first chunk boundary;
        // after conversion the CR takes that offset and the LF the one after it.
        std::string file = std::string(member_chunk_size, 'a') + "\n";
        std::string archive_side = std::string(member_chunk_size, 'a') + "\r\n";
        // The file is grown past chunked_member_size, and the expected text is built alongside it
        // with CR LF ends.
        for (int i = 0; file.size() < static_cast<std::size_t>(chunked_member_size) + 100000; ++i) {
            const std::string line = "line " + std::to_string(i % 1000) + " of the text";
            file += line + "\n";
            archive_side += line + "\r\n";
        }
        encoded e = encode(file, "t");
        p.expect_eq("original size", e.original, static_cast<std::int64_t>(archive_side.size()));
        p.expect_eq("crc", e.crc, crc_of(archive_side));
        p.expect("archive side decodes", expand(method_lh5, e.packed, e.original) == archive_side);
    });
}

// As one stream does: a large member that does not pay, or a file that
// grew past its stated size to where it does not, comes out as not smaller,
// with no more written than the size stated.
TEST(encode_member, a_large_member_that_does_not_shrink_is_not_smaller) {
    // The first entry states the true size. The second states 500000 bytes fewer than the file
    // holds, as if it had grown after its size was taken.
    const std::int64_t stated[] = {-1, chunked_member_size};
    for (const std::int64_t size : stated) {
        SCOPED_TRACE(size);
        run_in_child([&](problems& p) {
            common(*case_encoder).options.method = 7;
            common(*case_encoder).progress.quiet = true;
            const std::string file = zorv_test::noise_data(static_cast<std::size_t>(chunked_member_size) + 500000, 33);
            encoded e = encode(file, "noise", size);
            p.expect("not smaller", e.packed_size >= e.original);
            // The limit applies to the bytes really in the output, not to the reported size: the
            // whole file in the first run, chunked_member_size in the second.
            p.expect("written at most the size stated",
                     e.packed.size() <= (size < 0 ? file.size() : static_cast<std::size_t>(size)));
        });
    }
}

}  // namespace
}  // namespace zorv
