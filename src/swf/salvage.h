// Keeping what decodes of a broken movie (--salvage): the header in the
// output's form, the stage rectangle, frame rate and frame count, then
// every tag read whole before the break, up to and including the first End
// tag, and an End tag when none was kept. The frame count becomes the
// ShowFrame tags kept, the length field the salvaged movie's length.
//
// This is one step between a decoder and the work stream: the decoder
// writes every byte it hands out into the work stream and the tag walker
// beside it (body_sink with both set), and once the body has ended, here,
// the work stream is cut back to the last whole tag and finished. The
// decoders and the writers know nothing of it beyond the one call.
//
// The break is the codec's error or the end of its data (what the codec
// handed out before it counts, nothing after), or, for a body that decoded
// whole, the body ending inside the movie's header or inside a tag.
#pragma once

#include <cstddef>
#include <cstdint>

#include "swf/converter_io.h"
#include "swf/swf.h"
#include "swf/tag_walker.h"

// What the salvaged movie of a broken body holds.
struct salvage_plan {
    bool keeps = false;              // a tag after the frame count was read whole
    uint64_t kept_body = 0;          // body bytes kept as they came, from its start
    bool add_end_tag = false;        // none of them is an End tag: one is added
    uint64_t length = 0;             // the salvaged movie's length, header included
    uint64_t frame_count_offset = 0; // the body offset of the frame count
    uint16_t frames = 0;             // ShowFrame tags kept: the new frame count
};

// Whether the finished walk of a body that decoded whole breaks off inside
// the movie's header or inside a tag: a cut body. A missing End tag and
// bytes after it are no break.
bool walk_breaks(const tag_walk& walk);

// The salvage of the body walk went through, up to its break; walk is
// finished. Nothing is kept (keeps false) when no tag after the frame count
// was read whole.
salvage_plan plan_salvage(const tag_walk& walk);

// Writes into text (size bytes) why the decoding of a body of kind broke,
// in the words -t uses, without how far it got: "zlib data ends before the
// end of its stream", "zlib error -3 (invalid block type)", "LZMA error 10
// (LZMA data truncated or without its end marker)". Returns whether it was
// the compressed data ending too soon, after which -t puts a comma.
bool describe_codec_break(swf_kind kind, const decode_result& result, char* text, size_t size);

// What became of a conversion's body once salvage had its look.
enum salvage_step {
    SALVAGE_NOT_NEEDED, // the conversion goes on as without --salvage: the body is
                        // whole, or it failed in a way salvage does not mend (a read
                        // error, a full disk) or with nothing to keep
    SALVAGE_WRITTEN,    // the salvaged movie is written and the work stream closed
    SALVAGE_FAILED,     // said and failed: a cut body with nothing to keep, a write error
};

// Settles the body that a decoding of kind wrote into c's work stream and
// into walk (not yet finished), ended as result, the input's header
// declaring declared_length: a broken body with whole tags becomes the
// salvaged movie, said on the line "NAME: salvaged K of L bytes, F of D
// frames: REASON", and c.salvaged is set.
salvage_step settle_salvage(conversion& c, swf_kind kind, const decode_result& result,
                            tag_walk& walk, uint32_t declared_length);

// Copies the "FWS" input into the work stream through the walker and
// closes it: as it is when its body is whole, else its salvage (c.salvaged
// set). Returns false after its message: a read or write error, a cut body
// with nothing to keep, an input that is no "FWS" one.
bool salvage_stored_swf(conversion& c);
