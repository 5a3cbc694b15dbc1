#include "swf/inflate_engine.h"

#include <cerrno>
#include <cstdlib>
#include <libdeflate.h>

// The first output buffer when the header says nothing useful: this many
// times the compressed size, as a body seldom inflates more.
constexpr size_t GUESSED_RATIO = 4;

// The whole-body buffers start at least this large.
constexpr size_t SMALLEST_WHOLE_BUFFER = 4096;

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
    std::free(engine.whole_in);
    std::free(engine.whole_out);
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

decode_result inflate_body_with_zlib(inflate_engine& engine, std::FILE* in, body_sink& sink)
{
    if (!engine.ready)
        return setup_failure();
    decode_result stopped;
    stopped.status = DECODE_SINK_STOPPED;
    z_stream& inflater = engine.stream;
    // The fast path may have left the check value off; it is on here.
    inflateReset(&inflater);
    inflateValidate(&inflater, 1);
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
        }
        result = inflate(&inflater, Z_SYNC_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END)
            return inflate_failure(result, engine, false, sink);
        if (inflater.avail_out == 0 && !flush_inflated(engine, sink))
            return end_inflate(inflater, stopped);
    }

    // The input has ended (or the stream has): what zlib still holds comes out
    // here, and a stream cut short fails for want of input.
    if (!flush_inflated(engine, sink))
        return end_inflate(inflater, stopped);
    while (result != Z_STREAM_END) {
        result = inflate(&inflater, Z_SYNC_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END)
            return inflate_failure(result, engine, true, sink);
        if (!flush_inflated(engine, sink))
            return end_inflate(inflater, stopped);
    }
    return end_inflate(inflater, decode_result());
}

// ---- The whole body in one call

// Makes *buffer (of *size bytes) hold at least wanted bytes, keeping what it
// holds. Returns false, leaving it as it was, when memory cannot be had.
static bool make_room(unsigned char** buffer, size_t* size, size_t wanted)
{
    if (*size >= wanted)
        return true;
    void* grown = std::realloc(*buffer, wanted);
    if (grown == nullptr)
        return false;
    *buffer = static_cast<unsigned char*>(grown);
    *size = wanted;
    return true;
}

// Reads the rest of in into engine.whole_in and returns how many bytes came
// in *got. Returns false when they pass WHOLE_BODY_LIMIT, memory cannot be
// had or a read fails: the streaming inflater then reads for itself.
static bool read_whole_input(inflate_engine& engine, std::FILE* in, size_t* got)
{
    size_t have = 0;
    for (;;) {
        size_t room = engine.whole_in_size < SMALLEST_WHOLE_BUFFER ? SMALLEST_WHOLE_BUFFER
                                                                   : engine.whole_in_size;
        if (have == room)
            room = 2 * room;
        if (room > WHOLE_BODY_LIMIT + 1)
            room = WHOLE_BODY_LIMIT + 1;
        if (have == room || !make_room(&engine.whole_in, &engine.whole_in_size, room))
            return false;
        int error = 0;
        size_t n = read_some(engine.whole_in + have, room - have, in, &error);
        have += n;
        if (error != 0)
            return false;
        if (have < room) {
            *got = have;
            return have <= WHOLE_BODY_LIMIT;
        }
    }
}

// Hands the body inflated into engine.whole_out to the sink in the
// streaming inflater's chunks, so that the sink sees the same writes.
static decode_result hand_over(inflate_engine& engine, body_sink& sink)
{
    decode_result result;
    const z_stream& inflater = engine.stream;
    uint64_t done = 0;
    while (done < inflater.total_out) {
        uint64_t n = inflater.total_out - done;
        if (n > DECOMPRESS_OUT_CHUNK)
            n = DECOMPRESS_OUT_CHUNK;
        done += n;
        if (!write_body(sink, engine.whole_out + (done - n), size_t(n), done)) {
            result.status = DECODE_SINK_STOPPED;
            result.body_length = done;
            result.data_used = inflater.total_in;
            return result;
        }
    }
    result.body_length = inflater.total_out;
    result.data_used = inflater.total_in;
    return result;
}

// Inflates the got bytes at engine.whole_in in memory. Returns true, with
// *result, only when the stream finished with the right check value and
// its body was handed over; false, with nothing handed to the sink, for
// anything else (a damaged stream, a body past WHOLE_BODY_LIMIT, no memory).
static bool inflate_whole(inflate_engine& engine, size_t got, uint64_t declared_body,
                          body_sink& sink, decode_result* result)
{
    uint64_t room = declared_body != 0 ? declared_body : uint64_t(got) * GUESSED_RATIO;
    if (room < SMALLEST_WHOLE_BUFFER)
        room = SMALLEST_WHOLE_BUFFER;
    if (room > WHOLE_BODY_LIMIT)
        room = WHOLE_BODY_LIMIT;
    if (!make_room(&engine.whole_out, &engine.whole_out_size, size_t(room)))
        return false;
    z_stream& inflater = engine.stream;
    inflateReset(&inflater);
    // libdeflate's Adler-32 checks the trailer below, in a fraction of the time.
    inflateValidate(&inflater, 0);
    inflater.next_in = engine.whole_in;
    inflater.avail_in = static_cast<uInt>(got);
    inflater.next_out = engine.whole_out;
    inflater.avail_out = static_cast<uInt>(room);
    for (;;) {
        int code = inflate(&inflater, Z_FINISH);
        if (code == Z_STREAM_END)
            break;
        // Out of room with input left: a body longer than its header says.
        if (code != Z_BUF_ERROR || inflater.avail_out != 0 || room == WHOLE_BODY_LIMIT)
            return false;
        room = 2 * room > WHOLE_BODY_LIMIT ? WHOLE_BODY_LIMIT : 2 * room;
        if (!make_room(&engine.whole_out, &engine.whole_out_size, size_t(room)))
            return false;
        inflater.next_out = engine.whole_out + inflater.total_out;
        inflater.avail_out = static_cast<uInt>(room - inflater.total_out);
    }
    // The stream ended, so its last four bytes read were the check value.
    const unsigned char* check = engine.whole_in + inflater.total_in - 4;
    uint32_t expected = uint32_t(check[0]) << 24 | uint32_t(check[1]) << 16 |
                        uint32_t(check[2]) << 8 | check[3];
    if (libdeflate_adler32(1, engine.whole_out, inflater.total_out) != expected)
        return false;
    *result = hand_over(engine, sink);
    return true;
}

// Gives back whole-body buffers too large to keep for the next body.
static void trim_buffers(inflate_engine& engine)
{
    if (engine.whole_in_size > KEPT_BUFFER_SIZE) {
        std::free(engine.whole_in);
        engine.whole_in = nullptr;
        engine.whole_in_size = 0;
    }
    if (engine.whole_out_size > KEPT_BUFFER_SIZE) {
        std::free(engine.whole_out);
        engine.whole_out = nullptr;
        engine.whole_out_size = 0;
    }
}

decode_result inflate_swf_body(inflate_engine& engine, std::FILE* in, body_sink& sink,
                               uint64_t declared_body)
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
    if (declared_body <= WHOLE_BODY_LIMIT) {
        size_t got = 0;
        decode_result result;
        bool done = read_whole_input(engine, in, &got) &&
                    inflate_whole(engine, got, declared_body, sink, &result);
        trim_buffers(engine);
        if (done)
            return result;
        // Nothing was handed to the sink: zlib streams the body from its
        // start and says what went wrong, as it alone would.
        std::clearerr(in);
        if (std::fseek(in, start, SEEK_SET) != 0) {
            decode_result failed;
            failed.status = DECODE_READ_ERROR;
            failed.read_error = errno;
            return failed;
        }
    }
    return inflate_body_with_zlib(engine, in, sink);
}
