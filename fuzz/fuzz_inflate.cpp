// libFuzzer target: any bytes as the body of a "CWS" movie, decoded as a
// conversion decodes it (inflate_swf_body: ISA-L, with zlib again from the
// start whenever ISA-L does not finish) and by zlib alone. The fast path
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

namespace {

// The largest body decoded: two of the decoders' output chunks.
constexpr size_t MAX_BODY = 2 * DECOMPRESS_OUT_CHUNK;

// The outputs of the converter's path and of zlib alone, reused by every input.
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

// Decodes the input into the sink with the converter's path or with zlib alone.
decode_result decode(body_sink& sink, const uint8_t* data, size_t size, bool fast)
{
    std::FILE* in = open_bytes(data, size);
    sink.in_path = "input.swf";
    decode_result result = fast ? inflate_swf_body(in, sink) : inflate_body_with_zlib(in, sink);
    std::fclose(in);
    return result;
}

// Decodes the input into out, emptied first, and sets *body_size.
decode_result decode_to(memory_output& out, size_t* body_size, const uint8_t* data, size_t size,
                        bool fast)
{
    start_output(out);
    body_sink sink;
    sink.out = out.stream;
    decode_result result = decode(sink, data, size, fast);
    *body_size = output_body_size(out);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_fast_out = open_memory_output("swfflip-fuzz-fast");
    g_zlib_out = open_memory_output("swfflip-fuzz-zlib");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (body_too_large(data, size))
        return 0;
    size_t fast_size;
    size_t zlib_size;
    decode_result fast = decode_to(g_fast_out, &fast_size, data, size, true);
    decode_result zlib = decode_to(g_zlib_out, &zlib_size, data, size, false);
    const unsigned char* zlib_body = g_zlib_out.bytes + 8;
    if (!same_result(fast, zlib) || fast_size != zlib_size ||
        std::memcmp(g_fast_out.bytes + 8, zlib_body, zlib_size) != 0)
        std::abort();
    // Only whole chunks reach the sink before a failure; all of it after a finish.
    if (zlib.status == DECODE_DONE ? zlib_size != zlib.body_length || zlib.data_used > size
                                   : zlib_size > zlib.body_length)
        std::abort();

    if (hash_of(data, size) % 4 != 0)
        return 0;
    tag_walk walk;
    start_tag_walk(walk);
    body_sink sink;
    sink.walk = &walk;
    decode_result walked = decode(sink, data, size, true);
    finish_tag_walk(walk);
    tag_walk expected;
    walk_bytes(expected, zlib_body, zlib_size);
    if (!same_result(walked, zlib) || !same_walks(walk, expected))
        std::abort();
    return 0;
}
