/*
 * Walks the tags of a decoded movie body to find which are whole and how much of it can be kept.
 * whole_tags passes the stage rectangle, frame rate and frame count, then steps from tag to tag
 * until the End tag, the end of the body or a tag that is cut short; salvage_keeps words the
 * result. Offsets in messages are 8 higher than those in the result, which count from the start of
 * the body.
 */
#include "support/swf_walk.h"

#include <cstdint>

namespace {

unsigned byte_at(const std::string& bytes, size_t at)
{
    return static_cast<unsigned char>(bytes[at]);
}

uint32_t le32_at(const std::string& bytes, size_t at)
{
    return byte_at(bytes, at) | byte_at(bytes, at + 1) << 8 | byte_at(bytes, at + 2) << 16 |
           uint32_t(byte_at(bytes, at + 3)) << 24;
}

const char* plural(uint64_t count)
{
    return count == 1 ? "" : "s";
}

} // namespace

kept_tags whole_tags(const std::string& body)
{
    kept_tags k;
    const std::string end = " at offset " + std::to_string(body.size() + 8);
    // The top five bits give the width of four fields, rounded up to whole bytes: 0x78 means 15
    // bits, so 65 in all and 9 bytes.
    size_t rect = body.empty() ? 1 : (5 + 4 * (byte_at(body, 0) >> 3) + 7) / 8;
    if (body.size() < rect + 4) {
        k.cut = body.size() < rect       ? "the body ends inside the stage rectangle" + end
                : body.size() < rect + 2 ? "the body ends inside the frame rate" + end
                                         : "the body ends inside the frame count" + end;
        return k;
    }
    k.count_offset = rect + 2;
    k.declared_frames = byte_at(body, rect + 2) | byte_at(body, rect + 3) << 8;
    size_t at = rect + 4;
    bool stopped = false; // the End tag, or the most frames a count can say
    while (at < body.size()) {
        // The low six bits are the length and the rest the code: 0x0043 is code 1, length 3. A
        // single leftover byte reads as 0 and fails the header check below.
        unsigned code_length = body.size() - at >= 2 ? byte_at(body, at) | byte_at(body, at + 1) << 8 : 0;
        uint64_t length = code_length & 0x3F;
        size_t header = length == 0x3F ? 6 : 2;
        if (body.size() - at < header) {
            k.cut = "the body ends inside the header of tag " + std::to_string(k.ends.size() + 1) +
                    " at offset " + std::to_string(at + 8);
            break;
        }
        if (header == 6)
            length = le32_at(body, at + 2);
        if (body.size() - at - header < length) {
            uint64_t missing = length - (body.size() - at - header);
            k.cut = "tag " + std::to_string(k.ends.size() + 1) + " (code " +
                    std::to_string(code_length >> 6) + ", length " + std::to_string(length) +
                    ") at offset " + std::to_string(at + 8) + " runs " + std::to_string(missing) +
                    " byte" + plural(missing) + " past the end of the body";
            break;
        }
        at += header + length;
        k.ends.push_back(at);
        k.codes.push_back(code_length >> 6);
        bool was_stopped = stopped;
        if (!stopped) {
            k.keeps = true;
            k.kept = at;
            // The tag that brings the count to 65535 is still kept. Later ones are recorded in
            // ends and codes, but kept no longer moves.
            if (code_length >> 6 == 1 && ++k.frames == 0xFFFF)
                stopped = true;
        }
        // Whatever follows the End tag is no part of the movie.
        if (code_length >> 6 == 0) {
            k.end_kept = !was_stopped;
            break;
        }
    }
    return k;
}

std::string salvage_keeps(const std::string& decoded)
{
    kept_tags k = whole_tags(decoded);
    if (!k.keeps)
        return "";
    return "; --salvage keeps " + std::to_string(k.frames) + " of " +
           std::to_string(k.declared_frames) + " frames";
}
