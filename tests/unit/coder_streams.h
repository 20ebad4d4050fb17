// Helpers for driving the coders directly: hand-made bit strings, packed
// data presented to the bit reader through a memory stream, and compressed
// output collected from the bit writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/bitio.h"
#include "codec/codec.h"
#include "codec/context.h"
#include "codec_test_support.h"

namespace zorv_test {

// A bit string built most significant bit first.
class bit_string {
public:
    // Appends the low n bits of value.
    bit_string& put(unsigned value, int n) {
        for (int i = n - 1; i >= 0; --i)
            push((value >> i) & 1);
        return *this;
    }
    // Appends bits written as '0' and '1'; other characters are ignored.
    bit_string& bits(const std::string& text) {
        for (char c : text)
            if (c == '0' || c == '1')
                push(c == '1');
        return *this;
    }
    bit_string& append(const bit_string& other) {
        for (std::size_t i = 0; i < other.count_; ++i)
            push((other.bytes_[i / 8] >> (7 - i % 8)) & 1);
        return *this;
    }
    std::size_t size() const { return count_; }
    // The bytes, the last one padded with zero bits.
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    void push(bool bit) {
        if (count_ % 8 == 0)
            bytes_.push_back(0);
        if (bit)
            bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (count_ % 8));
        ++count_;
    }
    std::vector<std::uint8_t> bytes_;
    std::size_t count_ = 0;
};

// Presents bytes to the context's bit reader as a member's packed data:
// coder_input reads them and packed_count is their number (or the given
// count). Bytes after them in `trailing` are in the stream but outside the
// member.
class packed_input {
public:
    packed_input(zorv::decoder_context& context, const std::vector<std::uint8_t>& member,
                 const std::vector<std::uint8_t>& trailing = {})
        : data_(member) {
        data_.insert(data_.end(), trailing.begin(), trailing.end());
        data_.push_back(0);  // keeps data() valid when everything is empty
        stream_ = fmemopen(data_.data(), data_.size() - 1, "rb");
        context.bitio.coder_input = stream_;
        context.bitio.packed_count = static_cast<std::int64_t>(member.size());
    }
    packed_input(zorv::decoder_context& context, const bit_string& bits,
                 const std::vector<std::uint8_t>& trailing = {})
        : packed_input(context, bits.bytes(), trailing) {}
    ~packed_input() {
        if (stream_ != nullptr)
            std::fclose(stream_);
    }
    packed_input(const packed_input&) = delete;
    packed_input& operator=(const packed_input&) = delete;

    std::FILE* stream() const { return stream_; }
    // Bytes taken from the stream so far.
    long bytes_read() const { return std::ftell(stream_); }

private:
    std::vector<std::uint8_t> data_;
    std::FILE* stream_ = nullptr;
};

// Collects what the context's bit writer emits into a temporary file.
class packed_output {
public:
    explicit packed_output(zorv::encoder_context& context) : context_(context), stream_(std::tmpfile()) {
        context.bitio.coder_output = stream_;
        context.bitio.packed_count = 0;
        context.bitio.original_count = INT64_MAX;
        context.bitio.output_overflow = false;
    }
    ~packed_output() { std::fclose(stream_); }
    packed_output(const packed_output&) = delete;
    packed_output& operator=(const packed_output&) = delete;

    std::vector<std::uint8_t> bytes() const {
        zorv::flush_bit_writer(context_);
        std::fflush(stream_);
        std::vector<std::uint8_t> out;
        std::rewind(stream_);
        for (int c; (c = std::fgetc(stream_)) != EOF;)
            out.push_back(static_cast<std::uint8_t>(c));
        return out;
    }

private:
    zorv::encoder_context& context_;
    std::FILE* stream_;
};

// The first n bits of bytes as '0' and '1'.
inline std::string bit_text(const std::vector<std::uint8_t>& bytes, std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n && i / 8 < bytes.size(); ++i)
        text += ((bytes[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
    return text;
}

// A marker placed after a code shows how many bits the code took: reading
// it back right after decoding proves that exactly the code was consumed.
constexpr unsigned marker = 0xA5C3;

// One member expanded through decode_member.
struct expanded_member {
    std::string data;
    std::uint16_t crc = 0;
    std::int64_t consumed = 0;
    long bytes_read = 0;  // how far into the archive stream the decoder read
};

// Expands packed data of the method as one member of the given original
// size, with a fresh decoder context; `trailing` stands for what follows the
// member in the archive.
inline expanded_member expand(int method, const std::string& packed, std::int64_t original_size,
                              const std::string& trailing = std::string(16, '\x55')) {
    std::FILE* in = stream_of(packed + trailing);
    std::FILE* out = std::tmpfile();
    expanded_member result;
    zorv::decoder_context_ptr context = zorv::create_decoder_context();
    zorv_test::configured(*context);
    zorv::decode_member(*context, in, out, original_size, static_cast<std::int64_t>(packed.size()), "member",
                        method, &result.crc, &result.consumed);
    report_if_failed(*context);
    result.bytes_read = std::ftell(in);
    result.data = contents_of(out);
    std::fclose(in);
    std::fclose(out);
    return result;
}

inline std::string as_string(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace zorv_test
