// The library's extraction (zorv_reader_extract) of an arbitrary archive
// into a fresh directory for every input, through the public header alone,
// with that directory guarded (path_guard.cpp): whatever the archive holds,
// no file, directory or link may be made, removed or changed outside it.
// The last input byte chooses the options (api_support.h; bit 4 also
// overwriting, bit 5 directories ignored, bit 6 a target directory below
// the guarded one that the extraction makes). Every member's record must
// name it and carry an outcome of the header's set with a status that goes
// with it; the call does not succeed when a record failed; and afterwards
// nothing is left unfinished, no file made beside another to replace it
// stays, and the reader reads the archive again from its start.
// Archives that claim too much are left out (api_support.h).
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api_support.h"
#include "path_guard.h"

namespace {

using namespace zorv_fuzz;

char scratch[4096];
char output_directory[4096];

struct records {
    int failures = 0;
    int count = 0;

    static void heard(void* user, const zorv_extract_record* record) {
        auto* seen = static_cast<records*>(user);
        ++seen->count;
        if (record->size < sizeof *record || record->name == nullptr || record->path == nullptr)
            api_finding("a record without its fields or names", record->status);
        if (std::strcmp(zorv_outcome_name(record->outcome), "unknown") == 0 ||
            std::strcmp(zorv_status_name(record->status), "unknown") == 0)
            api_finding("a record's outcome or status is outside the header's set", record->status);
        bool made = record->outcome == ZORV_OUTCOME_EXTRACTED || record->outcome == ZORV_OUTCOME_OK ||
                    record->outcome == ZORV_OUTCOME_NOT_EXTRACTED || record->outcome == ZORV_OUTCOME_NOT_TESTED;
        if (made != (record->status == ZORV_OK) || (record->status != ZORV_OK && record->reason == nullptr))
            api_finding("a record's outcome and status disagree", record->status);
        if (record->status != ZORV_OK)
            ++seen->failures;
    }
};

// A file made beside another to replace it, left behind: ".zorv" and six
// letters or digits.
int look_for_leftover(const char* path, const struct stat*, int type, struct FTW* at) {
    const char* name = path + at->base;
    if (type == FTW_F && std::strncmp(name, ".zorv", 5) == 0 && std::strlen(name) == 11)
        finding("a file made to replace another was left behind");
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* temporary = std::getenv("TMPDIR");
    std::snprintf(scratch, sizeof scratch, "%s/zorv-api-extract-XXXXXX", temporary ? temporary : "/tmp");
    if (::mkdtemp(scratch) == nullptr)
        finding("cannot make the scratch directory");
    std::snprintf(output_directory, sizeof output_directory, "%s/out", scratch);
    std::atexit([] { ::rmdir(scratch); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t choice = size > 0 ? data[size - 1] : 0;
    options_ptr options = options_of(choice);
    zorv_options_set_overwrite(options.get(), (choice >> 4) & 1);
    zorv_options_set_threads(options.get(), 1);
    reader_ptr reader(zorv_reader_new(options.get()));
    if (!reader || zorv_reader_open_memory(reader.get(), data, size) != ZORV_OK)
        finding("cannot open a reader on the input");
    std::int64_t claimed = 0;
    if (claims_too_much(reader.get(), &claimed))
        return 0;

    if (::mkdir(output_directory, 0700) != 0)
        finding("cannot make the output directory");
    std::string target = output_directory;
    if ((choice >> 6) & 1)
        target += "/below";
    const unsigned flags = (choice >> 5) & 1 ? ZORV_EXTRACT_IGNORE_DIRECTORIES : 0;
    records seen;
    guard_directory(output_directory);
    int status = zorv_reader_extract(reader.get(), target.c_str(), nullptr, 0, flags, records::heard, &seen);
    guard_directory(nullptr);
    check_status(reader.get(), status);
    if (status == ZORV_OK && seen.failures != 0)
        api_finding("the call succeeded though members failed", status);
    const char* unfinished[4];
    if (zorv_reader_unfinished_files(reader.get(), unfinished, 4) != 0)
        finding("an extraction left a file unfinished");
    // The reader reads from the start again: the first member comes again.
    const zorv_member* member;
    int first = zorv_reader_next(reader.get(), &member);
    check_status(reader.get(), first);

    open_up_tree(output_directory);
    ::nftw(output_directory, look_for_leftover, 16, FTW_PHYS);
    remove_tree(output_directory);
    return 0;
}
