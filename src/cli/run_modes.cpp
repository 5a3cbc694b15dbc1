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

// A descriptor on the input the run converts, kept after the converter has
// closed its stream: what the result keeps in place comes from it. Written
// only by run_conversion.
static int g_input_fd = -1;

// Abandons the run over an input of the wrong kind.
static int refuse_input(const char* message, std::FILE* in)
{
    discard_work_file(message, in);
    return 1;
}

// Compresses the uncompressed file open as in into the work stream, in the
// run's compressed form.
static void compress_into_work_stream(const run_settings& settings, std::FILE* in,
                                      const char* in_path)
{
    if (settings.lzma)
        compress_lzma_swf(in, in_path, settings.out_path, g_compress_level, g_work_stream);
    else if (settings.better)
        compress_swf_in_blocks(in, in_path, settings.out_path, g_compress_level,
                               settings.jobs == 0 ? processor_count() : settings.jobs,
                               g_work_stream);
    else
        compress_swf(in, in_path, settings.out_path, g_compress_level, g_work_stream);
}

// Decompresses the input, of the compressed kind given, into the work stream.
static void decompress_into_work_stream(const run_settings& settings, std::FILE* in,
                                        swf_kind kind)
{
    if (kind == SWF_LZMA)
        decompress_lzma_swf(in, settings.in_path, settings.out_path, g_work_stream);
    else
        decompress_swf(in, settings.in_path, settings.out_path, g_work_stream);
}

// Moves the finished work file at work_path onto the output.
static int replace_output(const run_settings& settings, char* work_path, int work_fd)
{
    replace_file(work_path, work_fd, settings.out_path, g_input_fd, settings.one_name);
    return 0;
}

// Reopens the finished first work file for reading through a duplicate of
// its descriptor, rewound: never by a name, so neither a missing /proc nor a
// mode that the umask left without read access can stop it.
static std::FILE* reread_work_file()
{
    int fd = fcntl(g_work_fd, F_DUPFD_CLOEXEC, 0);
    std::FILE* in = nullptr;
    if (fd >= 0 && lseek(fd, 0, SEEK_SET) == 0)
        in = fdopen(fd, "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "Error while opening: %s : %s\n", std::strerror(errno), g_work_path);
        if (fd >= 0)
            close(fd);
        discard_work_file(nullptr, nullptr);
        std::exit(1);
    }
    use_large_buffer(in, STREAM_READING);
    return in;
}

// A compressed input is decompressed into the work file, which is then
// compressed into a second work file; only that complete file replaces the
// output, so the input (often the output itself) survives any failure on the
// way.
static int recompress_compressed(const run_settings& settings, std::FILE* in, swf_kind kind)
{
    decompress_into_work_stream(settings, in, kind);
    int second_fd = open_work_stream(g_second_work_path);
    compress_into_work_stream(settings, reread_work_file(), g_work_path);
    return replace_output(settings, g_second_work_path, second_fd);
}

// Asked for the uncompressed form of a file that already has it: one name
// needs nothing done; two names get a plain copy.
static int copy_uncompressed(const run_settings& settings, std::FILE* in)
{
    std::fputs("Not a compressed flash file\n", stdout);
    if (settings.one_name) {
        std::fclose(in);
        return 0;
    }
    std::printf("copy %s to %s\n", settings.in_path, settings.out_path);
    if (copy_into_stream(in, settings.in_path, g_work_stream) == -1) {
        std::fputs("temp file was lost.\n", stderr);
        std::exit(1);
    }
    return replace_output(settings, g_work_path, g_work_fd);
}

// Compresses (or, with decompress, decompresses) the input into the work
// file and moves that onto the output.
static int convert_and_replace(const run_settings& settings, std::FILE* in, swf_kind kind,
                               bool decompress)
{
    if (decompress)
        decompress_into_work_stream(settings, in, kind);
    else
        compress_into_work_stream(settings, in, settings.in_path);
    return replace_output(settings, g_work_path, g_work_fd);
}

int run_conversion(const run_settings& settings)
{
    g_work_fd = open_work_stream(g_work_path);
    // In place, the file read is the one in the folder pinned for the
    // result: a folder swapped since cannot hand us someone else's file.
    std::FILE* in = settings.one_name && g_output_folder_fd >= 0
                        ? open_swf_file_at(g_output_folder_fd, g_output_name, settings.in_path)
                        : open_swf_file(settings.in_path);
    g_input_fd = fcntl(fileno(in), F_DUPFD_CLOEXEC, 0);
    swf_kind kind = detect_swf_kind(in);
    // Without -z the LZMA form is not one the run knows.
    if (kind == SWF_OTHER || (kind == SWF_LZMA && !settings.lzma))
        return refuse_input("Not a flash file.\n", in);
    bool packed = kind != SWF_UNCOMPRESSED;

    if (settings.toggle)
        return convert_and_replace(settings, in, kind, packed);
    if (!settings.recompress) {
        if (settings.direction == DIRECTION_COMPRESS)
            return packed ? refuse_input("Not a uncompressed flash file\n", in)
                          : convert_and_replace(settings, in, kind, false);
        return packed ? convert_and_replace(settings, in, kind, true)
                      : refuse_input("Not a compressed flash file\n", in);
    }
    if (settings.want_uncompressed)
        return packed ? convert_and_replace(settings, in, kind, true)
                      : copy_uncompressed(settings, in);
    return packed ? recompress_compressed(settings, in, kind)
                  : convert_and_replace(settings, in, kind, false);
}
