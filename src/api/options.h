// The options behind the API's opaque zorv_options: what a handle copies
// when it is made.
#pragma once

#include <string>

#include "codec/method_table.h"
#include "frontend/settings.h"
#include "zorv.h"

namespace zorv::api {

// One side's encoding of names: a code of the program's, and the iconv name
// for kanji_named.
struct name_encoding {
    kanji_code code = kanji_none;  // none: the side's default
    std::string name;
};

}  // namespace zorv::api

struct zorv_options {
    zorv::api::name_encoding archive_encoding;  // default: Shift_JIS, UTF-8 accepted
    zorv::api::name_encoding system_encoding;   // default: UTF-8
    bool text_mode = false;
    bool broken_archive = false;
    int threads = 0;  // 0: the default
    int method = zorv::method_lh5;
    int header_level = 2;
    bool overwrite = false;
    bool no_wait = false;
    zorv_progress_fn progress = nullptr;
    void* progress_user = nullptr;
    zorv_warning_fn warning = nullptr;
    void* warning_user = nullptr;
};
