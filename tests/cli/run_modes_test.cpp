// Which conversion each combination of options, names and input runs.
#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

// A body of a size that crosses several read buffers.
const std::string BODY = text_like(10000, 7);
const std::string PLAIN = fws(BODY, 17);
const std::string PACKED = cws(BODY, 17, -1, 6);

enum class outcome { compressed, decompressed, usage };

struct ModeCase {
    const char* label;
    std::vector<std::string> args; // "in.swf" and "out.swf" name the files
    bool packed_input;
    outcome expected;
    int level = 9;
    bool posixly_correct = false;
    friend void PrintTo(const ModeCase& item, std::ostream* os) { *os << item.label; }
};

class ModeTest : public ToolTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, RunsTheExpectedConversion)
{
    const ModeCase& mode = GetParam();
    std::string input = mode.packed_input ? PACKED : PLAIN;
    write_file(path("in.swf"), input);
    run_options options;
    options.posixly_correct = mode.posixly_correct;
    run_result result = run(mode.args, options);
    std::string out_name = file_exists(path("out.swf")) ? path("out.swf") : path("in.swf");
    switch (mode.expected) {
    case outcome::compressed: {
        std::string expected = expected_compressed(PLAIN, mode.level);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(same_bytes(read_file(out_name), expected));
        // A compressed input is inflated first, and says so.
        EXPECT_EQ(result.out, (mode.packed_input ? decompress_report(PACKED) : "") +
                                  compress_report(PLAIN, expected));
        break;
    }
    case outcome::decompressed:
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(same_bytes(read_file(out_name), PLAIN));
        EXPECT_EQ(result.out, decompress_report(PACKED));
        break;
    case outcome::usage:
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, usage_text());
        EXPECT_TRUE(same_bytes(read_file(path("in.swf")), input));
        break;
    }
    if (mode.expected != outcome::usage) {
        EXPECT_EQ(result.err, "");
    }
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    OptionCombinations, ModeTest,
    ::testing::Values(
        ModeCase{"ToggleCompressesAtLevelNine", {"in.swf"}, false, outcome::compressed},
        ModeCase{"ToggleDecompresses", {"in.swf"}, true, outcome::decompressed},
        ModeCase{"DefaultDirectionCompresses", {"in.swf", "out.swf"}, false, outcome::compressed},
        ModeCase{
            "CompressAtLevel5", {"-c", "-5", "in.swf", "out.swf"}, false, outcome::compressed, 5},
        ModeCase{"LastDigitWins", {"-91", "in.swf", "out.swf"}, false, outcome::compressed, 1},
        ModeCase{
            "OneThenZeroDecompresses", {"-10", "in.swf", "out.swf"}, true, outcome::decompressed},
        ModeCase{"ZeroThenCompress", {"-0", "-c", "in.swf", "out.swf"}, false, outcome::compressed},
        ModeCase{
            "CompressThenZero", {"-c", "-0", "in.swf", "out.swf"}, true, outcome::decompressed},
        ModeCase{
            "DecompressThenZero", {"-d", "-0", "in.swf", "out.swf"}, true, outcome::decompressed},
        ModeCase{
            "ZeroThenDecompress", {"-0", "-d", "in.swf", "out.swf"}, true, outcome::decompressed},
        ModeCase{"NamesBeforeOptions", {"in.swf", "out.swf", "-d"}, true, outcome::decompressed},
        ModeCase{"NamesBeforeOptionsUnderPosix",
                 {"in.swf", "out.swf", "-d"},
                 true,
                 outcome::usage,
                 9,
                 true},
        ModeCase{"OptionsBeforeNamesUnderPosix",
                 {"-d", "in.swf", "out.swf"},
                 true,
                 outcome::decompressed,
                 9,
                 true},
        ModeCase{"DoubleDashBeforeTwoNames",
                 {"-d", "--", "in.swf", "out.swf"},
                 true,
                 outcome::decompressed},
        ModeCase{"RecompressAfterDoubleDash", {"-r", "--", "in.swf"}, true, outcome::compressed},
        ModeCase{"RecompressUncompressedInPlace", {"-r", "in.swf"}, false, outcome::compressed},
        ModeCase{
            "RecompressToSecondName", {"-r3", "in.swf", "out.swf"}, false, outcome::compressed, 3},
        ModeCase{"RecompressWantsUncompressed",
                 {"-r", "-d", "in.swf", "out.swf"},
                 true,
                 outcome::decompressed},
        ModeCase{"ZeroCompressRecompressWantsUncompressed",
                 {"-0", "-c", "-r", "in.swf"},
                 true,
                 outcome::decompressed}),
    [](const auto& info) { return info.param.label; });

using RunModeTest = ToolTest;

// A compressed input is inflated and deflated again at the chosen level.
TEST_F(RunModeTest, RecompressesACompressedFileInPlace)
{
    write_file(path("m.swf"), PACKED);
    run_result result = run({"-r", "-2", "m.swf"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::string expected = expected_compressed(PLAIN, 2);
    EXPECT_TRUE(same_bytes(read_file(path("m.swf")), expected));
    EXPECT_EQ(result.out, decompress_report(PACKED) + compress_report(PLAIN, expected));
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(RunModeTest, RecompressesACompressedFileToASecondName)
{
    write_file(path("in.swf"), PACKED);
    run_result result = run({"in.swf", "-r", "out.swf"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(same_bytes(read_file(path("out.swf")), expected_compressed(PLAIN, 9)));
    EXPECT_TRUE(same_bytes(read_file(path("in.swf")), PACKED));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(RunModeTest, WantingUncompressedOfAnUncompressedFileInPlaceIsANotice)
{
    write_file(path("m.swf"), PLAIN);
    run_result result = run({"-r", "-d", "m.swf"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Not a compressed flash file\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(read_file(path("m.swf")), PLAIN));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(RunModeTest, WantingUncompressedOfAnUncompressedFileWithTwoNamesCopiesIt)
{
    write_file(path("in.swf"), PLAIN);
    run_result result = run({"-r0", "in.swf", "out.swf"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Not a compressed flash file\ncopy in.swf to out.swf\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(read_file(path("out.swf")), PLAIN));
    EXPECT_TRUE(leftovers().empty());
}

struct RefusalCase {
    const char* label;
    std::vector<std::string> args;
    std::string input;
    std::string message;
    friend void PrintTo(const RefusalCase& item, std::ostream* os) { *os << item.label; }
};

class RefusalTest : public ToolTest, public ::testing::WithParamInterface<RefusalCase> {};

// An input of the wrong kind changes nothing anywhere.
TEST_P(RefusalTest, RefusesAndLeavesEveryFileAsItWas)
{
    write_file(path("in.swf"), GetParam().input);
    run_result result = run(GetParam().args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, GetParam().message);
    EXPECT_TRUE(same_bytes(read_file(path("in.swf")), GetParam().input));
    EXPECT_FALSE(file_exists(path("out.swf")));
    EXPECT_TRUE(leftovers().empty());
}

const std::string NOT_SWF = "This is plain text, not a movie.\n";

INSTANTIATE_TEST_SUITE_P(
    WrongInputs, RefusalTest,
    ::testing::Values(
        RefusalCase{"CompressACompressedFile",
                    {"in.swf", "out.swf"},
                    PACKED,
                    "Not a uncompressed flash file\n"},
        RefusalCase{"DecompressAnUncompressedFile",
                    {"-d", "in.swf", "out.swf"},
                    PLAIN,
                    "Not a compressed flash file\n"},
        RefusalCase{"ToggleText", {"in.swf"}, NOT_SWF, "Not a flash file.\n"},
        RefusalCase{"ConvertText", {"-c", "in.swf", "out.swf"}, NOT_SWF, "Not a flash file.\n"},
        RefusalCase{"DecompressText", {"-0", "in.swf", "out.swf"}, NOT_SWF, "Not a flash file.\n"},
        RefusalCase{"RecompressText", {"-r", "in.swf"}, NOT_SWF, "Not a flash file.\n"},
        RefusalCase{"RecompressTextUncompressed",
                    {"-rd", "in.swf", "out.swf"},
                    NOT_SWF,
                    "Not a flash file.\n"}),
    [](const auto& info) { return info.param.label; });

// The real sample movies survive a toggle there and back.
class SampleMovieTest : public ToolTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SampleMovieTest, RoundTripsThroughBothForms)
{
    std::string original = read_file(fixture_path(GetParam()));
    write_file(path("m.swf"), original);
    ASSERT_EQ(run({"m.swf"}).status, 0);
    std::string once = read_file(path("m.swf"));
    ASSERT_EQ(run({"m.swf"}).status, 0);
    std::string twice = read_file(path("m.swf"));
    EXPECT_NE(once.substr(0, 3), original.substr(0, 3));
    EXPECT_EQ(twice.substr(0, 3), original.substr(0, 3));
    bool started_plain = original[0] == 'F';
    std::string plain = started_plain ? original : once;
    std::string packed = started_plain ? once : original;
    // The uncompressed body is what the compressed form inflates to.
    EXPECT_TRUE(same_bytes(zlib_inflate(packed.substr(8)), plain.substr(8)));
    if (started_plain) { // back where it started, but with its true length
        EXPECT_TRUE(same_bytes(twice, original.substr(0, 4) + le32(uint32_t(original.size())) +
                                          original.substr(8)));
    } else {
        EXPECT_TRUE(same_bytes(zlib_inflate(twice.substr(8)), plain.substr(8)));
    }
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SampleMovieTest,
                         ::testing::Values("movie-compressed.swf", "movie-uncompressed.swf",
                                           "bitmap.swf", "stylesheet-v50.swf", "trailing-bytes.swf",
                                           "length-too-long.swf"),
                         [](const auto& info) {
                             std::string name = info.param;
                             name = name.substr(0, name.find('.'));
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// A ZWS movie is read in every mode, -z or not: -z only says what
// compression writes. Its flip is the uncompressed form.
TEST_F(RunModeTest, LzmaMovieFlipsWithoutZ)
{
    std::string movie = read_file(fixture_path("movie-lzma.swf"));
    write_file(path("m.swf"), movie);
    run_result result = run({"m.swf"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(read_file(path("m.swf")), read_file(fixture_path("movie-uncompressed.swf"))));
    EXPECT_TRUE(leftovers().empty());
}

} // namespace
