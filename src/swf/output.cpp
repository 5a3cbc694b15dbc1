#include "swf/output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "workfile/workfile.h"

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

const char* zlib_message_or(const char* msg, const char* stand_in)
{
    return msg != nullptr ? msg : stand_in;
}
