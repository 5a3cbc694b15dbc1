// The speed limit for swfflip: raw zlib on the same bytes with the same
// parameters and no SWF logic, through 1 MiB buffers. It deflates or
// inflates everything after a file's first 8 bytes into another file.
//
//   zlib_baseline compress LEVEL IN OUT [READ WRITE]   window bits 15, memory level 9
//   zlib_baseline decompress IN OUT [READ WRITE]       one zlib stream
//
// READ and WRITE, when given, replace the 1 MiB chunks: with swfflip's own
// sizes they show what the chunking alone costs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <zlib.h>

// Bytes handed to zlib per call, and taken from it per call.
size_t g_read_chunk = 1 << 20;
size_t g_write_chunk = 1 << 20;

[[noreturn]] static void fail(const char* what)
{
    std::fprintf(stderr, "zlib_baseline: %s\n", what);
    std::exit(1);
}

static void write_all(const unsigned char* data, size_t n, std::FILE* out)
{
    if (n > 0 && std::fwrite(data, 1, n, out) != n)
        fail("write failed");
}

static void deflate_file(int level, std::FILE* in, std::FILE* out)
{
    std::vector<unsigned char> in_buffer(g_read_chunk), out_buffer(g_write_chunk);
    z_stream stream = {};
    if (deflateInit2(&stream, level, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        fail("deflateInit2 failed");
    int flush;
    do {
        stream.avail_in = static_cast<uInt>(std::fread(in_buffer.data(), 1, g_read_chunk, in));
        stream.next_in = in_buffer.data();
        flush = std::feof(in) ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = out_buffer.data();
            stream.avail_out = static_cast<uInt>(g_write_chunk);
            if (deflate(&stream, flush) == Z_STREAM_ERROR)
                fail("deflate failed");
            write_all(out_buffer.data(), g_write_chunk - stream.avail_out, out);
        } while (stream.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&stream);
}

static void inflate_file(std::FILE* in, std::FILE* out)
{
    std::vector<unsigned char> in_buffer(g_read_chunk), out_buffer(g_write_chunk);
    z_stream stream = {};
    if (inflateInit(&stream) != Z_OK)
        fail("inflateInit failed");
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        stream.avail_in = static_cast<uInt>(std::fread(in_buffer.data(), 1, g_read_chunk, in));
        if (stream.avail_in == 0)
            fail("stream ended early");
        stream.next_in = in_buffer.data();
        do {
            stream.next_out = out_buffer.data();
            stream.avail_out = static_cast<uInt>(g_write_chunk);
            result = inflate(&stream, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END)
                fail("inflate failed");
            write_all(out_buffer.data(), g_write_chunk - stream.avail_out, out);
        } while (stream.avail_out == 0 && result != Z_STREAM_END);
    }
    inflateEnd(&stream);
}

int main(int argc, char** argv)
{
    bool compress = std::strcmp(argv[argc > 1 ? 1 : 0], "compress") == 0;
    int names = compress ? 3 : 2; // [LEVEL] IN OUT
    bool chunked = argc == names + 4;
    if ((argc != names + 2 && !chunked) ||
        (!compress && std::strcmp(argv[1], "decompress") != 0))
        fail("usage: zlib_baseline compress LEVEL IN OUT [READ WRITE] | "
             "decompress IN OUT [READ WRITE]");
    if (chunked) {
        g_read_chunk = std::strtoul(argv[argc - 2], nullptr, 10);
        g_write_chunk = std::strtoul(argv[argc - 1], nullptr, 10);
        if (g_read_chunk == 0 || g_write_chunk == 0)
            fail("chunk sizes must be positive");
    }
    const char* in_path = argv[names];
    const char* out_path = argv[names + 1];
    std::FILE* in = std::fopen(in_path, "rb");
    std::FILE* out = std::fopen(out_path, "wb");
    if (in == nullptr || out == nullptr)
        fail("cannot open the files");
    // The same stdio buffers as swfflip; 1 MiB reads and writes pass them by.
    std::setvbuf(in, nullptr, _IOFBF, 128 * 1024);
    std::setvbuf(out, nullptr, _IOFBF, 128 * 1024);
    if (std::fseek(in, 8, SEEK_SET) != 0)
        fail("cannot skip the header");
    if (compress)
        deflate_file(std::atoi(argv[2]), in, out);
    else
        inflate_file(in, out);
    std::fclose(in);
    if (std::fclose(out) != 0)
        fail("write failed");
    return 0;
}
