#include "workfile/workfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Reports a failed write into the work file, abandons it and ends the run.
// in is the input still open, or null; stream is the work stream, or null
// once it has been closed.
[[noreturn]] static void fail_copy_write(std::FILE* in, std::FILE* stream)
{
    std::fprintf(stderr, "Write error: %s : %s\n", std::strerror(errno), g_work_path);
    if (in != nullptr)
        std::fclose(in);
    discard_work_file(nullptr, stream);
    std::exit(1);
}

int copy_into_stream(std::FILE* in, const char* in_path, std::FILE* stream)
{
    if (stream == nullptr)
        return -1;
    unsigned char buffer[4096];
    for (;;) {
        size_t got = std::fread(buffer, 1, sizeof buffer, in);
        // A short read is the end of the input only when it is no error.
        if (std::ferror(in)) {
            std::fprintf(stderr, "Read error: %s : %s : %d\n", std::strerror(errno), in_path,
                         static_cast<int>(got));
            std::fclose(in);
            discard_work_file(nullptr, stream);
            std::exit(1);
        }
        if (got > 0 && std::fwrite(buffer, 1, got, stream) < got)
            fail_copy_write(in, stream);
        if (std::feof(in))
            break;
    }
    std::fclose(in);
    // stdio still holds the tail of the copy: a full disk shows only here,
    // and a short copy must not be moved onto the output as if complete.
    if (std::fflush(stream) != 0)
        fail_copy_write(nullptr, stream);
    g_work_stream = nullptr;
    if (std::fclose(stream) != 0)
        fail_copy_write(nullptr, nullptr);
    return 0;
}
