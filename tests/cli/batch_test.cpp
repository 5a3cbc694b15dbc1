// Many files in one run (-i): which option sets it takes, every file's
// result and lines against a one-file run of the same name, the list of
// names, files named twice, -q, and what ends a run part way: signals,
// limits, standard output gone; descriptors that do not grow with the files.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

const std::string PLAIN = fws(text_like(3000, 3), 12);
// Level 1, so that a recompression at level 9 changes it.
const std::string PACKED = cws(text_like(2500, 4), 11, -1, 1);
const std::string TEXT = "This is plain text, not a movie.\n";

// What a one-file run made of a file: its bytes afterwards and what it said.
struct single_run {
    run_result result;
    std::string bytes; // "(none)" when the name leads to no regular file
};

// A ToolTest that can also run swfflip on one name in a folder of its own,
// as the reference a run of many names must match.
class BatchTest : public ToolTest {
protected:
    // Runs swfflip with options and the one name in the folder "single",
    // where the file is made from bytes first ("(none)": no file, "(folder)":
    // a folder), and returns what the run left and said.
    single_run run_single(const std::vector<std::string>& options, const std::string& name,
                          const std::string& bytes) const
    {
        std::string folder = path("single");
        mkdir(folder.c_str(), 0755);
        std::string file = folder + "/" + name;
        remove_tree(file);
        make_file(file, bytes);
        std::vector<std::string> args = options;
        args.push_back(name);
        run_options in_folder;
        in_folder.cwd = folder;
        single_run single;
        single.result = run(args, in_folder);
        single.bytes = bytes_of(file);
        return single;
    }

    static void make_file(const std::string& file, const std::string& bytes)
    {
        if (bytes == "(folder)")
            mkdir(file.c_str(), 0755);
        else if (bytes != "(none)")
            write_file(file, bytes);
    }

    static std::string bytes_of(const std::string& file)
    {
        struct stat status;
        if (stat(file.c_str(), &status) != 0)
            return "(none)";
        if (S_ISDIR(status.st_mode))
            return "(folder)";
        return read_file(file);
    }
};

struct InPlaceCase {
    const char* label;
    std::vector<std::string> args;        // the names plain.swf and packed.swf follow
    std::vector<std::string> single_args; // the one-file run each name must match
    const char* plain_becomes;            // signature of plain.swf afterwards
    const char* packed_becomes;
    bool quiet = false;
    friend void PrintTo(const InPlaceCase& item, std::ostream* os) { *os << item.label; }
};

class InPlaceOptionsTest
    : public BatchTest,
      public ::testing::WithParamInterface<std::tuple<InPlaceCase, movie_family>> {};

// Each allowed option set converts every name as a one-file run of that
// name with the same options does: same bytes, and with -v the same lines
// after the name; GFX and CFX movies stay in their family.
TEST_P(InPlaceOptionsTest, ConvertsEachNameAsItsOwnRunWould)
{
    const InPlaceCase& item = std::get<0>(GetParam());
    const movie_family family = std::get<1>(GetParam());
    const std::string plain_movie = in_family(family, PLAIN);
    const std::string packed_movie = in_family(family, PACKED);
    single_run plain = run_single(item.single_args, "plain.swf", plain_movie);
    single_run packed = run_single(item.single_args, "packed.swf", packed_movie);
    ASSERT_EQ(plain.result.status, 0) << plain.result.err;
    ASSERT_EQ(packed.result.status, 0) << packed.result.err;

    write_file(path("plain.swf"), plain_movie);
    write_file(path("packed.swf"), packed_movie);
    std::vector<std::string> args = item.args;
    args.insert(args.end(), {"plain.swf", "packed.swf"});
    // Quiet without -v: the same run says nothing.
    run_result quiet = run(args);
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");
    write_file(path("plain.swf"), plain_movie);
    write_file(path("packed.swf"), packed_movie);
    args.insert(args.begin(), "-v");
    run_result result = run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(before_summary(result.err), "");
    EXPECT_EQ(result.out,
              item.quiet ? ""
                         : named("plain.swf", plain.result.out) +
                               named("packed.swf", packed.result.out));
    EXPECT_TRUE(same_bytes(read_file(path("plain.swf")), plain.bytes));
    EXPECT_TRUE(same_bytes(read_file(path("packed.swf")), packed.bytes));
    EXPECT_EQ(plain.bytes.substr(0, 3), in_family(family, item.plain_becomes));
    EXPECT_EQ(packed.bytes.substr(0, 3), in_family(family, item.packed_becomes));
    EXPECT_TRUE(leftovers().empty());
}

const std::vector<InPlaceCase> IN_PLACE_CASES = {
    InPlaceCase{"Flip", {"-i"}, {}, "CWS", "FWS"},
    InPlaceCase{"FlipLongName", {"--in-place"}, {}, "CWS", "FWS"},
    InPlaceCase{"FlipLzma", {"-i", "-z"}, {"-z"}, "ZWS", "FWS"},
    InPlaceCase{"FlipAfterDoubleDash", {"-i", "--"}, {}, "CWS", "FWS"},
    InPlaceCase{"Recompress", {"-i", "-r"}, {"-r"}, "CWS", "CWS"},
    InPlaceCase{"RecompressLevel3Grouped", {"-ri3"}, {"-r3"}, "CWS", "CWS"},
    InPlaceCase{"RecompressLzma", {"-z", "-i", "-r", "-6"}, {"-zr6"}, "ZWS", "ZWS"},
    InPlaceCase{"RecompressUncompressed", {"-i", "-r", "-d"}, {"-rd"}, "FWS", "FWS"},
    InPlaceCase{"RecompressZero", {"-0", "-ir"}, {"-r0"}, "FWS", "FWS"},
    InPlaceCase{"TwoJobs", {"-i", "-T", "2"}, {}, "CWS", "FWS"},
    InPlaceCase{"JobPerProcessor", {"-i", "--jobs=0", "-r"}, {"-r"}, "CWS", "CWS"},
    InPlaceCase{"JobsGrouped", {"-iT3", "-r"}, {"-r"}, "CWS", "CWS"},
    InPlaceCase{"QuietFlip", {"-i", "-q"}, {"-q"}, "CWS", "FWS", true},
    InPlaceCase{"QuietRecompressUncompressed",
                {"--quiet", "-i", "-rd"},
                {"-q", "-rd"},
                "FWS",
                "FWS",
                true}};

// The cases without -z, which a Scaleform movie refuses.
std::vector<InPlaceCase> cases_without_lzma()
{
    std::vector<InPlaceCase> cases;
    for (const InPlaceCase& item : IN_PLACE_CASES) {
        bool lzma = false;
        for (const std::string& arg : item.args)
            lzma = lzma ||
                   (arg.rfind("--", 0) != 0 && arg[0] == '-' && arg.find('z') != std::string::npos);
        if (!lzma)
            cases.push_back(item);
    }
    return cases;
}

std::string
in_place_label(const ::testing::TestParamInfo<std::tuple<InPlaceCase, movie_family>>& info)
{
    return std::get<0>(info.param).label + family_suffix(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Allowed, InPlaceOptionsTest,
                         ::testing::Combine(::testing::ValuesIn(IN_PLACE_CASES),
                                            ::testing::Values(movie_family::flash)),
                         in_place_label);
INSTANTIATE_TEST_SUITE_P(AllowedScaleform, InPlaceOptionsTest,
                         ::testing::Combine(::testing::ValuesIn(cases_without_lzma()),
                                            ::testing::Values(movie_family::scaleform)),
                         in_place_label);

struct RefusedCase {
    const char* label;
    std::vector<std::string> args;
    const char* line; // what is wrong, after the program's name
    friend void PrintTo(const RefusedCase& item, std::ostream* os) { *os << item.label; }
};

class InPlaceRefusedTest : public ToolTest, public ::testing::WithParamInterface<RefusedCase> {};

// A refused line says what is wrong in one line and touches no file, not
// even those in a list of names.
TEST_P(InPlaceRefusedTest, SaysTheMistakeAndTouchesNothing)
{
    write_file(path("plain.swf"), PLAIN);
    write_file(path("packed.swf"), PACKED);
    write_file(path("names"), nul_ended({"plain.swf", "packed.swf"}));
    run_result result = run(GetParam().args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, swfflip_binary() + ": " + GetParam().line + "\nTry '" + swfflip_binary() +
                              " -h' for more information.\n");
    EXPECT_TRUE(same_bytes(read_file(path("plain.swf")), PLAIN));
    EXPECT_TRUE(same_bytes(read_file(path("packed.swf")), PACKED));
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Refused, InPlaceRefusedTest,
    ::testing::Values(
        RefusedCase{"NoName", {"-i"}, "-i needs at least one name"},
        RefusedCase{"NoNameRecompress", {"-i", "-r", "-T", "2"}, "-i needs at least one name"},
        RefusedCase{"RecompressAndCompress",
                    {"-i", "-r", "-c", "plain.swf", "packed.swf"},
                    "-c cannot be used with -i -r"},
        RefusedCase{"LevelWithoutRecompress",
                    {"-i5", "plain.swf"},
                    "-i takes a level only with -c, -r or -b"},
        RefusedCase{"ListAndNames",
                    {"-i", "--files0-from=names", "plain.swf"},
                    "names cannot be given with --files0-from"},
        RefusedCase{"ListWithoutInPlace",
                    {"--files0-from=names"},
                    "--files0-from needs -i, -o, -t or -l"},
        RefusedCase{"ListWithoutInPlaceRecompress",
                    {"-r", "--files0-from", "names"},
                    "--files0-from needs -i, -o, -t or -l"},
        RefusedCase{"ListWithoutInPlaceOneName",
                    {"--files0-from=names", "plain.swf"},
                    "--files0-from needs -i, -o, -t or -l"},
        RefusedCase{"JobsNotANumber",
                    {"-i", "-T", "two", "plain.swf"},
                    "-T needs a whole number, not 'two'"},
        RefusedCase{"JobsNegative",
                    {"-i", "--jobs=-1", "plain.swf"},
                    "--jobs needs a whole number, not '-1'"},
        RefusedCase{
            "JobsEmpty", {"-i", "--jobs=", "plain.swf"}, "--jobs needs a whole number, not ''"},
        RefusedCase{"JobsNotANumberWithoutInPlace",
                    {"-T", "2x", "plain.swf"},
                    "-T needs a whole number, not '2x'"},
        RefusedCase{"JobsWithoutNumber",
                    {"-i", "plain.swf", "-T"},
                    "option requires an argument -- 'T'"},
        RefusedCase{"QuietFlipAfterDoubleDash",
                    {"-q", "--", "plain.swf"},
                    "one name after -- is not flipped; give -r to convert it in place"},
        RefusedCase{"QuietThreeNames",
                    {"-q", "plain.swf", "packed.swf", "x.swf"},
                    "3 names given, at most two; use -i to convert many files"}),
    [](const auto& info) { return info.param.label; });

enum class shown { named_lines, plain_lines, nothing };

struct OneNameCase {
    const char* label;
    std::vector<std::string> args; // plain.swf follows
    shown out;
    friend void PrintTo(const OneNameCase& item, std::ostream* os) { *os << item.label; }
};

class OneNameTest : public BatchTest, public ::testing::WithParamInterface<OneNameCase> {};

// One name with -i is a run of its own, quiet (with -v its lines come
// with the name before them); -T and -q without -i leave a flip a flip.
TEST_P(OneNameTest, IsTheFlipOfThatName)
{
    const OneNameCase& item = GetParam();
    single_run single = run_single({}, "plain.swf", PLAIN);
    write_file(path("plain.swf"), PLAIN);
    std::vector<std::string> args = item.args;
    args.push_back("plain.swf");
    run_result result = run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, item.out == shown::nothing       ? ""
                          : item.out == shown::named_lines ? named("plain.swf", single.result.out)
                                                           : single.result.out);
    EXPECT_TRUE(same_bytes(read_file(path("plain.swf")), single.bytes));
    EXPECT_TRUE(same_bytes(single.bytes, expected_compressed(PLAIN, 9)));
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, OneNameTest,
    ::testing::Values(OneNameCase{"InPlace", {"-i"}, shown::nothing},
                      OneNameCase{"InPlaceVerbose", {"-i", "-v"}, shown::named_lines},
                      OneNameCase{"InPlaceFourJobs", {"-iv", "-T4"}, shown::named_lines},
                      OneNameCase{"JobsWithoutInPlace", {"-T", "3"}, shown::plain_lines},
                      OneNameCase{"LongJobsWithoutInPlace", {"--jobs=0"}, shown::plain_lines},
                      OneNameCase{"QuietWithoutInPlace", {"-q"}, shown::nothing},
                      OneNameCase{"QuietJobsGrouped", {"-qT2"}, shown::nothing},
                      OneNameCase{"QuietInPlace", {"-qi"}, shown::nothing}),
    [](const auto& info) { return info.param.label; });

using QuietTest = ToolTest;

// -q silences a two-name conversion and the notices; errors still show.
TEST_F(QuietTest, TwoNameConversionSaysNothing)
{
    write_file(path("in.swf"), PLAIN);
    run_result result = run({"-q", "-c", "in.swf", "out.swf"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(read_file(path("out.swf")), expected_compressed(PLAIN, 9)));

    result = run({"-q", "-r0", "in.swf", "copy.swf"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(same_bytes(read_file(path("copy.swf")), PLAIN));

    result = run({"--quiet", "-d", "in.swf", "other.swf"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Not a compressed flash file\n");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(QuietTest, ManyNamesShowOnlyTheirErrors)
{
    write_file(path("plain.swf"), PLAIN);
    write_file(path("text.swf"), TEXT);
    run_result result = run({"-i", "-q", "-r", "text.swf", "plain.swf"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "text.swf: Not a flash file.\n1 of 2 files failed\n");
    EXPECT_TRUE(same_bytes(read_file(path("plain.swf")), expected_compressed(PLAIN, 9)));
    EXPECT_TRUE(leftovers().empty());
}

// The mixed folder: every kind of name a run over a real folder meets.
struct mixed_file {
    const char* name;
    std::string bytes; // "(none)": no such name; "(folder)": a folder
};

std::vector<mixed_file> mixed_folder()
{
    return {{"fws.swf", PLAIN},
            {"cws.swf", PACKED},
            {"zws.swf", read_file(fixture_path("movie-lzma.swf"))},
            {"text.swf", TEXT},
            {"empty.swf", ""},
            {"damaged.swf", PACKED.substr(0, 8) + "garbage, not a zlib stream"},
            {"missing.swf", "(none)"},
            {"folder", "(folder)"}};
}

class MixedFolderTest : public BatchTest, public ::testing::WithParamInterface<const char*> {};

// With one job or three, each file ends as a one-file run with -z leaves
// it, its lines come in the order of the names with its name before each,
// and the run ends 1 after counting the failures.
TEST_P(MixedFolderTest, EachFileAsItsOwnRunInNameOrder)
{
    std::vector<std::string> args = {"-i", "-v", "-z", "-T", GetParam()};
    std::string out, err;
    std::map<std::string, std::string> expected;
    for (const mixed_file& file : mixed_folder()) {
        single_run single = run_single({"-z"}, file.name, file.bytes);
        out += named(file.name, single.result.out);
        err += named(file.name, single.result.err);
        expected[file.name] = single.bytes;
        make_file(path(file.name), file.bytes);
        args.push_back(file.name);
    }
    // A folder is skipped among many; alone it is a header error.
    size_t folder_at = err.find("folder: Header error\n");
    ASSERT_NE(folder_at, std::string::npos) << err;
    err.replace(folder_at, std::string("folder: Header error\n").size(),
                "folder: Is a directory, skipped\n");
    run_result result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, out);
    std::string summary;
    EXPECT_EQ(before_summary(result.err, &summary), err + "4 of 8 files failed\n");
    EXPECT_EQ(summary.substr(0, summary.find(';')),
              "swfflip: 8 files: 3 converted, 1 skipped, 4 failed");
    for (const auto& [name, bytes] : expected)
        EXPECT_TRUE(same_bytes(bytes_of(path(name)), bytes)) << name;
    EXPECT_TRUE(leftovers().empty());

    // What those one-file runs did, spelled out.
    EXPECT_EQ(expected["fws.swf"].substr(0, 4), "ZWS\x0c");
    EXPECT_TRUE(same_bytes(expected["cws.swf"], fws(text_like(2500, 4), 11)));
    EXPECT_EQ(expected["zws.swf"].substr(0, 3), "FWS");
    for (const mixed_file& file : mixed_folder())
        if (std::set<std::string>{"fws.swf", "cws.swf", "zws.swf"}.count(file.name) == 0) {
            EXPECT_TRUE(same_bytes(expected[file.name], file.bytes)) << file.name;
        }
    std::string zws = read_file(fixture_path("movie-lzma.swf"));
    EXPECT_EQ(out, named("fws.swf", compress_report(PLAIN, expected["fws.swf"])) +
                       named("cws.swf", decompress_report(PACKED)) +
                       named("zws.swf", "Compressed size: " + std::to_string(zws.size() - 4) +
                                            " Uncompressed size: 9995\n") +
                       named("damaged.swf", "Compressed size: 30 Uncompressed size: 2504\n"));
    EXPECT_EQ(err, "text.swf: Not a flash file.\n"
                   "empty.swf: Header error\n"
                   "damaged.swf: Error while decompressing: -3 : incorrect header check\n"
                   "missing.swf: Error while opening: No such file or directory : missing.swf\n"
                   "folder: Is a directory, skipped\n");
}

INSTANTIATE_TEST_SUITE_P(Jobs, MixedFolderTest, ::testing::Values("1", "3"),
                         [](const auto& info) { return std::string("T") + info.param; });

class ListTest : public ToolTest, public ::testing::WithParamInterface<bool> {};

// Names read from a file or from standard input, NUL-ended, may hold
// spaces, newlines and a leading dash; the last one may lack its NUL. An
// empty name is reported with its place in the list, as du does, and fails.
TEST_P(ListTest, TakesEveryNameOfTheList)
{
    bool from_stdin = GetParam();
    const std::vector<std::string> names = {"with space.swf", "new\nline.swf", "-dash.swf", "",
                                            "last.swf"};
    for (const std::string& name : names)
        if (!name.empty())
            write_file(path(name), PLAIN);
    std::string list = nul_ended(names);
    list.pop_back(); // the last name without its NUL
    write_file(path("names.lst"), list);
    run_options options;
    if (from_stdin)
        options.stdin_file = path("names.lst");
    std::string list_name = from_stdin ? "-" : "names.lst";
    run_result result =
        run({"-i", "-v", "-r", "-T", "2", "--files0-from=" + list_name}, options);
    EXPECT_EQ(result.status, 1);
    // A name that would break a line is written quoted, as ls quotes it.
    std::string out;
    for (const std::string& name : names)
        if (!name.empty())
            out += named(name == "new\nline.swf" ? "'new'$'\\n''line.swf'" : name,
                         compress_report(PLAIN, expected_compressed(PLAIN, 9)));
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(before_summary(result.err), list_name + ":4: invalid zero-length file name\n1 of 5 files failed\n");
    for (const std::string& name : names)
        if (!name.empty()) {
            EXPECT_TRUE(same_bytes(read_file(path(name)), expected_compressed(PLAIN, 9))) << name;
        }
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Sources, ListTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "StandardInput" : "File"; });

using ListFailureTest = ToolTest;

TEST_F(ListFailureTest, UnreadableListStopsBeforeAnyFile)
{
    run_result result = run({"-i", "--files0-from=absent.lst"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error while opening: No such file or directory : absent.lst\n");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ListFailureTest, FolderAsListIsAReadErrorAfterNoName)
{
    mkdir(path("list.d").c_str(), 0755);
    run_result result = run({"-i", "--files0-from=list.d"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Read error: Is a directory : list.d\n");
}

TEST_F(ListFailureTest, EmptyListIsNothingToDo)
{
    write_file(path("names.lst"), "");
    run_result result = run({"-i", "--files0-from=names.lst"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

class SameFileTest : public ToolTest, public ::testing::WithParamInterface<const char*> {};

// A file is converted once, under the first name that leads to it: the
// same name again and another path to it are skipped (a hard link is a
// name of its own: see the tests of linked files). Skipping is no
// failure. A symbolic link
// is no name of the file to convert in place: it fails on its own, and the
// file it leads to is neither converted through it nor skipped for it.
TEST_P(SameFileTest, ConvertsEachFileOnce)
{
    write_file(path("a.swf"), PLAIN);
    write_file(path("b.swf"), PACKED);
    ASSERT_EQ(symlink("a.swf", path("soft.swf").c_str()), 0);
    run_result result = run({"-i", "-T", GetParam(), "a.swf", "b.swf", "a.swf", "./a.swf",
                             "soft.swf", "b.swf"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "a.swf: same file as a.swf, skipped\n"
                          "./a.swf: same file as a.swf, skipped\n"
                          "soft.swf: Not a regular file: soft.swf\n"
                          "b.swf: same file as b.swf, skipped\n"
                          "1 of 6 files failed\n");
    EXPECT_TRUE(same_bytes(read_file(path("a.swf")), expected_compressed(PLAIN, 9)));
    EXPECT_TRUE(same_bytes(read_file(path("b.swf")), fws(text_like(2500, 4), 11)));
    struct stat link_status;
    ASSERT_EQ(lstat(path("soft.swf").c_str(), &link_status), 0);
    EXPECT_TRUE(S_ISLNK(link_status.st_mode));
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Jobs, SameFileTest, ::testing::Values("1", "3"),
                         [](const auto& info) { return std::string("T") + info.param; });

// One process runs every file of -i, -t and -l on worker threads: what
// ends one ends the run, always with every work file removed.
using ChildTest = ToolTest;

// Whether the folder holds the given names and nothing else (but the test's
// own TMPDIR and captures): no work file of the run was left beside them.
::testing::AssertionResult holds_only(const std::string& folder,
                                      const std::vector<std::string>& names)
{
    std::set<std::string> expected(names.begin(), names.end());
    for (const std::string& entry : list_folder(folder))
        if (expected.count(entry) == 0 && entry[0] != '.' && entry != "tmp")
            return ::testing::AssertionFailure() << "left in " << folder << ": " << entry;
    return ::testing::AssertionSuccess();
}

// A signal that lands in one worker (the one that opens a.swf) ends the
// whole run by that signal, as it ended a one-file run: no work file is
// left and every file is as it was or completely converted.
TEST_F(ChildTest, SignalInOneWorkerEndsTheRun)
{
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
        names.push_back((i == 6 ? std::string("a") : "m" + std::to_string(i)) + ".swf");
        write_file(path(names.back()), PLAIN);
    }
    run_options options;
    options.strace = {"-f", "-P", "a.swf", "-e", "trace=openat",
                      "-e", "inject=openat:signal=SIGUSR1"};
    std::vector<std::string> args = {"-i", "-T", "4"};
    args.insert(args.end(), names.begin(), names.end());
    run_result result = run(args, options);
    EXPECT_EQ(result.status, 128 + SIGUSR1) << result.err;
    EXPECT_EQ(result.err.find("ended by signal"), std::string::npos) << result.err;
    EXPECT_TRUE(same_bytes(read_file(path("a.swf")), PLAIN));
    for (const std::string& name : names) {
        std::string bytes = read_file(path(name));
        EXPECT_TRUE(bytes == PLAIN || bytes == expected_compressed(PLAIN, 9)) << name;
    }
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(holds_only(scratch_, names));
}

// A write past ulimit -f in one file's conversion ends the run with the
// status it gives a one-file run, 128+SIGXFSZ, and no work file left.
TEST_F(ChildTest, WritePastFileSizeLimitEndsTheRun)
{
    std::string big_body = text_like(200000, 5);
    std::string big = cws(big_body, 10);
    write_file(path("a.swf"), PLAIN);
    write_file(path("big.swf"), big);
    write_file(path("c.swf"), PLAIN);
    run_options options;
    options.file_size_limit = 100000;
    run_result single = run({"big.swf"}, options);
    EXPECT_EQ(single.status, 128 + SIGXFSZ);
    EXPECT_TRUE(same_bytes(read_file(path("big.swf")), big));
    run_result result = run({"-i", "-T", "2", "a.swf", "big.swf", "c.swf"}, options);
    EXPECT_EQ(result.status, 128 + SIGXFSZ) << result.err;
    EXPECT_TRUE(same_bytes(read_file(path("big.swf")), big));
    for (const char* name : {"a.swf", "c.swf"}) {
        std::string bytes = read_file(path(name));
        EXPECT_TRUE(bytes == PLAIN || bytes == expected_compressed(PLAIN, 9)) << name;
    }
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(holds_only(scratch_, {"a.swf", "big.swf", "c.swf"}));
}

// A standard output nobody reads any more ends a run that writes there
// (-v) as it ends a one-file run: by SIGPIPE, no work file left, every file
// old or complete. A quiet run writes nothing there, and goes to its end.
TEST_F(ChildTest, ClosedStandardOutputStopsTheRun)
{
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        names.push_back("m" + std::to_string(i) + ".swf");
        write_file(path(names.back()), PLAIN);
    }
    run_options options;
    options.stdout_closed_pipe = true;
    std::vector<std::string> args = {"-i", "-T", "4"};
    args.insert(args.end(), names.begin(), names.end());
    run_result quiet = run(args, options);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    for (const std::string& name : names)
        EXPECT_TRUE(same_bytes(read_file(path(name)), expected_compressed(PLAIN, 9))) << name;
    for (const std::string& name : names)
        write_file(path(name), PLAIN);
    args.insert(args.begin() + 1, "-v");
    run_result result = run(args, options);
    EXPECT_EQ(result.status, 128 + SIGPIPE);
    EXPECT_EQ(result.err, "");
    for (const std::string& name : names) {
        std::string bytes = read_file(path(name));
        EXPECT_TRUE(bytes == PLAIN || bytes == expected_compressed(PLAIN, 9)) << name;
    }
    // Stopped part way: not every file was taken.
    EXPECT_TRUE(same_bytes(read_file(path(names.back())), PLAIN));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(holds_only(scratch_, names));
}

// Writing into a full device does not stop the conversions, as it does not
// stop a one-file run.
TEST_F(ChildTest, FullStandardOutputDoesNotStopTheRun)
{
    for (const char* name : {"a.swf", "b.swf"})
        write_file(path(name), PLAIN);
    run_options options;
    options.stdout_file = "/dev/full";
    run_result result = run({"-i", "-T", "2", "a.swf", "b.swf"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(read_file(path("a.swf")), expected_compressed(PLAIN, 9)));
    EXPECT_TRUE(same_bytes(read_file(path("b.swf")), expected_compressed(PLAIN, 9)));
}

// A signal ignored by whoever started the run stays ignored, in every
// thread: SIGHUP raised in a worker at its second fsync is not acted on.
TEST_F(ChildTest, SignalIgnoredAtStartIsNotActedOn)
{
    for (const char* name : {"a.swf", "b.swf", "c.swf"})
        write_file(path(name), PLAIN);
    run_options options;
    options.ignored_signals = {SIGHUP};
    options.strace = {"-f", "-e", "trace=fsync", "-e", "inject=fsync:signal=SIGHUP:when=2"};
    run_result result = run({"-i", "-T", "2", "a.swf", "b.swf", "c.swf"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    for (const char* name : {"a.swf", "b.swf", "c.swf"})
        EXPECT_TRUE(same_bytes(read_file(path(name)), expected_compressed(PLAIN, 9))) << name;
    EXPECT_TRUE(leftovers().empty());
}

// A list fed slowly through a pipe (find still walking a tree) does not hold
// up a stop signal: while the run waits for names, SIGTERM ends it.
TEST_F(ChildTest, StopSignalWhileWaitingForNames)
{
    write_file(path("a.swf"), PLAIN);
    std::string fifo = path("names.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    run_options options;
    options.stdin_file = fifo;
    pid_t pid = start({"-i", "-v", "--files0-from=-"}, options);
    // Opening blocks until the run has opened its end.
    int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "a.swf\0", 6), 6);
    // Once the first file is converted and its lines are out, the run can
    // only wait for the next name, which never comes while the pipe is open.
    std::string said = named("a.swf", compress_report(PLAIN, expected_compressed(PLAIN, 9)));
    std::string out = capture_path(pid, "out");
    while (read_file(path("a.swf")) != expected_compressed(PLAIN, 9) || !file_exists(out) ||
           read_file(out) != said)
        usleep(10000);
    kill(pid, SIGTERM);
    run_result result = wait_for(pid);
    close(writer);
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_EQ(result.out, said);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(leftovers().empty());
}

// A list that never ends (every name empty) still stops on SIGTERM, in -i
// and in -t: the run is ended as soon as it has said something.
class EndlessListTest : public ToolTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(EndlessListTest, StopsOnSigterm)
{
    pid_t pid = start({GetParam(), "-T", "4", "--files0-from=/dev/zero"});
    // It has begun taking names once it has said its first line about one.
    std::string err = capture_path(pid, "err");
    while (!file_exists(err) || read_file(err).find('\n') == std::string::npos)
        usleep(10000);
    kill(pid, SIGTERM);
    run_result result = wait_for(pid);
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_EQ(result.err.substr(0, 47), "/dev/zero:1: invalid zero-length file name\n/dev");
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, EndlessListTest, ::testing::Values("-i", "-t"),
                         [](const auto& info) { return std::string(info.param + 1); });

constexpr int MANY_FILES = 1000;

// The input of file i: uncompressed and compressed ones, 1 to 4 KiB.
std::string stop_input(int i)
{
    std::string body = text_like(1000 + size_t(i % 7) * 450, unsigned(i % 11));
    return i % 3 == 0 ? cws(body, 10, -1, 1) : fws(body, 10);
}

std::string stop_result(int i)
{
    std::string body = text_like(1000 + size_t(i % 7) * 450, unsigned(i % 11));
    return expected_compressed(fws(body, 10), 9);
}

// Writes the MANY_FILES inputs into folder and returns their names.
std::vector<std::string> make_many(const std::string& folder)
{
    std::vector<std::string> names;
    for (int i = 0; i < MANY_FILES; ++i) {
        names.push_back("m" + std::to_string(i) + ".swf");
        write_file(folder + "/" + names.back(), stop_input(i));
    }
    return names;
}

// Where the signal comes: the n-th call of a system call, in the thread
// that makes it; with every thread traced, fsync is a worker's (a work file
// or a folder put on disk), without, write is the driver's line.
struct StopCase {
    const char* label;
    int sig;
    const char* jobs;
    bool all_threads;
    const char* call;
    int when;
    friend void PrintTo(const StopCase& item, std::ostream* os) { *os << item.label; }
};

class StopTest : public ToolTest, public ::testing::WithParamInterface<StopCase> {};

// A stop signal at a fixed point of a run over a thousand files: no work
// file is left, in TMPDIR or beside the files, each file is as it was or
// completely converted, and the same -i -r run again finishes the job.
TEST_P(StopTest, LeavesEveryFileWholeAndARunAgainFinishes)
{
    const StopCase& item = GetParam();
    std::vector<std::string> names = make_many(scratch_);
    write_file(path("names.lst"), nul_ended(names));
    std::vector<std::string> args = {"-i", "-r", "-T", item.jobs, "--files0-from=names.lst"};
    run_options options;
    std::string call = item.call;
    if (item.all_threads)
        options.strace = {"-f"};
    options.strace.insert(options.strace.end(),
                          {"-e", "trace=" + call, "-e",
                           "inject=" + call + ":signal=" + std::to_string(item.sig) +
                               ":when=" + std::to_string(item.when)});
    // With -v, so that each file's lines are writes to stop at.
    std::vector<std::string> verbose_args = args;
    verbose_args.insert(verbose_args.begin() + 1, "-v");
    run_result stopped = run(verbose_args, options);
    EXPECT_EQ(stopped.status, 128 + item.sig) << stopped.err;
    EXPECT_TRUE(leftovers().empty());
    names.push_back("names.lst");
    EXPECT_TRUE(holds_only(scratch_, names));
    names.pop_back();
    int converted = 0;
    for (int i = 0; i < MANY_FILES; ++i) {
        std::string bytes = read_file(path(names[size_t(i)]));
        bool done = bytes == stop_result(i);
        converted += done;
        EXPECT_TRUE(done || bytes == stop_input(i)) << names[size_t(i)];
    }
    // Stopped part way: not every file was started.
    EXPECT_LT(converted, MANY_FILES);

    run_result again = run(args);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    for (int i = 0; i < MANY_FILES; ++i)
        EXPECT_TRUE(same_bytes(read_file(path(names[size_t(i)])), stop_result(i)))
            << names[size_t(i)];
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Points, StopTest,
    ::testing::Values(StopCase{"TermAtFsync200", SIGTERM, "4", true, "fsync", 200},
                      StopCase{"IntAtFsync200", SIGINT, "4", true, "fsync", 200},
                      StopCase{"TermAtFirstFsync", SIGTERM, "4", true, "fsync", 1},
                      StopCase{"OneJobIntAtFsync301", SIGINT, "1", true, "fsync", 301},
                      StopCase{"TermAtLine40", SIGTERM, "4", false, "write", 40},
                      StopCase{"OneJobIntAtLine120", SIGINT, "1", false, "write", 120}),
    [](const auto& info) { return info.param.label; });

// -t and -l read many movies on several threads and say what one thread
// says, in the same order, and end.
class ReadingManyTest : public ToolTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ReadingManyTest, SaysWhatOneThreadSays)
{
    std::vector<std::string> names;
    const char* sources[] = {"movie-compressed.swf", "movie-uncompressed.swf", "movie-lzma.swf",
                             "length-too-long.swf"};
    for (int i = 0; i < 300; ++i) {
        names.push_back("m" + std::to_string(i) + ".swf");
        write_file(path(names.back()), read_file(fixture_path(sources[i % 4])));
    }
    write_file(path("names.lst"), nul_ended(names));
    run_result one = run({GetParam(), "-T", "1", "--files0-from=names.lst"});
    EXPECT_EQ(one.status, 2) << one.err.substr(0, 500);
    for (const char* jobs : {"2", "4"}) {
        run_result many = run({GetParam(), "-T", jobs, "--files0-from=names.lst"});
        EXPECT_EQ(many.status, one.status) << jobs;
        EXPECT_EQ(many.out, one.out) << jobs;
        EXPECT_EQ(many.err, one.err) << jobs;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadingManyTest, ::testing::Values("-t", "-l"),
                         [](const auto& info) { return std::string(info.param + 1); });

// Descriptors do not grow with the number of files: five thousand files at
// -T 4 convert in a process that may hold 64.
TEST_F(ChildTest, ManyFilesUnderASmallDescriptorLimit)
{
    std::string body = text_like(600, 9);
    std::vector<std::string> names;
    for (int i = 0; i < 5000; ++i) {
        names.push_back("m" + std::to_string(i) + ".swf");
        write_file(path(names.back()), fws(body, 10));
    }
    write_file(path("names.lst"), nul_ended(names));
    run_options options;
    options.open_files_limit = 64;
    run_result result = run({"-i", "-q", "-T", "4", "--files0-from=names.lst"}, options);
    EXPECT_EQ(result.status, 0) << result.err.substr(0, 2000);
    EXPECT_EQ(result.err, "");
    std::string expected = expected_compressed(fws(body, 10), 9);
    int converted = 0;
    for (const std::string& name : names)
        converted += read_file(path(name)) == expected;
    EXPECT_EQ(converted, 5000);
    EXPECT_TRUE(leftovers().empty());
}

// A recompression's uncompressed form goes to a scratch file each worker
// keeps from file to file: a run of -i -r over compressed movies creates
// one work file per movie and at most one scratch file per worker, not two
// files per movie, and a movie that fails on the way (its stream cut short)
// spoils nothing for the next. No file is left at the end.
class ScratchTest : public ToolTest, public ::testing::WithParamInterface<int> {};

TEST_P(ScratchTest, OneScratchFilePerWorker)
{
    const int workers = GetParam();
    const int movies = 24;
    std::vector<std::string> names;
    std::vector<std::string> bodies;
    for (int i = 0; i < movies; ++i) {
        names.push_back("m" + std::to_string(i) + ".swf");
        bodies.push_back(text_like(2000 + size_t(i) * 300, unsigned(i)));
        std::string movie = cws(bodies.back(), 10, -1, 1);
        if (i == 7)
            movie.resize(movie.size() / 2);
        write_file(path(names.back()), movie);
    }
    std::string broken = read_file(path(names[7]));
    write_file(path("names.lst"), nul_ended(names));
    run_options options;
    options.strace = {"-f", "-o", path("trace"), "-e", "trace=openat"};
    run_result result =
        run({"-i", "-r", "-q", "-T", std::to_string(workers), "--files0-from=names.lst"}, options);
    std::string trace = read_file(path("trace"));
    std::remove(path("trace").c_str());
    EXPECT_EQ(result.status, 1);
    int created = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);)
        created += line.find("O_CREAT") != std::string::npos;
    // One result for each movie but the broken one, whose work file is
    // made before its stream is found cut, and the scratch files.
    EXPECT_GE(created, movies);
    EXPECT_LE(created, movies + workers) << trace;
    for (int i = 0; i < movies; ++i) {
        std::string now = read_file(path(names[size_t(i)]));
        if (i == 7)
            EXPECT_EQ(now, broken);
        else
            EXPECT_TRUE(same_bytes(now, expected_compressed(fws(bodies[size_t(i)], 10), 9)))
                << names[size_t(i)];
    }
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Workers, ScratchTest, ::testing::Values(1, 2),
                         [](const auto& info) { return "T" + std::to_string(info.param); });

// A temporary folder whose path is longer than any fixed buffer the tool
// once had (260 bytes) is used like any other, by -i and by a one-file run.
TEST_F(ChildTest, LongTemporaryFolderPath)
{
    std::string deep = path("t");
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    while (deep.size() < 320) {
        deep += "/" + std::string(50, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    write_file(path("a.swf"), PLAIN);
    write_file(path("b.swf"), PLAIN);
    run_options options;
    options.tmpdir = deep;
    run_result single = run({"a.swf"}, options);
    EXPECT_EQ(single.status, 0) << single.err;
    EXPECT_EQ(single.err, "");
    run_result many = run({"-i", "-T", "2", "a.swf", "b.swf"}, options);
    EXPECT_EQ(many.status, 0) << many.err;
    EXPECT_EQ(many.err, "");
    EXPECT_TRUE(same_bytes(read_file(path("a.swf")), PLAIN)) << "flipped twice";
    EXPECT_TRUE(same_bytes(read_file(path("b.swf")), expected_compressed(PLAIN, 9)));
    EXPECT_TRUE(list_folder(deep).empty());
}

} // namespace
