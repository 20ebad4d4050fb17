// Helpers shared by the tests of the a, u, m, c and d commands.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "cli/extract_support.h"

namespace zorv_test {

// A small tmpfs mounted for one test, when the test may mount.
class small_file_system {
public:
    explicit small_file_system(const std::filesystem::path& where, const char* size) : where_(where) {
        std::filesystem::create_directory(where_);
        std::string options = std::string("size=") + size;
        mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~small_file_system() {
        if (mounted_)
            ::umount2(where_.c_str(), MNT_DETACH);
    }
    small_file_system(const small_file_system&) = delete;
    small_file_system& operator=(const small_file_system&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::filesystem::path where_;
    bool mounted_ = false;
};

class add_test : public extract_test {
protected:
    void SetUp() override {
        extract_test::SetUp();
        temp_dir_ = dir() / "tmp";
        std::filesystem::create_directory(temp_dir_);
    }

    // The w= option that puts the temporary archive where the test can see it.
    std::string private_temp() const { return "-w=" + temp_dir_.string(); }
    // What is left in that directory.
    std::vector<std::string> leftovers() const { return entries_of(temp_dir_); }

    // The names in a directory, sorted.
    static std::vector<std::string> entries_of(const std::filesystem::path& directory) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(directory, ec))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Deterministic bytes that do not compress.
    static std::string noise(std::size_t size, std::uint32_t seed = 1) {
        std::string bytes(size, '\0');
        std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
        for (char& c : bytes) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            c = static_cast<char>(state >> 24);
        }
        return bytes;
    }

    // Deterministic text that compresses, with some noise mixed in.
    static std::string mixed(std::size_t size, std::uint32_t seed = 7) {
        std::string bytes;
        std::string chunk = noise(4096, seed);
        for (std::uint32_t line = 0; bytes.size() < size; ++line) {
            bytes += "line " + std::to_string(line * 2654435761u % 100000) + " of the sample text\n";
            if (line % 64 == 0)
                bytes += chunk.substr(line % 4000, 96);
        }
        bytes.resize(size);
        return bytes;
    }

    // The members of an archive written by zorv (levels 0, 1 and 2), each as
    // its header and data bytes, in archive order.
    static std::vector<std::string> members_of(const std::string& archive) {
        std::vector<std::string> members;
        std::size_t at = 0;
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(archive.at(at + i)); };
        while (at < archive.size() && archive[at] != '\0') {
            std::uint64_t packed = byte(7) | byte(8) << 8 | byte(9) << 16 | std::uint64_t(byte(10)) << 24;
            std::uint64_t header = byte(20) == 2 ? (byte(0) | byte(1) << 8) : byte(0) + 2u;
            members.push_back(archive.substr(at, header + packed));
            at += header + packed;
        }
        return members;
    }

    // Runs a shell command line; its exit status.
    static int shell(const std::string& command) {
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static bool installed(const std::string& program) {
        return shell("command -v " + program + " >/dev/null 2>&1") == 0;
    }

    // The member names of the short listing ("lq"), in order; a link shows
    // as "name -> target".
    std::vector<std::string> member_names(const std::string& archive) {
        run_result r = zorv({"lq", archive});
        std::vector<std::string> names;
        std::size_t start = 0;
        while (start < r.out.size()) {
            std::size_t end = r.out.find('\n', start);
            std::string line = r.out.substr(start, end - start);
            start = end == std::string::npos ? r.out.size() : end + 1;
            if (line.size() > name_column)
                names.push_back(line.substr(name_column));
        }
        return names;
    }

    // Sets the modification (and access) time of a file, a link itself.
    void set_mtime(const std::string& relative, std::time_t seconds) const {
        timespec times[2] = {{seconds, 0}, {seconds, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << relative;
    }

    // The peak resident size of adding one small file: what every run needs
    // (with the thread option given, when there is one).
    long baseline_kb(const std::string& threads = "") {
        write_file("baseline/f", "f");
        std::vector<std::string> args = {"aq", private_temp(), "baseline.lzh", "f"};
        if (!threads.empty())
            args.insert(args.begin() + 1, threads);
        run_result r = zorv(args, in_directory(path("baseline")));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_GT(r.max_rss_kb, 0);
        return r.max_rss_kb;
    }
    // The growth over the baseline stays far below the data: the lists of
    // names and some slack. Under AddressSanitizer freed blocks are held
    // back, and under ThreadSanitizer every block has a shadow, so the sizes
    // say nothing there.
    static void expect_constant_memory(const run_result& r, long baseline) {
        if (!memory_is_measured)
            return;
        EXPECT_LT(r.max_rss_kb - baseline, 8 * 1024) << r.max_rss_kb << " KiB against " << baseline;
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr bool memory_is_measured = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    static constexpr bool memory_is_measured = false;
#else
    static constexpr bool memory_is_measured = true;
#endif
#else
    static constexpr bool memory_is_measured = true;
#endif

    struct stat stat_of(const std::string& relative) const {
        struct stat status {};
        EXPECT_EQ(::stat(path(relative).c_str(), &status), 0) << relative;
        return status;
    }

private:
    static constexpr std::size_t name_column = 51;  // where "lq" puts the name
    std::filesystem::path temp_dir_;
};

}  // namespace zorv_test
