// Which conversion each combination of options, names and input runs, for
// Flash's FWS and CWS and for Scaleform's GFX and CFX alike.
#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

// A body of a size that crosses several read buffers.
const std::string BODY = text_like(10000, 7);
// Both hold the same BODY under the same second argument, so decompressing PACKED must give PLAIN
// byte for byte. RunsTheExpectedConversion and the round trips below rely on that pairing: change
// one and the other has to change with it.
const std::string PLAIN = fws(BODY, 17);
const std::string PACKED = cws(BODY, 17, -1, 6);

// Picks the branch of checks in RunsTheExpectedConversion. For the first two a run must exit with
// 0 and write a movie; for usage it must exit with 1, print the usage text on stderr and leave
// in.swf as it was.
enum class outcome { compressed, decompressed, usage };

// An aggregate whose last two fields have defaults, so most rows stop at the expected outcome. A
// row that sets posixly_correct has to write the level as well, because fields are filled in
// order; that is why the POSIX rows spell out 9.
struct ModeCase {
    const char* label;
    std::vector<std::string> args; // "in.swf" and "out.swf" name the files
    // True starts the run from PACKED, false from PLAIN, each first put into the family under
    // test.
    bool packed_input;
    outcome expected;
    // Matters when the outcome is compressed: it must be the level the arguments lead to, since
    // the result is compared byte for byte with a deflate at this level. The default 9 is what a
    // run without a digit uses.
    int level = 9;
    bool posixly_correct = false;
    // GoogleTest finds this friend by argument-dependent lookup and prints the label for a
    // parameter instead of dumping the bytes of the struct.
    friend void PrintTo(const ModeCase& item, std::ostream* os) { *os << item.label; }
};

// What Python's zlib says the result of a conversion must be: argv[1] the
// input as it was, argv[2] the result, argv[3] "compressed" or
// "decompressed", argv[4] the level. The result keeps the input's family
// and version, and its length field is the true length. Prints "ok", or
// how the result differs.
const char* const ORACLE = R"(import sys, zlib
source, result = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read()
outcome, level = sys.argv[3], int(sys.argv[4])
plain, packed = {b'FWS': (b'FWS', b'CWS'), b'CWS': (b'FWS', b'CWS'),
                 b'GFX': (b'GFX', b'CFX'), b'CFX': (b'GFX', b'CFX')}[source[:3]]
body = zlib.decompress(source[8:]) if source[:3] == packed else source[8:]
length = (8 + len(body)).to_bytes(4, 'little')
if outcome == 'compressed':
    deflater = zlib.compressobj(level, zlib.DEFLATED, 15, 9)
    expected = packed + source[3:4] + length + deflater.compress(body) + deflater.flush()
else:
    expected = plain + source[3:4] + length + body
if result == expected:
    print('ok')
else:
    print('%r of %d bytes, not %r of %d' % (result[:8], len(result), expected[:8], len(expected)))
)";

// The parameter is a tuple because Combine pairs each row of MODES with each family; the test body
// takes the two apart again.
class ModeTest : public ToolTest,
                 public ::testing::WithParamInterface<std::tuple<ModeCase, movie_family>> {};

TEST_P(ModeTest, RunsTheExpectedConversion)
{
    const ModeCase& mode = std::get<0>(GetParam());
    const movie_family family = std::get<1>(GetParam());
    const std::string plain = in_family(family, PLAIN);
    const std::string packed = in_family(family, PACKED);
    std::string input = mode.packed_input ? packed : plain;
    write_file(path("in.swf"), input);
    // A run with one name overwrites in.swf, so ORACLE needs this second copy to learn the
    // signature, version and body the conversion started from.
    write_file(path("original"), input);
    run_options options;
    options.posixly_correct = mode.posixly_correct;
    run_result result = run(mode.args, options);
    // One name converts in place and two names write out.swf, so the file's presence tells where
    // the result is. Should a two-name run fail to create out.swf, in.swf is compared instead and,
    // still holding the input, does not match when a conversion was due.
    std::string out_name = file_exists(path("out.swf")) ? path("out.swf") : path("in.swf");
    switch (mode.expected) {
    case outcome::compressed: {
        // Built from PLAIN even when the input was packed: recompressing must give the same bytes
        // as compressing the uncompressed movie at that level, with no trace of the input's own
        // deflate stream.
        std::string expected = in_family(family, expected_compressed(PLAIN, mode.level));
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(same_bytes(read_file(out_name), expected));
        // A second opinion from Python's zlib, independent of the C++ helper that built the
        // expected bytes. It compares whole files, so the level, window bits 15 and memory level 9
        // in ORACLE have to match what the tool deflates with.
        EXPECT_EQ(
            python(ORACLE, {path("original"), out_name, "compressed", std::to_string(mode.level)}),
            "ok\n");
        // A compressed input is inflated first, and says so.
        EXPECT_EQ(result.out, (mode.packed_input ? decompress_report(packed) : "") +
                                  compress_report(plain, expected));
        break;
    }
    case outcome::decompressed:
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(same_bytes(read_file(out_name), plain));
        // The "9" is a filler: ORACLE converts argv[4] to a number for either outcome, but its
        // decompressed branch does not use the level.
        EXPECT_EQ(python(ORACLE, {path("original"), out_name, "decompressed", "9"}), "ok\n");
        EXPECT_EQ(result.out, decompress_report(packed));
        break;
    case outcome::usage:
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, usage_text());
        EXPECT_TRUE(same_bytes(read_file(path("in.swf")), input));
        break;
    }
    // The usage branch has already matched stderr against the usage text, so the demand for
    // silence applies to the two conversions.
    if (mode.expected != outcome::usage) {
        EXPECT_EQ(result.err, "");
    }
    // Checked for each outcome, a refused command line included. The test's own in.swf, original
    // and out.swf are still in place here, so leftovers() must not count them.
    EXPECT_TRUE(leftovers().empty());
}

// Later options override earlier ones: -91 ends at level 1, -10 ends at 0, which means decompress,
// and -0 -c compresses at 9 again. With -r it differs: -0 -c -r still gives an uncompressed file,
// so -c does not cancel the zero there. Under POSIX rules option parsing stops at the first name,
// so a trailing -d counts as a third name and the run ends in the usage text.
const ModeCase MODES[] = {
    ModeCase{"ToggleCompressesAtLevelNine", {"in.swf"}, false, outcome::compressed},
    ModeCase{"ToggleDecompresses", {"in.swf"}, true, outcome::decompressed},
    ModeCase{"DefaultDirectionCompresses", {"in.swf", "out.swf"}, false, outcome::compressed},
    ModeCase{"CompressAtLevel5", {"-c", "-5", "in.swf", "out.swf"}, false, outcome::compressed, 5},
    ModeCase{"LastDigitWins", {"-91", "in.swf", "out.swf"}, false, outcome::compressed, 1},
    ModeCase{"OneThenZeroDecompresses", {"-10", "in.swf", "out.swf"}, true, outcome::decompressed},
    ModeCase{"ZeroThenCompress", {"-0", "-c", "in.swf", "out.swf"}, false, outcome::compressed},
    ModeCase{"CompressThenZero", {"-c", "-0", "in.swf", "out.swf"}, true, outcome::decompressed},
    ModeCase{"DecompressThenZero", {"-d", "-0", "in.swf", "out.swf"}, true, outcome::decompressed},
    ModeCase{"ZeroThenDecompress", {"-0", "-d", "in.swf", "out.swf"}, true, outcome::decompressed},
    ModeCase{"NamesBeforeOptions", {"in.swf", "out.swf", "-d"}, true, outcome::decompressed},
    ModeCase{
        "NamesBeforeOptionsUnderPosix", {"in.swf", "out.swf", "-d"}, true, outcome::usage, 9, true},
    ModeCase{"OptionsBeforeNamesUnderPosix",
             {"-d", "in.swf", "out.swf"},
             true,
             outcome::decompressed,
             9,
             true},
    ModeCase{
        "DoubleDashBeforeTwoNames", {"-d", "--", "in.swf", "out.swf"}, true, outcome::decompressed},
    ModeCase{"RecompressAfterDoubleDash", {"-r", "--", "in.swf"}, true, outcome::compressed},
    ModeCase{"RecompressUncompressedInPlace", {"-r", "in.swf"}, false, outcome::compressed},
    ModeCase{"RecompressToSecondName", {"-r3", "in.swf", "out.swf"}, false, outcome::compressed, 3},
    ModeCase{"RecompressWantsUncompressed",
             {"-r", "-d", "in.swf", "out.swf"},
             true,
             outcome::decompressed},
    ModeCase{"ZeroCompressRecompressWantsUncompressed",
             {"-0", "-c", "-r", "in.swf"},
             true,
             outcome::decompressed}};

// Every row with FWS and CWS inputs, and again with GFX and CFX in their place.
INSTANTIATE_TEST_SUITE_P(OptionCombinations, ModeTest,
                         ::testing::Combine(::testing::ValuesIn(MODES),
                                            ::testing::Values(movie_family::flash,
                                                              movie_family::scaleform)),
                         [](const auto& info) {
                             // GoogleTest wants unique names within a suite, and the family suffix
                             // keeps the two runs of a row apart. An empty suffix does no harm
                             // here because the label comes first.
                             return std::get<0>(info.param).label +
                                    family_suffix(std::get<1>(info.param));
                         });

class RunModeTest : public ToolTest, public ::testing::WithParamInterface<movie_family> {
protected:
    // GetParam() can be used in a member initialiser because GoogleTest sets the parameter before
    // it constructs the fixture.
    const std::string plain = in_family(GetParam(), PLAIN);
    const std::string packed = in_family(GetParam(), PACKED);
};

// A compressed input is inflated and deflated again at the chosen level.
TEST_P(RunModeTest, RecompressesACompressedFileInPlace)
{
    write_file(path("m.swf"), packed);
    // Level 2 rather than the default 9, so a run that ignored the digit would give different
    // bytes and fail.
    run_result result = run({"-r", "-2", "m.swf"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::string expected = in_family(GetParam(), expected_compressed(PLAIN, 2));
    EXPECT_TRUE(same_bytes(read_file(path("m.swf")), expected));
    // The order of the reports is part of the check: inflating comes first, then deflating, and
    // each prints its own report.
    EXPECT_EQ(result.out, decompress_report(packed) + compress_report(plain, expected));
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(leftovers().empty());
}

TEST_P(RunModeTest, RecompressesACompressedFileToASecondName)
{
    write_file(path("in.swf"), packed);
    // The option stands between the two names, which works because this run does not ask for POSIX
    // parsing. No digit is given, so the result must be at level 9.
    run_result result = run({"in.swf", "-r", "out.swf"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(same_bytes(read_file(path("out.swf")),
                           in_family(GetParam(), expected_compressed(PLAIN, 9))));
    EXPECT_TRUE(same_bytes(read_file(path("in.swf")), packed));
    EXPECT_TRUE(leftovers().empty());
}

// Without -r the same wish is an error: DecompressAnUncompressedFile below expects this message on
// stderr with status 1. With -r the file is already in the wanted form, so the message goes to
// stdout and the status is 0.
TEST_P(RunModeTest, WantingUncompressedOfAnUncompressedFileInPlaceIsANotice)
{
    write_file(path("m.swf"), plain);
    run_result result = run({"-r", "-d", "m.swf"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Not a compressed flash file\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(read_file(path("m.swf")), plain));
    EXPECT_TRUE(leftovers().empty());
}

TEST_P(RunModeTest, WantingUncompressedOfAnUncompressedFileWithTwoNamesCopiesIt)
{
    write_file(path("in.swf"), plain);
    // The zero joined to -r asks for the uncompressed form, as -d does above. Since a second name
    // was given, the run must still produce out.swf, so the notice is followed by a plain copy,
    // and stdout has both lines in that order.
    run_result result = run({"-r0", "in.swf", "out.swf"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Not a compressed flash file\ncopy in.swf to out.swf\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(read_file(path("out.swf")), plain));
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Families, RunModeTest,
                         ::testing::Values(movie_family::flash, movie_family::scaleform),
                         [](const auto& info) {
                             // The suffix can be empty, and here it would be the whole name.
                             // GoogleTest does not accept an empty parameter name, so that case is
                             // called Flash.
                             std::string suffix = family_suffix(info.param);
                             return suffix.empty() ? std::string("Flash") : suffix;
                         });

// Each row carries its input as finished bytes, so the family is chosen row by row and not through
// Combine. The message is the whole of stderr, including the summary line that -i adds.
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
    // This tells something for the rows with two names: the refusal has to come before an output
    // file is left behind. For the rows with one name, the comparison of in.swf above is the check
    // that counts.
    EXPECT_FALSE(file_exists(path("out.swf")));
    EXPECT_TRUE(leftovers().empty());
}

const std::string NOT_SWF = "This is plain text, not a movie.\n";
// The same movies as PLAIN and PACKED in Scaleform's family, so a row that uses them differs from
// its Flash counterpart by family and not by content.
const std::string GFX = scaleform(PLAIN);
const std::string CFX = scaleform(PACKED);
// A Scaleform movie in a run with -z, whatever the run would do to it.
const std::string NO_LZMA_GFX = "No LZMA form for GFX movies\n";
const std::string NO_LZMA_CFX = "No LZMA form for CFX movies\n";
// Signatures that mix the two families, and an LZMA one Scaleform lacks.
const std::string GWS = "GWS" + PLAIN.substr(3);
// Everything after the signature is unchanged, so these inputs can be refused on their first three
// bytes alone. GWS and CFS each begin with a letter that a known signature has too; a check of the
// first letter would let them through.
const std::string CFS = "CFS" + PACKED.substr(3);
// Read while the program's globals are initialised, before main, so fixture_path and read_file
// have to work without any test set-up.
const std::string ZFX = "ZFX" + read_file(fixture_path("movie-lzma.swf")).substr(3);

// The order of the tool's checks shows in pairs of rows. CompressACfxFile and LzmaCompressCfx
// differ by -z alone, and with it the LZMA message replaces the one about direction.
// LzmaDecompressCfx is refused too, although decompressing would write no LZMA. With -i the
// message gets the file name in front and a count after it: "in.swf: No LZMA form for GFX movies",
// then "1 of 1 files failed".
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
                    "Not a flash file.\n"},
        RefusalCase{
            "CompressACfxFile", {"in.swf", "out.swf"}, CFX, "Not a uncompressed flash file\n"},
        RefusalCase{"DecompressAGfxFile",
                    {"-d", "in.swf", "out.swf"},
                    GFX,
                    "Not a compressed flash file\n"},
        RefusalCase{"ToggleMixedSignature", {"in.swf"}, GWS, "Not a flash file.\n"},
        RefusalCase{
            "DecompressMixedSignature", {"-d", "in.swf", "out.swf"}, CFS, "Not a flash file.\n"},
        RefusalCase{"ToggleScaleformLzma", {"in.swf"}, ZFX, "Not a flash file.\n"},
        RefusalCase{"LzmaToggleGfx", {"-z", "in.swf"}, GFX, NO_LZMA_GFX},
        RefusalCase{"LzmaToggleCfx", {"-z", "in.swf"}, CFX, NO_LZMA_CFX},
        RefusalCase{"LzmaCompressGfx", {"-z", "-c", "in.swf", "out.swf"}, GFX, NO_LZMA_GFX},
        RefusalCase{"LzmaCompressCfx", {"-z", "in.swf", "out.swf"}, CFX, NO_LZMA_CFX},
        RefusalCase{"LzmaDecompressCfx", {"-z", "-d", "in.swf", "out.swf"}, CFX, NO_LZMA_CFX},
        RefusalCase{"LzmaRecompressCfx", {"-rz9", "in.swf"}, CFX, NO_LZMA_CFX},
        RefusalCase{
            "LzmaRecompressGfxToSecondName", {"-r", "-z", "in.swf", "out.swf"}, GFX, NO_LZMA_GFX},
        RefusalCase{
            "LzmaRecompressUncompressedCfx", {"-r", "-d", "-z", "in.swf"}, CFX, NO_LZMA_CFX},
        RefusalCase{"InPlaceLzmaFlipGfx",
                    {"-i", "-z", "in.swf"},
                    GFX,
                    "in.swf: " + NO_LZMA_GFX + "1 of 1 files failed\n"},
        RefusalCase{"InPlaceLzmaCompressCfx",
                    {"-i", "-c", "-z", "in.swf"},
                    CFX,
                    "in.swf: " + NO_LZMA_CFX + "1 of 1 files failed\n"},
        RefusalCase{"InPlaceLzmaRecompressCfx",
                    {"-z", "-ir", "in.swf"},
                    CFX,
                    "in.swf: " + NO_LZMA_CFX + "1 of 1 files failed\n"}),
    [](const auto& info) { return info.param.label; });

// The real sample movies, as Flash and as Scaleform movies, survive a
// toggle there and back, in their own family.
class SampleMovieTest
    : public ToolTest,
      public ::testing::WithParamInterface<std::tuple<const char*, movie_family>> {};

TEST_P(SampleMovieTest, RoundTripsThroughBothForms)
{
    const movie_family family = std::get<1>(GetParam());
    std::string original = in_family(family, read_file(fixture_path(std::get<0>(GetParam()))));
    write_file(path("m.swf"), original);
    // Each run with one name flips the file in place, so the contents are read after each: once is
    // the other form, twice is the first form again.
    ASSERT_EQ(run({"m.swf"}).status, 0);
    std::string once = read_file(path("m.swf"));
    ASSERT_EQ(run({"m.swf"}).status, 0);
    std::string twice = read_file(path("m.swf"));
    // The uncompressed signatures FWS and GFX start with F and G, while CWS and CFX both start
    // with C, so one letter settles the form for either family.
    bool started_plain = original[0] == 'F' || original[0] == 'G';
    const std::string plain_signature = in_family(family, "FWS"),
                      packed_signature = in_family(family, "CWS");
    EXPECT_EQ(once.substr(0, 3), started_plain ? packed_signature : plain_signature);
    EXPECT_EQ(twice.substr(0, 3), original.substr(0, 3));
    std::string plain = started_plain ? original : once;
    // From here the checks need not care which form the sample began in: plain and packed are the
    // two ends of the same flip. Skipping 8 bytes drops the signature (3), the version (1) and the
    // length field (4).
    std::string packed = started_plain ? once : original;
    // The uncompressed body is what the compressed form inflates to.
    EXPECT_TRUE(same_bytes(zlib_inflate(packed.substr(8)), plain.substr(8)));
    if (started_plain) { // back where it started, but with its true length
        // The flip writes a fresh length field, so a sample whose field was wrong does not come
        // back identical. The expected file is therefore the original with bytes 4 to 7 replaced
        // by its real size; if the field was right, that is the original itself.
        EXPECT_TRUE(same_bytes(twice, original.substr(0, 4) + le32(uint32_t(original.size())) +
                                          original.substr(8)));
    } else {
        // Deflating again need not reproduce the sample's own compressed bytes, as another level
        // or encoder may have made them. What has to survive is the inflated body.
        EXPECT_TRUE(same_bytes(zlib_inflate(twice.substr(8)), plain.substr(8)));
    }
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, SampleMovieTest,
    ::testing::Combine(::testing::Values("movie-compressed.swf", "movie-uncompressed.swf",
                                         "bitmap.swf", "stylesheet-v50.swf", "trailing-bytes.swf",
                                         "length-too-long.swf"),
                       ::testing::Values(movie_family::flash, movie_family::scaleform)),
    [](const auto& info) {
        // GoogleTest allows letters, digits and underscores in these names, so the extension and
        // the dashes have to go: "length-too-long.swf" becomes "lengthtoolong", followed by the
        // family suffix.
        std::string name = std::get<0>(info.param);
        name = name.substr(0, name.find('.'));
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name + family_suffix(std::get<1>(info.param));
    });

using LzmaRunModeTest = ToolTest;

// A ZWS movie is read in every mode, -z or not: -z only says what
// compression writes. Its flip is the uncompressed form.
TEST_F(LzmaRunModeTest, LzmaMovieFlipsWithoutZ)
{
    std::string movie = read_file(fixture_path("movie-lzma.swf"));
    write_file(path("m.swf"), movie);
    run_result result = run({"m.swf"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // The two fixtures hold the same movie, so the flip must match the uncompressed one byte for
    // byte, header included. The same LZMA bytes under the signature ZFX are refused above.
    EXPECT_TRUE(same_bytes(read_file(path("m.swf")), read_file(fixture_path("movie-uncompressed.swf"))));
    EXPECT_TRUE(leftovers().empty());
}

} // namespace
