// libFuzzer target: arbitrary bytes through detection and then the
// decompressor of their form, zlib or LZMA (or a compressor, for an
// uncompressed header: zlib or LZMA by the input's last byte), as a toggle
// run with -z drives them. The converters end the process on every failure;
// exit is wrapped at link time (-Wl,--wrap=exit) to jump back here instead.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "swf/swf.h"
#include "workfile/workfile.h"

namespace {

// Where a wrapped exit returns to while an input is being converted.
std::jmp_buf g_fuzz_return;
// Whether exit should jump back rather than end the process.
bool g_converting = false;
// The file the current input is written to, and the unused output name.
std::string g_input_path;
std::string g_output_path;

} // namespace

extern "C" void __real_exit(int status);

extern "C" void __wrap_exit(int status)
{
    if (g_converting)
        std::longjmp(g_fuzz_return, 1);
    __real_exit(status);
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char folder[] = "/dev/shm/swfflip-fuzz-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        std::abort();
    setenv("TMPDIR", folder, 1);
    g_input_path = std::string(folder) + "/input.swf";
    g_output_path = std::string(folder) + "/output.swf";
    return 0;
}

// Runs one conversion; returns when it is done or has failed.
static void convert(const char* in_path, bool lzma)
{
    int fd = create_work_file(g_work_path);
    if (fd < 0 || (g_work_stream = fdopen(fd, "wb+")) == nullptr)
        std::abort();
    std::FILE* in = open_swf_file(in_path);
    swf_kind kind = detect_swf_kind(in);
    if (kind == SWF_COMPRESSED)
        decompress_swf(in, in_path, g_output_path.c_str(), g_work_stream);
    else if (kind == SWF_LZMA)
        decompress_lzma_swf(in, in_path, g_output_path.c_str(), g_work_stream);
    else if (kind == SWF_UNCOMPRESSED && lzma)
        compress_lzma_swf(in, in_path, g_output_path.c_str(), 1, g_work_stream);
    else if (kind == SWF_UNCOMPRESSED)
        compress_swf(in, in_path, g_output_path.c_str(), 1, g_work_stream);
    else
        std::fclose(in);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::FILE* input = std::fopen(g_input_path.c_str(), "wb");
    if (input == nullptr || std::fwrite(data, 1, size, input) != size || std::fclose(input) != 0)
        std::abort();
    g_converting = true;
    if (setjmp(g_fuzz_return) == 0)
        convert(g_input_path.c_str(), size > 0 && (data[size - 1] & 1) != 0);
    g_converting = false;
    // Every path must have closed the work stream or left it to this.
    remove_work_file_at_exit();
    g_work_path[0] = '\0';
    g_second_work_path[0] = '\0';
    return 0;
}
