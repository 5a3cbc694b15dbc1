/*
 * Compresses an uncompressed movie into the zlib form, either as a single deflate stream run here
 * or by handing the body to the block splicer. Both ways begin with begin_compression, write the
 * 8-byte header before any compressed data, and end in finish_output, which closes the work
 * stream. The codec states belong to the worker and are reached through c.codecs, so an early
 * return leaves them in place for the next file or for close_codec_states.
 */
#include <cerrno>
#include <cstring>
#include <zlib.h>

#include "swf/codecs.h"
#include "swf/converter_io.h"
#include "swf/deflate_blocks.h"
#include "swf/swf.h"

// Reads of the body and writes of compressed data go through buffers of this size.
constexpr unsigned COMPRESS_CHUNK = 4096;

// Makes the worker's deflater ready for a new stream at level and c's
// memory level: set up at its first use, reset (and its level changed,
// before any input) after; set up again for another memory level, which
// zlib cannot change on a stream.
static bool ready_deflater(conversion& c, int level)
{
    codec_states& codecs = *c.codecs;
    z_stream& deflater = codecs.deflater;
    if (codecs.deflater_ready && codecs.deflater_mem_level != c.mem_level) {
        deflateEnd(&deflater);
        codecs.deflater_ready = false;
    }
    if (codecs.deflater_ready) {
        // deflateReset keeps the level, so deflateParams is needed only when the level differs.
        if (deflateReset(&deflater) == Z_OK &&
            (codecs.deflater_level == level ||
             deflateParams(&deflater, level, Z_DEFAULT_STRATEGY) == Z_OK)) {
            codecs.deflater_level = level;
            return true;
        }
        // A stream that could not be reset is released, and control falls through to a fresh setup
        // instead of failing the conversion.
        deflateEnd(&deflater);
        codecs.deflater_ready = false;
    }
    deflater = z_stream();
    deflater.zalloc = Z_NULL;
    deflater.zfree = Z_NULL;
    deflater.opaque = Z_NULL;
    // 15 window bits give a 32 KiB window and the zlib wrapper around the deflate data.
    if (deflateInit2(&deflater, level, Z_DEFLATED, 15, c.mem_level, Z_DEFAULT_STRATEGY) != Z_OK) {
        say(c.sink, TO_STANDARD_ERROR, "deflateInit: %s\n", zlib_message_or(deflater.msg, "???"));
        c.fault = FAULT_CODEC;
        return false;
    }
    // Set only after deflateInit2 succeeds, since this flag decides whether deflateEnd is called
    // later.
    codecs.deflater_ready = true;
    codecs.deflater_mem_level = c.mem_level;
    codecs.deflater_level = level;
    return true;
}

bool compress_swf(conversion& c, int level)
{
    unsigned char in_buffer[COMPRESS_CHUNK];
    unsigned char out_buffer[COMPRESS_CHUNK];

    uint32_t in_size;
    if (!begin_compression(c, in_buffer, &in_size))
        return false;

    // The true size is known before any compressed byte exists, so the header
    // goes first and the output is never repositioned.
    std::memcpy(in_buffer, swf_signature(c.family, SWF_COMPRESSED), 3);
    // The length comes from the input's measured size, not from its own length field; the version
    // in byte 3 stays as read.
    write_le32(in_buffer + 4, in_size);
    std::fwrite(in_buffer, 1, SWF_HEADER_SIZE, c.out);

    if (!ready_deflater(c, level))
        return false;
    z_stream& deflater = c.codecs->deflater;
    // No input yet, so the first pass through the loop reads a block.
    deflater.avail_in = 0;
    deflater.next_out = out_buffer;
    deflater.avail_out = COMPRESS_CHUNK;
    int flush = Z_NO_FLUSH;
    int result;
    do {
        // Refilled only once deflate has taken everything, because in_buffer is overwritten by the
        // read. A body of 8192 bytes gives two full blocks and then a read of 0, and it is that
        // empty read that switches to Z_FINISH.
        if (deflater.avail_in == 0) {
            size_t got;
            if (!read_block(c, in_buffer, COMPRESS_CHUNK, &got))
                return false;
            deflater.next_in = in_buffer;
            deflater.avail_in = static_cast<uInt>(got);
            // A short read is the end of the input; from then on deflate finishes.
            if (deflater.avail_in < COMPRESS_CHUNK)
                flush = Z_FINISH;
        }
        result = deflate(&deflater, flush);
        if (result != Z_OK && result != Z_STREAM_END) {
            say(c.sink, TO_STANDARD_ERROR, "Error while compressing: %d : %s\n", result,
                zlib_message_or(deflater.msg, "(null)"));
            c.fault = FAULT_CODEC;
            return false;
        }
        // Emptying a full buffer here means each deflate call starts with room for output.
        if (deflater.avail_out == 0) {
            if (!write_result(c, out_buffer, COMPRESS_CHUNK))
                return false;
            deflater.next_out = out_buffer;
            deflater.avail_out = COMPRESS_CHUNK;
        }
    } while (result != Z_STREAM_END);
    // The last buffer is usually part full: avail_out of 3096 leaves 1000 bytes to write.
    size_t pending = COMPRESS_CHUNK - deflater.avail_out;
    if (pending > 0 && !write_result(c, out_buffer, pending))
        return false;

    // total_out lacks the 8 header bytes and the printed size leaves out 4 of them: 1000
    // compressed bytes make a file of 1008 and print 1004.
    say(c.sink, TO_STANDARD_OUTPUT, "Compressed size: %lu\n",
        static_cast<unsigned long>(uint32_t(deflater.total_out + 4)));
    return finish_output(c);
}

bool compress_swf_in_blocks(conversion& c, int level, unsigned threads)
{
    unsigned char header[SWF_HEADER_SIZE];
    uint32_t in_size;
    if (!begin_compression(c, header, &in_size))
        return false;
    std::memcpy(header, swf_signature(c.family, SWF_COMPRESSED), 3);
    write_le32(header + 4, in_size);
    if (!write_result(c, header, SWF_HEADER_SIZE))
        return false;

    uint64_t compressed_size = 0;
    // A splicer that was never opened is not called; it is reported like an allocation failure.
    block_deflate_status status =
        c.codecs->blocks_ready
            ? deflate_blocks(c.codecs->blocks, c.in, c.out, level, threads, &compressed_size)
            : BLOCKS_NO_MEMORY;
    switch (status) {
    case BLOCKS_OK:
        break;
    case BLOCKS_READ_ERROR:
        say(c.sink, TO_STANDARD_ERROR, "Read error: %s : %s\n", std::strerror(errno), c.in_path);
        c.fault = FAULT_READ;
        return false;
    case BLOCKS_WRITE_ERROR:
        say(c.sink, TO_STANDARD_ERROR, "Write error: %s\n", std::strerror(errno));
        c.fault = FAULT_WRITE;
        return false;
    // The splicer returns its own status, so this case and the next supply a zlib code to keep the
    // message in the form compress_swf uses.
    case BLOCKS_CHECK_FAILED:
        say(c.sink, TO_STANDARD_ERROR, "Error while compressing: %d : %s\n", Z_STREAM_ERROR,
            "block check failed");
        c.fault = FAULT_CODEC;
        return false;
    case BLOCKS_NO_MEMORY:
        say(c.sink, TO_STANDARD_ERROR, "Error while compressing: %d : %s\n", Z_MEM_ERROR,
            "out of memory");
        c.fault = FAULT_CODEC;
        return false;
    }
    // deflate_blocks is given the streams themselves, so its bytes are counted here; the 8 header
    // bytes were counted when read and written. The test keeps an in_size of 0 from wrapping to
    // 4294967288.
    count_conversion_bytes(c, in_size > SWF_HEADER_SIZE ? in_size - SWF_HEADER_SIZE : 0,
                compressed_size);
    say(c.sink, TO_STANDARD_OUTPUT, "Compressed size: %lu\n",
        static_cast<unsigned long>(uint32_t(compressed_size + 4)));
    return finish_output(c);
}
