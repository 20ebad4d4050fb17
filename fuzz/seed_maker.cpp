// Turns archives and files into seed inputs for the targets whose inputs
// carry leading choice bytes:
//   zorv_fuzz_seeds decoder DIR ARCHIVE...   one seed per member with data:
//       the decoder target's four choice bytes, then the packed data;
//   zorv_fuzz_seeds round-trip DIR FILE...   four seeds per file (one per
//       encoder method): two choice bytes, then the first 16 KiB of the file.
// Archives are read with the program's own header reader.
#include <sys/stat.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "frontend/crc16.h"
#include "frontend/settings.h"
#include "header/header.h"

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
    int count = 0;
    while (zorv::read_member_header(archive, &header) == 1) {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || (std::strcmp(argv[1], "decoder") != 0 && std::strcmp(argv[1], "round-trip") != 0)) {
        std::fprintf(stderr, "usage: %s decoder|round-trip DIRECTORY FILE...\n", argv[0]);
        return 2;
    }
    std::setlocale(LC_CTYPE, "C.UTF-8");
    zorv::reset_settings();
    zorv::settings.quiet = 1;
    zorv::build_crc16_table();
    const bool decoder = std::strcmp(argv[1], "decoder") == 0;
    ::mkdir(argv[2], 0777);
    int status = 0;
    for (int i = 3; i < argc; ++i)
        status |= decoder ? decoder_seeds(argv[2], argv[i]) : round_trip_seeds(argv[2], argv[i]);
    return status;
}
