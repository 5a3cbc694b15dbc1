// The work file: the plain copy, the final move and the temporary folder.
#include <sys/stat.h>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

class CopyTest : public ToolTest, public ::testing::WithParamInterface<size_t> {};

// Asking for the uncompressed form of an uncompressed file under a second
// name copies it through the work file byte for byte.
TEST_P(CopyTest, CopiesEveryByte)
{
    size_t size = GetParam();
    std::string plain = fws(random_bytes(size - 8, unsigned(size)));
    write_file(path("in.swf"), plain);
    run_result result = run({"-r", "-d", "in.swf", "out.swf"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Not a compressed flash file\ncopy in.swf to out.swf\n");
    EXPECT_TRUE(same_bytes(read_file(path("out.swf")), plain));
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, CopyTest,
                         ::testing::Values(8, 100, 4095, 4096, 4097, 8192, 3 * 4096 + 1, 65536 * 3),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param); });

struct CopyFailureCase {
    const char* label;
    std::string input;
    long long limit;
    friend void PrintTo(const CopyFailureCase& item, std::ostream* os) { *os << item.label; }
};

class CopyFailureTest : public ToolTest, public ::testing::WithParamInterface<CopyFailureCase> {};

// A copy that cannot be written in full, whether a block write or only the
// final flush fails, names the work file and leaves the output as it was.
TEST_P(CopyFailureTest, ReportsTheWorkFileAndKeepsTheOutput)
{
    write_file(path("in.swf"), GetParam().input);
    write_file(path("out.swf"), "previous");
    run_options limited;
    limited.file_size_limit = GetParam().limit;
    limited.ignore_sigxfsz = true;
    run_result result = run({"-rdf", "in.swf", "out.swf"}, limited);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("Write error: File too large : " + tmpdir_ + "/swf", 0), 0u)
        << result.err;
    EXPECT_TRUE(same_bytes(read_file(path("out.swf")), "previous"));
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Limits, CopyFailureTest,
    ::testing::Values(CopyFailureCase{"BlockWrite", fws(random_bytes(500000)), 10000},
                      CopyFailureCase{"FinalFlush", fws(text_like(2000)), 100}),
    [](const auto& info) { return info.param.label; });

using WorkFileTest = ToolTest;

// The move never copies, so an output on another filesystem than TMPDIR
// is refused with the names of both ends, and nothing changes.
TEST_F(WorkFileTest, MoveAcrossFilesystemsFailsCleanly)
{
    std::string other_tmp = make_scratch_folder("/dev/shm");
    chmod(other_tmp.c_str(), 0777);
    std::string local = make_scratch_folder(SWFFLIP_BUILD_DIR);
    struct stat a, b;
    stat(other_tmp.c_str(), &a);
    stat(local.c_str(), &b);
    if (a.st_dev == b.st_dev) {
        remove_tree(other_tmp);
        remove_tree(local);
        GTEST_SKIP() << "/dev/shm and the build folder are one filesystem here";
    }
    std::string movie = cws(text_like(20000));
    write_file(local + "/m.swf", movie);
    run_options options;
    options.tmpdir = other_tmp;
    options.cwd = local;
    run_result result = run({"m.swf"}, options);
    std::vector<std::string> left_tmp = list_folder(other_tmp);
    std::vector<std::string> left_local = list_folder(local);
    std::string kept = read_file(local + "/m.swf");
    remove_tree(other_tmp);
    remove_tree(local);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, decompress_report(movie));
    std::string prefix = "Can't rename file name: Invalid cross-device link\n" + other_tmp + "/swf";
    ASSERT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
    EXPECT_EQ(result.err.substr(result.err.size() - 7), "\nm.swf\n");
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 3);
    EXPECT_EQ(kept, movie);
    EXPECT_TRUE(left_tmp.empty());
    EXPECT_EQ(left_local, std::vector<std::string>{"m.swf"});
}

TEST_F(WorkFileTest, WorkFileIsMadeInTmpdirWithTheSwfPrefix)
{
    // The failing move names the work file, which shows where it was made.
    std::string movie = fws(text_like(100));
    write_file(path("in.swf"), movie);
    run_result result = run({"-c", "in.swf", "no-such-folder/out.swf"});
    EXPECT_EQ(result.status, 1);
    std::string first_lines =
        "Can't rename file name: No such file or directory\n" + tmpdir_ + "/swf";
    EXPECT_EQ(result.err.rfind(first_lines, 0), 0u) << result.err;
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(WorkFileTest, TmpdirThatDoesNotExistStopsTheRun)
{
    write_file(path("in.swf"), fws("body"));
    run_options options;
    options.tmpdir = path("missing");
    run_result result = run({"in.swf"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Can't create temp file: No such file or directory\n");
    EXPECT_TRUE(same_bytes(read_file(path("in.swf")), fws("body")));
}

TEST_F(WorkFileTest, TmpdirTooLongForThePathBufferStopsTheRun)
{
    write_file(path("in.swf"), fws("body"));
    run_options options;
    options.tmpdir = "/" + std::string(300, 'x');
    run_result result = run({"in.swf"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Can't get temp path: File name too long\n");
}

TEST_F(WorkFileTest, EmptyTmpdirMeansTheSystemFolder)
{
    // An empty TMPDIR is no folder: the run goes to /tmp and cleans up there.
    write_file(path("in.swf"), fws("body"));
    run_options options;
    options.env["TMPDIR"] = "";
    options.tmpdir = "";
    run_result result = run({"-c", "in.swf", "out.swf"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(same_bytes(read_file(path("out.swf")), expected_compressed(fws("body"), 9)));
}

TEST_F(WorkFileTest, UnwritableTmpdirStopsTheRun)
{
    write_file(path("in.swf"), fws("body"));
    chmod(tmpdir_.c_str(), 0755);
    run_options nobody;
    nobody.unprivileged = true;
    run_result result = run({"-c", "in.swf", "out.swf"}, nobody);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Can't create temp file: Permission denied\n");
    EXPECT_FALSE(file_exists(path("out.swf")));
}

} // namespace
