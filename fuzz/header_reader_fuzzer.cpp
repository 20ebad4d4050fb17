// The header reader over arbitrary bytes: headers are read one after the
// other, skipping each member's packed data, as the list command walks an
// archive. The last input byte also chooses the settings (options.h).
#include <cstring>

#include "fuzz_support.h"
#include "cli/diagnostics.h"
#include "cli/settings.h"
#include "format/header.h"
#include "options.h"

namespace {

// At most this many headers per input; a walk never needs more to reach
// every reader path.
constexpr int header_limit = 64;

bool terminated(const char* text, std::size_t capacity) { return ::strnlen(text, capacity) < capacity; }

void check_header(const zorv::member_header& header) {
    if (!terminated(header.name, sizeof header.name) || !terminated(header.link_target, sizeof header.link_target) ||
        !terminated(header.user_name, sizeof header.user_name) ||
        !terminated(header.group_name, sizeof header.group_name))
        zorv_fuzz::finding("a header string without its terminator");
    if (header.header_level > 3)
        zorv_fuzz::finding("a header of an unknown level was returned");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zorv_fuzz::initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zorv_fuzz::run_one([&] {
        if (size > 0)
            zorv_fuzz::apply_name_options(data[size - 1]);
        std::FILE* stream = zorv_fuzz::open_bytes(data, size);
        zorv::member_header header;
        zorv::name_converter names(zorv::name_encodings_of(zorv::settings), zorv::program_reports());
        zorv::header_reader reader(zorv::header_reading_of(zorv::settings, stdout), names);
        for (int i = 0; i < header_limit && zorv::read_member_header(reader, stream, &header) == 1; ++i) {
            check_header(header);
            if (header.packed_size < 0 || ::fseeko(stream, header.packed_size, SEEK_CUR) != 0)
                break;
        }
        std::fclose(stream);
    });
    return 0;
}
