// A small test-side LZH writer: members with level 0 or level 2 headers
// whose data is given as it stands in the archive (stored "-lh0-" data, or
// any bytes under any method identifier), built byte by byte so that tests
// can make well-formed and deliberately odd archives alike.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/bytes.h"

namespace zorv_test::lzh {

struct member {
    std::string name;  // local form: '/' separators; a directory ends in '/'
    std::string data;  // the packed data as it stands in the archive
    std::string method = "-lh0-";
    int level = 2;  // 0 or 2
    std::uint8_t os_id = 'U';
    std::uint16_t mode = 0100644;
    std::uint32_t mtime = 1000000000;  // 2001-09-09 01:46:40 UTC
    std::uint16_t uid = 0;
    std::uint16_t gid = 0;
    std::string user;
    std::string group;
    std::string link_target;  // stored as "name|target" for a link mode
    std::optional<std::uint32_t> original_size;  // default: data.size()
    std::optional<std::uint32_t> packed_size;    // default: data.size()
    std::optional<std::uint16_t> crc;            // default: bitwise_crc16(data)
    // Shapes that other archivers write:
    std::optional<std::string> level0_extension;  // level 0: what follows the data CRC, in place of 'U''s
    bool level0_backslashes = true;  // level 0: '/' stored as a backslash
    bool unix_records = true;        // level 2: the mode and id records
    bool header_crc_record = true;   // level 2: the header CRC record first
    int size_adjust = 0;             // level 2: added to the stored total size
    bool closing_separator = true;   // level 2: the directory record ends in 0xFF
    bool filename_record = true;     // level 2: the file name record (0x01)
    std::vector<std::pair<int, std::string>> extra_records;  // level 2: appended records (type, payload)
};

inline member file(const std::string& name, const std::string& data, std::uint16_t mode = 0100644) {
    member m;
    m.name = name;
    m.data = data;
    m.mode = mode;
    return m;
}

inline member directory(const std::string& name, std::uint16_t mode = 040755) {
    member m;
    m.name = name;
    m.method = "-lhd-";
    m.mode = mode;
    return m;
}

inline member symlink(const std::string& name, const std::string& target) {
    member m;
    m.name = name;
    m.method = "-lhd-";
    m.mode = 0120777;
    m.link_target = target;
    return m;
}

namespace detail {

inline void put16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}

inline void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// MS-DOS time stamp of a Unix time, in UTC (the tests run with TZ=UTC).
inline std::uint32_t dos_time(std::uint32_t unix_time) {
    std::time_t t = unix_time;
    std::tm tm{};
    gmtime_r(&t, &tm);
    return static_cast<std::uint32_t>((tm.tm_year - 80) << 25 | (tm.tm_mon + 1) << 21 | tm.tm_mday << 16 |
                                      tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
}

inline std::string replace_all(std::string s, char from, char to) {
    for (char& c : s)
        if (c == from)
            c = to;
    return s;
}

inline std::string stored_name(const member& m) {
    std::string name = m.name;
    if ((m.mode & 0xF000) == 0xA000 || !m.link_target.empty())
        name += "|" + m.link_target;
    return name;
}

inline std::string level0(const member& m, std::uint32_t packed, std::uint32_t original, std::uint16_t crc) {
    std::string name = m.level0_backslashes ? replace_all(stored_name(m), '/', '\\') : stored_name(m);
    bool unix_extension = m.os_id == 'U' && !m.level0_extension;
    std::string body;  // from offset 2 on
    body += m.method.substr(0, 5);
    put32(body, packed);
    put32(body, original);
    put32(body, dos_time(m.mtime));
    body.push_back(static_cast<char>(m.method == "-lhd-" ? 0x10 : 0x20));
    body.push_back('\0');  // level
    body.push_back(static_cast<char>(name.size()));
    body += name;
    put16(body, crc);
    if (unix_extension) {
        body.push_back('U');
        body.push_back('\0');
        put32(body, m.mtime);
        put16(body, m.mode);
        put16(body, m.uid);
        put16(body, m.gid);
    } else if (m.level0_extension) {
        body += *m.level0_extension;
    } else if (m.os_id != 0) {
        body.push_back(static_cast<char>(m.os_id));
    }
    unsigned sum = 0;
    for (unsigned char c : body)
        sum += c;
    std::string header;
    header.push_back(static_cast<char>(body.size()));
    header.push_back(static_cast<char>(sum & 0xFF));
    return header + body;
}

inline std::string record(int type, const std::string& payload) {
    std::string r;
    r.push_back(static_cast<char>(type));
    r += payload;
    return r;  // the size of the next record is appended when chaining
}

inline std::string level2(const member& m, std::uint32_t packed, std::uint32_t original, std::uint16_t crc) {
    std::string directory, filename = m.name;
    if (auto slash = m.name.rfind('/'); slash != std::string::npos) {
        directory = replace_all(m.name.substr(0, slash + 1), '/', '\xff');
        if (!m.closing_separator)
            directory.pop_back();
        filename = m.name.substr(slash + 1);
    }
    if ((m.mode & 0xF000) == 0xA000 || !m.link_target.empty())
        filename += "|" + replace_all(m.link_target, '/', '\xff');

    std::vector<std::string> records;
    if (m.header_crc_record)
        records.push_back(record(0x00, std::string(2, '\0')));
    if (m.filename_record)
        records.push_back(record(0x01, filename));
    if (!directory.empty())
        records.push_back(record(0x02, directory));
    if (m.unix_records) {
        std::string ids;
        put16(ids, m.mode);
        records.push_back(record(0x50, ids));
        ids.clear();
        put16(ids, m.gid);
        put16(ids, m.uid);
        records.push_back(record(0x51, ids));
    }
    if (!m.group.empty())
        records.push_back(record(0x52, m.group));
    if (!m.user.empty())
        records.push_back(record(0x53, m.user));
    for (const auto& [type, payload] : m.extra_records)
        records.push_back(record(type, payload));

    std::string header;
    put16(header, 0);  // total size, filled below
    header += m.method.substr(0, 5);
    put32(header, packed);
    put32(header, original);
    put32(header, m.mtime);
    header.push_back(' ');
    header.push_back('\2');
    put16(header, crc);
    header.push_back(static_cast<char>(m.os_id));
    put16(header, static_cast<std::uint32_t>(records[0].size() + 2));
    for (std::size_t i = 0; i < records.size(); ++i) {
        header += records[i];
        put16(header, i + 1 < records.size() ? static_cast<std::uint32_t>(records[i + 1].size() + 2) : 0);
    }
    if ((header.size() & 0xFF) == 0)
        header.push_back('\0');
    const std::size_t total = header.size() + static_cast<std::size_t>(m.size_adjust);
    header[0] = static_cast<char>(total & 0xFF);
    header[1] = static_cast<char>(total >> 8);
    if (m.header_crc_record) {
        std::uint16_t header_crc = bitwise_crc16(header);
        header[27] = static_cast<char>(header_crc & 0xFF);  // the payload of the first record
        header[28] = static_cast<char>(header_crc >> 8);
    }
    return header;
}

}  // namespace detail

// A text as the little-endian bytes of its UTF-16 code units, as the UTF-16
// name records hold it.
inline std::string utf16le(const std::u16string& text) {
    std::string bytes;
    for (char16_t unit : text)
        detail::put16(bytes, unit);
    return bytes;
}

// The names and notes that other archivers store: a UTF-16 name alone, one
// beside a code-page name with '_' for what the code page lacks, one that is
// not well formed (an unpaired surrogate) beside a code-page name, and an
// Amiga file note after the name of a level-0 header.
inline std::vector<member> other_archivers_members() {
    member alone = file("", "alone");
    alone.filename_record = false;
    alone.extra_records = {{0x44, utf16le(u"\u65e5\u672c.txt")}};
    member beside = file("__.txt", "beside");
    beside.extra_records = {{0x44, utf16le(u"\u8a9e\u5f59.txt")}};
    member broken = file("a_b.txt", "broken");
    broken.extra_records = {{0x44, utf16le(u"a") + std::string("\x00\xd8", 2) + utf16le(u"b.txt")}};
    member noted = file(std::string("noted.txt\0", 10) + "an Amiga note", "noted");
    noted.level = 0;
    noted.os_id = 'A';
    return {alone, beside, broken, noted};
}

// The bytes of one member: header and data.
inline std::string member_bytes(const member& m) {
    std::uint32_t packed = m.packed_size.value_or(static_cast<std::uint32_t>(m.data.size()));
    std::uint32_t original = m.original_size.value_or(static_cast<std::uint32_t>(m.data.size()));
    std::uint16_t crc = m.crc.value_or(bitwise_crc16(m.data));
    std::string header =
        m.level == 0 ? detail::level0(m, packed, original, crc) : detail::level2(m, packed, original, crc);
    return header + m.data;
}

// A whole archive: the members and the end mark.
inline std::string archive(const std::vector<member>& members) {
    std::string bytes;
    for (const member& m : members)
        bytes += member_bytes(m);
    bytes.push_back('\0');
    return bytes;
}

}  // namespace zorv_test::lzh
