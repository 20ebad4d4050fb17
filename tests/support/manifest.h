// The sample archives' MANIFEST.tsv: one row per member, in archive order.
// Whether the sample archives are there at all is for each test to check
// (and to skip when they are not).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zorv_test {

struct manifest_row {
    std::string archive;
    std::string member;  // '/' separators, no final one for a directory
    std::string method;
    int header_level = 0;
    std::string os_id;  // the identifier as a character, "-" for none
    std::int64_t original_size = 0;
    std::int64_t packed_size = 0;
    std::string crc16;   // four lower-case hexadecimal digits
    std::string sha256;  // lower-case hexadecimal, "(directory)" for a directory

    bool is_directory() const { return sha256 == "(directory)"; }
    std::uint16_t crc16_value() const { return static_cast<std::uint16_t>(std::stoul(crc16, nullptr, 16)); }
};

// The rows of dir/MANIFEST.tsv in file order; none when it cannot be read.
// A line without its nine columns is a failure of the test that reads it.
inline std::vector<manifest_row> read_manifest(const std::filesystem::path& dir) {
    std::vector<manifest_row> rows;
    std::ifstream in(dir / "MANIFEST.tsv");
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string field; std::getline(cells, field, '\t');)
            fields.push_back(field);
        if (fields.size() != 9) {
            ADD_FAILURE() << "MANIFEST.tsv: not nine columns: " << line;
            continue;
        }
        rows.push_back({fields[0], fields[1], fields[2], std::stoi(fields[3]), fields[4], std::stoll(fields[5]),
                        std::stoll(fields[6]), fields[7], fields[8]});
    }
    return rows;
}

// The same rows by archive name, each archive's in archive order.
inline std::map<std::string, std::vector<manifest_row>> read_manifest_by_archive(const std::filesystem::path& dir) {
    std::map<std::string, std::vector<manifest_row>> archives;
    for (manifest_row& row : read_manifest(dir))
        archives[row.archive].push_back(std::move(row));
    return archives;
}

}  // namespace zorv_test
