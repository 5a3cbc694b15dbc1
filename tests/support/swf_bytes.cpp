/*
 * Builds movies in memory and derives from them the bytes and text a test expects. Both movie
 * builders put the same 8-byte header first, a three-byte signature, a version byte and a length,
 * then a plain or a zlib body. The expectations reuse those helpers: expected_compressed deflates
 * what follows byte 8, and decompress_report inflates it again to learn its real size. Nothing is
 * shared between calls.
 */
#include "support/swf_bytes.h"

#include <lzma.h>
#include <zlib.h>

#include <random>
#include <stdexcept>

std::string le32(uint32_t value)
{
    std::string bytes(4, '\0');
    // Shifting gives the same order on any host: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

static std::string header(const char* signature, unsigned char version, uint32_t length)
{
    return std::string(signature, 3) + static_cast<char>(version) + le32(length);
}

std::string fws(const std::string& body, unsigned char version, int64_t declared)
{
    // A negative declared asks for the true length, header included: a 100-byte body gives 108.
    // Any other value is written as given, so a test can make a header that disagrees with its
    // body.
    uint32_t length = declared >= 0 ? uint32_t(declared) : uint32_t(body.size() + 8);
    return header("FWS", version, length) + body;
}

std::string zlib_deflate(const std::string& body, int level, int mem_level)
{
    z_stream stream = {};
    if (deflateInit2(&stream, level, Z_DEFLATED, 15, mem_level, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // The bound is asked for after deflateInit2, since it depends on the settings. With that much
    // room one Z_FINISH call can end the stream, so any other result is a failure.
    std::string out(deflateBound(&stream, body.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string zlib_inflate(const std::string& data)
{
    z_stream stream = {};
    if (inflateInit(&stream) != Z_OK)
        throw std::runtime_error("inflateInit");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char chunk[65536];
    int result;
    // Truncated input cannot loop for ever: once inflate makes no progress it returns Z_BUF_ERROR,
    // which ends the loop and throws below. Bytes after the end of the stream are ignored.
    do {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
    } while (result == Z_OK);
    inflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error("not a complete zlib stream");
    return out;
}

std::string cws(const std::string& body, unsigned char version, int64_t declared, int level)
{
    // The field counts the body before compression, as in fws, not the size of the compressed
    // file.
    uint32_t length = declared >= 0 ? uint32_t(declared) : uint32_t(body.size() + 8);
    return header("CWS", version, length) + zlib_deflate(body, level);
}

std::string scaleform(const std::string& movie)
{
    std::string signature = movie.substr(0, 3);
    if (signature == "FWS")
        return "GFX" + movie.substr(3);
    if (signature == "CWS")
        return "CFX" + movie.substr(3);
    return movie;
}

std::string in_family(movie_family family, const std::string& movie)
{
    return family == movie_family::scaleform ? scaleform(movie) : movie;
}

std::string family_suffix(movie_family family)
{
    return family == movie_family::scaleform ? "Scaleform" : "";
}

std::string expected_compressed(const std::string& file, int level)
{
    // The length comes from the real size of file, not from its bytes 4 to 7, so a wrong field
    // there is expected to be corrected. file needs at least 8 bytes.
    return header("CWS", static_cast<unsigned char>(file[3]), uint32_t(file.size())) +
           zlib_deflate(file.substr(8), level);
}

std::string text_like(size_t size, unsigned seed)
{
    static const char* WORDS[] = {"sprite ",   "frame ",  "shape ", "DefineBits ", "0x3f ",
                                  "timeline ", "button ", "12.5 ",  "\n",          "action "};
    // The standard fixes this generator's sequence, so a seed gives the same text everywhere. The
    // 10 below must match the number of words.
    std::mt19937 generator(seed);
    std::string text;
    while (text.size() < size)
        text += WORDS[generator() % 10];
    // The last word may run past size and is cut.
    text.resize(size);
    return text;
}

std::string random_bytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

std::string compress_report(const std::string& in, const std::string& out)
{
    // Both figures leave out the signature and version, 4 bytes: a 1000-byte file is reported as
    // 996.
    return "Uncompressed size: " + std::to_string(uint32_t(in.size() - 4)) +
           "\nCompressed size: " + std::to_string(uint32_t(out.size() - 4)) + "\n";
}

std::string decompress_report(const std::string& in)
{
    // The casts keep bytes from 0x80 up from turning negative.
    uint32_t declared = static_cast<unsigned char>(in[4]) | static_cast<unsigned char>(in[5]) << 8 |
                        static_cast<unsigned char>(in[6]) << 16 |
                        uint32_t(static_cast<unsigned char>(in[7])) << 24;
    std::string report = "Compressed size: " + std::to_string(uint32_t(in.size() - 4)) +
                         " Uncompressed size: " + std::to_string(uint32_t(declared - 4)) + "\n";
    uint32_t inflated = uint32_t(zlib_inflate(in.substr(8)).size());
    // The field counts the 8 header bytes and the inflated size does not. A field of 108 over 90
    // inflated bytes gives "90 != 100".
    if (inflated != uint32_t(declared - 8))
        report += "Size mismatch (" + std::to_string(inflated) +
                  " != " + std::to_string(uint32_t(declared - 8)) + "), updating header...\n";
    return report;
}

::testing::AssertionResult same_bytes(const std::string& a, const std::string& b)
{
    if (a == b)
        return ::testing::AssertionSuccess();
    // When one string begins the other, this stops at the shorter one's size: 3 for "abc" and
    // "abcd".
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at])
        ++at;
    return ::testing::AssertionFailure()
           << "sizes " << a.size() << " and " << b.size() << ", first difference at byte " << at;
}

std::string lzma_alone_data(const std::string& body, int preset)
{
    lzma_options_lzma options;
    lzma_lzma_preset(&options, static_cast<uint32_t>(preset));
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&stream, &options) != LZMA_OK)
        throw std::runtime_error("lzma_alone_encoder");
    // Room for data that does not shrink, as the encoder gets a single call to finish in.
    std::string out(body.size() + body.size() / 2 + 4096, '\0');
    stream.next_in = reinterpret_cast<const uint8_t*>(body.data());
    stream.avail_in = body.size();
    stream.next_out = reinterpret_cast<uint8_t*>(&out[0]);
    stream.avail_out = out.size();
    lzma_ret result = lzma_code(&stream, LZMA_FINISH);
    out.resize(stream.total_out);
    lzma_end(&stream);
    if (result != LZMA_STREAM_END)
        throw std::runtime_error("lzma_code");
    // Bytes 5 to 12 hold the size, so the compressed data starts at 13.
    return out.substr(0, 5) + out.substr(13);
}
