// libFuzzer target: arbitrary bytes as a movie, cut short at a point drawn
// from their hash for one input in two, through the conversions that
// --salvage runs: a CWS or ZWS movie decompressed (decompress_swf,
// decompress_lzma_swf), an FWS one copied (salvage_stored_swf), with one
// set of codec states kept from input to input as a worker keeps them.
// zlib or liblzma, given the whole input at once, says what the codec
// hands out before its break; a walker of this file's own, apart from the
// tag walker, finds the whole tags in that. Then:
//   - a broken body (a codec's break, or a body that ends inside the
//     movie's header or a tag) with whole tags gives the salvaged movie:
//     exactly its header with the true length, its whole tags up to the
//     End tag, the frame count of the ShowFrames kept, an End tag when none
//     was kept; the tag walker and this file's walker both walk it whole;
//   - a broken body with nothing whole after the frame count fails, with
//     nothing said to be salvaged;
//   - a whole body converts as without --salvage.
// A signature other than the three is replaced by one drawn from the hash,
// so that mutations reach every converter. Bodies past MAX_BODY and LZMA
// dictionaries past FUZZ_DICTIONARY are left out or lowered, for speed, as
// fuzz_convert does.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <lzma.h>
#include <string>
#include <unistd.h>
#include <zlib.h>

#include "fuzz_support.h"
#include "swf/codecs.h"
#include "swf/salvage.h"

namespace {

// The largest body decoded: two of the decoders' output chunks.
constexpr size_t MAX_BODY = 2 * DECOMPRESS_OUT_CHUNK;
// The largest LZMA dictionary a movie is decoded with.
constexpr uint32_t FUZZ_DICTIONARY = 1 << 16;

// The worker's codecs, kept from input to input.
codec_states g_codecs;
bool g_codecs_ready = false;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_salvage: %s\n", what);
    std::abort();
}

// What the codec hands out of the data before it fails or ends, and
// whether it ended as it should; false when it passes MAX_BODY.
bool judge_zlib(const std::string& data, std::string* body, bool* whole)
{
    z_stream stream = {};
    if (inflateInit(&stream) != Z_OK)
        fail("inflateInit");
    unsigned char buffer[4096];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    int code;
    do {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        code = inflate(&stream, Z_SYNC_FLUSH);
        body->append(reinterpret_cast<char*>(buffer), sizeof buffer - stream.avail_out);
    } while (code == Z_OK && body->size() <= MAX_BODY);
    inflateEnd(&stream);
    *whole = code == Z_STREAM_END;
    return body->size() <= MAX_BODY;
}

// data: the 5 properties bytes and the LZMA data.
bool judge_lzma(const std::string& data, std::string* body, bool* whole)
{
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&stream, LZMA_DECODER_MEMORY_LIMIT) != LZMA_OK)
        fail("lzma_alone_decoder");
    std::string input = data.substr(0, 5) + std::string(8, '\xFF') + data.substr(5);
    unsigned char buffer[4096];
    stream.next_in = reinterpret_cast<const uint8_t*>(input.data());
    stream.avail_in = input.size();
    lzma_ret code;
    do {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        code = lzma_code(&stream, LZMA_FINISH);
        body->append(reinterpret_cast<char*>(buffer), sizeof buffer - stream.avail_out);
    } while (code == LZMA_OK && body->size() <= MAX_BODY);
    lzma_end(&stream);
    *whole = code == LZMA_STREAM_END;
    return body->size() <= MAX_BODY;
}

unsigned byte_at(const std::string& bytes, size_t at)
{
    return static_cast<unsigned char>(bytes[at]);
}

// This file's own walk of a body: where its whole tags end, up to and
// including the End tag or the 65,535th ShowFrame.
struct own_walk {
    bool header = false;    // rectangle, rate and count are whole
    bool cut = false;       // the body ends inside the header or a tag
    size_t count_at = 0;    // where the frame count is
    size_t kept = 0;        // body bytes up to the last whole tag kept
    bool keeps = false;     // a tag is among them
    bool end_kept = false;  // the End tag is among them
    unsigned frames = 0;    // ShowFrames among them
    bool end_last = false;  // an End tag ends the body exactly
};

own_walk walk_own(const std::string& body)
{
    own_walk w;
    size_t rect = body.empty() ? 1 : (5 + 4 * (byte_at(body, 0) >> 3) + 7) / 8;
    if (body.size() < rect + 4) {
        w.cut = true;
        return w;
    }
    w.header = true;
    w.count_at = rect + 2;
    size_t at = rect + 4;
    bool stopped = false;
    while (at < body.size()) {
        if (body.size() - at < 2) {
            w.cut = true;
            break;
        }
        unsigned code_length = byte_at(body, at) | byte_at(body, at + 1) << 8;
        uint64_t length = code_length & 0x3F;
        size_t header = 2;
        if (length == 0x3F) {
            if (body.size() - at < 6) {
                w.cut = true;
                break;
            }
            length = byte_at(body, at + 2) | byte_at(body, at + 3) << 8 |
                     byte_at(body, at + 4) << 16 | uint64_t(byte_at(body, at + 5)) << 24;
            header = 6;
        }
        if (body.size() - at - header < length) {
            w.cut = true;
            break;
        }
        at += header + length;
        bool was_stopped = stopped;
        if (!stopped) {
            w.keeps = true;
            w.kept = at;
            if (code_length >> 6 == 1 && ++w.frames == 0xFFFF)
                stopped = true;
        }
        if (code_length >> 6 == 0) {
            w.end_kept = !was_stopped;
            w.end_last = at == body.size();
            break;
        }
    }
    return w;
}

// A file in memory holding bytes, open for reading at its start.
std::FILE* file_of(const std::string& bytes)
{
    std::FILE* file = open_memory_file("input");
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        fail("write input");
    if (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_SET) != 0)
        fail("rewind input");
    return file;
}

// Everything in the file behind fd.
std::string contents_of(int fd)
{
    std::string bytes;
    char buffer[65536];
    off_t at = 0;
    for (;;) {
        ssize_t got = pread(fd, buffer, sizeof buffer, at);
        if (got < 0)
            fail("read output");
        if (got == 0)
            return bytes;
        bytes.append(buffer, static_cast<size_t>(got));
        at += got;
    }
}

std::string le32(uint32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_codecs_ready) {
        if (!open_inflate_engine(g_codecs.inflater))
            fail("open_inflate_engine");
        g_codecs_ready = true;
    }
    std::string movie(reinterpret_cast<const char*>(data), size);
    uint64_t hash = hash_of(data, size);
    if (movie.size() >= 3 && movie.compare(0, 3, "FWS") != 0 && movie.compare(0, 3, "CWS") != 0 &&
        movie.compare(0, 3, "ZWS") != 0)
        movie.replace(0, 3, hash % 3 == 0 ? "FWS" : hash % 3 == 1 ? "CWS" : "ZWS");
    if (hash & 8)
        movie.resize(static_cast<size_t>((hash >> 8) % (movie.size() + 1)));
    if (movie.size() < SWF_HEADER_SIZE)
        return 0;
    char form = movie[0];
    if (form == 'Z' && movie.size() >= ZWS_HEADER_SIZE) {
        uint32_t dictionary = byte_at(movie, 13) | byte_at(movie, 14) << 8 |
                              byte_at(movie, 15) << 16 | uint32_t(byte_at(movie, 16)) << 24;
        if (dictionary > FUZZ_DICTIONARY)
            movie.replace(13, 4, le32(FUZZ_DICTIONARY));
    }

    // What the codec hands out, and whether it ended as it should.
    std::string body;
    bool whole = true;
    if (form == 'F')
        body = movie.substr(SWF_HEADER_SIZE);
    else if (form == 'C' ? !judge_zlib(movie.substr(SWF_HEADER_SIZE), &body, &whole)
                         : movie.size() < ZWS_HEADER_SIZE ||
                               !judge_lzma(movie.substr(12), &body, &whole))
        return 0;
    if (body.size() > MAX_BODY)
        return 0;
    own_walk walk = walk_own(body);
    bool broken = !whole || walk.cut;

    std::FILE* in = file_of(movie);
    std::FILE* out = open_memory_file("output");
    int out_fd = dup(fileno(out));
    if (out_fd < 0)
        fail("dup");
    line_log log;
    conversion c;
    c.in = in;
    c.in_path = "input.swf";
    c.out = out;
    c.out_path = "output.swf";
    c.work_path = "work";
    c.sink = log_sink(log);
    c.codecs = &g_codecs;
    c.salvage = true;
    bool done = form == 'F'   ? salvage_stored_swf(c)
                : form == 'C' ? decompress_swf(c)
                              : decompress_lzma_swf(c);
    if (c.out != nullptr)
        std::fclose(c.out);
    std::fclose(in);
    std::string output = contents_of(out_fd);
    close(out_fd);

    if (!broken) {
        if (!done || c.salvaged)
            fail("a whole movie was not converted as it is");
        return 0;
    }
    if (!walk.keeps) {
        if (done || c.salvaged)
            fail("a movie with nothing to keep was converted");
        return 0;
    }
    if (!done || !c.salvaged)
        fail("a movie with whole tags was not salvaged");
    if (log.err.find(": salvaged ") == std::string::npos)
        fail("no salvage line");

    // Exactly the header, the whole tags, their frame count and an End tag.
    std::string kept = body.substr(0, walk.kept);
    kept[walk.count_at] = static_cast<char>(walk.frames & 0xFF);
    kept[walk.count_at + 1] = static_cast<char>(walk.frames >> 8);
    if (!walk.end_kept)
        kept += std::string(2, '\0');
    std::string expected = "FWS" + movie.substr(3, 1) + le32(uint32_t(kept.size() + 8)) + kept;
    if (output != expected)
        fail("the salvaged movie is not the whole tags before the break");

    // Both walkers walk it whole, to an End tag at its very end.
    own_walk again = walk_own(output.substr(SWF_HEADER_SIZE));
    if (again.cut || !again.end_last || again.frames != walk.frames)
        fail("the salvaged movie does not walk whole");
    tag_walk check;
    walk_bytes(check, reinterpret_cast<const unsigned char*>(output.data()) + SWF_HEADER_SIZE,
               output.size() - SWF_HEADER_SIZE);
    if (check.ending != WALK_CLEAN || check.frames_found != check.frame_count)
        fail("the tag walker does not walk the salvaged movie whole");
    return 0;
}
