// ISA-L's inflate in front of zlib's: the same stream decoded into the same
// chunks in about two thirds of the time. zlib stays the judge: ISA-L is
// kinder to a few stream headers than zlib, and says nothing of a stream
// that simply stops, so a header zlib would refuse goes straight to zlib,
// and any result of ISA-L's but a finished stream sends the whole body to
// zlib again from its start. Every failure, and everything printed before
// it, is therefore zlib's own.
#include <cerrno>
#include <cstring>
#include <new>
#include <isa-l/igzip_lib.h>

#include "swf/inflate_engine.h"

// Whether the two bytes that begin a zlib stream pass zlib's own checks:
// method 8, a window of at most 32 KiB, the check bits, no preset dictionary.
static bool zlib_takes_header(const unsigned char* header)
{
    unsigned method = header[0] & 0x0F;
    unsigned window = header[0] >> 4;
    unsigned both = unsigned(header[0]) << 8 | header[1];
    return method == 8 && window <= 7 && both % 31 == 0 && (header[1] & 0x20) == 0;
}

// Hands out_buffer's n bytes to the sink; body is the body's length after them.
static bool flush_isal(body_sink& sink, unsigned char* out_buffer, size_t n, uint64_t body)
{
    return write_body(sink, out_buffer, n, body);
}

// Decodes the stream with ISA-L. DECODE_FAILED means only that ISA-L did
// not finish it; the caller then asks zlib.
static decode_result inflate_body_with_isal(inflate_engine& engine, std::FILE* in, body_sink& sink)
{
    inflate_state& state = *static_cast<inflate_state*>(engine.isal_state);
    unsigned char in_buffer[DECOMPRESS_IN_CHUNK];
    unsigned char out_buffer[DECOMPRESS_OUT_CHUNK];
    decode_result result;

    isal_inflate_init(&state);
    state.crc_flag = ISAL_ZLIB;
    state.next_out = out_buffer;
    state.avail_out = DECOMPRESS_OUT_CHUNK;
    bool input_ended = false;
    uint64_t fed = 0;
    uint64_t flushed = 0;
    for (;;) {
        if (state.avail_in == 0 && !input_ended) {
            int error = 0;
            size_t got = read_some(in_buffer, DECOMPRESS_IN_CHUNK, in, &error);
            if (error != 0) {
                result.status = DECODE_READ_ERROR;
                result.read_error = error;
                result.body_length = flushed;
                return result;
            }
            input_ended = got < DECOMPRESS_IN_CHUNK;
            state.next_in = in_buffer;
            state.avail_in = static_cast<uint32_t>(got);
            fed += got;
        }
        uint32_t room_before = state.avail_out;
        uint32_t input_before = state.avail_in;
        if (isal_inflate(&state) != ISAL_DECOMP_OK) {
            result.status = DECODE_FAILED;
            return result;
        }
        bool finished = state.block_state == ISAL_BLOCK_FINISH;
        size_t pending = DECOMPRESS_OUT_CHUNK - state.avail_out;
        if (state.avail_out == 0 || (finished && pending > 0)) {
            flushed += pending;
            if (!flush_isal(sink, out_buffer, pending, flushed)) {
                result.status = DECODE_SINK_STOPPED;
                result.body_length = flushed;
                return result;
            }
            state.next_out = out_buffer;
            state.avail_out = DECOMPRESS_OUT_CHUNK;
        }
        if (finished) {
            result.body_length = flushed;
            // Whole bytes still held in ISA-L's bit buffer were read from
            // the input but are not part of the stream.
            result.data_used = fed - state.avail_in - uint64_t(state.read_in_length / 8);
            return result;
        }
        // The input is gone and ISA-L, with room to write, made no progress:
        // the stream stops before its end.
        if (input_ended && state.avail_in == 0 && state.avail_in == input_before &&
            state.avail_out == room_before && room_before > 0) {
            result.status = DECODE_FAILED;
            return result;
        }
    }
}

decode_result inflate_swf_body(inflate_engine& engine, std::FILE* in, body_sink& sink)
{
    long start = std::ftell(in);
    unsigned char header[2];
    int error = 0;
    size_t got = read_some(header, sizeof header, in, &error);
    if (start < 0 || std::fseek(in, start, SEEK_SET) != 0) {
        decode_result failed;
        failed.status = DECODE_READ_ERROR;
        failed.read_error = errno;
        return failed;
    }
    if (error != 0 || got < sizeof header || !zlib_takes_header(header))
        return inflate_body_with_zlib(engine, in, sink);
    decode_result result = inflate_body_with_isal(engine, in, sink);
    if (result.status != DECODE_FAILED)
        return result;
    // Not ISA-L's to judge: zlib decodes it all again from its start.
    if (std::fseek(in, start, SEEK_SET) != 0 || !restart_body(sink)) {
        decode_result failed;
        failed.status = DECODE_READ_ERROR;
        failed.read_error = errno;
        return failed;
    }
    return inflate_body_with_zlib(engine, in, sink);
}

bool open_inflate_engine(inflate_engine& engine)
{
    // Some 40 KiB of tables and windows: made once per worker, not on the stack.
    engine.isal_state = new (std::nothrow) inflate_state();
    return engine.isal_state != nullptr;
}

void close_inflate_engine(inflate_engine& engine)
{
    delete static_cast<inflate_state*>(engine.isal_state);
    engine.isal_state = nullptr;
    if (engine.inflater_ready)
        inflateEnd(&engine.inflater);
    engine.inflater_ready = false;
}
