// The decoders of the zlib form's body, with the state they keep from file
// to file.
#pragma once

#include <cstdio>
#include <zlib.h>

#include "swf/converter_io.h"

struct inflate_engine {
    z_stream inflater = {};      // zlib's decoder, reset for each body
    bool inflater_ready = false; // inflateInit succeeded
    void* isal_state = nullptr;  // ISA-L's decoder state, made at its first use
};

// Makes the engine ready. Returns false when its memory cannot be had.
bool open_inflate_engine(inflate_engine& engine);
void close_inflate_engine(inflate_engine& engine);

// Decodes the zlib stream that follows the header of in, from where in
// stands, into the sink with zlib, as every compressed movie was decoded
// before: the same input and output chunks, the same results.
decode_result inflate_body_with_zlib(inflate_engine& engine, std::FILE* in, body_sink& sink);

// Decodes the zlib stream of a "CWS" body, from where in stands, into the
// sink, with the fastest inflater that gives exactly zlib's results.
decode_result inflate_swf_body(inflate_engine& engine, std::FILE* in, body_sink& sink);
