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
// More threads than this are taken as this many: each holds up to two
// blocks at once, and a block about 3 MiB of buffers.
constexpr unsigned MAX_BLOCK_THREADS = 64;

enum block_deflate_status {
    BLOCKS_OK,
    BLOCKS_READ_ERROR,   // reading in failed; errno says why
    BLOCKS_WRITE_ERROR,  // writing out failed; errno says why
    BLOCKS_CHECK_FAILED, // a block's compressed data did not decode to its input
    BLOCKS_NO_MEMORY,    // a buffer, a compressor or an inflater could not be had
};

struct block_deflater_state;

// What -b keeps from one file to the next: for each thread that has been
// needed, its two block buffers, a libdeflate compressor for each level used
// so far, zlib's inflater for the checks and, once a block has wanted it,
// zlib's deflater. Made empty by open_block_deflater, filled as the bodies
// given need, released by close_block_deflater. One caller at a time.
struct block_deflater {
    block_deflater_state* state = nullptr;
};

// Makes deflater ready for deflate_blocks; nothing is allocated for blocks
// yet. Returns false when even that small state cannot be had.
bool open_block_deflater(block_deflater& deflater);

// Releases everything deflater holds; safe on one that was never opened or
// is already closed.
void close_block_deflater(block_deflater& deflater);

// Reads the rest of in (the body) and writes one complete zlib stream of it
// to out: a 2-byte header (the level hint zlib gives level), the blocks'
// data in order, the body's adler32. level is ours, 1 to 9 (clamped), and
// picks libdeflate's level through libdeflate_level_for. A block that
// libdeflate packs more than 8 to 1, and any block under 64 KiB, is also
// deflated by zlib at level, and the shorter of the two is kept: highly
// repetitive and tiny data are where libdeflate can write a few bytes more
// than zlib. threads blocks (taken as 1 to MAX_BLOCK_THREADS) are
// compressed at once, each thread taking the next block as it frees up, up
// to two blocks per thread read ahead of the one being written; with 1, no
// thread is started and one block is held. The same body and level give
// the same bytes whatever threads is. Memory stays at that many blocks and
// their compressors, whatever the body's size, and is kept in deflater for
// the next call.
// Returns BLOCKS_OK with the stream's length in *compressed_size, or the
// first failure, with errno as the failed read or write left it; out then
// holds a partial stream and deflater is still good for the next file.
// Nothing here ends the process or prints; a write failure that shows only
// when out is flushed is the caller's to catch.
block_deflate_status deflate_blocks(block_deflater& deflater, std::FILE* in, std::FILE* out,
                                    int level, unsigned threads, uint64_t* compressed_size);

// As deflate_blocks, with libdeflate's level (0 to 12) given rather than
// taken from the map: for measuring and testing levels the map leaves out.
block_deflate_status deflate_blocks_at(block_deflater& deflater, std::FILE* in, std::FILE* out,
                                       int level, int libdeflate_level, unsigned threads,
                                       uint64_t* compressed_size);

// The libdeflate level for our level 1 to 9 (-1 .. -9), chosen on the body
// of real movies joined by bench/real_body (docs/benchmarks.md): at each of
// -1 to -8, -b on one thread writes fewer bytes than zlib at the same level
// in less time, and -9 writes the fewest bytes of all levels. Levels
// outside 1 to 9 are clamped.
int libdeflate_level_for(int level);
