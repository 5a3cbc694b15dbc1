// The codec states one worker reuses from file to file: made at its first
// use, reset for each file (deflateReset, inflateReset, liblzma's coders
// set up again in the memory they hold), released when the worker ends.
#pragma once

#include <lzma.h>
#include <zlib.h>

#include "swf/deflate_blocks.h"
#include "swf/inflate_engine.h"
#include "swf/recreate.h"

struct codec_states {
    z_stream deflater = {};      // zlib's compressor
    bool deflater_ready = false; // deflateInit2 succeeded, so deflateEnd is due
    int deflater_level = 0;      // the level it is set to
    int deflater_mem_level = 9;  // the memory level it was set up with
    inflate_engine inflater;     // the zlib-form decoder, opened with the context
    block_deflater blocks;       // -b's splicer, its buffers and compressors
    bool blocks_ready = false;   // open_block_deflater succeeded
    lzma_stream lzma_encoder = LZMA_STREAM_INIT;
    lzma_stream lzma_decoder = LZMA_STREAM_INIT;
    zlib_recreator recreator;    // -l --recreate's deflaters, made at its first use
};

// Releases every state the worker made.
void close_codec_states(codec_states& codecs);
