// Damaged archives end with the right message and status, never with a
// crash, a hang or a write outside the target; an interrupt while a file is
// written removes it and ends the process by the signal.
#include <signal.h>

#include <fstream>
#include <sstream>

#include "cli/extract_support.h"
#include "support/bytes.h"

namespace zorv_test {
namespace {

class extract_damage : public extract_test {
protected:
    static std::string fixture(const std::string& name) {
        std::ifstream f(fixture_dir() / name, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }

    // Runs x into out/ and checks that nothing else appeared.
    run_result extract_into_out(const std::string& archive_bytes) {
        std::filesystem::remove_all(path("out"));
        std::filesystem::create_directory(path("out"));
        write_file("arc.lzh", archive_bytes);
        run_result r = zorv({"xw=out", "arc.lzh"});
        EXPECT_EQ(r.signal, 0);
        for (const std::string& name : tree())
            EXPECT_TRUE(name == "arc.lzh" || name.rfind("out/", 0) == 0) << name;
        return r;
    }
};

TEST_F(extract_damage, a_flipped_byte_in_stored_data_is_a_crc_error) {
    std::string bytes = lzh::archive({lzh::file("f", "some stored data"), lzh::file("g", "next")});
    bytes[bytes.find("stored")] ^= 0x20;
    run_result r = extract_into_out(bytes);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Error: CRC error: \"out/f\"\n");
    EXPECT_EQ(read_file("out/f"), "some Stored data");  // kept
    EXPECT_EQ(read_file("out/g"), "next");              // the run goes on
}

TEST_F(extract_damage, flipped_bytes_in_compressed_data) {
    REQUIRE_FIXTURES();
    std::string original = fixture("lh5-level2.lzh");
    std::size_t data = static_cast<unsigned char>(original[0]) | static_cast<unsigned char>(original[1]) << 8;
    // Past the first two bytes (the size of the first block, which may say
    // more than the member needs).
    for (std::size_t offset : {2, 3, 5, 40, 500, 3000, 6000}) {
        for (unsigned char mask : {0x01, 0x80, 0xFF}) {
            SCOPED_TRACE(std::to_string(offset) + " " + std::to_string(mask));
            std::string bytes = original;
            bytes[data + offset] = static_cast<char>(bytes[data + offset] ^ mask);
            run_result r = extract_into_out(bytes);
            EXPECT_EQ(r.status, 1);
            if (contains(r.err, "Bad table")) {
                // The run ends and the half-written file is removed.
                EXPECT_TRUE(contains(r.err, "Zorv: Removing: out/GPL-2\n")) << r.err;
                EXPECT_FALSE(exists("out/GPL-2"));
            } else if (contains(r.err, "Packed data ends")) {
                // Codes that go on past the member's data end the member,
                // and the file is kept as after a CRC error.
                EXPECT_EQ(r.err, "Zorv: Error: Packed data ends before the member does: \"out/GPL-2\"\n");
                EXPECT_TRUE(exists("out/GPL-2"));
            } else {
                EXPECT_EQ(r.err, "Zorv: Error: CRC error: \"out/GPL-2\"\n");
                EXPECT_TRUE(exists("out/GPL-2"));
            }
            run_result t = zorv({"t", "arc.lzh"});
            EXPECT_EQ(t.status, 1);
            EXPECT_EQ(t.signal, 0);
        }
    }
}

TEST_F(extract_damage, test_mode_reports_a_damaged_member_and_goes_on) {
    std::string bytes = lzh::archive({lzh::file("f", "some stored data"), lzh::file("g", "next")});
    bytes[bytes.find("stored")] ^= 0x20;
    write_file("arc.lzh", bytes);
    run_result r = zorv({"t", "arc.lzh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Error: CRC error: \"f\"\n");
    EXPECT_TRUE(contains(r.out, "g\t- Tested  "));
}

// An archive that ends inside a member's data names the archive and the
// member, whichever command meets the end, and x removes the partial file.
TEST_F(extract_damage, a_truncated_stored_member_removes_the_partial_file) {
    std::string bytes = lzh::archive({lzh::file("f", std::string(10000, 'x'))});
    run_result r = extract_into_out(bytes.substr(0, bytes.size() - 5000));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Fatal error: The archive \"arc.lzh\" ends inside the data of \"f\"\n"
                     "Zorv: Removing: out/f\n");
    EXPECT_FALSE(exists("out/f"));
    run_result t = zorv({"t", "arc.lzh"});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, "Zorv: Fatal error: The archive \"arc.lzh\" ends inside the data of \"f\"\n");
}

TEST_F(extract_damage, a_truncated_compressed_member_removes_the_partial_file) {
    REQUIRE_FIXTURES();
    std::string bytes = fixture("lh5-level2.lzh");
    run_result r = extract_into_out(bytes.substr(0, bytes.size() / 2));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Fatal error: The archive \"arc.lzh\" ends inside the data of \"GPL-2\"\n"
                     "Zorv: Removing: out/GPL-2\n");
    EXPECT_FALSE(exists("out/GPL-2"));
    // Through a pipe the end is met while reading.
    std::filesystem::remove_all(path("out"));
    r = zorv({"t", "-"}, with_input(bytes.substr(0, bytes.size() / 2)));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Fatal error: The archive \"-\" ends inside the data of \"GPL-2\"\n");
}

TEST_F(extract_damage, an_archive_cut_inside_a_header) {
    std::string bytes = lzh::archive({lzh::file("f", "data"), lzh::file("g", "data")});
    std::size_t second = lzh::member_bytes(lzh::file("f", "data")).size();
    run_result r = extract_into_out(bytes.substr(0, second + 10));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Error: Invalid header (Tarnix file ?)\n");
    EXPECT_EQ(read_file("out/f"), "data");
}

TEST_F(extract_damage, a_packed_size_larger_than_the_file) {
    lzh::member big = lzh::file("f", "only ten b");
    big.packed_size = 100000;
    big.original_size = 100000;
    run_result r = extract_into_out(lzh::member_bytes(big));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Fatal error: The archive \"arc.lzh\" ends inside the data of \"f\"\n"
                     "Zorv: Removing: out/f\n");
    EXPECT_FALSE(exists("out/f"));

    // A member that is passed over, or whose data ends before its packed
    // size does: its end lies beyond the end of the file.
    lzh::member skipped = lzh::file("s", "only ten b");
    skipped.packed_size = 100000;
    write_file("arc.lzh", lzh::archive({lzh::file("f", "data"), skipped}));
    const std::string message = "Zorv: Fatal error: The archive \"arc.lzh\" ends inside the data of \"s\"\n";
    r = zorv({"x", "arc.lzh", "f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(read_file("f"), "data");
    r = zorv({"t", "arc.lzh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message);
    EXPECT_TRUE(contains(r.out, "s\t- Tested  ")) << r.out;

    // The same through a pipe.
    std::filesystem::remove(path("f"));
    r = zorv({"x", "-", "f"}, with_input(lzh::archive({lzh::file("f", "data"), skipped})));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zorv: Fatal error: The archive \"-\" ends inside the data of \"s\"\n");
}

TEST_F(extract_damage, a_compressed_member_with_a_packed_size_beyond_the_file) {
    REQUIRE_FIXTURES();
    std::string bytes = fixture("lh5-level0.lzh");
    // Level 0: the packed size at offset 7; the header checksum at offset 1.
    unsigned char old_high = static_cast<unsigned char>(bytes[9]);
    bytes[9] = static_cast<char>(old_high + 1);  // 65536 more
    bytes[1] = static_cast<char>(static_cast<unsigned char>(bytes[1]) + 1);
    run_result r = extract_into_out(bytes);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Zorv: Fatal error: ")) << r.err;
}

// Decompression bombs: a few packed bytes whose header claims gigabytes (or,
// through the 64-bit size record, 2^62 bytes). The decoders would go on
// from zero bits for ever; instead each member ends with an error as soon
// as a code takes a bit past its packed data, having expanded no more than
// its packed bits hold, and the next member follows.
TEST_F(extract_damage, a_few_packed_bytes_claiming_gigabytes_end_their_member) {
    // "-lh5-": a block of 1000 'A's in codes of no bits (block size, code
    // lengths of one value each), then zero bytes; the zero bits make one
    // more block of 65536 zero bytes, and the header after it is past the
    // data.
    std::string block(16, '\0');
    block[0] = '\x03';
    block[1] = '\xE8';
    block[4] = '\x04';  // 16 + 5 + 5 + 9 bits, then 'A' in 9 bits: 0 0100 0001
    block[5] = '\x10';
    lzh::member lh5 = lzh::file("bomb5", block);
    lh5.method = "-lh5-";
    lh5.original_size = 0x7FFFFFFF;
    // "-lh2-" and "-lzs-": 16 bytes of noise, at least a bit per item.
    const std::string noise = "\x9d\x21\xe7\x5a\x03\xc8\x7b\x44\x10\xfe\x62\xb9\x35\x8c\xd0\x17";
    lzh::member lh2 = lzh::file("bomb2", noise);
    lh2.method = "-lh2-";
    lh2.original_size = 0x7FFFFFFF;
    lzh::member lzs = lzh::file("bombs", noise);
    lzs.method = "-lzs-";
    lzs.original_size = 0x7FFFFFFF;
    // The same "-lh5-" data claiming 2^62 bytes in the 64-bit size record.
    lzh::member huge = lzh::file("bomb62", block);
    huge.method = "-lh5-";
    huge.extra_records = {{0x42, le(block.size(), 8) + le(std::uint64_t{1} << 62, 8)}};
    // A stored member that claims more than its packed data.
    lzh::member stored = lzh::file("stored", "sixteen bytes ok");
    stored.original_size = 100000;
    write_archive({lh5, lh2, lzs, huge, stored, lzh::file("next.txt", "after them\n")});

    run_result t = zorv({"tq", "arc.lzh"});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, "Zorv: Error: Packed data ends before the member does: \"bomb5\"\n"
                     "Zorv: Error: Packed data ends before the member does: \"bomb2\"\n"
                     "Zorv: Error: Packed data ends before the member does: \"bombs\"\n"
                     "Zorv: Error: Packed data ends before the member does: \"bomb62\"\n"
                     "Zorv: Error: Packed data ends before the member does: \"stored\"\n");
    // The member's progress line ends before its message, on a terminal and
    // elsewhere: the message stands on a line of its own.
    for (bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "on a terminal" : "into a pipe");
        run_options o = with_input("", terminal);
        o.stderr_to_stdout = true;
        run_result shown = zorv({"t", "arc.lzh"}, o);
        EXPECT_EQ(shown.status, 1);
        EXPECT_EQ(count(shown.out, "Zorv: Error: Packed data ends"), 5) << shown.out;
        EXPECT_EQ(count(shown.out, "\nZorv: Error: Packed data ends"), 5) << shown.out;
    }

    std::filesystem::create_directory(path("out"));
    run_result x = zorv({"xqw=out", "arc.lzh"});
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(x.err, "Zorv: Error: Packed data ends before the member does: \"out/bomb5\"\n"
                     "Zorv: Error: Packed data ends before the member does: \"out/bomb2\"\n"
                     "Zorv: Error: Packed data ends before the member does: \"out/bombs\"\n"
                     "Zorv: Error: Packed data ends before the member does: \"out/bomb62\"\n"
                     "Zorv: Error: Packed data ends before the member does: \"out/stored\"\n");
    EXPECT_EQ(read_file("out/next.txt"), "after them\n");
    // What the packed bits hold, and whole dictionaries of it only: the
    // 1000 'A's and 65536 zero bytes less what the last dictionary had not
    // yet written out.
    for (const char* bomb : {"out/bomb5", "out/bomb62"}) {
        const std::string expanded = read_file(bomb);
        EXPECT_EQ(expanded.size(), 65536u) << bomb;
        EXPECT_EQ(expanded.substr(0, 1000), std::string(1000, 'A')) << bomb;
        EXPECT_EQ(expanded.find_first_not_of('\0', 1000), std::string::npos) << bomb;
    }
    EXPECT_LT(std::filesystem::file_size(path("out/bomb2")), 65536u);
    EXPECT_LT(std::filesystem::file_size(path("out/bombs")), 65536u);
    EXPECT_EQ(read_file("out/stored"), "sixteen bytes ok");
}

TEST_F(extract_damage, an_interrupt_while_writing_removes_the_file) {
    lzh::member m = lzh::file("big", std::string(1 << 20, 'z'));
    std::string bytes = lzh::archive({m});
    process p({"x", "-"}, in_directory(dir()));
    p.write_input(bytes.substr(0, 300000));
    p.wait_for([&](const run_result&) { return exists("big"); });
    ASSERT_TRUE(exists("big"));
    ::kill(p.pid(), SIGINT);
    run_result r = p.wait();
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_TRUE(contains(r.err, "Zorv: Interrupted\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "Zorv: Removing: big\n")) << r.err;
    EXPECT_FALSE(exists("big"));
}

TEST_F(extract_damage, a_hangup_while_writing_removes_the_file) {
    std::string bytes = lzh::archive({lzh::file("done", "first"), lzh::file("big", std::string(1 << 20, 'z'))});
    std::filesystem::create_directory(path("out"));
    process p({"xw=out", "-"}, in_directory(dir()));
    p.write_input(bytes.substr(0, 300000));
    p.wait_for([&](const run_result&) { return exists("out/big"); });
    ASSERT_TRUE(exists("out/big"));
    ::kill(p.pid(), SIGHUP);
    run_result r = p.wait();
    EXPECT_EQ(r.signal, SIGHUP);
    EXPECT_TRUE(contains(r.err, "Zorv: Removing: out/big\n")) << r.err;
    EXPECT_FALSE(exists("out/big"));
    EXPECT_EQ(read_file("out/done"), "first");
}

}  // namespace
}  // namespace zorv_test
