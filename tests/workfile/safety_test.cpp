// What the run does in a folder, a system and a process it cannot trust: the
// work file is private from birth and never reopened by name, the temporary
// folder must keep names to their owners, and odd inputs, outputs and
// descriptors end the run cleanly.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <sstream>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

using SafetyTest = ToolTest;

mode_t mode_of(const std::string& path)
{
    struct stat status = {};
    lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// A run killed outright (no handler runs) leaves its work file: even then
// nobody but its owner may read the private movie in it.
TEST_F(SafetyTest, WorkFileIsPrivateFromItsCreation)
{
    std::string movie = fws(random_bytes(600000, 4));
    write_file(path("m.swf"), movie);
    chmod(path("m.swf").c_str(), 0600);
    run_options options;
    // Killed at its fifth read of the input: the work file holds data by then.
    options.strace = {"-P", "m.swf", "-e", "trace=read", "-e", "inject=read:signal=SIGKILL:when=5"};
    run_result result = run({"m.swf"}, options);
    EXPECT_EQ(result.status, 128 + SIGKILL);
    std::vector<std::string> left = leftovers();
    ASSERT_EQ(left.size(), 1u);
    std::string work_file = tmpdir_ + "/" + left[0];
    EXPECT_EQ(mode_of(work_file), 0600u);
    struct stat status;
    stat(work_file.c_str(), &status);
    EXPECT_GT(status.st_size, 0);
    // Another user, in this sticky folder that everyone may enter, cannot open it.
    if (geteuid() == 0) {
        pid_t reader = fork();
        if (reader == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(2);
            _exit(open(work_file.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1);
        }
        int raw = 0;
        waitpid(reader, &raw, 0);
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "another user read the work file";
    }
    EXPECT_TRUE(same_bytes(read_file(path("m.swf")), movie));
}

struct TempFolderCase {
    const char* label;
    mode_t mode;
    uid_t owner;     // 0: root, who runs the test
    const char* why; // empty: the folder is safe and used
    friend void PrintTo(const TempFolderCase& item, std::ostream* os) { *os << item.label; }
};

class TempFolderTest : public ToolTest, public ::testing::WithParamInterface<TempFolderCase> {};

// A temporary folder in which anyone but us or root could swap names (a
// folder others or its group may write to without the sticky bit, or a
// folder another user owns) is refused before anything is created.
TEST_P(TempFolderTest, OnlyUsOrRootMaySwapNames)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder away";
    const TempFolderCase& item = GetParam();
    std::string movie = fws(text_like(1000));
    write_file(path("m.swf"), movie);
    ASSERT_EQ(chown(tmpdir_.c_str(), item.owner, 0), 0);
    ASSERT_EQ(chmod(tmpdir_.c_str(), item.mode), 0);
    run_result result = run({"m.swf"});
    EXPECT_TRUE(leftovers().empty());
    if (*item.why == '\0') {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(read_file(path("m.swf")).substr(0, 3), "CWS");
        return;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Unsafe temp folder: " + tmpdir_ + "/ : " + item.why + "\n");
    EXPECT_TRUE(same_bytes(read_file(path("m.swf")), movie));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, TempFolderTest,
    ::testing::Values(
        TempFolderCase{"OthersMayWrite", 0777, 0, "writable by others and without the sticky bit"},
        TempFolderCase{"OthersAndGroupMayWrite", 0773, 0,
                       "writable by others and without the sticky bit"},
        TempFolderCase{"GroupMayWrite", 0770, 0, "writable by its group and without the sticky bit"},
        TempFolderCase{"GroupMayWriteOthersRead", 0775, 0,
                       "writable by its group and without the sticky bit"},
        TempFolderCase{"AnotherUsersFolder", 0755, 65534, "owned by another user"},
        TempFolderCase{"AnotherUsersStickyFolder", 01777, 65534, "owned by another user"},
        TempFolderCase{"StickyForAll", 01777, 0, ""},
        TempFolderCase{"StickyForTheGroup", 01770, 0, ""},
        TempFolderCase{"OurOwn", 0700, 0, ""}),
    [](const auto& info) { return info.param.label; });

// Someone swaps the finished work file's name for a link to another file
// just before the move: the run must not move the link onto the output, nor
// write, chmod or delete anything through it.
TEST_F(SafetyTest, WorkFileNameSwappedBeforeTheMoveIsRefused)
{
    std::string movie = fws(text_like(3000));
    write_file(path("m.swf"), movie);
    write_file(path("precious"), "root only");
    chmod(path("precious").c_str(), 0600);
    run_options options = with_swap_shim({});
    options.env["SWAP_SHIM_FOLDER"] = tmpdir_ + "/swf";
    options.env["SWAP_SHIM_TARGET"] = path("precious");
    run_result result = run({"m.swf"}, options);
    EXPECT_EQ(result.status, 1);
    ASSERT_EQ(result.err.rfind("Work file was replaced: " + tmpdir_ + "/swf", 0), 0u) << result.err;
    EXPECT_TRUE(same_bytes(read_file(path("m.swf")), movie));
    EXPECT_EQ(read_file(path("precious")), "root only");
    EXPECT_EQ(mode_of(path("precious")), 0600u);
    // The link is the neighbour's: it stays, next to our file they moved aside.
    std::vector<std::string> left = leftovers();
    EXPECT_EQ(left.size(), 2u);
}

struct InputCase {
    const char* label;
    std::vector<std::string> args;
    std::string message;
    friend void PrintTo(const InputCase& item, std::ostream* os) { *os << item.label; }
};

class OddInputTest : public ToolTest, public ::testing::WithParamInterface<InputCase> {};

// An input that is not a regular file ends the run at once: a FIFO without a
// writer no longer hangs it, a device is not read twice.
TEST_P(OddInputTest, EndsPromptlyWithAClearMessage)
{
    mkfifo(path("fifo.swf").c_str(), 0644);
    mkdir(path("folder.swf").c_str(), 0755);
    run_result result = run(GetParam().args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, GetParam().message);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(file_exists(path("out.swf")));
}

INSTANTIATE_TEST_SUITE_P(
    NotRegular, OddInputTest,
    ::testing::Values(
        InputCase{"FifoToggle", {"-r", "fifo.swf"}, "Not a regular file: fifo.swf\n"},
        InputCase{"FifoCompress", {"-c", "fifo.swf", "out.swf"}, "Not a regular file: fifo.swf\n"},
        InputCase{"StandardInput", {"-c", "/dev/stdin", "out.swf"},
                  "Not a regular file: /dev/stdin\n"},
        InputCase{"Device", {"-d", "/dev/zero", "out.swf"}, "Not a regular file: /dev/zero\n"},
        InputCase{"FolderAsBefore", {"-c", "folder.swf", "out.swf"}, "Header error\n"}),
    [](const auto& info) { return info.param.label; });

// A name that exists is refused without -f even where it leads nowhere: a
// dangling link is not a free name.
TEST_F(SafetyTest, DanglingLinkAsOutputIsAnExistingName)
{
    write_file(path("in.swf"), fws(text_like(100)));
    ASSERT_EQ(symlink("nowhere.swf", path("out.swf").c_str()), 0);
    run_result result = run({"-c", "in.swf", "out.swf"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "File is exist: out.swf\n");
    char target[64] = {};
    ASSERT_GT(readlink(path("out.swf").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "nowhere.swf");
    EXPECT_FALSE(file_exists(path("nowhere.swf")));
    EXPECT_TRUE(leftovers().empty());
}

class ClosedDescriptorTest : public ToolTest,
                             public ::testing::WithParamInterface<std::vector<int>> {};

// With standard output closed, the work file would be the first file opened
// and take descriptor 1; the progress lines must still never reach the movie.
TEST_P(ClosedDescriptorTest, ProgressNeverLandsInTheMovie)
{
    std::string movie = fws(text_like(20000));
    write_file(path("m.swf"), movie);
    run_options options;
    options.closed_descriptors = GetParam();
    run_result result = run({"m.swf"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(same_bytes(read_file(path("m.swf")), expected_compressed(movie, 9)));
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Standard, ClosedDescriptorTest,
                         ::testing::Values(std::vector<int>{1}, std::vector<int>{0, 1},
                                           std::vector<int>{0, 1, 2}, std::vector<int>{2}),
                         [](const auto& info) {
                             std::string name = "Closed";
                             for (int fd : info.param)
                                 name += std::to_string(fd);
                             return name;
                         });

// Lines strace wrote to path that contain word.
int count_lines_with(const std::string& path, const std::string& word)
{
    std::istringstream lines(read_file(path));
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        count += line.find(word) != std::string::npos;
    return count;
}

// Every move is made durable: the work file is synced before the rename and
// the folder after it, for a new output as for a replaced one.
TEST_F(SafetyTest, ReplaceSyncsTheFolderAfterTheRename)
{
    write_file(path("m.swf"), fws(text_like(1000)));
    run_options options;
    std::string trace = path("trace");
    options.strace = {"-o", trace, "-e", "trace=fsync,rename,renameat,renameat2"};
    ASSERT_EQ(run({"m.swf"}, options).status, 0);
    std::string log = read_file(trace);
    size_t rename_at = log.find("rename");
    ASSERT_NE(rename_at, std::string::npos) << log;
    EXPECT_NE(log.find("fsync(", 0), std::string::npos) << "the work file, first" << log;
    EXPECT_NE(log.find("fsync(", rename_at), std::string::npos) << "the folder, after" << log;

    ASSERT_EQ(run({"-d", "m.swf", "new.swf"}, options).status, 0);
    log = read_file(trace);
    rename_at = log.find("rename");
    ASSERT_NE(rename_at, std::string::npos) << log;
    EXPECT_LT(log.find("fsync("), rename_at) << "the new file, first" << log;
    EXPECT_NE(log.find("fsync(", rename_at), std::string::npos) << "its folder, after" << log;
}

// The streams move 128 KiB per system call, not one 4 KiB page.
TEST_F(SafetyTest, StreamsReadAndWriteInLargeBlocks)
{
    write_file(path("in.swf"), fws(random_bytes(1 << 20, 9)));
    run_options options;
    std::string trace = path("trace");
    // 1 MiB in each direction: 8 blocks and a few short ones, not 256.
    options.strace = {"-o", trace, "-P", "in.swf", "-e", "trace=read"};
    ASSERT_EQ(run({"-1", "in.swf", "out.swf"}, options).status, 0);
    EXPECT_LT(count_lines_with(trace, "read("), 24) << read_file(trace);
    unlink(path("out.swf").c_str());
    options.strace = {"-o", trace, "-e", "trace=write"};
    ASSERT_EQ(run({"-1", "in.swf", "out.swf"}, options).status, 0);
    EXPECT_LT(count_lines_with(trace, "write("), 24) << read_file(trace);
}

} // namespace
