/*
 * Runs each input's work in a controlled setting and checks what comes out of it. initialize
 * prepares the process once; after that begin_input and end_input bracket every run, moving into
 * the scratch directory and back. In between, the wrapped stdio calls record open streams in one
 * shared state, from which end_input closes whatever a run left open. The remaining functions
 * supply a run with input (memory streams, one scratch file, command settings) or compare its
 * results: captured output, packed sizes, CRCs and expanded bytes.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "archive/archive.h"
#include "base/crc16.h"
#include "cli/diagnostics.h"
#include "cli/settings.h"
#include "base/terminal_text.h"
#include "format/header.h"

// The targets are linked with --wrap for fopen, fdopen and fclose, so that
// every stream the engine opens during an input passes through here. A run
// ended halfway leaves its streams open (the commands close them only on
// their normal paths); they are closed at the end of the input. Streams
// opened outside an input (the fuzzer's own) are not tracked.
extern "C" {
// With --wrap, a call to fopen lands in __wrap_fopen, and __real_fopen names the library's own
// function. Calls through the __real_ names therefore bypass both the path check and the tracking.
std::FILE* __real_fopen(const char* path, const char* mode);
std::FILE* __real_fdopen(int fd, const char* mode);
int __real_fclose(std::FILE* stream);
std::FILE* __wrap_fopen(const char* path, const char* mode);
std::FILE* __wrap_fdopen(int fd, const char* mode);
int __wrap_fclose(std::FILE* stream);
}

namespace zorv_fuzz {

namespace {

constexpr int stream_slots = 64;

// open_memstream keeps the addresses of bytes and size and stores through them at each flush and
// at the close, so this object must outlive its stream.
struct output_capture {
    std::FILE* saved;
    std::FILE* stream;
    char* bytes;
    std::size_t size;
};

// The one instance has static storage and starts zeroed: tracking off, all slots free, both paths
// empty. The tests for an empty path in remove_scratch_directory and write_scratch_file rely on
// that.
struct support_state {
    output_capture output;
    bool tracking;
    std::FILE* streams[stream_slots];
    char scratch_directory[zorv::path_buffer_size];
    char scratch_path[zorv::path_buffer_size];
    int fuzzer_directory;  // the working directory outside the inputs
};
support_state support;

// Workers open and close streams too (the files they decode into).
std::mutex streams_lock;

// Takes the first free slot. A failed open arrives as null and is passed over, so callers may hand
// on a result unchecked.
void track(std::FILE* stream) {
    if (stream == nullptr || !support.tracking)
        return;
    std::lock_guard<std::mutex> lock(streams_lock);
    for (std::FILE*& slot : support.streams) {
        if (slot == nullptr) {
            slot = stream;
            return;
        }
    }
    finding("more streams open at once than any command uses");
}

// A stream that was never tracked matches no slot, so closing one is harmless here.
void untrack(std::FILE* stream) {
    std::lock_guard<std::mutex> lock(streams_lock);
    for (std::FILE*& slot : support.streams)
        if (slot == stream)
            slot = nullptr;
}

[[noreturn]] void throw_run_ended(int status) { throw run_ended{status}; }

// The file goes first, because rmdir removes only an empty directory. Exit handlers run in reverse
// order of registration, so a target that puts its own files here must register their removal
// after initialize.
void remove_scratch_directory() {
    if (support.scratch_path[0] != '\0')
        ::unlink(support.scratch_path);
    if (support.scratch_directory[0] != '\0')
        ::rmdir(support.scratch_directory);
}

}  // namespace

void initialize() {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    zorv::set_run_exit_handler(throw_run_ended);
    zorv::install_new_handler();  // as the program's start does

    const char* base = std::getenv("TMPDIR");
    if (base == nullptr || *base == '\0')
        base = "/tmp";
    // mkdtemp replaces the six X characters in place, so from then on this buffer holds the real
    // name.
    std::snprintf(support.scratch_directory, sizeof support.scratch_directory, "%s/zorv-fuzz-XXXXXX", base);
    // Kept as a descriptor, so that end_input can return with fchdir wherever the run has moved
    // to.
    support.fuzzer_directory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (::mkdtemp(support.scratch_directory) == nullptr || support.fuzzer_directory < 0) {
        std::perror("zorv fuzz: scratch directory");
        std::exit(1);
    }
    std::atexit(remove_scratch_directory);
}

void begin_input() {
    zorv::reset_settings();
    // Set after the reset, which would otherwise undo it, and before the target's work, which may
    // choose another value.
    zorv::settings.quiet = 1;
    // The run's output is standard output as it stands now, captured or not.
    zorv::program_run().out = stdout;
    support.tracking = true;
    // The engine runs in the scratch directory; the fuzzer, which writes its
    // corpus and findings under relative names, outside it.
    if (::chdir(support.scratch_directory) != 0)
        finding("cannot enter the scratch directory");
}

// run_one calls this after a normal return and after a caught run_ended alike. The loop takes no
// lock, so worker threads must be done with their streams by now.
void end_input() {
    for (std::FILE*& slot : support.streams) {
        if (slot != nullptr) {
            __real_fclose(slot);
            slot = nullptr;
        }
    }
    support.tracking = false;
    if (::fchdir(support.fuzzer_directory) != 0)
        finding("cannot return to the working directory");
    zorv::restore_default_signals();
    // A run ended by the handler has cleaned up already; a normal end leaves
    // nothing registered. Either way nothing may stay registered.
    if (zorv::cleanup.temporary_archive_fd != -1 || zorv::cleanup.partial_output_pending)
        finding("a clean-up registration outlived the run");
}

// The stream reads the caller's bytes directly, so they must stay alive until it is closed. Mode
// "rb" never writes, which is what makes the const_cast permissible.
std::FILE* open_bytes(const std::uint8_t* data, std::size_t size) {
    // fmemopen refuses an empty buffer; an empty file reads the same.
    std::FILE* stream = size == 0 ? __real_fopen("/dev/null", "rb")
                                  : ::fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (stream == nullptr)
        finding("cannot open a memory stream");
    // Neither fmemopen nor __real_fopen passes through a wrapper, so the stream is registered by
    // hand. An ordinary fclose still takes it off the list.
    track(stream);
    return stream;
}

// Keeps at most one scratch file: writing archive.exe after archive.lzh removes the latter, while
// the same name is truncated and reused. The returned pointer is to shared storage and changes
// with the next call under another name.
const char* write_scratch_file(const char* name, const std::uint8_t* data, std::size_t size) {
    char path[zorv::path_buffer_size];
    std::snprintf(path, sizeof path, "%s/%s", support.scratch_directory, name);
    if (support.scratch_path[0] != '\0' && std::strcmp(support.scratch_path, path) != 0)
        ::unlink(support.scratch_path);
    std::snprintf(support.scratch_path, sizeof support.scratch_path, "%s", path);
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        finding("cannot write the scratch file");
    // write may accept fewer bytes than asked, so the loop advances by what was taken. With size 0
    // the file is left empty.
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            finding("cannot write the scratch file");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    return support.scratch_path;
}

void scratch_path(char* buffer, std::size_t size, const char* name) {
    std::snprintf(buffer, size, "%s/%s", support.scratch_directory, name);
}

void read_nothing_from_standard_input() {
    if (std::freopen("/dev/null", "r", stdin) == nullptr)
        finding("cannot read standard input from /dev/null");
}

// The settings keep pointers, not copies, hence the static storage. Call it inside the run, since
// begin_input resets the settings.
void select_archive(zorv::archive_command command, const char* archive_name) {
    static char name[4096];
    std::snprintf(name, sizeof name, "%s", archive_name);
    static char* no_names[] = {nullptr};
    zorv::settings.command = command;
    zorv::settings.archive_name = name;
    zorv::settings.file_names = no_names;
    zorv::settings.file_count = 0;
}

// Makes a run of its own, so it must be called before the target's run_one, not within it. If the
// engine ends the walk early, the answer is what was found up to then, normally false.
bool claims_more_than(const char* archive_path, std::int64_t member_limit, std::int64_t total_limit) {
    bool too_much = false;
    run_one([&] {
        std::FILE* archive = std::fopen(archive_path, "rb");
        if (archive == nullptr)
            finding("cannot open the scratch archive");
        select_archive(zorv::command_extract, archive_path);
        // The stream to go on with is the one seek_start returns, and that is also the one closed
        // below.
        archive = zorv::program_archive().seek_start(archive).stream;
        zorv::member_header header;
        zorv::name_converter names(zorv::name_encodings_of(zorv::settings), zorv::program_reports());
        zorv::header_reader reader(zorv::header_reading_of(zorv::settings, stdout), names);
        std::int64_t total = 0;
        while (zorv::read_member_header(reader, archive, &header) == 1) {
            // A member within the limit keeps the sum far from overflowing.
            const bool bomb = header.packed_size >= 0 && header.packed_size <= bomb_packed_size;
            // With limits of 2 MiB and 8 MiB, four members of exactly 2 MiB pass, and one more
            // byte in a fifth trips the total. The sum grows only for members that are neither
            // bombs nor over the member limit.
            if (!bomb && (header.original_size > member_limit ||
                          (header.original_size > 0 && (total += header.original_size) > total_limit))) {
                too_much = true;
                break;
            }
            // A negative size would seek backwards and could read the same headers forever.
            if (header.packed_size < 0 || ::fseeko(archive, header.packed_size, SEEK_CUR) != 0)
                break;
        }
        std::fclose(archive);
    });
    return too_much;
}

int scratch_entries() {
    DIR* directory = ::opendir(support.scratch_directory);
    if (directory == nullptr)
        finding("cannot read the scratch directory");
    int count = 0;
    while (const dirent* entry = ::readdir(directory))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ++count;
    ::closedir(directory);
    return count;
}

// Must come before run_one, because begin_input takes stdout as the run's output. The flush sends
// earlier text to the real stream first. open_memstream is not wrapped, so end_input leaves this
// stream open for check_output_inert.
void capture_output() {
    output_capture& output = support.output;
    std::fflush(stdout);
    output.saved = stdout;
    output.stream = ::open_memstream(&output.bytes, &output.size);
    if (output.stream == nullptr)
        finding("cannot open a memory stream for standard output");
    stdout = output.stream;
}

void check_output_inert() {
    output_capture& output = support.output;
    stdout = output.saved;
    // Closing flushes the stream and settles bytes and size, so it precedes the loop that reads
    // them.
    __real_fclose(output.stream);
    // What is left once the program's own line structure and the
    // backslashes of its escapes are taken out must need no escape at all.
    std::string rest;
    for (std::size_t i = 0; i < output.size; ++i) {
        char c = output.bytes[i];
        if (c != '\n' && c != '\t' && c != '\r' && c != '\\')
            rest += c;
    }
    std::free(output.bytes);
    output = {};
    if (zorv::shown_text(rest, zorv::text_charset::utf8) != rest)
        finding("standard output holds a terminal control or a byte outside UTF-8");
}

// bytes and size are declared before stream, so their initializers have run before open_memstream
// receives their addresses. Those stored addresses are also why the type cannot be copied.
memory_output::memory_output() : stream(::open_memstream(&bytes, &size)) {
    if (stream == nullptr)
        finding("cannot open a memory output");
}

// The close may still write to the buffer, so the free comes after it.
memory_output::~memory_output() {
    if (stream != nullptr)
        std::fclose(stream);
    std::free(bytes);
}

// bytes and size are current only after a flush, and only until the next write, which may move the
// buffer.
void memory_output::finish() {
    if (std::fflush(stream) != 0)
        finding("cannot flush a memory output");
}

std::vector<std::uint8_t> round_trip_file(const std::uint8_t* data, std::size_t size, std::size_t limit) {
    std::vector<std::uint8_t> file;
    if (size < 3)
        return file;
    // With data[1] = 0x41 there are two copies, offset: a piece of 10, 20 gives 10, 20, 11, 21.
    const int copies = 1 + (data[1] & 63);
    const bool offset_copies = (data[1] >> 6) & 1;
    const std::uint8_t* piece = data + 2;
    const std::size_t piece_size = size - 2;
    // Only whole copies are added, so a piece longer than limit gives an empty file. Offset bytes
    // wrap modulo 256.
    for (int copy = 0; copy < copies && file.size() + piece_size <= limit; ++copy)
        for (std::size_t i = 0; i < piece_size; ++i)
            file.push_back(static_cast<std::uint8_t>(piece[i] + (offset_copies ? copy : 0)));
    return file;
}

// packed must have been finished first, or its size may lag behind what was written.
bool expect_compressed(const std::vector<std::uint8_t>& file, const zorv::encode_job& job,
                       const memory_output& packed, std::uint16_t crc) {
    const auto size = static_cast<std::int64_t>(file.size());
    if (job.packed_size != static_cast<std::int64_t>(packed.size))
        finding("the encoder's packed size differs from the bytes it wrote");
    if (job.packed_size > size)
        finding("the encoder wrote more than the file's size");
    // A 100-byte file packed to 100 bytes ends here; original_size and crc are checked only for a
    // file that shrank.
    if (job.packed_size >= job.original_size)
        return false;
    if (job.original_size != size || crc != zorv::crc16_update(0, file.data(), file.size()))
        finding("the encoder did not read the whole file or got its CRC wrong");
    return true;
}

void expect_expansion(const std::uint8_t* file, std::size_t size, int method, const memory_output& packed,
                      std::int64_t packed_size, zorv::engine_path path) {
    // Computed from the file itself, so an error shared by encoder and decoder cannot hide.
    const std::uint16_t expected_crc = zorv::crc16_update(0, file, size);
    memory_output expanded;
    std::FILE* packed_input = open_bytes(reinterpret_cast<const std::uint8_t*>(packed.bytes), packed.size);
    std::int64_t consumed = 0;
    zorv::decoder_context_ptr decoder = zorv::create_decoder_context(path);
    if (decoder == nullptr)
        finding("cannot make a decoder context");
    std::uint16_t decoded_crc = 0;
    if (zorv::decode_member(*decoder, packed_input, expanded.stream, static_cast<std::int64_t>(size), packed_size,
                            "member", method, &decoded_crc, &consumed) != zorv::engine_status::ok)
        finding("the expansion of a compressed file failed");
    std::fclose(packed_input);
    expanded.finish();
    if (decoded_crc != expected_crc)
        finding("the expanded data's CRC differs from the file's");
    // The sizes are compared first, so memcmp never reads past the shorter buffer.
    if (expanded.size != size || std::memcmp(expanded.bytes, file, size) != 0)
        finding("the expanded data differs from the file");
    if (consumed > packed_size)
        finding("the decoder read more than the packed data");
}

}  // namespace zorv_fuzz

extern "C" std::FILE* __wrap_fopen(const char* path, const char* mode) {
    // Checked before the open, since a mode such as "wb" creates or empties the file at once.
    zorv_fuzz::check_stream_path(path, mode);
    std::FILE* stream = __real_fopen(path, mode);
    zorv_fuzz::track(stream);
    return stream;
}

extern "C" std::FILE* __wrap_fdopen(int fd, const char* mode) {
    std::FILE* stream = __real_fdopen(fd, mode);
    zorv_fuzz::track(stream);
    return stream;
}

extern "C" int __wrap_fclose(std::FILE* stream) {
    // Untracked before the close: afterwards another thread's fopen could get the same address,
    // and its slot would be cleared by mistake.
    zorv_fuzz::untrack(stream);
    return __real_fclose(stream);
}
