// What the tests of the C API share: archives made for them (members whose
// data the API itself compresses), and readers driven to the end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/lzh_builder.h"
#include "support/bytes.h"
#include "zorv.h"

namespace zorv_test::api {

struct reader_deleter {
    void operator()(zorv_reader* reader) const { zorv_reader_free(reader); }
};
using reader_ptr = std::unique_ptr<zorv_reader, reader_deleter>;

inline reader_ptr new_reader(const zorv_options* options = nullptr) { return reader_ptr(zorv_reader_new(options)); }

// Bytes that compress (words repeated with variations) or do not (random).
inline std::string text_bytes(std::size_t size, unsigned seed = 1) {
    static const char* const words[] = {"archive ", "member ", "header ", "dictionary ", "\n", "LZH ", "0123 "};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size)
        text += words[random() % 7];
    text.resize(size);
    return text;
}
inline std::string random_bytes(std::size_t size, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

inline int append_to(void* user, const void* bytes, size_t size) {
    static_cast<std::string*>(user)->append(static_cast<const char*>(bytes), size);
    return 0;
}

// The bare stream of data under the method.
inline std::string compress(const std::string& method, const std::string& data) {
    std::string packed;
    std::int64_t length = -1;
    EXPECT_EQ(zorv_encode_stream(method.c_str(), data.data(), data.size(), append_to, &packed, &length), ZORV_OK);
    EXPECT_EQ(length, static_cast<std::int64_t>(packed.size()));
    return packed;
}

// A member of the name holding data compressed with the method.
inline lzh::member compressed(const std::string& name, const std::string& data, const std::string& method = "-lh5-") {
    lzh::member m = lzh::file(name, compress(method, data));
    m.method = method;
    m.original_size = static_cast<std::uint32_t>(data.size());
    m.crc = bitwise_crc16(data);
    return m;
}

// A source given by callbacks, over a string, that can seek or not. Each
// read gives at most `most` bytes, and calls on_read first when it is set.
struct string_source {
    const std::string* bytes;
    std::size_t at = 0;
    std::size_t most = SIZE_MAX;
    std::function<void()> on_read = {};

    static ptrdiff_t read(void* user, void* buffer, size_t size) {
        auto* source = static_cast<string_source*>(user);
        if (source->on_read)
            source->on_read();
        const std::size_t n = std::min({size, source->bytes->size() - source->at, source->most});
        std::memcpy(buffer, source->bytes->data() + source->at, n);
        source->at += n;
        return static_cast<ptrdiff_t>(n);
    }
    static int64_t seek(void* user, int64_t offset, int whence) {
        auto* source = static_cast<string_source*>(user);
        const int64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(source->at)
                                                                          : static_cast<int64_t>(source->bytes->size());
        if (from + offset < 0)
            return -1;
        source->at = static_cast<std::size_t>(from + offset);
        return from + offset;
    }
};

// The current member's data, read in pieces of `piece` bytes; the status
// that ended the reading in *status.
inline std::string read_member(zorv_reader* reader, std::size_t piece, int* status) {
    std::string data;
    std::vector<char> buffer(piece);
    for (;;) {
        size_t produced = 0;
        *status = zorv_reader_read(reader, buffer.data(), buffer.size(), &produced);
        data.append(buffer.data(), produced);
        if (*status != ZORV_OK || (produced == 0 && piece > 0))
            return data;
    }
}

// The bytes of a file, and the names below a directory.
inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
inline std::set<std::string> names_in(const std::filesystem::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory))
        names.insert(std::filesystem::relative(entry.path(), directory).string());
    return names;
}

}  // namespace zorv_test::api
