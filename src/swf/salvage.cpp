#include "swf/salvage.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <zlib.h>

namespace {

// The End tag a salvaged body ends with when it kept none: code 0, length 0.
constexpr unsigned char END_TAG[2] = {0, 0};

// What a salvage's line starts with: "NAME: ", unless the caller names it.
const char* named(const conversion& c)
{
    return c.lines_named ? "" : c.in_path;
}
const char* colon(const conversion& c)
{
    return c.lines_named ? "" : ": ";
}

// Cuts the work stream back to the header and the body bytes the plan
// keeps, adds the End tag it asks for, and writes the new length and frame
// count into the header. Returns false after "Write error".
bool cut_to_plan(conversion& c, const salvage_plan& plan)
{
    // What stdio still holds goes out first, or it would land past the cut.
    if (!cut_output(c, SWF_HEADER_SIZE + plan.kept_body)) {
        say(c.sink, TO_STANDARD_ERROR, "Write error: %s\n", std::strerror(errno));
        c.fault = FAULT_WRITE;
        return false;
    }
    if (plan.add_end_tag && !write_result(c, END_TAG, sizeof END_TAG))
        return false;
    unsigned char length[4];
    write_le32(length, static_cast<uint32_t>(plan.length));
    const unsigned char frames[2] = {static_cast<unsigned char>(plan.frames & 0xFF),
                                     static_cast<unsigned char>(plan.frames >> 8)};
    return write_at(c, 4, length, sizeof length) &&
           write_at(c, static_cast<long>(SWF_HEADER_SIZE + plan.frame_count_offset), frames,
                    sizeof frames);
}

} // namespace

bool walk_breaks(const tag_walk& walk)
{
    switch (walk.ending) {
    case WALK_IN_RECT:
    case WALK_IN_RATE:
    case WALK_IN_COUNT:
    case WALK_IN_TAG_HEADER:
    case WALK_TAG_PAST_END:
        return true;
    case WALK_CLEAN:
    case WALK_NO_END_TAG:
    case WALK_AFTER_END_TAG:
        break;
    }
    return false;
}

salvage_plan plan_salvage(const tag_walk& walk)
{
    salvage_plan plan;
    if (!walk.count_read || walk.tags == 0)
        return plan;
    plan.keeps = true;
    plan.frame_count_offset = walk.frame_count_offset;
    // The frame count has 16 bits: a salvage stops after the last frame it
    // can count, and so has no End tag yet.
    if (walk.frames_found >= 0xFFFF) {
        plan.kept_body = walk.max_frames_length;
        plan.frames = 0xFFFF;
        plan.add_end_tag = true;
    } else {
        plan.kept_body = walk.whole_length;
        plan.frames = static_cast<uint16_t>(walk.frames_found);
        plan.add_end_tag = !walk.end_tag;
    }
    plan.length = SWF_HEADER_SIZE + plan.kept_body + (plan.add_end_tag ? sizeof END_TAG : 0);
    // Only a body the length field can no longer hold once its End tag is
    // added: nothing is kept rather than a length that wraps.
    if (plan.length > MAX_SWF_FILE_LENGTH)
        plan = salvage_plan();
    return plan;
}

bool describe_codec_break(swf_kind kind, const decode_result& result, char* text, size_t size)
{
    if (kind != SWF_LZMA && result.code == Z_BUF_ERROR) {
        std::snprintf(text, size, "zlib data ends before the end of its stream");
        return true;
    }
    const char* message = result.message != nullptr ? result.message
                          : kind == SWF_LZMA        ? lzma_message(result.code)
                                                    : zError(result.code);
    std::snprintf(text, size, "%s error %d (%s)", kind == SWF_LZMA ? "LZMA" : "zlib", result.code,
                  message);
    return false;
}

salvage_step settle_salvage(conversion& c, swf_kind kind, const decode_result& result,
                            tag_walk& walk, uint32_t declared_length)
{
    finish_tag_walk(walk);
    char reason[PROBLEM_TEXT_SIZE];
    bool codec_broke = result.status == DECODE_FAILED && !result.at_setup;
    if (codec_broke)
        describe_codec_break(kind, result, reason, sizeof reason);
    else if (result.status != DECODE_DONE || !describe_tag_walk(walk, reason, sizeof reason) ||
             !walk_breaks(walk))
        return SALVAGE_NOT_NEEDED;
    salvage_plan plan = plan_salvage(walk);
    if (!plan.keeps) {
        // A codec that failed fails as it always did, with its own line.
        if (codec_broke)
            return SALVAGE_NOT_NEEDED;
        say(c.sink, TO_STANDARD_ERROR, "%s%snothing to salvage: %s\n", named(c), colon(c), reason);
        c.fault = FAULT_NOTHING_TO_SALVAGE;
        return SALVAGE_FAILED;
    }
    if (!cut_to_plan(c, plan) || !finish_output(c))
        return SALVAGE_FAILED;
    // Said once the salvaged movie is complete, never of one that failed.
    say(c.sink, TO_STANDARD_ERROR, "%s%ssalvaged %llu of %lu bytes, %u of %u frames: %s\n",
        named(c), colon(c), static_cast<unsigned long long>(plan.length),
        static_cast<unsigned long>(declared_length), unsigned(plan.frames),
        unsigned(walk.frame_count), reason);
    c.salvaged = true;
    c.salvage_kept.length = plan.length;
    c.salvage_kept.declared_length = declared_length;
    c.salvage_kept.frames = plan.frames;
    c.salvage_kept.declared_frames = walk.frame_count;
    std::snprintf(c.salvage_kept.reason, sizeof c.salvage_kept.reason, "%s", reason);
    return SALVAGE_WRITTEN;
}

bool salvage_stored_swf(conversion& c)
{
    unsigned char header[SWF_HEADER_SIZE];
    if (!read_swf_header(c, swf_signature(c.family, SWF_UNCOMPRESSED),
                         "Not a uncompressed flash file\n", header) ||
        !write_result(c, header, sizeof header))
        return false;
    tag_walk walk;
    start_tag_walk(walk);
    body_sink sink;
    sink.out = &c;
    sink.walk = &walk;
    unsigned char buffer[DECOMPRESS_OUT_CHUNK];
    decode_result result;
    for (;;) {
        size_t got;
        if (!read_block(c, buffer, sizeof buffer, &got))
            return false;
        result.body_length += got;
        if (got > 0 && !write_body(sink, buffer, got, result.body_length))
            return false;
        if (got < sizeof buffer)
            break;
    }
    salvage_step step = settle_salvage(c, SWF_UNCOMPRESSED, result, walk, read_file_length(header));
    if (step != SALVAGE_NOT_NEEDED)
        return step == SALVAGE_WRITTEN;
    return finish_output(c);
}
