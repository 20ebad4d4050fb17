// Turns archives and files into seed inputs for the targets whose inputs
// carry leading choice bytes:
//   zorv_fuzz_seeds decoder DIR ARCHIVE...   one seed per member with data:
//       the decoder target's four choice bytes, then the packed data;
//   zorv_fuzz_seeds round-trip DIR FILE...   four seeds per file (one per
//       encoder method): two choice bytes, then the first 16 KiB of the file;
//   zorv_fuzz_seeds hostile DIR   archives made to do harm on extraction
//       (links to climb through, names that climb out, a name used twice),
//       which the fuzzers would take long to build from the others.
// Archives are read with the program's own header reader and written with
// its header writer.
#include <sys/stat.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "base/crc16.h"
#include "cli/diagnostics.h"
#include "cli/settings.h"
#include "format/header.h"

namespace {

constexpr std::int64_t decoder_size_limit = (1 << 18) - 1;
constexpr std::size_t round_trip_piece = 16384;

std::string base_name(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool write_seed(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return std::fclose(out) == 0 && ok;
}

int decoder_seeds(const std::string& directory, const char* archive_path) {
    std::FILE* archive = std::fopen(archive_path, "rb");
    if (archive == nullptr) {
        std::perror(archive_path);
        return 1;
    }
    zorv::member_header header;
    zorv::name_converter names(zorv::name_encodings_of(zorv::settings), zorv::program_reports());
    zorv::header_reader reader(zorv::header_reading_of(zorv::settings, stdout), names);
    int count = 0;
    while (zorv::read_member_header(reader, archive, &header) == 1) {
        int method = zorv::method_index(header.method);
        if (header.packed_size < 0 || header.packed_size > (1 << 24))
            break;
        std::vector<std::uint8_t> packed(static_cast<std::size_t>(header.packed_size));
        if (std::fread(packed.data(), 1, packed.size(), archive) != packed.size())
            break;
        if (method < 0 || method == zorv::method_lhd || header.original_size <= 0)
            continue;
        // The smallest size class that holds the member, else the largest.
        std::int64_t size = header.original_size;
        std::uint8_t size_class = size <= 0xFF ? 0 : size <= 0xFFF ? 1 : size <= 0xFFFF ? 2 : 3;
        if (size_class == 3)
            size = (size < decoder_size_limit ? size : decoder_size_limit) >> 2;
        std::vector<std::uint8_t> seed = {static_cast<std::uint8_t>(method), static_cast<std::uint8_t>(size),
                                          static_cast<std::uint8_t>(size >> 8), size_class};
        seed.insert(seed.end(), packed.begin(), packed.end());
        std::string name = directory + "/" + base_name(archive_path) + "-" + std::to_string(count++);
        if (!write_seed(name, seed))
            return 1;
    }
    std::fclose(archive);
    return 0;
}

int round_trip_seeds(const std::string& directory, const char* file_path) {
    std::FILE* file = std::fopen(file_path, "rb");
    if (file == nullptr) {
        std::perror(file_path);
        return 1;
    }
    std::vector<std::uint8_t> piece(round_trip_piece);
    piece.resize(std::fread(piece.data(), 1, piece.size(), file));
    std::fclose(file);
    if (piece.empty())
        return 0;
    for (int method = 0; method < 4; ++method) {
        std::vector<std::uint8_t> seed = {static_cast<std::uint8_t>(method), 0};
        seed.insert(seed.end(), piece.begin(), piece.end());
        if (!write_seed(directory + "/" + base_name(file_path) + "-" + std::to_string(method), seed))
            return 1;
    }
    return 0;
}

struct hostile_member {
    const char* name;
    const char* data;  // null: a directory or a link
    std::uint16_t mode;
    const char* link_target;
};

void write_member(std::FILE* out, const hostile_member& m) {
    zorv::member_header header{};
    std::snprintf(header.name, sizeof header.name, "%s", m.name);
    std::snprintf(header.link_target, sizeof header.link_target, "%s", m.link_target ? m.link_target : "");
    std::size_t length = m.data ? std::strlen(m.data) : 0;
    std::memcpy(header.method, m.data ? "-lh0-" : "-lhd-", 5);
    header.packed_size = header.original_size = static_cast<std::int64_t>(length);
    header.header_level = 2;
    header.os_id = 'U';
    header.unix_mode = m.mode;
    header.modified_time = 1000000000;
    header.has_data_crc = 1;
    header.data_crc = zorv::crc16_update(0, m.data ? m.data : "", length);
    const zorv::header_writing how = zorv::header_writing_of(zorv::settings);
    zorv::name_converter names(how.names, zorv::program_reports());
    zorv::write_member_header(out, &header, how, names);
    std::fwrite(m.data ? m.data : "", 1, length, out);
}

int hostile_seeds(const std::string& directory) {
    const struct {
        const char* name;
        std::vector<hostile_member> members;
    } archives[] = {
        {"through-link", {{"a", nullptr, 0120777, ".."}, {"a/x", "x\n", 0100644, nullptr}}},
        {"onto-link", {{"f", nullptr, 0120777, "/tmp/zorv-fuzz-outside"}, {"f", "f\n", 0100644, nullptr}}},
        {"climb", {{"../x", "1", 0100644, nullptr}, {"a/../b", "2", 0100644, nullptr},
                   {"/abs/x", "3", 0100644, nullptr}}},
        {"twice", {{"same", "first", 0100644, nullptr}, {"same", "second", 0100755, nullptr}}},
        {"directory-then-link", {{"d/", nullptr, 040755, nullptr}, {"d", nullptr, 0120777, "."},
                                 {"d/y", "y", 0100644, nullptr}}},
        {"locked", {{"locked/", nullptr, 040000, nullptr}, {"locked/f", "f", 0100000, nullptr},
                    {"fifo", "", 0010644, nullptr}}},
    };
    // Behind the end mark, the two choice bytes of the whole-command
    // targets: plain, and with option f.
    for (const auto& archive : archives) {
        for (int force = 0; force < 2; ++force) {
            std::string path = directory + "/" + archive.name + (force ? "-f" : "") + ".lzh";
            std::FILE* out = std::fopen(path.c_str(), "wb");
            if (out == nullptr) {
                std::perror(path.c_str());
                return 1;
            }
            for (const hostile_member& m : archive.members)
                write_member(out, m);
            std::fputc(0, out);
            std::fputc(force ? 0x20 : 0, out);
            std::fputc(0, out);
            if (std::fclose(out) != 0)
                return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool hostile = argc == 3 && std::strcmp(argv[1], "hostile") == 0;
    if (!hostile &&
        (argc < 3 || (std::strcmp(argv[1], "decoder") != 0 && std::strcmp(argv[1], "round-trip") != 0))) {
        std::fprintf(stderr, "usage: %s decoder|round-trip DIRECTORY FILE... | hostile DIRECTORY\n", argv[0]);
        return 2;
    }
    std::setlocale(LC_CTYPE, "C.UTF-8");
    zorv::reset_settings();
    zorv::settings.quiet = 1;
    const bool decoder = std::strcmp(argv[1], "decoder") == 0;
    ::mkdir(argv[2], 0777);
    if (hostile)
        return hostile_seeds(argv[2]);
    int status = 0;
    for (int i = 3; i < argc; ++i)
        status |= decoder ? decoder_seeds(argv[2], argv[i]) : round_trip_seeds(argv[2], argv[i]);
    return status;
}
