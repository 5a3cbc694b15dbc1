// Options, name forms and the output check, seen from the command line.
#include <sys/stat.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

// The label becomes the last part of the generated test name, so within the suite it must be
// unique and made of characters googletest accepts there, such as letters and digits. The args
// hold only what follows the program's name.
struct UsageCase {
    const char* label;
    std::vector<std::string> args;
    // Googletest finds this function by argument-dependent lookup when it prints a parameter.
    // Without it, a failing case would be shown as a dump of the struct's raw bytes instead of its
    // label.
    friend void PrintTo(const UsageCase& item, std::ostream* os) { *os << item.label; }
};

// ToolTest is already a test fixture, so only the parameter interface is added here. Using
// TestWithParam as well would bring in a second ::testing::Test base and make the class ambiguous.
class UsageTest : public ToolTest, public ::testing::WithParamInterface<UsageCase> {};

// Every malformed line prints the usage text and creates nothing, even
// where the names would make a valid run.
TEST_P(UsageTest, PrintsUsageAndCreatesNothing)
{
    // The input is a movie that exists and b.swf does not, so a line that wrongly got past the
    // option check would have something to convert, and its output would show up below.
    std::string movie = fws(text_like(100));
    write_file(path("a.swf"), movie);
    run_result result = run(GetParam().args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // The whole error stream is compared, so an extra line before or after the usage text also
    // fails. The unknown-letter case needs its own test for that reason: it has a diagnostic in
    // front.
    EXPECT_EQ(result.err, usage_text());
    EXPECT_TRUE(same_bytes(read_file(path("a.swf")), movie));
    EXPECT_FALSE(file_exists(path("b.swf")));
    EXPECT_TRUE(leftovers().empty());
}

// The cases cover two directions on one line, one name with an option that does not allow it, too
// many names, and no name. SecondDirectionAfterNames relies on options being collected from
// between and after the names: -c is seen first, then the d inside -rd is the second direction.
// All options here are original ones; adding a newer one, such as -q, would change the expected
// answer to the form tested by MistakeTest.
INSTANTIATE_TEST_SUITE_P(
    MalformedLines, UsageTest,
    ::testing::Values(UsageCase{"NoArguments", {}},
                      UsageCase{"CompressThenDecompress", {"-c", "-d", "a.swf", "b.swf"}},
                      UsageCase{"DecompressThenCompress", {"-d", "-c", "a.swf", "b.swf"}},
                      UsageCase{"CompressTwice", {"-c", "-c", "a.swf", "b.swf"}},
                      UsageCase{"DecompressTwice", {"-d", "a.swf", "b.swf", "-d"}},
                      UsageCase{"GroupedCompressDecompress", {"-cd", "a.swf", "b.swf"}},
                      UsageCase{"SecondDirectionAfterNames", {"a.swf", "-c", "b.swf", "-rd"}},
                      UsageCase{"OneNameWithForce", {"-f", "a.swf"}},
                      UsageCase{"OneNameWithDecompress", {"-d", "a.swf"}},
                      UsageCase{"OneNameWithCompress", {"-c", "a.swf"}},
                      UsageCase{"OneNameWithZero", {"-0", "a.swf"}},
                      UsageCase{"OneNameWithLevel", {"-5", "a.swf"}},
                      UsageCase{"OneNameAfterDoubleDash", {"--", "a.swf"}},
                      UsageCase{"ThreeNames", {"a.swf", "b.swf", "c.swf"}},
                      UsageCase{"RecompressThreeNames", {"-r", "a.swf", "b.swf", "c.swf"}},
                      UsageCase{"OnlyOptions", {"-r", "-f"}}),
    [](const auto& info) { return info.param.label; });

// The expected line is stored without the program's name and the newline, because the test adds
// both. "-i needs at least one name" is thus compared as the binary's path, a colon and a space,
// that text, a newline and then the Try line.
struct MistakeCase {
    const char* label;
    std::vector<std::string> args;
    const char* line; // what is wrong, after the program's name
    friend void PrintTo(const MistakeCase& item, std::ostream* os) { *os << item.label; }
};

class MistakeTest : public ToolTest, public ::testing::WithParamInterface<MistakeCase> {};

// The line after a one-line mistake, with the name the program was run by.
std::string try_line(const std::string& program)
{
    // The name is a parameter because callers differ: MistakeTest passes the path of the binary,
    // while InvokedNameTest passes the made-up name flip.
    return "Try '" + program + " -h' for more information.\n";
}

// A mistake on a line that holds an option added since the original forms
// (-i -t -l -v -T -q -b -z or any long one) is said in one line, then where
// to look; nothing is created, even where the names would make a run.
TEST_P(MistakeTest, SaysWhatIsWrongInOneLine)
{
    std::string movie = fws(text_like(100));
    write_file(path("a.swf"), movie);
    // The list file holds one name ended by a NUL byte. The byte is appended as a char because a
    // NUL written inside the literal would end the string when it is built from a const char
    // pointer. With a real list in place, the cases using names cannot fail merely because the
    // list is absent.
    write_file(path("names"), std::string("a.swf") + '\0');
    run_result result = run(GetParam().args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // Comparing the full text also proves that only one mistake is reported. For -x -y -t, the x
    // is named and the y must not appear.
    EXPECT_EQ(result.err, swfflip_binary() + ": " + GetParam().line + "\n" + try_line(swfflip_binary()));
    EXPECT_TRUE(same_bytes(read_file(path("a.swf")), movie));
    EXPECT_FALSE(file_exists(path("b.swf")));
    EXPECT_TRUE(leftovers().empty());
}

// The message quotes an option as it was typed: --list with --test names the long forms, -t with
// -l the short ones, and the group -l5 is reported as -l and -5. Many lines mirror a UsageTest
// case with one newer option added: -c -d a.swf b.swf gives the usage text, but with -q it gives
// "only one -c or -d may be given". JobsBeforeHelp fixes an order too: a bad number that comes
// before -h is reported and the help is not shown.
INSTANTIATE_TEST_SUITE_P(
    MalformedLines, MistakeTest,
    ::testing::Values(
        MistakeCase{"TestWithList", {"-t", "-l", "a.swf"}, "-t cannot be used with -l"},
        MistakeCase{"ListThenTestLong", {"--list", "--test", "a.swf"}, "--test cannot be used with --list"},
        MistakeCase{"QuietWithList", {"-l", "-q", "a.swf"}, "-q cannot be used with -l"},
        MistakeCase{"QuietLongWithListJson", {"--quiet", "-l", "--json", "a.swf"}, "--quiet cannot be used with -l"},
        MistakeCase{"TestWithCompress", {"-t", "-c", "a.swf", "b.swf"}, "-t cannot be used with -c"},
        MistakeCase{"ListWithLevelGrouped", {"-l5", "a.swf"}, "-l cannot be used with -5"},
        MistakeCase{"TestWithBetterLong", {"--better", "-t", "a.swf"}, "-t cannot be used with --better"},
        MistakeCase{"TestWithInPlace", {"-t", "-i", "a.swf"}, "-t cannot be used with -i"},
        MistakeCase{"VerboseWithList", {"-l", "-v", "a.swf"}, "-v cannot be used with -l"},
        MistakeCase{"VerboseAlone", {"-v", "a.swf"}, "-v needs -t, -i or -o"},
        MistakeCase{"VerboseLongConversion", {"--verbose", "a.swf", "b.swf"}, "--verbose needs -t, -i or -o"},
        MistakeCase{"JsonWithoutList", {"--json", "a.swf"}, "--json needs -l"},
        MistakeCase{"JsonWithTest", {"-t", "--json", "a.swf"}, "--json needs -l"},
        MistakeCase{"BetterWithLzma", {"-z", "-b", "a.swf"}, "-b cannot be used with -z"},
        MistakeCase{"BetterLongWithLzmaInPlace", {"-i", "--better", "-z", "-c", "a.swf"}, "--better cannot be used with -z"},
        MistakeCase{"InPlaceNoName", {"-i"}, "-i needs at least one name"},
        MistakeCase{"InPlaceLongNoName", {"--in-place", "-r"}, "--in-place needs at least one name"},
        MistakeCase{"InPlaceCompressNoName", {"-i", "-c", "-z"}, "-i needs at least one name"},
        MistakeCase{"TestNoName", {"-t", "-q"}, "-t needs at least one name"},
        MistakeCase{"ListNoName", {"-l", "--json"}, "-l needs at least one name"},
        MistakeCase{"InPlaceNamesAndList", {"-i", "--files0-from=names", "a.swf"}, "names cannot be given with --files0-from"},
        MistakeCase{"TestNamesAndList", {"a.swf", "-t", "--files0-from", "names"}, "names cannot be given with --files0-from"},
        MistakeCase{"ListWithoutAMode", {"--files0-from=names"}, "--files0-from needs -i, -o, -t or -l"},
        MistakeCase{"ListWithATwoNameConversion", {"-d", "--files0-from=names", "a.swf", "b.swf"}, "--files0-from needs -i, -o, -t or -l"},
        MistakeCase{"StandardInputTwice", {"-t", "-", "a.swf", "-"}, "- (standard input) may be named only once"},
        MistakeCase{"NoNameQuiet", {"-q"}, "no file name given"},
        MistakeCase{"NoNameProgress", {"--progress", "-f"}, "no file name given"},
        MistakeCase{"ThreeNamesLzma", {"-z", "a.swf", "b.swf", "c.swf"}, "3 names given, at most two; use -i to convert many files"},
        MistakeCase{"QuietFlipAfterDoubleDash", {"-q", "--", "a.swf"}, "one name after -- is not flipped; give -r to convert it in place"},
        MistakeCase{"OneNameDecompressLzma", {"-z", "-d", "a.swf"}, "-d with one name needs -r or -i"},
        MistakeCase{"OneNameZeroJobs", {"-T", "2", "-0", "a.swf"}, "-0 with one name needs -r or -i"},
        MistakeCase{"OneNameCompressProgress", {"--progress", "-c", "a.swf"}, "-c with one name needs -r or -i"},
        MistakeCase{"OneNameForceQuiet", {"-q", "-f", "a.swf"}, "-f with one name needs -r"},
        MistakeCase{"OneNameLevelLzma", {"-z", "-5", "a.swf"}, "-5 with one name needs -r, -b or -i -c"},
        MistakeCase{"InPlaceCompressRecompress", {"-i", "-r", "-c", "a.swf"}, "-c cannot be used with -i -r"},
        MistakeCase{"InPlaceTwoDirections", {"-i", "-c", "-d", "a.swf"}, "only one -c or -d may be given"},
        MistakeCase{"InPlaceDecompressTwice", {"-d", "a.swf", "-d", "-i"}, "only one -c or -d may be given"},
        MistakeCase{"InPlaceLevelAlone", {"-i5", "a.swf"}, "-i takes a level only with -c, -r or -b"},
        MistakeCase{"InPlaceLevelLzma", {"-z", "-i", "-9", "a.swf"}, "-i takes a level only with -c, -r or -b"},
        MistakeCase{"OutputDirInPlace", {"-o", "out", "-i", "-c", "a.swf"}, "-o cannot be used with -i"},
        MistakeCase{"OutputDirLongInPlace", {"--in-place", "--output-dir=out", "a.swf"}, "--output-dir cannot be used with --in-place"},
        MistakeCase{"OutputDirWithTest", {"-t", "-o", "out", "a.swf"}, "-t cannot be used with -o"},
        MistakeCase{"OutputDirWithList", {"--output-dir", "out", "-l", "a.swf"}, "-l cannot be used with --output-dir"},
        MistakeCase{"OutputDirNoName", {"-o", "out", "-d"}, "-o needs at least one name"},
        MistakeCase{"OutputDirCompressRecompress", {"-r", "-c", "-o", "out", "a.swf"}, "-c cannot be used with -o -r"},
        MistakeCase{"OutputDirLevelAlone", {"-5", "-o", "out", "a.swf"}, "-o takes a level only with -c, -r or -b"},
        MistakeCase{"OutputDirNamesAndList", {"-o", "out", "--files0-from=names", "a.swf"}, "names cannot be given with --files0-from"},
        MistakeCase{"JobsNotANumber", {"-T", "3x", "a.swf"}, "-T needs a whole number, not '3x'"},
        MistakeCase{"JobsGroupedNotANumber", {"-iT2.5", "a.swf"}, "-T needs a whole number, not '2.5'"},
        MistakeCase{"JobsLongNegative", {"-i", "--jobs=-1", "a.swf"}, "--jobs needs a whole number, not '-1'"},
        MistakeCase{"JobsEmpty", {"-t", "--jobs=", "a.swf"}, "--jobs needs a whole number, not ''"},
        MistakeCase{"JobsPlus", {"-T", "+2", "-i", "a.swf"}, "-T needs a whole number, not '+2'"},
        MistakeCase{"JobsSpace", {"-i", "-T", " 2", "a.swf"}, "-T needs a whole number, not ' 2'"},
        MistakeCase{"JobsHex", {"-l", "-T", "0x10", "a.swf"}, "-T needs a whole number, not '0x10'"},
        MistakeCase{"JobsBeforeHelp", {"-T", "x", "-h"}, "-T needs a whole number, not 'x'"},
        MistakeCase{"JobsMissing", {"-i", "a.swf", "-T"}, "option requires an argument -- 'T'"},
        MistakeCase{"JobsLongMissing", {"-i", "a.swf", "--jobs"}, "option '--jobs' requires an argument"},
        MistakeCase{"ListMissing", {"-t", "--files0-from"}, "option '--files0-from' requires an argument"},
        MistakeCase{"UnknownLong", {"--bogus", "a.swf", "b.swf"}, "unrecognized option '--bogus'"},
        MistakeCase{"UnknownLongAlone", {"--bogus"}, "unrecognized option '--bogus'"},
        MistakeCase{"UnknownLetterWithInPlace", {"-i", "-x", "a.swf"}, "invalid option -- 'x'"},
        MistakeCase{"UnknownLetterBeforeQuiet", {"-x", "-q", "a.swf", "b.swf"}, "invalid option -- 'x'"},
        MistakeCase{"UnknownLetterTwice", {"-x", "-y", "-t", "a.swf"}, "invalid option -- 'x'"},
        MistakeCase{"LongWithArgument", {"--quiet=yes", "a.swf"}, "option '--quiet' doesn't allow an argument"},
        MistakeCase{"Ambiguous", {"--ver", "a.swf"}, "option '--ver' is ambiguous; possibilities: '--version' '--verbose'"},
        MistakeCase{"TwoDirectionsQuiet", {"-c", "-d", "-q", "a.swf", "b.swf"}, "only one -c or -d may be given"},
        MistakeCase{"TwoDirectionsLong", {"--no-progress", "-cd", "a.swf", "b.swf"}, "only one -c or -d may be given"}),
    [](const auto& info) { return info.param.label; });

using InvokedNameTest = ToolTest;

// Both lines of a mistake name the program as it was run, as gzip's do;
// so does the usage text of an original mistake.
TEST_F(InvokedNameTest, MistakeLinesUseTheNameRunBy)
{
    // The executable argument selects the file to run, while the first list item, flip, becomes
    // argv[0]. The two can therefore differ, which shows that messages take the name from argv[0]
    // and not from the path of the binary. Each run is printed as status, standard output and
    // standard error with bars between them, so an empty standard output appears as two bars
    // together.
    std::string said = python(R"(
import subprocess, sys
for args in (["-i"], ["--jobs=x", "-i", "a.swf"], ["-c", "-d", "a.swf", "b.swf"]):
    run = subprocess.run(["flip"] + args, executable=sys.argv[1], capture_output=True)
    sys.stdout.write("%d|%s|%s" % (run.returncode, run.stdout.decode(), run.stderr.decode()))
)",
                              {swfflip_binary()});
    // The output of the three runs is joined in order. The first two lines hold a newer option, -i
    // or --jobs, and get the two-line form. The third has original options only and gets the usage
    // text, written out in full here because it must contain flip.
    EXPECT_EQ(said, "1||flip: -i needs at least one name\n" + try_line("flip") +
                        "1||flip: --jobs needs a whole number, not 'x'\n" + try_line("flip") +
                        "1||Usage: flip <option> <infile.swf> <outfile.swf>\n"
                        "option: -c : compress\n"
                        "option: -1 .. -9 : compress level\n"
                        "option: -d or -0 : decompress\n"
                        "option: -f : overwrite <outfile.swf>\n"
                        "option: -r : recompression\n");
}

// There is no expected message, since what the tool says about a missing file or empty input is
// left open. These cases only state that the combination of options is legal.
struct AcceptedCase {
    const char* label;
    std::vector<std::string> args;
    friend void PrintTo(const AcceptedCase& item, std::ostream* os) { *os << item.label; }
};

class AcceptedTest : public ToolTest, public ::testing::WithParamInterface<AcceptedCase> {};

// Each line is taken: the run gets past the options and meets the missing
// file (or the empty standard input), whatever it then says of it. No
// usage text and no "Try" line, on either stream.
TEST_P(AcceptedTest, GetsPastTheOptions)
{
    run_result result = run(GetParam().args);
    // These two phrases mark the two ways a line is rejected: the usage text starts with the first
    // and the Try line ends with the second. A newly worded rejection would need its own phrase
    // here, or it would go unnoticed.
    for (const std::string& text : {result.out, result.err}) {
        EXPECT_EQ(text.find("Usage: "), std::string::npos) << text;
        EXPECT_EQ(text.find("for more information."), std::string::npos) << text;
    }
    // Some failure is still required, because no named movie exists. The exact status is left
    // open, unlike in the rejection tests, where it must be 1.
    EXPECT_NE(result.status, 0);
    // Only DecompressFromStandardInput names out.swf. For that case the check means that empty
    // input must not leave an output file behind.
    EXPECT_FALSE(file_exists(path("out.swf")));
    EXPECT_TRUE(leftovers().empty());
}

// Several cases sit just beside a rejected one. -i -0 -c is taken although -i -c -d is refused, so
// -0 does not count as a second direction. -i -c -5 is taken although -i5 alone is refused,
// because -c gives the level a meaning. For job counts, 007 is still a whole number, and a value
// too large for a 64-bit integer must be accepted too, so a parser that reports overflow as a bad
// number would break the last case.
INSTANTIATE_TEST_SUITE_P(
    NewCombinations, AcceptedTest,
    ::testing::Values(
        AcceptedCase{"InPlaceCompress", {"-i", "-c", "missing.swf"}},
        AcceptedCase{"InPlaceCompressLevelLzma", {"-i", "-c", "-5", "-z", "missing.swf"}},
        AcceptedCase{"InPlaceCompressBetterLevel", {"-ic", "-b", "-1", "-T", "2", "missing.swf"}},
        AcceptedCase{"InPlaceDecompress", {"-i", "-d", "missing.swf"}},
        AcceptedCase{"InPlaceZero", {"-0", "--in-place", "missing.swf"}},
        AcceptedCase{"InPlaceDecompressLzma", {"-i", "-d", "-z", "missing.swf"}},
        AcceptedCase{"InPlaceZeroThenCompress", {"-i", "-0", "-c", "missing.swf"}},
        AcceptedCase{"InPlaceVerbose", {"-i", "-v", "missing.swf", "missing2.swf"}},
        AcceptedCase{"InPlaceVerboseRecompress", {"--verbose", "-ir", "missing.swf"}},
        AcceptedCase{"InPlaceQuietProgress", {"-i", "-q", "--progress", "missing.swf"}},
        AcceptedCase{"InPlaceNoProgress", {"-i", "--no-progress", "-r", "missing.swf"}},
        AcceptedCase{"InPlaceBetterLevelFlip", {"-i", "-b", "-6", "missing.swf"}},
        AcceptedCase{"TestQuiet", {"-t", "-q", "missing.swf"}},
        AcceptedCase{"TestQuietVerboseLong", {"--quiet", "--test", "-v", "missing.swf"}},
        AcceptedCase{"TestProgress", {"-t", "--progress", "missing.swf"}},
        AcceptedCase{"TestStandardInput", {"-t", "-"}},
        AcceptedCase{"ListStandardInput", {"-l", "-"}},
        AcceptedCase{"ListJsonStandardInputAndName", {"-l", "--json", "missing.swf", "-"}},
        AcceptedCase{"ListNoProgress", {"--no-progress", "-l", "missing.swf"}},
        AcceptedCase{"FlipProgress", {"--progress", "missing.swf"}},
        AcceptedCase{"FlipQuietNoProgress", {"-q", "--no-progress", "missing.swf"}},
        AcceptedCase{"DecompressFromStandardInput", {"-d", "-", "out.swf"}},
        AcceptedCase{"DecompressToStandardOutput", {"-d", "missing.swf", "-"}},
        AcceptedCase{"CompressToDevStdout", {"-c", "missing.swf", "/dev/stdout"}},
        AcceptedCase{"RecompressPipe", {"-r", "-", "-"}},
        AcceptedCase{"JobsLeadingZeros", {"-i", "-T", "007", "missing.swf"}},
        AcceptedCase{"JobsPastTheCap", {"-t", "--jobs=99999999999999999999999", "missing.swf"}}),
    [](const auto& info) { return info.param.label; });

struct InfoCase {
    const char* label;
    std::vector<std::string> args;
    bool version; // the version lines, else the help
    friend void PrintTo(const InfoCase& item, std::ostream* os) { *os << item.label; }
};

class InfoTest : public ToolTest, public ::testing::WithParamInterface<InfoCase> {};

// Help and version go to standard output with status 0, and nothing else
// happens: no work file, no conversion, even with names on the line.
TEST_P(InfoTest, PrintsOnStandardOutputAndDoesNothingElse)
{
    // With this movie present, a line such as a.swf -h b.swf would be a possible conversion if the
    // request for help were ignored. The checks at the end would then find b.swf.
    std::string movie = fws(text_like(100));
    write_file(path("a.swf"), movie);
    run_result result = run(GetParam().args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    if (GetParam().version) {
        // zlibVersion and lzma_version_string report the libraries loaded by this test program,
        // while the libdeflate text is fixed by the header at compile time. The comparison holds
        // only if the tool and the tests are built and run with the same library versions.
        EXPECT_EQ(result.out, std::string("swfflip ") + SWFFLIP_VERSION + "\nzlib " + zlibVersion() +
                                  "\nliblzma " + lzma_version_string() + "\nlibdeflate " +
                                  LIBDEFLATE_VERSION_STRING + "\n");
    } else {
        // Searching backwards from position 0 can only match at the very start, so this is a test
        // for a prefix.
        EXPECT_EQ(result.out.rfind("Usage: " + swfflip_binary() + " [options] ", 0), 0u) << result.out;
        // Only fragments are looked for, so the help can be reworded freely as long as these
        // options and phrases stay in it. A new option is not checked until it is added to this
        // list.
        for (const char* needle : {"-c ", "-d, -0", "-1 .. -9", "-f ", "-r ", "-h, --help",
                                   "-V, --version", "<file.swf>\n", "swfflip(1)", "-i, --in-place",
                                   "--files0-from=FILE", "-T, --jobs=N", "-q, --quiet", "-b, --better",
                                   "-t, --test", "-l, --list", "-v, --verbose", "--json",
                                   "--progress", "--no-progress", "-i -c", "-i -d", " - ",
                                   "GFX", "CFX", "--salvage"})
            EXPECT_NE(result.out.find(needle), std::string::npos) << needle;
        // -b is smaller than zlib, not always faster.
        EXPECT_EQ(result.out.find("less time"), std::string::npos);
    }
    EXPECT_TRUE(same_bytes(read_file(path("a.swf")), movie));
    EXPECT_FALSE(file_exists(path("b.swf")));
    EXPECT_TRUE(leftovers().empty());
}

// The request is tried alone, between names and as the second letter of a group, so its position
// must not matter on an otherwise valid line.
INSTANTIATE_TEST_SUITE_P(
    OnRequest, InfoTest,
    ::testing::Values(InfoCase{"ShortHelp", {"-h"}, false},
                      InfoCase{"LongHelp", {"--help"}, false},
                      InfoCase{"HelpWithNames", {"a.swf", "-h", "b.swf"}, false},
                      InfoCase{"HelpInAGroup", {"-fh", "a.swf", "b.swf"}, false},
                      InfoCase{"ShortVersion", {"-V"}, true},
                      InfoCase{"LongVersion", {"--version"}, true},
                      InfoCase{"VersionWithAName", {"--version", "a.swf"}, true}),
    [](const auto& info) { return info.param.label; });

// The parameter is the option itself. Googletest can print a C string, so no struct or print
// function is needed.
class FullOutputTest : public ToolTest, public ::testing::WithParamInterface<const char*> {};

// Help or version that cannot be written all ends with status 1 and says
// why, as gzip's do.
TEST_P(FullOutputTest, HelpOrVersionIntoAFullDeviceFails)
{
    run_options options;
    // On Linux, every write to this device fails with "no space left". Output to something other
    // than a terminal is normally buffered, so the error may appear only when the buffer is
    // flushed. A program that checks just its print calls could miss it and end with status 0.
    options.stdout_file = "/dev/full";
    run_result result = run({GetParam()}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Write error: No space left on device\n");
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(OnRequest, FullOutputTest, ::testing::Values("-h", "--version"),
                         [](const auto& info) {
                             // The names are spelled out because a hyphen is not allowed in a test
                             // name. Converting to std::string makes the comparison look at the
                             // text; comparing two char pointers would compare addresses.
                             return std::string(info.param) == "-h" ? "Help" : "Version";
                         });

using OptionsTest = ToolTest;

// With no newer option on the line, an unknown letter keeps the old answer: one diagnostic line,
// then the usage text. MistakeTest covers the same letter next to -i, -q or -t, where the Try line
// follows instead.
TEST_F(OptionsTest, UnknownLetterGetsGetoptDiagnosticThenUsage)
{
    write_file(path("a.swf"), fws("body"));
    run_result result = run({"-x", "a.swf", "b.swf"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // This must stop the test on failure. The sizes are unsigned, so the subtraction below would
    // wrap to a huge number if the error text were shorter than the usage text.
    ASSERT_GT(result.err.size(), usage_text().size());
    std::string diagnostic = result.err.substr(0, result.err.size() - usage_text().size());
    EXPECT_EQ(result.err.substr(diagnostic.size()), usage_text());
    // The wording of the diagnostic belongs to the C library's getopt and can differ between
    // systems, so only the letter and the single newline are checked.
    EXPECT_NE(diagnostic.find('x'), std::string::npos) << diagnostic;
    EXPECT_EQ(std::count(diagnostic.begin(), diagnostic.end(), '\n'), 1) << diagnostic;
    EXPECT_FALSE(file_exists(path("b.swf")));
}

TEST_F(OptionsTest, PosixlyCorrectTakesEverythingFromTheFirstNameAsNames)
{
    write_file(path("a.swf"), fws("body"));
    run_options posix;
    posix.posixly_correct = true;
    // In this mode getopt stops at the first name, so -c becomes a third name and the line is
    // refused for having too many. Without it, the same words mean compressing a.swf into b.swf,
    // which would succeed.
    run_result result = run({"a.swf", "b.swf", "-c"}, posix);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, usage_text());
    EXPECT_FALSE(file_exists(path("b.swf")));
}

TEST_F(OptionsTest, ExistingOutputIsRefusedWithoutForce)
{
    std::string movie = fws(text_like(500));
    write_file(path("in.swf"), movie);
    // The old content is no movie and has a known text, so any write to the file, even a partial
    // one, shows up in the comparison below.
    write_file(path("out.swf"), "keep me");
    run_result result = run({"-c", "in.swf", "out.swf"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "File is exist: out.swf\n");
    EXPECT_TRUE(same_bytes(read_file(path("out.swf")), "keep me"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(OptionsTest, ForceReplacesAnExistingOutput)
{
    std::string movie = fws(text_like(500));
    write_file(path("in.swf"), movie);
    write_file(path("out.swf"), "old");
    run_result result = run({"-f", "-c", "in.swf", "out.swf"});
    EXPECT_EQ(result.status, 0) << result.err;
    // No level is given on the command line, so this also fixes the default level at 9.
    EXPECT_TRUE(same_bytes(read_file(path("out.swf")), expected_compressed(movie, 9)));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(OptionsTest, SameNameTwiceWithForceConvertsThroughTheWorkFile)
{
    // Input and output are the same file here. Opening the output for writing first would empty
    // the movie before it was read, so the result has to be complete in a separate file before it
    // takes over the name.
    std::string movie = fws(text_like(5000));
    write_file(path("m.swf"), movie);
    run_result result = run({"-f", "-c", "m.swf", "m.swf"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(same_bytes(read_file(path("m.swf")), expected_compressed(movie, 9)));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(OptionsTest, ReadOnlySingleFileIsRefused)
{
    std::string movie = fws("body");
    write_file(path("ro.swf"), movie);
    chmod(path("ro.swf").c_str(), 0444);
    // Root is not held back by permission bits, so the tool must run as an ordinary user.
    // Otherwise a test run as root would see the read-only file pass the check.
    run_options nobody;
    nobody.unprivileged = true;
    run_result result = run({"ro.swf"}, nobody);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "File checking: Permission denied : ro.swf\n");
    EXPECT_TRUE(same_bytes(read_file(path("ro.swf")), movie));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(OptionsTest, OtherAccessErrorsAreReportedWithTheirText)
{
    write_file(path("in.swf"), fws("body"));
    // in.swf is a regular file, so looking for a name below it fails with "not a directory". That
    // differs from a name that simply does not exist, which is the normal state of an output and
    // passes the check.
    run_result result = run({"-c", "in.swf", "in.swf/out.swf"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "File checking: Not a directory : in.swf/out.swf\n");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(OptionsTest, ForceSkipsTheCheckEvenForAReadOnlyFile)
{
    // -f with one name is a usage error, so the forced form needs -r.
    std::string movie = fws(text_like(300));
    write_file(path("ro.swf"), movie);
    chmod(path("ro.swf").c_str(), 0444);
    // The unprivileged user must be able to create and rename files in this folder. Replacing a
    // file by a move needs write permission on the folder, not on the file, which is why the 0444
    // mode does not prevent it.
    chmod(scratch_.c_str(), 0777);
    run_options nobody;
    nobody.unprivileged = true;
    run_result result = run({"-rf", "ro.swf"}, nobody);
    // The folder is writable, so the move replaces the read-only file.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(same_bytes(read_file(path("ro.swf")), expected_compressed(movie, 9)));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(OptionsTest, MissingSingleNamePassesTheCheckAndFailsAtDetection)
{
    run_result result = run({"missing.swf"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // The prefix shows which step failed. A name that does not exist passes the access check, so
    // the error comes from opening the file and does not start with "File checking".
    EXPECT_EQ(result.err, "Error while opening: No such file or directory : missing.swf\n");
    EXPECT_TRUE(leftovers().empty());
}

// Bash completion offers the options after a bare "-" and after "--re",
// and names after a word that is not an option.
TEST_F(OptionsTest, CompletionOffersTheOptions)
{
    std::string script = fixture_path("../../completions/swfflip.bash");
    write_file(path("movie.swf"), "x");
    // Each entry pairs a typed word with one line that must be among the offers. The bare hyphen
    // is repeated because several offers are expected for it and each is checked separately.
    struct {
        std::string word;
        std::string offered;
    } cases[] = {
        {"-", "-R"},
        {"-", "--recursive"},
        {"-", "-c"},
        {"--re", "--recursive"},
        {"--out", "--output-dir="},
        {"mov", "movie.swf"},
    };
    for (const auto& each : cases) {
        // This does by hand what bash does when Tab is pressed: it fills in the words and the
        // index of the current one, calls the completion function and reads its answers from
        // COMPREPLY, here printed one per line. The doubled braces are needed because the shell
        // text is a Python f-string, where a single brace would start an expression.
        std::string said = python(R"(import subprocess, sys
script, word, folder = sys.argv[1], sys.argv[2], sys.argv[3]
shell = f'cd "{folder}"; source "{script}"; COMP_WORDS=(swfflip "{word}"); COMP_CWORD=1; _swfflip; printf "%s\\n" "${{COMPREPLY[@]}}"'
print(subprocess.run(["bash", "-c", shell], capture_output=True, text=True, check=True).stdout, end="")
)",
                                  {script, each.word, scratch_});
        // The newlines on both sides make the match cover a whole line, so -c is not satisfied by
        // a longer option that contains it. The newline put in front of the output lets the first
        // offer match as well.
        EXPECT_NE(("\n" + said).find("\n" + each.offered + "\n"), std::string::npos)
            << each.word << " offers " << said;
    }
}

// After -o, only folders are offered: the output folder is no movie.
TEST_F(OptionsTest, CompletionOffersFoldersAfterOutputDir)
{
    std::string script = fixture_path("../../completions/swfflip.bash");
    // This file and the folder below both start with ou, the typed word, so the file stays out of
    // the answer only if the completion filters by type.
    write_file(path("out.swf"), "x");
    ASSERT_EQ(mkdir(path("outputs").c_str(), 0755), 0);
    // Index 2 points at ou, with -o as the word before it; the completion must look back at that
    // word to know that a folder is wanted.
    std::string said = python(R"(import subprocess, sys
script, folder = sys.argv[1], sys.argv[2]
shell = f'cd "{folder}"; source "{script}"; COMP_WORDS=(swfflip -o ou); COMP_CWORD=2; _swfflip; printf "%s\\n" "${{COMPREPLY[@]}}"'
print(subprocess.run(["bash", "-c", shell], capture_output=True, text=True, check=True).stdout, end="")
)",
                              {script, scratch_});
    // The whole answer is compared this time, since the point is what must not be offered: a
    // search for outputs alone would still pass with out.swf beside it.
    EXPECT_EQ(said, "outputs\n");
}

} // namespace
