// The block splicer behind -b: the body compressed by libdeflate in
// independent 1 MiB blocks, several at once if asked, joined into one zlib
// stream. Each block's data is decoded again with zlib and compared with its
// input before a byte of it is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The body is read, compressed and checked in blocks of this size.
constexpr size_t DEFLATE_BLOCK_SIZE = 1 << 20;
// More threads than this are taken as this many: each costs about 2 MiB.
constexpr unsigned MAX_BLOCK_THREADS = 64;

enum block_deflate_status {
    BLOCKS_OK,
    BLOCKS_READ_ERROR,   // reading in failed; errno says why
    BLOCKS_WRITE_ERROR,  // writing out failed; errno says why
    BLOCKS_CHECK_FAILED, // a block's compressed data did not decode to its input
    BLOCKS_NO_MEMORY,    // a buffer, a compressor or an inflater could not be had
};

// Reads the rest of in (the body) and writes one complete zlib stream of it
// to out: a 2-byte header, the blocks' data in order, the body's adler32.
// level is a libdeflate level (0 to 12; see libdeflate_level_for); threads
// blocks (taken as 1 to MAX_BLOCK_THREADS) are compressed at once. The
// same body and level give the same bytes whatever threads is. Memory stays
// at about two blocks per thread plus a compressor, whatever the body's size.
// Returns BLOCKS_OK with the stream's length in *compressed_size, or the
// first failure, with errno as the failed read or write left it; out then
// holds a partial stream. Nothing here ends the process or prints; a write
// failure that shows only when out is flushed is the caller's to catch.
block_deflate_status deflate_blocks(std::FILE* in, std::FILE* out, int level, unsigned threads,
                                    uint64_t* compressed_size);

// The libdeflate level for our level 1 to 9 (-1 .. -9): at each, -b writes
// no more bytes than zlib does at the same level, and in less time on 2
// threads (on 1 thread, -1 to -8 take about zlib's time or less, -9 more;
// docs/benchmarks.md has the figures). Levels outside 1 to 9 are clamped.
int libdeflate_level_for(int level);
