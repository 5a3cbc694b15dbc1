// Options, name forms and the output check, seen from the command line.
#include <sys/stat.h>
#include <isa-l.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

struct UsageCase {
    const char* label;
    std::vector<std::string> args;
    friend void PrintTo(const UsageCase& item, std::ostream* os) { *os << item.label; }
};

class UsageTest : public ToolTest, public ::testing::WithParamInterface<UsageCase> {};

// Every malformed line prints the usage text and creates nothing, even
// where the names would make a valid run.
TEST_P(UsageTest, PrintsUsageAndCreatesNothing)
{
    std::string movie = fws(text_like(100));
    write_file(path("a.swf"), movie);
    run_result result = run(GetParam().args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, usage_text());
    EXPECT_TRUE(same_bytes(read_file(path("a.swf")), movie));
    EXPECT_FALSE(file_exists(path("b.swf")));
    EXPECT_TRUE(leftovers().empty());
}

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
    std::string movie = fws(text_like(100));
    write_file(path("a.swf"), movie);
    run_result result = run(GetParam().args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    if (GetParam().version) {
        EXPECT_EQ(result.out, std::string("swfflip ") + SWFFLIP_VERSION + "\nzlib " + zlibVersion() +
                                  "\nliblzma " + lzma_version_string() + "\nisa-l " + std::to_string(ISAL_MAJOR_VERSION) + "." +
                                  std::to_string(ISAL_MINOR_VERSION) + "." +
                                  std::to_string(ISAL_PATCH_VERSION) + "\nlibdeflate " +
                                  LIBDEFLATE_VERSION_STRING + "\n");
    } else {
        EXPECT_EQ(result.out.rfind("Usage: " + swfflip_binary() + " [options] ", 0), 0u) << result.out;
        for (const char* needle : {"-c ", "-d, -0", "-1 .. -9", "-f ", "-r ", "-h, --help",
                                   "-V, --version", "<file.swf>\n", "swfflip(1)", "-i, --in-place",
                                   "--files0-from=FILE", "-T, --jobs=N", "-q, --quiet", "-b, --better",
                                   "-t, --test", "-l, --list", "-v, --verbose", "--json"})
            EXPECT_NE(result.out.find(needle), std::string::npos) << needle;
    }
    EXPECT_TRUE(same_bytes(read_file(path("a.swf")), movie));
    EXPECT_FALSE(file_exists(path("b.swf")));
    EXPECT_TRUE(leftovers().empty());
}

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

class FullOutputTest : public ToolTest, public ::testing::WithParamInterface<const char*> {};

// Help or version that cannot be written all ends with status 1 and says
// why, as gzip's do.
TEST_P(FullOutputTest, HelpOrVersionIntoAFullDeviceFails)
{
    run_options options;
    options.stdout_file = "/dev/full";
    run_result result = run({GetParam()}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Write error: No space left on device\n");
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(OnRequest, FullOutputTest, ::testing::Values("-h", "--version"),
                         [](const auto& info) {
                             return std::string(info.param) == "-h" ? "Help" : "Version";
                         });

using OptionsTest = ToolTest;

TEST_F(OptionsTest, UnknownLongOptionGetsGetoptDiagnosticThenUsage)
{
    write_file(path("a.swf"), fws("body"));
    run_result result = run({"--bogus", "a.swf", "b.swf"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, swfflip_binary() + ": unrecognized option '--bogus'\n" + usage_text());
    EXPECT_FALSE(file_exists(path("b.swf")));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(OptionsTest, UnknownLetterGetsGetoptDiagnosticThenUsage)
{
    write_file(path("a.swf"), fws("body"));
    run_result result = run({"-x", "a.swf", "b.swf"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    ASSERT_GT(result.err.size(), usage_text().size());
    std::string diagnostic = result.err.substr(0, result.err.size() - usage_text().size());
    EXPECT_EQ(result.err.substr(diagnostic.size()), usage_text());
    EXPECT_NE(diagnostic.find('x'), std::string::npos) << diagnostic;
    EXPECT_EQ(std::count(diagnostic.begin(), diagnostic.end(), '\n'), 1) << diagnostic;
    EXPECT_FALSE(file_exists(path("b.swf")));
}

TEST_F(OptionsTest, PosixlyCorrectTakesEverythingFromTheFirstNameAsNames)
{
    write_file(path("a.swf"), fws("body"));
    run_options posix;
    posix.posixly_correct = true;
    run_result result = run({"a.swf", "b.swf", "-c"}, posix);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, usage_text());
    EXPECT_FALSE(file_exists(path("b.swf")));
}

TEST_F(OptionsTest, ExistingOutputIsRefusedWithoutForce)
{
    std::string movie = fws(text_like(500));
    write_file(path("in.swf"), movie);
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
    EXPECT_TRUE(same_bytes(read_file(path("out.swf")), expected_compressed(movie, 9)));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(OptionsTest, SameNameTwiceWithForceConvertsThroughTheWorkFile)
{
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
    EXPECT_EQ(result.err, "Error while opening: No such file or directory : missing.swf\n");
    EXPECT_TRUE(leftovers().empty());
}

} // namespace
