// The records for programs (--json with l, v, t, x and e): one JSON
// document on standard output, written as the archive is walked, so that
// its memory does not grow with the number of members. Messages still go
// to standard error; the errors among them are also kept and written at the
// end of the document, each with the offset of the header it concerns.
//
// Without --scan:
//   {"format_version": 1, "archive": NAME, "members": [MEMBER, ...], "totals": TOTALS,
//    "errors": [ERROR, ...], "unmatched": [NAME, ...], "status": N}
// With --scan, one entry per archive found:
//   {"format_version": 1, "archive": NAME,
//    "archives": [{"offset": N, "members": [...], "totals": TOTALS, "end_offset": N}, ...],
//    "errors": [...], "unmatched": [...], "status": N}
// A member of t, x and e has its outcome (member_outcome) and the first
// error met while it was handled; one of x and e the path it goes to.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/member_outcome.h"
#include "format/member_header.h"

namespace zorv::json_listing {

// Starts the document's bookkeeping: errors are kept from here on, and a run
// that ends early (a fatal error) still ends the document. Its text begins
// with the first thing written, so that it names the archive as opened.
void begin();

// The members of an archive follow; `offset` is its first header's.
void begin_archive(std::int64_t offset);

// Errors from here on concern the header at `offset`.
void at_header(std::int64_t offset);

// A selected member. l and v write it at once (end_member), t, x and e
// once it is handled.
void begin_member(const member_header& header, std::int64_t header_offset);

// x and e: the path the member begun last goes to.
void member_path(const char* path);

// The outcome of the member begun last, noted as soon as it is known (a
// failure that ends the run ends the document with it). The first noted
// stands: a file with a CRC error, made all the same, stays a CRC error.
void note_outcome(member_outcome outcome);

// Writes the member begun last. Without a noted outcome, t and x take it
// from the first error met while the member was handled, else it is "ok"
// for t and "not_extracted" for x.
void end_member();

// With --scan: the archive ends before end_offset (after its end mark, or
// after its last member); -1 when that is not known.
void end_archive(std::int64_t end_offset = -1);

// The names that selected no member, for the end of the document.
void set_unmatched(const std::vector<const char*>& names);

// Ends the document: the errors met, the names that selected nothing, the
// run's status and the closing brace.
void end();

}  // namespace zorv::json_listing
