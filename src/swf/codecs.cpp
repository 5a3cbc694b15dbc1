// The end of a worker's codec states: the one place that knows every codec
// a worker may hold, so detection and copying need know none of them.
#include "swf/codecs.h"

void close_codec_states(codec_states& codecs)
{
    if (codecs.deflater_ready)
        deflateEnd(&codecs.deflater);
    codecs.deflater_ready = false;
    close_inflate_engine(codecs.inflater);
    close_block_deflater(codecs.blocks);
    codecs.blocks_ready = false;
    lzma_end(&codecs.lzma_encoder);
    lzma_end(&codecs.lzma_decoder);
    close_recreator(codecs.recreator);
}
