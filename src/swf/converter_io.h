// The steps the converters share: checking the header, the input's size,
// reading and writing with every error said, finishing the output, and the
// sink a decoder writes its body into.
#pragma once

#include <cstdint>
#include <cstdio>
#include <lzma.h>

#include "swf/swf.h"

// Largest file the format's 32-bit length field can describe.
constexpr uint64_t MAX_SWF_FILE_LENGTH = 0xFFFFFFFFu;

// Reads the 8-byte header of the input into header and checks that the
// signature is the three letters of signature. Returns false after "Header
// error" or wrong_kind_message otherwise.
bool read_swf_header(conversion& c, const char* signature, const char* wrong_kind_message,
                     unsigned char* header);

// The size of the input (0 when it cannot be had). Returns false after its
// message when the stream has no descriptor.
bool input_file_size(conversion& c, uint64_t* size);

// Flushes and closes the finished work stream. A write that fails only now
// (a full disk shows at the flush or the close) is said as "Write error"
// and returns false, so a short file is never passed on as complete.
bool finish_output(conversion& c);

// Bytes 8 to 16 of the LZMA form: data length and the 5 LZMA properties bytes.
constexpr unsigned ZWS_EXTRA_SIZE = 9;
constexpr unsigned ZWS_HEADER_SIZE = SWF_HEADER_SIZE + ZWS_EXTRA_SIZE;
constexpr unsigned LZMA_PROPERTIES_SIZE = 5;

// A short text for liblzma's result code.
const char* lzma_message(int result);

// Compressed input is read in blocks of this size.
constexpr unsigned DECOMPRESS_IN_CHUNK = 4096;
// Decompressed bytes are written in blocks of this size, the last one shorter.
constexpr unsigned DECOMPRESS_OUT_CHUNK = 65536;

// Reads up to size bytes of the input into buffer and sets *got to how many
// came; fewer than size means the end of the input. A read error is never
// taken for that end: it is said as "Read error" and returns false.
bool read_block(conversion& c, unsigned char* buffer, size_t size, size_t* got);

// Writes n bytes of a result; returns false after "Write error" on a short write.
bool write_result(conversion& c, const unsigned char* data, size_t n);

// The size of the uncompressed input, which the 32-bit length field must be
// able to hold: a file of 4 GiB or more is refused before anything is
// written. Returns false after its message.
bool uncompressed_file_size(conversion& c, uint32_t* size);

// The compressors' opening steps: reads the header of the "FWS" (or, in
// Scaleform's family, "GFX") input into header, refuses a file the length
// field cannot hold and says the "Uncompressed size" line. Returns false
// after its message.
bool begin_compression(conversion& c, unsigned char* header, uint32_t* in_size);

// The decompressors' first step once the header is read: says the sizes
// line from the input's size and its header's declared length, writes the
// uncompressed form's 8-byte header (the family's signature, the same
// version and declared length) and sets *declared_length.
bool start_uncompressed_output(conversion& c, unsigned char* header, uint32_t* declared_length);

struct tag_walk;
struct movie_hasher;
struct file_hasher;
struct zlib_recreator;

// Where a decoder puts the body it decodes: the work stream of a
// conversion, or the tag walker of an inspection (with the movie's hash
// and the search for its zlib settings), or both for a conversion that
// salvages (salvage.h). One decoder serves all.
struct body_sink {
    conversion* out = nullptr;     // a conversion writing its result, or null
    tag_walk* walk = nullptr;      // an inspection's walker, or null
    movie_hasher* hash = nullptr;  // an inspection's hash of the movie, or null
    file_hasher* file_hash = nullptr; // and of the file, fed what a decoder reads, or null
    zlib_recreator* recreate = nullptr; // -l --recreate's deflaters, or null
    bool too_large = false;        // the body passed what the length field can say
};

// Hands the sink's file hash the n bytes at data that a decoder has just
// read from its input, the next bytes of the file.
void note_input_read(body_sink& sink, const unsigned char* data, size_t n);

// Hands n decoded bytes to the sink; total_out is the body's length with
// them. Returns false when the sink takes no more: a short write (after its
// message), or a body past the format's 4 GiB limit (for the output, after
// its message; for the walker, too_large is set and nothing is said).
bool write_body(body_sink& sink, const unsigned char* data, size_t n, uint64_t total_out);

// On a failed decoding, hands a walker the n bytes decoded since the last
// write, so a report shows how far the body went; an output gets them only
// beside a walker, for its salvage, or when its conversion keeps what
// decoded: otherwise the conversion is abandoned.
void keep_for_walker(body_sink& sink, const unsigned char* data, size_t n, uint64_t total_out);

// Makes the sink empty again, for decoding the body once more from its
// start: the output goes back to just its 8-byte header. Returns false,
// with errno, when the output cannot be cut back.
bool restart_body(body_sink& sink);

// Cuts the work stream back to size bytes and writes on from there: a
// file through its descriptor, memory through its buffer_output. Returns
// false, with errno, when it cannot.
bool cut_output(conversion& c, uint64_t size);

// How a decoding of the body ended.
enum decode_status {
    DECODE_DONE,         // the compressed data ended as it should
    DECODE_FAILED,       // the codec refused the data, or it ended too soon
    DECODE_READ_ERROR,   // the input could not be read
    DECODE_SINK_STOPPED, // the sink took no more
};

struct decode_result {
    decode_status status = DECODE_DONE;
    int code = 0;                 // the codec's result code, when it failed
    const char* message = nullptr; // the codec's text for it, or null
    bool input_ended = false;     // it failed once the whole input had been read
    uint64_t body_length = 0;     // body bytes decoded, all or up to the failure
    uint64_t data_used = 0;       // compressed bytes the codec took, after the SWF header
    int read_error = 0;           // errno of a failed read
    bool at_setup = false;        // the codec could not even be set up
};

// Reads up to size bytes of in into buffer and returns how many came; fewer
// than size means the end of the input, unless *error was set to the errno
// of a read error.
size_t read_some(unsigned char* buffer, size_t size, std::FILE* in, int* error);

// Decodes the LZMA data that follows bytes 8 to 16 of a "ZWS" file,
// properties being its 5 properties bytes, into the sink, up to the end
// marker that it requires, with the decoder in decoder (set up again for
// this body in the memory it holds). memory_limit bounds its memory.
decode_result decode_lzma_body(lzma_stream* decoder, std::FILE* in,
                               const unsigned char* properties, uint64_t memory_limit,
                               body_sink& sink);

// The most memory an LZMA decoder may take in a conversion or inspection:
// the dictionary size comes from the file, and without a bound a few crafted
// bytes would make us allocate up to 4 GiB. Real movies use 64 MiB at most
// (the LZMA presets' largest).
constexpr uint64_t LZMA_DECODER_MEMORY_LIMIT = uint64_t(1) << 30;

// Says why a decoding did not finish: a zlib or liblzma failure with
// stage_format or, once the input had ended, ended_format; a read error;
// nothing when the sink already said it. Returns false.
bool fail_decoding(conversion& c, const decode_result& result, const char* stage_format,
                   const char* ended_format);

// Overwrites n bytes of the work stream at offset, after flushing what
// stdio holds. Returns false after "Write error".
bool write_at(conversion& c, long offset, const unsigned char* bytes, size_t n);

// Compares the decompressed body's length with the declared file length less
// its header and, when they differ, says so ("Size mismatch") and rewrites
// bytes 4 to 7 of the output with the true length.
bool check_file_length(conversion& c, uint64_t body_length, uint32_t declared_length);

// A null zlib message printed as a stand-in rather than handed to printf.
const char* zlib_message_or(const char* msg, const char* stand_in);
