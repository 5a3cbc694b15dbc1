// Walking the tags of an uncompressed body (everything after the 8-byte
// header) as it is decoded: the stage rectangle, frame rate and frame count,
// then each tag's code and length, until the End tag. The walker reads no
// file and holds no tag's data, so a movie of any size is checked in the
// same few bytes, fed in whatever pieces the decoder hands out.
#pragma once

#include <cstddef>
#include <cstdint>

// How a walk ended. Only WALK_CLEAN is a well-formed body.
enum tag_walk_end : int {
    WALK_CLEAN = 0,         // the End tag's last byte is the body's last byte
    WALK_IN_RECT = 1,       // the body ends inside the stage rectangle (or is empty)
    WALK_IN_RATE = 2,       // ... inside the frame rate
    WALK_IN_COUNT = 3,      // ... inside the frame count
    WALK_IN_TAG_HEADER = 4, // ... inside a tag's code and length
    WALK_TAG_PAST_END = 5,  // a tag's data runs past the body's end
    WALK_NO_END_TAG = 6,    // the body ends between two tags, with no End tag met
    WALK_AFTER_END_TAG = 7, // bytes follow the End tag
};

// The largest stage rectangle: 5 bits of field size, then four 31-bit fields.
constexpr unsigned WALK_MAX_RECT_BYTES = (5 + 4 * 31 + 7) / 8;

// The bits of the FileAttributes flags byte, the first of its data.
constexpr unsigned ATTRIBUTE_USE_DIRECT_BLIT = 0x40;
constexpr unsigned ATTRIBUTE_USE_GPU = 0x20;
constexpr unsigned ATTRIBUTE_HAS_METADATA = 0x10;
constexpr unsigned ATTRIBUTE_AS3 = 0x08;
constexpr unsigned ATTRIBUTE_USE_NETWORK = 0x01;

// The script tags of a movie: DoAction (12) and DoInitAction (59) at the
// top level and inside DefineSprite (39), and DoABC (72, 82) at the top
// level. Each tag counts once its header is read.
struct script_counts {
    uint64_t do_action;
    uint64_t do_init_action;
    uint64_t sprite_do_action;
    uint64_t sprite_do_init_action;
    uint64_t do_abc;
};

// Most data bytes of one tag the walker looks at: DefineBinaryData's id
// and reserved word, then the three signature bytes of what it holds.
constexpr unsigned WALK_PEEK_BYTES = 9;
// A DefineSprite's own header (id, frame count) and a long tag header.
constexpr unsigned WALK_SPRITE_FIELD_BYTES = 6;

// One walk: start_tag_walk sets it up, feed_tag_walk advances it, and the
// results below are valid once finish_tag_walk has run. Offsets are
// positions in the uncompressed movie (body offset + 8), as a hex viewer of
// the decompressed file shows them.
struct tag_walk {
    // Which parts of the movie's own header the body held.
    bool rect_read;
    bool rate_read;
    bool count_read;
    // The stage rectangle in twips (20 to a pixel), as signed as it was stored.
    int32_t x_min, x_max, y_min, y_max;
    // The frame rate as stored: 8.8 fixed point, the integer part high.
    uint16_t frame_rate;
    uint16_t frame_count;

    uint64_t body_length;  // bytes fed in all
    uint64_t tags;         // tags read whole, code and length and data, the End tag included
    uint64_t frames_found; // ShowFrame tags (code 1) among them
    bool end_tag;          // an End tag (code 0) was read whole
    uint64_t end_tag_offset;
    uint64_t bytes_after_end; // body bytes after the End tag's last byte
    tag_walk_end ending;

    // Where whole parts end, for keeping what a broken body holds: the
    // body offset of the frame count, the body bytes up to the end of the
    // last tag read whole (up to the frame count before the first tag), and
    // up to the end of the 65,535th ShowFrame, the most frames a frame
    // count can say (0 until then).
    uint64_t frame_count_offset;
    uint64_t whole_length;
    uint64_t max_frames_length;

    // The tag the walk stopped in, for WALK_IN_TAG_HEADER and
    // WALK_TAG_PAST_END; its number is tags + 1. Code and length are known
    // only past the end; missing is how many of its data bytes never came.
    uint64_t cut_tag_offset;
    uint16_t cut_tag_code;
    uint32_t cut_tag_length;
    uint64_t cut_tag_missing;

    // What the tags say of the movie, read as they pass. first_tag_read:
    // the first tag's header was read; attributes_read: it is a
    // FileAttributes tag whose flags byte came, held in attribute_flags.
    bool first_tag_read;
    bool attributes_read;
    uint8_t attribute_flags;
    script_counts scripts;
    uint64_t movies_inside; // DefineBinaryData tags whose data begins with a movie signature
    bool metadata;          // a Metadata tag (77) was met

    // The first data bytes of the current tag, gathered up to peek_need
    // for the tags that are looked into; and the walk inside a DefineSprite:
    // its part, the bytes of its header or of a control tag's header
    // gathered, and the data of that control tag still to skip.
    unsigned char peek[WALK_PEEK_BYTES];
    unsigned peek_have;
    unsigned peek_need;
    int sprite_part;
    unsigned sprite_have;
    unsigned sprite_need;
    unsigned char sprite_field[WALK_SPRITE_FIELD_BYTES];
    uint64_t sprite_data_left;

    // Where the walk is: the part being read, the bytes of it gathered so
    // far, the current tag (body offset, code, length) and the data bytes of
    // it still to skip.
    int part;
    unsigned field_have;
    unsigned field_need;
    unsigned char field[WALK_MAX_RECT_BYTES];
    uint64_t tag_offset;
    uint16_t tag_code;
    uint32_t tag_length;
    uint64_t data_left;
};

// Clears walk and makes it ready for the first body byte.
void start_tag_walk(tag_walk& walk);

// Walks the next n bytes of the body (data may be null when n is 0). The
// pieces may be cut anywhere: the same bytes give the same walk however they
// are split. Reads exactly data[0] to data[n-1]; never fails.
void feed_tag_walk(tag_walk& walk, const unsigned char* data, size_t n);

// Says the body has ended and sets walk.ending. Feed nothing after this.
void finish_tag_walk(tag_walk& walk);

// Writes the one line (no newline, no file name) that tells how a walk that
// did not end cleanly ended into text, of size bytes (cut short when it does
// not fit; 160 bytes always suffice). Returns false, writing an empty
// string, when the walk ended cleanly.
bool describe_tag_walk(const tag_walk& walk, char* text, size_t size);

// The stage's width and height in pixels and the frame rate in frames per
// second, from a walk that read them (0 for what it did not read).
double stage_width_pixels(const tag_walk& walk);
double stage_height_pixels(const tag_walk& walk);
double frames_per_second(const tag_walk& walk);
