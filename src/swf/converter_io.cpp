#include "swf/converter_io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "swf/swf.h"
#include "swf/tag_walker.h"
#include "workfile/workfile.h"

std::FILE* open_input(const char* in_path, bool* special)
{
    return open_input_at(AT_FDCWD, in_path, special);
}

std::FILE* open_input_at(int dir_fd, const char* in_name, bool* special)
{
    *special = false;
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait forever.
    int fd = openat(dir_fd, in_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat status;
    if (fstat(fd, &status) != 0) {
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        close(fd);
        *special = true;
        return nullptr;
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

void read_swf_header(std::FILE* in, const char* signature, const char* wrong_kind_message,
                     unsigned char* header)
{
    if (std::fread(header, 1, SWF_HEADER_SIZE, in) < SWF_HEADER_SIZE) {
        discard_work_file("Header error\n", in);
        std::exit(1);
    }
    // Byte for byte: case matters, and the version and length do not.
    if (header[0] != signature[0] || header[1] != signature[1] || header[2] != signature[2]) {
        discard_work_file(wrong_kind_message, in);
        std::exit(1);
    }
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

size_t read_some(unsigned char* buffer, size_t size, std::FILE* in, int* error)
{
    size_t got = std::fread(buffer, 1, size, in);
    // A short read is the end of the input only when it is no error.
    if (std::ferror(in))
        *error = errno != 0 ? errno : EIO;
    return got;
}

size_t read_block(unsigned char* buffer, size_t size, const char* in_path, std::FILE* in,
                  std::FILE* out)
{
    int error = 0;
    size_t got = read_some(buffer, size, in, &error);
    if (error != 0) {
        std::fprintf(stderr, "Read error: %s : %s\n", std::strerror(error), in_path);
        abandon_conversion(in, out);
    }
    return got;
}

bool write_body(body_sink& sink, const unsigned char* data, size_t n, uint64_t total_out)
{
    if (sink.out != nullptr)
        return write_decompressed(data, n, total_out, sink.in_path, sink.out);
    if (total_out > MAX_SWF_FILE_LENGTH - SWF_HEADER_SIZE) {
        sink.too_large = true;
        return false;
    }
    feed_tag_walk(*sink.walk, data, n);
    return true;
}

void keep_for_walker(body_sink& sink, const unsigned char* data, size_t n, uint64_t total_out)
{
    if (sink.walk != nullptr)
        write_body(sink, data, n, total_out);
}

bool restart_body(body_sink& sink)
{
    sink.too_large = false;
    if (sink.walk != nullptr) {
        start_tag_walk(*sink.walk);
        return true;
    }
    return std::fflush(sink.out) == 0 && ftruncate(fileno(sink.out), SWF_HEADER_SIZE) == 0 &&
           std::fseek(sink.out, SWF_HEADER_SIZE, SEEK_SET) == 0;
}

void fail_decoding(const decode_result& result, const char* stage_format, const char* ended_format,
                   const char* in_path, std::FILE* in, std::FILE* out)
{
    if (result.status == DECODE_READ_ERROR)
        std::fprintf(stderr, "Read error: %s : %s\n", std::strerror(result.read_error), in_path);
    else if (result.status == DECODE_FAILED)
        std::fprintf(stderr, result.input_ended ? ended_format : stage_format, result.code,
                     zlib_message_or(result.message, "(null)"));
    abandon_conversion(in, out);
}

uint32_t uncompressed_file_size(std::FILE* in, const char* in_path, std::FILE* out)
{
    uint64_t file_size = input_file_size(in, in_path, out);
    // The length field has 32 bits: a larger movie cannot be described, and
    // a wrapped length would pass for a true one.
    if (file_size > MAX_SWF_FILE_LENGTH) {
        std::fprintf(stderr, "File too large for the SWF format (4 GiB or more): %s\n", in_path);
        abandon_conversion(in, out);
    }
    return static_cast<uint32_t>(file_size);
}

uint32_t start_uncompressed_output(unsigned char* header, const char* in_path, std::FILE* in,
                                   std::FILE* out)
{
    uint32_t in_size = static_cast<uint32_t>(input_file_size(in, in_path, out));
    uint32_t declared_length = read_file_length(header);
    // Both sizes leave out 4 header bytes; 32-bit arithmetic wraps as on disk.
    std::printf("Compressed size: %lu Uncompressed size: %lu\n",
                static_cast<unsigned long>(uint32_t(in_size - 4)),
                static_cast<unsigned long>(uint32_t(declared_length - 4)));
    header[0] = 'F';
    std::fwrite(header, 1, SWF_HEADER_SIZE, out);
    return declared_length;
}

uint32_t begin_compression(std::FILE* in, const char* in_path, const char* out_path,
                           std::FILE* out_stream, unsigned char* header, std::FILE** out)
{
    read_swf_header(in, "FWS", "Not a uncompressed flash file\n", header);
    *out = take_output(out_path, out_stream, in);
    uint32_t in_size = uncompressed_file_size(in, in_path, *out);
    // The printed sizes leave out 4 header bytes; 32-bit arithmetic wraps as on disk.
    std::printf("Uncompressed size: %lu\n", static_cast<unsigned long>(uint32_t(in_size - 4)));
    return in_size;
}

bool write_decompressed(const unsigned char* data, size_t n, uint64_t total_out,
                        const char* in_path, std::FILE* out)
{
    if (total_out > MAX_SWF_FILE_LENGTH - SWF_HEADER_SIZE) {
        std::fprintf(stderr, "Decompressed file too large for the SWF format (4 GiB or more): %s\n",
                     in_path);
        return false;
    }
    if (n > 0 && std::fwrite(data, 1, n, out) < n) {
        std::fprintf(stderr, "Write error: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

void write_at(long offset, const unsigned char* bytes, size_t n, std::FILE* in, std::FILE* out)
{
    // A header left as it was would be a corrupt file passed on as a good
    // one, so this update is checked like any other write.
    if (std::fflush(out) != 0 || std::fseek(out, offset, SEEK_SET) != 0 ||
        std::fwrite(bytes, 1, n, out) < n) {
        std::fprintf(stderr, "Write error: %s\n", std::strerror(errno));
        abandon_conversion(in, out);
    }
}

void check_file_length(uint64_t body_length, uint32_t declared_length, const char* out_path,
                       std::FILE* in, std::FILE* out, std::FILE* out_stream)
{
    uint32_t inflated = static_cast<uint32_t>(body_length);
    if (inflated == uint32_t(declared_length - 8))
        return;
    std::printf("Size mismatch (%lu != %lu), updating header...\n",
                static_cast<unsigned long>(inflated),
                static_cast<unsigned long>(uint32_t(declared_length - 8)));
    if (fileno(out) == -1) {
        std::fprintf(stderr, "Error: %s : %s\n", std::strerror(EBADF),
                     out_stream != nullptr ? g_work_path : out_path);
        abandon_conversion(in, out);
    }
    // Every decompressed byte stays where it is; only bytes 4 to 7 change.
    unsigned char length_bytes[4];
    write_le32(length_bytes, inflated + 8);
    write_at(4, length_bytes, sizeof length_bytes, in, out);
}

const char* zlib_message_or(const char* msg, const char* stand_in)
{
    return msg != nullptr ? msg : stand_in;
}
