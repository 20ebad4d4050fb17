// The options behind the API's opaque zorv_options: what a handle copies
// when it is made.
#pragma once

#include <string>

#include "archive/run_settings.h"
#include "codec/method_table.h"
#include "format/name_conversion.h"
#include "zorv.h"

struct zorv_options {
    // Default: Shift_JIS in the archive (UTF-8 accepted), UTF-8 on the system.
    zorv::name_encodings names;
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

namespace zorv::api {

// The run settings that the options give: the names' encodings, text mode,
// damaged archives, threads, the method and header level written,
// overwriting and waiting for another writer. The encodings' names are
// copied into the settings.
void apply_options(const zorv_options& options, run_settings& settings);

}  // namespace zorv::api
