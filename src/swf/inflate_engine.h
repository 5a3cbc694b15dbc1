// The inflater of "CWS" bodies and everything it works with, owned by the
// caller and reused from body to body: zlib's inflater, set up once and
// reset for each body, its chunk buffers, and the whole-body buffers of
// the fast path. Nothing here is shared between engines, so each worker
// can have its own.
//
// zlib judges every stream. The faster inflaters we measured give other
// verdicts on streams zlib refuses: ISA-L finishes streams with incomplete
// Huffman codes, and libdeflate takes 287 or 288 literal/length codes, 31
// or 32 distance codes, an empty distance code that a match then uses, and
// the codeword 1 of a one-codeword code. So speed comes from running zlib
// the cheap way: a body that fits WHOLE_BODY_LIMIT is inflated in one call
// from memory into memory, where zlib keeps no window, with libdeflate's
// Adler-32 (several times zlib's speed) checking the trailer. Anything that
// does not simply finish there goes to zlib's streaming inflater from the
// start, which alone says what is wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <zlib.h>

#include "swf/converter_io.h"

// The largest body, and compressed stream, inflated whole in memory; beyond
// it a body is streamed through fixed chunks, so memory stays flat.
constexpr size_t WHOLE_BODY_LIMIT = size_t(64) << 20;

// Whole-body buffers up to this size are kept for the next body; larger
// ones are given back once their body is done.
constexpr size_t KEPT_BUFFER_SIZE = size_t(4) << 20;

struct inflate_engine {
    z_stream stream = {};                // zlib's inflater, set up by open_inflate_engine
    bool ready = false;                  // open_inflate_engine succeeded
    unsigned char* in_chunk = nullptr;   // DECOMPRESS_IN_CHUNK bytes, for streaming
    unsigned char* out_chunk = nullptr;  // DECOMPRESS_OUT_CHUNK bytes, for streaming
    unsigned char* whole_in = nullptr;   // a whole compressed stream, or null
    size_t whole_in_size = 0;            // bytes at whole_in
    unsigned char* whole_out = nullptr;  // a whole body, or null
    size_t whole_out_size = 0;           // bytes at whole_out
};

// Sets up zlib's inflater and the chunk buffers. Returns false when memory
// cannot be had; the engine then decodes nothing (each body fails "at
// setup") but may still be closed.
bool open_inflate_engine(inflate_engine& engine);

// Gives back all the engine holds. Safe on an engine that did not open.
void close_inflate_engine(inflate_engine& engine);

// Decodes the zlib stream of a "CWS" body, from where in stands, into the
// sink, with exactly zlib's results: status, code, message, body bytes (a
// walker gets every byte decoded, up to a failure too), body_length and
// data_used. declared_body, the body's length as the header says it (0 when
// unknown), sizes the first output buffer; a wrong one only costs time.
decode_result inflate_swf_body(inflate_engine& engine, std::FILE* in, body_sink& sink,
                               uint64_t declared_body = 0);

// Decodes the same with zlib's streaming inflater alone, as every
// compressed movie was decoded before: 4 KiB reads, 64 KiB writes.
decode_result inflate_body_with_zlib(inflate_engine& engine, std::FILE* in, body_sink& sink);
