#include "swf/converter_io.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "swf/hashes.h"
#include "swf/recreate.h"
#include "swf/buffer_stream.h"
#include "swf/swf.h"
#include "swf/tag_walker.h"

bool read_swf_header(conversion& c, const char* signature, const char* wrong_kind_message,
                     unsigned char* header)
{
    if (std::fread(header, 1, SWF_HEADER_SIZE, c.in) < SWF_HEADER_SIZE) {
        say(c.sink, TO_STANDARD_ERROR, "Header error\n");
        c.fault = FAULT_HEADER;
        return false;
    }
    // Byte for byte: case matters, and the version and length do not.
    if (header[0] != signature[0] || header[1] != signature[1] || header[2] != signature[2]) {
        say(c.sink, TO_STANDARD_ERROR, "%s", wrong_kind_message);
        c.fault = FAULT_WRONG_FORM;
        return false;
    }
    count_conversion_bytes(c, SWF_HEADER_SIZE, 0);
    return true;
}

bool input_file_size(conversion& c, uint64_t* size)
{
    if (c.known_in_size >= 0) {
        *size = static_cast<uint64_t>(c.known_in_size);
        return true;
    }
    int fd = fileno(c.in);
    if (fd == -1) {
        say(c.sink, TO_STANDARD_ERROR, "Error of file size check: %s : %s\n",
            std::strerror(EBADF), c.in_path);
        c.fault = FAULT_READ;
        return false;
    }
    // A failed query leaves 0; the length field and the size line then say so.
    struct stat status = {};
    fstat(fd, &status);
    *size = static_cast<uint64_t>(status.st_size);
    return true;
}

// errno as a failed flush or close left it; EIO when an earlier write set
// the stream's error flag and left nothing more telling.
static int write_error_number()
{
    return errno != 0 ? errno : EIO;
}

bool finish_output(conversion& c)
{
    errno = 0;
    if (std::fflush(c.out) != 0 || std::ferror(c.out)) {
        say(c.sink, TO_STANDARD_ERROR, "Write error: %s\n", std::strerror(write_error_number()));
        c.fault = FAULT_WRITE;
        return false;
    }
    std::FILE* out = c.out;
    c.out = nullptr;
    if (std::fclose(out) != 0) {
        say(c.sink, TO_STANDARD_ERROR, "Write error: %s\n", std::strerror(write_error_number()));
        c.fault = FAULT_WRITE;
        return false;
    }
    return true;
}

size_t read_some(unsigned char* buffer, size_t size, std::FILE* in, int* error)
{
    size_t got = std::fread(buffer, 1, size, in);
    // A short read is the end of the input only when it is no error.
    if (std::ferror(in))
        *error = errno != 0 ? errno : EIO;
    return got;
}

bool read_block(conversion& c, unsigned char* buffer, size_t size, size_t* got)
{
    int error = 0;
    *got = read_some(buffer, size, c.in, &error);
    if (error != 0) {
        say(c.sink, TO_STANDARD_ERROR, "Read error: %s : %s\n", std::strerror(error), c.in_path);
        c.fault = FAULT_READ;
        return false;
    }
    count_conversion_bytes(c, *got, 0);
    return true;
}

bool write_result(conversion& c, const unsigned char* data, size_t n)
{
    if (n > 0 && std::fwrite(data, 1, n, c.out) < n) {
        say(c.sink, TO_STANDARD_ERROR, "Write error: %s\n", std::strerror(errno));
        c.fault = FAULT_WRITE;
        return false;
    }
    count_conversion_bytes(c, 0, n);
    return true;
}

bool write_body(body_sink& sink, const unsigned char* data, size_t n, uint64_t total_out)
{
    if (total_out > MAX_SWF_FILE_LENGTH - SWF_HEADER_SIZE) {
        if (sink.out != nullptr) {
            say(sink.out->sink, TO_STANDARD_ERROR,
                "Decompressed file too large for the SWF format (4 GiB or more): %s\n",
                sink.out->in_path);
            sink.out->fault = FAULT_TOO_LARGE;
        } else {
            sink.too_large = true;
        }
        return false;
    }
    // A bomb stops at its bound, however small its compressed form.
    if (sink.out != nullptr && sink.out->max_output != 0 &&
        SWF_HEADER_SIZE + total_out > sink.out->max_output) {
        say(sink.out->sink, TO_STANDARD_ERROR,
            "Decompressed movie larger than the limit of %llu bytes: %s\n",
            static_cast<unsigned long long>(sink.out->max_output), sink.out->in_path);
        sink.out->fault = FAULT_OUTPUT_LIMIT;
        return false;
    }
    if (sink.out != nullptr && !write_result(*sink.out, data, n))
        return false;
    if (sink.walk != nullptr)
        feed_tag_walk(*sink.walk, data, n);
    if (sink.hash != nullptr)
        feed_movie_hash(*sink.hash, data, n);
    if (sink.recreate != nullptr)
        feed_recreation(*sink.recreate, data, n);
    return true;
}

void note_input_read(body_sink& sink, const unsigned char* data, size_t n)
{
    if (sink.file_hash != nullptr)
        feed_file_hash(*sink.file_hash, data, n);
}

void keep_for_walker(body_sink& sink, const unsigned char* data, size_t n, uint64_t total_out)
{
    if (sink.walk != nullptr || (sink.out != nullptr && sink.out->keep_decoded))
        write_body(sink, data, n, total_out);
}

bool restart_body(body_sink& sink)
{
    sink.too_large = false;
    if (sink.walk != nullptr)
        start_tag_walk(*sink.walk);
    if (sink.hash != nullptr)
        restart_movie_hash(*sink.hash);
    // A body decoded again had a wrong check value: no setting gives it back.
    if (sink.recreate != nullptr)
        abandon_recreation(*sink.recreate);
    // The input is read again from the start: the file's hash takes the
    // rest of the file from where its first reading stopped.
    if (sink.file_hash != nullptr)
        sink.file_hash->taking = false;
    if (sink.out == nullptr)
        return true;
    return cut_output(*sink.out, SWF_HEADER_SIZE);
}

bool cut_output(conversion& c, uint64_t size)
{
    std::FILE* out = c.out;
    if (std::fflush(out) != 0)
        return false;
    if (c.memory_out != nullptr)
        cut_buffer_output(*c.memory_out, static_cast<size_t>(size));
    else if (ftruncate(fileno(out), static_cast<off_t>(size)) != 0)
        return false;
    return std::fseek(out, static_cast<long>(size), SEEK_SET) == 0;
}

bool fail_decoding(conversion& c, const decode_result& result, const char* stage_format,
                   const char* ended_format)
{
    // zlib's Z_BUF_ERROR (-5) and liblzma's LZMA_BUF_ERROR (10): the data ran out.
    if (result.status == DECODE_READ_ERROR)
        c.fault = FAULT_READ;
    else if (result.status == DECODE_FAILED)
        c.fault = result.input_ended || result.code == Z_BUF_ERROR || result.code == LZMA_BUF_ERROR
                      ? FAULT_CUT_STREAM
                      : FAULT_CODEC;
    if (result.status == DECODE_READ_ERROR)
        say(c.sink, TO_STANDARD_ERROR, "Read error: %s : %s\n", std::strerror(result.read_error),
            c.in_path);
    else if (result.status == DECODE_FAILED)
        say(c.sink, TO_STANDARD_ERROR, result.input_ended ? ended_format : stage_format,
            result.code, zlib_message_or(result.message, "(null)"));
    return false;
}

bool uncompressed_file_size(conversion& c, uint32_t* size)
{
    uint64_t file_size = 0;
    if (!input_file_size(c, &file_size))
        return false;
    // The length field has 32 bits: a larger movie cannot be described, and
    // a wrapped length would pass for a true one.
    if (file_size > MAX_SWF_FILE_LENGTH) {
        say(c.sink, TO_STANDARD_ERROR, "File too large for the SWF format (4 GiB or more): %s\n",
            c.in_path);
        c.fault = FAULT_TOO_LARGE;
        return false;
    }
    *size = static_cast<uint32_t>(file_size);
    return true;
}

bool start_uncompressed_output(conversion& c, unsigned char* header, uint32_t* declared_length)
{
    uint64_t file_size = 0;
    if (!input_file_size(c, &file_size))
        return false;
    uint32_t in_size = static_cast<uint32_t>(file_size);
    *declared_length = read_file_length(header);
    // Both sizes leave out 4 header bytes; 32-bit arithmetic wraps as on disk.
    say(c.sink, TO_STANDARD_OUTPUT, "Compressed size: %lu Uncompressed size: %lu\n",
        static_cast<unsigned long>(uint32_t(in_size - 4)),
        static_cast<unsigned long>(uint32_t(*declared_length - 4)));
    std::memcpy(header, swf_signature(c.family, SWF_UNCOMPRESSED), 3);
    std::fwrite(header, 1, SWF_HEADER_SIZE, c.out);
    return true;
}

bool begin_compression(conversion& c, unsigned char* header, uint32_t* in_size)
{
    if (!read_swf_header(c, swf_signature(c.family, SWF_UNCOMPRESSED),
                         "Not a uncompressed flash file\n", header) ||
        !uncompressed_file_size(c, in_size))
        return false;
    // The printed sizes leave out 4 header bytes; 32-bit arithmetic wraps as on disk.
    say(c.sink, TO_STANDARD_OUTPUT, "Uncompressed size: %lu\n",
        static_cast<unsigned long>(uint32_t(*in_size - 4)));
    return true;
}

bool write_at(conversion& c, long offset, const unsigned char* bytes, size_t n)
{
    // A header left as it was would be a corrupt file passed on as a good
    // one, so this update is checked like any other write.
    if (std::fflush(c.out) != 0 || std::fseek(c.out, offset, SEEK_SET) != 0 ||
        std::fwrite(bytes, 1, n, c.out) < n) {
        say(c.sink, TO_STANDARD_ERROR, "Write error: %s\n", std::strerror(errno));
        c.fault = FAULT_WRITE;
        return false;
    }
    return true;
}

bool check_file_length(conversion& c, uint64_t body_length, uint32_t declared_length)
{
    uint32_t inflated = static_cast<uint32_t>(body_length);
    if (inflated == uint32_t(declared_length - 8))
        return true;
    say(c.sink, TO_STANDARD_OUTPUT, "Size mismatch (%lu != %lu), updating header...\n",
        static_cast<unsigned long>(inflated),
        static_cast<unsigned long>(uint32_t(declared_length - 8)));
    c.length_fixed = true;
    if (fileno(c.out) == -1 && c.memory_out == nullptr) {
        say(c.sink, TO_STANDARD_ERROR, "Error: %s : %s\n", std::strerror(EBADF), c.work_path);
        c.fault = FAULT_WRITE;
        return false;
    }
    // Every decompressed byte stays where it is; only bytes 4 to 7 change.
    unsigned char length_bytes[4];
    write_le32(length_bytes, inflated + 8);
    return write_at(c, 4, length_bytes, sizeof length_bytes);
}

const char* zlib_message_or(const char* msg, const char* stand_in)
{
    return msg != nullptr ? msg : stand_in;
}
