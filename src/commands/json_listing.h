// The listing for programs (--json with l, v and t): one JSON document on
// standard output, written as the archive is walked, so that its memory does
// not grow with the number of members. Messages still go to standard error;
// the errors among them are also kept and written at the end of the
// document, each with the offset of the header it concerns.
//
// Without --scan:
//   {"archive": NAME, "members": [MEMBER, ...], "totals": TOTALS, "errors": [ERROR, ...]}
// With --scan, one entry per archive found:
//   {"archive": NAME, "archives": [{"offset": N, "members": [...], "totals": TOTALS}, ...],
//    "errors": [...]}
#pragma once

#include <cstdint>

#include "header/member_header.h"

namespace zorv::json_listing {

// Starts the document's bookkeeping: errors are kept from here on, and a run
// that ends early (a fatal error) still ends the document. Its text begins
// with the first thing written, so that it names the archive as opened.
void begin();

// The members of an archive follow; `offset` is its first header's.
void begin_archive(std::int64_t offset);

// Errors from here on concern the header at `offset`.
void at_header(std::int64_t offset);

// A selected member. l and v write it at once (end_member), t after its
// test.
void begin_member(const member_header& header, std::int64_t header_offset);

// Writes the member begun last. For t, `outcome` is the result the test
// named ("crc_error", "unknown_method"), or null to take it from the first
// error met while the member was tested ("ok" when there was none).
void end_member(const char* outcome);

void end_archive();

// Ends the document: the errors met, and the closing brace.
void end();

}  // namespace zorv::json_listing
