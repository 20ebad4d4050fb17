// Archives in the shapes that other archivers write (OS-9, Amiga, newer
// Windows and Unix archivers), built byte by byte: listed, tested and
// extracted as those archivers meant them. And the names zorv writes at
// level 0, which the old MS-DOS readers and the general archivers read.
#include <sys/stat.h>

#include "cli/add_support.h"

namespace zorv_test {
namespace {

namespace fs = std::filesystem;

class other_writers : public add_test {
protected:
    // Runs with this umask, the one the extracted modes are limited by.
    class umask_scope {
    public:
        explicit umask_scope(::mode_t mask) : old_(::umask(mask)) {}
        ~umask_scope() { ::umask(old_); }
        umask_scope(const umask_scope&) = delete;
        umask_scope& operator=(const umask_scope&) = delete;

    private:
        ::mode_t old_;
    };

    // The member lines of a short listing without time stamps: the columns
    // before the size and the name.
    std::vector<std::string> listing(const std::string& archive) {
        run_result r = zorv({"lq", archive});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = r.out.substr(start, end - start);
            // PERMISSION UID/GID (23 columns), SIZE RATIO STAMP (28), NAME.
            lines.push_back(line.substr(0, 23) + "|" + line.substr(51));
        }
        return lines;
    }

    ::mode_t mode_of(const std::string& relative) const { return lstat_of(relative).st_mode; }
};

// The OS-9 level-2 and level-0 shapes: no header CRC record and a size two
// short at level 2, attributes where Unix keeps the mode, the level-0
// extension with times and attributes.
std::vector<lzh::member> os9_archive() {
    lzh::member directory = lzh::directory("subdir/", 0xFFBF);  // d-ewrewr
    lzh::member file = lzh::file("subdir/hello.txt", "Hello, OS-9\n", 0x0027);  // --e--ewr
    for (lzh::member* m : {&directory, &file}) {
        m->os_id = 'K';
        m->header_crc_record = false;
        m->size_adjust = -2;
        m->uid = 0;
        m->gid = 0;
    }
    lzh::member old = lzh::file("cmds/prog", "binary", 0);
    old.level = 0;
    old.os_id = 'K';
    old.level0_extension = std::string("K") + '\0' + "\x01\x02\x03\x04" + "\x05\x06\x07\x08" +
                           std::string("\x2f\x00", 2) + std::string("\x07\x00\x09\x00", 4);  // --e-rewr, 7/9
    lzh::member bare = lzh::file("plain", "no attributes", 0);
    bare.level = 0;
    bare.os_id = 'K';
    return {directory, file, old, bare};
}

TEST_F(other_writers, os9_archive_lists_with_its_attributes_and_no_links) {
    write_archive(os9_archive());
    EXPECT_EQ(listing("arc.lzh"), (std::vector<std::string>{
                                      "d-ewrewr       0/0     |subdir/",
                                      "--e--ewr       0/0     |subdir/hello.txt",
                                      "--e-rewr       7/9     |cmds/prog",
                                      "---wr-wr       0/0     |plain",
                                  }));
    run_result v = zorv({"vvq", "arc.lzh"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.err, "");
    EXPECT_FALSE(contains(v.out, " -> ")) << v.out;
    run_result t = zorv({"tq", "arc.lzh"});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "");
}

TEST_F(other_writers, os9_members_extract_with_permissions_from_their_attributes) {
    write_archive(os9_archive());
    struct row {
        ::mode_t mask;
        ::mode_t directory, file, old, bare;
    };
    // Owner bits for the owner, public bits for group and others, never a
    // set-id or sticky bit, and the umask over all.
    const row rows[] = {{022, 0755, 0711, 0755, 0644}, {027, 0750, 0710, 0750, 0640}, {0, 0777, 0711, 0755, 0666}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.mask);
        fs::remove_all(path("out"));
        fs::create_directory(path("out"));
        umask_scope mask(r.mask);
        run_result x = zorv({"xq", "../arc.lzh"}, in_directory(path("out")));
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(x.err, "");
        ASSERT_TRUE(fs::is_directory(path("out/subdir")));
        EXPECT_EQ(read_file("out/subdir/hello.txt"), "Hello, OS-9\n");
        EXPECT_EQ(read_file("out/cmds/prog"), "binary");
        EXPECT_EQ(mode_of("out/subdir"), S_IFDIR | r.directory);
        EXPECT_EQ(mode_of("out/subdir/hello.txt"), S_IFREG | r.file);
        EXPECT_EQ(mode_of("out/cmds/prog"), S_IFREG | r.old);
        EXPECT_EQ(mode_of("out/plain"), S_IFREG | r.bare);
    }
}

TEST_F(other_writers, os9_members_are_copied_whole_when_the_archive_is_rewritten) {
    std::vector<lzh::member> members = os9_archive();
    write_archive(members);
    run_result d = zorv({"dq", "arc.lzh", "plain"});
    ASSERT_EQ(d.status, 0) << d.err;
    members.pop_back();
    EXPECT_TRUE(read_file("arc.lzh") == lzh::archive(members));
}

// An Amiga archiver leaves out the separator that closes the directory
// record, and stores an empty directory at level 0 as "-lh0-" of size 0.
TEST_F(other_writers, amiga_directory_records_and_stored_directories) {
    lzh::member deep = lzh::directory("subdir/subdir2/");
    lzh::member hello = lzh::file("subdir/subdir2/hello.txt", "hello\n");
    for (lzh::member* m : {&deep, &hello}) {
        m->closing_separator = false;
        m->os_id = 'A';
        m->unix_records = false;
    }
    lzh::member game = lzh::file("Game/", "");
    game.level = 0;
    game.os_id = 0;
    game.level0_backslashes = false;  // stored as "Game/"
    lzh::member inside = lzh::file("Game/readme", "play\n");
    inside.level = 0;
    inside.os_id = 0;
    write_archive({deep, hello, inside, game});
    EXPECT_EQ(listing("arc.lzh"), (std::vector<std::string>{
                                      "[unknown]              |subdir/subdir2/",
                                      "[unknown]              |subdir/subdir2/hello.txt",
                                      "[generic]              |Game/readme",
                                      "[generic]              |Game/",
                                  }));
    fs::create_directory(path("out"));
    run_result x = zorv({"xq", "../arc.lzh"}, in_directory(path("out")));
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.err, "");
    EXPECT_EQ(read_file("out/subdir/subdir2/hello.txt"), "hello\n");
    EXPECT_EQ(read_file("out/Game/readme"), "play\n");
    EXPECT_TRUE(fs::is_directory(path("out/Game")));
    EXPECT_FALSE(exists("out/subdir/subdir2hello.txt"));
    run_result t = zorv({"tq", "arc.lzh"});
    EXPECT_EQ(t.status, 0) << t.err;
}

// Names in UTF-8 (newer archivers, or zorv with --archive-kanji-code=utf8)
// under the default Shift_JIS; and the record 0x46 of a Windows archiver.
TEST_F(other_writers, utf8_names_under_the_default_settings) {
    lzh::member utf8 = lzh::file("\xc3\x80" "b.txt", "A grave\n");                 // not Shift_JIS
    lzh::member both = lzh::file("caf\xc3\xa9.txt", "also Shift_JIS\n");           // two katakana there
    lzh::member windows = lzh::file("d\xc3\xa9j\xc3\xa0/\xe2\x82\xac.txt", "euro\n");  // "déjà/€.txt"
    windows.extra_records = {{0x46, std::string("\xe4\x04\x00\x00", 4)}};
    write_archive({utf8, both, windows});
    EXPECT_EQ(listing("arc.lzh"), (std::vector<std::string>{
                                      "-rw-r--r--     0/0     |\xc3\x80" "b.txt",
                                      "-rw-r--r--     0/0     |caf\xef\xbe\x83\xef\xbd\xa9.txt",
                                      "-rw-r--r--     0/0     |d\xc3\xa9j\xc3\xa0/\xe2\x82\xac.txt",
                                  }));
    run_result x = zorv({"xq", "arc.lzh"});
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.err, "");
    EXPECT_EQ(read_file("\xc3\x80" "b.txt"), "A grave\n");
    EXPECT_EQ(read_file("d\xc3\xa9j\xc3\xa0/\xe2\x82\xac.txt"), "euro\n");

    // The record's value is shown by the header trace, and decodes nothing.
    run_result trace = zorv({"vvv", "arc.lzh", "d*"});
    EXPECT_EQ(trace.status, 0) << trace.err;
    EXPECT_TRUE(contains(trace.out, "00  1: 70(0x46) 'F'\n     < code page >\n01  4: 1252(0x000004e4)\n"))
        << trace.out;
    EXPECT_EQ(trace.err, "");

    // Told that the archive is Shift_JIS, the name is its stored bytes.
    run_result sjis = zorv({"lq", "--archive-kanji-code=sjis", "arc.lzh"});
    EXPECT_EQ(sjis.status, 1);
    EXPECT_TRUE(contains(sjis.out, " \xc3\x80" "b.txt\n")) << sjis.out;
    EXPECT_TRUE(contains(sjis.err, "Zorv: Error: iconv() failure: Invalid or incomplete multibyte or wide character: "
                                   "\"\xc3\x80" "b.txt\"\n"))
        << sjis.err;
}

// The Windows archiver of the "-lhx-" sample writes a record 0x46 of value
// 1252 and a header CRC record of 6 bytes.
TEST_F(other_writers, the_code_page_record_of_a_sample_archive_is_traced) {
    REQUIRE_FIXTURES();
    const std::string sample = (fixture_dir() / "lhx-level2.lzh").string();
    run_result trace = zorv({"vvv", sample});
    EXPECT_EQ(trace.status, 0) << trace.err;
    EXPECT_EQ(trace.err, "");
    EXPECT_TRUE(contains(trace.out, "---\n00  1: 70(0x46) 'F'\n     < code page >\n01  4: 1252(0x000004e4)\n"))
        << trace.out;
    EXPECT_TRUE(contains(trace.out, "     < header crc >\n")) << trace.out;
}

// A name whose character Shift_JIS lacks is stored unconverted, which reads
// back as other characters: the error says how to keep it.
TEST_F(other_writers, a_name_that_shift_jis_cannot_hold_says_to_use_utf8) {
    write_file("caf\xc3\xa9.txt", "");
    run_result a = zorv({"aq", "x.lzh", "caf\xc3\xa9.txt"});
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.err, "Zorv: Error: iconv() failure: Invalid or incomplete multibyte or wide character: "
                     "\"caf\xc3\xa9.txt\" cannot be written in Shift_JIS; use --archive-kanji-code=utf8\n");
    // With the advice taken, the name reads back as it was.
    run_result utf8 = zorv({"aq", "--archive-kanji-code=utf8", "y.lzh", "caf\xc3\xa9.txt"});
    EXPECT_EQ(utf8.status, 0) << utf8.err;
    run_result back = zorv({"lq", "--archive-kanji-code=utf8", "y.lzh"});
    EXPECT_TRUE(contains(back.out, " caf\xc3\xa9.txt\n")) << back.out;
}

// Level 0 paths are written with '\' separators whatever the encodings (the
// old MS-DOS readers expect them); a Shift_JIS trail byte 0x5C is no
// separator. Levels 1 and 2 keep 0xFF.
TEST_F(other_writers, level0_paths_are_written_with_backslashes) {
    write_file("sub dir/deeper/x.txt", "x\n");
    write_file("\xe8\xa1\xa8/\xe8\xa1\xa8.txt", "kanji\n");  // a character whose Shift_JIS ends in 0x5C
    struct row {
        std::vector<std::string> options;
        std::string x_name, kanji_name;
    };
    const row rows[] = {
        {{"-0q"}, "sub dir\\deeper\\x.txt", "\x95\x5c\\\x95\x5c.txt"},
        {{"-0q", "--archive-kanji-code=sjis", "--system-kanji-code=sjis"}, "sub dir\\deeper\\x.txt",
         "\xe8\xa1\xa8\\\xe8\xa1\xa8.txt"},
        {{"-0q", "--archive-kanji-code=euc"}, "sub dir\\deeper\\x.txt", "\xc9\xbd\\\xc9\xbd.txt"},
        {{"-0qg"}, "sub dir\\deeper\\x.txt", "\x95\x5c\\\x95\x5c.txt"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.options.back());
        fs::remove(path("arc.lzh"));
        std::vector<std::string> args = {"a"};
        args.insert(args.end(), r.options.begin(), r.options.end());
        args.insert(args.end(), {"arc.lzh", "sub dir/deeper/x.txt", "\xe8\xa1\xa8/\xe8\xa1\xa8.txt"});
        run_result a = zorv(args);
        ASSERT_EQ(a.status, 0) << a.err;
        std::vector<std::string> members = members_of(read_file("arc.lzh"));
        ASSERT_EQ(members.size(), 2u);
        std::vector<std::string> stored;
        for (const std::string& m : members)
            stored.push_back(m.substr(22, static_cast<unsigned char>(m[21])));
        EXPECT_EQ(stored, (std::vector<std::string>{r.x_name, r.kanji_name}));
        // Read back under the same encodings.
        std::vector<std::string> list = {"lq"};
        list.insert(list.end(), r.options.begin() + 1, r.options.end());
        list.push_back("arc.lzh");
        run_result l = zorv(list);
        EXPECT_TRUE(contains(l.out, " sub dir/deeper/x.txt\n")) << l.out;
        EXPECT_TRUE(contains(l.out, " \xe8\xa1\xa8/\xe8\xa1\xa8.txt\n")) << l.out;
    }
}

// An "-lhx-" member (the block format with a 1 MiB dictionary) built bit
// by bit: "xyz", 512 KiB of 'a', "pqr", 64 KiB of 'b' and "stu" in blocks of
// one symbol each, then a block of three matches of 3 bytes (every symbol
// the length 3, in no bits) whose position code has the codes 0, 17 and 20:
// back to "xyz" (589833 bytes, past 512 KiB), to "pqr" (65545, past
// 64 KiB) and 1 MiB back, before the first byte (spaces). "-lh7-" has 17
// position codes: it reads the lengths of 17 and 20 and drops them.
struct lhx_member {
    std::string packed;
    std::string expanded;
};

lhx_member lhx_sample() {
    std::string bits;
    auto put = [&bits](int n, std::uint32_t value) {
        for (int i = n - 1; i >= 0; --i)
            bits += ((value >> i) & 1) ? '1' : '0';
    };
    auto single_symbol_block = [&put](std::uint32_t size, int symbol) {
        put(16, size);
        put(5, 0), put(5, 0);  // code-length code: one value
        put(9, 0), put(9, static_cast<std::uint32_t>(symbol));  // the one symbol
        put(5, 0), put(5, 0);  // position code: one value
    };
    for (char c : {'x', 'y', 'z'})
        single_symbol_block(1, c);
    for (int i = 0; i < 8; ++i)
        single_symbol_block(0, 'a');  // 65536 each
    for (char c : {'p', 'q', 'r'})
        single_symbol_block(1, c);
    single_symbol_block(0, 'b');
    for (char c : {'s', 't', 'u'})
        single_symbol_block(1, c);
    put(16, 3);
    put(5, 0), put(5, 0);
    put(9, 0), put(9, 256);
    put(5, 21);
    for (int j = 0; j < 21; ++j)
        put(3, j == 0 ? 1 : j == 17 || j == 20 ? 2 : 0);  // codes 0, 10 and 11
    put(2, 3), put(19, 589832 - 524288);
    put(2, 2), put(16, 65544 - 65536);
    put(2, 3), put(19, 1048575 - 524288);
    lhx_member m;
    bits.resize((bits.size() + 7) / 8 * 8, '0');
    for (std::size_t i = 0; i < bits.size(); i += 8)
        m.packed.push_back(static_cast<char>(std::stoi(bits.substr(i, 8), nullptr, 2)));
    m.expanded = "xyz" + std::string(524288, 'a') + "pqr" + std::string(65536, 'b') + "stu" + "xyz" + "pqr" + "   ";
    return m;
}

lzh::member lhx_archive_member(const std::string& method = "-lhx-") {
    const lhx_member sample = lhx_sample();
    lzh::member m = lzh::file("far.bin", sample.packed);
    m.method = method;
    m.original_size = static_cast<std::uint32_t>(sample.expanded.size());
    m.crc = bitwise_crc16(sample.expanded);
    return m;
}

TEST_F(other_writers, an_lhx_member_reaches_back_through_its_1_mib_dictionary) {
    const lhx_member sample = lhx_sample();
    write_file("far.lzh", lzh::archive({lhx_archive_member()}));
    run_result v = zorv({"v", "far.lzh"});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_TRUE(contains(v.out, " -lhx- ")) << v.out;
    run_result t = zorv({"t", "far.lzh"});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "");
    EXPECT_TRUE(contains(t.out, "far.bin\t- Tested  ")) << t.out;
    run_result x = zorv({"xq", "far.lzh"});
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.err, "");
    EXPECT_TRUE(read_file("far.bin") == sample.expanded);
    run_result p = zorv({"pq", "far.lzh"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(p.out == sample.expanded);

    // The same data as "-lh7-" does not make its position code.
    fs::remove(path("far.bin"));
    write_file("near.lzh", lzh::archive({lhx_archive_member("-lh7-")}));
    run_result lh7 = zorv({"xq", "near.lzh"});
    EXPECT_EQ(lh7.status, 1);
    EXPECT_EQ(lh7.err, "Zorv: Error: make_table(): Bad table (case b)\nZorv: Removing: far.bin\n");
    EXPECT_FALSE(exists("far.bin"));
}

// "-lhx-" is read, never written: no method option names it, the other
// methods without an encoder are refused as ever, and a writing command
// copies an "-lhx-" member byte for byte.
TEST_F(other_writers, lhx_members_are_kept_as_they_are_and_never_written) {
    const std::string member = lzh::member_bytes(lhx_archive_member());
    const std::string archive = lzh::archive({lhx_archive_member()});
    write_file("new.txt", "new\n");
    for (const char* command : {"a", "u", "m", "c"}) {
        SCOPED_TRACE(command);
        write_file("far.lzh", archive);
        for (const char* method : {"o3", "o4", "o8"}) {
            run_result refused = zorv({std::string(command) + method, "far.lzh", "new.txt"});
            EXPECT_EQ(refused.status, 2) << method;
            EXPECT_EQ(refused.out.rfind("usage: zorv ", 0), 0u) << method;
            EXPECT_TRUE(read_file("far.lzh") == archive) << method;
        }
        if (std::string(command) == "c")
            continue;  // a new archive from nothing
        run_result r = zorv({std::string(command) + "q", "far.lzh", "new.txt"});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string written = read_file("far.lzh");
        EXPECT_EQ(written.find(member), 0u) << "the member is not copied as it stands";
        run_result t = zorv({"tq", "far.lzh"});
        EXPECT_EQ(t.status, 0) << t.err;
        if (!exists("new.txt"))
            write_file("new.txt", "new\n");  // moved by m
    }
}

}  // namespace
}  // namespace zorv_test
