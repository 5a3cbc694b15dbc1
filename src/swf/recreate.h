// Finding the zlib settings that made a "CWS" movie's stream: every level
// 1 to 9 at memory level 9 (swfflip's own) and 8 (zlib's default), window
// 15 and the default strategy, deflates the body as it is decoded, and a
// setting is dropped at the first byte of its output that differs from the
// file's stream. Kept by a worker and reset from movie to movie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <zlib.h>

// Lowest level first, and at each level memory level 9 before 8.
constexpr unsigned RECREATE_SETTINGS = 18;

// The settings that give a stream back: level 1 to 9, memory level 8 or 9.
struct zlib_setting {
    int level;
    int mem_level;
};

struct zlib_recreator {
    z_stream streams[RECREATE_SETTINGS] = {}; // one deflater per setting, made at first use
    bool ready[RECREATE_SETTINGS] = {};       // deflateInit2 succeeded: deflateEnd is due
    bool live[RECREATE_SETTINGS] = {};        // its output equals the file's so far
    unsigned char* out = nullptr;             // a deflater's output, before comparing
    unsigned char* file_bytes = nullptr;      // the file's bytes it is compared with
    int fd = -1;                              // the file, read where its stream is
    uint64_t stream_start = 0;                // the file offset of the zlib stream
    bool running = false;                     // a setting is live
};

// The setting of candidate index.
zlib_setting recreate_setting(unsigned index);

// Makes every setting live for a new stream that starts at offset
// stream_start of fd. A setting whose deflater cannot be had is not live.
void start_recreation(zlib_recreator& recreator, int fd, uint64_t stream_start);

// Deflates the next n body bytes with every live setting, dropping those
// whose output differs from the file's.
void feed_recreation(zlib_recreator& recreator, const unsigned char* data, size_t n);

// Drops every setting: the body is not decoded whole, or not once.
void abandon_recreation(zlib_recreator& recreator);

// Ends the body: finishes each live setting's stream, which must be the
// file's stream_length bytes. Sets *found to the first setting that gives
// them back and returns true, or returns false when none does.
bool finish_recreation(zlib_recreator& recreator, uint64_t stream_length, zlib_setting* found);

// Gives back all it holds.
void close_recreator(zlib_recreator& recreator);
