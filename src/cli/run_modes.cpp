#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "cli/cli.h"
#include "swf/swf.h"
#include "workfile/workfile.h"

// Creates a work file named in path_buffer and makes g_work_stream a stream
// on a duplicate of its descriptor; returns the descriptor, which stays open
// for the final steps after the stream is closed. Ends the run when either
// fails.
static int open_work_stream(char* path_buffer)
{
    int fd = create_work_file(path_buffer);
    if (fd < 0) {
        std::fprintf(stderr, "Can't make temp file: %s\n", std::strerror(errno));
        std::exit(1);
    }
    int stream_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    g_work_stream = stream_fd < 0 ? nullptr : fdopen(stream_fd, "wb+");
    if (g_work_stream == nullptr) {
        std::fprintf(stderr, "Error: %s : %s\n", std::strerror(errno), path_buffer);
        if (stream_fd >= 0)
            close(stream_fd);
        discard_work_file(nullptr, nullptr);
        std::exit(1);
    }
    use_large_buffer(g_work_stream, STREAM_WRITING);
    return fd;
}

// The descriptor on the run's first work file, kept from its creation to
// the end of the run; written only by run_conversion.
static int g_work_fd = -1;

// Abandons the run over an input of the wrong kind.
static int refuse_input(const char* message)
{
    discard_work_file(message, nullptr);
    return 1;
}

static int compress_and_replace(const run_settings& settings)
{
    compress_swf(settings.in_path, settings.out_path, g_compress_level, g_work_stream);
    replace_file(g_work_path, g_work_fd, settings.out_path, settings.in_path);
    return 0;
}

static int decompress_and_replace(const run_settings& settings)
{
    decompress_swf(settings.in_path, settings.out_path, g_work_stream);
    replace_file(g_work_path, g_work_fd, settings.out_path, settings.in_path);
    return 0;
}

// A compressed input is inflated into the work file, which is then deflated
// into a second work file; only that complete file replaces the output, so
// the input (often the output itself) survives any failure on the way. The
// first work file is read back through its descriptor, never its name.
static int recompress_compressed(const run_settings& settings)
{
    decompress_swf(settings.in_path, settings.out_path, g_work_stream);
    int second_fd = open_work_stream(g_second_work_path);
    char first_by_descriptor[32];
    std::snprintf(first_by_descriptor, sizeof first_by_descriptor, "/proc/self/fd/%d", g_work_fd);
    compress_swf(first_by_descriptor, settings.out_path, g_compress_level, g_work_stream);
    replace_file(g_second_work_path, second_fd, settings.out_path, settings.in_path);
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
    replace_file(g_work_path, g_work_fd, settings.out_path, settings.in_path);
    return 0;
}

int run_conversion(const run_settings& settings)
{
    g_work_fd = open_work_stream(g_work_path);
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
