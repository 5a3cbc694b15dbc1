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

// Opens in_path, reads its 8-byte header into header and checks that the
// signature is the three letters of signature. Ends the process (status 1)
// with "Header error" or wrong_kind_message, after the clean-up, otherwise.
std::FILE* open_swf_input(const char* in_path, const char* signature,
                          const char* wrong_kind_message, unsigned char* header);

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

// Reports a failed read of the input (errno as the read left it), abandons
// the conversion and ends the process with status 1: a read error is never
// taken for the end of the file.
[[noreturn]] void fail_read(const char* in_path, std::FILE* in, std::FILE* out);

// A null zlib message printed as a stand-in rather than handed to printf.
const char* zlib_message_or(const char* msg, const char* stand_in);
