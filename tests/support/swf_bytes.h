// SWF files built in the test from bytes and zlib.
#pragma once

#include <cstdint>
#include <gtest/gtest.h>

#include <string>

// Four bytes, lowest first.
std::string le32(uint32_t value);

// An uncompressed movie: "FWS", version, length field (the true length unless
// declared is given), body.
std::string fws(const std::string& body, unsigned char version = 10, int64_t declared = -1);

// body as one zlib stream with the given level and memory level.
std::string zlib_deflate(const std::string& body, int level = 9, int mem_level = 9);

// Inflates one zlib stream; throws when it is not complete and valid.
std::string zlib_inflate(const std::string& stream);

// body as LZMA data with its end marker after its 5 properties bytes, as a
// ZWS movie holds them: liblzma's .lzma form at preset less its 8-byte size.
std::string lzma_alone_data(const std::string& body, int preset = 6);

// A compressed movie: "CWS", version, length field (8 + body size unless
// declared is given), zlib stream of body.
std::string cws(const std::string& body, unsigned char version = 10, int64_t declared = -1,
                int level = 9);

// movie, an FWS or CWS one, with Scaleform's signature for its form in
// place of its own: GFX or CFX. Any other bytes come back as they were.
std::string scaleform(const std::string& movie);

// Whose signatures the movies of a test carry: Flash's own, or Scaleform's.
enum class movie_family { flash, scaleform };

// What a test's parameters say of family.
inline void PrintTo(movie_family family, std::ostream* os)
{
    *os << (family == movie_family::scaleform ? "scaleform" : "flash");
}

// movie (FWS or CWS) as family writes it.
std::string in_family(movie_family family, const std::string& movie);

// What a test's name gets for family: nothing for Flash, "Scaleform".
std::string family_suffix(movie_family family);

// What swfflip must write when it compresses file (an uncompressed movie) at level.
std::string expected_compressed(const std::string& file, int level);

// Deterministic bodies: words and numbers that compress well, and noise that does not.
std::string text_like(size_t size, unsigned seed = 1);
std::string random_bytes(size_t size, unsigned seed = 1);

// The lines swfflip prints on standard output when it compresses the file
// in into out, or decompresses the well-formed compressed file in.
std::string compress_report(const std::string& in, const std::string& out);
std::string decompress_report(const std::string& in);

// Success when a and b are the same bytes; else says where they part, so a
// failure shows no megabytes of binary.
::testing::AssertionResult same_bytes(const std::string& a, const std::string& b);
