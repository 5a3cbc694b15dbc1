#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "swf/converter_io.h"
#include "swf/swf.h"
#include "swf/codecs.h"
#include "swf/inflate_engine.h"

// Hands the inflated bytes waiting in buffer to the sink and makes the
// buffer empty again. Returns false when the sink takes no more.
static bool flush_inflated(z_stream& inflater, unsigned char* buffer, body_sink& sink)
{
    size_t n = DECOMPRESS_OUT_CHUNK - inflater.avail_out;
    inflater.next_out = buffer;
    inflater.avail_out = DECOMPRESS_OUT_CHUNK;
    return write_body(sink, buffer, n, inflater.total_out);
}

// Ends a decoding: the codec's state is released and what it did is noted.
static decode_result end_inflate(z_stream& inflater, decode_result result)
{
    result.body_length = inflater.total_out;
    result.data_used = inflater.total_in;
    // The state stays for the next body: inflateReset starts it again.
    return result;
}

// The result of a failed inflate call; what it decoded before failing,
// still in buffer, goes to a walker.
static decode_result inflate_failure(int code, z_stream& inflater, bool input_ended,
                                     const unsigned char* buffer, body_sink& sink)
{
    keep_for_walker(sink, buffer, DECOMPRESS_OUT_CHUNK - inflater.avail_out, inflater.total_out);
    decode_result result;
    result.status = DECODE_FAILED;
    result.code = code;
    result.message = inflater.msg;
    result.input_ended = input_ended;
    return end_inflate(inflater, result);
}

decode_result inflate_body_with_zlib(inflate_engine& engine, std::FILE* in, body_sink& sink)
{
    unsigned char in_buffer[DECOMPRESS_IN_CHUNK];
    unsigned char out_buffer[DECOMPRESS_OUT_CHUNK];
    decode_result stopped;
    stopped.status = DECODE_SINK_STOPPED;

    z_stream& inflater = engine.inflater;
    int result;
    if (engine.inflater_ready) {
        result = inflateReset(&inflater);
    } else {
        inflater = z_stream();
        inflater.zalloc = Z_NULL;
        inflater.zfree = Z_NULL;
        inflater.opaque = Z_NULL;
        inflater.next_in = Z_NULL;
        inflater.avail_in = 0;
        result = inflateInit(&inflater);
        engine.inflater_ready = result == Z_OK;
    }
    inflater.next_in = Z_NULL;
    inflater.avail_in = 0;
    if (result != Z_OK) {
        decode_result failed;
        failed.status = DECODE_FAILED;
        failed.code = result;
        failed.message = inflater.msg;
        failed.at_setup = true;
        return failed;
    }

    inflater.next_out = out_buffer;
    inflater.avail_out = DECOMPRESS_OUT_CHUNK;
    while (result != Z_STREAM_END && !std::feof(in)) {
        if (inflater.avail_in == 0) {
            int error = 0;
            inflater.next_in = in_buffer;
            inflater.avail_in =
                static_cast<uInt>(read_some(in_buffer, DECOMPRESS_IN_CHUNK, in, &error));
            if (error != 0) {
                decode_result failed;
                failed.status = DECODE_READ_ERROR;
                failed.read_error = error;
                return end_inflate(inflater, failed);
            }
        }
        result = inflate(&inflater, Z_SYNC_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END)
            return inflate_failure(result, inflater, false, out_buffer, sink);
        if (inflater.avail_out == 0 && !flush_inflated(inflater, out_buffer, sink))
            return end_inflate(inflater, stopped);
    }

    // The input has ended (or the stream has): what zlib still holds comes out
    // here, and a stream cut short fails for want of input.
    if (!flush_inflated(inflater, out_buffer, sink))
        return end_inflate(inflater, stopped);
    while (result != Z_STREAM_END) {
        result = inflate(&inflater, Z_SYNC_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END)
            return inflate_failure(result, inflater, true, out_buffer, sink);
        if (!flush_inflated(inflater, out_buffer, sink))
            return end_inflate(inflater, stopped);
    }
    return end_inflate(inflater, decode_result());
}

bool decompress_swf(conversion& c)
{
    unsigned char header[SWF_HEADER_SIZE];
    uint32_t declared_length;
    if (!read_swf_header(c, "CWS", "Not a compressed flash file\n", header) ||
        !start_uncompressed_output(c, header, &declared_length))
        return false;

    body_sink sink;
    sink.out = &c;
    decode_result result = inflate_swf_body(c.codecs->inflater, c.in, sink);
    if (result.at_setup) {
        say(c.sink, TO_STANDARD_ERROR, "inflateInit: %s\n", zlib_message_or(result.message, "???"));
        return false;
    }
    if (result.status != DECODE_DONE)
        return fail_decoding(c, result, "Error while decompressing: %d : %s\n", "Error: %d : %s\n");
    return check_file_length(c, result.body_length, declared_length) && finish_output(c);
}
