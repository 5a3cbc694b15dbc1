// The operating-system layer: temporary folder, unique file, move.
#include <fcntl.h>
#include <sys/stat.h>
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

TEST_F(PlatformTest, TempFilesAreNewEmptyPrivateAndDistinct)
{
    std::set<std::string> names;
    std::string dir = tmpdir_ + "/";
    mode_t mask = umask(0);
    for (int i = 0; i < 200; ++i) {
        char buffer[MAX_PATH_LENGTH + 1] = "";
        int fd = get_temp_file_name(dir.c_str(), "swf", 0, buffer);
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
        close(fd);
        names.insert(name);
    }
    umask(mask);
    EXPECT_EQ(names.size(), 200u);
}

TEST_F(PlatformTest, FailedTempFileLeavesTheBufferAlone)
{
    char buffer[MAX_PATH_LENGTH + 1] = "untouched";
    EXPECT_EQ(get_temp_file_name((tmpdir_ + "/missing/").c_str(), "swf", 0, buffer), -1);
    EXPECT_EQ(get_last_error(), ENOENT);
    EXPECT_STREQ(buffer, "untouched");
    std::string deep = "/" + std::string(255, 'd') + "/";
    EXPECT_EQ(get_temp_file_name(deep.c_str(), "swf", 0, buffer), -1);
    EXPECT_EQ(get_last_error(), ENAMETOOLONG);
    EXPECT_STREQ(buffer, "untouched");
}

TEST_F(PlatformTest, MoveReplacesAnExistingFileAndForgetsTheOldName)
{
    write_file(path("from"), "new");
    write_file(path("to"), "old");
    std::string from = path("from");
    EXPECT_TRUE(move_file_ex(from.data(), path("to").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(read_file(path("to")), "new");
    EXPECT_FALSE(file_exists(path("from")));
    EXPECT_STREQ(from.c_str(), "");
}

TEST_F(PlatformTest, MoveReportsItsErrorAndKeepsTheName)
{
    std::string from = path("absent");
    EXPECT_FALSE(move_file_ex(from.data(), path("to").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(get_last_error(), ENOENT);
    EXPECT_EQ(from, path("absent"));
}

// Across filesystems only the copy-allowed move succeeds; it leaves the
// target with the source's bytes and mode and nothing else behind.
TEST_F(PlatformTest, MoveAcrossFilesystemsCopiesOnlyWhenAllowed)
{
    std::string other = make_scratch_folder("/dev/shm");
    struct stat here, there;
    stat(scratch_.c_str(), &here);
    stat(other.c_str(), &there);
    if (here.st_dev == there.st_dev) {
        remove_tree(other);
        GTEST_SKIP() << "/dev/shm and the scratch folder are one filesystem here";
    }
    std::string body(300000, 'x');
    std::string from = other + "/from";
    write_file(from, body);
    chmod(from.c_str(), 0640);
    write_file(path("to"), "old");
    int fd = open(from.c_str(), O_RDONLY);

    std::string name = from;
    EXPECT_FALSE(move_file_ex(name.data(), path("to").c_str(), MOVEFILE_REPLACE_EXISTING, fd));
    EXPECT_EQ(get_last_error(), EXDEV);
    EXPECT_EQ(read_file(path("to")), "old");

    EXPECT_TRUE(move_file_ex(name.data(), path("to").c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED, fd));
    close(fd);
    EXPECT_EQ(read_file(path("to")), body);
    struct stat result;
    stat(path("to").c_str(), &result);
    EXPECT_EQ(result.st_mode & 07777, 0640u);
    EXPECT_FALSE(file_exists(from));
    EXPECT_STREQ(name.c_str(), "");
    EXPECT_STREQ(g_move_copy_path, "");
    std::vector<std::string> names = list_folder(scratch_);
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.rfind("swf", 0) == 0; }),
              0);
    remove_tree(other);
}

} // namespace
