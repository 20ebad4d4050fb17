// The accessors of a member's header.
#include "api/member.h"

#include <cstring>

#include "format/header_format.h"
#include "zorv.h"

using zorv::member_header;

namespace {

// Reads single facts out of a zorv_member for C callers, changing nothing in it. A null member is
// accepted throughout and answered with an empty string or 0. The strings taken from the record
// are handed out without a copy, so they must not be used once the record is gone or refilled.
// Where 0 could also be a real value, as with the CRC and the owner ids, the return value says
// whether there is one.
constexpr unsigned extended_unix_ids = 0x51;

// Links are ruled out first, so no member counts as both link and directory. After that either
// sign is enough: the directory method, or the type bits of the Unix mode. With the usual Unix
// values, 040755 masked by 0170000 leaves 040000, a directory.
bool is_directory(const member_header& header) {
    if (zorv::is_symbolic_link(header))
        return false;
    return std::memcmp(header.method, zorv::method_directory, zorv::method_length) == 0 ||
           (header.unix_mode & zorv::unix_type_mask) == zorv::unix_directory_type;
}

}  // namespace

extern "C" {

const char* zorv_member_name(const zorv_member* member) { return member != nullptr ? member->header.name : ""; }

// A null member still gives a pointer that is not null, with length 0.
const unsigned char* zorv_member_stored_name(const zorv_member* member, size_t* length) {
    if (member == nullptr) {
        if (length != nullptr)
            *length = 0;
        return reinterpret_cast<const unsigned char*>("");
    }
    if (length != nullptr)
        *length = static_cast<size_t>(member->header.stored_name_length);
    return reinterpret_cast<const unsigned char*>(member->header.stored_name);
}

// Gives the record's terminated copy: the five characters of "-lh5-" and a zero byte fill its 6
// bytes.
const char* zorv_member_method(const zorv_member* member) { return member != nullptr ? member->method : ""; }

int64_t zorv_member_size(const zorv_member* member) { return member != nullptr ? member->header.original_size : 0; }

int64_t zorv_member_packed_size(const zorv_member* member) {
    return member != nullptr ? member->header.packed_size : 0;
}

// On a return of 0, *crc is left as it was.
int zorv_member_crc(const zorv_member* member, unsigned* crc) {
    if (member == nullptr || !member->header.has_data_crc)
        return 0;
    if (crc != nullptr)
        *crc = member->header.data_crc;
    return 1;
}

// *local is written for a null member too, as 0. It is 1 when the time came from a DOS stamp,
// which holds local time without a zone.
int64_t zorv_member_time(const zorv_member* member, int* local) {
    if (local != nullptr)
        *local = member != nullptr && member->header.time_from_dos_stamp;
    return member != nullptr ? member->header.modified_time : 0;
}

unsigned zorv_member_mode(const zorv_member* member) { return member != nullptr ? member->header.unix_mode : 0; }

unsigned zorv_member_dos_attribute(const zorv_member* member) {
    return member != nullptr ? member->header.dos_attribute : 0;
}

int zorv_member_owner(const zorv_member* member, unsigned* uid, unsigned* gid) {
    if (member == nullptr)
        return 0;
    const member_header& header = member->header;
    // Level 0 keeps the ids in its Unix extension, beside the mode; the
    // other levels in a record of their own.
    const bool present = zorv::has_extended_type(header, extended_unix_ids) ||
                         (header.header_level == 0 && header.has_unix_mode);
    // A level 0 header with a Unix mode passes without the record; a level 2 header with a mode
    // but no such record stops here, leaving *uid and *gid untouched.
    if (!present)
        return 0;
    if (uid != nullptr)
        *uid = header.unix_uid;
    if (gid != nullptr)
        *gid = header.unix_gid;
    return 1;
}

const char* zorv_member_user_name(const zorv_member* member) {
    return member != nullptr ? member->header.user_name : "";
}

const char* zorv_member_group_name(const zorv_member* member) {
    return member != nullptr ? member->header.group_name : "";
}

int zorv_member_header_level(const zorv_member* member) {
    return member != nullptr ? member->header.header_level : 0;
}

int zorv_member_os(const zorv_member* member) { return member != nullptr ? member->header.os_id : 0; }

const char* zorv_member_os_name(const zorv_member* member) {
    return member != nullptr ? zorv::os_name(member->header.os_id) : "";
}

int64_t zorv_member_header_offset(const zorv_member* member) {
    return member != nullptr ? member->header_offset : 0;
}

int64_t zorv_member_data_offset(const zorv_member* member) { return member != nullptr ? member->data_offset : 0; }

int zorv_member_is_directory(const zorv_member* member) { return member != nullptr && is_directory(member->header); }

int zorv_member_is_symlink(const zorv_member* member) {
    return member != nullptr && zorv::is_symbolic_link(member->header);
}

const char* zorv_member_link_target(const zorv_member* member) {
    return member != nullptr ? member->header.link_target : "";
}

const char* zorv_member_comment(const zorv_member* member) { return member != nullptr ? member->header.comment : ""; }

}  // extern "C"
