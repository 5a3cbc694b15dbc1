// Recompression reads its first work file again through a duplicate of the
// descriptor it was written through, never by a name: a system without
// /proc and a umask that leaves the work file unreadable both leave it
// working.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

class SecondStepTest : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        body_ = text_like(60000);
        // Level 1, so that the recompressed movie differs from it.
        packed_ = cws(body_, 10, -1, 1);
        write_file(path("m.swf"), packed_);
    }
    // Checks the run recompressed m.swf in place and cleanly.
    void expect_recompressed(const run_result& result) const
    {
        std::string expected = expected_compressed(fws(body_), 9);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, decompress_report(packed_) + compress_report(fws(body_), expected));
        EXPECT_TRUE(same_bytes(read_file(path("m.swf")), expected));
        EXPECT_TRUE(leftovers().empty());
    }

    std::string body_;
    std::string packed_;
};

// Runs -r m.swf in a child that has its own mount namespace with /proc
// unmounted, and hands back what the run did.
TEST_F(SecondStepTest, WorksWithoutProc)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime reads its options and threads from /proc.
    GTEST_SKIP() << "a sanitized build cannot run without /proc";
#endif
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            umount2("/proc", MNT_DETACH) != 0)
            _exit(100);
        if (access("/proc/self", F_OK) == 0)
            _exit(101); // another /proc below: the test would prove nothing
        run_result result = run({"-r", "m.swf"});
        write_file(path("status"), std::to_string(result.status));
        write_file(path("out"), result.out);
        write_file(path("err"), result.err);
        _exit(0);
    }
    int raw = 0;
    waitpid(child, &raw, 0);
    ASSERT_TRUE(WIFEXITED(raw));
    if (WEXITSTATUS(raw) == 100)
        GTEST_SKIP() << "cannot unmount /proc in a mount namespace here";
    ASSERT_EQ(WEXITSTATUS(raw), 0) << "/proc was still there";
    run_result result;
    result.status = std::stoi(read_file(path("status")));
    result.out = read_file(path("out"));
    result.err = read_file(path("err"));
    for (const char* name : {"status", "out", "err"})
        unlink(path(name).c_str());
    expect_recompressed(result);
}

// An ordinary user whose umask takes away the owner's read bit: the work
// file is created write-only for them, and the second step still reads it.
TEST_F(SecondStepTest, WorksUnderAUmaskWithoutRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run as nobody";
    ASSERT_EQ(chown(scratch_.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(path("m.swf").c_str(), 65534, 65534), 0);
    chmod(path("m.swf").c_str(), 0644);
    run_options nobody;
    nobody.unprivileged = true;
    nobody.file_mode_mask = 0477;
    run_result result = run({"-r", "m.swf"}, nobody);
    expect_recompressed(result);
    struct stat status = {};
    stat(path("m.swf").c_str(), &status);
    EXPECT_EQ(status.st_mode & 07777, 0644u); // a replaced file keeps its mode
    EXPECT_EQ(status.st_uid, 65534u);
}

} // namespace
