// The compression engine as the commands see it: the method numbering, the
// contexts that hold a coding run's state, and the entry points that store,
// compress, expand or copy one member's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "codec/progress.h"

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
    method_lhx = 14,
    method_count = 15,
};

// The method_index of a five-byte method identifier, or -1 when unknown.
int method_index(const char method_id[5]);

// True when members of the method can be expanded: a stored method, or a
// compressed one whose decoder is present.
bool can_decode_method(int method);

// Flags of copy_member_data; they take effect only in text mode.
constexpr int convert_on_read = 1;
constexpr int convert_on_write = 2;

// The engine's hot paths exist twice: the fast forms that every run uses, and
// straightforward forms that follow the format one step at a time (one
// stream call per byte, one coder call per symbol, byte-by-byte match copy
// and comparison). Only the tests choose the latter, to prove that both give
// the same bytes, CRCs, messages and stream positions.
enum class engine_path : std::uint8_t { fast, straightforward };

// The outcomes of the engine's entry points. The engine itself reports
// nothing and never ends the run: a failure comes back to the caller, which
// reports it (engine_status_text, engine_status_report) and ends the run or
// goes on.
enum class engine_status : std::uint8_t {
    ok,
    bad_table,            // a damaged code of "-lh1-" to "-lh3-" or "-pm2-"
    bad_table_a,          // a block Huffman code length or value out of range
    bad_table_b,          // a block Huffman code that does not fill its space
    short_input,          // the archive ended inside the member's packed data
    past_packed_data,     // the member's coded data goes on past its packed size
    code_write_failed,    // the compressed data could not be written
    read_failed,          // the file being stored or compressed could not be read
    output_write_failed,  // expanded data could not be written
    copy_write_failed,    // stored data could not be written
    unusable_dictionary,  // a block Huffman coder asked for a dictionary it has no code for
    no_encoder,           // a method without an encoder; the run ends
    no_decoder,           // a method without a decoder; the run goes on
    out_of_memory,
};

// A failure as the engine met it.
struct engine_failure {
    engine_status status = engine_status::ok;
    int error_number = 0;         // errno when it was met
    int value = 0;                // the number the message names: a dictionary size or a method
    const char* member = nullptr;  // the member the message names, for a failure of its data alone
};

// How a failure is reported: report_error and on with the run, report_error
// and abort_run with status 1, or report_fatal (with the system's text for
// the error number that came with it).
enum class failure_report { error, error_ending_run, fatal };
failure_report engine_status_report(engine_status status);

// The message that reports the failure, cut to size bytes.
void engine_failure_text(const engine_failure& failure, char* text, std::size_t size);

class thread_budget;

// What the owner of a context chooses for the runs it codes; the defaults
// are the program's.
struct coding_options {
    int method = method_lh5;     // what encode_member compresses with (method_lh0: stores)
    bool best_parse = false;     // the optimal parse (--best) for the block Huffman methods
    bool text_mode = false;      // text files: LF to CR LF when storing, back when expanding
    bool euc_text = false;       // in text mode, EUC-JP on the system's side, Shift_JIS in the archive
    bool test_only = false;      // decode_member only tests: nothing is written
    bool zero_dictionary = false;  // the dictionary starts as zeros, not spaces (damaged archives)
    bool trace_matches = false;  // decoding traces every literal and match (dumplzss)
    // Threads that a large member's chunks may be coded on beside the
    // calling thread (chunks.h), shared by the owner's contexts; null: none.
    thread_budget* chunk_threads = nullptr;
};

// The text-mode conversion state of a run.
struct text_state {
    int pending_input_char = -1;  // reading: a byte produced but not yet delivered, -1 none
    int pending_lead_byte = -1;   // writing: a Shift_JIS lead byte held back, -1 none
};

// Releases a block taken with malloc.
struct block_release {
    void operator()(void* block) const { std::free(block); }
};

// What every run of the engine keeps, whatever it codes: the member's
// progress line (and where its lines go), the path of the engine, the
// text-mode state, the failure of the entry point last called, and the
// buffer of the data copies, taken at the first copy. A plain copy of member
// data needs nothing more; the decoder and encoder contexts below hold one
// each, with their coders' state besides.
struct engine_context {
    coding_options options;
    progress_state progress;
    engine_path path = engine_path::fast;
    text_state text;
    engine_failure failure;
    std::unique_ptr<std::uint8_t, block_release> copy_buffer;

    bool straightforward() const { return path == engine_path::straightforward; }
    bool failed() const { return failure.status != engine_status::ok; }
    // Records a failure; the first one of a run is the one it reports, so
    // later ones (a damaged stream read on after it ended) are dropped.
    void fail(engine_status status, int error_number = 0, int value = 0) {
        if (!failed())
            failure = {status, error_number, value};
    }
};

// The state of expanding members and of compressing them, one member at a
// time: bit stream and read-ahead or write buffers, Huffman tables, the
// token block or the dictionary, the text state, the method's parameters
// and the encoder's match-finder buffers. A context is made once and used
// for member after member; two contexts share nothing that changes, so two
// threads may each code with their own at the same time.
struct decoder_context;
struct encoder_context;

struct context_deleter {
    void operator()(decoder_context* context) const;
    void operator()(encoder_context* context) const;
};
using decoder_context_ptr = std::unique_ptr<decoder_context, context_deleter>;
using encoder_context_ptr = std::unique_ptr<encoder_context, context_deleter>;

// A new context, or null when there is not enough memory for it. Its large
// buffers are taken when the first member needs them and kept.
decoder_context_ptr create_decoder_context(engine_path path = engine_path::fast);
encoder_context_ptr create_encoder_context(engine_path path = engine_path::fast);

// The part of a context that its owner sets and reads.
engine_context& common(decoder_context& context);
engine_context& common(encoder_context& context);

// The entry points return ok, or the status of the first failure, which
// the context's failure holds in full. What a failed run wrote before it
// stopped is what the engine would have written up to that point had it
// ended the process there: the caller reports the failure at once.

// Copies size bytes (with convert_on_read: to the end of input) from input to
// output (which may be null), keeping the CRC in *crc when crc is not null.
// *count gets the number of archive-side bytes that went through.
engine_status copy_member_data(engine_context& context, std::FILE* input, std::FILE* output, std::int64_t size,
                               int flags, std::uint16_t* crc, std::int64_t* count);

// Re-copies a file as stored data (text conversion in text mode) after its
// compression did not pay; *crc gets the CRC. No progress is shown.
engine_status store_member_data(encoder_context& context, std::FILE* input, std::FILE* output, std::int64_t size,
                                std::int64_t* original_size, std::int64_t* packed_size, std::uint16_t* crc);

// Compresses one file into the archive with the run's method, which the
// context settles at its first member. *crc gets the CRC of the data as
// stored, *method_id "-lhN-".
engine_status encode_member(encoder_context& context, std::FILE* input, std::FILE* output, std::int64_t size,
                            std::int64_t* original_size, std::int64_t* packed_size, const char* name,
                            char method_id[5], std::uint16_t* crc);

// Expands or tests one member whose data starts at the input's position.
// *crc gets the CRC of the expanded data, *consumed the packed bytes read.
engine_status decode_member(decoder_context& context, std::FILE* input, std::FILE* output,
                            std::int64_t original_size, std::int64_t packed_size, const char* name, int method,
                            std::uint16_t* crc, std::int64_t* consumed);

}  // namespace zorv
