// The work file: the plain copy, the final move and the temporary folder.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// Runs with TMPDIR on /dev/shm (a tmpfs) and the movies in a folder on the
// build folder's filesystem, so every final rename crosses filesystems.
class CrossDeviceTest : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        other_tmp_ = make_scratch_folder("/dev/shm");
        chmod(other_tmp_.c_str(), 01777);
        local_ = make_scratch_folder(SWFFLIP_BUILD_DIR);
        struct stat a, b;
        stat(other_tmp_.c_str(), &a);
        stat(local_.c_str(), &b);
        if (a.st_dev == b.st_dev)
            GTEST_SKIP() << "/dev/shm and the build folder are one filesystem here";
    }
    void TearDown() override
    {
        remove_tree(other_tmp_);
        remove_tree(local_);
        ToolTest::TearDown();
    }
    run_options across(run_options options = {}) const
    {
        options.tmpdir = other_tmp_;
        options.cwd = local_;
        return options;
    }
    // The names in the movies' folder that are not movies: a copy left behind.
    std::vector<std::string> stray_copies() const
    {
        std::vector<std::string> stray;
        for (const std::string& name : list_folder(local_))
            if (name.rfind("swf", 0) == 0)
                stray.push_back(name);
        return stray;
    }
    std::string local(const std::string& name) const { return local_ + "/" + name; }

    std::string other_tmp_;
    std::string local_;
};

mode_t mode_of(const std::string& path)
{
    struct stat status = {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// With /tmp a tmpfs, the default temporary folder is on another filesystem
// than the user's movies: the move copies the result beside the output and
// renames it there, with the owner, group and mode a same-folder move gives.
TEST_F(CrossDeviceTest, InPlaceFlipKeepsBytesModeAndOwner)
{
    std::string body = text_like(200000);
    write_file(local("m.swf"), cws(body));
    chmod(local("m.swf").c_str(), 0640);
    ASSERT_EQ(chown(local("m.swf").c_str(), 65534, 65534), 0);
    run_result result = run({"m.swf"}, across());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(read_file(local("m.swf")), fws(body)));
    EXPECT_EQ(mode_of(local("m.swf")), 0640u);
    struct stat status;
    stat(local("m.swf").c_str(), &status);
    EXPECT_EQ(status.st_uid, 65534u);
    EXPECT_EQ(status.st_gid, 65534u);
    EXPECT_TRUE(list_folder(other_tmp_).empty());
    EXPECT_TRUE(stray_copies().empty());
}

TEST_F(CrossDeviceTest, RecompressionAndNewOutputsMoveToo)
{
    std::string body = random_bytes(100000, 3);
    write_file(local("packed.swf"), cws(body, 10, -1, 1));
    chmod(local("packed.swf").c_str(), 0600);
    ASSERT_EQ(run({"-r", "packed.swf"}, across()).status, 0);
    EXPECT_TRUE(same_bytes(read_file(local("packed.swf")), expected_compressed(fws(body), 9)));
    ASSERT_EQ(run({"-d", "packed.swf", "plain.swf"}, across()).status, 0);
    EXPECT_TRUE(same_bytes(read_file(local("plain.swf")), fws(body)));
    EXPECT_EQ(mode_of(local("plain.swf")), 0600u);
    EXPECT_TRUE(list_folder(other_tmp_).empty());
    EXPECT_TRUE(stray_copies().empty());
}

// A fallback that cannot finish keeps the three-line message of a failed
// move, and leaves the output and both folders as they were.
TEST_F(CrossDeviceTest, CopyThatCannotBeMadeFailsCleanly)
{
    std::string movie = cws(text_like(20000));
    write_file(local("m.swf"), movie);
    ASSERT_EQ(chown(local("m.swf").c_str(), 65534, 65534), 0);
    chmod(local_.c_str(), 0755); // nobody may write m.swf but not create beside it
    run_options nobody = across();
    nobody.unprivileged = true;
    run_result result = run({"m.swf"}, nobody);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, decompress_report(movie));
    std::string prefix = "Can't rename file name: Permission denied\n" + other_tmp_ + "/swf";
    ASSERT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
    EXPECT_EQ(result.err.substr(result.err.size() - 7), "\nm.swf\n");
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 3);
    EXPECT_TRUE(same_bytes(read_file(local("m.swf")), movie));
    EXPECT_TRUE(list_folder(other_tmp_).empty());
    EXPECT_TRUE(stray_copies().empty());
}

TEST_F(CrossDeviceTest, FullOutputFilesystemDuringTheCopyKeepsTheInput)
{
    std::string small = local("small");
    mkdir(small.c_str(), 0755);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=600k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    std::string movie = fws(random_bytes(400000, 8));
    write_file(small + "/m.swf", movie);
    run_options options = across();
    options.tmpdir = tmpdir_; // on the build folder's side; the copy goes to the tmpfs
    options.cwd = small;
    run_result result = run({"m.swf"}, options);
    std::string kept = read_file(small + "/m.swf");
    std::vector<std::string> left = list_folder(small);
    umount(small.c_str());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("Can't rename file name: No space left on device\n", 0), 0u)
        << result.err;
    EXPECT_TRUE(same_bytes(kept, movie));
    EXPECT_EQ(left, std::vector<std::string>{"m.swf"});
    EXPECT_TRUE(leftovers().empty());
}

struct SwapCase {
    const char* label;
    const char* swapped; // the name prefix the neighbour swaps for a link
    friend void PrintTo(const SwapCase& item, std::ostream* os) { *os << item.label; }
};

class CrossDeviceSwapTest : public CrossDeviceTest,
                            public ::testing::WithParamInterface<SwapCase> {};

// In a folder others may write to, the copy's name is swapped for a link to
// a root-only file just before its rename, or the output's name right after
// it: the run fails and writes, moves and changes nothing through the link.
TEST_P(CrossDeviceSwapTest, SwappedNameFailsTheMove)
{
    std::string movie = cws(text_like(20000));
    write_file(local("m.swf"), movie);
    write_file(local("precious"), "root only");
    chmod(local("precious").c_str(), 0600);
    run_options options = with_swap_shim(across());
    options.env["SWAP_SHIM_FOLDER"] = local(GetParam().swapped);
    options.env["SWAP_SHIM_TARGET"] = local("precious");
    run_result result = run({"m.swf"}, options);
    EXPECT_EQ(result.status, 1);
    // Which refusal depends on the moment the name was swapped: before the
    // input was opened, before the result was moved, or during the move.
    EXPECT_TRUE(result.err.rfind("Can't rename file name: File exists\n", 0) == 0 ||
                result.err == "File changed during the run: m.swf\n" ||
                result.err == "Not a regular file: m.swf\n")
        << result.err;
    EXPECT_EQ(read_file(local("precious")), "root only");
    struct stat status;
    lstat(local("precious").c_str(), &status);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_TRUE(list_folder(other_tmp_).empty());
}

INSTANTIATE_TEST_SUITE_P(Neighbour, CrossDeviceSwapTest,
                         ::testing::Values(SwapCase{"CopyBeforeItsRename", "swf"},
                                           SwapCase{"OutputAfterTheRename", "m.swf"}),
                         [](const auto& info) { return info.param.label; });

// A signal while the copy exists removes it as well as the work file.
TEST_F(CrossDeviceTest, SignalDuringTheCopyRemovesIt)
{
    write_file(local("in.swf"), cws(text_like(50000)));
    run_options options = across();
    // The copy's fsync is the run's first: a new output needs no other.
    options.strace = {"-e", "trace=fsync", "-e", "inject=fsync:signal=SIGTERM"};
    run_result result = run({"-d", "in.swf", "out.swf"}, options);
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_FALSE(file_exists(local("out.swf")));
    EXPECT_TRUE(stray_copies().empty());
    EXPECT_TRUE(list_folder(other_tmp_).empty());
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

// A temporary folder of any length will do: the work file is named
// relative to it, never by a path that must fit a fixed buffer.
TEST_F(WorkFileTest, LongTmpdirPathWorks)
{
    write_file(path("in.swf"), fws("body"));
    std::string deep = path("t");
    for (int i = 0; i < 6; ++i)
        deep += "/" + std::string(60, char('a' + i));
    ASSERT_EQ(system(("mkdir -p " + deep).c_str()), 0);
    run_options options;
    options.tmpdir = deep;
    run_result result = run({"in.swf"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(list_folder(deep).empty());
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
