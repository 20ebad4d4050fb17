// Faults while extracting and while reading files to add: interrupts at
// many moments of an extraction, a full file system, a file-size limit, and
// an input file that shrinks while it is read. After each, no partial file
// is left, the archive is as it was and no temporary file remains.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "cli/add_support.h"

namespace zorv_test {
namespace {

namespace fs = std::filesystem;

class extract_faults : public add_test {
protected:
    // The files of the archive: a first member, a large compressed one, a
    // directory with a file, and a last member.
    void SetUp() override {
        add_test::SetUp();
        sources_ = {
            {"a_first", mixed(256 * 1024, 1)},
            {"b_big", mixed(6 << 20, 2)},
            {"c_dir/inner", "inner\n"},
            {"d_last", noise(64 * 1024, 3)},
        };
        for (const auto& [name, bytes] : sources_)
            write_file("src/" + name, bytes);
        ASSERT_EQ(zorv({"aq", "../arc.lzh", "a_first", "b_big", "c_dir", "d_last"}, in_directory(path("src"))).status,
                  0);
        archive_ = read_file("arc.lzh");
        members_ = members_of(archive_);
        ASSERT_EQ(members_.size(), 5u);
        fs::create_directory(path("out"));
    }

    // The archive up to the end of member `count`, plus `more` bytes.
    std::string through(std::size_t count, std::size_t more = 0) const {
        std::size_t length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length += members_[i].size();
        return archive_.substr(0, length + more);
    }

    // Every file under out/ holds all the bytes of its source: nothing
    // partly written is left behind.
    void expect_only_complete_files() {
        for (const auto& entry : fs::recursive_directory_iterator(path("out"))) {
            if (!entry.is_regular_file())
                continue;
            std::string name = fs::relative(entry.path(), path("out")).string();
            auto source = sources_.find(name);
            ASSERT_NE(source, sources_.end()) << name;
            EXPECT_TRUE(read_file("out/" + name) == source->second) << name << " is incomplete";
        }
    }

    // The outcome of a run that a signal may have ended.
    void expect_clean_end(const run_result& r, int signal_number) {
        if (r.signal != 0) {
            EXPECT_EQ(r.signal, signal_number);
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
        }
        // "Removing" names the file being written, which is gone.
        for (std::size_t at = r.err.find("Zorv: Removing: "); at != std::string::npos;
             at = r.err.find("Zorv: Removing: ", at + 1)) {
            std::size_t end = r.err.find('\n', at);
            std::string removed = r.err.substr(at + 16, end - at - 16);
            EXPECT_TRUE(contains(r.err, "Zorv: Interrupted\n")) << r.err;
            EXPECT_FALSE(exists(removed)) << removed;
        }
        expect_only_complete_files();
        EXPECT_TRUE(read_file("arc.lzh") == archive_);
    }

    std::map<std::string, std::string> sources_;
    std::string archive_;
    std::vector<std::string> members_;
};

const int interrupt_signals[] = {SIGINT, SIGHUP, SIGTERM};

TEST_F(extract_faults, an_interrupt_at_each_moment_of_an_extraction_from_a_pipe) {
    if (!process::reads_can_be_seen())
        GTEST_SKIP() << "the system does not show which call a process sleeps in";
    struct moment {
        const char* name;
        std::size_t members;  // complete members fed before the signal
        std::size_t more;     // bytes of the next member fed as well
        std::function<bool(const run_result&)> ready;
        const char* being_written;  // the file that is then open, or null
        std::vector<std::string> complete;
    };
    const std::size_t half_first = members_[0].size() / 2;
    const std::size_t half_big = members_[1].size() / 2;
    // Standard output is a pipe, which gets the progress lines only at the
    // end: the moments are told by the files the run has made.
    auto complete = [this](const std::string& name) {
        return [this, name](const run_result&) {
            return exists("out/" + name) && read_file("out/" + name) == sources_[name];
        };
    };
    const moment moments[] = {
        {"in the first header", 0, 10, [](const run_result&) { return true; }, nullptr, {}},
        {"writing the first file", 0, half_first,
         [this](const run_result&) { return exists("out/a_first"); }, "out/a_first", {}},
        {"between two files", 1, 10, complete("a_first"), nullptr, {"a_first"}},
        {"writing a large compressed file", 1, half_big,
         [this](const run_result&) { return exists("out/b_big"); }, "out/b_big", {"a_first"}},
        {"after a file in a directory", 4, 10, complete("c_dir/inner"), nullptr, {"a_first", "b_big", "c_dir/inner"}},
    };
    for (int sig : interrupt_signals) {
        for (const moment& m : moments) {
            SCOPED_TRACE(std::to_string(sig) + " " + m.name);
            fs::remove_all(path("out"));
            fs::create_directory(path("out"));
            process p({"xw=out", "-"}, in_directory(dir()));
            p.write_input(through(m.members, m.more));
            // Then the run waits for more input at that moment.
            p.wait_for([&](const run_result& so_far) { return m.ready(so_far) && p.waiting_to_read(0); });
            ::kill(p.pid(), sig);
            run_result r = p.wait();
            EXPECT_EQ(r.signal, sig);
            if (m.being_written) {
                EXPECT_TRUE(contains(r.err, "Zorv: Interrupted\n")) << r.err;
                EXPECT_TRUE(contains(r.err, std::string("Zorv: Removing: ") + m.being_written + "\n")) << r.err;
                EXPECT_FALSE(exists(m.being_written));
            } else {
                // No file is open, so the signal ends the run at once.
                EXPECT_EQ(r.err, "");
            }
            for (const std::string& name : m.complete)
                EXPECT_TRUE(read_file("out/" + name) == sources_[name]) << name;
            expect_clean_end(r, sig);
        }
    }
}

TEST_F(extract_faults, an_interrupt_at_any_moment_leaves_only_complete_files) {
    // Many directories after the files, so that setting their attributes at
    // the end takes a moment of its own.
    std::vector<lzh::member> directories;
    for (int i = 0; i < 3000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "e_dirs/d%04d/", i);
        directories.push_back(lzh::directory(name));
    }
    std::string more = lzh::archive(directories);
    archive_.pop_back();  // the end mark
    archive_ += more;
    write_file("arc.lzh", archive_);
    const std::vector<std::string> extract{"xw=out", "arc.lzh"};

    auto fresh = [&] {
        fs::remove_all(path("out"));
        fs::create_directory(path("out"));
    };
    // Moments told by the files the run has made: none yet, the first file
    // made and whole, the large one made, half written and whole, the file
    // in a directory, the last file, and the directories after them made.
    auto size_of = [this](const std::string& name) {
        struct stat status {};
        return ::stat(path("out/" + name).c_str(), &status) == 0 ? static_cast<std::int64_t>(status.st_size) : -1;
    };
    auto at_least = [&](const std::string& name, std::int64_t size) {
        return std::function<bool()>([=] { return size_of(name) >= size; });
    };
    const auto first = static_cast<std::int64_t>(sources_["a_first"].size());
    const auto big = static_cast<std::int64_t>(sources_["b_big"].size());
    const std::vector<std::pair<std::string, std::function<bool()>>> moments = {
        {"at once", [] { return true; }},
        {"the first file made", at_least("a_first", 0)},
        {"the first file whole", at_least("a_first", first)},
        {"the large file made", at_least("b_big", 0)},
        {"the large file half written", at_least("b_big", big / 2)},
        {"the large file whole", at_least("b_big", big)},
        {"the file in a directory made", at_least("c_dir/inner", 0)},
        {"the last file made", at_least("d_last", 0)},
        {"the first directories after them made", at_least("e_dirs/d0100", 0)},
        {"the last directory made", at_least("e_dirs/d2999", 0)},
    };
    for (int sig : interrupt_signals) {
        for (const auto& [name, reached] : moments) {
            SCOPED_TRACE(std::to_string(sig) + " at " + name);
            fresh();
            process p(extract, in_directory(dir()));
            p.close_input();
            const std::function<bool()>& state = reached;
            p.wait_for([&](const run_result&) { return state(); });
            ::kill(p.pid(), sig);
            expect_clean_end(p.wait(), sig);
        }
        {
            // The directories get their times in descending order of their
            // names, so d2999 is the first to show its time: the run is then
            // in its final step, with no file open.
            SCOPED_TRACE(std::to_string(sig) + " while the directories get their times");
            fresh();
            process p(extract, in_directory(dir()));
            p.close_input();
            const std::string last = path("out/e_dirs/d2999").string();
            p.wait_for([&](const run_result&) {
                struct stat status {};
                return ::stat(last.c_str(), &status) == 0 && status.st_mtime == 1000000000;
            });
            ::kill(p.pid(), sig);
            run_result r = p.wait();
            expect_clean_end(r, sig);
            EXPECT_EQ(r.err, "");
        }
    }
}

// A reader of the progress lines that goes away (`zorv x arc.lzh | head`,
// a pager quit) ends the run as an interrupt does: no file is left cut
// short under a member's name, nor a ".zorvXXXXXX" file that was to replace
// one, and an old file is either there as it was or replaced whole. On one
// thread the large member's first line goes out while its file is written.
TEST_F(extract_faults, a_reader_that_goes_away_leaves_only_complete_files) {
    for (std::string threads : {"--threads=1", "--threads=4"}) {
        for (bool replacing : {false, true}) {
            SCOPED_TRACE(threads + (replacing ? " replacing" : ""));
            fs::remove_all(path("out"));
            fs::create_directory(path("out"));
            if (replacing) {
                for (const auto& [name, bytes] : sources_)
                    write_file("out/" + name, "old " + name);
            }
            process p({replacing ? "xf" : "x", threads, "-w=out", "arc.lzh"}, in_directory(dir()));
            p.close_output();
            p.close_input();
            run_result r = p.wait();
            EXPECT_EQ(r.signal, SIGPIPE) << r.err;
            // With threads the lines may all wait in the buffer until the
            // files are done.
            if (threads == "--threads=1") {
                EXPECT_EQ(r.err, "Zorv: Interrupted\nZorv: Removing: out/b_big\n");
                EXPECT_FALSE(exists("out/b_big"));
            }
            for (const auto& entry : fs::recursive_directory_iterator(path("out"))) {
                std::string name = fs::relative(entry.path(), path("out")).string();
                EXPECT_EQ(entry.path().filename().string().rfind(".zorv", 0), std::string::npos) << name;
                if (!entry.is_regular_file())
                    continue;
                std::string now = read_file("out/" + name);
                EXPECT_TRUE(now == sources_[name] || (replacing && now == "old " + name)) << name << " is cut";
            }
            EXPECT_TRUE(read_file("arc.lzh") == archive_);
        }
    }
}

TEST_F(extract_faults, a_full_file_system_is_fatal_and_removes_the_partial_file) {
    small_file_system full(path("full"), "512k");
    if (!full.mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    write_file("stored/big", noise(1 << 20));
    ASSERT_EQ(zorv({"azq", "../stored.lzh", "big"}, in_directory(path("stored"))).status, 0);
    struct row {
        const char* archive;
        const char* member;  // the member that does not fit
        const char* message;
    };
    const row rows[] = {
        {"arc.lzh", "b_big", "Zorv: Fatal error: File write error: No space left on device\n"},
        {"stored.lzh", "big", "Zorv: Fatal error: file write error: No space left on device\n"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.archive);
        std::string before = read_file(c.archive);
        run_result r = zorv({"xq", "-w=full", c.archive});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string(c.message) + "Zorv: Removing: full/" + c.member + "\n");
        EXPECT_FALSE(exists(std::string("full/") + c.member));
        EXPECT_TRUE(read_file(c.archive) == before);
        if (c.archive == std::string("arc.lzh")) {
            EXPECT_EQ(entries_of(path("full")), std::vector<std::string>{"a_first"});
            EXPECT_TRUE(read_file("full/a_first") == sources_["a_first"]);
        } else {
            EXPECT_EQ(entries_of(path("full")), std::vector<std::string>{});
        }
        fs::remove(path("full/a_first"));
    }
}

TEST_F(extract_faults, a_file_size_limit_is_fatal_and_removes_the_partial_file) {
    write_file("stored/big", noise(1 << 20));
    ASSERT_EQ(zorv({"azq", "../stored.lzh", "big"}, in_directory(path("stored"))).status, 0);
    struct row {
        const char* archive;
        const char* member;
        const char* message;
    };
    const row rows[] = {
        {"arc.lzh", "b_big", "Zorv: Fatal error: File write error: File too large\n"},
        {"stored.lzh", "big", "Zorv: Fatal error: file write error: File too large\n"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.archive);
        fs::remove_all(path("out"));
        fs::create_directory(path("out"));
        run_options o;
        o.file_size_limit = 512 * 1024;
        run_result r = zorv({"xq", "-w=out", c.archive}, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string(c.message) + "Zorv: Removing: out/" + c.member + "\n");
        EXPECT_FALSE(exists(std::string("out/") + c.member));
        expect_only_complete_files();
    }
}

// Reading files to add: a file that shrinks after its size was taken.
class add_read_faults : public add_test {
protected:
    // Whether the process has the file open.
    static bool has_open(pid_t pid, const fs::path& file) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            std::error_code link_error;
            if (fs::read_symlink(entry.path(), link_error) == file)
                return true;
        }
        return false;
    }
};

TEST_F(add_read_faults, a_file_that_shrinks_while_it_is_read) {
    if (!fs::is_directory("/proc/self/fd"))
        GTEST_SKIP() << "no /proc to see which files zorv has open";
    write_file("old", "old member\n");
    ASSERT_EQ(zorv({"aq", "arc.lzh", "old"}).status, 0);
    const std::string before = read_file("arc.lzh");
    // Stored or compressed, the file is reported and not stored; the old
    // member stays.
    for (const char* method : {"z", "", "o7"}) {
        SCOPED_TRACE(std::string("method option '") + method + "'");
        write_file("arc.lzh", before);
        // Large and sparse, so that it is still being read when it shrinks.
        fs::remove(path("shrinking"));
        {
            std::ofstream create(path("shrinking"));
        }
        fs::resize_file(path("shrinking"), 512u << 20);
        process p({"a" + std::string(method) + "q", private_temp(), "arc.lzh", "shrinking"}, in_directory(dir()));
        p.close_input();
        fs::path file = fs::canonical(path("shrinking"));
        p.wait_for([&](const run_result&) { return has_open(p.pid(), file); });
        ::kill(p.pid(), SIGSTOP);
        fs::resize_file(path("shrinking"), 1000);
        ::kill(p.pid(), SIGCONT);
        run_result r = p.wait();
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Zorv: Error: \"shrinking\" shrank while it was read; not stored\n");
        EXPECT_TRUE(read_file("arc.lzh") == before);
    }
}

}  // namespace
}  // namespace zorv_test
