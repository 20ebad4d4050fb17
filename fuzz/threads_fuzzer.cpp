// The test and extract commands (t, x) over an arbitrary archive file, run
// twice: on one thread and on two to seven. Both runs must show the same
// standard output and standard error, end with the same status and leave
// the same files (names, kinds, modes, contents, link targets), whatever the
// archive holds: workers decoding ahead and a thread reading the headers
// ahead change nothing anyone can see. The last input byte chooses the
// settings (options.h). The byte before it: bits 0-2 the thread count of the
// second run (two to seven), bit 3 x instead of t, bit 4
// extract-broken-archive, bit 5 option i (directories ignored), bit 6 a
// target directory (option w), bit 7 option f (else existing files are kept:
// standard input is not a terminal).
//
// Archives whose members claim more than 2 MiB each, or 8 MiB together, are
// left out, as in the test and extract targets (members of a few packed
// bytes aside).
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "archive/commands.h"
#include "cli/diagnostics.h"
#include "cli/settings.h"
#include "fuzz_support.h"
#include "options.h"

namespace {

constexpr std::int64_t member_size_limit = 1 << 21;
constexpr std::int64_t total_size_limit = 1 << 23;

char run_directory[4096];

// What one run showed and left.
struct run_outcome {
    int status = 0;
    std::string out;
    std::string err;
    std::map<std::string, std::string> files;
};

// Everything below the run's directory, links not followed: for each entry
// its kind and permission bits, and a file's contents or a link's target.
// Times are left out: a directory made on the way, or a file whose member
// failed, has the time of the run.
std::map<std::string, std::string>* snapshot_into = nullptr;

int note_entry(const char* path, const struct stat* status, int type, struct FTW*) {
    std::string relative = path + std::strlen(run_directory);
    std::string what = std::to_string(status->st_mode) + " ";
    if (type == FTW_SL) {
        char target[4096];
        ssize_t n = ::readlink(path, target, sizeof target);
        what.append(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else if (type == FTW_F) {
        int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        char buffer[65536];
        ssize_t n;
        while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
            what.append(buffer, static_cast<std::size_t>(n));
        if (fd >= 0)
            ::close(fd);
    }
    (*snapshot_into)[relative] = what;
    return 0;
}

// Streams of memory for standard output and standard error while a run goes
// on: what the engine writes to either, in the order it writes it.
struct captured_stream {
    std::FILE* saved = nullptr;
    std::FILE* stream = nullptr;
    char* bytes = nullptr;
    std::size_t size = 0;

    void begin(std::FILE*& standard) {
        std::fflush(standard);
        saved = standard;
        stream = ::open_memstream(&bytes, &size);
        if (stream == nullptr)
            zorv_fuzz::finding("cannot open a memory stream");
        standard = stream;
    }
    std::string end(std::FILE*& standard) {
        standard = saved;
        std::fclose(stream);
        std::string text(bytes, size);
        std::free(bytes);
        *this = captured_stream{};
        return text;
    }
};

run_outcome run_at(const char* archive, const std::uint8_t* data, std::size_t size, int threads) {
    const std::uint8_t options = data[size - 1];
    const std::uint8_t more = data[size - 2];
    run_outcome outcome;
    zorv_fuzz::remove_tree(run_directory);
    if (::mkdir(run_directory, 0700) != 0)
        zorv_fuzz::finding("cannot make the run's directory");
    zorv_fuzz::guard_directory(run_directory);
    captured_stream out, err;
    out.begin(stdout);
    err.begin(stderr);
    int status = zorv_fuzz::run_one([&] {
        if (::chdir(run_directory) != 0)
            zorv_fuzz::finding("cannot enter the run's directory");
        zorv_fuzz::apply_name_options(options);
        // The header trace is the v command's alone.
        zorv::settings.verbose_listing = 0;
        zorv_fuzz::select_archive(zorv::command_extract, archive);
        zorv::settings.threads = threads;
        zorv::settings.quiet = 0;
        zorv::settings.test_only = (more >> 3) & 1 ? 0 : 1;
        zorv::settings.extract_broken_archive = (more >> 4) & 1;
        zorv::settings.ignore_directory = (more >> 5) & 1;
        static char below[] = "below";
        zorv::settings.extract_directory = (more >> 6) & 1 ? below : nullptr;
        zorv::settings.force_overwrite = (more >> 7) & 1;
        zorv::extract_command();
    });
    outcome.status = status == -1 ? zorv::exit_status : status;
    outcome.err = err.end(stderr);
    outcome.out = out.end(stdout);
    zorv_fuzz::guard_directory(nullptr);
    snapshot_into = &outcome.files;
    zorv_fuzz::open_up_tree(run_directory);
    ::nftw(run_directory, note_entry, 16, FTW_PHYS);
    snapshot_into = nullptr;
    return outcome;
}

// The files left, one line each: name, mode, size and a hash of the rest.
std::string listing_of(const std::map<std::string, std::string>& files) {
    std::string lines;
    for (const auto& [name, what] : files)
        lines += name + ": " + what.substr(0, what.find(' ')) + ", " + std::to_string(what.size()) + " bytes, " +
                 std::to_string(std::hash<std::string>{}(what)) + "\n";
    return lines;
}

void compare(const char* what, const std::string& one, const std::string& many) {
    if (one == many)
        return;
    std::fprintf(stderr, "zorv fuzz: %s differs.\n--- one thread:\n%s\n--- more threads:\n%s\n", what, one.c_str(),
                 many.c_str());
    zorv_fuzz::finding("a run on more threads differs from the run on one");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zorv_fuzz::initialize();
    zorv_fuzz::read_nothing_from_standard_input();
    zorv_fuzz::scratch_path(run_directory, sizeof run_directory, "run");
    std::atexit([] { zorv_fuzz::remove_tree(run_directory); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const char* path = zorv_fuzz::write_scratch_file("archive.lzh", data, size);
    if (zorv_fuzz::claims_more_than(path, member_size_limit, total_size_limit))
        return 0;
    const int threads = 2 + (data[size - 2] & 7) % 6;
    run_outcome one = run_at(path, data, size, 1);
    run_outcome many = run_at(path, data, size, threads);
    compare("the status", std::to_string(one.status), std::to_string(many.status));
    compare("standard output", one.out, many.out);
    compare("standard error", one.err, many.err);
    compare("the files left", listing_of(one.files), listing_of(many.files));
    return 0;
}
