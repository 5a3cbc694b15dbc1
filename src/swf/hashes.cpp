/*
 * Keeps two kinds of SHA-256 in nettle contexts. The movie hash begins with a header that stays in
 * the hasher, so a restart can hash it again before the body. The file hash counts the bytes fed
 * to it, and its finish reads the rest from the stream.
 */
#include "swf/hashes.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

void start_movie_hash(movie_hasher& hasher, swf_family family, unsigned version, uint32_t length)
{
    std::memcpy(hasher.header, swf_signature(family, SWF_UNCOMPRESSED), 3);
    hasher.header[3] = static_cast<unsigned char>(version);
    write_le32(hasher.header + 4, length);
    restart_movie_hash(hasher);
}

void restart_movie_hash(movie_hasher& hasher)
{
    sha256_init(&hasher.context);
    sha256_update(&hasher.context, sizeof hasher.header, hasher.header);
}

void feed_movie_hash(movie_hasher& hasher, const unsigned char* data, size_t n)
{
    sha256_update(&hasher.context, n, data);
}

void finish_movie_hash(movie_hasher& hasher, unsigned char* digest)
{
    // nettle also resets the context here, without the header, so another body needs a start or
    // restart first.
    sha256_digest(&hasher.context, SHA256_BYTES, digest);
}

void start_file_hash(file_hasher& hasher, const unsigned char* data, size_t n)
{
    sha256_init(&hasher.context);
    if (n > 0)
        sha256_update(&hasher.context, n, data);
    hasher.hashed = n;
    hasher.taking = true;
}

void feed_file_hash(file_hasher& hasher, const unsigned char* data, size_t n)
{
    // A skipped feed leaves hashed unchanged, so the finish resumes from there.
    if (!hasher.taking || n == 0)
        return;
    sha256_update(&hasher.context, n, data);
    hasher.hashed += n;
}

int finish_file_hash(file_hasher& hasher, std::FILE* in, uint64_t start, unsigned char* buffer,
                     size_t size, unsigned char* digest)
{
    errno = 0;
    // With start 100 and hashed 8, reading resumes at 108; the seek also clears an end-of-file
    // mark.
    if (fseeko(in, static_cast<off_t>(start + hasher.hashed), SEEK_SET) != 0)
        return errno != 0 ? errno : EIO;
    for (;;) {
        size_t got = std::fread(buffer, 1, size, in);
        if (got > 0)
            sha256_update(&hasher.context, got, buffer);
        if (got < size) {
            if (std::ferror(in))
                return errno != 0 ? errno : EIO;
            break;
        }
    }
    sha256_digest(&hasher.context, SHA256_BYTES, digest);
    return 0;
}
