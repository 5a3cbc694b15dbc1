// libFuzzer target: any body through the block splicer at a level (0 to 12)
// and a thread count (1 or 2) taken from the input's first byte. The spliced
// stream must be one zlib stream, with nothing after it, that zlib inflates
// to the body. With the first byte's top bit set the body is the rest of the
// input repeated past the first 1 MiB block, so the join between two blocks
// falls where the fuzzed bytes put it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <zlib.h>

#include "swf/deflate_blocks.h"

// A repeated body is one full block and then fewer than this many bytes
// more (the input's length modulo this), so the second block is short.
constexpr size_t REPEATED_TAIL = 4096;

// The one zlib stream at the start of stream inflated; aborts when it is
// not complete or has bytes after it.
static std::string inflate_exactly(const std::string& stream)
{
    z_stream strm = {};
    if (inflateInit(&strm) != Z_OK)
        std::abort();
    strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    strm.avail_in = static_cast<uInt>(stream.size());
    std::string out;
    static char chunk[1 << 16];
    int result;
    do {
        strm.next_out = reinterpret_cast<Bytef*>(chunk);
        strm.avail_out = sizeof chunk;
        result = inflate(&strm, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - strm.avail_out);
    } while (result == Z_OK);
    if (result != Z_STREAM_END || strm.avail_in != 0)
        std::abort();
    inflateEnd(&strm);
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    int level = (data[0] & 0x0F) % 13;
    unsigned threads = (data[0] & 0x40) != 0 ? 2 : 1;
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 0x80) != 0 && !body.empty()) {
        std::string repeated;
        while (repeated.size() < DEFLATE_BLOCK_SIZE + REPEATED_TAIL)
            repeated += body;
        repeated.resize(DEFLATE_BLOCK_SIZE + body.size() % REPEATED_TAIL);
        body = repeated;
    }

    // An empty body is read from an empty file rather than an empty
    // memory stream, which glibc may refuse.
    std::FILE* in = body.empty() ? std::fopen("/dev/null", "rb")
                                 : fmemopen(&body[0], body.size(), "rb");
    char* stream_bytes = nullptr;
    size_t stream_size = 0;
    std::FILE* out = open_memstream(&stream_bytes, &stream_size);
    if (in == nullptr || out == nullptr)
        std::abort();
    uint64_t compressed_size = 0;
    if (deflate_blocks(in, out, level, threads, &compressed_size) != BLOCKS_OK)
        std::abort();
    std::fclose(in);
    if (std::fclose(out) != 0)
        std::abort();
    std::string stream(stream_bytes, stream_size);
    std::free(stream_bytes);
    if (compressed_size != stream.size() || inflate_exactly(stream) != body)
        std::abort();
    return 0;
}
