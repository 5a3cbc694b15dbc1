// What a replaced file keeps, and who may read the result. -f keeps the
// output's owner, group, mode, ACL and user attributes only where everyone
// they let read it could read the input; otherwise the result is made as a
// new output is, and set-id bits never stay. The work file is ours and
// 0600 until it stands beside the output. A run that may set owners (root)
// fails a file whose owner, mode or attributes cannot be kept, and leaves
// the original exactly as it was; an unprivileged run keeps its old rule.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "support/acl_bytes.h"
#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

// The neighbour, uid and gid 65534 (nobody), and a colleague, uid 1.
constexpr uid_t NEIGHBOUR = 65534;
constexpr uid_t COLLEAGUE = 1;
constexpr gid_t SHARED_GROUP = 65534;
const char* const ACL_NAME = "system.posix_acl_access";

class ReadersTest : public ToolTest {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to give files to other users";
        ToolTest::SetUp();
        umask(022);
    }
    // A file of owner's at name, with mode, holding bytes.
    void file_of(const std::string& name, const std::string& bytes, uid_t owner, gid_t group,
                 mode_t mode)
    {
        write_file(path(name), bytes);
        ASSERT_EQ(chown(path(name).c_str(), owner, group), 0);
        ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
    }
};

enum class output_kind { plain, acl, link_to_setuid };

struct ReadersCase {
    const char* label;
    mode_t input_mode;     // root's input, group 0; 0 for standard input
    uid_t output_owner;
    gid_t output_group;
    mode_t output_mode;
    output_kind kind;
    bool kept;             // the output's owner, group and mode stay
    mode_t result_mode;    // the result's mode
    friend void PrintTo(const ReadersCase& item, std::ostream* os) { *os << item.label; }
};

class ForcedReadersTest : public ReadersTest, public ::testing::WithParamInterface<ReadersCase> {};

// Root writes its movie with -f over pub/out.swf. Where someone the output
// lets read it could not read the movie, the result is root's, no more open
// than the movie, with no ACL; where all could, the output's owner, group and
// mode stay, set-id bits excepted. A hard link to the neighbour's setuid
// file is a name of its own: that file keeps its bytes and its mode.
TEST_P(ForcedReadersTest, ResultIsReadOnlyByWhoCouldReadTheInput)
{
    const ReadersCase& item = GetParam();
    std::string body = text_like(20000);
    bool from_stdin = item.input_mode == 0;
    file_of("in.swf", cws(body), 0, 0, from_stdin ? 0600 : item.input_mode);
    if (item.kind == output_kind::link_to_setuid) {
        file_of("theirs", "their setuid program", item.output_owner, item.output_group,
                item.output_mode);
        ASSERT_EQ(link(path("theirs").c_str(), path("out.swf").c_str()), 0);
    } else {
        file_of("out.swf", "the old output", item.output_owner, item.output_group,
                item.output_mode);
    }
    if (item.kind == output_kind::acl) {
        std::string acl = acl_letting_user_read(NEIGHBOUR);
        ASSERT_EQ(setxattr(path("out.swf").c_str(), ACL_NAME, acl.data(), acl.size(), 0), 0);
    }
    run_options options;
    if (from_stdin)
        options.stdin_file = path("in.swf");
    run_result result = run({"-f", "-d", from_stdin ? "-" : "in.swf", "out.swf"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(read_file(path("out.swf")), fws(body)));
    struct stat out = status_of(path("out.swf"));
    EXPECT_EQ(out.st_uid, item.kept ? item.output_owner : 0u);
    EXPECT_EQ(out.st_gid, item.kept ? item.output_group : 0u);
    EXPECT_EQ(out.st_mode & 07777, item.result_mode);
    char value[256];
    if (!item.kept) {
        EXPECT_LT(getxattr(path("out.swf").c_str(), ACL_NAME, value, sizeof value), 0);
        EXPECT_FALSE(user_can_read(NEIGHBOUR, path("out.swf")));
    }
    if (item.kind == output_kind::link_to_setuid) {
        EXPECT_EQ(read_file(path("theirs")), "their setuid program");
        EXPECT_EQ(status_of(path("theirs")).st_mode & 07777, item.output_mode);
    }
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(nothing_of_ours_in(scratch_));
}

INSTANTIATE_TEST_SUITE_P(
    Forced, ForcedReadersTest,
    ::testing::Values(
        ReadersCase{"PlantedForAll", 0600, NEIGHBOUR, NEIGHBOUR, 0666, output_kind::plain, false,
                    0600},
        ReadersCase{"PlantedReadable", 0600, NEIGHBOUR, NEIGHBOUR, 0644, output_kind::plain, false,
                    0600},
        ReadersCase{"LinkToTheirSetuidFile", 0600, NEIGHBOUR, NEIGHBOUR, 04755,
                    output_kind::link_to_setuid, false, 0600},
        ReadersCase{"OwnOutputWithAnAclForTheNeighbour", 0600, 0, 0, 0600, output_kind::acl,
                    false, 0600},
        ReadersCase{"FromStandardInput", 0, NEIGHBOUR, NEIGHBOUR, 0644, output_kind::plain, false,
                    0600},
        ReadersCase{"GroupReadableInput", 0640, NEIGHBOUR, NEIGHBOUR, 0600, output_kind::plain,
                    false, 0640},
        ReadersCase{"InputReadableByAll", 0644, NEIGHBOUR, NEIGHBOUR, 0640, output_kind::plain,
                    true, 0640},
        ReadersCase{"InputReadableByAllSetuidDropped", 0644, NEIGHBOUR, NEIGHBOUR, 04755,
                    output_kind::plain, true, 0755},
        ReadersCase{"SameOwnerAndGroup", 0640, 0, 0, 0640, output_kind::plain, true, 0640},
        ReadersCase{"SameOwnerOtherGroup", 0640, 0, SHARED_GROUP, 0640, output_kind::plain, false,
                    0640},
        ReadersCase{"SameOwnerPrivate", 0600, 0, SHARED_GROUP, 0600, output_kind::plain, true,
                    0600}),
    [](const auto& info) { return info.param.label; });

using WorkFileModeTest = ReadersTest;

// The result that is to replace (and take the owner and mode of) the
// neighbour's 0666 file is given them only once it stands beside that file:
// when it is first given an owner, the swap shim finds it there, still
// root's and 0600, and nothing is left in TMPDIR.
TEST_F(WorkFileModeTest, WorkFileIsPrivateUntilItIsBesideTheOutput)
{
    file_of("in.swf", cws(text_like(20000)), 0, 0, 0644);
    file_of("out.swf", "the old output", NEIGHBOUR, NEIGHBOUR, 0666);
    run_options options = with_swap_shim({});
    options.env["SWAP_SHIM_CALL"] = "chown";
    options.env["SWAP_SHIM_FOLDER"] = scratch_ + "/swf";
    options.env["SWAP_SHIM_REPORT"] = path("report");
    run_result result = run({"-f", "-d", "in.swf", "out.swf"}, options);
    std::string report = read_file(path("report"));
    size_t space = report.find(' ');
    ASSERT_NE(space, std::string::npos) << "the result was not beside the output";
    EXPECT_EQ(report.substr(space), " 0 600\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(status_of(path("out.swf")).st_uid, NEIGHBOUR);
    EXPECT_EQ(status_of(path("out.swf")).st_mode & 07777, 0666u);
}

struct KeptFailure {
    const char* label;
    std::string inject;    // strace's -e inject=...
    std::string line;      // what is said, before " : NAME"; empty: the run goes well
    friend void PrintTo(const KeptFailure& item, std::ostream* os) { *os << item.label; }
};

class KeptFailureTest : public ReadersTest, public ::testing::WithParamInterface<KeptFailure> {};

// As root, a colleague's movies recompressed in place on four threads: an
// owner, mode or attribute that cannot be set fails each file with one line,
// and each movie stays exactly as it was (bytes, owner, mode, dates); a
// file system without attributes stays quiet.
TEST_P(KeptFailureTest, WhatCannotBeKeptFailsTheFileAndLeavesItAlone)
{
    const KeptFailure& item = GetParam();
    std::vector<std::string> names, movies;
    std::vector<struct stat> before;
    for (int i = 0; i < 4; ++i) {
        names.push_back("m" + std::to_string(i) + ".swf");
        movies.push_back(cws(text_like(8000 + 100 * i, i), 10, -1, 1));
        file_of(names.back(), movies.back(), COLLEAGUE, SHARED_GROUP, 0644);
        ASSERT_EQ(setxattr(path(names.back()).c_str(), "user.note", "kept", 4, 0), 0);
        before.push_back(status_of(path(names.back())));
    }
    run_options options;
    options.strace = {"-f", "-e", "inject=" + item.inject};
    std::vector<std::string> args = {"-i", "-r", "-T", "4"};
    args.insert(args.end(), names.begin(), names.end());
    run_result result = run(args, options);
    std::string expected_err;
    for (const std::string& name : names)
        if (!item.line.empty())
            expected_err += name + ": " + item.line + " : " + name + "\n";
    if (!item.line.empty())
        expected_err += "4 of 4 files failed\n";
    EXPECT_EQ(result.err, expected_err);
    EXPECT_EQ(result.status, item.line.empty() ? 0 : 1);
    for (size_t i = 0; i < names.size(); ++i) {
        struct stat after = status_of(path(names[i]));
        EXPECT_EQ(after.st_uid, COLLEAGUE);
        EXPECT_EQ(after.st_gid, SHARED_GROUP);
        EXPECT_EQ(after.st_mode & 07777, 0644u);
        EXPECT_EQ(after.st_mtim.tv_sec, before[i].st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before[i].st_mtim.tv_nsec);
        if (!item.line.empty()) {
            EXPECT_TRUE(same_bytes(read_file(path(names[i])), movies[i]));
            EXPECT_EQ(after.st_ino, before[i].st_ino);
        }
    }
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(nothing_of_ours_in(scratch_));
}

INSTANTIATE_TEST_SUITE_P(
    AsRoot, KeptFailureTest,
    ::testing::Values(
        KeptFailure{"OwnerRefused", "fchown:error=EPERM",
                    "Can't keep the owner: Operation not permitted"},
        KeptFailure{"ModeFailed", "fchmod:error=EIO", "Can't keep the mode: Input/output error"},
        KeptFailure{"AttributeRefused", "fsetxattr:error=EPERM",
                    "Can't keep the attribute user.note: Operation not permitted"},
        KeptFailure{"AttributeOutOfRoom", "fsetxattr:error=ENOSPC",
                    "Write error: No space left on device"},
        KeptFailure{"AttributesNotSupported", "fsetxattr:error=EOPNOTSUPP", ""}),
    [](const auto& info) { return info.param.label; });

using UnprivilegedKeepTest = ReadersTest;

// An unprivileged run on a colleague's group-writable movie, in a folder of
// the group's: the result is the runner's, with the group and mode kept, as
// before.
TEST_F(UnprivilegedKeepTest, ColleaguesGroupFileBecomesTheRunnersWithItsGroup)
{
    std::string movie = fws(text_like(9000));
    ASSERT_EQ(mkdir(path("shared").c_str(), 0775), 0);
    ASSERT_EQ(chmod(path("shared").c_str(), 0775), 0);
    ASSERT_EQ(chown(path("shared").c_str(), COLLEAGUE, SHARED_GROUP), 0);
    file_of("shared/m.swf", movie, COLLEAGUE, SHARED_GROUP, 0664);
    run_options options;
    options.unprivileged = true;
    run_result result = run({"shared/m.swf"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(read_file(path("shared/m.swf")), expected_compressed(movie, 9)));
    struct stat out = status_of(path("shared/m.swf"));
    EXPECT_EQ(out.st_uid, NEIGHBOUR);
    EXPECT_EQ(out.st_gid, SHARED_GROUP);
    EXPECT_EQ(out.st_mode & 07777, 0664u);
}

} // namespace
