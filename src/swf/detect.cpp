#include "swf/swf.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

// The signatures of each family's forms, by family and then kind.
static const char* const SIGNATURES[2][3] = {
    {"FWS", "CWS", "ZWS"},   // FAMILY_FLASH
    {"GFX", "CFX", nullptr}, // FAMILY_SCALEFORM: no LZMA form
};

const char* swf_signature(swf_family family, swf_kind kind)
{
    if (kind != SWF_UNCOMPRESSED && kind != SWF_COMPRESSED && kind != SWF_LZMA)
        return nullptr;
    return SIGNATURES[family][kind - SWF_UNCOMPRESSED];
}

swf_kind signature_kind(const unsigned char* header, swf_family* family)
{
    for (swf_family each : {FAMILY_FLASH, FAMILY_SCALEFORM})
        for (swf_kind kind : {SWF_UNCOMPRESSED, SWF_COMPRESSED, SWF_LZMA}) {
            const char* signature = swf_signature(each, kind);
            if (signature != nullptr && std::memcmp(header, signature, 3) == 0) {
                if (family != nullptr)
                    *family = each;
                return kind;
            }
        }
    if (family != nullptr)
        *family = FAMILY_FLASH;
    return SWF_OTHER;
}

bool begins_as_movie(const unsigned char* start, size_t size)
{
    return size >= 3 && signature_kind(start, nullptr) != SWF_OTHER;
}

bool file_begins_as_movie(int fd)
{
    unsigned char start[3];
    ssize_t got;
    do
        got = pread(fd, start, sizeof start, 0);
    while (got < 0 && errno == EINTR);
    return got < 0 || begins_as_movie(start, static_cast<size_t>(got));
}

bool detect_swf_kind(std::FILE* in, swf_kind* kind, swf_family* family, const message_sink& sink)
{
    unsigned char header[SWF_HEADER_SIZE];
    // Read beside the stream, which the converter then reads from the start
    // with nothing read twice.
    int fd = fileno(in);
    if (fd < 0 || pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        say(sink, TO_STANDARD_ERROR, "Header error\n");
        return false;
    }
    *kind = signature_kind(header, family);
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
            c.fault = FAULT_READ;
            return false;
        }
        if (got > 0 && std::fwrite(buffer, 1, got, c.out) < got) {
            say(c.sink, TO_STANDARD_ERROR, "Write error: %s : %s\n", std::strerror(errno),
                c.work_path);
            c.fault = FAULT_WRITE;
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
        c.fault = FAULT_WRITE;
        return false;
    }
    c.out = nullptr;
    if (std::fclose(out) != 0) {
        say(c.sink, TO_STANDARD_ERROR, "Write error: %s : %s\n", std::strerror(errno),
            c.work_path);
        c.fault = FAULT_WRITE;
        return false;
    }
    return true;
}
