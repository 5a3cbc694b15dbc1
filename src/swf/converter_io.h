// The steps the two converters share: opening the input and checking its
// header, taking the output, the input's size, and finishing or abandoning.
#pragma once

#include <cstdint>
#include <cstdio>

// Largest file the format's 32-bit length field can describe.
constexpr uint64_t MAX_SWF_FILE_LENGTH = 0xFFFFFFFFu;

// Opens in_path for reading with a 128 KiB buffer, without waiting on a FIFO
// that has no writer. Returns null with errno set when it cannot be opened;
// ends the process (status 1) with "Not a regular file" when it is neither a
// regular file nor a folder (whose header read fails as usual).
std::FILE* open_input(const char* in_path);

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
