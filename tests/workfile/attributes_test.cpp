// What a replaced file keeps: its owner, group and mode, its ACL and its
// user attributes, taken from what was read or from the file replaced,
// never through a link; and never its security attributes.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "support/acl_bytes.h"
#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

constexpr uid_t NOBODY = 65534;
// The owner of the movies whose attributes are kept: neither root, who
// runs the tests, nor nobody, whom their ACL names.
constexpr uid_t OWNER = 1;

const char* const ACL_NAME = "system.posix_acl_access";
const char* const NOTE_NAME = "user.note";
const char* const CAPABILITY_NAME = "security.capability";

// The value of the attribute name of path (not followed), or "(none)".
std::string attribute(const std::string& path, const char* name)
{
    char value[4096];
    ssize_t size = lgetxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? "(none)" : std::string(value, static_cast<size_t>(size));
}

void append32(std::string& bytes, uint32_t value)
{
    bytes += le32(value);
}

std::string acl_letting_nobody_read()
{
    return acl_letting_user_read(NOBODY);
}

// A file capability (cap_net_raw+ep) as the kernel stores it: revision 2
// with the effective flag, then the permitted and inheritable sets.
std::string net_raw_capability()
{
    std::string bytes = le32(0x02000001);
    append32(bytes, 1u << 13);
    append32(bytes, 0);
    append32(bytes, 0);
    append32(bytes, 0);
    return bytes;
}

class AttributeTest : public ToolTest {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to give files to another owner";
        ToolTest::SetUp();
        other_tmp_ = make_scratch_folder("/dev/shm");
        chmod(other_tmp_.c_str(), 01777);
    }
    void TearDown() override
    {
        if (!other_tmp_.empty())
            remove_tree(other_tmp_);
        ToolTest::TearDown();
    }
    bool cross_device_unavailable() const
    {
        return status_of(other_tmp_).st_dev == status_of(scratch_).st_dev;
    }
    // Gives the file at name OWNER's ownership, the ACL, a note and, where
    // this system lets root set one, a file capability; returns whether the
    // capability is there.
    bool give_attributes(const std::string& name)
    {
        std::string file = path(name);
        chmod(file.c_str(), 0600);
        EXPECT_EQ(chown(file.c_str(), OWNER, OWNER), 0);
        std::string acl = acl_letting_nobody_read();
        EXPECT_EQ(setxattr(file.c_str(), ACL_NAME, acl.data(), acl.size(), 0), 0)
            << std::strerror(errno);
        EXPECT_EQ(setxattr(file.c_str(), NOTE_NAME, "shot in May", 11, 0), 0)
            << std::strerror(errno);
        std::string capability = net_raw_capability();
        return setxattr(file.c_str(), CAPABILITY_NAME, capability.data(), capability.size(), 0) ==
               0;
    }

    std::string other_tmp_;
};

enum class holder { movie, other_output, link_target };

struct KeptCase {
    const char* label;
    std::vector<std::string> args;
    holder kept_from; // m.swf, out.swf, or real.swf behind link.swf
    bool packed;      // m.swf (or real.swf) is compressed, at level 1
    bool across;
    friend void PrintTo(const KeptCase& item, std::ostream* os) { *os << item.label; }
};

class KeptAttributeTest : public AttributeTest, public ::testing::WithParamInterface<KeptCase> {};

// A 0600 movie that one more user may read through its ACL, with a note of
// its owner's: after a flip, a recompression, a -f onto it, and across
// filesystems, it still has both, its owner, group and mode, and that user
// can still read it. Its file capability is never carried.
TEST_P(KeptAttributeTest, ReplacedFileKeepsAclAndUserAttributes)
{
    const KeptCase& item = GetParam();
    if (item.across && cross_device_unavailable())
        GTEST_SKIP() << "/dev/shm is on the scratch folder's filesystem";
    std::string body = text_like(20000);
    std::string plain = fws(body);
    std::string movie = item.packed ? cws(body, 10, -1, 1) : plain;
    write_file(path("in.swf"), cws(body));
    std::string kept_name = item.kept_from == holder::other_output ? "out.swf"
                            : item.kept_from == holder::link_target ? "real.swf"
                                                                    : "m.swf";
    std::string result_name = item.kept_from == holder::link_target ? "link.swf" : kept_name;
    write_file(path(kept_name), item.kept_from == holder::other_output ? "previous" : movie);
    if (item.kept_from == holder::link_target) {
        ASSERT_EQ(symlink("real.swf", path("link.swf").c_str()), 0);
    }
    bool has_capability = give_attributes(kept_name);
    struct stat before = status_of(path(kept_name));
    std::string acl = attribute(path(kept_name), ACL_NAME);
    ASSERT_EQ(before.st_mode & 07777, 0640u) << "the ACL's mask shows as the group's bits";

    run_options options;
    if (item.across)
        options.tmpdir = other_tmp_;
    run_result result = run(item.args, options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::string out = path(result_name);
    struct stat after = status_of(out);
    ASSERT_TRUE(S_ISREG(after.st_mode));
    bool decompressed = item.args[0] == "-f" && item.args[1] == "-d";
    EXPECT_TRUE(same_bytes(read_file(out), decompressed ? plain : expected_compressed(plain, 9)));
    EXPECT_EQ(after.st_uid, OWNER);
    EXPECT_EQ(after.st_gid, OWNER);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(attribute(out, ACL_NAME), acl);
    EXPECT_EQ(attribute(out, NOTE_NAME), "shot in May");
    EXPECT_TRUE(user_can_read(NOBODY, out));
    if (has_capability) {
        EXPECT_EQ(attribute(out, CAPABILITY_NAME), "(none)");
    }
    if (item.kept_from == holder::link_target) {
        EXPECT_TRUE(same_bytes(read_file(path("real.swf")), movie)); // behind the link, untouched
    }
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(list_folder(other_tmp_).empty());
    for (const std::string& name : list_folder(scratch_))
        EXPECT_NE(name.rfind("swf", 0), 0u) << "a copy was left: " << name;
}

INSTANTIATE_TEST_SUITE_P(
    Replace, KeptAttributeTest,
    ::testing::Values(
        KeptCase{"Flip", {"m.swf"}, holder::movie, false, false},
        KeptCase{"Recompress", {"-r", "m.swf"}, holder::movie, true, false},
        KeptCase{"SameFileUnderTwoNames", {"-f", "-d", "m.swf", "./m.swf"}, holder::movie, true,
                 false},
        KeptCase{"ForcedOntoAnotherFile", {"-f", "-d", "in.swf", "out.swf"}, holder::other_output,
                 false, false},
        KeptCase{"FlipAcross", {"m.swf"}, holder::movie, false, true},
        KeptCase{"RecompressAcross", {"-r", "m.swf"}, holder::movie, true, true},
        KeptCase{"ForcedOntoAnotherFileAcross", {"-f", "-d", "in.swf", "out.swf"},
                 holder::other_output, false, true}),
    [](const auto& info) { return info.param.label; });

// With -f onto a link, the link itself is replaced by a new file, with the
// mode of a new output and the running user as owner: nothing of the file
// behind the link is taken over, and that file is left as it was.
TEST_F(AttributeTest, ForcedOntoALinkMakesANewFile)
{
    std::string body = text_like(20000);
    write_file(path("in.swf"), cws(body));
    chmod(path("in.swf").c_str(), 0604);
    write_file(path("target.swf"), "someone else's");
    give_attributes("target.swf");
    std::string acl = attribute(path("target.swf"), ACL_NAME);
    ASSERT_EQ(symlink("target.swf", path("out.swf").c_str()), 0);
    run_options options;
    options.file_mode_mask = 022;
    run_result result = run({"-f", "-d", "in.swf", "out.swf"}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    struct stat out = status_of(path("out.swf"));
    ASSERT_TRUE(S_ISREG(out.st_mode));
    EXPECT_TRUE(same_bytes(read_file(path("out.swf")), fws(body)));
    EXPECT_EQ(out.st_uid, 0u);
    EXPECT_EQ(out.st_gid, 0u);
    EXPECT_EQ(out.st_mode & 07777, 0604u); // 0644 less the umask, no wider than the input
    EXPECT_EQ(attribute(path("out.swf"), ACL_NAME), "(none)");
    EXPECT_EQ(attribute(path("out.swf"), NOTE_NAME), "(none)");
    struct stat target = status_of(path("target.swf"));
    EXPECT_EQ(read_file(path("target.swf")), "someone else's");
    EXPECT_EQ(target.st_uid, OWNER);
    EXPECT_EQ(target.st_mode & 07777, 0640u);
    EXPECT_EQ(attribute(path("target.swf"), ACL_NAME), acl);
    EXPECT_TRUE(leftovers().empty());
}

} // namespace
