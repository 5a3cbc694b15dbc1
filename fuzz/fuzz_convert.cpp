// libFuzzer target: arbitrary bytes as a movie file, through the whole
// conversion (convert_file: the output check, the work file, detection, the
// converter, the move) twice, with one context kept from input to input as
// a worker keeps it:
//   - the flip with two names: a CWS or ZWS movie decompressed, an FWS one
//     compressed into a new output (with LZMA when the input's last byte
//     ends in three set bits, else with zlib), its folder's sync left to
//     the caller for one input in two;
//   - -r in place on the input: a compressed movie decompressed into one
//     work file and compressed again into a second, an FWS one compressed
//     (with LZMA for one input in eight, drawn from its hash), or with -r -d
//     (one input in four) brought to FWS.
// Both compress at level 1; LZMA only one time in eight, as even its
// fastest preset costs more than all the rest of a conversion (fuzz_compress
// takes every input through it). zlib or liblzma, given the whole input at once,
// is the judge: a conversion succeeds exactly when they decode the body
// (an FWS or GFX body always), never with LZMA asked of a Scaleform movie
// (it has no LZMA form), and its result is the movie's header in its own
// family with its version, the true length, and a body they decode to that
// same body. A
// failure says why on standard error and leaves the input as it was and no
// output. After each conversion no work file is left in the temporary
// folder and no descriptor stays open.
//
// A ZWS movie's dictionary size is lowered to FUZZ_DICTIONARY when it asks
// for more and still less than the decoders' memory limit: AddressSanitizer
// marks the shadow of every large block when it is allocated and freed, so
// the fixtures' 2 and 16 MiB dictionaries, each new size allocated again by
// the converter's decoder and the judge's, would cost milliseconds an input.
// Sizes past the limit are kept, so that its refusal is still reached;
// fuzz_lzma takes the decoder alone through the rest.
//
// Bodies that decode past MAX_BODY are left out: libFuzzer rewards a
// decoder loop run more often, and would grow its corpus towards ever
// larger outputs, each costing milliseconds, while two of the decoders'
// 64 KiB chunks already take every path.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <lzma.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "convert/convert.h"
#include "fuzz_support.h"
#include "swf/converter_io.h"
#include "workfile/inflight.h"

namespace {

// The largest body decoded: two of the decoders' output chunks.
constexpr size_t MAX_BODY = 2 * DECOMPRESS_OUT_CHUNK;
// The largest dictionary a ZWS movie is converted with (see above).
constexpr uint32_t FUZZ_DICTIONARY = 1 << 16;
// Work files the context may have at once: a recompression's two and the
// copy beside the output.
constexpr unsigned FILES_IN_FLIGHT = 3;

// The run's shared state and the one context every input is converted with.
work_place g_place;
convert_context* g_context = nullptr;
// The folder of the input and output, and the temporary folder (TMPDIR).
std::string g_files;
std::string g_temp;
int g_temp_fd = -1;
std::string g_input_path;
std::string g_output_path;
// The lowest free descriptor when the input came: it must be free again
// after each conversion. (libFuzzer may open descriptors between inputs.)
int g_free_fd = -1;
// The lines of the current conversion.
line_log g_lines;
// The judges' decoders, kept from input to input, and what they decoded.
z_stream g_inflater = {};
lzma_stream g_lzma = LZMA_STREAM_INIT;
std::vector<unsigned char> g_decoded;
std::vector<unsigned char> g_alone;
// The input as converted, its dictionary size perhaps lowered.
std::vector<unsigned char> g_movie;
// The expected body of the current input, and a result file read back.
std::vector<unsigned char> g_body;
std::vector<unsigned char> g_result;

uint32_t le32_at(const unsigned char* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

// How a judge's decoding ended.
enum verdict { DECODED, REFUSED, TOO_LARGE };

// Inflates the zlib stream at data into g_decoded. all_used, when given, is
// set to whether the stream ended with the data.
verdict inflate_all(const unsigned char* data, size_t size, bool* all_used = nullptr)
{
    if (inflateReset(&g_inflater) != Z_OK)
        std::abort();
    g_decoded.resize(MAX_BODY + 1);
    g_inflater.next_in = const_cast<unsigned char*>(data);
    g_inflater.avail_in = static_cast<uInt>(size);
    g_inflater.next_out = g_decoded.data();
    g_inflater.avail_out = static_cast<uInt>(g_decoded.size());
    int result = inflate(&g_inflater, Z_FINISH);
    g_decoded.resize(g_inflater.total_out);
    if (all_used != nullptr)
        *all_used = g_inflater.avail_in == 0;
    if (g_decoded.size() > MAX_BODY)
        return TOO_LARGE;
    return result == Z_STREAM_END ? DECODED : REFUSED;
}

// Decodes the 5 properties bytes and the LZMA data after them, as the
// converter does (size unknown, end marker required, its memory limit),
// into g_decoded. all_used as for inflate_all.
verdict lzma_decode_all(const unsigned char* properties, const unsigned char* data, size_t size,
                        bool* all_used = nullptr)
{
    if (lzma_alone_decoder(&g_lzma, LZMA_DECODER_MEMORY_LIMIT) != LZMA_OK)
        std::abort();
    g_alone.assign(properties, properties + LZMA_PROPERTIES_SIZE);
    g_alone.resize(13, 0xFF);
    g_alone.insert(g_alone.end(), data, data + size);
    g_decoded.resize(MAX_BODY + 1);
    g_lzma.next_in = g_alone.data();
    g_lzma.avail_in = g_alone.size();
    g_lzma.next_out = g_decoded.data();
    g_lzma.avail_out = g_decoded.size();
    lzma_ret result;
    // liblzma may want a second call to say that the data stops short.
    do
        result = lzma_code(&g_lzma, LZMA_FINISH);
    while (result == LZMA_OK && g_lzma.avail_out > 0);
    g_decoded.resize(g_lzma.total_out);
    if (all_used != nullptr)
        *all_used = g_lzma.avail_in == 0;
    if (g_decoded.size() > MAX_BODY)
        return TOO_LARGE;
    return result == LZMA_STREAM_END ? DECODED : REFUSED;
}

// The judges' verdict on the input: DECODED with its body in g_body, or
// REFUSED when a conversion must fail, or TOO_LARGE.
verdict judge(const uint8_t* data, size_t size)
{
    g_body.clear();
    if (size < SWF_HEADER_SIZE)
        return REFUSED;
    if (std::memcmp(data, "FWS", 3) == 0 || std::memcmp(data, "GFX", 3) == 0) {
        g_body.assign(data + SWF_HEADER_SIZE, data + size);
        return DECODED;
    }
    verdict v = REFUSED;
    if (std::memcmp(data, "CWS", 3) == 0 || std::memcmp(data, "CFX", 3) == 0)
        v = inflate_all(data + SWF_HEADER_SIZE, size - SWF_HEADER_SIZE);
    else if (std::memcmp(data, "ZWS", 3) == 0 && size >= ZWS_HEADER_SIZE)
        v = lzma_decode_all(data + 12, data + ZWS_HEADER_SIZE, size - ZWS_HEADER_SIZE);
    if (v == DECODED)
        g_body = g_decoded;
    return v;
}

// Stops, with the input saved, saying what is wrong and what was said.
[[noreturn]] void fail(const char* mode, const char* what)
{
    std::fprintf(stderr, "fuzz_convert: %s: %s\n  stdout: \"%s\"\n  stderr: \"%s\"\n", mode, what,
                 g_lines.out.c_str(), g_lines.err.c_str());
    std::abort();
}

void write_file(const std::string& path, const uint8_t* data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) || close(fd) != 0)
        std::abort();
}

// Reads the file at path into g_result; false when there is none.
bool read_file(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            std::abort();
        return false;
    }
    struct stat status;
    if (fstat(fd, &status) != 0)
        std::abort();
    g_result.resize(static_cast<size_t>(status.st_size));
    if (pread(fd, g_result.data(), g_result.size(), 0) != static_cast<ssize_t>(g_result.size()))
        std::abort();
    close(fd);
    return true;
}

// Whether the temporary folder, open as g_temp_fd, holds any name but .
// and .. and the context's scratch file; the first is kept in *name. Read
// again from its start each time, without opendir's allocations.
bool temp_folder_used(std::string* name)
{
    const std::string& scratch = g_context->scratch.path;
    const char* scratch_name = scratch.c_str() + scratch.rfind('/') + 1;
    alignas(8) char buffer[4096];
    if (lseek(g_temp_fd, 0, SEEK_SET) != 0)
        std::abort();
    long got = syscall(SYS_getdents64, g_temp_fd, buffer, sizeof buffer);
    if (got < 0)
        std::abort();
    for (long at = 0; at < got;) {
        // The kernel's struct linux_dirent64: inode, offset, length, type, name.
        const char* entry = buffer + at;
        unsigned short length;
        std::memcpy(&length, entry + 16, sizeof length);
        const char* entry_name = entry + 19;
        if (std::strcmp(entry_name, ".") != 0 && std::strcmp(entry_name, "..") != 0 &&
            std::strcmp(entry_name, scratch_name) != 0) {
            *name = entry_name;
            return true;
        }
        at += length;
    }
    return false;
}

// What must hold after any conversion: no work file left in the temporary
// folder but the scratch file, empty, and no descriptor left open.
void check_leftovers(const char* mode)
{
    std::string name;
    if (temp_folder_used(&name))
        fail(mode, ("a work file is left: " + name).c_str());
    struct stat scratch;
    if (fstat(g_context->scratch.fd, &scratch) != 0 || scratch.st_size != 0)
        fail(mode, "the scratch file was not emptied");
    int fd = dup(0);
    if (fd != g_free_fd) {
        char link[64], target[512];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", g_free_fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        fail(mode, ("a descriptor was left open: " + std::string(target)).c_str());
    }
    close(fd);
}

// Checks g_result, read back from a conversion's result, against the
// expected body: its form (CWS, ZWS or FWS, or Scaleform's CFX or GFX), the input's version, the
// length field 8 + body, and a body zlib or liblzma decodes to g_body.
void check_result(const char* mode, const char* form, unsigned char version)
{
    if (g_result.size() < SWF_HEADER_SIZE || std::memcmp(g_result.data(), form, 3) != 0)
        fail(mode, "the result is not in the form asked for");
    if (g_result[3] != version)
        fail(mode, "the result has another version");
    if (le32_at(g_result.data() + 4) != uint32_t(SWF_HEADER_SIZE + g_body.size()))
        fail(mode, "the result's length field is not the true length");
    const unsigned char* after = g_result.data() + SWF_HEADER_SIZE;
    size_t rest = g_result.size() - SWF_HEADER_SIZE;
    bool all_used = false;
    if (form[0] == 'F' || form[0] == 'G') {
        if (rest != g_body.size() || (rest > 0 && std::memcmp(after, g_body.data(), rest) != 0))
            fail(mode, "the uncompressed result has another body");
        return;
    }
    verdict v;
    if (form[0] == 'C') {
        v = inflate_all(after, rest, &all_used);
    } else {
        if (g_result.size() < ZWS_HEADER_SIZE ||
            le32_at(after) != g_result.size() - ZWS_HEADER_SIZE)
            fail(mode, "the LZMA result's data length field is wrong");
        v = lzma_decode_all(after + 4, g_result.data() + ZWS_HEADER_SIZE,
                            g_result.size() - ZWS_HEADER_SIZE, &all_used);
    }
    if (v != DECODED || !all_used)
        fail(mode, "the result's body is not one whole stream that ends with the file");
    if (g_decoded != g_body)
        fail(mode, "the result decodes to another body");
}

// Converts as request says, with the lines kept; checks the status against
// the judges' verdict, and that a failure said why.
convert_outcome convert(const char* mode, const convert_request& request, bool must_succeed)
{
    g_lines.clear();
    convert_outcome outcome = convert_file(*g_context, request, log_sink(g_lines));
    if (outcome.status != (must_succeed ? 0 : 1))
        fail(mode, must_succeed ? "failed on a movie the judges decode"
                                : "succeeded on a movie the judges refuse");
    if (outcome.status != 0 && g_lines.err.empty())
        fail(mode, "failed without a word on standard error");
    if (outcome.status == 0 && !g_lines.err.empty())
        fail(mode, "succeeded with a word on standard error");
    // Only a moved result's folder, and only when asked, is left to the caller.
    if ((outcome.folder_to_sync >= 0) != (request.defer_folder_sync && outcome.replaced))
        fail(mode, "a folder to sync was or was not handed back");
    if (outcome.folder_to_sync >= 0 && (fsync(outcome.folder_to_sync) != 0 ||
                                        close(outcome.folder_to_sync) != 0))
        fail(mode, "the folder handed back cannot be synced");
    return outcome;
}

// The folder every file of the run is in, removed with them when libFuzzer
// ends the run (a crash leaves it, with the input that caused it).
std::string g_root;

void remove_folders()
{
    unlink(g_input_path.c_str());
    unlink(g_output_path.c_str());
    rmdir(g_files.c_str());
    rmdir(g_temp.c_str());
    rmdir(g_root.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char root[] = "/dev/shm/swfflip-fuzz-XXXXXX";
    if (mkdtemp(root) == nullptr)
        std::abort();
    g_root = root;
    std::atexit(remove_folders);
    g_files = std::string(root) + "/files";
    g_temp = std::string(root) + "/tmp";
    if (mkdir(g_files.c_str(), 0700) != 0 || mkdir(g_temp.c_str(), 0700) != 0)
        std::abort();
    setenv("TMPDIR", g_temp.c_str(), 1);
    g_temp_fd = open(g_temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_temp_fd < 0)
        std::abort();
    g_input_path = g_files + "/input.swf";
    g_output_path = g_files + "/output.swf";

    read_umask(g_place);
    if (!reserve_inflight_slots(FILES_IN_FLIGHT))
        std::abort();
    g_context = open_convert_context(g_place);
    if (g_context == nullptr || inflateInit(&g_inflater) != Z_OK)
        std::abort();
    // The scratch file a recompression keeps lives from here to the end, so
    // the descriptor count is the same before and after every input.
    message_sink quiet;
    if (!reuse_work_file(g_place, g_context->scratch, g_context->copy_buffer_chars(),
                         sizeof g_context->copy_buffer, quiet))
        std::abort();
    empty_work_file(g_context->scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    g_movie.assign(input, input + size);
    const unsigned char* data = g_movie.data();
    if (size >= ZWS_HEADER_SIZE && std::memcmp(data, "ZWS", 3) == 0) {
        uint32_t dictionary = le32_at(data + 13);
        if (dictionary > FUZZ_DICTIONARY && dictionary < LZMA_DECODER_MEMORY_LIMIT)
            write_le32(g_movie.data() + 13, FUZZ_DICTIONARY);
    }
    verdict v = judge(data, size);
    if (v == TOO_LARGE)
        return 0;
    bool decodable = v == DECODED;
    bool scaleform = size >= SWF_HEADER_SIZE &&
                     (std::memcmp(data, "GFX", 3) == 0 || std::memcmp(data, "CFX", 3) == 0);
    bool uncompressed = size >= SWF_HEADER_SIZE && (std::memcmp(data, "FWS", 3) == 0 ||
                                                    std::memcmp(data, "GFX", 3) == 0);
    // Scaleform movies keep their family and have no LZMA form.
    const char* flat_form = scaleform ? "GFX" : "FWS";
    const char* zlib_form = scaleform ? "CFX" : "CWS";
    unsigned char version = size > 3 ? data[3] : 0;
    uint64_t choice = hash_of(data, size);
    write_file(g_input_path, data, size);
    g_free_fd = dup(0);
    if (g_free_fd < 0)
        std::abort();
    close(g_free_fd);
    if (unlink(g_output_path.c_str()) != 0 && errno != ENOENT)
        std::abort();

    // The flip into a new output.
    const char* mode = "the flip";
    convert_request flip;
    flip.in_path = g_input_path.c_str();
    flip.out_path = g_output_path.c_str();
    flip.toggle = true;
    flip.lzma = size > 0 && (data[size - 1] & 7) == 7;
    flip.level = 1;
    flip.defer_folder_sync = (choice & 8) != 0;
    convert_outcome outcome = convert(mode, flip, decodable && !(scaleform && flip.lzma));
    bool made = read_file(g_output_path);
    if (made != (outcome.status == 0) || made != outcome.replaced)
        fail(mode, "the output's presence disagrees with the outcome");
    if (made) {
        if (outcome.out_size != g_result.size() || outcome.in_size != size)
            fail(mode, "the outcome's sizes are wrong");
        check_result(mode, !uncompressed ? flat_form : flip.lzma ? "ZWS" : zlib_form, version);
    }
    check_leftovers(mode);

    // -r (or -r -d) in place on the input.
    mode = "-r in place";
    convert_request again;
    again.in_path = g_input_path.c_str();
    again.out_path = g_input_path.c_str();
    again.one_name = true;
    again.recompress = true;
    again.want_uncompressed = choice % 4 == 0;
    again.decompress = again.want_uncompressed;
    again.lzma = (choice >> 4) % 8 == 0;
    again.level = 1;
    outcome = convert(mode, again, decodable && !(scaleform && again.lzma));
    if (!read_file(g_input_path))
        fail(mode, "the input is gone");
    bool untouched =
        g_result.size() == size && (size == 0 || std::memcmp(g_result.data(), data, size) == 0);
    if (outcome.status != 0 || (uncompressed && again.want_uncompressed)) {
        if (!untouched)
            fail(mode, "a movie to be left as it was changed");
    } else {
        check_result(mode, again.want_uncompressed ? flat_form : again.lzma ? "ZWS" : zlib_form,
                     version);
    }
    check_leftovers(mode);
    return 0;
}
