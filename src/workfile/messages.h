// Where a conversion's lines go: nothing below the command line writes to a
// stream of the process. A conversion hands each line it has to say, with
// the stream it belongs on, to the sink its caller gave it, at the moment it
// would have printed it; the caller prints it at once (one file) or keeps it
// for its place among the lines of many files.
#pragma once

#include <cstddef>
#include <cstdint>

enum message_stream { TO_STANDARD_OUTPUT, TO_STANDARD_ERROR };

struct message_sink {
    // Takes size bytes of text (one or more whole lines) for stream.
    void (*take_text)(void* owner, message_stream stream, const char* text, size_t size) = nullptr;
    // Takes the bytes read from the input and written to the result since
    // the last call, as they go; may be null.
    void (*take_bytes)(void* owner, uint64_t read, uint64_t written) = nullptr;
    void* owner = nullptr;
};

// Formats as printf does and hands the text to the sink.
void say(const message_sink& sink, message_stream stream, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Hands bytes read and written to the sink's counter, if it has one.
inline void count_bytes(const message_sink& sink, uint64_t read, uint64_t written)
{
    if (sink.take_bytes != nullptr)
        sink.take_bytes(sink.owner, read, written);
}
