#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "cli/cli.h"
#include "swf/swf.h"
#include "workfile/workfile.h"

// Creates a work file named in path_buffer and makes g_work_stream a stream
// on it; ends the run when either fails.
static void open_work_stream(char* path_buffer)
{
    int fd = create_work_file(path_buffer);
    if (fd < 0) {
        std::fprintf(stderr, "Can't make temp file: %s\n", std::strerror(errno));
        std::exit(1);
    }
    g_work_stream = fdopen(fd, "wb+");
    if (g_work_stream == nullptr) {
        std::fprintf(stderr, "Error: %s : %s\n", std::strerror(errno), path_buffer);
        close(fd);
        discard_work_file(nullptr, nullptr);
        std::exit(1);
    }
    use_large_buffer(g_work_stream);
}

// Abandons the run over an input of the wrong kind.
static int refuse_input(const char* message)
{
    discard_work_file(message, nullptr);
    return 1;
}

static int compress_and_replace(const run_settings& settings)
{
    compress_swf(settings.in_path, settings.out_path, g_compress_level, g_work_stream);
    replace_file(g_work_path, settings.out_path);
    return 0;
}

static int decompress_and_replace(const run_settings& settings)
{
    decompress_swf(settings.in_path, settings.out_path, g_work_stream);
    replace_file(g_work_path, settings.out_path);
    return 0;
}

// A compressed input is inflated into the work file, which is then deflated
// into a second work file; only that complete file replaces the output, so
// the input (often the output itself) survives any failure on the way.
static int recompress_compressed(const run_settings& settings)
{
    decompress_swf(settings.in_path, settings.out_path, g_work_stream);
    open_work_stream(g_second_work_path);
    compress_swf(g_work_path, settings.out_path, g_compress_level, g_work_stream);
    replace_file(g_second_work_path, settings.out_path);
    return 0;
}

// Asked for the uncompressed form of a file that already has it: one name
// needs nothing done; two names get a plain copy.
static int copy_uncompressed(const run_settings& settings)
{
    std::fputs("Not a compressed flash file\n", stdout);
    if (settings.one_name)
        return 0;
    std::printf("copy %s to %s\n", settings.in_path, settings.out_path);
    if (copy_into_stream(settings.in_path, g_work_stream) == -1) {
        std::fputs("temp file was lost.\n", stderr);
        std::exit(1);
    }
    replace_file(g_work_path, settings.out_path);
    return 0;
}

int run_conversion(const run_settings& settings)
{
    open_work_stream(g_work_path);
    swf_kind kind = detect_swf_kind(settings.in_path);
    if (kind == SWF_OTHER)
        return refuse_input("Not a flash file.\n");

    if (settings.toggle)
        return kind == SWF_UNCOMPRESSED ? compress_and_replace(settings)
                                        : decompress_and_replace(settings);
    if (!settings.recompress) {
        if (settings.direction == DIRECTION_COMPRESS)
            return kind == SWF_UNCOMPRESSED ? compress_and_replace(settings)
                                            : refuse_input("Not a uncompressed flash file\n");
        return kind == SWF_COMPRESSED ? decompress_and_replace(settings)
                                      : refuse_input("Not a compressed flash file\n");
    }
    if (settings.want_uncompressed)
        return kind == SWF_COMPRESSED ? decompress_and_replace(settings)
                                      : copy_uncompressed(settings);
    return kind == SWF_UNCOMPRESSED ? compress_and_replace(settings)
                                    : recompress_compressed(settings);
}
