// The inflater of "CWS" bodies and everything it works with, owned by the
// caller and reused from body to body: zlib's inflater, set up once and
// reset for each body, and its chunk buffers. Nothing here is shared
// between engines, so each worker can have its own.
//
// zlib judges every stream. The faster inflaters we measured give other
// verdicts on streams zlib refuses: ISA-L finishes streams with incomplete
// Huffman codes, and libdeflate takes 287 or 288 literal/length codes, 31
// or 32 distance codes, an empty distance code that a match then uses, and
// the codeword 1 of a one-codeword code. So every body is inflated by zlib,
// through the same chunks as ever, but with zlib's Adler-32 left off and
// libdeflate's (several times faster) computed over each chunk instead:
// that changes nothing of what zlib does but compare the check value. Only
// a stream whose check value is wrong is inflated again, from its start,
// by zlib alone, for zlib's own message.
//
// Inflating a whole body in one call from memory saves zlib its window,
// but on this kind of machine the page faults of the body-sized buffers
// cost more than it saves, so bodies of any size go through the chunks
// and memory stays flat.
#pragma once

#include <cstdint>
#include <cstdio>
#include <zlib.h>

#include "swf/converter_io.h"

struct inflate_engine {
    z_stream stream = {};               // zlib's inflater, set up by open_inflate_engine
    bool ready = false;                  // open_inflate_engine succeeded
    unsigned char* in_chunk = nullptr;   // DECOMPRESS_IN_CHUNK bytes, for streaming
    unsigned char* out_chunk = nullptr;  // DECOMPRESS_OUT_CHUNK bytes, for streaming
    uint32_t check = 1;                  // Adler-32 of the body inflated so far
    // The stream's own check value, when its four bytes were still in the
    // in chunk as the stream ended: no need to read them again.
    bool stored_check_known = false;
    uint32_t stored_check = 0;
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
// data_used.
decode_result inflate_swf_body(inflate_engine& engine, std::FILE* in, body_sink& sink);

// Decodes the same with zlib's streaming inflater alone, as every
// compressed movie was decoded before: 4 KiB reads, 64 KiB writes.
decode_result inflate_body_with_zlib(inflate_engine& engine, std::FILE* in, body_sink& sink);
