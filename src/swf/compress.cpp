#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "swf/converter_io.h"
#include "swf/deflate_blocks.h"
#include "swf/swf.h"

// Reads of the body and writes of compressed data go through buffers of this size.
constexpr unsigned COMPRESS_CHUNK = 4096;

// Writes n bytes of compressed data; a short write ends the run.
static void write_compressed(const unsigned char* data, size_t n, std::FILE* in, std::FILE* out)
{
    if (std::fwrite(data, 1, n, out) < n) {
        std::fprintf(stderr, "Write error: %s\n", std::strerror(errno));
        abandon_conversion(in, out);
    }
}

int compress_swf(std::FILE* in, const char* in_path, const char* out_path, int level,
                 std::FILE* out_stream)
{
    unsigned char in_buffer[COMPRESS_CHUNK];
    unsigned char out_buffer[COMPRESS_CHUNK];

    std::FILE* out;
    uint32_t in_size = begin_compression(in, in_path, out_path, out_stream, in_buffer, &out);

    // The true size is known before any compressed byte exists, so the header
    // goes first and the output is never repositioned.
    in_buffer[0] = 'C';
    write_le32(in_buffer + 4, in_size);
    std::fwrite(in_buffer, 1, SWF_HEADER_SIZE, out);

    z_stream deflater = {};
    deflater.zalloc = Z_NULL;
    deflater.zfree = Z_NULL;
    deflater.opaque = Z_NULL;
    if (deflateInit2(&deflater, level, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        std::fprintf(stderr, "deflateInit: %s\n", zlib_message_or(deflater.msg, "???"));
        abandon_conversion(in, out);
    }
    deflater.avail_in = 0;
    deflater.next_out = out_buffer;
    deflater.avail_out = COMPRESS_CHUNK;
    int flush = Z_NO_FLUSH;
    int result;
    do {
        if (deflater.avail_in == 0) {
            deflater.next_in = in_buffer;
            deflater.avail_in =
                static_cast<uInt>(read_block(in_buffer, COMPRESS_CHUNK, in_path, in, out));
            // A short read is the end of the input; from then on deflate finishes.
            if (deflater.avail_in < COMPRESS_CHUNK)
                flush = Z_FINISH;
        }
        result = deflate(&deflater, flush);
        if (result != Z_OK && result != Z_STREAM_END) {
            std::fprintf(stderr, "Error while compressing: %d : %s\n", result,
                         zlib_message_or(deflater.msg, "(null)"));
            deflateEnd(&deflater);
            abandon_conversion(in, out);
        }
        if (deflater.avail_out == 0) {
            write_compressed(out_buffer, COMPRESS_CHUNK, in, out);
            deflater.next_out = out_buffer;
            deflater.avail_out = COMPRESS_CHUNK;
        }
    } while (result != Z_STREAM_END);
    size_t pending = COMPRESS_CHUNK - deflater.avail_out;
    if (pending > 0)
        write_compressed(out_buffer, pending, in, out);

    std::printf("Compressed size: %lu\n",
                static_cast<unsigned long>(uint32_t(deflater.total_out + 4)));
    if (deflateEnd(&deflater) != Z_OK) {
        std::fprintf(stderr, "deflateEnd: %s\n", zlib_message_or(deflater.msg, "???"));
        abandon_conversion(in, out);
    }
    std::fclose(in);
    finish_output(out, out_stream);
    return 0;
}

int compress_swf_in_blocks(std::FILE* in, const char* in_path, const char* out_path, int level,
                           unsigned threads, std::FILE* out_stream)
{
    unsigned char header[SWF_HEADER_SIZE];
    std::FILE* out;
    uint32_t in_size = begin_compression(in, in_path, out_path, out_stream, header, &out);
    header[0] = 'C';
    write_le32(header + 4, in_size);
    write_compressed(header, SWF_HEADER_SIZE, in, out);

    uint64_t compressed_size = 0;
    block_deflater blocks;
    block_deflate_status status =
        open_block_deflater(blocks)
            ? deflate_blocks(blocks, in, out, level, threads, &compressed_size)
            : BLOCKS_NO_MEMORY;
    // Closing frees memory only: the errno of a failed read or write stays for its message.
    int error_number = errno;
    close_block_deflater(blocks);
    errno = error_number;
    switch (status) {
    case BLOCKS_OK:
        break;
    case BLOCKS_READ_ERROR:
        std::fprintf(stderr, "Read error: %s : %s\n", std::strerror(errno), in_path);
        abandon_conversion(in, out);
    case BLOCKS_WRITE_ERROR:
        std::fprintf(stderr, "Write error: %s\n", std::strerror(errno));
        abandon_conversion(in, out);
    case BLOCKS_CHECK_FAILED:
        std::fprintf(stderr, "Error while compressing: %d : %s\n", Z_STREAM_ERROR,
                     "block check failed");
        abandon_conversion(in, out);
    case BLOCKS_NO_MEMORY:
        std::fprintf(stderr, "Error while compressing: %d : %s\n", Z_MEM_ERROR, "out of memory");
        abandon_conversion(in, out);
    }
    std::printf("Compressed size: %lu\n",
                static_cast<unsigned long>(uint32_t(compressed_size + 4)));
    std::fclose(in);
    finish_output(out, out_stream);
    return 0;
}
