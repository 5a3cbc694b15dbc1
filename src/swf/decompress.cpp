#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "swf/converter_io.h"
#include "swf/swf.h"
#include "workfile/workfile.h"

// Compressed input is read in blocks of this size.
constexpr unsigned DECOMPRESS_IN_CHUNK = 4096;
// Inflated bytes are written in blocks of this size, the last one shorter.
constexpr unsigned DECOMPRESS_OUT_CHUNK = 65536;

// Writes the inflated bytes waiting in buffer and makes it empty again. A
// short write ends the run, and so does a body that would make the file
// longer than its 32-bit length field can say: nothing past that limit is
// written, which also bounds what a decompression bomb can fill.
static void write_inflated(z_stream& inflater, unsigned char* buffer, const char* in_path,
                           std::FILE* in, std::FILE* out)
{
    if (inflater.total_out > MAX_SWF_FILE_LENGTH - SWF_HEADER_SIZE) {
        std::fprintf(stderr, "Decompressed file too large for the SWF format (4 GiB or more): %s\n",
                     in_path);
        inflateEnd(&inflater);
        abandon_conversion(in, out);
    }
    size_t n = DECOMPRESS_OUT_CHUNK - inflater.avail_out;
    if (n > 0 && std::fwrite(buffer, 1, n, out) < n) {
        std::fprintf(stderr, "Write error: %s\n", std::strerror(errno));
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

// Rewrites bytes 4 to 7 of the output with the true length. Every inflated
// byte stays where it is.
static void correct_file_length(uint32_t true_length, const char* out_path, std::FILE* in,
                                std::FILE* out, std::FILE* out_stream)
{
    unsigned char length_bytes[4];
    write_le32(length_bytes, true_length);
    if (fileno(out) == -1) {
        std::fprintf(stderr, "Error: %s : %s\n", std::strerror(EBADF),
                     out_stream != nullptr ? g_work_path : out_path);
        abandon_conversion(in, out);
    }
    // A header left with the declared length would be a corrupt file passed
    // on as a good one, so this update is checked like any other write.
    if (std::fflush(out) != 0 || std::fseek(out, 4, SEEK_SET) != 0 ||
        std::fwrite(length_bytes, 1, sizeof length_bytes, out) < sizeof length_bytes) {
        std::fprintf(stderr, "Write error: %s\n", std::strerror(errno));
        abandon_conversion(in, out);
    }
}

int decompress_swf(const char* in_path, const char* out_path, std::FILE* out_stream)
{
    unsigned char in_buffer[DECOMPRESS_IN_CHUNK];
    unsigned char out_buffer[DECOMPRESS_OUT_CHUNK];

    std::FILE* in = open_swf_input(in_path, "CWS", "Not a compressed flash file\n", in_buffer);
    std::FILE* out = take_output(out_path, out_stream, in);
    uint32_t in_size = static_cast<uint32_t>(input_file_size(in, in_path, out));
    uint32_t declared_length = read_file_length(in_buffer);
    // Both sizes leave out 4 header bytes; 32-bit arithmetic wraps as on disk.
    std::printf("Compressed size: %lu Uncompressed size: %lu\n",
                static_cast<unsigned long>(uint32_t(in_size - 4)),
                static_cast<unsigned long>(uint32_t(declared_length - 4)));

    in_buffer[0] = 'F';
    std::fwrite(in_buffer, 1, SWF_HEADER_SIZE, out);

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
                static_cast<uInt>(std::fread(in_buffer, 1, DECOMPRESS_IN_CHUNK, in));
            if (std::ferror(in)) {
                inflateEnd(&inflater);
                fail_read(in_path, in, out);
            }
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

    uint32_t inflated = static_cast<uint32_t>(inflater.total_out);
    if (inflated != uint32_t(declared_length - 8)) {
        std::printf("Size mismatch (%lu != %lu), updating header...\n",
                    static_cast<unsigned long>(inflated),
                    static_cast<unsigned long>(uint32_t(declared_length - 8)));
        correct_file_length(inflated + 8, out_path, in, out, out_stream);
    }

    if (inflateEnd(&inflater) != Z_OK) {
        std::fprintf(stderr, "inflateEnd: %s\n", zlib_message_or(inflater.msg, "???"));
        abandon_conversion(in, out);
    }
    std::fclose(in);
    finish_output(out, out_stream);
    return 0;
}
