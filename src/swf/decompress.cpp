#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "swf/converter_io.h"
#include "swf/swf.h"
#include "workfile/workfile.h"

// Writes the inflated bytes waiting in buffer and makes it empty again; ends
// the run on a short write or a body past the format's limit.
static void write_inflated(z_stream& inflater, unsigned char* buffer, const char* in_path,
                           std::FILE* in, std::FILE* out)
{
    size_t n = DECOMPRESS_OUT_CHUNK - inflater.avail_out;
    if (!write_decompressed(buffer, n, inflater.total_out, in_path, out)) {
        inflateEnd(&inflater);
        abandon_conversion(in, out);
    }
    inflater.next_out = buffer;
    inflater.avail_out = DECOMPRESS_OUT_CHUNK;
}

// Ends the run on an inflate failure; stage_format names the stage.
[[noreturn]] static void fail_inflate(const char* stage_format, int result, z_stream& inflater,
                                      std::FILE* in, std::FILE* out)
{
    std::fprintf(stderr, stage_format, result, zlib_message_or(inflater.msg, "(null)"));
    inflateEnd(&inflater);
    abandon_conversion(in, out);
}

int decompress_swf(std::FILE* in, const char* in_path, const char* out_path, std::FILE* out_stream)
{
    unsigned char in_buffer[DECOMPRESS_IN_CHUNK];
    unsigned char out_buffer[DECOMPRESS_OUT_CHUNK];

    read_swf_header(in, "CWS", "Not a compressed flash file\n", in_buffer);
    std::FILE* out = take_output(out_path, out_stream, in);
    uint32_t declared_length = start_uncompressed_output(in_buffer, in_path, in, out);

    z_stream inflater = {};
    inflater.zalloc = Z_NULL;
    inflater.zfree = Z_NULL;
    inflater.opaque = Z_NULL;
    inflater.next_in = Z_NULL;
    inflater.avail_in = 0;
    if (inflateInit(&inflater) != Z_OK) {
        std::fprintf(stderr, "inflateInit: %s\n", zlib_message_or(inflater.msg, "???"));
        abandon_conversion(in, out);
    }

    inflater.next_out = out_buffer;
    inflater.avail_out = DECOMPRESS_OUT_CHUNK;
    int result = Z_OK;
    while (result != Z_STREAM_END && !std::feof(in)) {
        if (inflater.avail_in == 0) {
            inflater.next_in = in_buffer;
            inflater.avail_in =
                static_cast<uInt>(read_block(in_buffer, DECOMPRESS_IN_CHUNK, in_path, in, out));
        }
        result = inflate(&inflater, Z_SYNC_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END)
            fail_inflate("Error while decompressing: %d : %s\n", result, inflater, in, out);
        if (inflater.avail_out == 0)
            write_inflated(inflater, out_buffer, in_path, in, out);
    }

    // The input has ended (or the stream has): what zlib still holds comes out
    // here, and a stream cut short fails for want of input.
    write_inflated(inflater, out_buffer, in_path, in, out);
    while (result != Z_STREAM_END) {
        result = inflate(&inflater, Z_SYNC_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END)
            fail_inflate("Error: %d : %s\n", result, inflater, in, out);
        write_inflated(inflater, out_buffer, in_path, in, out);
    }

    check_file_length(inflater.total_out, declared_length, out_path, in, out, out_stream);

    if (inflateEnd(&inflater) != Z_OK) {
        std::fprintf(stderr, "inflateEnd: %s\n", zlib_message_or(inflater.msg, "???"));
        abandon_conversion(in, out);
    }
    std::fclose(in);
    finish_output(out, out_stream);
    return 0;
}
