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

// Compresses the uncompressed file at in_path into the work stream, in the
// run's compressed form.
static void compress_into_work_stream(const run_settings& settings, const char* in_path)
{
    if (settings.lzma)
        compress_lzma_swf(in_path, settings.out_path, g_compress_level, g_work_stream);
    else
        compress_swf(in_path, settings.out_path, g_compress_level, g_work_stream);
}

// Decompresses the input, of the compressed kind given, into the work stream.
static void decompress_into_work_stream(const run_settings& settings, swf_kind kind)
{
    if (kind == SWF_LZMA)
        decompress_lzma_swf(settings.in_path, settings.out_path, g_work_stream);
    else
        decompress_swf(settings.in_path, settings.out_path, g_work_stream);
}

static int compress_and_replace(const run_settings& settings)
{
    compress_into_work_stream(settings, settings.in_path);
    replace_file(g_work_path, g_work_fd, settings.out_path, settings.in_path);
    return 0;
}

static int decompress_and_replace(const run_settings& settings, swf_kind kind)
{
    decompress_into_work_stream(settings, kind);
    replace_file(g_work_path, g_work_fd, settings.out_path, settings.in_path);
    return 0;
}

// A compressed input is decompressed into the work file, which is then
// compressed into a second work file; only that complete file replaces the
// output, so the input (often the output itself) survives any failure on the
// way. The first work file is read back through its descriptor, never its
// name.
static int recompress_compressed(const run_settings& settings, swf_kind kind)
{
    decompress_into_work_stream(settings, kind);
    int second_fd = open_work_stream(g_second_work_path);
    char first_by_descriptor[32];
    std::snprintf(first_by_descriptor, sizeof first_by_descriptor, "/proc/self/fd/%d", g_work_fd);
    compress_into_work_stream(settings, first_by_descriptor);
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
    // Without -z the LZMA form is not one the run knows.
    if (kind == SWF_OTHER || (kind == SWF_LZMA && !settings.lzma))
        return refuse_input("Not a flash file.\n");
    bool packed = kind != SWF_UNCOMPRESSED;

    if (settings.toggle)
        return packed ? decompress_and_replace(settings, kind) : compress_and_replace(settings);
    if (!settings.recompress) {
        if (settings.direction == DIRECTION_COMPRESS)
            return packed ? refuse_input("Not a uncompressed flash file\n")
                          : compress_and_replace(settings);
        return packed ? decompress_and_replace(settings, kind)
                      : refuse_input("Not a compressed flash file\n");
    }
    if (settings.want_uncompressed)
        return packed ? decompress_and_replace(settings, kind) : copy_uncompressed(settings);
    return packed ? recompress_compressed(settings, kind) : compress_and_replace(settings);
}
