// What the fuzz targets of the library's public API share: handles that
// free themselves, the checks of a call's status, the options chosen by one
// input byte, and the walk that leaves out archives claiming too much.
#pragma once

#include <zorv.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zorv_fuzz {

// Archives whose members claim more than 2 MiB each, or 8 MiB together, are
// left out: a valid stream may expand a large size from little data, which
// is no fault but stalls the fuzzer. A member of at most bomb_packed_size
// packed bytes counts for nothing, whatever it claims: its decoder ends
// where its packed data does, so that the bombs are fuzzed too.
constexpr std::int64_t member_size_limit = 1 << 21;
constexpr std::int64_t total_size_limit = 1 << 23;
constexpr std::int64_t bomb_packed_size = 16;

[[noreturn]] inline void api_finding(const char* what, int status) {
    std::fprintf(stderr, "zorv fuzz: %s (status %d, %s)\n", what, status, zorv_status_name(status));
    std::abort();
}

struct reader_free {
    void operator()(zorv_reader* reader) const { zorv_reader_free(reader); }
};
struct options_free {
    void operator()(zorv_options* options) const { zorv_options_free(options); }
};
using reader_ptr = std::unique_ptr<zorv_reader, reader_free>;
using options_ptr = std::unique_ptr<zorv_options, options_free>;

// A status must be one of the header's, and a failure must have its message.
inline void check_status(const zorv_reader* reader, int status) {
    if (std::strcmp(zorv_status_name(status), "unknown") == 0)
        api_finding("a call gave a status outside the header's set", status);
    const char* message = zorv_reader_message(reader);
    if (message == nullptr || (status < 0 && message[0] == '\0'))
        api_finding("a failure came without a message", status);
}

// Options from one input byte: bit 0 damaged archives read as far as they
// go, bit 1 text mode, bits 2-3 the archive's name encoding (the default,
// "utf8", "euc", "latin1"); the other bits are the target's.
inline options_ptr options_of(std::uint8_t choice) {
    static constexpr std::array<const char*, 4> archive_encodings{nullptr, "utf8", "euc", "latin1"};
    options_ptr options(zorv_options_new());
    if (!options)
        api_finding("no options", ZORV_ERROR_MEMORY);
    zorv_options_set_broken_archive(options.get(), choice & 1);
    zorv_options_set_text_mode(options.get(), (choice >> 1) & 1);
    int status = zorv_options_set_archive_encoding(options.get(), archive_encodings[(choice >> 2) & 3]);
    if (status != ZORV_OK)
        api_finding("an encoding of the header's list is not known", status);
    return options;
}

// Adds what the members from the reader's position claim to *total; true
// once that is more than the limits (above).
inline bool claims_too_much(zorv_reader* reader, std::int64_t* total) {
    const zorv_member* member;
    while (zorv_reader_next(reader, &member) == ZORV_OK) {
        if (zorv_member_packed_size(member) <= bomb_packed_size)
            continue;
        std::int64_t size = zorv_member_size(member);
        if (size > member_size_limit || size > total_size_limit - *total)
            return true;
        *total += size;
    }
    return false;
}

}  // namespace zorv_fuzz
