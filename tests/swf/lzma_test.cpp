// The LZMA form ("ZWS") with -z: round trips through every sample, a reader
// we did not write, the real LZMA samples, and broken LZMA data.
#include <sys/stat.h>

#include <cstdio>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

// The body that Python's lzma module (FORMAT_ALONE, with the 13-byte header
// rebuilt from the 17-byte one) reads from the ZWS file at path; "error: ..."
// when it refuses it.
std::string python_lzma_body(const std::string& path)
{
    std::string command =
        "python3 -c 'import lzma, sys\n"
        "d = open(sys.argv[1], \"rb\").read()\n"
        "assert d[:3] == b\"ZWS\" and int.from_bytes(d[8:12], \"little\") == len(d) - 17\n"
        "sys.stdout.buffer.write(lzma.decompress(d[12:17] + b\"\\xff\" * 8 + d[17:],"
        " format=lzma.FORMAT_ALONE))' '" +
        path + "' 2>/dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    std::string body;
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        body.append(buffer, got);
    return pclose(pipe) == 0 ? body : "error: python could not read " + path;
}

// The uncompressed form of a sample: a CWS one is inflated here, and the
// length field is made the true one, as every compression writes it.
std::string plain_form(const std::string& file)
{
    std::string body = file.substr(0, 3) == "CWS" ? zlib_inflate(file.substr(8)) : file.substr(8);
    return "FWS" + file.substr(3, 1) + le32(uint32_t(body.size() + 8)) + body;
}

struct SampleCase {
    const char* label;
    const char* fixture;
    const char* level;
    friend void PrintTo(const SampleCase& item, std::ostream* os) { *os << item.label; }
};

class LzmaRoundTripTest : public ToolTest, public ::testing::WithParamInterface<SampleCase> {};

// FWS -> ZWS -> FWS gives back the same bytes, Python reads our ZWS as the
// same body, and the header says the true lengths.
TEST_P(LzmaRoundTripTest, ThroughZwsAndBack)
{
    std::string sample = read_file(fixture_path(GetParam().fixture));
    std::string plain = plain_form(sample);
    write_file(path("in.swf"), sample);
    const std::string level = GetParam().level;
    // A CWS sample is recompressed straight into ZWS, an FWS one compressed.
    run_result packed = run({"-z", "-r", level, "in.swf", "z.swf"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    std::string zws = read_file(path("z.swf"));
    ASSERT_GE(zws.size(), 17u);
    EXPECT_EQ(zws.substr(0, 4), "ZWS" + sample.substr(3, 1));
    EXPECT_EQ(zws.substr(4, 4), le32(uint32_t(plain.size())));
    EXPECT_EQ(zws.substr(8, 4), le32(uint32_t(zws.size() - 17)));
    // After the decompression's line where the sample is compressed.
    std::string report = "Uncompressed size: " + std::to_string(plain.size() - 4) +
                         "\nCompressed size: " + std::to_string(zws.size() - 4) + "\n";
    ASSERT_GE(packed.out.size(), report.size());
    EXPECT_EQ(packed.out.substr(packed.out.size() - report.size()), report);
    EXPECT_TRUE(same_bytes(python_lzma_body(path("z.swf")), plain.substr(8)));

    run_result unpacked = run({"-z", "-d", "z.swf", "back.swf"});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_EQ(unpacked.out, "Compressed size: " + std::to_string(zws.size() - 4) +
                                " Uncompressed size: " + std::to_string(plain.size() - 4) + "\n");
    EXPECT_TRUE(same_bytes(read_file(path("back.swf")), plain));
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Samples, LzmaRoundTripTest,
    ::testing::Values(SampleCase{"MovieUncompressed", "movie-uncompressed.swf", "-9"},
                      SampleCase{"MovieCompressed", "movie-compressed.swf", "-9"},
                      SampleCase{"MovieCompressedLevel1", "movie-compressed.swf", "-1"},
                      SampleCase{"Bitmap", "bitmap.swf", "-5"},
                      SampleCase{"Stylesheet", "stylesheet-v50.swf", "-9"},
                      SampleCase{"TrailingBytes", "trailing-bytes.swf", "-9"},
                      SampleCase{"LengthTooLong", "length-too-long.swf", "-6"}),
    [](const auto& info) { return info.param.label; });

using LzmaTest = ToolTest;

TEST_F(LzmaTest, RealLzmaMovieDecompressesToTheUncompressedSample)
{
    write_file(path("m.swf"), read_file(fixture_path("movie-lzma.swf")));
    run_result result = run({"-z", "m.swf"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Compressed size: 6404 Uncompressed size: 9995\n");
    EXPECT_TRUE(
        same_bytes(read_file(path("m.swf")), read_file(fixture_path("movie-uncompressed.swf"))));
    EXPECT_TRUE(leftovers().empty());
}

// Declared length 1 for a 43-byte body: decoded to the end marker all the
// same, and the length corrected as for a zlib movie.
TEST_F(LzmaTest, WrongLengthFieldsAreCorrected)
{
    std::string sample = read_file(fixture_path("lzma-length-wrong.swf"));
    write_file(path("m.swf"), sample);
    run_result result = run({"-z", "-d", "m.swf", "out.swf"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Compressed size: 62 Uncompressed size: 4294967293\n"
                          "Size mismatch (43 != 4294967289), updating header...\n");
    std::string out = read_file(path("out.swf"));
    ASSERT_EQ(out.size(), 51u);
    EXPECT_EQ(out.substr(0, 8), "FWS" + sample.substr(3, 1) + le32(51));
}

// Every run mode takes ZWS as compressed with -z, and writes ZWS where it
// compresses; a CWS input is still read.
TEST_F(LzmaTest, EveryRunModeKnowsTheLzmaForm)
{
    std::string plain = read_file(fixture_path("movie-uncompressed.swf"));
    std::string packed = read_file(fixture_path("movie-lzma.swf"));
    write_file(path("m.swf"), plain);
    ASSERT_EQ(run({"-z", "m.swf"}).status, 0); // flip: FWS -> ZWS
    EXPECT_EQ(read_file(path("m.swf")).substr(0, 3), "ZWS");
    ASSERT_EQ(run({"-z", "-r", "-3", "m.swf"}).status, 0); // recompress ZWS -> ZWS
    EXPECT_EQ(read_file(path("m.swf")).substr(0, 3), "ZWS");
    ASSERT_EQ(run({"-zrd", "m.swf"}).status, 0); // ZWS -> FWS in place
    EXPECT_TRUE(same_bytes(read_file(path("m.swf")), plain));
    ASSERT_EQ(run({"-c", "-z", "m.swf", "c.swf"}).status, 0);
    EXPECT_EQ(read_file(path("c.swf")).substr(0, 3), "ZWS");
    write_file(path("p.swf"), packed);
    ASSERT_EQ(run({"-z", "-0", "p.swf", "d.swf"}).status, 0);
    EXPECT_TRUE(same_bytes(read_file(path("d.swf")), plain));
    write_file(path("cws.swf"), read_file(fixture_path("movie-compressed.swf")));
    ASSERT_EQ(run({"-z", "cws.swf"}).status, 0); // a CWS flip with -z decompresses
    EXPECT_EQ(read_file(path("cws.swf")).substr(0, 3), "FWS");
    EXPECT_TRUE(leftovers().empty());
}

// A small movie gets a small dictionary: the smallest power of two that
// holds its body, never less than 4 KiB nor more than the preset's.
TEST_F(LzmaTest, DictionaryIsNoLargerThanTheBody)
{
    for (auto [body_size, dictionary] : {std::pair<size_t, uint32_t>{100, 4096},
                                         {4096, 4096},
                                         {4097, 8192},
                                         {300000, 524288}}) {
        write_file(path("in.swf"), fws(text_like(body_size)));
        unlink(path("z.swf").c_str());
        ASSERT_EQ(run({"-z", "in.swf", "z.swf"}).status, 0);
        std::string zws = read_file(path("z.swf"));
        EXPECT_EQ(zws.substr(13, 4), le32(dictionary)) << body_size;
        EXPECT_TRUE(same_bytes(python_lzma_body(path("z.swf")), text_like(body_size)));
    }
}

struct RefusalCase {
    const char* label;
    std::vector<std::string> args; // on m.swf
    friend void PrintTo(const RefusalCase& item, std::ostream* os) { *os << item.label; }
};

struct WithoutZCase {
    const char* label;
    std::vector<std::string> args;
    const char* result;  // the file holding the result
    char form;           // the result's form: 'C' zlib, 'F' uncompressed, 'Z' the movie as it was
    friend void PrintTo(const WithoutZCase& item, std::ostream* os) { *os << item.label; }
};

class WithoutZTest : public ToolTest, public ::testing::WithParamInterface<WithoutZCase> {};

// A ZWS movie is read in every mode without -z, which only says what
// compression writes: decompressed, flipped and recompressed as a CWS one is.
TEST_P(WithoutZTest, LzmaMovieIsReadInEveryMode)
{
    std::string packed = read_file(fixture_path("movie-lzma.swf"));
    std::string plain = read_file(fixture_path("movie-uncompressed.swf"));
    write_file(path("m.swf"), packed);
    run_result result = run(GetParam().args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    char form = GetParam().form;
    std::string expected = form == 'C' ? expected_compressed(plain, 9) : form == 'F' ? plain : packed;
    EXPECT_TRUE(same_bytes(read_file(path(GetParam().result)), expected));
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    RunModes, WithoutZTest,
    ::testing::Values(WithoutZCase{"Flip", {"m.swf"}, "m.swf", 'F'},
                      WithoutZCase{"Decompress", {"-d", "m.swf", "out.swf"}, "out.swf", 'F'},
                      WithoutZCase{"Recompress", {"-r", "m.swf"}, "m.swf", 'C'},
                      WithoutZCase{"RecompressToPlain", {"-rd", "m.swf"}, "m.swf", 'F'},
                      WithoutZCase{"InPlaceDecompress", {"-i", "-d", "m.swf"}, "m.swf", 'F'},
                      WithoutZCase{"InPlaceCompressLeavesIt", {"-i", "-c", "-q", "m.swf"}, "m.swf",
                                   'Z'}),
    [](const auto& info) { return info.param.label; });

struct BrokenCase {
    const char* label;
    size_t keep;         // bytes of the sample kept (0: all)
    size_t change_at;    // byte to change (0: none)
    unsigned char value; // its new value
    std::string message; // on standard error
    friend void PrintTo(const BrokenCase& item, std::ostream* os) { *os << item.label; }
};

class BrokenLzmaTest : public ToolTest, public ::testing::WithParamInterface<BrokenCase> {};

// Broken LZMA data ends the run with one line; nothing is written or left.
TEST_P(BrokenLzmaTest, FailsWithOneLineAndKeepsEverything)
{
    std::string movie = read_file(fixture_path("movie-lzma.swf"));
    if (GetParam().keep > 0)
        movie.resize(GetParam().keep);
    if (GetParam().change_at > 0)
        movie[GetParam().change_at] = char(GetParam().value);
    write_file(path("m.swf"), movie);
    write_file(path("out.swf"), "previous");
    run_result result = run({"-z", "-d", "-f", "m.swf", "out.swf"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, GetParam().message);
    EXPECT_EQ(read_file(path("out.swf")), "previous");
    EXPECT_TRUE(same_bytes(read_file(path("m.swf")), movie));
    EXPECT_TRUE(leftovers().empty());
}

const std::string TRUNCATED =
    "Error while decompressing: 10 : LZMA data truncated or without its end marker\n";

INSTANTIATE_TEST_SUITE_P(
    Corrupt, BrokenLzmaTest,
    ::testing::Values(
        BrokenCase{"HeaderOnlyEightBytes", 8, 0, 0, "Header error\n"},
        BrokenCase{"HeaderCutAt16", 16, 0, 0, "Header error\n"},
        BrokenCase{"NoDataAfterHeader", 17, 0, 0, TRUNCATED},
        BrokenCase{"CutInTheMiddle", 3000, 0, 0, TRUNCATED},
        // The last bytes hold the end marker: the body is all there, the marker is not.
        BrokenCase{"WithoutEndMarker", 6400, 0, 0, TRUNCATED},
        // lc/lp/pb in one byte must stay below 9 * 5 * 5.
        BrokenCase{"BadProperties", 0, 12, 225,
                   "Error while decompressing: 7 : unsupported LZMA properties\n"},
        // A dictionary of 3.5 GiB asked for by 4 bytes of header.
        BrokenCase{"HugeDictionary", 0, 16, 0xD2,
                   "Error while decompressing: 6 : memory limit reached\n"},
        BrokenCase{"FlippedData", 0, 4000, 0x5A,
                   "Error while decompressing: 9 : corrupt LZMA data\n"}),
    [](const auto& info) { return info.param.label; });

} // namespace
