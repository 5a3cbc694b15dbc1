// FWS to CWS: byte for byte what zlib gives, the size lines, and failures.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <tuple>

#include "support/harness.h"
#include "support/swf_bytes.h"
#include "swf/swf.h"

namespace {

// Runs the tool on uncompressed movies and holds the result against a stream that zlib makes
// inside the test, so a single differing byte fails. Each test writes its input through path,
// calls run, then reads back the output file, the printed lines and the exit status. The failure
// tests cap the file size or mount a tiny tmpfs, so that a write breaks part way. They then
// require the earlier file to be intact and no work file to remain.
enum class content { text, noise };

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// content.
void PrintTo(content kind, std::ostream* os) { *os << (kind == content::text ? "text" : "noise"); }

class CompressBytesTest : public ToolTest,
                          public ::testing::WithParamInterface<std::tuple<size_t, content, int>> {};

// The body goes through deflate with window bits 15 and memory level 9 at
// the chosen level, whatever its size relative to the 4096-byte buffers.
TEST_P(CompressBytesTest, MatchesZlibWithTheSameParameters)
{
    auto [size, kind, level] = GetParam();
    std::string body = kind == content::text ? text_like(size, 11) : random_bytes(size, 11);
    std::string plain = fws(body, 8);
    write_file(path("in.swf"), plain);
    // The level becomes a one-digit option, so level 5 is passed as "-5".
    run_result result = run({"-c", "-" + std::to_string(level), "in.swf", "out.swf"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::string expected = expected_compressed(plain, level);
    EXPECT_TRUE(same_bytes(read_file(path("out.swf")), expected));
    EXPECT_EQ(result.out, compress_report(plain, expected));
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(leftovers().empty());
}

// Sizes 4095, 4096 and 4097 straddle one buffer and 8192 fills two. With two kinds of content and
// three levels, the seven sizes make 42 cases.
INSTANTIATE_TEST_SUITE_P(Bodies, CompressBytesTest,
                         ::testing::Combine(::testing::Values(0, 1, 4095, 4096, 4097, 8192, 300000),
                                            ::testing::Values(content::text, content::noise),
                                            ::testing::Values(1, 5, 9)),
                         [](const auto& info) {
                             // Builds names such as Size4096NoiseLevel9. GoogleTest takes only
                             // letters, digits and underscores here, and each name must be unique.
                             return "Size" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) == content::text ? "Text" : "Noise") +
                                    "Level" + std::to_string(std::get<2>(info.param));
                         });

using CompressTest = ToolTest;

TEST_F(CompressTest, MemoryLevelNineShowsInTheBytes)
{
    // Guards the test above: zlib's default memory level gives other bytes here.
    std::string body = random_bytes(300000, 11);
    // Level 9 buffers 32768 symbols for a block and level 8 half as many, so blocks end at
    // different places. Were the streams equal, the comparison with zlib could not tell a wrong
    // memory level.
    EXPECT_NE(zlib_deflate(body, 9, 9), zlib_deflate(body, 9, 8));
}

TEST_F(CompressTest, HeaderOnlyInputGivesAnEmptyStream)
{
    std::string plain = "FWS\x07" + le32(8);
    write_file(path("in.swf"), plain);
    run_result result = run({"in.swf", "out.swf"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::string out = read_file(path("out.swf"));
    // The 8-byte header is followed by zlib's shortest stream: two header bytes, two for an empty
    // block and four of checksum.
    EXPECT_EQ(out.size(), 16u);
    EXPECT_TRUE(same_bytes(out, "CWS\x07" + le32(8) + zlib_deflate("", 9)));
    // Both printed sizes leave out four bytes of the file: 8 - 4 = 4 and 16 - 4 = 12.
    EXPECT_EQ(result.out, "Uncompressed size: 4\nCompressed size: 12\n");
}

TEST_F(CompressTest, StreamEndingOnAFullBufferGetsNoExtraBytes)
{
    // Noise is stored, so the stream's length follows the body's: find a
    // body whose stream is exactly two output buffers.
    std::string body;
    // Stops at the first size that fits. In one stored block that is 8181 bytes: 2 of zlib header,
    // 5 of block header and 4 of checksum bring it to 8192. The second random_bytes call must
    // repeat the bytes of the first.
    for (size_t size = 8000; size < 8400 && body.empty(); ++size)
        if (zlib_deflate(random_bytes(size, 4), 9).size() == 8192)
            body = random_bytes(size, 4);
    // If no size fits, the test stops here instead of passing on a body that misses the edge.
    ASSERT_FALSE(body.empty());
    std::string plain = fws(body);
    write_file(path("in.swf"), plain);
    run_result result = run({"in.swf", "out.swf"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(same_bytes(read_file(path("out.swf")), expected_compressed(plain, 9)));
    EXPECT_EQ(read_file(path("out.swf")).size(), 8u + 8192u);
}

// The length field always gets the file's true size; the version passes.
TEST_F(CompressTest, WritesTheTrueLengthWhateverWasDeclared)
{
    std::string body = text_like(5000);
    // One length below the true one, one above it, and the largest the 32-bit field holds.
    for (int64_t declared : {int64_t(0), int64_t(99999), int64_t(0xFFFFFFFF)}) {
        std::string plain = fws(body, 0xFF, declared);
        write_file(path("in.swf"), plain);
        // From the second pass on, out.swf is there from the pass before, hence -f.
        run_result result = run({"-f", "in.swf", "out.swf"});
        ASSERT_EQ(result.status, 0) << result.err;
        std::string out = read_file(path("out.swf"));
        // 5008 is the 5000 bytes of body plus the 8-byte header.
        EXPECT_EQ(out.substr(0, 8), "CWS\xff" + le32(5008)) << declared;
        EXPECT_TRUE(same_bytes(out, expected_compressed(plain, 9)));
    }
}

TEST_F(CompressTest, RealMovieWithAWrongLengthRoundTripsToItsTrueLength)
{
    std::string movie = read_file(fixture_path("length-too-long.swf"));
    write_file(path("in.swf"), movie);
    ASSERT_EQ(run({"in.swf", "packed.swf"}).status, 0);
    ASSERT_EQ(run({"-d", "packed.swf", "plain.swf"}).status, 0);
    // Only bytes 4 to 7 may differ from the fixture: they now hold the real file size, while the
    // signature, the version and the whole body come back as they were.
    EXPECT_EQ(read_file(path("plain.swf")),
              movie.substr(0, 4) + le32(uint32_t(movie.size())) + movie.substr(8));
}

struct CompressFailureCase {
    const char* label;
    std::string body;
    // Largest size in bytes that a file may reach during the run. It has to lie below the size of
    // the finished output, or nothing fails.
    long long limit;
    friend void PrintTo(const CompressFailureCase& item, std::ostream* os) { *os << item.label; }
};

class CompressWriteFailureTest : public ToolTest,
                                 public ::testing::WithParamInterface<CompressFailureCase> {};

TEST_P(CompressWriteFailureTest, ReportsTheFailureAndKeepsTheOutput)
{
    write_file(path("in.swf"), fws(GetParam().body));
    // Known content in the output's place shows whether a failed run touched it.
    write_file(path("out.swf"), "previous");
    run_options limited;
    limited.file_size_limit = GetParam().limit;
    // With SIGXFSZ ignored, a write past the limit returns EFBIG; otherwise the signal would end
    // the process before it could report anything.
    limited.ignore_sigxfsz = true;
    run_result result = run({"-cf", "in.swf", "out.swf"}, limited);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Write error: File too large\n");
    EXPECT_TRUE(same_bytes(read_file(path("out.swf")), "previous"));
    EXPECT_TRUE(leftovers().empty());
}

// Noise does not shrink, so a limit of 20000 stops the stream early and 99000 close to its end.
// The 3000 bytes of text compress to less than one 4096-byte buffer, so that failure shows only
// when the output is finished.
INSTANTIATE_TEST_SUITE_P(
    Limits, CompressWriteFailureTest,
    ::testing::Values(CompressFailureCase{"FullBuffer", random_bytes(100000), 20000},
                      CompressFailureCase{"FinalPart", random_bytes(100000), 99000},
                      CompressFailureCase{"OnlyAtClose", text_like(3000), 100}),
    [](const auto& info) { return info.param.label; });

// Recompressing in place: the second step fails once the uncompressed copy
// is complete, and the user's file must come through untouched.
TEST_F(CompressTest, FailedSecondStepOfRecompressionKeepsTheOriginal)
{
    std::string body = random_bytes(200000, 8);
    std::string packed = cws(body, 10, -1, 1);
    write_file(path("m.swf"), packed);
    run_options limited;
    // Room for the uncompressed copy, not for the slightly larger stored stream.
    limited.file_size_limit = 8 + 200000 + 1;
    limited.ignore_sigxfsz = true;
    run_result result = run({"-r", "m.swf"}, limited);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Write error: File too large\n");
    // A prefix test: the whole report of the first step, then the start of the second step's size
    // line, prove that the failure came in the second step.
    EXPECT_EQ(result.out.rfind(decompress_report(packed) + "Uncompressed size: ", 0), 0u);
    EXPECT_TRUE(same_bytes(read_file(path("m.swf")), packed));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(CompressTest, FullTemporaryFolderDuringRecompressionKeepsTheOriginal)
{
    std::string small_tmp = path("small-tmp");
    mkdir(small_tmp.c_str(), 0777);
    // Holds the uncompressed copy (about 400 KiB) but not a second file as large.
    if (mount("tmpfs", small_tmp.c_str(), "tmpfs", 0, "size=600k,mode=1777") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // The tmpfs holds 614,400 bytes. The uncompressed copy takes 400,008 of them, which leaves
    // some 214,000 for a stream of about 400,000.
    std::string packed = cws(random_bytes(400000, 6), 10, -1, 9);
    write_file(path("m.swf"), packed);
    run_options options;
    options.tmpdir = small_tmp;
    run_result result = run({"-r", "m.swf"}, options);
    // The listing has to come before umount, which discards the contents of the tmpfs.
    std::vector<std::string> left = list_folder(small_tmp);
    umount(small_tmp.c_str());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Write error: No space left on device\n");
    EXPECT_TRUE(same_bytes(read_file(path("m.swf")), packed));
    EXPECT_TRUE(left.empty());
}

} // namespace
