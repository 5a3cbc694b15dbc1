#include "swf/swf.h"

#include "swf/converter_io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

uint32_t read_file_length(const unsigned char* header)
{
    return static_cast<uint32_t>(header[4]) | static_cast<uint32_t>(header[5]) << 8 |
           static_cast<uint32_t>(header[6]) << 16 | static_cast<uint32_t>(header[7]) << 24;
}

void write_le32(unsigned char* bytes, uint32_t length)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<unsigned char>(length >> (8 * i));
}

std::FILE* open_swf_file(const char* path)
{
    return open_swf_file_at(AT_FDCWD, path, path);
}

std::FILE* open_swf_file_at(int dir_fd, const char* name, const char* path)
{
    bool special;
    std::FILE* in = open_input_at(dir_fd, name, &special);
    if (special) {
        std::fprintf(stderr, "Not a regular file: %s\n", path);
        std::exit(1);
    }
    if (in == nullptr) {
        // The exit handler removes the work file; nothing else is open yet.
        std::fprintf(stderr, "Error while opening: %s : %s\n", std::strerror(errno), path);
        std::exit(1);
    }
    return in;
}

swf_kind detect_swf_kind(std::FILE* in)
{
    unsigned char header[SWF_HEADER_SIZE];
    if (std::fread(header, 1, sizeof header, in) < sizeof header) {
        std::fputs("Header error\n", stderr);
        std::fclose(in);
        std::exit(1);
    }
    // The converter reads the header again, through the same descriptor.
    if (std::fseek(in, 0, SEEK_SET) != 0) {
        std::fputs("Header error\n", stderr);
        std::fclose(in);
        std::exit(1);
    }
    if (std::memcmp(header, "CWS", 3) == 0)
        return SWF_COMPRESSED;
    if (std::memcmp(header, "FWS", 3) == 0)
        return SWF_UNCOMPRESSED;
    if (std::memcmp(header, "ZWS", 3) == 0)
        return SWF_LZMA;
    return SWF_OTHER;
}
