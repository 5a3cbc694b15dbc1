/*
 * Inflates a compressed movie's body into an uncompressed output: the header goes first, then the
 * body through a sink, then the decoded length is checked against the declared one, unless salvage
 * settles the outcome before that.
 */
#include <cerrno>
#include <cstring>
#include <zlib.h>

#include "swf/codecs.h"
#include "swf/converter_io.h"
#include "swf/inflate_engine.h"
#include "swf/salvage.h"
#include "swf/swf.h"

bool decompress_swf(conversion& c)
{
    unsigned char header[SWF_HEADER_SIZE];
    uint32_t declared_length;
    if (!read_swf_header(c, swf_signature(c.family, SWF_COMPRESSED),
                         "Not a compressed flash file\n", header) ||
        !start_uncompressed_output(c, header, &declared_length))
        return false;

    body_sink sink;
    sink.out = &c;
    tag_walk walk = {};
    if (c.salvage) {
        start_tag_walk(walk);
        sink.walk = &walk;
    }
    decode_result result = inflate_swf_body(c.codecs->inflater, c.in, sink);
    // The decoders read in their own chunks: what they took is counted at the end.
    count_conversion_bytes(c, result.data_used, 0);
    // A setup failure returns ahead of the salvage branch, so settle_salvage is never given one.
    if (result.at_setup) {
        say(c.sink, TO_STANDARD_ERROR, "inflateInit: %s\n", zlib_message_or(result.message, "???"));
        c.fault = FAULT_CODEC;
        return false;
    }
    if (c.salvage) {
        salvage_step step = settle_salvage(c, SWF_COMPRESSED, result, walk, declared_length);
        // Any other step is final: the checks below are skipped, and only SALVAGE_WRITTEN counts
        // as success.
        if (step != SALVAGE_NOT_NEEDED)
            return step == SALVAGE_WRITTEN;
    }
    if (result.status != DECODE_DONE)
        return fail_decoding(c, result, "Error while decompressing: %d : %s\n", "Error: %d : %s\n");
    // When the length check fails, finish_output is not called.
    return check_file_length(c, result.body_length, declared_length) && finish_output(c);
}
