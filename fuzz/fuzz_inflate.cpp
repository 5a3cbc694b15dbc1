// libFuzzer target: any bytes as the body of a "CWS" movie, decoded as a
// conversion decodes it (inflate_swf_body: zlib in one call from memory,
// with zlib streaming again from the start whenever that does not simply
// finish) and by zlib's streaming inflater alone. The fast path
// must accept exactly what zlib accepts: the same result, message, lengths
// and output bytes. One input in four is also decoded into the tag walker,
// which must end as the output did and see the same bytes.
//
// Streams that zlib inflates past MAX_BODY are left out: the decoders'
// loops run once per 64 KiB of output, so libFuzzer, which rewards a loop
// run more often, would grow its corpus towards ever larger outputs, each
// costing milliseconds, while two chunks already take every path.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "fuzz_support.h"
#include "swf/converter_io.h"
#include "swf/inflate_engine.h"

namespace {

// The largest body decoded: two of the decoders' output chunks.
constexpr size_t MAX_BODY = 2 * DECOMPRESS_OUT_CHUNK;

// The engines and outputs of the converter's path and of zlib alone, reused
// by every input.
inflate_engine g_fast_engine;
inflate_engine g_zlib_engine;
memory_output g_fast_out;
memory_output g_zlib_out;
// Room for MAX_BODY bytes and one more, for measuring a stream's body.
unsigned char g_scratch[MAX_BODY + 1];

// Whether zlib inflates more than MAX_BODY bytes from the input. One call,
// so that no loop here counts the output's chunks; the check value, which
// changes nothing of the length, is not computed.
bool body_too_large(const uint8_t* data, size_t size)
{
    z_stream inflater = {};
    if (inflateInit(&inflater) != Z_OK)
        std::abort();
    inflateValidate(&inflater, 0);
    inflater.next_in = const_cast<uint8_t*>(data);
    inflater.avail_in = static_cast<uInt>(size);
    inflater.next_out = g_scratch;
    inflater.avail_out = sizeof g_scratch;
    inflate(&inflater, Z_FINISH);
    bool too_large = inflater.total_out > MAX_BODY;
    inflateEnd(&inflater);
    return too_large;
}

// Whether two codec messages are the same text, or both absent.
bool same_text(const char* a, const char* b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return std::strcmp(a, b) == 0;
}

// Whether two decodings ended alike; what the codec had used counts only
// for a finished stream, as the converter looks at it only then.
bool same_result(const decode_result& a, const decode_result& b)
{
    return a.status == b.status && a.code == b.code && same_text(a.message, b.message) &&
           a.input_ended == b.input_ended && a.body_length == b.body_length &&
           (a.status != DECODE_DONE || a.data_used == b.data_used) &&
           a.read_error == b.read_error && a.at_setup == b.at_setup;
}

// Says how the two decodings ended and stops with the input saved.
[[noreturn]] void fail(const char* what, const decode_result& fast, const decode_result& zlib)
{
    const decode_result* results[2] = {&fast, &zlib};
    std::fprintf(stderr, "fuzz_inflate: %s\n", what);
    for (const decode_result* r : results)
        std::fprintf(stderr, "  %s: status %d code %d message %s ended %d body %llu used %llu\n",
                     r == &fast ? "fast" : "zlib", int(r->status), r->code,
                     r->message != nullptr ? r->message : "(null)", int(r->input_ended),
                     static_cast<unsigned long long>(r->body_length),
                     static_cast<unsigned long long>(r->data_used));
    std::abort();
}

// Decodes the input into the sink with the converter's path or with zlib alone.
decode_result decode(body_sink& sink, const uint8_t* data, size_t size, bool fast)
{
    std::FILE* in = open_bytes(data, size);
    decode_result result = fast ? inflate_swf_body(g_fast_engine, in, sink)
                                : inflate_body_with_zlib(g_zlib_engine, in, sink);
    std::fclose(in);
    return result;
}

// Decodes the input into out, emptied first, and reads its body back.
decode_result decode_to(memory_output& out, const uint8_t* data, size_t size, bool fast)
{
    start_output(out);
    body_sink sink = output_sink(out);
    decode_result result = decode(sink, data, size, fast);
    read_body(out);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!open_inflate_engine(g_fast_engine) || !open_inflate_engine(g_zlib_engine))
        std::abort();
    g_fast_out = open_memory_output("swfflip-fuzz-fast");
    g_zlib_out = open_memory_output("swfflip-fuzz-zlib");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (body_too_large(data, size))
        return 0;
    decode_result fast = decode_to(g_fast_out, data, size, true);
    decode_result zlib = decode_to(g_zlib_out, data, size, false);
    const unsigned char* zlib_body = g_zlib_out.copy.data();
    size_t zlib_size = g_zlib_out.body_size;
    if (!same_result(fast, zlib))
        fail("the results differ", fast, zlib);
    if (g_fast_out.body_size != zlib_size ||
        (zlib_size > 0 && std::memcmp(g_fast_out.copy.data(), zlib_body, zlib_size) != 0))
        fail("the bodies written differ", fast, zlib);
    // Before a failure the sink may have had less than was decoded; after a
    // finish it has had all of it.
    if (zlib.status == DECODE_DONE ? zlib_size != zlib.body_length || zlib.data_used > size
                                   : zlib_size > zlib.body_length)
        fail("the body written disagrees with the result", fast, zlib);

    if (hash_of(data, size) % 4 != 0)
        return 0;
    tag_walk walk;
    start_tag_walk(walk);
    body_sink sink;
    sink.walk = &walk;
    decode_result walked = decode(sink, data, size, true);
    finish_tag_walk(walk);
    if (!same_result(walked, zlib))
        fail("decoding into the walker ends otherwise (shown as fast)", walked, zlib);
    // A walker is given everything decoded, up to a failure too, so that a
    // report shows how far the body went; an output is abandoned there.
    if (walk.body_length != walked.body_length)
        fail("the walker was not given every decoded byte", walked, zlib);
    if (zlib.status != DECODE_DONE)
        return 0;
    tag_walk expected;
    walk_bytes(expected, zlib_body, zlib_size);
    if (!same_walks(walk, expected))
        fail("the walker saw other bytes than the output", walked, zlib);
    return 0;
}
