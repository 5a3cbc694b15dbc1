// The SHA-256 digests -l gives: of a file's bytes as they are on disk, and
// of the movie as its uncompressed form holds it, which the FWS, CWS and
// ZWS copies of one movie share. nettle does the hashing.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <nettle/sha2.h>

#include "swf/swf.h"

constexpr unsigned SHA256_BYTES = SHA256_DIGEST_SIZE;

// The hash of a movie as its body is decoded: the header of its
// uncompressed form (the family's uncompressed signature, the version and
// a length) goes in first, so the length must be known, or guessed, before
// the first body byte.
struct movie_hasher {
    sha256_ctx context;
    unsigned char header[SWF_HEADER_SIZE]; // the header hashed before the body
};

// Starts the hash of a movie of family and version whose uncompressed form
// is length bytes long, header included.
void start_movie_hash(movie_hasher& hasher, swf_family family, unsigned version, uint32_t length);

// Starts the same hash again, for a body decoded once more from its start.
void restart_movie_hash(movie_hasher& hasher);

// Hashes the next n body bytes.
void feed_movie_hash(movie_hasher& hasher, const unsigned char* data, size_t n);

// Writes the digest of what was hashed into digest (SHA256_BYTES bytes).
void finish_movie_hash(movie_hasher& hasher, unsigned char* digest);

// The hash of a file's bytes, taken as a decoder reads them where it can
// (the zlib form's data) and from the file itself for the rest.
struct file_hasher {
    sha256_ctx context;
    uint64_t hashed; // bytes hashed, from the file's start on
    bool taking;     // the decoder's reads are still the next bytes of the file
};

// Starts the hash of a file with the first n bytes at data, already read.
void start_file_hash(file_hasher& hasher, const unsigned char* data, size_t n);

// Hashes the next n bytes the decoder read; nothing once taking is off (a
// decoder that goes back in the file).
void feed_file_hash(file_hasher& hasher, const unsigned char* data, size_t n);

// Hashes the rest of the file open as in, whose bytes hasher took from
// offset start on, read through buffer (size bytes) from where it stops,
// and writes the digest. A stream over memory serves as a file does.
// Returns 0, or the errno of a failed seek or read.
int finish_file_hash(file_hasher& hasher, std::FILE* in, uint64_t start, unsigned char* buffer,
                     size_t size, unsigned char* digest);
