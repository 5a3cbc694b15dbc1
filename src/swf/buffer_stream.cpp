/*
 * Turns memory into stdio streams by giving fopencookie read, write and seek callbacks whose
 * cookie is the caller's own struct. The callbacks keep the stream's place in that struct, so it
 * must stay at its address until the stream is closed. Output keeps position <= size <= capacity,
 * which the write and seek callbacks rely on for their bounds.
 */
#include "swf/buffer_stream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

namespace {

ssize_t write_memory(void* cookie, const char* data, size_t n)
{
    buffer_output& out = *static_cast<buffer_output*>(cookie);
    if (n > out.capacity - out.position) {
        size_t need = out.position + n;
        // A sum below position means size_t wrapped. Both cases set full, whereas a failed realloc
        // leaves it false, so a caller can tell the two failures apart.
        if (need < out.position || !out.grows) {
            out.full = true;
            errno = ENOSPC;
            return -1;
        }
        // Doubling keeps a growing result to a few copies in all.
        size_t capacity = out.capacity < 65536 ? 65536 : out.capacity;
        // With 65536 bytes held and full, a write of 65536 more needs 131072, so one doubling is
        // enough.
        while (capacity < need)
            capacity *= 2;
        void* grown = std::realloc(out.data, capacity);
        // A failed realloc leaves the old block allocated and out.data pointing at it, so
        // release_buffer_output can still free it.
        if (grown == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        out.data = static_cast<unsigned char*>(grown);
        out.capacity = capacity;
    }
    std::memcpy(out.data + out.position, data, n);
    out.position += n;
    // Rewriting earlier bytes after a seek back leaves size alone; only a write past the end
    // extends the result.
    if (out.position > out.size)
        out.size = out.position;
    return static_cast<ssize_t>(n);
}

int seek_memory(size_t limit, size_t* position, off64_t* offset, int whence)
{
    off64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<off64_t>(*position)
                                        : static_cast<off64_t>(limit);
    off64_t target = base + *offset;
    // The end itself is allowed, nothing beyond it: with limit 100, SEEK_END and -8 gives 92,
    // while +1 is refused and leaves position unchanged.
    if (target < 0 || static_cast<uint64_t>(target) > limit) {
        errno = EINVAL;
        return -1;
    }
    *position = static_cast<size_t>(target);
    *offset = target;
    return 0;
}

int seek_output(void* cookie, off64_t* offset, int whence)
{
    buffer_output& out = *static_cast<buffer_output*>(cookie);
    return seek_memory(out.size, &out.position, offset, whence);
}

ssize_t read_memory(void* cookie, char* data, size_t n)
{
    buffer_input& in = *static_cast<buffer_input*>(cookie);
    size_t left = in.size - in.position;
    // At the end n becomes 0, which stdio takes as end of file.
    if (n > left)
        n = left;
    std::memcpy(data, in.data + in.position, n);
    in.position += n;
    return static_cast<ssize_t>(n);
}

int seek_input(void* cookie, off64_t* offset, int whence)
{
    buffer_input& in = *static_cast<buffer_input*>(cookie);
    return seek_memory(in.size, &in.position, offset, whence);
}

// Unbuffered: stdio hands each write straight to the function above, so
// the bytes are copied once, into their place.
std::FILE* unbuffered(std::FILE* stream)
{
    if (stream != nullptr)
        std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

} // namespace

std::FILE* open_buffer_output(buffer_output& out)
{
    // data and capacity stay, so a grown buffer serves the next result too.
    out.size = 0;
    out.position = 0;
    out.full = false;
    cookie_io_functions_t functions = {};
    functions.write = write_memory;
    functions.seek = seek_output;
    return unbuffered(fopencookie(&out, "wb", functions));
}

void cut_buffer_output(buffer_output& out, size_t size)
{
    if (size < out.size)
        out.size = size;
    out.position = out.size;
}

void release_buffer_output(buffer_output& out)
{
    if (out.grows)
        std::free(out.data);
    // The reset also clears grows and data, so a second release frees nothing.
    out = buffer_output();
}

std::FILE* open_buffer_input(buffer_input& in, char* buffer, size_t size)
{
    in.position = 0;
    cookie_io_functions_t functions = {};
    functions.read = read_memory;
    functions.seek = seek_input;
    std::FILE* stream = fopencookie(&in, "rb", functions);
    if (stream != nullptr)
        std::setvbuf(stream, buffer, _IOFBF, size);
    return stream;
}
