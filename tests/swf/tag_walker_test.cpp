// The tag walker, fed bodies built here and the bodies of the sample movies,
// whole and in pieces.
#include "support/harness.h"
#include "support/swf_bytes.h"
#include "support/swf_walk.h"
#include "swf/tag_walker.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>

namespace {

std::string le16(uint16_t value)
{
    return std::string{static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
}

// A stage rectangle of four bits-bit fields after the 5-bit field size,
// first bit highest, padded with zero bits to a whole byte.
std::string rect(unsigned bits, int32_t x_min, int32_t x_max, int32_t y_min, int32_t y_max)
{
    std::vector<bool> stream;
    auto put = [&](uint32_t value, unsigned count) {
        for (unsigned i = count; i-- > 0;)
            stream.push_back((value >> i) & 1u);
    };
    put(bits, 5);
    for (int32_t value : {x_min, x_max, y_min, y_max})
        put(static_cast<uint32_t>(value), bits);
    std::string bytes((stream.size() + 7) / 8, '\0');
    for (size_t i = 0; i < stream.size(); ++i)
        if (stream[i])
            bytes[i / 8] = static_cast<char>(bytes[i / 8] | (0x80 >> (i % 8)));
    return bytes;
}

// A tag's header with the 32-bit length, whatever the length.
std::string long_header(unsigned code, uint32_t length)
{
    return le16(static_cast<uint16_t>(code << 6 | 0x3F)) + le32(length);
}

// A tag with the short header when its data allows it.
std::string tag(unsigned code, const std::string& data)
{
    if (data.size() < 0x3F)
        return le16(static_cast<uint16_t>(code << 6 | data.size())) + data;
    return long_header(code, uint32_t(data.size())) + data;
}

std::string long_tag(unsigned code, const std::string& data)
{
    return long_header(code, uint32_t(data.size())) + data;
}

// 550 x 400 pixels at 24 fps, one frame: 13 bytes, so the first tag is at
// offset 21 of the movie.
const std::string HEAD = rect(15, 0, 11000, 0, 8000) + le16(0x1800) + le16(1);
const std::string SHOW = tag(1, "");
const std::string END = tag(0, "");
const std::string BACKGROUND = tag(9, "\x10\x20\x30");

// Everything a walk found, one field a line, for comparing walks whole.
std::string summary(const tag_walk& walk)
{
    std::ostringstream out;
    out << "ending " << walk.ending << "\nrect " << walk.rect_read << ' ' << walk.x_min << ' '
        << walk.x_max << ' ' << walk.y_min << ' ' << walk.y_max << "\nrate " << walk.rate_read
        << ' ' << walk.frame_rate << "\ncount " << walk.count_read << ' ' << walk.frame_count
        << "\nbody " << walk.body_length << "\ntags " << walk.tags << "\nframes "
        << walk.frames_found << "\nend " << walk.end_tag << ' ' << walk.end_tag_offset << ' '
        << walk.bytes_after_end << "\ncut " << walk.cut_tag_offset << ' ' << walk.cut_tag_code
        << ' ' << walk.cut_tag_length << ' ' << walk.cut_tag_missing << "\nwhole "
        << walk.frame_count_offset << ' ' << walk.whole_length << ' ' << walk.max_frames_length
        << "\nattributes " << walk.first_tag_read << ' ' << walk.attributes_read << ' '
        << unsigned(walk.attribute_flags) << "\nscripts " << walk.scripts.do_action << ' '
        << walk.scripts.do_init_action << ' ' << walk.scripts.sprite_do_action << ' '
        << walk.scripts.sprite_do_init_action << ' ' << walk.scripts.do_abc << "\ninside "
        << walk.movies_inside << ' ' << walk.metadata << '\n';
    return out.str();
}

// Walks body fed in pieces of the given sizes, the rest in one last piece.
tag_walk walk_in_pieces(const std::string& body, const std::vector<size_t>& sizes)
{
    tag_walk walk;
    start_tag_walk(walk);
    const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
    size_t at = 0;
    for (size_t size : sizes) {
        size = std::min(size, body.size() - at);
        feed_tag_walk(walk, bytes + at, size);
        at += size;
    }
    feed_tag_walk(walk, bytes + at, body.size() - at);
    finish_tag_walk(walk);
    return walk;
}

tag_walk walk_whole(const std::string& body)
{
    return walk_in_pieces(body, {});
}

std::string description(const tag_walk& walk)
{
    char text[160];
    bool not_clean = describe_tag_walk(walk, text, sizeof text);
    EXPECT_EQ(not_clean, walk.ending != WALK_CLEAN);
    return text;
}

struct WalkCase {
    const char* label;
    std::string body;
    tag_walk_end ending;
    uint64_t tags;
    uint64_t frames;
    std::string message; // empty for a clean walk
    friend void PrintTo(const WalkCase& item, std::ostream* os) { *os << item.label; }
};

class WalkerEndingTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(WalkerEndingTest, TellsHowTheBodyEnds)
{
    const WalkCase& item = GetParam();
    tag_walk walk = walk_whole(item.body);
    EXPECT_EQ(walk.ending, item.ending);
    EXPECT_EQ(walk.tags, item.tags);
    EXPECT_EQ(walk.frames_found, item.frames);
    EXPECT_EQ(walk.end_tag, item.ending == WALK_CLEAN || item.ending == WALK_AFTER_END_TAG);
    EXPECT_EQ(walk.body_length, item.body.size());
    EXPECT_EQ(description(walk), item.message);
    // Where the whole parts end, as the tests' own walker finds them.
    kept_tags own = whole_tags(item.body);
    if (walk.count_read) {
        EXPECT_EQ(walk.frame_count_offset, own.count_offset);
        EXPECT_EQ(walk.whole_length, own.ends.empty() ? own.count_offset + 2 : own.ends.back());
    } else {
        EXPECT_EQ(walk.whole_length, 0u);
    }
    EXPECT_EQ(walk.max_frames_length, 0u);
}

// The end of the 65,535th ShowFrame, the most a frame count can say, is
// noted once; later frames and tags leave it where it is.
TEST(WalkerFrameLimitTest, NotesTheEndOfTheLastFrameACountCanSay)
{
    std::string body = HEAD;
    for (int i = 0; i < 0xFFFF; ++i)
        body += SHOW;
    size_t limit = body.size();
    body += BACKGROUND + SHOW + SHOW + END;
    tag_walk walk = walk_whole(body);
    EXPECT_EQ(walk.ending, WALK_CLEAN);
    EXPECT_EQ(walk.frames_found, 0xFFFFu + 2);
    EXPECT_EQ(walk.max_frames_length, limit);
    EXPECT_EQ(walk.whole_length, body.size());
}

// The same bytes in any pieces, empty ones included, are the same walk.
TEST_P(WalkerEndingTest, GivesTheSameWalkInAnyPieces)
{
    const std::string& body = GetParam().body;
    std::string whole = summary(walk_whole(body));
    EXPECT_EQ(summary(walk_in_pieces(body, std::vector<size_t>(body.size(), 1))), whole);
    std::mt19937 generator(7);
    for (int split = 0; split < 50; ++split) {
        std::vector<size_t> sizes;
        for (size_t at = 0; at < body.size();) {
            size_t size = generator() % 8 == 0 ? 0 : generator() % 20 + 1;
            sizes.push_back(size);
            at += size;
        }
        EXPECT_EQ(summary(walk_in_pieces(body, sizes)), whole) << "split " << split;
    }
}

const std::string TEXT_300 = text_like(300);

// What the tags say, read from the first bytes of FileAttributes and
// DefineBinaryData and from the control tags of DefineSprite (long headers,
// an empty one, a tag after the sprite's End that is not its own), is the
// same in any pieces, a byte at a time included.
TEST(WalkerFindingsTest, ReadsWhatTheTagsSayInAnyPieces)
{
    std::string sprite_tags = tag(12, "\x00") + long_tag(12, TEXT_300) + tag(59, "\x01\x00") +
                              tag(12, "") + END + tag(12, "not counted");
    std::string body = HEAD + tag(69, std::string("\x19\x00\x00\x00", 4)) +
                       tag(39, le16(3) + le16(1) + sprite_tags) + tag(12, "\x00") +
                       long_tag(87, le16(1) + le32(0) + "CWS" + TEXT_300) +
                       tag(87, le16(2) + le32(0) + "ZW") + tag(87, le16(3) + le32(0) + "GFX") +
                       tag(82, "abc") + tag(72, "") + tag(77, "<x/>") + SHOW + END;
    tag_walk whole = walk_whole(body);
    EXPECT_EQ(whole.ending, WALK_CLEAN);
    EXPECT_TRUE(whole.attributes_read);
    EXPECT_EQ(whole.attribute_flags, 0x19u);
    EXPECT_EQ(whole.scripts.do_action, 1u);
    EXPECT_EQ(whole.scripts.do_init_action, 0u);
    EXPECT_EQ(whole.scripts.sprite_do_action, 3u);
    EXPECT_EQ(whole.scripts.sprite_do_init_action, 1u);
    EXPECT_EQ(whole.scripts.do_abc, 2u);
    EXPECT_EQ(whole.movies_inside, 2u);
    EXPECT_TRUE(whole.metadata);
    EXPECT_EQ(summary(walk_in_pieces(body, std::vector<size_t>(body.size(), 1))), summary(whole));
    std::mt19937 generator(11);
    for (int split = 0; split < 50; ++split) {
        std::vector<size_t> sizes;
        for (size_t at = 0; at < body.size();) {
            size_t size = generator() % 8 == 0 ? 0 : generator() % 12 + 1;
            sizes.push_back(size);
            at += size;
        }
        EXPECT_EQ(summary(walk_in_pieces(body, sizes)), summary(whole)) << "split " << split;
    }
    // FileAttributes that is not the first tag says nothing.
    tag_walk second = walk_whole(HEAD + BACKGROUND + tag(69, std::string("\x08\x00\x00\x00", 4)) +
                                 SHOW + END);
    EXPECT_TRUE(second.first_tag_read);
    EXPECT_FALSE(second.attributes_read);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, WalkerEndingTest,
    ::testing::Values(
        WalkCase{"Sound", HEAD + BACKGROUND + SHOW + END, WALK_CLEAN, 3, 1, ""},
        WalkCase{"OnlyTheEndTag", HEAD + END, WALK_CLEAN, 1, 0, ""},
        // Codes above 63 use the high bits of the first byte; only code 1 is a frame.
        WalkCase{"ShowFramesCounted",
                 HEAD + SHOW + tag(65, "") + SHOW + tag(1023, "abc") + long_tag(1, "") +
                     tag(2, "x") + END,
                 WALK_CLEAN, 7, 3, ""},
        WalkCase{"ShowFrameWithData", HEAD + tag(1, "ab") + END, WALK_CLEAN, 2, 1, ""},
        WalkCase{"LongFormOfASmallTag", HEAD + long_tag(2, "abcd") + END, WALK_CLEAN, 2, 0, ""},
        WalkCase{"LongFormOfAnEmptyTag", HEAD + long_tag(9, "") + END, WALK_CLEAN, 2, 0, ""},
        WalkCase{"SixtyThreeBytesNeedTheLongForm", HEAD + tag(2, std::string(63, 'x')) + END,
                 WALK_CLEAN, 2, 0, ""},
        WalkCase{"LongerThan16Bits", HEAD + tag(2, text_like(70000)) + SHOW + END, WALK_CLEAN, 3, 1,
                 ""},

        WalkCase{"Empty", "", WALK_IN_RECT, 0, 0,
                 "the body ends inside the stage rectangle at offset 8"},
        WalkCase{"OnlyTheRectangleSize", HEAD.substr(0, 1), WALK_IN_RECT, 0, 0,
                 "the body ends inside the stage rectangle at offset 9"},
        WalkCase{"RectangleCut", HEAD.substr(0, 8), WALK_IN_RECT, 0, 0,
                 "the body ends inside the stage rectangle at offset 16"},
        WalkCase{"NoFrameRate", HEAD.substr(0, 9), WALK_IN_RATE, 0, 0,
                 "the body ends inside the frame rate at offset 17"},
        WalkCase{"FrameRateCut", HEAD.substr(0, 10), WALK_IN_RATE, 0, 0,
                 "the body ends inside the frame rate at offset 18"},
        WalkCase{"NoFrameCount", HEAD.substr(0, 11), WALK_IN_COUNT, 0, 0,
                 "the body ends inside the frame count at offset 19"},
        WalkCase{"FrameCountCut", HEAD.substr(0, 12), WALK_IN_COUNT, 0, 0,
                 "the body ends inside the frame count at offset 20"},

        WalkCase{"NoTags", HEAD, WALK_NO_END_TAG, 0, 0, "no End tag after 0 tags"},
        WalkCase{"NoEndTagAfterOne", HEAD + SHOW, WALK_NO_END_TAG, 1, 1, "no End tag after 1 tag"},
        WalkCase{"NoEndTag", HEAD + BACKGROUND + SHOW + tag(2, TEXT_300), WALK_NO_END_TAG, 3, 1,
                 "no End tag after 3 tags"},

        WalkCase{"EndTagHeaderCut", HEAD + END.substr(0, 1), WALK_IN_TAG_HEADER, 0, 0,
                 "the body ends inside the header of tag 1 at offset 21"},
        WalkCase{"TagHeaderCut", HEAD + BACKGROUND + SHOW.substr(0, 1), WALK_IN_TAG_HEADER, 1, 0,
                 "the body ends inside the header of tag 2 at offset 26"},
        WalkCase{"LongLengthCut", HEAD + SHOW + long_header(2, 4).substr(0, 5), WALK_IN_TAG_HEADER,
                 1, 1, "the body ends inside the header of tag 2 at offset 23"},
        WalkCase{"LongLengthMissing", HEAD + SHOW + long_header(2, 4).substr(0, 2),
                 WALK_IN_TAG_HEADER, 1, 1, "the body ends inside the header of tag 2 at offset 23"},

        WalkCase{"ShortTagPastTheEnd", HEAD + SHOW + BACKGROUND.substr(0, 3), WALK_TAG_PAST_END, 1,
                 1, "tag 2 (code 9, length 3) at offset 23 runs 2 bytes past the end of the body"},
        WalkCase{"ShowFramePastTheEnd", HEAD + tag(1, "ab").substr(0, 3), WALK_TAG_PAST_END, 0, 0,
                 "tag 1 (code 1, length 2) at offset 21 runs 1 byte past the end of the body"},
        WalkCase{"EndTagPastTheEnd", HEAD + le16(2) + "x", WALK_TAG_PAST_END, 0, 0,
                 "tag 1 (code 0, length 2) at offset 21 runs 1 byte past the end of the body"},
        WalkCase{"LongTagPastTheEnd", HEAD + BACKGROUND + tag(39, TEXT_300).substr(0, 106),
                 WALK_TAG_PAST_END, 1, 0,
                 "tag 2 (code 39, length 300) at offset 26 runs 200 bytes past the end of the "
                 "body"},
        WalkCase{"LongTagWithNoData", HEAD + long_header(39, 300), WALK_TAG_PAST_END, 0, 0,
                 "tag 1 (code 39, length 300) at offset 21 runs 300 bytes past the end of the "
                 "body"},
        WalkCase{"LargestLength", HEAD + SHOW + long_header(1023, 0xFFFFFFFF) + text_like(10),
                 WALK_TAG_PAST_END, 1, 1,
                 "tag 2 (code 1023, length 4294967295) at offset 23 runs 4294967285 bytes past "
                 "the end of the body"},

        WalkCase{"BytesAfterTheEndTag", HEAD + SHOW + END + text_like(15), WALK_AFTER_END_TAG, 2, 1,
                 "15 bytes after the End tag at offset 23"},
        WalkCase{"OneByteAfterTheEndTag", HEAD + END + std::string(1, '\0'), WALK_AFTER_END_TAG, 1,
                 0, "1 byte after the End tag at offset 21"},
        // What follows the first End tag is not walked: no more tags, no more frames.
        WalkCase{"TagsAfterTheEndTag", HEAD + END + SHOW + END, WALK_AFTER_END_TAG, 1, 0,
                 "4 bytes after the End tag at offset 21"}),
    [](const auto& info) { return info.param.label; });

struct RectCase {
    const char* label;
    unsigned bits;
    int32_t x_min, x_max, y_min, y_max;
    friend void PrintTo(const RectCase& item, std::ostream* os) { *os << item.label; }
};

class WalkerRectTest : public ::testing::TestWithParam<RectCase> {};

// The rate and count after the rectangle are read right only when the
// rectangle took exactly its own bytes.
TEST_P(WalkerRectTest, ReadsTheSignedFieldsAndWhatFollows)
{
    const RectCase& item = GetParam();
    std::string body = rect(item.bits, item.x_min, item.x_max, item.y_min, item.y_max) +
                       le16(0x1880) + le16(0x1234) + SHOW + END;
    for (const tag_walk& walk :
         {walk_whole(body), walk_in_pieces(body, std::vector<size_t>(body.size(), 1))}) {
        EXPECT_TRUE(walk.rect_read && walk.rate_read && walk.count_read);
        EXPECT_EQ(walk.x_min, item.x_min);
        EXPECT_EQ(walk.x_max, item.x_max);
        EXPECT_EQ(walk.y_min, item.y_min);
        EXPECT_EQ(walk.y_max, item.y_max);
        EXPECT_EQ(walk.frame_rate, 0x1880);
        EXPECT_DOUBLE_EQ(frames_per_second(walk), 24.5);
        EXPECT_EQ(walk.frame_count, 0x1234);
        EXPECT_EQ(walk.ending, WALK_CLEAN);
        EXPECT_EQ(walk.frames_found, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    FieldSizes, WalkerRectTest,
    ::testing::Values(RectCase{"ZeroBits", 0, 0, 0, 0, 0},
                      // One bit holds only 0 and -1.
                      RectCase{"OneBit", 1, -1, 0, -1, 0},
                      RectCase{"FifteenBits", 15, -16384, 16383, -1, 11000},
                      // The widest fields hold -2^30 to 2^30 - 1.
                      RectCase{"ThirtyOneBits", 31, -1073741824, 1073741823, -1, 1},
                      RectCase{"ThirtyOneBitsAllNegative", 31, -2, -1, -1073741824, -123456789}),
    [](const auto& info) { return info.param.label; });

// A rectangle of 31-bit fields fills 17 bytes; the body can end in any of them.
TEST(WalkerRectCutTest, EndsInsideTheLargestRectangle)
{
    std::string whole = rect(31, -1073741824, 1073741823, -1, 1);
    ASSERT_EQ(whole.size(), 17u);
    for (size_t size = 0; size < whole.size(); ++size) {
        tag_walk walk = walk_whole(whole.substr(0, size));
        EXPECT_EQ(walk.ending, WALK_IN_RECT) << size;
        EXPECT_FALSE(walk.rect_read) << size;
    }
    EXPECT_EQ(walk_whole(whole).ending, WALK_IN_RATE);
}

struct MovieCase {
    const char* file;
    uint64_t tags;
    double width, height; // pixels
    double rate;          // frames per second
    uint64_t end_tag_offset;
    friend void PrintTo(const MovieCase& item, std::ostream* os) { *os << item.file; }
};

class WalkerMovieTest : public ::testing::TestWithParam<MovieCase> {};

// Real movies, made by other tools, walk cleanly to their End tag.
TEST_P(WalkerMovieTest, WalksARealMovieCleanly)
{
    const MovieCase& item = GetParam();
    std::string file = read_file(fixture_path(item.file));
    std::string body =
        file.compare(0, 3, "CWS") == 0 ? zlib_inflate(file.substr(8)) : file.substr(8);
    tag_walk walk = walk_in_pieces(body, {1, 2, 3, 4, 5, 7, 11, 13, 4096});
    EXPECT_EQ(walk.ending, WALK_CLEAN);
    EXPECT_EQ(description(walk), "");
    EXPECT_EQ(walk.tags, item.tags);
    EXPECT_EQ(walk.frames_found, 1u);
    EXPECT_EQ(walk.frame_count, 1u);
    EXPECT_DOUBLE_EQ(stage_width_pixels(walk), item.width);
    EXPECT_DOUBLE_EQ(stage_height_pixels(walk), item.height);
    EXPECT_DOUBLE_EQ(frames_per_second(walk), item.rate);
    EXPECT_EQ(walk.end_tag_offset, item.end_tag_offset);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, WalkerMovieTest,
    ::testing::Values(MovieCase{"movie-uncompressed.swf", 11, 400, 400, 60, 9997},
                      MovieCase{"movie-compressed.swf", 11, 400, 400, 60, 9997},
                      MovieCase{"bitmap.swf", 11, 500, 375, 24, 785},
                      MovieCase{"stylesheet-v50.swf", 9, 500, 375, 24, 8111},
                      // A stage that starts left of and above the origin.
                      MovieCase{"trailing-bytes.swf", 5, 101.3, 25.3, 24, 146}),
    [](const auto& info) {
        std::string name = info.param.file;
        name = name.substr(0, name.find('.'));
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name;
    });

// A caller's buffer too small for the line gets as much as fits, ended.
TEST(WalkerDescriptionTest, CutsTheLineToTheBuffer)
{
    tag_walk walk = walk_whole(HEAD + END + "abc");
    char text[12];
    std::memset(text, 'z', sizeof text);
    EXPECT_TRUE(describe_tag_walk(walk, text, sizeof text));
    EXPECT_EQ(std::string(text), "3 bytes aft");
}

} // namespace
