// The steps the two converters share: opening the input and checking its
// header, taking the output, the input's size, and finishing or abandoning.
#pragma once

#include <cstdint>
#include <cstdio>

#include "swf/swf.h"

// Largest file the format's 32-bit length field can describe.
constexpr uint64_t MAX_SWF_FILE_LENGTH = 0xFFFFFFFFu;

// Opens in_path for reading with a 128 KiB buffer, without waiting on a FIFO
// that has no writer. Returns null with errno set when it cannot be opened,
// and null with *special set when it is neither a regular file nor a folder
// (whose header read fails as usual): a pipe or a device would be read once
// by the header check and again by the converter.
std::FILE* open_input(const char* in_path, bool* special);

// open_input for the name in_name in the folder open as dir_fd (AT_FDCWD
// for a path as given).
std::FILE* open_input_at(int dir_fd, const char* in_name, bool* special);

// Reads the 8-byte header of the input open as in into header and checks
// that the signature is the three letters of signature. Ends the process
// (status 1) with "Header error" or wrong_kind_message, after the clean-up,
// otherwise.
void read_swf_header(std::FILE* in, const char* signature, const char* wrong_kind_message,
                     unsigned char* header);

// The output: out_stream when given, else out_path opened for writing.
// Ends the process (status 1) when out_path cannot be opened.
std::FILE* take_output(const char* out_path, std::FILE* out_stream, std::FILE* in);

// The size of the file open as in (0 when it cannot be had). Ends the
// process (status 1) when the stream has no descriptor.
uint64_t input_file_size(std::FILE* in, const char* in_path, std::FILE* out);

// Closes the input, abandons the work file (closing out, the output stream,
// exactly once) and ends the process with status 1. The caller has already
// written its message.
[[noreturn]] void abandon_conversion(std::FILE* in, std::FILE* out);

// Flushes and closes out, the finished output. out_stream is the stream the
// converter was given, or null. A write that fails only now (a full disk
// shows at the flush or the close) is reported as "Write error" and ends the
// process with status 1, so a short file is never passed on as complete.
void finish_output(std::FILE* out, std::FILE* out_stream);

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

// Reads up to size bytes of the input into buffer and returns how many came;
// fewer than size means the end of the input. A read error is never taken
// for that end: it is reported as "Read error" and ends the process
// (status 1) after the clean-up.
size_t read_block(unsigned char* buffer, size_t size, const char* in_path, std::FILE* in,
                  std::FILE* out);

// The size of the uncompressed input open as in, which the 32-bit length
// field must be able to hold: a file of 4 GiB or more is refused and ends
// the process (status 1) before anything is written.
uint32_t uncompressed_file_size(std::FILE* in, const char* in_path, std::FILE* out);

// The compressors' opening steps: reads the header of the "FWS" file in
// into header, takes the output as *out, refuses a file the
// length field cannot hold and prints the "Uncompressed size" line. Returns
// the input's size; every failure ends the process (status 1).
uint32_t begin_compression(std::FILE* in, const char* in_path, const char* out_path,
                           std::FILE* out_stream, unsigned char* header, std::FILE** out);

// The decompressors' first step once the input is open: prints the sizes
// line from the input's size and its header's declared length, writes the
// uncompressed form's 8-byte header (the same version and declared length)
// and returns the declared length.
uint32_t start_uncompressed_output(unsigned char* header, const char* in_path, std::FILE* in,
                                   std::FILE* out);

// Writes n decompressed bytes, of which the body so far holds total_out.
// Returns false, after the message, on a short write or when the body would
// make the file longer than its length field can say: nothing past that
// limit is written, which also bounds what a decompression bomb can fill.
// The caller then ends its codec and abandons the conversion.
bool write_decompressed(const unsigned char* data, size_t n, uint64_t total_out,
                        const char* in_path, std::FILE* out);

struct tag_walk;

// Where a decoder puts the body it decodes: the output stream of a
// conversion, or the tag walker of an inspection. One decoder serves both.
struct body_sink {
    std::FILE* out = nullptr;      // a conversion's output, or null
    tag_walk* walk = nullptr;      // an inspection's walker, or null
    const char* in_path = nullptr; // the input, named in messages
    bool too_large = false;        // the body passed what the length field can say
};

// Hands n decoded bytes to the sink; total_out is the body's length with
// them. Returns false when the sink takes no more: a short write (after its
// message), or a body past the format's 4 GiB limit (for the output, after
// its message; for the walker, too_large is set and nothing is printed).
bool write_body(body_sink& sink, const unsigned char* data, size_t n, uint64_t total_out);

// On a failed decoding, hands a walker the n bytes decoded since the last
// write, so a report shows how far the body went; an output gets nothing
// more, as the conversion is abandoned.
void keep_for_walker(body_sink& sink, const unsigned char* data, size_t n, uint64_t total_out);

// Makes the sink empty again, for decoding the body once more from its
// start: the output goes back to just its 8-byte header. Returns false,
// with errno, when the output cannot be cut back.
bool restart_body(body_sink& sink);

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
// marker that it requires. memory_limit bounds the decoder's memory.
decode_result decode_lzma_body(std::FILE* in, const unsigned char* properties,
                               uint64_t memory_limit, body_sink& sink);

// The most memory an LZMA decoder may take in a conversion or inspection:
// the dictionary size comes from the file, and without a bound a few crafted
// bytes would make us allocate up to 4 GiB. Real movies use 64 MiB at most
// (the LZMA presets' largest).
constexpr uint64_t LZMA_DECODER_MEMORY_LIMIT = uint64_t(1) << 30;

// Ends the conversion over a decoding that did not finish: writes the
// message for result (a zlib or liblzma failure with stage_format or, once
// the input had ended, ended_format; a read error), unless the sink already
// wrote one, and abandons the conversion.
[[noreturn]] void fail_decoding(const decode_result& result, const char* stage_format,
                                const char* ended_format, const char* in_path, std::FILE* in,
                                std::FILE* out);

// Overwrites n bytes of out at offset, after flushing what stdio holds; a
// failure ends the process (status 1) with "Write error".
void write_at(long offset, const unsigned char* bytes, size_t n, std::FILE* in, std::FILE* out);

// Compares the decompressed body's length with the declared file length less
// its header and, when they differ, says so ("Size mismatch") and rewrites
// bytes 4 to 7 of the output with the true length.
void check_file_length(uint64_t body_length, uint32_t declared_length, const char* out_path,
                       std::FILE* in, std::FILE* out, std::FILE* out_stream);

// A null zlib message printed as a stand-in rather than handed to printf.
const char* zlib_message_or(const char* msg, const char* stand_in);
