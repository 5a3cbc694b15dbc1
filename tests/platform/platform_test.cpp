// The operating-system layer: temporary folder, unique file, move.
#include <sys/stat.h>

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

TEST_F(PlatformTest, TempFileNamesAreNewEmptyAndDistinct)
{
    std::set<std::string> names;
    std::string dir = tmpdir_ + "/";
    for (int i = 0; i < 200; ++i) {
        char buffer[MAX_PATH_LENGTH + 1] = "";
        ASSERT_NE(get_temp_file_name(dir.c_str(), "swf", 0, buffer), 0u);
        std::string name = buffer;
        EXPECT_EQ(name.rfind(dir + "swf", 0), 0u) << name;
        struct stat status;
        ASSERT_EQ(stat(buffer, &status), 0);
        EXPECT_EQ(status.st_size, 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 200u);
}

TEST_F(PlatformTest, FailedTempFileLeavesTheBufferAlone)
{
    char buffer[MAX_PATH_LENGTH + 1] = "untouched";
    EXPECT_EQ(get_temp_file_name((tmpdir_ + "/missing/").c_str(), "swf", 0, buffer), 0u);
    EXPECT_EQ(get_last_error(), ENOENT);
    EXPECT_STREQ(buffer, "untouched");
    std::string deep = "/" + std::string(255, 'd') + "/";
    EXPECT_EQ(get_temp_file_name(deep.c_str(), "swf", 0, buffer), 0u);
    EXPECT_EQ(get_last_error(), ENAMETOOLONG);
    EXPECT_STREQ(buffer, "untouched");
}

TEST_F(PlatformTest, MoveReplacesAnExistingFile)
{
    write_file(path("from"), "new");
    write_file(path("to"), "old");
    EXPECT_TRUE(move_file_ex(path("from").c_str(), path("to").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(read_file(path("to")), "new");
    EXPECT_FALSE(file_exists(path("from")));
}

TEST_F(PlatformTest, MoveReportsItsError)
{
    EXPECT_FALSE(
        move_file_ex(path("absent").c_str(), path("to").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(get_last_error(), ENOENT);
}

} // namespace
