// libFuzzer target: 5 LZMA properties bytes and then any bytes, as bytes 12
// on of a "ZWS" movie, through decode_lzma_body with the decoder's memory
// bounded at 1 MiB rather than the tool's 1 GiB (see FUZZ_MEMORY_LIMIT).
// liblzma decoding the same data, given all at once, is the judge: the
// decoding must finish exactly when liblzma's does, with the same code when
// it fails, and hand the sink a prefix of liblzma's output (all of it, and
// the same data used, when it finishes). One input in four goes to the tag
// walker rather than to an output file.
//
// Data that liblzma decodes past MAX_BODY is left out, as in fuzz_inflate:
// libFuzzer would otherwise grow its corpus towards ever larger outputs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <lzma.h>
#include <vector>

#include "fuzz_support.h"
#include "swf/converter_io.h"

namespace {

// The decoders' memory bound for fuzzing. AddressSanitizer marks the
// shadow of every large block twice, when it is allocated and when it is
// freed, an eighth of its size each time: a 64 MiB dictionary would cost
// milliseconds, however short the data, and our code does the same with any.
constexpr uint64_t FUZZ_MEMORY_LIMIT = uint64_t(1) << 20;
// The largest body decoded: two of the decoder's output chunks.
constexpr size_t MAX_BODY = 2 * DECOMPRESS_OUT_CHUNK;
// LZMA_Alone's header: the properties and an 8-byte size, here unknown.
constexpr size_t ALONE_HEADER_SIZE = 13;

// The decoder under test and its output, reused by every input, as a
// conversion reuses its decoder from file to file.
lzma_stream g_decoder = LZMA_STREAM_INIT;
memory_output g_out;
// liblzma's own decoder, kept across inputs so that its dictionary is
// allocated again only when the size asked for changes.
lzma_stream g_reference = LZMA_STREAM_INIT;
// The whole LZMA_Alone stream for it, what it decoded, and its last result.
std::vector<unsigned char> g_alone;
unsigned char g_expected[MAX_BODY + 1];
size_t g_expected_size;
lzma_ret g_expected_result;

// Decodes the data after the properties with liblzma, all of it given at
// once, into g_expected and g_expected_result. Returns false, when the body
// passes MAX_BODY bytes. The output buffer is never refilled, so that no
// loop here counts the output's chunks.
bool decode_with_liblzma(const uint8_t* data, size_t size)
{
    if (lzma_alone_decoder(&g_reference, FUZZ_MEMORY_LIMIT) != LZMA_OK)
        std::abort();
    g_alone.assign(data, data + LZMA_PROPERTIES_SIZE);
    g_alone.resize(ALONE_HEADER_SIZE, 0xFF);
    g_alone.insert(g_alone.end(), data + LZMA_PROPERTIES_SIZE, data + size);
    g_reference.next_in = g_alone.data();
    g_reference.avail_in = g_alone.size();
    g_reference.next_out = g_expected;
    g_reference.avail_out = sizeof g_expected;
    // liblzma may want a second call to say that the data stops short.
    do
        g_expected_result = lzma_code(&g_reference, LZMA_FINISH);
    while (g_expected_result == LZMA_OK && g_reference.avail_out > 0);
    g_expected_size = sizeof g_expected - g_reference.avail_out;
    return g_expected_size <= MAX_BODY;
}

// Whether the first n bytes of got are the first n of g_expected.
bool expected_prefix(const unsigned char* got, size_t n)
{
    return n <= g_expected_size && (n == 0 || std::memcmp(got, g_expected, n) == 0);
}

// Says what the decoder did against liblzma and stops with the input saved.
[[noreturn]] void fail(const char* what, const decode_result& result)
{
    std::fprintf(
        stderr,
        "fuzz_lzma: %s\n  decoder: status %d code %d body %llu used %llu\n"
        "  liblzma: code %d body %zu used %llu\n",
        what, int(result.status), result.code, static_cast<unsigned long long>(result.body_length),
        static_cast<unsigned long long>(result.data_used), int(g_expected_result), g_expected_size,
        static_cast<unsigned long long>(g_reference.total_in - ALONE_HEADER_SIZE));
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_out = open_memory_output("swfflip-fuzz-lzma");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < LZMA_PROPERTIES_SIZE || !decode_with_liblzma(data, size))
        return 0;
    bool to_walker = hash_of(data, size) % 4 == 0;
    tag_walk walk;
    body_sink sink;
    if (to_walker) {
        start_tag_walk(walk);
        sink.walk = &walk;
    } else {
        start_output(g_out);
        sink = output_sink(g_out);
    }
    std::FILE* in = open_bytes(data + LZMA_PROPERTIES_SIZE, size - LZMA_PROPERTIES_SIZE);
    decode_result result = decode_lzma_body(&g_decoder, in, data, FUZZ_MEMORY_LIMIT, sink);
    std::fclose(in);

    lzma_ret expected = g_expected_result;
    bool done = result.status == DECODE_DONE;
    if (done != (expected == LZMA_STREAM_END))
        fail("one finished, the other did not", result);
    if (!done && (result.status != DECODE_FAILED || result.code != int(expected)))
        fail("they failed otherwise", result);
    if (done && (result.body_length != g_expected_size ||
                 result.data_used != g_reference.total_in - ALONE_HEADER_SIZE))
        fail("they finished with other lengths", result);

    // What the sink got: a prefix of liblzma's output, all of it when done.
    if (to_walker) {
        finish_tag_walk(walk);
        if (walk.body_length > g_expected_size || (done && walk.body_length != g_expected_size))
            fail("the walker was fed more or less than liblzma decoded", result);
        tag_walk expected_walk;
        walk_bytes(expected_walk, g_expected, walk.body_length);
        if (!same_walks(walk, expected_walk))
            fail("the walker saw other bytes than liblzma decoded", result);
    } else {
        read_body(g_out);
        if (!expected_prefix(g_out.copy.data(), g_out.body_size) ||
            (done && g_out.body_size != g_expected_size))
            fail("the body written is not what liblzma decoded", result);
    }
    return 0;
}
