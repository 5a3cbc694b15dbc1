// The operating-system layer: temporary folder, folders held open, unique
// files, the careful moves, copying and syncing.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/platform.h"
#include "support/harness.h"

namespace {

// Whether name in dir_fd, not followed, is the regular file open as fd.
bool names_open_file(int dir_fd, const char* name, int fd)
{
    // A failed fstat ends the test with false before the unfilled struct is read. Otherwise the
    // device and inode of the open file are what the name is compared with, so the answer is about
    // identity, not contents.
    struct stat by_descriptor;
    return fstat(fd, &by_descriptor) == 0 &&
           still_names_file(dir_fd, name, by_descriptor.st_dev, by_descriptor.st_ino);
}

// Tests here change TMPDIR for the whole process, so each one puts back what it found; otherwise a
// later test would inherit a folder that belonged to this one.
class PlatformTest : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        const char* old = std::getenv("TMPDIR");
        // Unset and empty are kept apart, since both would leave old_tmpdir_ empty and TearDown
        // has to know whether to set the variable or remove it.
        had_tmpdir_ = old != nullptr;
        // The text is copied because the pointer from getenv may no longer hold once a test calls
        // setenv.
        if (had_tmpdir_)
            old_tmpdir_ = old;
    }
    void TearDown() override
    {
        if (had_tmpdir_)
            setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        else
            unsetenv("TMPDIR");
        ToolTest::TearDown();
    }
    bool had_tmpdir_ = false;
    std::string old_tmpdir_;
};

// A folder held open as a descriptor for the test's length.
struct open_folder_fd {
    // The member defaults are set before this body runs, so they cannot overwrite what open_folder
    // stores. After a failure fd is negative and the destructor closes nothing.
    explicit open_folder_fd(const std::string& path) { fd = open_folder(path.c_str(), &readable); }
    ~open_folder_fd()
    {
        if (fd >= 0)
            close(fd);
    }
    int fd = -1;
    bool readable = false;
};

TEST_F(PlatformTest, TempPathEndsInASlash)
{
    // The slash is added only where it is missing, and an empty value counts as no value at all.
    // The test never makes /some/where: the answer is worked out from the text.
    setenv("TMPDIR", "/some/where", 1);
    EXPECT_EQ(temp_folder_path(), "/some/where/");
    setenv("TMPDIR", "/some/where/", 1);
    EXPECT_EQ(temp_folder_path(), "/some/where/");
    setenv("TMPDIR", "", 1);
    EXPECT_EQ(temp_folder_path(), "/tmp/");
    unsetenv("TMPDIR");
    EXPECT_EQ(temp_folder_path(), "/tmp/");
}

// No length limit: a folder path far past the old 260 bytes is kept whole,
// and a folder that deep takes new files like any other.
TEST_F(PlatformTest, LongTempFolderWorks)
{
    std::string deep = tmpdir_;
    // Each round adds 61 bytes, a slash and 60 letters, so the loop ends with a path of 1200 to
    // 1260 bytes. Every single name stays under the usual 255-byte limit and the whole under
    // PATH_MAX, so only a fixed buffer in the tested code could fail. mkdir makes one level at a
    // time, hence a call per round.
    while (deep.size() < 1200) {
        deep += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << std::strerror(errno);
    }
    setenv("TMPDIR", deep.c_str(), 1);
    EXPECT_EQ(temp_folder_path(), deep + "/");
    open_folder_fd folder(temp_folder_path());
    ASSERT_GE(folder.fd, 0) << std::strerror(errno);
    EXPECT_TRUE(folder.readable);
    char name[MAX_NAME_SIZE] = "";
    int fd = create_unique_file(folder.fd, "swf", name, sizeof name);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(file_exists(deep + "/" + name));
    close(fd);
}

TEST_F(PlatformTest, OpenFolderRefusesWhatIsNoFolder)
{
    write_file(path("file"), "x");
    bool readable = true;
    EXPECT_EQ(open_folder(path("file").c_str(), &readable), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(open_folder(path("absent").c_str(), &readable), -1);
    EXPECT_EQ(errno, ENOENT);
    open_folder_fd folder(scratch_);
    ASSERT_GE(folder.fd, 0);
    EXPECT_TRUE(folder.readable);
    // Close-on-exec keeps the descriptor from leaking into programs the process starts.
    EXPECT_TRUE(fcntl(folder.fd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(PlatformTest, UniqueFilesAreNewEmptyPrivateAndDistinct)
{
    std::set<std::string> names;
    open_folder_fd folder(tmpdir_);
    ASSERT_GE(folder.fd, 0);
    // With the mask cleared, the mode seen below is exactly the one the file was created with.
    // Under a mask of 077, a file asked for as 0666 would also show 0600 and the check would prove
    // nothing.
    mode_t mask = umask(0);
    for (int i = 0; i < 200; ++i) {
        char name[MAX_NAME_SIZE] = "";
        int fd = create_unique_file(folder.fd, "swf", name, sizeof name);
        ASSERT_GE(fd, 0);
        // Searching backwards from position 0 can match only at position 0, so this asks whether
        // the name starts with the prefix.
        EXPECT_EQ(std::string(name).rfind("swf", 0), 0u) << name;
        EXPECT_GT(std::strlen(name), 3u) << name;
        EXPECT_EQ(std::strchr(name, '/'), nullptr) << name;
        struct stat by_name, by_descriptor;
        // lstat looks at the entry itself, so a link planted under the name would show as a link
        // and with another inode than the descriptor's.
        ASSERT_EQ(lstat((tmpdir_ + "/" + name).c_str(), &by_name), 0);
        ASSERT_EQ(fstat(fd, &by_descriptor), 0);
        EXPECT_EQ(by_name.st_ino, by_descriptor.st_ino);
        EXPECT_EQ(by_name.st_size, 0);
        EXPECT_TRUE(S_ISREG(by_name.st_mode));
        EXPECT_EQ(by_name.st_mode & 07777, 0600u) << "even with umask 0";
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(names_open_file(folder.fd, name, fd));
        close(fd);
        // A repeated name would collapse in the set and leave fewer than 200. The files are closed
        // but not removed, so every new name also has to avoid all the earlier ones on disk.
        names.insert(name);
    }
    umask(mask);
    EXPECT_EQ(names.size(), 200u);
}

TEST_F(PlatformTest, FailedUniqueFileLeavesTheNameAlone)
{
    open_folder_fd folder(tmpdir_);
    ASSERT_GE(folder.fd, 0);
    char name[MAX_NAME_SIZE] = "untouched";
    // The prefix leads through a folder that does not exist, so creation fails with ENOENT, and
    // the caller's buffer must still hold its old text.
    EXPECT_EQ(create_unique_file(folder.fd, "missing/swf", name, sizeof name), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(name, "untouched");
    // The name would not fit the caller's room, or any folder entry.
    char small[8] = "small";
    // Eight bytes hold the prefix, the closing null and only four more characters, which is too
    // few for the unique part.
    EXPECT_EQ(create_unique_file(folder.fd, "swf", small, sizeof small), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_STREQ(small, "small");
    // The prefix alone fills MAX_NAME_SIZE bytes, leaving no room even for the closing null.
    std::string long_prefix(MAX_NAME_SIZE, 'p');
    EXPECT_EQ(create_unique_file(folder.fd, long_prefix.c_str(), name, sizeof name), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_STREQ(name, "untouched");
    // None of the three refusals may leave a file behind.
    EXPECT_TRUE(list_folder(tmpdir_).empty());
}

struct SplitCase {
    const char* path;
    const char* folder;
    const char* name;
};

TEST_F(PlatformTest, SplitPathGivesTheFolderAndTheLastName)
{
    // These two strings must outlive the table below, which keeps bare pointers into them. A
    // folder of 601 bytes shows that the folder part is not cut to a fixed size.
    std::string long_folder = "/" + std::string(600, 'f');
    std::string long_path = long_folder + "/m.swf";
    // A trailing slash means the folder itself, so "a/" gives the folder "a/" and the name ".",
    // never an empty name. For "/m.swf" the root slash is kept, since dropping it would leave an
    // empty folder.
    const SplitCase cases[] = {
        {"m.swf", ".", "m.swf"},         {"a/m.swf", "a", "m.swf"}, {"/m.swf", "/", "m.swf"},
        {"/a/b/m.swf", "/a/b", "m.swf"}, {"a/", "a/", "."},         {"/", "/", "."},
        {"./m.swf", ".", "m.swf"},       {long_path.c_str(), long_folder.c_str(), "m.swf"},
    };
    for (const SplitCase& item : cases) {
        // The old text shows that split_path replaces the string and does not append to it.
        std::string folder = "junk";
        const char* name = nullptr;
        split_path(item.path, folder, &name);
        EXPECT_EQ(folder, item.folder) << item.path;
        EXPECT_STREQ(name, item.name) << item.path;
    }
}

// A folder we may write to but not list is still one to name files in;
// only its sync is out of reach.
TEST_F(PlatformTest, WriteOnlyFolderOpensForLookupsOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    std::string folder = path("drop");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // A separate chmod is needed because the umask trims the mode given to mkdir: 0333 under 022
    // would become 0311, and other users could not write. 0333 allows creating and looking up
    // names but not listing.
    ASSERT_EQ(chmod(folder.c_str(), 0333), 0);
    pid_t child = fork();
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Root itself would pass every permission check and make the test empty.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        bool readable = true;
        int fd = open_folder(folder.c_str(), &readable);
        if (fd < 0 || readable)
            _exit(3);
        char name[MAX_NAME_SIZE] = "";
        int file = create_unique_file(fd, "swf", name, sizeof name);
        if (file < 0 || !names_open_file(fd, name, file))
            _exit(4);
        // The child leaves by _exit, so it never runs the test framework's own ending, and its
        // code names the step that failed. Here a sync that succeeds is the failure, code 5.
        _exit(sync_folder(fd) ? 5 : 0);
    }
    int raw = 0;
    waitpid(child, &raw, 0);
    // The raw status carries the exit code in its second byte, so a printed 1024 means the child
    // left with 4.
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
}

TEST_F(PlatformTest, RenameNoReplaceMovesOntoAFreeName)
{
    write_file(path("from"), "new");
    open_folder_fd folder(scratch_);
    ASSERT_EQ(rename_no_replace(folder.fd, "from", folder.fd, "to"), 0);
    EXPECT_EQ(read_file(path("to")), "new");
    EXPECT_FALSE(file_exists(path("from")));
}

// Something at the name, even a link that leads nowhere, is never replaced.
TEST_F(PlatformTest, RenameNoReplaceRefusesAnyNameThatExists)
{
    write_file(path("from"), "new");
    write_file(path("file"), "old");
    ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
    ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
    open_folder_fd folder(scratch_);
    for (const char* taken : {"file", "dangling", "folder"}) {
        // Cleared each round, so that EEXIST left by the round before cannot pass for this one.
        errno = 0;
        EXPECT_EQ(rename_no_replace(folder.fd, "from", folder.fd, taken), -1) << taken;
        EXPECT_EQ(errno, EEXIST) << taken;
        EXPECT_EQ(read_file(path("from")), "new");
    }
    EXPECT_EQ(read_file(path("file")), "old");
    char target[16] = "";
    // readlink returns the length of the link's text, 7 for "nowhere", so the link is still there
    // and unchanged.
    EXPECT_EQ(readlink(path("dangling").c_str(), target, sizeof target), 7);
    EXPECT_EQ(rename_no_replace(folder.fd, "absent", folder.fd, "to"), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Across filesystems the move is refused with EXDEV, for the caller's copy.
TEST_F(PlatformTest, RenameNoReplaceAcrossFilesystemsIsExdev)
{
    struct stat here, shm;
    if (stat("/dev/shm", &shm) != 0 || stat(scratch_.c_str(), &here) != 0 ||
        here.st_dev == shm.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another filesystem";
    // This folder lies outside scratch_, so the test removes it itself at its end.
    std::string other = make_scratch_folder("/dev/shm");
    write_file(path("from"), "new");
    open_folder_fd folder(scratch_);
    open_folder_fd far(other);
    EXPECT_EQ(rename_no_replace(folder.fd, "from", far.fd, "to"), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_TRUE(file_exists(path("from")));
    remove_tree(other);
}

// Where the filesystem refuses RENAME_NOREPLACE (EINVAL), a hard link and
// the removal of the old name do the move, still never replacing anything.
// The refusal is made by strace in a child that runs the calls.
TEST_F(PlatformTest, RenameNoReplaceFallsBackToALink)
{
    write_file(path("from"), "new");
    write_file(path("from2"), "second");
    write_file(path("taken"), "old");
    // The calls run in a child so that the injected error touches only that process and not the
    // test runner.
    pid_t child = fork();
    if (child == 0) {
        // Stopped until strace has attached and resumed us.
        raise(SIGSTOP);
        open_folder_fd folder(scratch_);
        if (rename_no_replace(folder.fd, "from", folder.fd, "to") != 0)
            _exit(2);
        // A hard link cannot be made over an existing name, which is how the fallback keeps the
        // promise not to replace.
        if (rename_no_replace(folder.fd, "from2", folder.fd, "taken") != -1 || errno != EEXIST)
            _exit(3);
        _exit(0);
    }
    int raw = 0;
    // WUNTRACED makes the wait return when the child stops; without it the wait would last until
    // the child ended, which it cannot do while stopped.
    ASSERT_EQ(waitpid(child, &raw, WUNTRACED), child);
    pid_t tracer = fork();
    if (tracer == 0) {
        std::string pid = std::to_string(child);
        // Injection makes renameat2 return EINVAL without being carried out, so any move that
        // still happens was done by other calls.
        execlp("strace", "strace", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
               "inject=renameat2:error=EINVAL", "-p", pid.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The child goes on only once strace holds it.
    std::string status_path = "/proc/" + std::to_string(child) + "/status";
    while (read_file(status_path).find("TracerPid:\t0\n") != std::string::npos)
        usleep(1000);
    kill(child, SIGCONT);
    ASSERT_EQ(waitpid(child, &raw, 0), child);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
    waitpid(tracer, &raw, 0);
    EXPECT_EQ(read_file(path("to")), "new");
    EXPECT_FALSE(file_exists(path("from")));
    EXPECT_EQ(read_file(path("taken")), "old");
    // A refused move must also leave its source in place, so the old name may be removed only
    // after the link was made.
    EXPECT_EQ(read_file(path("from2")), "second");
}

TEST_F(PlatformTest, RenameExchangeSwapsTwoNames)
{
    write_file(path("a"), "first");
    write_file(path("b"), "second");
    open_folder_fd folder(scratch_);
    ASSERT_EQ(rename_exchange(folder.fd, "a", "b"), 0);
    EXPECT_EQ(read_file(path("a")), "second");
    EXPECT_EQ(read_file(path("b")), "first");
    EXPECT_EQ(rename_exchange(folder.fd, "a", "absent"), -1);
    EXPECT_EQ(errno, ENOENT);
    // Still the content from the first swap: a failed exchange changes neither name.
    EXPECT_EQ(read_file(path("a")), "second");
}

// The folder descriptor, not the name, decides where a move lands: a folder
// renamed away and replaced by a link after it was opened still gets the file.
TEST_F(PlatformTest, MoveGoesIntoTheFolderThatWasOpened)
{
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0755), 0);
    write_file(path("sub/from"), "new");
    open_folder_fd folder(path("sub"));
    ASSERT_EQ(rename(path("sub").c_str(), path("moved").c_str()), 0);
    // From here the path "sub" leads to "elsewhere", so a move that looked the folder up again by
    // name would land there.
    ASSERT_EQ(symlink(path("elsewhere").c_str(), path("sub").c_str()), 0);
    EXPECT_EQ(rename_no_replace(folder.fd, "from", folder.fd, "to"), 0);
    EXPECT_EQ(read_file(path("moved/to")), "new");
    EXPECT_TRUE(list_folder(path("elsewhere")).empty());
}

TEST_F(PlatformTest, StillNamesOnlyTheSameRegularFile)
{
    write_file(path("file"), "x");
    write_file(path("other"), "y");
    ASSERT_EQ(symlink("file", path("link").c_str()), 0);
    open_folder_fd folder(scratch_);
    int fd = open(path("file").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(names_open_file(folder.fd, "file", fd));
    // Following the link would reach the very inode that fd has open and wrongly give true.
    EXPECT_FALSE(names_open_file(folder.fd, "link", fd)) << "a link is not followed";
    EXPECT_FALSE(names_open_file(folder.fd, "other", fd));
    EXPECT_FALSE(names_open_file(folder.fd, "absent", fd));
    // The old file has lost its name but stays alive through fd, so its inode number cannot be
    // reused and the comparison stays reliable.
    ASSERT_EQ(rename(path("other").c_str(), path("file").c_str()), 0);
    EXPECT_FALSE(names_open_file(folder.fd, "file", fd)) << "the name was swapped";
    close(fd);
    int dir = open(scratch_.c_str(), O_RDONLY | O_DIRECTORY);
    // Device and inode do match here, so only the check for a regular file makes the answer false.
    EXPECT_FALSE(names_open_file(folder.fd, ".", dir)) << "a folder is no regular file";
    close(dir);
}

TEST_F(PlatformTest, CopyContentsCopiesEveryByteFromTheStart)
{
    // The size is 73 full buffers of 4096 and 993 bytes more, so the last read is a short one. The
    // single 'y' would show a block that was lost, repeated or put in the wrong place.
    std::string body(300001, 'x');
    body[150000] = 'y';
    write_file(path("from"), body);
    int from = open(path("from").c_str(), O_RDONLY);
    // The source starts away from its beginning; a copy from the current position would come out
    // 1000 bytes short.
    ASSERT_EQ(lseek(from, 1000, SEEK_SET), 1000);
    int to = open(path("to").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    unsigned char buffer[4096];
    EXPECT_TRUE(copy_file_contents(from, to, buffer, sizeof buffer));
    close(from);
    close(to);
    EXPECT_EQ(read_file(path("to")), body);
}

TEST_F(PlatformTest, CopyContentsReportsAWriteError)
{
    write_file(path("from"), std::string(10000, 'x'));
    int from = open(path("from").c_str(), O_RDONLY);
    // Every write to /dev/full fails with ENOSPC, which gives a full disk without filling one.
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    unsigned char buffer[4096];
    errno = 0;
    EXPECT_FALSE(copy_file_contents(from, full, buffer, sizeof buffer));
    EXPECT_EQ(errno, ENOSPC);
    // A folder opens for reading but its bytes cannot be read. The target is still /dev/full, so
    // EISDIR instead of ENOSPC shows that the read failed before any write was tried.
    int folder = open(scratch_.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_FALSE(copy_file_contents(folder, full, buffer, sizeof buffer)) << "a read error";
    EXPECT_EQ(errno, EISDIR);
    close(folder);
    close(from);
    close(full);
}

TEST_F(PlatformTest, SyncFolderNeedsAFolderOpenForReading)
{
    open_folder_fd folder(scratch_);
    EXPECT_TRUE(sync_folder(folder.fd));
    // An O_PATH descriptor serves only for looking up names, so syncing through it fails with
    // EBADF, just as with the -1 of a folder that did not open.
    int lookups_only = open(scratch_.c_str(), O_PATH | O_DIRECTORY);
    EXPECT_FALSE(sync_folder(lookups_only));
    EXPECT_EQ(errno, EBADF);
    close(lookups_only);
    EXPECT_FALSE(sync_folder(-1));
    EXPECT_EQ(errno, EBADF);
}

// Held signals wait in the thread until released; the mask before is back.
TEST_F(PlatformTest, HeldSignalsArriveOnRelease)
{
    // The signal has to end a process, so a child takes it.
    pid_t child = fork();
    if (child == 0) {
        sigset_t before = hold_signals();
        raise(SIGTERM);
        sigset_t pending;
        sigpending(&pending);
        // Pending means that the signal was raised and blocked, neither lost nor delivered.
        if (!sigismember(&pending, SIGTERM))
            _exit(2);
        release_signals(before);
        _exit(3); // not reached: the held SIGTERM ends us
    }
    int raw = 0;
    waitpid(child, &raw, 0);
    // Only death by SIGTERM passes; either _exit above would count as a normal end and fail here.
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGTERM) << raw;
}

} // namespace
