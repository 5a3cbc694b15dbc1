// libFuzzer target: zlib streams built from the input's bytes, block by
// block (stored, fixed and dynamic), with code lengths that are complete,
// incomplete, over-subscribed, a single code or none at all, in the
// literal/length, distance and code-length codes alike, and symbols drawn
// from those codes. Random bytes seldom make such a stream; here every
// input is one. Each stream is decoded as a conversion decodes it
// (inflate_swf_body) and by zlib's streaming inflater alone, each with an
// engine kept from input to input; the two must end alike: status, code,
// message, lengths and the bytes handed to the output.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/deflate_stream.h"
#include "swf/inflate_engine.h"

namespace {

// The input, read a byte at a time; zeros once it is used up.
struct byte_reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    unsigned next() { return at < size ? data[at++] : 0; }
};

// The engines, outputs and buffers, kept from one input to the next.
inflate_engine g_fast_engine;
inflate_engine g_zlib_engine;
memory_output g_fast_out;
memory_output g_zlib_out;

// Lengths of a complete code of count codewords (count >= 2): leaves split
// where the input says, none deeper than 15 bits.
std::vector<uint8_t> complete_lengths(size_t count, byte_reader& input)
{
    std::vector<uint8_t> depths = {1, 1};
    while (depths.size() < count) {
        size_t pick = input.next() % depths.size();
        for (size_t tries = 0; depths[pick] >= 15 && tries < depths.size(); ++tries)
            pick = (pick + 1) % depths.size();
        if (depths[pick] >= 15)
            break;
        uint8_t depth = static_cast<uint8_t>(depths[pick] + 1);
        depths[pick] = depth;
        depths.push_back(depth);
    }
    return depths;
}

// Code lengths for a code of size symbols, the symbols used being those
// listed (the first of them always): complete, incomplete (a codeword
// left out), over-subscribed (one too many), one codeword of one bit, no
// codeword, or lengths straight from the input.
std::vector<uint8_t> code_lengths(size_t size, std::vector<unsigned> used, byte_reader& input)
{
    std::vector<uint8_t> lengths(size, 0);
    unsigned shape = input.next() % 10;
    if (shape == 7) {
        lengths[used[0] % size] = 1;
        return lengths;
    }
    if (shape == 8)
        return lengths;
    if (shape == 9) {
        for (size_t i = 0; i < size && i < 48; ++i)
            lengths[(i * 7 + used[0]) % size] = static_cast<uint8_t>(input.next() % 16);
        return lengths;
    }
    if (used.size() < 2)
        used.push_back((used[0] + 1) % size);
    std::vector<uint8_t> depths = complete_lengths(used.size(), input);
    for (size_t i = 0; i < depths.size() && i < used.size(); ++i)
        lengths[used[i] % size] = depths[i];
    if (shape == 5) {
        lengths[used[1 + input.next() % (used.size() - 1)] % size] = 0;
    } else if (shape == 6) {
        for (size_t i = 0; i < size; ++i)
            if (lengths[i] == 0) {
                lengths[i] = static_cast<uint8_t>(1 + input.next() % 15);
                break;
            }
    }
    return lengths;
}

// The code-length symbols that send lengths: runs of zeros with 17 and 18
// and repeats with 16 when runs is set, every length as itself otherwise.
// With overrun set, a last run of zeros passes the end.
std::vector<length_symbol> length_symbols(const std::vector<uint8_t>& lengths, bool runs,
                                          bool overrun)
{
    std::vector<length_symbol> symbols;
    for (size_t i = 0; i < lengths.size();) {
        size_t run = 1;
        while (i + run < lengths.size() && lengths[i + run] == lengths[i])
            ++run;
        if (runs && lengths[i] == 0 && run >= 3) {
            size_t n = run > 138 ? 138 : run;
            if (n >= 11)
                symbols.push_back({18, static_cast<uint8_t>(n - 11)});
            else
                symbols.push_back({17, static_cast<uint8_t>(n - 3)});
            i += n;
        } else if (runs && i > 0 && lengths[i] == lengths[i - 1] && run >= 3) {
            size_t n = run > 6 ? 6 : run;
            symbols.push_back({16, static_cast<uint8_t>(n - 3)});
            i += n;
        } else {
            symbols.push_back({lengths[i], 0});
            ++i;
        }
    }
    if (overrun)
        symbols.push_back({18, 127});
    return symbols;
}

// Starts a dynamic block drawn from the input; the symbols the block may
// use are returned in *literals, *lengths and *distances.
void dynamic_block(deflate_stream& stream, bool final, byte_reader& input,
                   std::vector<unsigned>* literals, std::vector<unsigned>* lengths,
                   std::vector<unsigned>* distances)
{
    size_t litlen_count = 257 + input.next() % 32;
    size_t distance_count = 1 + input.next() % 32;
    std::vector<unsigned> used = {256};
    unsigned more = 1 + input.next() % 24;
    for (unsigned i = 0; i < more; ++i) {
        unsigned pick = input.next();
        bool length = pick >= 200 && litlen_count > 257;
        used.push_back(length ? 257 + input.next() % (litlen_count - 257) : input.next());
    }
    std::vector<uint8_t> litlen = code_lengths(litlen_count, used, input);
    used.clear();
    more = 1 + input.next() % 8;
    for (unsigned i = 0; i < more; ++i)
        used.push_back(input.next() % distance_count);
    std::vector<uint8_t> distance = code_lengths(distance_count, used, input);

    std::vector<uint8_t> all = litlen;
    all.insert(all.end(), distance.begin(), distance.end());
    unsigned how = input.next();
    std::vector<length_symbol> symbols = length_symbols(all, how & 1, (how & 0x70) == 0x70);
    std::vector<unsigned> sent;
    for (const length_symbol& symbol : symbols)
        sent.push_back(symbol.symbol);
    std::vector<uint8_t> length_code = code_lengths(19, sent, input);
    stream.dynamic_block(final, litlen, distance, length_code, symbols,
                         how & 2 ? 4 + input.next() % 16 : 0);
    for (unsigned symbol = 0; symbol < litlen.size(); ++symbol)
        if (litlen[symbol] != 0 && symbol != 256)
            (symbol < 256 ? literals : lengths)->push_back(symbol);
    for (unsigned symbol = 0; symbol < distance.size(); ++symbol)
        if (distance[symbol] != 0)
            distances->push_back(symbol);
    // A match under an empty distance code still sends a (lenient) symbol 0.
    if (distances->empty())
        distances->push_back(0);
}

// The stream the input describes.
std::string build_stream(byte_reader& input)
{
    deflate_stream stream;
    stream.single_code_as_one = input.next() % 4 == 0;
    unsigned blocks = 1 + input.next() % 4;
    for (unsigned block = 0; block < blocks; ++block) {
        bool final = block + 1 == blocks;
        unsigned kind = input.next() % 5;
        if (kind == 0) {
            std::string data;
            unsigned size = input.next() % 48;
            for (unsigned i = 0; i < size; ++i)
                data.push_back(static_cast<char>(input.next()));
            stream.stored_block(final, data, input.next() == 0xFF ? 1 : 0);
            continue;
        }
        std::vector<unsigned> literals, lengths, distances;
        if (kind == 1) {
            stream.fixed_block(final);
            for (unsigned i = 0; i < 256; ++i)
                literals.push_back(i);
            for (unsigned i = 257; i < 288; ++i)
                lengths.push_back(i);
            for (unsigned i = 0; i < 32; ++i)
                distances.push_back(i);
        } else {
            dynamic_block(stream, final, input, &literals, &lengths, &distances);
        }
        unsigned count = input.next() % 40;
        for (unsigned i = 0; i < count; ++i) {
            unsigned pick = input.next();
            if ((pick < 170 || lengths.empty()) && !literals.empty()) {
                stream.literal(static_cast<uint8_t>(literals[input.next() % literals.size()]));
            } else if (!lengths.empty()) {
                unsigned length = lengths[input.next() % lengths.size()];
                unsigned distance = distances[input.next() % distances.size()];
                stream.match_symbols(length, input.next() | input.next() << 8, distance,
                                     input.next() | input.next() << 8);
            }
        }
        if (input.next() != 0xFF)
            stream.end_block();
    }
    unsigned tail = input.next();
    std::string bytes = stream.zlib_stream(tail == 0xFF ? 1 : 0);
    if (tail >= 0xF0 && tail < 0xF8 && !bytes.empty())
        bytes.resize(input.next() % bytes.size());
    else if (tail >= 0xE8 && tail < 0xF0)
        bytes += "trailing";
    return bytes;
}

// Whether two codec messages are the same text, or both absent.
bool same_text(const char* a, const char* b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return std::strcmp(a, b) == 0;
}

// Says how the two decodings ended and stops with the input saved.
[[noreturn]] void fail(const char* what, const decode_result& fast, const decode_result& zlib)
{
    const decode_result* results[2] = {&fast, &zlib};
    std::fprintf(stderr, "fuzz_inflate_blocks: %s\n", what);
    for (const decode_result* r : results)
        std::fprintf(stderr, "  %s: status %d code %d message %s ended %d body %llu used %llu\n",
                     r == &fast ? "fast" : "zlib", int(r->status), r->code,
                     r->message != nullptr ? r->message : "(null)", int(r->input_ended),
                     static_cast<unsigned long long>(r->body_length),
                     static_cast<unsigned long long>(r->data_used));
    std::abort();
}

// Decodes stream into out, emptied first, with the engine's fast path or
// with zlib's streaming inflater alone, and reads the body back.
decode_result decode_to(memory_output& out, const std::string& stream, bool fast)
{
    start_output(out);
    body_sink sink = output_sink(out);
    std::FILE* in = open_bytes(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    decode_result result = fast ? inflate_swf_body(g_fast_engine, in, sink)
                                : inflate_body_with_zlib(g_zlib_engine, in, sink);
    std::fclose(in);
    read_body(out);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!open_inflate_engine(g_fast_engine) || !open_inflate_engine(g_zlib_engine))
        std::abort();
    g_fast_out = open_memory_output("swfflip-fuzz-blocks-fast");
    g_zlib_out = open_memory_output("swfflip-fuzz-blocks-zlib");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    byte_reader input = {data, size};
    std::string stream = build_stream(input);
    decode_result fast = decode_to(g_fast_out, stream, true);
    decode_result zlib = decode_to(g_zlib_out, stream, false);
    if (fast.status != zlib.status || fast.code != zlib.code ||
        !same_text(fast.message, zlib.message) || fast.input_ended != zlib.input_ended ||
        fast.body_length != zlib.body_length || fast.data_used != zlib.data_used ||
        fast.read_error != zlib.read_error || fast.at_setup != zlib.at_setup)
        fail("the results differ", fast, zlib);
    if (g_fast_out.body_size != g_zlib_out.body_size ||
        (g_zlib_out.body_size > 0 &&
         std::memcmp(g_fast_out.copy.data(), g_zlib_out.copy.data(), g_zlib_out.body_size) != 0))
        fail("the bodies written differ", fast, zlib);
    return 0;
}
