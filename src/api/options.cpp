// The options of the API's handles, and their setters.
#include "api/options.h"

#include <iconv.h>

#include <cstring>
#include <new>

#include "api/handle.h"
#include "base/bounded_text.h"

namespace zorv::api {

namespace {

// Checks the values a C caller chooses for a handle and stores them in a zorv_options. The setters
// refuse a bad argument with ZORV_ERROR_ARGUMENT before they write, so the earlier value stays. An
// encoding is looked up among the built-in names first and then asked of iconv. apply_options
// later turns the stored fields into run settings.
struct named_code {
    const char* name;
    kanji_code code;
};
// Matched exactly and before iconv is asked: "utf8" gives kanji_utf8, while "UTF8" falls through
// to iconv.
constexpr named_code encoding_names[] = {
    {"sjis", kanji_sjis}, {"euc", kanji_euc}, {"utf8", kanji_utf8}, {"cap", kanji_cap}, {"latin1", kanji_latin1},
};

// Whether iconv converts between the encoding and UTF-8 both ways, as the
// names are converted.
bool iconv_knows(const char* name) {
    // For "EUC-KR" the first round opens EUC-KR to UTF-8 and the second UTF-8 to EUC-KR;
    // iconv_open takes the target first.
    for (const auto& [from, to] : {std::pair{name, "UTF-8"}, std::pair{"UTF-8", name}}) {
        iconv_t descriptor = ::iconv_open(to, from);
        // iconv_open reports failure as -1 cast to iconv_t, not as null.
        if (descriptor == reinterpret_cast<iconv_t>(-1))
            return false;
        ::iconv_close(descriptor);
    }
    return true;
}

// Sets one side's encoding: its code, and its iconv name when it is given
// by one.
int set_encoding(kanji_code& code, std::string& iconv_name, const char* name) {
    if (name == nullptr) {
        code = kanji_none;
        iconv_name.clear();
        return ZORV_OK;
    }
    for (const auto& known : encoding_names) {
        if (std::strcmp(known.name, name) == 0) {
            code = known.code;
            // Only kanji_named goes with an iconv name; one left from an earlier call would still
            // be copied by apply_options.
            iconv_name.clear();
            return ZORV_OK;
        }
    }
    // The empty name is refused first because GNU iconv takes it for the locale's own charset.
    if (*name == '\0' || !iconv_knows(name))
        return ZORV_ERROR_ARGUMENT;
    code = kanji_named;
    iconv_name = name;
    return ZORV_OK;
}

// The member pointer picks the field, so the on/off setters share one null check. Any nonzero
// value counts as on, -1 included.
int set_flag(zorv_options* options, bool zorv_options::*flag, int on) {
    if (options == nullptr)
        return ZORV_ERROR_ARGUMENT;
    options->*flag = on != 0;
    return ZORV_OK;
}

}  // namespace

// The progress and warning callbacks are not carried over: the reader calls them from its own
// options.
void apply_options(const zorv_options& options, run_settings& settings) {
    settings.force_overwrite = options.overwrite ? 1 : 0;
    const name_encodings& encodings = options.names;
    settings.system_kanji_code = encodings.system;
    settings.archive_kanji_code = encodings.archive;
    // sizeof gives the capacity only while the settings' field is an array; with a pointer it
    // would be the pointer's size.
    bounded_copy(settings.system_encoding_name, encodings.system_name.c_str(), sizeof settings.system_encoding_name);
    bounded_copy(settings.archive_encoding_name, encodings.archive_name.c_str(),
                 sizeof settings.archive_encoding_name);
    settings.text_mode = options.text_mode ? 1 : 0;
    settings.extract_broken_archive = options.broken_archive ? 1 : 0;
    settings.threads = options.threads;
    settings.compress_method = options.method;
    settings.write_header_level = options.header_level;
    settings.no_wait = options.no_wait ? 1 : 0;
}

}  // namespace zorv::api

using namespace zorv::api;

extern "C" {

// The nothrow form returns null when memory runs out, so no bad_alloc reaches a C caller.
zorv_options* zorv_options_new(void) { return new (std::nothrow) zorv_options(); }

void zorv_options_free(zorv_options* options) { delete options; }

int zorv_options_set_archive_encoding(zorv_options* options, const char* encoding) {
    // Storing the name in a std::string can throw, hence guarded, which the plain flag and number
    // setters do without.
    return guarded([&] { return options == nullptr ? ZORV_ERROR_ARGUMENT : set_encoding(options->names.archive, options->names.archive_name, encoding); });
}

int zorv_options_set_system_encoding(zorv_options* options, const char* encoding) {
    return guarded([&] { return options == nullptr ? ZORV_ERROR_ARGUMENT : set_encoding(options->names.system, options->names.system_name, encoding); });
}

int zorv_options_set_text_mode(zorv_options* options, int on) { return set_flag(options, &zorv_options::text_mode, on); }

int zorv_options_set_broken_archive(zorv_options* options, int on) {
    return set_flag(options, &zorv_options::broken_archive, on);
}

int zorv_options_set_overwrite(zorv_options* options, int on) { return set_flag(options, &zorv_options::overwrite, on); }

int zorv_options_set_no_wait(zorv_options* options, int on) { return set_flag(options, &zorv_options::no_wait, on); }

int zorv_options_set_threads(zorv_options* options, int threads) {
    if (options == nullptr || threads < 0)
        return ZORV_ERROR_ARGUMENT;
    options->threads = threads;
    return ZORV_OK;
}

int zorv_options_set_method(zorv_options* options, const char* method) {
    const int index = method_of_name(method);
    // The range test relies on the indexes from lh5 to lh7 being consecutive: a method numbered
    // between them would be accepted too.
    if (options == nullptr || !(index == zorv::method_lh0 || index == zorv::method_lh1 ||
                                (index >= zorv::method_lh5 && index <= zorv::method_lh7)))
        return ZORV_ERROR_ARGUMENT;
    options->method = index;
    return ZORV_OK;
}

int zorv_options_set_header_level(zorv_options* options, int level) {
    if (options == nullptr || level < 0 || level > 2)
        return ZORV_ERROR_ARGUMENT;
    options->header_level = level;
    return ZORV_OK;
}

// A null callback turns the reports off, as the reader tests it before each call. The user pointer
// is only kept and handed back, so what it points to must outlive the calls.
int zorv_options_set_progress(zorv_options* options, zorv_progress_fn progress, void* user) {
    if (options == nullptr)
        return ZORV_ERROR_ARGUMENT;
    options->progress = progress;
    options->progress_user = user;
    return ZORV_OK;
}

int zorv_options_set_warnings(zorv_options* options, zorv_warning_fn warning, void* user) {
    if (options == nullptr)
        return ZORV_ERROR_ARGUMENT;
    options->warning = warning;
    options->warning_user = user;
    return ZORV_OK;
}

}  // extern "C"
