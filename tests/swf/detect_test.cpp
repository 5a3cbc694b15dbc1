// Telling the forms and their families apart by the first three bytes.
#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

struct HeaderCase {
    const char* label;
    std::string bytes;
    int status;
    std::string err;
    friend void PrintTo(const HeaderCase& item, std::ostream* os) { *os << item.label; }
};

class DetectTest : public ToolTest, public ::testing::WithParamInterface<HeaderCase> {};

// A toggle run shows what detection made of the file: the other form is
// attempted, or the file is refused.
TEST_P(DetectTest, ClassifiesTheHeader)
{
    write_file(path("m.swf"), GetParam().bytes);
    run_result result = run({"m.swf"});
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_EQ(result.err, GetParam().err);
    EXPECT_TRUE(leftovers().empty());
}

const std::string REST = std::string("\x0a") + le32(8);

INSTANTIATE_TEST_SUITE_P(
    Headers, DetectTest,
    ::testing::Values(
        HeaderCase{"Empty", "", 1, "Header error\n"},
        HeaderCase{"SevenBytes", std::string("FWS\x0a\x08\x00\x00", 7), 1, "Header error\n"},
        // Exactly a header: it compresses to a header and an empty zlib stream.
        HeaderCase{"EightBytesUncompressed", "FWS" + REST, 0, ""},
        // A compressed header with no body is detected; inflating it then fails.
        HeaderCase{"EightBytesCompressed", "CWS" + REST, 1,
                   "Error while decompressing: -5 : (null)\n"},
        HeaderCase{"CompressedWithLengthZero", "CWS\x0a" + le32(0), 1,
                   "Error while decompressing: -5 : (null)\n"},
        HeaderCase{"LowercaseUncompressed", "fws" + REST, 1, "Not a flash file.\n"},
        HeaderCase{"LowercaseCompressed", "cws" + REST, 1, "Not a flash file.\n"},
        HeaderCase{"OnlyFirstLetterCapital", "Fws" + REST, 1, "Not a flash file.\n"},
        HeaderCase{"LastLetterOff", "CWT" + REST, 1, "Not a flash file.\n"},
        HeaderCase{"MiddleLetterOff", "FXS" + REST, 1, "Not a flash file.\n"},
        HeaderCase{"FirstLetterSpace", " WS" + REST, 1, "Not a flash file.\n"},
        HeaderCase{"Lzma", "ZWS" + REST, 1, "Header error\n"},
        // Scaleform's forms are read as Flash's.
        HeaderCase{"EightBytesScaleformUncompressed", "GFX" + REST, 0, ""},
        HeaderCase{"EightBytesScaleformCompressed", "CFX" + REST, 1,
                   "Error while decompressing: -5 : (null)\n"},
        HeaderCase{"LowercaseScaleform", "gfx" + REST, 1, "Not a flash file.\n"},
        HeaderCase{"ScaleformLetterOff", "GFY" + REST, 1, "Not a flash file.\n"},
        HeaderCase{"FamiliesMixedUncompressed", "GWS" + REST, 1, "Not a flash file.\n"},
        HeaderCase{"FamiliesMixedCompressed", "CFS" + REST, 1, "Not a flash file.\n"},
        HeaderCase{"UncompressedFirstLetterOnCfx", "FFX" + REST, 1, "Not a flash file.\n"},
        // Scaleform has no LZMA form.
        HeaderCase{"ScaleformLzma", "ZFX" + REST, 1, "Not a flash file.\n"}),
    [](const auto& info) { return info.param.label; });

using DetectFailureTest = ToolTest;

TEST_F(DetectFailureTest, MissingInputIsReportedWithoutTrailingSpace)
{
    run_result result = run({"-c", "nothing.swf", "out.swf"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error while opening: No such file or directory : nothing.swf\n");
    EXPECT_FALSE(file_exists(path("out.swf")));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DetectFailureTest, ShortInputLeavesTheOutputAlone)
{
    write_file(path("short.swf"), "CWS");
    run_result result = run({"-d", "short.swf", "out.swf"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Header error\n");
    EXPECT_FALSE(file_exists(path("out.swf")));
    EXPECT_TRUE(leftovers().empty());
}

} // namespace
