/*
 * Maps the system identifier byte of a header to a bracketed label; 'K', 'U' and 'X' give null
 * instead, which a caller must check for before printing.
 */
#include "header/member_header.h"

namespace zorv {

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
    case 'K': case 'U': case 'X': return nullptr;
    case 'M': return "[MS-DOS]";
    case 'R': return "[Runser]";
    case 'T': return "[TownsOS]";
    case 'm': return "[Mac OS]";
    default: return "[unknown]";
    }
}

}  // namespace zorv
