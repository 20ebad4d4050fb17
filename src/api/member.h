// The record behind the API's opaque zorv_member: a member's header as the
// header reader gave it, and where it lies in the source.
#pragma once

#include <cstdint>

#include "format/member_header.h"

struct zorv_member {
    zorv::member_header header;
    std::int64_t header_offset = 0;
    std::int64_t data_offset = 0;
    char method[6] = "";  // header.method, terminated
};
