// CWS to FWS (and CFX to GFX): the bytes written, the length check and
// every failure line.
#include <csignal>

#include "support/harness.h"
#include "support/swf_bytes.h"
#include "swf/swf.h"

namespace {

// Runs the tool with -d on compressed movies built by cws and compares the output file, the size
// line and the error line with what the input calls for. Good bodies of many sizes come first,
// then wrong length fields, broken streams, bytes after the stream, and writes that fail.
// Parameterized suites take a case struct whose label names the test and is printed in place of
// the raw bytes. The tests of failing runs also check that an earlier output survives or that none
// appears, and that no work file is left.
struct BodyCase {
    const char* label;
    std::string body;
    unsigned char version;
    friend void PrintTo(const BodyCase& item, std::ostream* os) { *os << item.label; }
};

class DecompressBodyTest : public ToolTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(DecompressBodyTest, WritesTheHeaderAndEveryInflatedByte)
{
    // The length field is left to cws here, so no mismatch line may appear in the output.
    std::string packed = cws(GetParam().body, GetParam().version);
    write_file(path("in.swf"), packed);
    run_result result = run({"-d", "in.swf", "out.swf"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(same_bytes(read_file(path("out.swf")), fws(GetParam().body, GetParam().version)));
    // Each size is that of a file less four bytes. The uncompressed one is 8 + body - 4, so an
    // empty body prints 4.
    EXPECT_EQ(result.out, "Compressed size: " + std::to_string(packed.size() - 4) +
                              " Uncompressed size: " + std::to_string(GetParam().body.size() + 4) +
                              "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(leftovers().empty());
}

// The sizes lie on and around multiples of the 65536-byte output block, where an off-by-one would
// lose or repeat bytes. Version 0xFF checks that a byte with its high bit set passes unchanged.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DecompressBodyTest,
    ::testing::Values(BodyCase{"Empty", "", 10}, BodyCase{"OneByte", "x", 10},
                      BodyCase{"JustUnderOutputBlock", random_bytes(65535), 9},
                      BodyCase{"OneOutputBlock", text_like(65536), 10},
                      BodyCase{"JustOverOutputBlock", random_bytes(65537), 10},
                      BodyCase{"SeveralBlocksAndARest", text_like(3 * 65536 + 123), 10},
                      BodyCase{"ManyBlocksOfNoise", random_bytes(5 * 65536 + 4097), 32},
                      BodyCase{"VersionFF", text_like(1000), 0xFF}),
    [](const auto& info) { return info.param.label; });

struct LengthCase {
    const char* label;
    size_t body_size;
    // Value written into the length field, which counts the 8-byte header too. The true one would
    // be body_size + 8.
    int64_t declared;
    friend void PrintTo(const LengthCase& item, std::ostream* os) { *os << item.label; }
};

class LengthCorrectionTest
    : public ToolTest,
      public ::testing::WithParamInterface<std::tuple<LengthCase, movie_family>> {};

// A wrong length field is reported and rewritten; no other byte moves. A
// CFX movie is corrected as a CWS one is.
TEST_P(LengthCorrectionTest, RewritesOnlyTheLengthField)
{
    const LengthCase& item = std::get<0>(GetParam());
    const movie_family family = std::get<1>(GetParam());
    std::string body = text_like(item.body_size, 3);
    // Input and expected output both go through in_family, so the two signatures of a family stay
    // paired: CWS with FWS, CFX with GFX.
    std::string packed = in_family(family, cws(body, 0xFF, item.declared));
    write_file(path("in.swf"), packed);
    run_result result = run({"-d", "in.swf", "out.swf"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The tool's arithmetic is 32-bit, so the expected numbers must wrap as well.
    uint32_t declared = uint32_t(item.declared);
    // The size line prints the declared length less 4, the mismatch line the real body size
    // against the declared length less 8. For 5000 declared and a body of 1000 that is 4996, then
    // 1000 != 4992. For 0 declared the subtractions wrap to 4294967292 and 4294967288.
    EXPECT_EQ(result.out, "Compressed size: " + std::to_string(packed.size() - 4) +
                              " Uncompressed size: " + std::to_string(uint32_t(declared - 4)) +
                              "\nSize mismatch (" + std::to_string(body.size()) + " != " +
                              std::to_string(uint32_t(declared - 8)) + "), updating header...\n");
    // The expected movie is built with its true length, so any other byte that moved would show.
    EXPECT_TRUE(same_bytes(read_file(path("out.swf")), in_family(family, fws(body, 0xFF))));
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(leftovers().empty());
}

// Zero and Four make the subtractions wrap, while the others keep them in range. The block-sized
// bodies make sure that the header is still corrected after several blocks were written. Eight
// cases in two families make 16 tests.
INSTANTIATE_TEST_SUITE_P(
    WrongLengths, LengthCorrectionTest,
    ::testing::Combine(::testing::Values(LengthCase{"Zero", 1000, 0}, LengthCase{"Four", 1000, 4},
                                         LengthCase{"TooSmall", 1000, 500},
                                         LengthCase{"TooLarge", 1000, 5000},
                                         LengthCase{"Maximum", 1000, 0xFFFFFFFF},
                                         LengthCase{"OneOutputBlock", 65536, 100},
                                         LengthCase{"SeveralBlocksAndARest", 2 * 65536 + 77, 0},
                                         LengthCase{"EmptyBody", 0, 100}),
                       ::testing::Values(movie_family::flash, movie_family::scaleform)),
    [](const auto& info) {
        return std::get<0>(info.param).label + family_suffix(std::get<1>(info.param));
    });

struct BrokenCase {
    const char* label;
    std::string input;
    // The whole of standard error, compared exactly, so a second line would fail the test too.
    std::string err;
    friend void PrintTo(const BrokenCase& item, std::ostream* os) { *os << item.label; }
};

class BrokenInputTest : public ToolTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenInputTest, FailsWithItsLineAndWritesNothing)
{
    const std::string& input = GetParam().input;
    write_file(path("in.swf"), input);
    run_result result = run({"-d", "in.swf", "out.swf"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, GetParam().err);
    // The size line comes before any inflating.
    EXPECT_EQ(result.out.rfind("Compressed size: " + std::to_string(input.size() - 4) + " ", 0),
              0u);
    EXPECT_FALSE(file_exists(path("out.swf")));
    EXPECT_TRUE(same_bytes(read_file(path("in.swf")), input));
    EXPECT_TRUE(leftovers().empty());
}

// A compressed movie whose zlib stream is cut to stream_size bytes.
std::string cut_movie(size_t stream_size)
{
    // Noise does not compress, so the stream is a little over 20000 bytes long and each cut used
    // here falls inside it. The length field keeps the uncut movie's value of 20008.
    std::string whole = cws(random_bytes(20000, 5));
    return whole.substr(0, 8 + stream_size);
}

// A zlib header that asks for a preset dictionary, and its identifier.
const std::string DICTIONARY_STREAM = std::string("\x78\xbb", 2) + le32(0x12345678);

// The numbers are zlib's return codes: -5 is Z_BUF_ERROR, -3 is Z_DATA_ERROR and 2 is Z_NEED_DICT.
// zlib sets no message for the first and last, and glibc prints a null string as "(null)". The
// text case fails at once, because its first two bytes, read as 0x6865, are no multiple of 31.
INSTANTIATE_TEST_SUITE_P(
    Inputs, BrokenInputTest,
    ::testing::Values(BrokenCase{"HeaderOnly", "CWS\x0a" + le32(8),
                                 "Error while decompressing: -5 : (null)\n"},
                      // Cut where a refill still gets a full block: the next refill finds
                      // nothing and inflate gets no input inside the reading loop.
                      BrokenCase{"CutAtReadBoundary", cut_movie(8192),
                                 "Error while decompressing: -5 : (null)\n"},
                      // Cut elsewhere: the short read ends the loop and the drain runs dry.
                      BrokenCase{"CutInsideABlock", cut_movie(10001), "Error: -5 : (null)\n"},
                      BrokenCase{"CutAfterZlibHeader", cut_movie(2), "Error: -5 : (null)\n"},
                      BrokenCase{"NotZlibData", "CWS\x0a" + le32(100) + "hello, this is no zlib",
                                 "Error while decompressing: -3 : incorrect header check\n"},
                      BrokenCase{"PresetDictionary", "CWS\x0a" + le32(100) + DICTIONARY_STREAM,
                                 "Error while decompressing: 2 : (null)\n"},
                      BrokenCase{"FlippedChecksum",
                                 [] {
                                     std::string movie = cws(text_like(3000));
                                     // The last byte belongs to the adler32 that closes the
                                     // stream. All 3000 bytes inflate correctly before the check
                                     // fails, so this case shows that even a complete body is not
                                     // kept when its checksum is wrong.
                                     movie.back() = static_cast<char>(movie.back() ^ 1);
                                     return movie;
                                 }(),
                                 "Error while decompressing: -3 : incorrect data check\n"}),
    [](const auto& info) { return info.param.label; });

using DecompressTest = ToolTest;

TEST_F(DecompressTest, IgnoresBytesAfterTheStream)
{
    std::string body = text_like(70000, 9);
    // 16 extra bytes can arrive in the same 4096-byte read as the end of the stream, while 5000
    // reach beyond one buffer.
    for (size_t extra : {size_t(16), size_t(5000)}) {
        std::string packed = cws(body) + random_bytes(extra, 2);
        write_file(path("in.swf"), packed);
        run_result result = run({"-rf0", "in.swf", "out.swf"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(same_bytes(read_file(path("out.swf")), fws(body))) << extra;
        // The compressed size counts the extra bytes, as it comes from the file's size and not
        // from where the stream ends.
        EXPECT_EQ(result.out, "Compressed size: " + std::to_string(packed.size() - 4) +
                                  " Uncompressed size: " + std::to_string(body.size() + 4) + "\n");
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DecompressTest, RealMovieWithTrailingBytes)
{
    std::string movie = read_file(fixture_path("trailing-bytes.swf"));
    write_file(path("in.swf"), movie);
    run_result result = run({"-d", "in.swf", "out.swf"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::string out = read_file(path("out.swf"));
    // Version and length are copied from the fixture, so its length field must already be right.
    // The bytes behind the stream may not reach the output.
    EXPECT_TRUE(same_bytes(out, "FWS" + movie.substr(3, 5) + zlib_inflate(movie.substr(8))));
    EXPECT_EQ(result.out, decompress_report(movie));
}

struct WriteFailureCase {
    const char* label;
    std::string body;
    // 0 forces a length correction; the cases with -1 are meant to fail without one.
    int64_t declared;
    long long limit;
    friend void PrintTo(const WriteFailureCase& item, std::ostream* os) { *os << item.label; }
};

class DecompressWriteFailureTest : public ToolTest,
                                   public ::testing::WithParamInterface<WriteFailureCase> {};

// A write that fails, however late it shows, fails the run: no output and
// no work file, never a short file passed on as complete.
TEST_P(DecompressWriteFailureTest, ReportsTheFailureAndKeepsTheOutput)
{
    std::string packed = cws(GetParam().body, 10, GetParam().declared);
    write_file(path("in.swf"), packed);
    write_file(path("out.swf"), "previous");
    run_options limited;
    // The limit applies to any file the run writes, so the work file meets it before out.swf could
    // be replaced.
    limited.file_size_limit = GetParam().limit;
    limited.ignore_sigxfsz = true;
    run_result result = run({"-f", "-d", "in.swf", "out.swf"}, limited);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Write error: File too large\n");
    EXPECT_TRUE(same_bytes(read_file(path("out.swf")), "previous"));
    EXPECT_TRUE(leftovers().empty());
}

// 100000 falls within the second block, between 65536 and 131072. 68000 falls after the first
// block but short of the full 70008 bytes. The two text movies come to 3008 bytes, which pass a
// limit of 1000 only once the buffer is flushed.
INSTANTIATE_TEST_SUITE_P(Limits, DecompressWriteFailureTest,
                         ::testing::Values(
                             // A full 64 KiB block is written short.
                             WriteFailureCase{"FullBlock", random_bytes(300000), -1, 100000},
                             // Everything fits in stdio's buffer: only the final flush fails.
                             WriteFailureCase{"FinalFlush", text_like(3000), -1, 1000},
                             // The flush before the length update fails.
                             WriteFailureCase{"LengthUpdate", text_like(3000), 0, 1000},
                             // The last partial block is written short.
                             WriteFailureCase{"LastPartialBlock", random_bytes(70000), -1, 68000}),
                         [](const auto& info) { return info.param.label; });

TEST_F(DecompressTest, FileSizeSignalStillRemovesTheWorkFile)
{
    write_file(path("in.swf"), cws(random_bytes(300000)));
    run_options limited;
    // SIGXFSZ is not ignored this time, so crossing the limit raises the signal instead of
    // returning an error.
    limited.file_size_limit = 100000;
    run_result result = run({"-d", "in.swf", "out.swf"}, limited);
    // The status has to name the signal, as a shell reports it, although the work file must be
    // gone by then.
    EXPECT_EQ(result.status, 128 + SIGXFSZ);
    EXPECT_FALSE(file_exists(path("out.swf")));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DecompressTest, ProgressAndErrorsKeepTheirOrderInOnePipe)
{
    std::string movie = cut_movie(10001);
    write_file(path("in.swf"), movie);
    run_options merged;
    // Standard output into a pipe is fully buffered and standard error is not. Unless the size
    // line is flushed before the error is printed, the two would arrive in the wrong order.
    merged.merge_output = true;
    run_result result = run({"-d", "in.swf", "out.swf"}, merged);
    EXPECT_EQ(result.status, 1);
    // 10005 is 8 + 10001 - 4, from the cut file. 20004 is the declared 20008 less 4, as the cut
    // left the header alone.
    EXPECT_EQ(result.out, "Compressed size: 10005 Uncompressed size: 20004\nError: -5 : (null)\n");
}

} // namespace
