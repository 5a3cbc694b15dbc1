// The header's byte helpers, kept apart from detection and the codecs so
// that every room of src/swf can use them without calling into the others.
#include "swf/swf.h"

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
