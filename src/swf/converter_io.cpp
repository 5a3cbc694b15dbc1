#include "swf/converter_io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "swf/swf.h"
#include "workfile/workfile.h"

std::FILE* open_input(const char* in_path)
{
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait forever.
    int fd = open(in_path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat status;
    if (fstat(fd, &status) != 0) {
        close(fd);
        return nullptr;
    }
    // A pipe or a device would be read once by the header check and again by
    // the converter; a folder fails its header read as it always has.
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        close(fd);
        std::fprintf(stderr, "Not a regular file: %s\n", in_path);
        std::exit(1);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* in = fdopen(fd, "rb");
    if (in == nullptr) {
        int error_number = errno;
        close(fd);
        errno = error_number;
        return nullptr;
    }
    use_large_buffer(in, STREAM_READING);
    return in;
}

std::FILE* open_swf_input(const char* in_path, const char* signature,
                          const char* wrong_kind_message, unsigned char* header)
{
    std::FILE* in = open_input(in_path);
    if (in == nullptr) {
        std::fprintf(stderr, "Error while opening: %s : %s\n", std::strerror(errno), in_path);
        discard_work_file(nullptr, nullptr);
        std::exit(1);
    }
    if (std::fread(header, 1, SWF_HEADER_SIZE, in) < SWF_HEADER_SIZE) {
        discard_work_file("Header error\n", in);
        std::exit(1);
    }
    // Byte for byte: case matters, and the version and length do not.
    if (header[0] != signature[0] || header[1] != signature[1] || header[2] != signature[2]) {
        discard_work_file(wrong_kind_message, in);
        std::exit(1);
    }
    return in;
}

std::FILE* take_output(const char* out_path, std::FILE* out_stream, std::FILE* in)
{
    if (out_stream != nullptr)
        return out_stream;
    std::FILE* out = std::fopen(out_path, "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "Error while opening: %s : %s\n", std::strerror(errno), out_path);
        discard_work_file(nullptr, in);
        std::exit(1);
    }
    use_large_buffer(out, STREAM_WRITING);
    return out;
}

uint64_t input_file_size(std::FILE* in, const char* in_path, std::FILE* out)
{
    int fd = fileno(in);
    if (fd == -1) {
        std::fprintf(stderr, "Error of file size check: %s : %s\n", std::strerror(EBADF), in_path);
        abandon_conversion(in, out);
    }
    // A failed query leaves 0; the length field and the size line then say so.
    struct stat status = {};
    fstat(fd, &status);
    return static_cast<uint64_t>(status.st_size);
}

void abandon_conversion(std::FILE* in, std::FILE* out)
{
    std::fclose(in);
    discard_work_file(nullptr, out);
    std::exit(1);
}

// errno as a failed flush or close left it; EIO when an earlier write set
// the stream's error flag and left nothing more telling.
static int write_error_number()
{
    return errno != 0 ? errno : EIO;
}

void finish_output(std::FILE* out, std::FILE* out_stream)
{
    errno = 0;
    if (std::fflush(out) != 0 || std::ferror(out)) {
        std::fprintf(stderr, "Write error: %s\n", std::strerror(write_error_number()));
        discard_work_file(nullptr, out);
        std::exit(1);
    }
    if (out == out_stream)
        g_work_stream = nullptr;
    if (std::fclose(out) != 0) {
        std::fprintf(stderr, "Write error: %s\n", std::strerror(write_error_number()));
        discard_work_file(nullptr, nullptr);
        std::exit(1);
    }
}

void fail_read(const char* in_path, std::FILE* in, std::FILE* out)
{
    std::fprintf(stderr, "Read error: %s : %s\n", std::strerror(errno), in_path);
    abandon_conversion(in, out);
}

const char* zlib_message_or(const char* msg, const char* stand_in)
{
    return msg != nullptr ? msg : stand_in;
}
