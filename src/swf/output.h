// Failure and finishing steps shared by the two converters.
#pragma once

#include <cstdio>

// Closes the input, abandons the work file (closing out, the output stream,
// exactly once) and ends the process with status 1. The caller has already
// written its message.
[[noreturn]] void abandon_conversion(std::FILE* in, std::FILE* out);

// Flushes and closes out, the finished output. out_stream is the stream the
// converter was given, or null. A write that fails only now (a full disk
// shows at the flush or the close) is reported as "Write error" and ends the
// process with status 1, so a short file is never passed on as complete.
void finish_output(std::FILE* out, std::FILE* out_stream);

// A null zlib message printed as a stand-in rather than handed to printf.
const char* zlib_message_or(const char* msg, const char* stand_in);
