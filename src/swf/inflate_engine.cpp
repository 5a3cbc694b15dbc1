#include "swf/inflate_engine.h"

#include <cerrno>
#include <cstdlib>
#include <libdeflate.h>

bool open_inflate_engine(inflate_engine& engine)
{
    engine = inflate_engine();
    engine.in_chunk = static_cast<unsigned char*>(std::malloc(DECOMPRESS_IN_CHUNK));
    engine.out_chunk = static_cast<unsigned char*>(std::malloc(DECOMPRESS_OUT_CHUNK));
    if (engine.in_chunk == nullptr || engine.out_chunk == nullptr ||
        inflateInit(&engine.stream) != Z_OK) {
        std::free(engine.in_chunk);
        std::free(engine.out_chunk);
        engine = inflate_engine();
        return false;
    }
    engine.ready = true;
    return true;
}

void close_inflate_engine(inflate_engine& engine)
{
    if (engine.ready)
        inflateEnd(&engine.stream);
    std::free(engine.in_chunk);
    std::free(engine.out_chunk);
    engine = inflate_engine();
}

// What a decoder returns when its engine could not be set up: zlib's
// inflateInit, the only step that can fail so, had no memory.
static decode_result setup_failure()
{
    decode_result failed;
    failed.status = DECODE_FAILED;
    failed.code = Z_MEM_ERROR;
    failed.at_setup = true;
    return failed;
}

// ---- zlib's streaming inflater

// Hands the inflated bytes waiting in the out chunk to the sink and makes
// the chunk empty again. Returns false when the sink takes no more.
static bool flush_inflated(inflate_engine& engine, body_sink& sink)
{
    z_stream& inflater = engine.stream;
    size_t n = DECOMPRESS_OUT_CHUNK - inflater.avail_out;
    inflater.next_out = engine.out_chunk;
    inflater.avail_out = DECOMPRESS_OUT_CHUNK;
    return write_body(sink, engine.out_chunk, n, inflater.total_out);
}

// Ends a decoding: what the inflater did is noted.
static decode_result end_inflate(const z_stream& inflater, decode_result result)
{
    result.body_length = inflater.total_out;
    result.data_used = inflater.total_in;
    return result;
}

// The result of a failed inflate call; what it decoded before failing,
// still in the out chunk, goes to a walker.
static decode_result inflate_failure(int code, inflate_engine& engine, bool input_ended,
                                     body_sink& sink)
{
    z_stream& inflater = engine.stream;
    keep_for_walker(sink, engine.out_chunk, DECOMPRESS_OUT_CHUNK - inflater.avail_out,
                    inflater.total_out);
    decode_result result;
    result.status = DECODE_FAILED;
    result.code = code;
    result.message = inflater.msg;
    result.input_ended = input_ended;
    return end_inflate(inflater, result);
}

// Hands the inflated bytes waiting in the out chunk to the sink, adding
// them to engine.check when zlib leaves the check value to us.
static bool flush_checked(inflate_engine& engine, body_sink& sink, bool validate)
{
    if (!validate)
        engine.check = libdeflate_adler32(engine.check, engine.out_chunk,
                                          DECOMPRESS_OUT_CHUNK - engine.stream.avail_out);
    return flush_inflated(engine, sink);
}

// zlib's streaming inflater over the stream in in. With validate false zlib
// neither computes nor compares the check value, which changes nothing
// else of what it does; engine.check gets the body's Adler-32 instead.
static decode_result stream_body(inflate_engine& engine, std::FILE* in, body_sink& sink,
                                 bool validate)
{
    engine.check = 1;
    engine.stored_check_known = false;
    decode_result stopped;
    stopped.status = DECODE_SINK_STOPPED;
    z_stream& inflater = engine.stream;
    inflateReset(&inflater);
    inflateValidate(&inflater, validate ? 1 : 0);
    inflater.next_in = Z_NULL;
    inflater.avail_in = 0;
    int result = Z_OK;

    inflater.next_out = engine.out_chunk;
    inflater.avail_out = DECOMPRESS_OUT_CHUNK;
    while (result != Z_STREAM_END && !std::feof(in)) {
        if (inflater.avail_in == 0) {
            int error = 0;
            inflater.next_in = engine.in_chunk;
            inflater.avail_in =
                static_cast<uInt>(read_some(engine.in_chunk, DECOMPRESS_IN_CHUNK, in, &error));
            if (error != 0) {
                decode_result failed;
                failed.status = DECODE_READ_ERROR;
                failed.read_error = error;
                return end_inflate(inflater, failed);
            }
            note_input_read(sink, engine.in_chunk, inflater.avail_in);
        }
        result = inflate(&inflater, Z_SYNC_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END)
            return inflate_failure(result, engine, false, sink);
        if (inflater.avail_out == 0 && !flush_checked(engine, sink, validate))
            return end_inflate(inflater, stopped);
    }
    // zlib takes the check value's four bytes last, whether it compares
    // them or not: they end what it has taken from the in chunk.
    if (result == Z_STREAM_END && inflater.next_in - engine.in_chunk >= 4) {
        const unsigned char* bytes = inflater.next_in - 4;
        engine.stored_check = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 |
                              uint32_t(bytes[2]) << 8 | bytes[3];
        engine.stored_check_known = true;
    }

    // The input has ended (or the stream has): what zlib still holds comes out
    // here, and a stream cut short fails for want of input.
    if (!flush_checked(engine, sink, validate))
        return end_inflate(inflater, stopped);
    while (result != Z_STREAM_END) {
        result = inflate(&inflater, Z_SYNC_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END)
            return inflate_failure(result, engine, true, sink);
        if (!flush_checked(engine, sink, validate))
            return end_inflate(inflater, stopped);
    }
    return end_inflate(inflater, decode_result());
}

decode_result inflate_body_with_zlib(inflate_engine& engine, std::FILE* in, body_sink& sink)
{
    if (!engine.ready)
        return setup_failure();
    return stream_body(engine, in, sink, true);
}

// ---- zlib with libdeflate's check

// The check value that ends the stream whose data began at start and took
// used bytes, read back from the input; false when it cannot be read.
static bool read_check_value(std::FILE* in, long start, uint64_t used, uint32_t* check)
{
    unsigned char bytes[4];
    int error = 0;
    if (used < 4 || std::fseek(in, start + long(used) - 4, SEEK_SET) != 0 ||
        read_some(bytes, 4, in, &error) != 4)
        return false;
    *check = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 |
             bytes[3];
    return true;
}

decode_result inflate_swf_body(inflate_engine& engine, std::FILE* in, body_sink& sink)
{
    if (!engine.ready)
        return setup_failure();
    long start = std::ftell(in);
    if (start < 0) {
        decode_result failed;
        failed.status = DECODE_READ_ERROR;
        failed.read_error = errno;
        return failed;
    }
    decode_result result = stream_body(engine, in, sink, false);
    uint32_t check = engine.stored_check;
    if (result.status != DECODE_DONE ||
        ((engine.stored_check_known || read_check_value(in, start, result.data_used, &check)) &&
         check == engine.check))
        return result;
    // A wrong check value (or one that cannot be read again): zlib decodes
    // it all again from its start and says so, as it alone would.
    std::clearerr(in);
    if (std::fseek(in, start, SEEK_SET) != 0 || !restart_body(sink)) {
        decode_result failed;
        failed.status = DECODE_READ_ERROR;
        failed.read_error = errno;
        return failed;
    }
    return inflate_body_with_zlib(engine, in, sink);
}
