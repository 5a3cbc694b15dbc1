// Streams over memory for the converters, which read and write stdio
// streams: a movie held by a caller is read in place, and a result goes
// straight into the caller's buffer (or one that grows), with no file
// between. The output is unbuffered: the decoders' 64 KiB writes go
// straight into place, one copy each, as a write on a descriptor is. The
// input has the caller's stdio buffer: stdio reads a cookie stream without
// one a byte at a time, and with one it costs the two copies a file read
// through stdio costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A result being written into memory.
struct buffer_output {
    unsigned char* data = nullptr; // the caller's buffer, or the grown one
    size_t capacity = 0;           // bytes data can hold
    bool grows = false;            // data is ours (malloc) and grows as needed
    size_t size = 0;               // bytes of the result so far
    size_t position = 0;           // where the next write goes
    bool full = false;             // a write found the fixed buffer too small
};

// Opens a stream writing into out from its start (out.size back to 0).
// Returns null, with errno, when the stream cannot be made.
std::FILE* open_buffer_output(buffer_output& out);

// Cuts the result back to size bytes (no more than it has) and writes on
// from there. The stream must be flushed first.
void cut_buffer_output(buffer_output& out, size_t size);

// Gives back a grown buffer; a caller's is left alone.
void release_buffer_output(buffer_output& out);

// A movie being read from memory.
struct buffer_input {
    const unsigned char* data = nullptr;
    size_t size = 0;
    size_t position = 0;
};

// Opens a stream reading in from its start, with buffer (size bytes) as
// its stdio buffer. Returns null, with errno, when the stream cannot be made.
std::FILE* open_buffer_input(buffer_input& in, char* buffer, size_t size);
