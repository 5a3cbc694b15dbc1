#include "swf/swf.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

bool detect_swf_kind(std::FILE* in, swf_kind* kind, const message_sink& sink)
{
    unsigned char header[SWF_HEADER_SIZE];
    // Read beside the stream, which the converter then reads from the start
    // with nothing read twice.
    int fd = fileno(in);
    if (fd < 0 || pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        say(sink, TO_STANDARD_ERROR, "Header error\n");
        return false;
    }
    if (std::memcmp(header, "CWS", 3) == 0)
        *kind = SWF_COMPRESSED;
    else if (std::memcmp(header, "FWS", 3) == 0)
        *kind = SWF_UNCOMPRESSED;
    else if (std::memcmp(header, "ZWS", 3) == 0)
        *kind = SWF_LZMA;
    else
        *kind = SWF_OTHER;
    return true;
}

bool copy_swf(conversion& c)
{
    unsigned char buffer[4096];
    for (;;) {
        size_t got = std::fread(buffer, 1, sizeof buffer, c.in);
        // A short read is the end of the input only when it is no error.
        if (std::ferror(c.in)) {
            say(c.sink, TO_STANDARD_ERROR, "Read error: %s : %s : %d\n", std::strerror(errno),
                c.in_path, static_cast<int>(got));
            return false;
        }
        if (got > 0 && std::fwrite(buffer, 1, got, c.out) < got) {
            say(c.sink, TO_STANDARD_ERROR, "Write error: %s : %s\n", std::strerror(errno),
                c.work_path);
            return false;
        }
        count_conversion_bytes(c, got, got);
        if (std::feof(c.in))
            break;
    }
    // stdio still holds the tail of the copy: a full disk shows only here,
    // and a short copy must not be moved onto the output as if complete.
    std::FILE* out = c.out;
    if (std::fflush(out) != 0) {
        say(c.sink, TO_STANDARD_ERROR, "Write error: %s : %s\n", std::strerror(errno),
            c.work_path);
        return false;
    }
    c.out = nullptr;
    if (std::fclose(out) != 0) {
        say(c.sink, TO_STANDARD_ERROR, "Write error: %s : %s\n", std::strerror(errno),
            c.work_path);
        return false;
    }
    return true;
}
