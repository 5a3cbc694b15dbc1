#include "swf/recreate.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// A deflater's output is compared in pieces of this size.
constexpr unsigned RECREATE_CHUNK = 65536;
// The body is handed to the deflaters in pieces of this size, so that a
// setting is dropped soon after its first differing byte: the zlib header
// (whose level bits leave at most three levels alive) comes out with the
// first piece, and a block as soon as it is complete.
constexpr size_t RECREATE_PIECE = 4096;

zlib_setting recreate_setting(unsigned index)
{
    return {int(index / 2) + 1, index % 2 == 0 ? 9 : 8};
}

void start_recreation(zlib_recreator& recreator, int fd, uint64_t stream_start)
{
    recreator.fd = fd;
    recreator.stream_start = stream_start;
    recreator.running = false;
    if (recreator.out == nullptr)
        recreator.out = static_cast<unsigned char*>(std::malloc(RECREATE_CHUNK));
    if (recreator.file_bytes == nullptr)
        recreator.file_bytes = static_cast<unsigned char*>(std::malloc(RECREATE_CHUNK));
    if (recreator.out == nullptr || recreator.file_bytes == nullptr) {
        abandon_recreation(recreator);
        return;
    }
    for (unsigned i = 0; i < RECREATE_SETTINGS; ++i) {
        z_stream& stream = recreator.streams[i];
        if (recreator.ready[i] && deflateReset(&stream) != Z_OK) {
            deflateEnd(&stream);
            recreator.ready[i] = false;
        }
        if (!recreator.ready[i]) {
            zlib_setting setting = recreate_setting(i);
            stream = z_stream();
            recreator.ready[i] = deflateInit2(&stream, setting.level, Z_DEFLATED, 15,
                                              setting.mem_level, Z_DEFAULT_STRATEGY) == Z_OK;
        }
        recreator.live[i] = recreator.ready[i];
        recreator.running = recreator.running || recreator.live[i];
    }
}

// Whether the n bytes a deflater wrote at offset at of its stream are the
// file's bytes there.
static bool same_as_file(zlib_recreator& recreator, uint64_t at, size_t n)
{
    size_t have = 0;
    while (have < n) {
        ssize_t got = pread(recreator.fd, recreator.file_bytes + have, n - have,
                            static_cast<off_t>(recreator.stream_start + at + have));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        have += static_cast<size_t>(got);
    }
    return std::memcmp(recreator.out, recreator.file_bytes, n) == 0;
}

// Runs setting index's deflater over n bytes at data with flush, comparing
// all it writes; drops the setting at the first difference.
static void run_setting(zlib_recreator& recreator, unsigned index, const unsigned char* data,
                        size_t n, int flush)
{
    z_stream& stream = recreator.streams[index];
    stream.next_in = const_cast<unsigned char*>(data);
    stream.avail_in = static_cast<uInt>(n);
    for (;;) {
        uint64_t at = stream.total_out;
        stream.next_out = recreator.out;
        stream.avail_out = RECREATE_CHUNK;
        int result = deflate(&stream, flush);
        size_t written = RECREATE_CHUNK - stream.avail_out;
        if ((result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) ||
            (written > 0 && !same_as_file(recreator, at, written))) {
            recreator.live[index] = false;
            return;
        }
        if (result == Z_STREAM_END || (stream.avail_in == 0 && stream.avail_out > 0))
            return;
    }
}

void feed_recreation(zlib_recreator& recreator, const unsigned char* data, size_t n)
{
    while (recreator.running && n > 0) {
        size_t piece = n < RECREATE_PIECE ? n : RECREATE_PIECE;
        bool any = false;
        for (unsigned i = 0; i < RECREATE_SETTINGS; ++i) {
            if (!recreator.live[i])
                continue;
            run_setting(recreator, i, data, piece, Z_NO_FLUSH);
            any = any || recreator.live[i];
        }
        recreator.running = any;
        data += piece;
        n -= piece;
    }
}

void abandon_recreation(zlib_recreator& recreator)
{
    for (bool& live : recreator.live)
        live = false;
    recreator.running = false;
}

bool finish_recreation(zlib_recreator& recreator, uint64_t stream_length, zlib_setting* found)
{
    bool matched = false;
    for (unsigned i = 0; i < RECREATE_SETTINGS && recreator.running && !matched; ++i) {
        if (!recreator.live[i])
            continue;
        run_setting(recreator, i, nullptr, 0, Z_FINISH);
        if (recreator.live[i] && recreator.streams[i].total_out == stream_length) {
            *found = recreate_setting(i);
            matched = true;
        }
    }
    abandon_recreation(recreator);
    return matched;
}

void close_recreator(zlib_recreator& recreator)
{
    for (unsigned i = 0; i < RECREATE_SETTINGS; ++i) {
        if (recreator.ready[i])
            deflateEnd(&recreator.streams[i]);
        recreator.ready[i] = false;
    }
    abandon_recreation(recreator);
    std::free(recreator.out);
    std::free(recreator.file_bytes);
    recreator.out = nullptr;
    recreator.file_bytes = nullptr;
}
