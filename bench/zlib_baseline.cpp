// The speed limit for swfpack: raw zlib on the same bytes with the same
// parameters and no SWF logic, through 1 MiB buffers. It deflates or
// inflates everything after a file's first 8 bytes into another file.
//
//   zlib_baseline compress LEVEL IN OUT   deflate: window bits 15, memory level 9
//   zlib_baseline decompress IN OUT       inflate one zlib stream
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <zlib.h>

constexpr size_t CHUNK = 1 << 20;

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
    std::vector<unsigned char> in_buffer(CHUNK), out_buffer(CHUNK);
    z_stream stream = {};
    if (deflateInit2(&stream, level, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        fail("deflateInit2 failed");
    int flush;
    do {
        stream.avail_in = static_cast<uInt>(std::fread(in_buffer.data(), 1, CHUNK, in));
        stream.next_in = in_buffer.data();
        flush = std::feof(in) ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = out_buffer.data();
            stream.avail_out = CHUNK;
            if (deflate(&stream, flush) == Z_STREAM_ERROR)
                fail("deflate failed");
            write_all(out_buffer.data(), CHUNK - stream.avail_out, out);
        } while (stream.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&stream);
}

static void inflate_file(std::FILE* in, std::FILE* out)
{
    std::vector<unsigned char> in_buffer(CHUNK), out_buffer(CHUNK);
    z_stream stream = {};
    if (inflateInit(&stream) != Z_OK)
        fail("inflateInit failed");
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        stream.avail_in = static_cast<uInt>(std::fread(in_buffer.data(), 1, CHUNK, in));
        if (stream.avail_in == 0)
            fail("stream ended early");
        stream.next_in = in_buffer.data();
        do {
            stream.next_out = out_buffer.data();
            stream.avail_out = CHUNK;
            result = inflate(&stream, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END)
                fail("inflate failed");
            write_all(out_buffer.data(), CHUNK - stream.avail_out, out);
        } while (stream.avail_out == 0 && result != Z_STREAM_END);
    }
    inflateEnd(&stream);
}

int main(int argc, char** argv)
{
    bool compress = argc == 5 && std::strcmp(argv[1], "compress") == 0;
    bool decompress = argc == 4 && std::strcmp(argv[1], "decompress") == 0;
    if (!compress && !decompress)
        fail("usage: zlib_baseline compress LEVEL IN OUT | decompress IN OUT");
    std::FILE* in = std::fopen(argv[argc - 2], "rb");
    std::FILE* out = std::fopen(argv[argc - 1], "wb");
    if (in == nullptr || out == nullptr || std::fseek(in, 8, SEEK_SET) != 0)
        fail("cannot open the files");
    if (compress)
        deflate_file(std::atoi(argv[2]), in, out);
    else
        inflate_file(in, out);
    std::fclose(in);
    if (std::fclose(out) != 0)
        fail("write failed");
    return 0;
}
