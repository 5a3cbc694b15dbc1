// libFuzzer target: arbitrary bytes as a movie through the public C API
// (src/api/swfflip.h), with one context kept from input to input as a
// caller keeps it. The last byte picks the form asked, the level, salvage,
// a bound on the output and a buffer of some size; each input is then
// inspected, converted, and converted once more through descriptors (a
// pipe in, /dev/null out). Judged:
//   - every code is one of the enum's, with a text; a failure leaves
//     *dst_size 0 and says at least one line; a success says none but a
//     salvage's;
//   - a result fits its buffer and, when uncompressed, the bound; it
//     begins with the movie's family's signature for the form asked, one
//     decoded or salvaged says its true length, and inspection decodes it
//     whole;
//   - the buffer call and the descriptor call agree on the code (but where
//     the buffer was too small);
//   - no descriptor stays open after an input.
// Bodies are kept small by the options (-max_len) in fuzz/run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "api/swfflip.h"

namespace {

// The caller's context, kept from input to input.
swfflip_context* g_context = nullptr;
// The output buffer, kept from input to input: zeroing a new megabyte for
// each would cost more than the conversion.
std::vector<unsigned char> g_out;

size_t count_descriptors()
{
    size_t count = 0;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        std::abort();
    while (readdir(folder) != nullptr)
        ++count;
    closedir(folder);
    return count;
}

bool known_code(int code)
{
    return code >= SWFFLIP_ERROR_NOTHING_TO_SALVAGE && code <= SWFFLIP_SALVAGED;
}

// Ends the run on a broken rule, saying which.
void check_at(bool condition, int line)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_api.cpp:%d: a rule of the API is broken\n", line);
        std::abort();
    }
}
#define check(condition) check_at((condition), __LINE__)

const char* signature_of(int form, bool scaleform)
{
    if (form == SWFFLIP_FORM_UNCOMPRESSED)
        return scaleform ? "GFX" : "FWS";
    if (form == SWFFLIP_FORM_LZMA)
        return "ZWS";
    return scaleform ? "CFX" : "CWS";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_context == nullptr) {
        g_context = swfflip_context_new();
        check(g_context != nullptr);
    }
    // libFuzzer opens and closes files of its own between inputs: only
    // what one input leaves open counts.
    size_t descriptors = count_descriptors();
    uint8_t pick = size > 0 ? data[size - 1] : 0;
    swfflip_options options;
    swfflip_options_init(&options);
    options.form = pick & 3;
    // Low levels: an LZMA preset of 6 sets up 100 MiB of encoder, which
    // AddressSanitizer makes slow, and takes the same paths.
    options.level = 1 + (pick >> 2 & 1);
    options.salvage = pick >> 3 & 1;
    options.max_output = pick >> 4 & 1 ? 4096 + (pick >> 5) * 1024 : 0;
    size_t capacity = pick >> 7 ? 64 : 1 << 20;

    swfflip_info info;
    check(swfflip_inspect(g_context, data, size, &info) == SWFFLIP_OK);
    check(info.status == 0 || info.status == 1 || info.status == 2);
    check(info.problem_count >= info.error_count);

    if (g_out.size() < capacity)
        g_out.resize(capacity);
    std::vector<unsigned char>& out = g_out;
    size_t out_size = 12345;
    swfflip_result result;
    int code = swfflip_convert(g_context, data, size, out.data(), capacity, &out_size, &options,
                               &result);
    check(known_code(code) && result.code == code);
    check(std::strcmp(swfflip_code_text(code), "unknown code") != 0);
    if (code < 0) {
        check(out_size == 0 && result.message[0] != '\0');
    } else {
        check(out_size <= capacity && out_size >= 8);
        check(code == SWFFLIP_SALVAGED || result.message[0] == '\0');
        check(std::memcmp(out.data(), signature_of(options.form, result.scaleform), 3) == 0);
        if (options.form == SWFFLIP_FORM_UNCOMPRESSED) {
            // A decoded or salvaged movie says its true length; an
            // uncompressed one is copied as it is, as swfflip -r -d copies it.
            uint32_t length = out[4] | out[5] << 8 | out[6] << 16 | uint32_t(out[7]) << 24;
            check(length == out_size || (result.in_form == SWFFLIP_FORM_UNCOMPRESSED &&
                                         code == SWFFLIP_OK));
            check(options.max_output == 0 || out_size <= options.max_output);
        }
        swfflip_info again;
        check(swfflip_inspect(g_context, out.data(), out_size, &again) == SWFFLIP_OK);
        check(again.decoded);
    }

    // The same through descriptors: a pipe in, /dev/null out, which the
    // library holds in memory until the result is complete.
    if (capacity > 64 && code != SWFFLIP_ERROR_DST_TOO_SMALL) {
        // The inputs (-max_len) fit a pipe's buffer: written whole before the call.
        int ends[2];
        check(pipe(ends) == 0);
        check(size == 0 || write(ends[1], data, size) == ssize_t(size));
        close(ends[1]);
        int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
        check(null_out >= 0);
        swfflip_result by_fd;
        int fd_code = swfflip_convert_fd(g_context, ends[0], null_out, &options, &by_fd);
        close(ends[0]);
        close(null_out);
        check(fd_code == code);
    }
    check(count_descriptors() == descriptors);
    return 0;
}
