#include "swf/tag_walker.h"

#include "swf/swf.h"

#include <cstdio>
#include <cstring>

namespace {

// The parts of a body, in order; a walk is always inside exactly one.
enum walk_part : int {
    PART_RECT,
    PART_RATE,
    PART_COUNT,
    PART_TAG_HEADER,
    PART_TAG_DATA,
    PART_AFTER_END,
};

constexpr uint16_t TAG_END = 0;
// The frame count has 16 bits.
constexpr uint64_t MAX_FRAME_COUNT = 0xFFFF;
constexpr uint16_t TAG_SHOW_FRAME = 1;
// A short length of all ones says a 32-bit length follows.
constexpr unsigned LONG_LENGTH = 0x3F;
constexpr unsigned SHORT_TAG_HEADER = 2;
constexpr unsigned LONG_TAG_HEADER = 6;

// The tags whose data the walker looks into, or only counts.
constexpr uint16_t TAG_DO_ACTION = 12;
constexpr uint16_t TAG_DEFINE_SPRITE = 39;
constexpr uint16_t TAG_DO_INIT_ACTION = 59;
constexpr uint16_t TAG_FILE_ATTRIBUTES = 69;
constexpr uint16_t TAG_DO_ABC_OLD = 72;
constexpr uint16_t TAG_METADATA = 77;
constexpr uint16_t TAG_DO_ABC = 82;
constexpr uint16_t TAG_DEFINE_BINARY_DATA = 87;
// DefineBinaryData's data: a 16-bit id and a reserved 32-bit word, then
// what it holds.
constexpr unsigned BINARY_DATA_START = 6;
// DefineSprite's data: a 16-bit id and a 16-bit frame count, then its tags.
constexpr unsigned SPRITE_HEADER_BYTES = 4;

// Where the walk inside a DefineSprite is.
enum sprite_part : int {
    SPRITE_NONE,       // the current tag is no DefineSprite
    SPRITE_HEADER,     // its id and frame count
    SPRITE_TAG_HEADER, // a control tag's code and length
    SPRITE_TAG_DATA,   // a control tag's data, skipped
    SPRITE_DONE,       // past its End tag: the rest is skipped
};

uint16_t le16(const unsigned char* bytes)
{
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

uint32_t le32(const unsigned char* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Returns count (at most 31) bits of bytes from bit first on, the first bit
// the highest of the first byte, as an unsigned number.
uint32_t read_bits(const unsigned char* bytes, unsigned first, unsigned count)
{
    uint32_t value = 0;
    for (unsigned bit = first; bit < first + count; ++bit)
        value = value << 1 | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
    return value;
}

// Returns raw, a field of bits bits, read as two's complement. One-bit
// fields hold 0 and -1; a zero-bit field holds 0.
int32_t signed_field(uint32_t raw, unsigned bits)
{
    if (bits == 0)
        return 0;
    int64_t value = raw;
    if ((raw >> (bits - 1)) & 1u)
        value -= int64_t(1) << bits;
    return static_cast<int32_t>(value);
}

// The offset in the uncompressed movie of body byte body_offset.
unsigned long long movie_offset(uint64_t body_offset)
{
    return static_cast<unsigned long long>(body_offset + SWF_HEADER_SIZE);
}

// Notes what the header of a tag just read says, and sets up the look
// into its data that the tag needs.
void look_at_tag(tag_walk& walk)
{
    bool first = !walk.first_tag_read;
    walk.first_tag_read = true;
    walk.peek_have = 0;
    walk.peek_need = 0;
    walk.sprite_part = SPRITE_NONE;
    switch (walk.tag_code) {
    case TAG_DO_ACTION:
        ++walk.scripts.do_action;
        return;
    case TAG_DO_INIT_ACTION:
        ++walk.scripts.do_init_action;
        return;
    case TAG_DO_ABC_OLD:
    case TAG_DO_ABC:
        ++walk.scripts.do_abc;
        return;
    case TAG_METADATA:
        walk.metadata = true;
        return;
    case TAG_FILE_ATTRIBUTES:
        // Players read the flags only from the first tag.
        if (first)
            walk.peek_need = 1;
        return;
    case TAG_DEFINE_BINARY_DATA:
        walk.peek_need = BINARY_DATA_START + 3;
        return;
    case TAG_DEFINE_SPRITE:
        walk.sprite_part = SPRITE_HEADER;
        walk.sprite_have = 0;
        walk.sprite_need = SPRITE_HEADER_BYTES;
        return;
    }
}

// Gathers the first data bytes of the current tag, of the n at data, and
// acts on them once walk.peek_need have come. A tag shorter than that is
// never acted on.
void peek_into_tag(tag_walk& walk, const unsigned char* data, uint64_t n)
{
    unsigned take = walk.peek_need - walk.peek_have;
    if (take > n)
        take = static_cast<unsigned>(n);
    std::memcpy(walk.peek + walk.peek_have, data, take);
    walk.peek_have += take;
    if (walk.peek_have < walk.peek_need)
        return;
    if (walk.tag_code == TAG_FILE_ATTRIBUTES) {
        walk.attributes_read = true;
        walk.attribute_flags = walk.peek[0];
    } else if (signature_kind(walk.peek + BINARY_DATA_START, nullptr) != SWF_OTHER) {
        ++walk.movies_inside;
    }
}

// Walks the n data bytes at data of the current DefineSprite: its header,
// then its control tags by their headers, counting the scripts among them,
// up to its End tag. A control tag that runs past the sprite's end is cut
// off by the sprite's own length, as the outer walk goes on at its end.
void walk_sprite(tag_walk& walk, const unsigned char* data, uint64_t n)
{
    while (n > 0 && walk.sprite_part != SPRITE_DONE) {
        if (walk.sprite_part == SPRITE_TAG_DATA) {
            uint64_t skip = walk.sprite_data_left < n ? walk.sprite_data_left : n;
            walk.sprite_data_left -= skip;
            data += skip;
            n -= skip;
            if (walk.sprite_data_left == 0) {
                walk.sprite_part = SPRITE_TAG_HEADER;
                walk.sprite_have = 0;
                walk.sprite_need = SHORT_TAG_HEADER;
            }
            continue;
        }
        unsigned take = walk.sprite_need - walk.sprite_have;
        if (take > n)
            take = static_cast<unsigned>(n);
        std::memcpy(walk.sprite_field + walk.sprite_have, data, take);
        walk.sprite_have += take;
        data += take;
        n -= take;
        if (walk.sprite_have < walk.sprite_need)
            continue;
        if (walk.sprite_part == SPRITE_HEADER) {
            walk.sprite_part = SPRITE_TAG_HEADER;
            walk.sprite_have = 0;
            walk.sprite_need = SHORT_TAG_HEADER;
            continue;
        }
        uint16_t code_and_length = le16(walk.sprite_field);
        uint64_t length = code_and_length & LONG_LENGTH;
        if (walk.sprite_have == SHORT_TAG_HEADER && length == LONG_LENGTH) {
            walk.sprite_need = LONG_TAG_HEADER;
            continue;
        }
        if (walk.sprite_have == LONG_TAG_HEADER)
            length = le32(walk.sprite_field + SHORT_TAG_HEADER);
        uint16_t code = static_cast<uint16_t>(code_and_length >> 6);
        if (code == TAG_END) {
            walk.sprite_part = SPRITE_DONE;
            return;
        }
        if (code == TAG_DO_ACTION)
            ++walk.scripts.sprite_do_action;
        else if (code == TAG_DO_INIT_ACTION)
            ++walk.scripts.sprite_do_init_action;
        walk.sprite_data_left = length;
        walk.sprite_have = 0;
        walk.sprite_need = SHORT_TAG_HEADER;
        walk.sprite_part = length > 0 ? SPRITE_TAG_DATA : SPRITE_TAG_HEADER;
    }
}

// Makes the walk gather the next need bytes of the part into walk.field.
void gather(tag_walk& walk, walk_part part, unsigned need)
{
    walk.part = part;
    walk.field_have = 0;
    walk.field_need = need;
}

// Counts the tag just read whole and moves on to the next one, or past the
// End tag.
void end_tag_data(tag_walk& walk)
{
    ++walk.tags;
    walk.whole_length = walk.body_length;
    if (walk.tag_code == TAG_SHOW_FRAME && ++walk.frames_found == MAX_FRAME_COUNT)
        walk.max_frames_length = walk.body_length;
    if (walk.tag_code == TAG_END) {
        walk.end_tag = true;
        walk.end_tag_offset = movie_offset(walk.tag_offset);
        walk.part = PART_AFTER_END;
        return;
    }
    gather(walk, PART_TAG_HEADER, SHORT_TAG_HEADER);
}

// The field size is the top 5 bits of the rectangle's first byte, so the
// largest rectangle its first byte can announce fits walk.field.
static_assert((5 + 4 * (0xFF >> 3) + 7) / 8 <= sizeof(tag_walk::field),
              "room for the widest stage rectangle");

// Acts on walk.field once it holds field_need bytes of the current part.
// The rectangle's size is known only from its first byte, so that part
// gathers in two steps.
void take_field(tag_walk& walk)
{
    switch (walk.part) {
    case PART_RECT: {
        unsigned bits = walk.field[0] >> 3;
        unsigned need = (5 + 4 * bits + 7) / 8;
        if (walk.field_have < need) {
            walk.field_need = need;
            return;
        }
        walk.x_min = signed_field(read_bits(walk.field, 5, bits), bits);
        walk.x_max = signed_field(read_bits(walk.field, 5 + bits, bits), bits);
        walk.y_min = signed_field(read_bits(walk.field, 5 + 2 * bits, bits), bits);
        walk.y_max = signed_field(read_bits(walk.field, 5 + 3 * bits, bits), bits);
        walk.rect_read = true;
        gather(walk, PART_RATE, 2);
        return;
    }
    case PART_RATE:
        walk.frame_rate = le16(walk.field);
        walk.rate_read = true;
        gather(walk, PART_COUNT, 2);
        return;
    case PART_COUNT:
        walk.frame_count = le16(walk.field);
        walk.count_read = true;
        walk.frame_count_offset = walk.body_length - 2;
        walk.whole_length = walk.body_length;
        gather(walk, PART_TAG_HEADER, SHORT_TAG_HEADER);
        return;
    case PART_TAG_HEADER: {
        uint16_t code_and_length = le16(walk.field);
        if (walk.field_have == SHORT_TAG_HEADER) {
            walk.tag_code = static_cast<uint16_t>(code_and_length >> 6);
            if ((code_and_length & LONG_LENGTH) == LONG_LENGTH) {
                walk.field_need = LONG_TAG_HEADER;
                return;
            }
            walk.tag_length = code_and_length & LONG_LENGTH;
        } else {
            walk.tag_length = le32(walk.field + SHORT_TAG_HEADER);
        }
        walk.data_left = walk.tag_length;
        walk.part = PART_TAG_DATA;
        look_at_tag(walk);
        // An empty tag is whole now: the body may end right after it.
        if (walk.data_left == 0)
            end_tag_data(walk);
        return;
    }
    }
}

// "s" for any count but one.
const char* plural(uint64_t count)
{
    return count == 1 ? "" : "s";
}

} // namespace

void start_tag_walk(tag_walk& walk)
{
    std::memset(&walk, 0, sizeof walk);
    walk.ending = WALK_IN_RECT;
    // The first byte says how long the rectangle is.
    gather(walk, PART_RECT, 1);
}

void feed_tag_walk(tag_walk& walk, const unsigned char* data, size_t n)
{
    while (n > 0) {
        if (walk.part == PART_AFTER_END) {
            walk.bytes_after_end += n;
            walk.body_length += n;
            return;
        }
        if (walk.part == PART_TAG_DATA) {
            // The data is skipped, never held: only its length matters,
            // and the few first bytes of the tags that are looked into.
            uint64_t skip = walk.data_left < n ? walk.data_left : n;
            if (walk.peek_have < walk.peek_need)
                peek_into_tag(walk, data, skip);
            else if (walk.sprite_part != SPRITE_NONE)
                walk_sprite(walk, data, skip);
            walk.data_left -= skip;
            walk.body_length += skip;
            data += skip;
            n -= static_cast<size_t>(skip);
            if (walk.data_left == 0)
                end_tag_data(walk);
            continue;
        }
        if (walk.part == PART_TAG_HEADER && walk.field_have == 0)
            walk.tag_offset = walk.body_length;
        size_t take = walk.field_need - walk.field_have;
        if (take > n)
            take = n;
        std::memcpy(walk.field + walk.field_have, data, take);
        walk.field_have += static_cast<unsigned>(take);
        walk.body_length += take;
        data += take;
        n -= take;
        if (walk.field_have == walk.field_need)
            take_field(walk);
    }
}

void finish_tag_walk(tag_walk& walk)
{
    switch (walk.part) {
    case PART_RECT:
        walk.ending = WALK_IN_RECT;
        return;
    case PART_RATE:
        walk.ending = WALK_IN_RATE;
        return;
    case PART_COUNT:
        walk.ending = WALK_IN_COUNT;
        return;
    case PART_TAG_HEADER:
        if (walk.field_have == 0) {
            walk.ending = WALK_NO_END_TAG;
            return;
        }
        walk.ending = WALK_IN_TAG_HEADER;
        walk.cut_tag_offset = movie_offset(walk.tag_offset);
        return;
    case PART_TAG_DATA:
        walk.ending = WALK_TAG_PAST_END;
        walk.cut_tag_offset = movie_offset(walk.tag_offset);
        walk.cut_tag_code = walk.tag_code;
        walk.cut_tag_length = walk.tag_length;
        walk.cut_tag_missing = walk.data_left;
        return;
    case PART_AFTER_END:
        walk.ending = walk.bytes_after_end == 0 ? WALK_CLEAN : WALK_AFTER_END_TAG;
        return;
    }
}

bool describe_tag_walk(const tag_walk& walk, char* text, size_t size)
{
    unsigned long long end = movie_offset(walk.body_length);
    switch (walk.ending) {
    case WALK_CLEAN:
        break;
    case WALK_IN_RECT:
        std::snprintf(text, size, "the body ends inside the stage rectangle at offset %llu", end);
        return true;
    case WALK_IN_RATE:
        std::snprintf(text, size, "the body ends inside the frame rate at offset %llu", end);
        return true;
    case WALK_IN_COUNT:
        std::snprintf(text, size, "the body ends inside the frame count at offset %llu", end);
        return true;
    case WALK_IN_TAG_HEADER:
        std::snprintf(text, size, "the body ends inside the header of tag %llu at offset %llu",
                      static_cast<unsigned long long>(walk.tags + 1),
                      static_cast<unsigned long long>(walk.cut_tag_offset));
        return true;
    case WALK_TAG_PAST_END:
        std::snprintf(text, size,
                      "tag %llu (code %u, length %lu) at offset %llu runs %llu byte%s past the "
                      "end of the body",
                      static_cast<unsigned long long>(walk.tags + 1), unsigned(walk.cut_tag_code),
                      static_cast<unsigned long>(walk.cut_tag_length),
                      static_cast<unsigned long long>(walk.cut_tag_offset),
                      static_cast<unsigned long long>(walk.cut_tag_missing),
                      plural(walk.cut_tag_missing));
        return true;
    case WALK_NO_END_TAG:
        std::snprintf(text, size, "no End tag after %llu tag%s",
                      static_cast<unsigned long long>(walk.tags), plural(walk.tags));
        return true;
    case WALK_AFTER_END_TAG:
        std::snprintf(text, size, "%llu byte%s after the End tag at offset %llu",
                      static_cast<unsigned long long>(walk.bytes_after_end),
                      plural(walk.bytes_after_end),
                      static_cast<unsigned long long>(walk.end_tag_offset));
        return true;
    }
    if (size > 0)
        text[0] = '\0';
    return false;
}

double stage_width_pixels(const tag_walk& walk)
{
    // Twips, a twentieth of a pixel; the difference of two int32 may need 33 bits.
    return (double(walk.x_max) - double(walk.x_min)) / 20.0;
}

double stage_height_pixels(const tag_walk& walk)
{
    return (double(walk.y_max) - double(walk.y_min)) / 20.0;
}

double frames_per_second(const tag_walk& walk)
{
    return walk.frame_rate / 256.0;
}
