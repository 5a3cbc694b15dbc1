// libFuzzer target: any body through the block splicer at a libdeflate
// level (0 to 12, with a zlib level drawn from it for the blocks zlib also
// tries) and a thread count (1 or 2) taken from the input's first byte. One
// splicer serves every input, as one serves every file of a run. The spliced
// stream must be one zlib stream, with nothing after it, that zlib inflates
// to the body. With the first byte's three top bits set the body is the rest
// of the input repeated past the first 1 MiB block, so the join between two
// blocks falls where the fuzzed bytes put it; one input in eight, as those
// cost a megabyte each.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <zlib.h>

#include "swf/deflate_blocks.h"

// A repeated body is one full block and then fewer than this many bytes
// more (the input's length modulo this), so the second block is short.
constexpr size_t REPEATED_TAIL = 4096;

// The file each spliced stream is written to and read back from; its name
// is gone from the start, so a fuzzing run leaves nothing behind.
std::FILE* g_stream = nullptr;
// The body of the current input, and what its stream inflates to: kept
// from one input to the next so a megabyte body is not allocated each time.
std::string g_body;
std::string g_inflated;
// The splicer's buffers and codec states, kept from one input to the next.
block_deflater g_deflater;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char name[] = "/dev/shm/swfflip-fuzz-blocks-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0 || unlink(name) != 0 || (g_stream = fdopen(fd, "wb+")) == nullptr)
        std::abort();
    g_body.reserve(DEFLATE_BLOCK_SIZE + REPEATED_TAIL);
    g_inflated.reserve(DEFLATE_BLOCK_SIZE + REPEATED_TAIL);
    return 0;
}

// Inflates the one zlib stream that must fill the file out into g_inflated;
// aborts when it is not complete or has bytes after it.
static void inflate_exactly(std::FILE* out, uint64_t size)
{
    std::string stream(size, '\0');
    std::rewind(out);
    if (std::fread(&stream[0], 1, size, out) != size || std::fgetc(out) != EOF)
        std::abort();
    z_stream strm = {};
    if (inflateInit(&strm) != Z_OK)
        std::abort();
    strm.next_in = reinterpret_cast<Bytef*>(&stream[0]);
    strm.avail_in = static_cast<uInt>(stream.size());
    g_inflated.clear();
    static char chunk[1 << 16];
    int result;
    do {
        strm.next_out = reinterpret_cast<Bytef*>(chunk);
        strm.avail_out = sizeof chunk;
        result = inflate(&strm, Z_NO_FLUSH);
        g_inflated.append(chunk, sizeof chunk - strm.avail_out);
    } while (result == Z_OK);
    if (result != Z_STREAM_END || strm.avail_in != 0)
        std::abort();
    inflateEnd(&strm);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    int libdeflate_level = (data[0] & 0x0F) % 13;
    int level = 1 + libdeflate_level * 7 % 9;
    unsigned threads = (data[0] & 0x10) != 0 ? 2 : 1;
    g_body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 0xE0) == 0xE0 && size > 1) {
        size_t length = DEFLATE_BLOCK_SIZE + g_body.size() % REPEATED_TAIL;
        while (g_body.size() < length)
            g_body.append(g_body, 0, std::min(g_body.size(), length - g_body.size()));
    }

    // An empty body is read from an empty file rather than an empty
    // memory stream, which glibc may refuse.
    std::FILE* in =
        g_body.empty() ? std::fopen("/dev/null", "rb") : fmemopen(&g_body[0], g_body.size(), "rb");
    std::FILE* out = g_stream;
    std::rewind(out);
    if (in == nullptr || ftruncate(fileno(out), 0) != 0)
        std::abort();
    uint64_t compressed_size = 0;
    if (!open_block_deflater(g_deflater) ||
        deflate_blocks_at(g_deflater, in, out, level, libdeflate_level, threads,
                          &compressed_size) != BLOCKS_OK)
        std::abort();
    std::fclose(in);
    if (std::fflush(out) != 0)
        std::abort();
    inflate_exactly(out, compressed_size);
    if (g_inflated != g_body)
        std::abort();
    return 0;
}
