// The library's reader over an arbitrary archive, through the public header
// alone: every member is read in pieces, and its data read again whole and
// tested, and the three must agree. The last input byte chooses the reader:
// bit 0 damaged archives read as far as they go, bit 1 text mode, bits 2-3
// the archive's name encoding (the default, "utf8", "euc", "latin1"), bits
// 4-6 the size of the pieces, bit 7 a source of callbacks that cannot seek
// in place of memory. The byte before it adds: bit 0 a scan of the input for
// archives, each then read from the offset it was found at.
//
// Whatever the input, a call gives a status of the header's set and a
// message, never more data than the member's size, and a member whose read
// ends well has given its whole size. Archives that claim too much are left
// out (api_support.h).
#include <zorv.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "api_support.h"

namespace {

using namespace zorv_fuzz;

constexpr std::array<std::size_t, 8> piece_sizes{1, 3, 64, 511, 4096, 65536, 262144, 1 << 20};

[[noreturn]] void finding(const char* what, int status = 0) { api_finding(what, status); }

// The input as a source that cannot seek: read from its start only.
struct stream_source {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;

    static std::ptrdiff_t read(void* user, void* buffer, std::size_t size) {
        auto* source = static_cast<stream_source*>(user);
        std::size_t n = std::min(size, source->size - source->position);
        std::memcpy(buffer, source->data + source->position, n);
        source->position += n;
        return static_cast<std::ptrdiff_t>(n);
    }
};

struct source {
    const std::uint8_t* data;
    std::size_t size;
    bool streamed;
    stream_source stream{data, size};

    int open(zorv_reader* reader) {
        if (!streamed)
            return zorv_reader_open_memory(reader, data, size);
        stream.position = 0;
        return zorv_reader_open_callbacks(reader, stream_source::read, nullptr, &stream);
    }
};

struct collected {
    std::vector<std::uint8_t> bytes;
    std::int64_t limit;

    static int write(void* user, const void* bytes, std::size_t size) {
        auto* out = static_cast<collected*>(user);
        if (static_cast<std::int64_t>(out->bytes.size() + size) > out->limit)
            finding("a member wrote more than its size");
        const auto* first = static_cast<const std::uint8_t*>(bytes);
        out->bytes.insert(out->bytes.end(), first, first + size);
        return 0;
    }
};

// Reads the current member in pieces: its data and the status it ended with.
// In text mode the data is shorter than the member's size by the carriage
// returns dropped.
int read_in_pieces(zorv_reader* reader, const zorv_member* member, std::size_t piece, bool text,
                   std::vector<std::uint8_t>& data) {
    const std::int64_t size = zorv_member_size(member);
    std::vector<std::uint8_t> buffer(piece);
    int ended = ZORV_OK;
    for (;;) {
        std::size_t produced = 1;
        int status = zorv_reader_read(reader, buffer.data(), buffer.size(), &produced);
        check_status(reader, status);
        if (produced > buffer.size() || static_cast<std::int64_t>(data.size() + produced) > size)
            finding("a read gave more than its buffer or the member's size", status);
        data.insert(data.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(produced));
        if (status == ZORV_END) {
            if (produced != 0)
                finding("the end came with data");
            break;
        }
        if (status != ZORV_OK) {
            ended = status;
            // An error stays.
            std::size_t again = 0;
            if (zorv_reader_read(reader, buffer.data(), buffer.size(), &again) != status || again != 0)
                finding("a read after an error did not give it again", status);
            break;
        }
        if (produced == 0)
            finding("a read gave nothing and no end");
    }
    if (ended == ZORV_OK && !text && !zorv_member_is_directory(member) && !zorv_member_is_symlink(member) &&
        static_cast<std::int64_t>(data.size()) != size)
        finding("a member read to its end gave other than its size");
    return ended;
}

// Reads every member from where the reader stands, each in pieces, and
// (from memory) again whole through a callback and by a test on readers of
// their own, which must give the same bytes and status.
void read_members(zorv_reader* reader, source& input, const zorv_options* options, std::size_t piece, bool text) {
    reader_ptr again(input.streamed ? nullptr : zorv_reader_new(options));
    if (!input.streamed && (!again || zorv_reader_open_memory(again.get(), input.data, input.size) != ZORV_OK))
        finding("cannot open a second reader");
    const zorv_member* member;
    for (int members = 0; members < 4096; ++members) {
        int status = zorv_reader_next(reader, &member);
        check_status(reader, status);
        if (status != ZORV_OK)
            return;
        if (zorv_member_name(member) == nullptr || zorv_member_method(member) == nullptr)
            finding("a member without a name or method");
        const std::int64_t header = zorv_member_header_offset(member);
        std::vector<std::uint8_t> data;
        int ended = read_in_pieces(reader, member, piece, text, data);
        if (!again)
            continue;

        const zorv_member* same;
        if (zorv_reader_seek(again.get(), header) != ZORV_OK || zorv_reader_next(again.get(), &same) != ZORV_OK)
            finding("a member's header offset does not lead back to it");
        collected whole{{}, zorv_member_size(same)};
        int written = zorv_reader_write_to(again.get(), collected::write, &whole);
        check_status(again.get(), written);
        if (written != ended || whole.bytes != data)
            finding("reading whole and in pieces differ", written);
        if (zorv_reader_seek(again.get(), header) != ZORV_OK || zorv_reader_next(again.get(), &same) != ZORV_OK)
            finding("a member's header offset does not lead back to it");
        int tested = zorv_reader_test(again.get());
        check_status(again.get(), tested);
        if (tested != ended)
            finding("testing and reading differ", tested);
    }
}

struct found_archives {
    std::size_t size;
    std::vector<std::int64_t> offsets;

    static int found(void* user, std::int64_t offset, std::int64_t end) {
        auto* archives = static_cast<found_archives*>(user);
        if (offset < 0 || end <= offset || end > static_cast<std::int64_t>(archives->size))
            finding("a scan found an archive outside the input", static_cast<int>(end - offset));
        archives->offsets.push_back(offset);
        return archives->offsets.size() < 16 ? 0 : 1;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t choice = size > 0 ? data[size - 1] : 0;
    const std::uint8_t more = size > 1 ? data[size - 2] : 0;
    options_ptr options = options_of(choice);
    const std::size_t piece = piece_sizes[(choice >> 4) & 7];
    const bool scan = more & 1;
    source input{data, size, !scan && ((choice >> 7) & 1) != 0};

    reader_ptr reader(zorv_reader_new(options.get()));
    if (!reader || input.open(reader.get()) != ZORV_OK)
        finding("cannot open a reader on the input");
    found_archives archives{size, {}};
    if (scan) {
        int status = zorv_reader_scan(reader.get(), found_archives::found, &archives);
        check_status(reader.get(), status);
    } else {
        archives.offsets.push_back(-1);
    }

    // What the members claim, over every archive found, first.
    std::int64_t claimed = 0;
    for (std::int64_t offset : archives.offsets) {
        if (offset < 0 ? input.open(reader.get()) != ZORV_OK : zorv_reader_seek(reader.get(), offset) != ZORV_OK)
            finding("an archive found cannot be gone to");
        if (claims_too_much(reader.get(), &claimed))
            return 0;
    }
    for (std::int64_t offset : archives.offsets) {
        if (offset < 0 ? input.open(reader.get()) != ZORV_OK : zorv_reader_seek(reader.get(), offset) != ZORV_OK)
            finding("an archive found cannot be gone to");
        read_members(reader.get(), input, options.get(), piece, (choice >> 1) & 1);
    }
    return 0;
}
