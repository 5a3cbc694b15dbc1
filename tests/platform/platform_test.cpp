// The operating-system layer: temporary folder, unique file, move.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/platform.h"
#include "support/harness.h"

namespace {

class PlatformTest : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        const char* old = std::getenv("TMPDIR");
        had_tmpdir_ = old != nullptr;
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

TEST_F(PlatformTest, TempPathEndsInASlash)
{
    char buffer[MAX_PATH_LENGTH + 1];
    setenv("TMPDIR", "/some/where", 1);
    EXPECT_EQ(get_temp_path(MAX_PATH_LENGTH, buffer), 12u);
    EXPECT_STREQ(buffer, "/some/where/");
    setenv("TMPDIR", "/some/where/", 1);
    EXPECT_EQ(get_temp_path(MAX_PATH_LENGTH, buffer), 12u);
    EXPECT_STREQ(buffer, "/some/where/");
    unsetenv("TMPDIR");
    EXPECT_EQ(get_temp_path(MAX_PATH_LENGTH, buffer), 5u);
    EXPECT_STREQ(buffer, "/tmp/");
}

TEST_F(PlatformTest, TempPathMustFitTheBuffer)
{
    char buffer[MAX_PATH_LENGTH + 1];
    // 258 characters and the slash fill the buffer exactly with the terminator...
    std::string longest = "/" + std::string(257, 'a');
    setenv("TMPDIR", longest.c_str(), 1);
    EXPECT_EQ(get_temp_path(MAX_PATH_LENGTH, buffer), 259u);
    // ...one more does not fit.
    setenv("TMPDIR", (longest + "b").c_str(), 1);
    EXPECT_EQ(get_temp_path(MAX_PATH_LENGTH, buffer), 0u);
    EXPECT_EQ(get_last_error(), ENAMETOOLONG);
}

// A folder held open as a descriptor for the test's length.
struct open_folder_fd {
    explicit open_folder_fd(const std::string& path) { fd = open_folder(path.c_str(), &readable); }
    ~open_folder_fd()
    {
        if (fd >= 0)
            close(fd);
    }
    int fd = -1;
    bool readable = false;
};

TEST_F(PlatformTest, TempFilesAreNewEmptyPrivateAndDistinct)
{
    std::set<std::string> names;
    std::string dir = tmpdir_ + "/";
    open_folder_fd folder(dir);
    ASSERT_GE(folder.fd, 0);
    mode_t mask = umask(0);
    for (int i = 0; i < 200; ++i) {
        char buffer[MAX_PATH_LENGTH + 1] = "";
        int fd = get_temp_file_name(folder.fd, dir.c_str(), "swf", 0, buffer);
        ASSERT_GE(fd, 0);
        std::string name = buffer;
        EXPECT_EQ(name.rfind(dir + "swf", 0), 0u) << name;
        struct stat by_name, by_descriptor;
        ASSERT_EQ(lstat(buffer, &by_name), 0);
        ASSERT_EQ(fstat(fd, &by_descriptor), 0);
        EXPECT_EQ(by_name.st_ino, by_descriptor.st_ino);
        EXPECT_EQ(by_name.st_size, 0);
        EXPECT_TRUE(S_ISREG(by_name.st_mode));
        EXPECT_EQ(by_name.st_mode & 07777, 0600u) << "even with umask 0";
        EXPECT_TRUE(still_names(folder.fd, buffer + dir.size(), fd));
        close(fd);
        names.insert(name);
    }
    umask(mask);
    EXPECT_EQ(names.size(), 200u);
}

TEST_F(PlatformTest, FailedTempFileLeavesTheBufferAlone)
{
    char buffer[MAX_PATH_LENGTH + 1] = "untouched";
    open_folder_fd folder(tmpdir_);
    ASSERT_GE(folder.fd, 0);
    EXPECT_EQ(get_temp_file_name(folder.fd, "", "missing/swf", 0, buffer), -1);
    EXPECT_EQ(get_last_error(), ENOENT);
    EXPECT_STREQ(buffer, "untouched");
    std::string deep = "/" + std::string(255, 'd') + "/";
    EXPECT_EQ(get_temp_file_name(folder.fd, deep.c_str(), "swf", 0, buffer), -1);
    EXPECT_EQ(get_last_error(), ENAMETOOLONG);
    EXPECT_STREQ(buffer, "untouched");
}

struct SplitCase {
    const char* path;
    const char* folder;
    const char* name;
};

TEST_F(PlatformTest, SplitPathGivesTheFolderAndTheLastName)
{
    const SplitCase cases[] = {
        {"m.swf", ".", "m.swf"},       {"a/m.swf", "a", "m.swf"},  {"/m.swf", "/", "m.swf"},
        {"/a/b/m.swf", "/a/b", "m.swf"}, {"a/", "a/", "."},         {"/", "/", "."},
        {"./m.swf", ".", "m.swf"},
    };
    for (const SplitCase& item : cases) {
        char folder[64];
        const char* name = nullptr;
        ASSERT_TRUE(split_path(item.path, folder, sizeof folder, &name)) << item.path;
        EXPECT_STREQ(folder, item.folder) << item.path;
        EXPECT_STREQ(name, item.name) << item.path;
    }
    char small[4];
    const char* name = nullptr;
    EXPECT_FALSE(split_path("abcd/m.swf", small, sizeof small, &name));
    EXPECT_EQ(get_last_error(), ENAMETOOLONG);
}

// A folder we may write to but not list is still one to name files in;
// only its sync is out of reach.
TEST_F(PlatformTest, WriteOnlyFolderOpensForLookupsOnly)
{
    std::string folder = path("drop");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0333), 0);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        bool readable = true;
        int fd = open_folder(folder.c_str(), &readable);
        if (fd < 0 || readable)
            _exit(3);
        char buffer[MAX_PATH_LENGTH + 1] = "";
        int file = get_temp_file_name(fd, "", "swf", 0, buffer);
        _exit(file >= 0 && still_names(fd, buffer, file) ? 0 : 4);
    }
    int raw = 0;
    waitpid(child, &raw, 0);
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
}

TEST_F(PlatformTest, MoveReplacesAnExistingFileAndForgetsTheOldName)
{
    write_file(path("from"), "new");
    write_file(path("to"), "old");
    open_folder_fd folder(scratch_);
    char from[] = "from";
    EXPECT_TRUE(move_file_ex(folder.fd, from, folder.fd, "to", MOVEFILE_REPLACE_EXISTING, from));
    EXPECT_EQ(read_file(path("to")), "new");
    EXPECT_FALSE(file_exists(path("from")));
    EXPECT_STREQ(from, "");
}

TEST_F(PlatformTest, MoveReportsItsErrorAndKeepsTheName)
{
    open_folder_fd folder(scratch_);
    char from[] = "absent";
    EXPECT_FALSE(move_file_ex(folder.fd, from, folder.fd, "to", MOVEFILE_REPLACE_EXISTING, from));
    EXPECT_EQ(get_last_error(), ENOENT);
    EXPECT_STREQ(from, "absent");
    write_file(path("from"), "new");
    char kept[] = "from";
    EXPECT_FALSE(move_file_ex(folder.fd, kept, folder.fd, "to", 0, kept));
    EXPECT_EQ(get_last_error(), EINVAL);
    EXPECT_TRUE(file_exists(path("from")));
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
    ASSERT_EQ(symlink(path("elsewhere").c_str(), path("sub").c_str()), 0);
    char from[] = "from";
    EXPECT_TRUE(move_file_ex(folder.fd, from, folder.fd, "to", MOVEFILE_REPLACE_EXISTING, from));
    EXPECT_EQ(read_file(path("moved/to")), "new");
    EXPECT_TRUE(list_folder(path("elsewhere")).empty());
}

TEST_F(PlatformTest, CopyContentsCopiesEveryByteFromTheStart)
{
    std::string body(300001, 'x');
    body[150000] = 'y';
    write_file(path("from"), body);
    int from = open(path("from").c_str(), O_RDONLY);
    ASSERT_EQ(lseek(from, 1000, SEEK_SET), 1000);
    int to = open(path("to").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(copy_file_contents(from, to));
    close(from);
    close(to);
    EXPECT_EQ(read_file(path("to")), body);
}

} // namespace
