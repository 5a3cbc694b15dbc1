// Times libswfflip's decompression of a CWS movie held in memory into a
// buffer (swfflip_convert) against the tool's -d core on the same bytes
// (decompress_swf from the file into a work file with no name in TMPDIR),
// in pairs, and prints the medians and their ratio:
//     api_decompress MOVIE PAIRS
// Both results are checked to be the same bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/swfflip.h"
#include "convert/convert.h"
#include "platform/platform.h"
#include "swf/converter_io.h"

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The tool's -d core: the movie's file decompressed into an unnamed work
// file, its codecs reused as a worker reuses them. Returns the result.
std::string tool_core(const char* path, codec_states& codecs, double* seconds)
{
    std::string folder = temp_folder_path();
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    std::FILE* in = std::fopen(path, "rb");
    std::FILE* out = fdopen(dup(fd), "wb");
    if (fd < 0 || in == nullptr || out == nullptr) {
        std::perror("api_decompress");
        std::exit(1);
    }
    static char read_buffer[128 * 1024], write_buffer[128 * 1024];
    std::setvbuf(in, read_buffer, _IOFBF, sizeof read_buffer);
    std::setvbuf(out, write_buffer, _IOFBF, sizeof write_buffer);
    conversion c;
    c.in = in;
    c.in_path = path;
    c.out = out;
    c.out_path = c.work_path = "work";
    c.codecs = &codecs;
    double start = now();
    bool done = decompress_swf(c);
    *seconds = now() - start;
    std::fclose(in);
    if (!done) {
        std::fprintf(stderr, "api_decompress: the core failed\n");
        std::exit(1);
    }
    struct stat status;
    fstat(fd, &status);
    std::string result(size_t(status.st_size), '\0');
    if (pread(fd, &result[0], result.size(), 0) != ssize_t(result.size()))
        std::exit(1);
    close(fd);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: api_decompress MOVIE PAIRS\n");
        return 2;
    }
    std::FILE* file = std::fopen(argv[1], "rb");
    if (file == nullptr)
        return 1;
    std::string movie;
    char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        movie.append(chunk, got);
    std::fclose(file);

    swfflip_context* context = swfflip_context_new();
    codec_states codecs;
    open_inflate_engine(codecs.inflater);
    swfflip_info info;
    swfflip_inspect(context, movie.data(), movie.size(), &info);
    std::vector<unsigned char> out(info.length);
    swfflip_options options;
    swfflip_options_init(&options);
    std::vector<double> api_times, core_times;
    int pairs = std::atoi(argv[2]);
    for (int i = 0; i <= pairs; ++i) {
        double core_seconds;
        std::string expected = tool_core(argv[1], codecs, &core_seconds);
        size_t size = 0;
        double start = now();
        int code = swfflip_convert(context, movie.data(), movie.size(), out.data(), out.size(),
                                   &size, &options, nullptr);
        double api_seconds = now() - start;
        if (code != SWFFLIP_OK || size != expected.size() ||
            std::memcmp(out.data(), expected.data(), size) != 0) {
            std::fprintf(stderr, "api_decompress: the results differ\n");
            return 1;
        }
        if (i == 0) // warm-up
            continue;
        api_times.push_back(api_seconds);
        core_times.push_back(core_seconds);
    }
    close_codec_states(codecs);
    swfflip_context_free(context);
    double api = median(api_times), core = median(core_times);
    std::printf("%.4f %.4f %.3f\n", api, core, api / core);
    return 0;
}
