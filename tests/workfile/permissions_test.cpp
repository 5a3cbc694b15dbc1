// Replacing a file keeps its permissions; a new output follows the umask.
#include <sys/stat.h>
#include <unistd.h>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

mode_t mode_of(const std::string& path)
{
    struct stat status = {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

std::pair<uid_t, gid_t> owner_of(const std::string& path)
{
    struct stat status = {};
    stat(path.c_str(), &status);
    return {status.st_uid, status.st_gid};
}

struct ModeCase {
    const char* label;
    std::vector<std::string> args; // operate on m.swf
    bool packed_input;
    friend void PrintTo(const ModeCase& item, std::ostream* os) { *os << item.label; }
};

class KeepModeTest : public ToolTest,
                     public ::testing::WithParamInterface<std::tuple<ModeCase, mode_t>> {};

// Root converting a user's file in place hands it back to that user with the
// same group and permission bits, as gzip and xz do.
TEST_P(KeepModeTest, ReplacedFileKeepsItsModeAndOwner)
{
    auto [run_case, mode] = GetParam();
    std::string body = text_like(20000);
    write_file(path("m.swf"), run_case.packed_input ? cws(body) : fws(body));
    chmod(path("m.swf").c_str(), mode);
    bool as_root = geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(chown(path("m.swf").c_str(), 65534, 65534), 0);
    }
    run_result result = run(run_case.args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(mode_of(path("m.swf")), mode);
    if (as_root) {
        EXPECT_EQ(owner_of(path("m.swf")), std::make_pair(uid_t(65534), gid_t(65534)));
    }
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    InPlace, KeepModeTest,
    ::testing::Combine(::testing::Values(ModeCase{"Toggle", {"m.swf"}, false},
                                         ModeCase{"ToggleBack", {"m.swf"}, true},
                                         ModeCase{"Recompress", {"-r", "m.swf"}, true},
                                         ModeCase{"Forced", {"-f", "-0", "m.swf", "m.swf"}, true}),
                       ::testing::Values(0600, 0640, 0755, 0444)),
    [](const auto& info) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", unsigned(std::get<1>(info.param)));
        return std::string(std::get<0>(info.param).label) + "Mode" + octal;
    });

using PermissionsTest = ToolTest;

TEST_F(PermissionsTest, NewOutputFollowsTheUmask)
{
    write_file(path("in.swf"), fws(text_like(100)));
    for (int mask : {022, 027, 077}) {
        unlink(path("out.swf").c_str());
        run_options options;
        options.file_mode_mask = mask;
        ASSERT_EQ(run({"in.swf", "out.swf"}, options).status, 0);
        EXPECT_EQ(mode_of(path("out.swf")), mode_t(0644 & ~mask)) << mask;
    }
}

// A new output is never more open to group and others than its input: a
// private movie decompressed under a new name stays private.
TEST_F(PermissionsTest, NewOutputIsNoWiderThanTheInput)
{
    write_file(path("in.swf"), cws(text_like(100)));
    for (mode_t input_mode : {0600, 0640, 0604, 0644, 0755}) {
        unlink(path("out.swf").c_str());
        chmod(path("in.swf").c_str(), input_mode);
        run_options options;
        options.file_mode_mask = 022;
        ASSERT_EQ(run({"-d", "in.swf", "out.swf"}, options).status, 0);
        EXPECT_EQ(mode_of(path("out.swf")), mode_t(0644 & (0700 | input_mode))) << input_mode;
    }
}

TEST_F(PermissionsTest, ForcedOutputTakesTheModeOfTheFileItReplaces)
{
    write_file(path("in.swf"), fws(text_like(100)));
    write_file(path("out.swf"), "private");
    chmod(path("out.swf").c_str(), 0600);
    ASSERT_EQ(run({"-f", "in.swf", "out.swf"}).status, 0);
    EXPECT_EQ(mode_of(path("out.swf")), 0600u);
}

// Root replacing another user's file hands it back to that user, set-id bits
// and all; a user who cannot do that gets a file of their own, without the
// other owner's set-id bits.
TEST_F(PermissionsTest, SetIdBitsStayOnlyWithTheSameOwner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to own files as another user";
    write_file(path("theirs.swf"), fws(text_like(100)));
    ASSERT_EQ(chown(path("theirs.swf").c_str(), 65534, 65534), 0);
    chmod(path("theirs.swf").c_str(), 06755);
    ASSERT_EQ(run({"theirs.swf"}).status, 0);
    EXPECT_EQ(mode_of(path("theirs.swf")), 06755u);
    EXPECT_EQ(owner_of(path("theirs.swf")), std::make_pair(uid_t(65534), gid_t(65534)));

    write_file(path("roots.swf"), fws(text_like(100)));
    chmod(path("roots.swf").c_str(), 06755);
    chmod(scratch_.c_str(), 0777);
    run_options nobody;
    nobody.unprivileged = true;
    ASSERT_EQ(run({"-rf", "roots.swf"}, nobody).status, 0);
    EXPECT_EQ(mode_of(path("roots.swf")), 0755u);
    EXPECT_EQ(owner_of(path("roots.swf")), std::make_pair(uid_t(65534), gid_t(65534)));
}

} // namespace
