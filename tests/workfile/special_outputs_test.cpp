// Only regular files are ever replaced: with -f, an output that is a
// device, a FIFO, a socket or a folder, or a link to one, is refused before
// anything is created, and the node stays as it was.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

struct SpecialOutput {
    const char* label;
    const char* output;   // the name given as the output
    const char* node;     // the node the test makes there, or behind the link
    std::vector<std::string> options;
    friend void PrintTo(const SpecialOutput& item, std::ostream* os) { *os << item.label; }
};

class SpecialOutputTest : public ToolTest, public ::testing::WithParamInterface<SpecialOutput> {
protected:
    // Makes the node that name stands for (null, fifo, socket, folder,
    // link-*) in the scratch folder. Returns false when this system will
    // not let the test make it.
    bool make_node(const std::string& name)
    {
        std::string at = path(name);
        if (name == "null") // like /dev/null, but ours to lose
            return mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
        if (name == "fifo")
            return mkfifo(at.c_str(), 0644) == 0;
        if (name == "folder")
            return mkdir(at.c_str(), 0755) == 0;
        if (name == "socket") {
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            if (fd < 0 || at.size() >= sizeof address.sun_path)
                return false;
            std::strcpy(address.sun_path, at.c_str());
            bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            close(fd); // the name stays, as a socket nobody listens on
            return bound;
        }
        return false;
    }
};

// "Not a regular file: NAME", status 1, no work file, no new name beside
// the node, and the node (type, device number, inode) unchanged.
TEST_P(SpecialOutputTest, RefusedBeforeAnythingIsCreated)
{
    const SpecialOutput& item = GetParam();
    if (!make_node(item.node))
        GTEST_SKIP() << "cannot make a " << item.node << " here: " << std::strerror(errno);
    std::string output = item.output;
    if (output != item.node) {
        ASSERT_EQ(symlink(item.node, path(output).c_str()), 0);
    }
    write_file(path("in.swf"), cws(text_like(3000)));
    struct stat node_before = {}, name_before = {};
    ASSERT_EQ(lstat(path(item.node).c_str(), &node_before), 0);
    ASSERT_EQ(lstat(path(output).c_str(), &name_before), 0);
    std::vector<std::string> names = list_folder(scratch_);
    std::vector<std::string> args = item.options;
    args.push_back("in.swf");
    args.push_back(output);
    run_result result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Not a regular file: " + output + "\n");
    EXPECT_TRUE(leftovers().empty());
    std::vector<std::string> names_after = list_folder(scratch_);
    std::sort(names.begin(), names.end());
    std::sort(names_after.begin(), names_after.end());
    EXPECT_EQ(names_after, names);
    struct stat node_after = {}, name_after = {};
    ASSERT_EQ(lstat(path(item.node).c_str(), &node_after), 0);
    ASSERT_EQ(lstat(path(output).c_str(), &name_after), 0);
    EXPECT_EQ(node_after.st_mode, node_before.st_mode);
    EXPECT_EQ(node_after.st_rdev, node_before.st_rdev);
    EXPECT_EQ(node_after.st_ino, node_before.st_ino);
    EXPECT_EQ(name_after.st_mode, name_before.st_mode);
    EXPECT_EQ(name_after.st_ino, name_before.st_ino);
}

INSTANTIATE_TEST_SUITE_P(
    Forced, SpecialOutputTest,
    ::testing::Values(SpecialOutput{"Device", "null", "null", {"-f", "-d"}},
                      SpecialOutput{"Fifo", "fifo", "fifo", {"-f", "-d"}},
                      SpecialOutput{"Socket", "socket", "socket", {"-f", "-d"}},
                      SpecialOutput{"Folder", "folder", "folder", {"-f", "-d"}},
                      SpecialOutput{"LinkToFifo", "link", "fifo", {"-f", "-d"}},
                      SpecialOutput{"LinkToDevice", "link", "null", {"-fr"}},
                      SpecialOutput{"LinkToFolder", "link", "folder", {"-f", "-d"}}),
    [](const auto& info) { return info.param.label; });

} // namespace
