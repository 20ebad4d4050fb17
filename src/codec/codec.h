// The compression engine as the commands see it: the method numbering, and
// the entry points that store, compress, expand or copy one member's data.
#pragma once

#include <cstdint>
#include <cstdio>

namespace zorv {

// The methods, numbered as the method table is.
enum method_number : int {
    method_lh0 = 0,
    method_lh1 = 1,
    method_lh2 = 2,
    method_lh3 = 3,
    method_lh4 = 4,
    method_lh5 = 5,
    method_lh6 = 6,
    method_lh7 = 7,
    method_lzs = 8,
    method_lz5 = 9,
    method_lz4 = 10,
    method_lhd = 11,
    method_pm0 = 12,
    method_pm2 = 13,
    method_count = 14,
};

// The method_index of a five-byte method identifier, or -1 when unknown.
int method_index(const char method_id[5]);

// True when members of the method can be expanded: a stored method, or a
// compressed one whose decoder is present.
bool can_decode_method(int method);

// Flags of copy_member_data; they take effect only in text mode.
constexpr int convert_on_read = 1;
constexpr int convert_on_write = 2;

// Copies size bytes (with convert_on_read: to the end of input) from input to
// output (which may be null), keeping the CRC in *crc when crc is not null.
// Returns the number of archive-side bytes that went through.
std::int64_t copy_member_data(std::FILE* input, std::FILE* output, std::int64_t size, int flags,
                              std::uint16_t* crc);

// Re-copies a file as stored data (text conversion in text mode) after its
// compression did not pay; returns the CRC.
std::uint16_t store_member_data(std::FILE* input, std::FILE* output, std::int64_t size,
                                std::int64_t* original_size, std::int64_t* packed_size);

// Compresses one file into the archive with the run's method. Returns the CRC
// of the data as stored; *method_id gets "-lhN-".
std::uint16_t encode_member(std::FILE* input, std::FILE* output, std::int64_t size,
                            std::int64_t* original_size, std::int64_t* packed_size,
                            const char* name, char method_id[5]);

// Expands or tests one member whose data starts at the input's position.
// Returns the CRC of the expanded data; *consumed gets the packed bytes read.
std::uint16_t decode_member(std::FILE* input, std::FILE* output, std::int64_t original_size,
                            std::int64_t packed_size, const char* name, int method,
                            std::int64_t* consumed);

// After a stop of decode_member (an engine error) that a caller caught in
// its exit handler to go on with the next member: frees what the stopped
// run still held.
void release_stopped_decoding();

}  // namespace zorv
