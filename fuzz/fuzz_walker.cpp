// libFuzzer target: arbitrary bytes as a body, through the tag walker in
// one piece, one byte at a time, and in pieces of sizes drawn from a hash
// of the input. Every split must give the same walk. Each piece is copied
// to the end of a heap buffer first, so a read past any piece, not only
// past the input, meets AddressSanitizer's red zone.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "swf/tag_walker.h"

namespace {

// The piece being fed, at the end of a buffer as large as the largest input.
unsigned char* g_piece_buffer = nullptr;
size_t g_piece_capacity = 0;

// Feeds the n bytes at data as one piece, copied to the end of g_piece_buffer.
void feed_piece(tag_walk& walk, const uint8_t* data, size_t n)
{
    if (n > g_piece_capacity) {
        std::free(g_piece_buffer);
        g_piece_buffer = static_cast<unsigned char*>(std::malloc(n));
        if (g_piece_buffer == nullptr)
            std::abort();
        g_piece_capacity = n;
    }
    unsigned char* piece = g_piece_buffer + g_piece_capacity - n;
    if (n > 0)
        std::memcpy(piece, data, n);
    feed_tag_walk(walk, piece, n);
}

// FNV-1a of the input: the seed of its pieces' sizes.
uint64_t hash_of(const uint8_t* data, size_t size)
{
    uint64_t hash = 0xcbf29ce484222325u;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 0x100000001b3u;
    return hash;
}

// The walk of data fed in pieces: split 0 whole, split 1 byte by byte,
// others of sizes below 2^(4 * split), empty ones included, drawn from seed.
void walk_split(tag_walk& walk, const uint8_t* data, size_t size, int split, uint64_t seed)
{
    start_tag_walk(walk);
    size_t at = 0;
    while (at < size) {
        size_t n;
        if (split == 0) {
            n = size;
        } else if (split == 1) {
            n = 1;
        } else {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            n = static_cast<size_t>(seed >> 32) & ((size_t(1) << (seed % (4 * split))) - 1);
        }
        if (n > size - at)
            n = size - at;
        feed_piece(walk, data + at, n);
        at += n;
    }
    finish_tag_walk(walk);
}

// Whether two walks found the same (their working fields may differ).
bool same_results(const tag_walk& a, const tag_walk& b)
{
    return a.rect_read == b.rect_read && a.rate_read == b.rate_read &&
           a.count_read == b.count_read && a.x_min == b.x_min && a.x_max == b.x_max &&
           a.y_min == b.y_min && a.y_max == b.y_max && a.frame_rate == b.frame_rate &&
           a.frame_count == b.frame_count && a.body_length == b.body_length && a.tags == b.tags &&
           a.frames_found == b.frames_found && a.end_tag == b.end_tag &&
           a.end_tag_offset == b.end_tag_offset && a.bytes_after_end == b.bytes_after_end &&
           a.ending == b.ending && a.cut_tag_offset == b.cut_tag_offset &&
           a.cut_tag_code == b.cut_tag_code && a.cut_tag_length == b.cut_tag_length &&
           a.cut_tag_missing == b.cut_tag_missing;
}

// What holds for any walk, whatever the bytes.
void check_walk(const tag_walk& walk, size_t size)
{
    if (walk.body_length != size || walk.frames_found > walk.tags)
        std::abort();
    if (walk.end_tag != (walk.ending == WALK_CLEAN || walk.ending == WALK_AFTER_END_TAG))
        std::abort();
    if ((walk.bytes_after_end > 0) != (walk.ending == WALK_AFTER_END_TAG))
        std::abort();
    char text[160];
    bool not_clean = describe_tag_walk(walk, text, sizeof text);
    if (not_clean != (walk.ending != WALK_CLEAN) || std::strlen(text) >= sizeof text - 1)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int SPLITS = 5;
    uint64_t seed = hash_of(data, size) | 1;
    tag_walk whole;
    walk_split(whole, data, size, 0, seed);
    check_walk(whole, size);
    for (int split = 1; split < SPLITS; ++split) {
        tag_walk walk;
        walk_split(walk, data, size, split, seed);
        if (!same_results(walk, whole))
            std::abort();
    }
    return 0;
}
