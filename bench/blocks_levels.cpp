// Measures -b against zlib level by level, on the bodies of the uncompressed
// movies given (their sizes and times summed, so a folder of small movies is
// one corpus). For each of our levels 1 to 9 it prints zlib's size and time
// (deflateInit2 at that level, window bits 15, memory level 9, 1 MiB buffers,
// as zlib_baseline) and deflate_blocks' at libdeflate_level_for(level) on 1
// and 2 threads. Every -b stream is checked once, outside the timing: it must
// inflate to the body, and be the same bytes on 1 and 2 threads.
//
//   blocks_levels [--repeat N] [--sweep] MOVIE...
//
// Times are the fastest of N runs (default 3): on a shared machine the
// fastest run is the one least disturbed. CPU time (user and system, all
// threads) is printed beside wall time: it is what a busy machine disturbs
// least, and shows what a second thread costs. --sweep adds a table of every
// libdeflate level from 1 to 12, from which the map was chosen.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <vector>
#include <zlib.h>

#include "swf/deflate_blocks.h"

// Bytes handed to zlib per call and taken from it per call, as zlib_baseline.
constexpr size_t ZLIB_CHUNK = 1 << 20;
// The stdio buffer of every stream, as swfflip's.
constexpr size_t STREAM_BUFFER = 128 * 1024;

// The splicer every -b figure runs through, kept from run to run as
// swfflip keeps one per worker.
block_deflater g_deflater;
// The movies measured, from the command line.
std::vector<const char*> g_movies;
// Timed runs per figure; the fastest counts.
int g_repeat = 3;

[[noreturn]] static void fail(const char* what, const char* name)
{
    std::fprintf(stderr, "blocks_levels: %s: %s\n", what, name);
    std::exit(1);
}

// Opens the uncompressed movie at path positioned on its body.
static std::FILE* open_body(const char* path)
{
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr)
        fail("cannot open", path);
    std::setvbuf(in, nullptr, _IOFBF, STREAM_BUFFER);
    unsigned char header[8];
    if (std::fread(header, 1, sizeof header, in) != sizeof header || header[0] != 'F' ||
        header[1] != 'W' || header[2] != 'S')
        fail("not an uncompressed movie", path);
    return in;
}

static std::FILE* open_sink()
{
    std::FILE* out = std::fopen("/dev/null", "wb");
    if (out == nullptr)
        fail("cannot open", "/dev/null");
    std::setvbuf(out, nullptr, _IOFBF, STREAM_BUFFER);
    return out;
}

static double seconds_since(std::chrono::steady_clock::time_point began)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// zlib over the body of path into out; returns the stream's length.
static uint64_t zlib_stream(const char* path, int level, std::FILE* out)
{
    static std::vector<unsigned char> in_buffer(ZLIB_CHUNK), out_buffer(ZLIB_CHUNK);
    std::FILE* in = open_body(path);
    z_stream stream = {};
    if (deflateInit2(&stream, level, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        fail("deflateInit2 failed", path);
    int flush;
    do {
        stream.avail_in = static_cast<uInt>(std::fread(in_buffer.data(), 1, ZLIB_CHUNK, in));
        stream.next_in = in_buffer.data();
        flush = std::feof(in) ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = out_buffer.data();
            stream.avail_out = static_cast<uInt>(ZLIB_CHUNK);
            if (deflate(&stream, flush) == Z_STREAM_ERROR)
                fail("deflate failed", path);
            size_t n = ZLIB_CHUNK - stream.avail_out;
            if (std::fwrite(out_buffer.data(), 1, n, out) != n)
                fail("write failed", path);
        } while (stream.avail_out == 0);
    } while (flush != Z_FINISH);
    uint64_t size = stream.total_out;
    deflateEnd(&stream);
    std::fclose(in);
    return size;
}

// deflate_blocks over the body of path into out; returns the stream's length.
static uint64_t blocks_stream(const char* path, int level, int libdeflate_level, unsigned threads,
                              std::FILE* out)
{
    std::FILE* in = open_body(path);
    uint64_t size = 0;
    if (deflate_blocks_at(g_deflater, in, out, level, libdeflate_level, threads, &size) !=
        BLOCKS_OK)
        fail("deflate_blocks failed", path);
    std::fclose(in);
    return size;
}

struct figure {
    uint64_t bytes;
    double seconds;     // wall time
    double cpu_seconds; // user and system time of every thread
};

// User and system time this process has used so far, all threads included.
static double cpu_seconds_so_far()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The summed size over every movie and the fastest of g_repeat summed times
// of the zlib (threads 0) or -b run; -b takes level for the blocks zlib
// also tries and libdeflate_level for the rest.
static figure measure(int level, int libdeflate_level, unsigned threads)
{
    figure best = {0, 0, 0};
    for (int round = 0; round < g_repeat; ++round) {
        std::FILE* out = open_sink();
        uint64_t bytes = 0;
        double cpu_began = cpu_seconds_so_far();
        auto began = std::chrono::steady_clock::now();
        for (const char* movie : g_movies)
            bytes += threads == 0 ? zlib_stream(movie, level, out)
                                  : blocks_stream(movie, level, libdeflate_level, threads, out);
        double seconds = seconds_since(began);
        double cpu_seconds = cpu_seconds_so_far() - cpu_began;
        std::fclose(out);
        if (round == 0 || seconds < best.seconds)
            best.seconds = seconds;
        if (round == 0 || cpu_seconds < best.cpu_seconds)
            best.cpu_seconds = cpu_seconds;
        best.bytes = bytes;
    }
    return best;
}

// The whole of a stream's bytes.
static std::string read_all(std::FILE* file)
{
    std::string bytes;
    std::rewind(file);
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.append(chunk, n);
    return bytes;
}

// Checks the -b stream of every movie at level and libdeflate_level: one
// zlib stream, nothing after it, inflating to the body, the same on 1 and 2
// threads.
static void check_streams(int level, int libdeflate_level)
{
    for (const char* movie : g_movies) {
        std::string streams[2];
        for (unsigned threads = 1; threads <= 2; ++threads) {
            std::FILE* out = std::tmpfile();
            if (out == nullptr)
                fail("cannot make a temporary file", movie);
            blocks_stream(movie, level, libdeflate_level, threads, out);
            streams[threads - 1] = read_all(out);
            std::fclose(out);
        }
        if (streams[0] != streams[1])
            fail("1 and 2 threads wrote different bytes", movie);
        std::FILE* in = open_body(movie);
        std::string body = read_all(in);
        std::fclose(in);
        body.erase(0, 8);
        std::string inflated(body.size() + 1, '\0');
        uLongf length = inflated.size();
        if (uncompress(reinterpret_cast<Bytef*>(&inflated[0]), &length,
                       reinterpret_cast<const Bytef*>(streams[0].data()),
                       streams[0].size()) != Z_OK ||
            length != body.size() || inflated.compare(0, length, body) != 0)
            fail("the -b stream does not inflate to the body", movie);
    }
}

int main(int argc, char** argv)
{
    bool sweep = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sweep") == 0)
            sweep = true;
        else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc)
            g_repeat = std::atoi(argv[++i]);
        else
            g_movies.push_back(argv[i]);
    }
    if (g_movies.empty() || g_repeat < 1)
        fail("usage", "blocks_levels [--repeat N] [--sweep] MOVIE...");
    if (!open_block_deflater(g_deflater))
        fail("out of memory", "open_block_deflater");

    std::printf("| level | libdeflate level | zlib bytes | -b bytes | -b / zlib bytes "
                "| zlib (s) | -b 1 thread (s) | -b 2 threads (s) "
                "| -b 1 thread / zlib time | -b 2 threads / zlib time "
                "| zlib CPU (s) | -b 1 thread CPU (s) | -b 2 threads CPU (s) |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (int level = 1; level <= 9; ++level) {
        int mapped = libdeflate_level_for(level);
        check_streams(level, mapped);
        figure zlib = measure(level, 0, 0);
        figure one = measure(level, mapped, 1);
        figure two = measure(level, mapped, 2);
        std::printf("| %d | %d | %llu | %llu | %.4f | %.3f | %.3f | %.3f | %.3f | %.3f "
                    "| %.3f | %.3f | %.3f |\n",
                    level, mapped, static_cast<unsigned long long>(zlib.bytes),
                    static_cast<unsigned long long>(one.bytes),
                    double(one.bytes) / double(zlib.bytes), zlib.seconds, one.seconds, two.seconds,
                    one.seconds / zlib.seconds, two.seconds / zlib.seconds, zlib.cpu_seconds,
                    one.cpu_seconds, two.cpu_seconds);
        std::fflush(stdout);
    }
    if (!sweep)
        return 0;
    std::printf("\n| libdeflate level | -b bytes | -b 1 thread (s) | -b 2 threads (s) "
                "| -b 1 thread CPU (s) | -b 2 threads CPU (s) |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (int level = 1; level <= 12; ++level) {
        check_streams(9, level);
        figure one = measure(9, level, 1);
        figure two = measure(9, level, 2);
        std::printf("| %d | %llu | %.3f | %.3f | %.3f | %.3f |\n", level,
                    static_cast<unsigned long long>(one.bytes), one.seconds, two.seconds,
                    one.cpu_seconds, two.cpu_seconds);
        std::fflush(stdout);
    }
    return 0;
}
