/*
 * Empties and copies member header records, and turns a header's system identifier byte into text.
 * Clearing and copying both split the record at `name`: what lies before it is handled as one
 * block of bytes, what follows text by text. A field added before `name` is therefore covered by
 * itself, while a new text needs its own line in both functions. The two lookups keep no state and
 * return string literals, which the caller must not free.
 */
#include "format/member_header.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace zorv {

void clear_member_header(member_header& header) {
    // Nothing but padding follows the texts.
    static_assert(sizeof(member_header) - offsetof(member_header, name) <
                  3 * member_name_size + 2 * owner_name_size + member_comment_size + alignof(member_header));
    std::memset(&header, 0, offsetof(member_header, name));
    header.name[0] = '\0';
    header.link_target[0] = '\0';
    header.user_name[0] = '\0';
    header.group_name[0] = '\0';
    header.comment[0] = '\0';
    header.stored_name[0] = '\0';
}

namespace {

// `size` must be at least 1, as `size - 1` would wrap at 0. With 256, at most 255 bytes are copied
// and the terminator lands at index 255 or earlier.
void copy_text(char* to, const char* from, std::size_t size) {
    std::size_t length = ::strnlen(from, size - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

}  // namespace

void copy_member_header(member_header& to, const member_header& from) {
    std::memcpy(&to, &from, offsetof(member_header, name));
    copy_text(to.name, from.name, sizeof to.name);
    copy_text(to.link_target, from.link_target, sizeof to.link_target);
    copy_text(to.user_name, from.user_name, sizeof to.user_name);
    copy_text(to.group_name, from.group_name, sizeof to.group_name);
    copy_text(to.comment, from.comment, sizeof to.comment);
    // A negative length becomes 0 before the cast, which would otherwise turn -1 into a huge
    // count.
    std::size_t stored = from.stored_name_length > 0 ? static_cast<std::size_t>(from.stored_name_length) : 0;
    stored = std::min(stored, sizeof to.stored_name);
    std::memcpy(to.stored_name, from.stored_name, stored);
    // At the full 1024 bytes there is no room for a terminator, so `stored_name_length` alone
    // marks the end.
    if (stored < sizeof to.stored_name)
        to.stored_name[stored] = '\0';
}

const char* os_label(std::uint8_t os_id) {
    switch (os_id) {
    case 0x00: return "[generic]";
    case '2': return "[OS/2]";
    case '3': return "[OS-386]";
    case '9': return "[OS-9]";
    case 'C': return "[CP/M]";
    case 'F': return "[FLEX]";
    case 'H': return "[Human68K]";
    case 'J': return "[JAVA]";
    // Callers must test for null before printing.
    case 'K': case 'U': case 'X': return nullptr;
    case 'M': return "[MS-DOS]";
    case 'R': return "[Runser]";
    case 'T': return "[TownsOS]";
    case 'm': return "[Mac OS]";
    default: return "[unknown]";
    }
}

// Never null. '9' and 'X' both give "OS-9", so the name cannot be turned back into the identifier.
const char* os_name(std::uint8_t os_id) {
    switch (os_id) {
    case 'U': return "UNIX";
    case 'K': return "OS-9/68K";
    case 'X': return "OS-9";
    case 'A': return "Amiga";
    case 0x00: return "generic";
    case '2': return "OS/2";
    case '3': return "OS-386";
    case '9': return "OS-9";
    case 'C': return "CP/M";
    case 'F': return "FLEX";
    case 'H': return "Human68K";
    case 'J': return "JAVA";
    case 'M': return "MS-DOS";
    case 'R': return "Runser";
    case 'T': return "TownsOS";
    case 'm': return "Mac OS";
    default: return "unknown";
    }
}

}  // namespace zorv
