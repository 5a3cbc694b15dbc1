// libFuzzer target: any bytes as the body of an uncompressed movie, through
// both compressors at level 1, compress_swf (zlib) and compress_lzma_swf
// (LZMA), each with the codec states kept from input to input as a worker
// keeps them, and each result checked against the input: the header's
// signature, version and true length, and a body that zlib or liblzma
// decodes to the input's body, using every compressed byte. The compressors
// must not fail, and say their two size lines on standard output and
// nothing on standard error. They fstat their input, so input and output
// are files in memory (memfd), reused by every input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "fuzz_support.h"
#include "swf/codecs.h"
#include "swf/converter_io.h"
#include "swf/swf.h"

namespace {

// The movie handed to the compressors and what they wrote, both reused.
std::FILE* g_movie = nullptr;
std::FILE* g_result = nullptr;
// The compressors' states, kept as a worker keeps them, and their lines.
codec_states g_codecs;
line_log g_lines;
// The compressed file read back, and its body decoded again.
std::vector<unsigned char> g_compressed;
std::vector<unsigned char> g_decoded;

// The little-endian 32-bit number at bytes.
uint32_t le32_at(const unsigned char* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

// A stream of its own over the same open file as file, at its start: the
// compressors close the work stream they are given.
std::FILE* reopen(std::FILE* file, const char* mode)
{
    int fd = dup(fileno(file));
    std::FILE* stream = fd < 0 ? nullptr : fdopen(fd, mode);
    if (stream == nullptr || std::fseek(stream, 0, SEEK_SET) != 0)
        std::abort();
    return stream;
}

// Runs one compressor on g_movie into g_result, emptied first, and reads
// the result back.
void compress_movie(bool lzma)
{
    if (ftruncate(fileno(g_result), 0) != 0)
        std::abort();
    conversion c;
    c.in = reopen(g_movie, "rb");
    c.in_path = "input.swf";
    c.out = reopen(g_result, "wb");
    c.out_path = "output.swf";
    c.work_path = "work.swf";
    g_lines.clear();
    c.sink = log_sink(g_lines);
    c.codecs = &g_codecs;
    bool done = lzma ? compress_lzma_swf(c, 1) : compress_swf(c, 1);
    std::fclose(c.in);
    if (!done || c.out != nullptr || !g_lines.err.empty() ||
        g_lines.out.compare(0, 19, "Uncompressed size: ") != 0 ||
        g_lines.out.find("\nCompressed size: ") == std::string::npos) {
        std::fprintf(stderr, "fuzz_compress: %s %s, stdout \"%s\", stderr \"%s\"\n",
                     lzma ? "LZMA" : "zlib", done ? "done" : "failed", g_lines.out.c_str(),
                     g_lines.err.c_str());
        std::abort();
    }
    struct stat status;
    if (fstat(fileno(g_result), &status) != 0)
        std::abort();
    g_compressed.resize(static_cast<size_t>(status.st_size));
    if (pread(fileno(g_result), g_compressed.data(), g_compressed.size(), 0) !=
        static_cast<ssize_t>(g_compressed.size()))
        std::abort();
}

// Whether the compressed file starts with signature, the movie's version and
// its true length, which is movie_size.
bool right_header(const char* signature, unsigned char version, uint32_t movie_size)
{
    return g_compressed.size() >= SWF_HEADER_SIZE &&
           std::memcmp(g_compressed.data(), signature, 3) == 0 && g_compressed[3] == version &&
           le32_at(g_compressed.data() + 4) == movie_size;
}

// Inflates the zlib stream of g_compressed into g_decoded; true when it is
// one whole stream that ends with the file.
bool inflate_result(size_t body_size)
{
    g_decoded.resize(body_size + 1);
    z_stream inflater = {};
    if (inflateInit(&inflater) != Z_OK)
        std::abort();
    inflater.next_in = g_compressed.data() + SWF_HEADER_SIZE;
    inflater.avail_in = static_cast<uInt>(g_compressed.size() - SWF_HEADER_SIZE);
    inflater.next_out = g_decoded.data();
    inflater.avail_out = static_cast<uInt>(g_decoded.size());
    int result = inflate(&inflater, Z_FINISH);
    g_decoded.resize(inflater.total_out);
    bool whole = result == Z_STREAM_END && inflater.avail_in == 0;
    inflateEnd(&inflater);
    return whole;
}

// Decodes the LZMA data of g_compressed into g_decoded; true when its
// length field is right and the data, end marker included, ends with the file.
bool decode_lzma_result(size_t body_size)
{
    if (g_compressed.size() < ZWS_HEADER_SIZE ||
        le32_at(g_compressed.data() + SWF_HEADER_SIZE) != g_compressed.size() - ZWS_HEADER_SIZE)
        return false;
    // liblzma's own form of the data: the properties, an unknown size, the data.
    std::vector<unsigned char> alone(g_compressed.begin() + 12, g_compressed.begin() + 17);
    alone.resize(13, 0xFF);
    alone.insert(alone.end(), g_compressed.begin() + ZWS_HEADER_SIZE, g_compressed.end());
    lzma_stream decoder = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&decoder, UINT64_MAX) != LZMA_OK)
        std::abort();
    g_decoded.resize(body_size + 1);
    decoder.next_in = alone.data();
    decoder.avail_in = alone.size();
    decoder.next_out = g_decoded.data();
    decoder.avail_out = g_decoded.size();
    lzma_ret result = lzma_code(&decoder, LZMA_FINISH);
    g_decoded.resize(decoder.total_out);
    bool whole = result == LZMA_STREAM_END && decoder.avail_in == 0;
    lzma_end(&decoder);
    return whole;
}

// Stops, with the input saved, when a result is wrong.
void expect(bool right, const char* what)
{
    if (!right) {
        std::fprintf(stderr, "fuzz_compress: %s\n", what);
        std::abort();
    }
}

// Whether g_decoded holds exactly the size bytes at data.
bool decoded_is(const uint8_t* data, size_t size)
{
    return g_decoded.size() == size &&
           (size == 0 || std::memcmp(g_decoded.data(), data, size) == 0);
}

// The dictionary size in the properties: at least 4 KiB, and no more than
// the smallest power of two that holds the body.
bool small_dictionary(size_t body_size)
{
    uint32_t dictionary = le32_at(g_compressed.data() + 13);
    uint32_t needed = 4096;
    while (needed < body_size)
        needed <<= 1;
    return dictionary >= 4096 && dictionary <= needed;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_movie = open_memory_file("swfflip-fuzz-movie");
    g_result = open_memory_file("swfflip-fuzz-result");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The compressors must keep the version and set the length field right
    // whatever it says: both are drawn from the input.
    uint32_t movie_size = static_cast<uint32_t>(SWF_HEADER_SIZE + size);
    unsigned char version = static_cast<unsigned char>(hash_of(data, size));
    unsigned char header[SWF_HEADER_SIZE] = {'F', 'W', 'S', version};
    write_le32(header + 4, static_cast<uint32_t>(hash_of(data, size) >> 32));
    if (std::fflush(g_movie) != 0 || ftruncate(fileno(g_movie), 0) != 0 ||
        std::fseek(g_movie, 0, SEEK_SET) != 0 ||
        std::fwrite(header, 1, sizeof header, g_movie) != sizeof header ||
        (size > 0 && std::fwrite(data, 1, size, g_movie) != size) || std::fflush(g_movie) != 0)
        std::abort();

    compress_movie(false);
    expect(right_header("CWS", version, movie_size), "zlib: wrong header");
    expect(inflate_result(size), "zlib: not one whole zlib stream");
    expect(decoded_is(data, size), "zlib: the stream decodes to another body");

    compress_movie(true);
    expect(right_header("ZWS", version, movie_size), "LZMA: wrong header");
    expect(decode_lzma_result(size), "LZMA: wrong data length, or data not whole");
    expect(decoded_is(data, size), "LZMA: the data decodes to another body");
    expect(small_dictionary(size), "LZMA: the dictionary is larger than the body needs");
    return 0;
}
