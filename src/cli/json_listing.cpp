/*
 * Writes one JSON document to standard output while a command walks an archive. begin hooks it to
 * the run's records, to the error observer and to the exit handler; the run then reports archives
 * and members through document_records. A member is held in the shared document state from
 * begin_member to end_member, because its path, outcome and errors arrive in between. Errors are
 * set aside and written after the members, since the arrays are still open when they occur. finish
 * closes whatever is open, whether it is reached through end or through an early exit.
 */
#include "cli/json_listing.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/diagnostics.h"
#include "cli/settings.h"
#include "format/header_format.h"

namespace zorv::json_listing {

namespace {

using json = nlohmann::ordered_json;

// The version of the documents' layout, which every document gives: it
// grows when a field changes its meaning or goes, not when one is added.
constexpr int format_version = 1;

// The state of the single document, reset as a whole by begin. The flags record which brackets are
// open, so that finish can close the document from any point, and the written counters choose
// between a first line and a comma.
struct document_state {
    bool active = false;
    bool started = false;        // the opening brace and the archive's name are written
    bool archive_open = false;   // within an archive's "members"
    bool any_archive = false;
    bool archives_open = false;  // with --scan: within "archives"
    bool finished = false;
    long archives_written = 0;
    long members_written = 0;
    // Totals of the archive being walked.
    long long count = 0;
    std::int64_t packed_total = 0;
    std::int64_t original_total = 0;
    std::int64_t offset = -1;  // of the header the next error concerns; -1: none
    bool member_pending = false;
    // A copy, because the object is written only in end_member, after the errors and the outcome
    // are known.
    member_header member;
    std::int64_t member_offset = 0;
    std::string first_member_error;
    // x and e: the path the member goes to, once it is known.
    bool has_member_path = false;
    std::string member_path;
    bool has_outcome = false;
    member_outcome outcome = member_outcome::ok;
    std::vector<std::string> unmatched;
    // The errors, one serialised object a line, kept in a temporary file
    // (in memory when none can be made) until the end of the document.
    std::FILE* errors = nullptr;
    std::vector<std::string> errors_in_memory;
    long error_count = 0;
    // The handler that was in place before begin: finish puts it back, and on_run_end passes the
    // status on to it.
    run_exit_handler previous_exit = nullptr;
};
document_state document;

// Invalid UTF-8 in names (or anything else taken from an archive) is
// replaced by U+FFFD rather than refused. Everything outside printable ASCII
// is written as an escape, so that the document, shown on a terminal, holds
// no control character; a parser reads the real characters back.
std::string text(const json& value) { return value.dump(-1, ' ', true, json::error_handler_t::replace); }

void put(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// Standard base64 with padding, used for stored names, whose bytes need not be valid UTF-8. Each
// group of up to three bytes gives four characters: the single byte 0x41 becomes "QQ==". The
// reserve rounds up to whole groups, so 4 bytes reserve 8 characters.
std::string base64(const char* bytes, int length) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(static_cast<std::size_t>(length + 2) / 3 * 4);
    for (int i = 0; i < length; i += 3) {
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < length)
            value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < length)
            value |= static_cast<unsigned char>(bytes[i + 2]);
        out += digits[(value >> 18) & 63];
        out += digits[(value >> 12) & 63];
        out += i + 1 < length ? digits[(value >> 6) & 63] : '=';
        out += i + 2 < length ? digits[value & 63] : '=';
    }
    return out;
}

// The encoding as --archive-kanji-code names it; null when the name could
// not be converted and keeps its stored bytes.
json encoding_label(int code) {
    switch (code) {
    case kanji_euc: return "euc";
    case kanji_sjis: return "sjis";
    case kanji_utf8: return "utf8";
    case kanji_cap: return "cap";
    case kanji_latin1: return "latin1";
    case kanji_named: return std::string(settings.archive_encoding_name);
    default: return nullptr;
    }
}

// The link test comes first, so a header that also looks like a directory is still a symlink.
const char* member_kind(const member_header& header) {
    if (is_symbolic_link(header))
        return "symlink";
    // The method is a field of fixed width, compared by length and not as a terminated string. The
    // mask 0xF000 keeps the file type of the Unix mode and drops the permissions.
    if (std::memcmp(header.method, method_directory, method_length) == 0 ||
        (header.unix_mode & 0xF000) == unix_directory_type)
        return "directory";
    return "file";
}

json iso_time(int year, int month, int day, int hour, int minute, int second, bool utc) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d%s", year, month, day, hour, minute,
                  second, utc ? "Z" : "");
    return buffer;
}

// An MS-DOS stamp is local time of an unknown zone: it is written as it
// stands, without a zone. A Unix time is written in UTC. No time (0), or a
// stamp that is no date, is null.
json modified_time(const member_header& header) {
    if (header.time_from_dos_stamp) {
        // Fields from the low bits up: half seconds count, minute, hour, day, month, years since
        // 1980. 0x582163C5 has 5, 30, 12, 1, 1 and 44, which gives 2024-01-01T12:30:10.
        std::uint32_t t = header.dos_time_stamp;
        int second = static_cast<int>(t & 0x1F) * 2;
        int minute = static_cast<int>((t >> 5) & 0x3F);
        int hour = static_cast<int>((t >> 11) & 0x1F);
        int day = static_cast<int>((t >> 16) & 0x1F);
        int month = static_cast<int>((t >> 21) & 0x0F);
        int year = static_cast<int>(t >> 25) + 1980;
        // The bit fields can hold more than a date allows: a seconds field of 30 doubles to 60 and
        // is refused, and an all-zero stamp fails on month 0. The day needs no upper test, as five
        // bits end at 31.
        if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
            return nullptr;
        return iso_time(year, month, day, hour, minute, second, false);
    }
    if (header.modified_time == 0)
        return nullptr;
    std::time_t value = static_cast<std::time_t>(header.modified_time);
    std::tm broken{};
    // gmtime_r returns null when the year does not fit its field. The range test keeps the year to
    // the four digits that the format has room for.
    if (gmtime_r(&value, &broken) == nullptr || broken.tm_year + 1900 < 0 || broken.tm_year + 1900 > 9999)
        return nullptr;
    return iso_time(broken.tm_year + 1900, broken.tm_mon + 1, broken.tm_mday, broken.tm_hour, broken.tm_min,
                    broken.tm_sec, true);
}

// The json type keeps insertion order, so the order of the assignments below is the order of the
// fields in the document. Strings go in as raw bytes; invalid UTF-8 is dealt with only when text
// serialises the object.
json member_object(const member_header& header, std::int64_t offset) {
    char crc[8];
    // The mask limits the value to four hexadecimal digits, which fit the buffer with their
    // terminator.
    std::snprintf(crc, sizeof crc, "%04x", static_cast<unsigned>(header.data_crc & 0xFFFF));
    char mode[16];
    // Octal, and kept as a string, since JSON has no octal numbers: a mode of 0100644 is written
    // as "100644".
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(header.unix_mode));
    json types = json::array();
    for (unsigned type = 0; type < 256; ++type)
        if (has_extended_type(header, type))
            types.push_back(type);
    bool link = is_symbolic_link(header);
    // An empty string in the header means that the value is absent, and absent values are written
    // as null, so every member has the same fields.
    auto name_or_null = [](const char* name) { return name[0] != '\0' ? json(name) : json(nullptr); };

    json member;
    member["name"] = header.name;
    member["name_bytes"] = base64(header.stored_name, header.stored_name_length);
    // A name from the UTF-16 record was decoded from UTF-16LE.
    member["encoding"] = header.name_record == ext_utf16_filename && header.name_encoding != kanji_none
                             ? json("utf16le")
                             : encoding_label(header.name_encoding);
    member["name_record"] = header.name_record != 0 ? json(header.name_record) : json(nullptr);
    member["directory_record"] = header.directory_record != 0 ? json(header.directory_record) : json(nullptr);
    member["comment"] = name_or_null(header.comment);
    member["code_page"] = header.has_code_page ? json(header.code_page) : json(nullptr);
    member["kind"] = member_kind(header);
    member["link_target"] = link ? json(header.link_target) : json(nullptr);
    member["method"] = std::string(header.method, method_length);
    member["header_level"] = header.header_level;
    member["header_offset"] = offset;
    // Added as unsigned because the sizes come from the archive: an overflow then wraps instead of
    // being undefined. An offset of 100 with a header of 40 bytes gives 140.
    member["data_offset"] = static_cast<std::int64_t>(static_cast<std::uint64_t>(offset) + header.header_size);
    member["header_size"] = header.header_size;
    member["packed_size"] = header.packed_size;
    member["original_size"] = header.original_size;
    member["crc"] = header.has_data_crc ? json(crc) : json(nullptr);
    member["modified"] = modified_time(header);
    member["modified_is_local"] = header.time_from_dos_stamp != 0;
    member["os_id"] = header.os_id;
    member["os"] = os_name(header.os_id);
    member["unix_mode"] = mode;
    member["uid"] = header.unix_uid;
    member["gid"] = header.unix_gid;
    member["user"] = name_or_null(header.user_name);
    member["group"] = name_or_null(header.group_name);
    member["dos_attribute"] = header.dos_attribute;
    member["extended_headers"] = types;
    return member;
}

// A test run uses the extract command too, with test_only set, so the command alone does not tell
// whether files are made.
bool extracting() { return settings.command == command_extract && !settings.test_only; }

// The error observer between begin and finish. It serialises the error at once, because the offset
// and the member it belongs to are those of this moment.
void keep_error(const char* message) {
    json error;
    error["message"] = message;
    error["offset"] = document.offset >= 0 ? json(document.offset) : json(nullptr);
    error["member"] = document.member_pending ? json(document.member.name) : json(nullptr);
    std::string line = text(error);
    // The temporary file is tried only for the first error. If that fails, the list in memory is
    // no longer empty and the file is not tried again, so all errors sit in one place and keep
    // their order.
    if (document.errors == nullptr && document.errors_in_memory.empty())
        document.errors = std::tmpfile();
    if (document.errors != nullptr) {
        // The serialised object holds no raw line break, since JSON escapes it, so a line break
        // can separate the records.
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), document.errors);
    } else {
        document.errors_in_memory.push_back(line);
    }
    ++document.error_count;
    // Only the first error becomes the member's reason; later ones appear in the "errors" array
    // alone.
    if (document.member_pending && document.first_member_error.empty())
        document.first_member_error = message;
}

void write_errors() {
    put(",\"errors\":[");
    long written = 0;
    auto write_one = [&written](std::string_view line) {
        put(written++ == 0 ? "\n" : ",\n");
        put(line);
    };
    if (document.errors != nullptr) {
        // Going from writing to reading on one stream needs a repositioning in between, and rewind
        // does that as well as returning to the first error.
        std::rewind(document.errors);
        std::string line;
        int c;
        while ((c = std::getc(document.errors)) != EOF) {
            if (c == '\n') {
                write_one(line);
                line.clear();
            } else {
                line += static_cast<char>(c);
            }
        }
        // Closing the file also deletes it, as tmpfile promises.
        std::fclose(document.errors);
        document.errors = nullptr;
    }
    for (const std::string& line : document.errors_in_memory)
        write_one(line);
    put(written > 0 ? "\n]" : "]");
}

// Called late, by begin_archive or by finish, so a run that fails before it reaches any archive
// still gets its opening. The trailing comma relies on the caller writing "members" or "archives"
// next.
void start() {
    if (document.started)
        return;
    document.started = true;
    put("{\"format_version\":" + std::to_string(format_version) + ",\"archive\":" + text(settings.archive_name));
    put(",");
}

void finish(int status);

// The run ends early: the document is ended with what is known.
void on_run_end(int status) {
    // The document is completed first because the previous handler may end the process. finish
    // reinstalls that handler but leaves previous_exit set, so it can still be called here.
    finish(status);
    if (document.previous_exit != nullptr)
        document.previous_exit(status);
}

}  // namespace

namespace {

// The document as the run's records: what the run tells of its members.
class document_records final : public run_records {
    // The qualified names are needed: inside the class a plain begin_archive or member_path would
    // find the method itself and call it without end.
    void begin_archive(std::int64_t offset) override { json_listing::begin_archive(offset); }
    void at_header(std::int64_t offset) override { json_listing::at_header(offset); }
    void begin_member(const member_header& header, std::int64_t header_offset) override {
        json_listing::begin_member(header, header_offset);
    }
    void member_path(const char* path) override { json_listing::member_path(path); }
    void note_outcome(member_outcome outcome) override { json_listing::note_outcome(outcome); }
    void end_member() override { json_listing::end_member(); }
    void end_archive(std::int64_t end_offset) override { json_listing::end_archive(end_offset); }
    void unmatched_names(const std::vector<const char*>& names) override { json_listing::set_unmatched(names); }
};
// Static, because begin gives the run only its address.
document_records records;

}  // namespace

// The reset has to come first: the observer writes into the state, and the previous handler is
// stored in it. It also clears finished, so another document can be written in the same process.
void begin() {
    document = document_state{};
    document.active = true;
    program_run().records = &records;
    set_error_observer(keep_error);
    document.previous_exit = set_run_exit_handler(on_run_end);
}

// With scan_archives each archive is an object of its own in "archives". Otherwise "members"
// stands at the top level of the document, so this may be called only once per document.
void begin_archive(std::int64_t offset) {
    start();
    if (settings.scan_archives) {
        if (!document.archives_open)
            put("\"archives\":[");
        document.archives_open = true;
        put(document.archives_written++ == 0 ? "\n" : ",\n");
        put("{\"offset\":" + std::to_string(offset) + ",\"members\":[");
    } else {
        put("\"members\":[");
    }
    document.archive_open = true;
    document.any_archive = true;
    // Counts and totals belong to one archive and start again here, while archives_written runs
    // through the whole document.
    document.members_written = 0;
    document.count = 0;
    document.packed_total = 0;
    document.original_total = 0;
    document.offset = offset;
}

// Moves the place that later errors are charged to, even if the header there never becomes a
// member.
void at_header(std::int64_t offset) { document.offset = offset; }

// Writes nothing yet. A member still pending would be replaced and lost, so end_member has to be
// called before the next one begins.
void begin_member(const member_header& header, std::int64_t header_offset) {
    document.member = header;
    document.member_offset = header_offset;
    document.member_pending = true;
    document.first_member_error.clear();
    document.has_member_path = false;
    document.member_path.clear();
    document.has_outcome = false;
}

// Outside a member the path is ignored; within one, the last path given counts.
void member_path(const char* path) {
    if (!document.member_pending)
        return;
    document.has_member_path = true;
    document.member_path = path;
}

// Here the first outcome counts, unlike the path: later ones for the same member are ignored.
void note_outcome(member_outcome outcome) {
    if (!document.member_pending || document.has_outcome)
        return;
    document.has_outcome = true;
    document.outcome = outcome;
}

// Clearing member_pending makes a second call do nothing, so finish can call this without knowing
// whether a member is open.
void end_member() {
    if (!document.member_pending)
        return;
    document.member_pending = false;
    json member = member_object(document.member, document.member_offset);
    // Extracting and testing both give an outcome and a reason, but only extracting gives a path,
    // which is null when none was told.
    if (settings.command == command_extract) {
        if (extracting())
            member["path"] = document.has_member_path ? json(document.member_path) : json(nullptr);
        // When the run noted no outcome, it is worked out from the member's first error message,
        // which is empty if there was none.
        member_outcome outcome =
            document.has_outcome ? document.outcome : outcome_of_error(document.first_member_error, extracting());
        member["outcome"] = outcome_name(outcome);
        member["reason"] = document.first_member_error.empty() ? json(nullptr) : json(document.first_member_error);
    }
    put(document.members_written++ == 0 ? "\n" : ",\n");
    put(text(member));
    ++document.count;
    // Sizes from 64-bit records can be anything; their sums wrap.
    document.packed_total = static_cast<std::int64_t>(static_cast<std::uint64_t>(document.packed_total) +
                                                      static_cast<std::uint64_t>(document.member.packed_size));
    document.original_total = static_cast<std::int64_t>(static_cast<std::uint64_t>(document.original_total) +
                                                        static_cast<std::uint64_t>(document.member.original_size));
}

// Does nothing when no archive is open, which finish relies on. A negative end_offset means
// unknown and is written as null.
void end_archive(std::int64_t end_offset) {
    if (!document.archive_open)
        return;
    document.archive_open = false;
    json totals;
    totals["members"] = document.count;
    totals["packed_size"] = document.packed_total;
    totals["original_size"] = document.original_total;
    put(document.members_written > 0 ? "\n]" : "]");
    put(",\"totals\":" + text(totals));
    if (settings.scan_archives)
        put(",\"end_offset\":" + (end_offset >= 0 ? std::to_string(end_offset) : std::string("null")) + "}");
    // Errors after this point belong to no header and get a null offset until the next archive
    // begins.
    document.offset = -1;
}

// Copies the texts, so the pointers need not last until finish writes them. None of them may be
// null.
void set_unmatched(const std::vector<const char*>& names) {
    document.unmatched.assign(names.begin(), names.end());
}

void end() { finish(exit_status); }

namespace {

// The one way a document ends. The finished flag is set before anything is written, so a second
// call, such as an early exit after end, adds nothing.
void finish(int status) {
    if (!document.active || document.finished)
        return;
    document.finished = true;
    // Closes from the inside outwards: the pending member, then its archive. Only then does start
    // run, which writes the opening if no archive ever did.
    end_member();
    end_archive(-1);
    start();
    if (settings.scan_archives) {
        if (!document.archives_open)
            put("\"archives\":[");
        put(document.archives_written > 0 ? "\n]" : "]");
    } else if (!document.any_archive) {
        // With no archive met, an empty one is written, so the document still has "members" and
        // "totals" with zeros.
        begin_archive(-1);
        end_archive(-1);
    }
    // The observer goes before the errors are written: an error kept after that would go to a new
    // temporary file that nobody reads back.
    set_error_observer(nullptr);
    set_run_exit_handler(document.previous_exit);
    write_errors();
    put(",\"unmatched\":" + text(json(document.unmatched)));
    put(",\"status\":" + std::to_string(status) + "}\n");
    std::fflush(stdout);
}

}  // namespace

}  // namespace zorv::json_listing
