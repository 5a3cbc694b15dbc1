// The final move replaces only the file that was there when the run
// checked: a file that appears at a new output's name, an output swapped
// for another file, or a movie saved anew while its old version was being
// converted, is left as it is and the run fails. An in-place run never
// follows a link. Each race is played by the swap shim at the moment the
// conversion is done and its result not yet moved (the first sync or move
// the run makes), so no outcome depends on timing; the filesystem that
// refuses the flags of renameat2 is played by strace.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

// The neighbour, uid and gid 65534 (nobody).
constexpr uid_t NEIGHBOUR = 65534;
const std::string THEIRS = "the neighbour's own file";

std::string link_of(const std::string& path)
{
    char target[PATH_MAX];
    ssize_t length = readlink(path.c_str(), target, sizeof target);
    return length < 0 ? "(no link)" : std::string(target, static_cast<size_t>(length));
}

std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// Where the run's temporary folder is, and how its final move is made.
struct move_kind {
    bool across = false;   // TMPDIR on /dev/shm: the result is copied beside the output
    bool refused = false;  // every renameat2 fails with EINVAL, as on a filesystem without its flags
};

// A scratch folder with a second temporary folder on /dev/shm, a folder
// pub/ of the neighbour's, and the neighbour's move at the moment the
// conversion is done.
class MoveTest : public ToolTest {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to play root and the neighbour";
        ToolTest::SetUp();
        other_tmp_ = make_scratch_folder("/dev/shm");
        chmod(other_tmp_.c_str(), 01777);
        ASSERT_EQ(mkdir(path("pub").c_str(), 0755), 0);
        ASSERT_EQ(chown(path("pub").c_str(), NEIGHBOUR, NEIGHBOUR), 0);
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
    // The run's options for kind, with the neighbour's shim loaded.
    run_options options_for(move_kind kind) const
    {
        run_options options = with_swap_shim({});
        options.file_mode_mask = 022;
        if (kind.across)
            options.tmpdir = other_tmp_;
        if (kind.refused)
            options.strace = {"-f", "-e", "trace=renameat2", "-e",
                              "inject=renameat2:error=EINVAL"};
        options.env["SWAP_SHIM_CALL"] = "move";
        return options;
    }
    // At the move, the neighbour renames their file file onto the name put.
    static void put_at_the_move(run_options& options, const std::string& file,
                                const std::string& put)
    {
        options.env["SWAP_SHIM_USER"] = std::to_string(NEIGHBOUR);
        options.env["SWAP_SHIM_FILE"] = file;
        options.env["SWAP_SHIM_PUT"] = put;
    }
    // A file of the neighbour's with bytes and mode.
    void their_file(const std::string& name, const std::string& bytes, mode_t mode) const
    {
        write_file(path(name), bytes);
        ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
        ASSERT_EQ(chown(path(name).c_str(), NEIGHBOUR, NEIGHBOUR), 0);
    }
    // What the run's temporary folder holds after it: nothing, when clean.
    std::vector<std::string> left(const run_options& options) const
    {
        return options.tmpdir.empty() ? leftovers() : list_folder(options.tmpdir);
    }
    void skip_unless_possible(move_kind kind)
    {
        if (kind.across && cross_device_unavailable())
            GTEST_SKIP() << "/dev/shm is on the scratch folder's filesystem";
    }

    std::string other_tmp_;
};

// The file at path is the one that was at the inode before: untouched.
::testing::AssertionResult untouched(const std::string& path, const struct stat& before,
                                     const std::string& bytes)
{
    struct stat now = status_of(path);
    if (now.st_ino != before.st_ino || now.st_dev != before.st_dev)
        return ::testing::AssertionFailure() << path << " is another file now";
    if (now.st_mode != before.st_mode || now.st_uid != before.st_uid ||
        now.st_gid != before.st_gid)
        return ::testing::AssertionFailure()
               << path << " mode " << std::oct << now.st_mode << " owner " << std::dec
               << now.st_uid << ":" << now.st_gid << ", was " << std::oct << before.st_mode
               << " " << std::dec << before.st_uid << ":" << before.st_gid;
    if (now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
        return ::testing::AssertionFailure() << path << " was written";
    return same_bytes(read_file(path), bytes);
}

struct PlantedOutput {
    const char* label;
    bool forced; // -f, with nothing at the output's name at the check
    move_kind kind;
    friend void PrintTo(const PlantedOutput& item, std::ostream* os) { *os << item.label; }
};

class PlantedOutputTest : public MoveTest, public ::testing::WithParamInterface<PlantedOutput> {};

// Root decodes its private movie into pub/out.swf, a name nothing stands
// at; as the result is about to take the name, the neighbour creates it as
// their own 0666 file. The move never replaces it: the run fails with the
// output's name, the neighbour's file keeps its bytes, owner and mode, and
// neither root's result nor a copy of it is left anywhere.
TEST_P(PlantedOutputTest, PlantedFileIsLeftAndTheRunFails)
{
    const PlantedOutput& item = GetParam();
    skip_unless_possible(item.kind);
    std::string movie = cws(text_like(30000));
    write_file(path("private.swf"), movie);
    chmod(path("private.swf").c_str(), 0600);
    their_file("pub/theirs", THEIRS, 0666);
    struct stat planted = status_of(path("pub/theirs"));
    run_options options = options_for(item.kind);
    put_at_the_move(options, path("pub/theirs"), path("pub/out.swf"));
    std::vector<std::string> args = {"-d", "private.swf", "pub/out.swf"};
    if (item.forced)
        args.insert(args.begin(), "-f");
    run_result result = run(args, options);

    ASSERT_FALSE(file_exists(path("pub/theirs"))) << "the neighbour never struck\n" << result.err;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "File is exist: pub/out.swf\n");
    EXPECT_EQ(result.out, decompress_report(movie));
    EXPECT_TRUE(untouched(path("pub/out.swf"), planted, THEIRS));
    EXPECT_EQ(list_folder(path("pub")), std::vector<std::string>{"out.swf"});
    EXPECT_TRUE(left(options).empty());
    EXPECT_TRUE(same_bytes(read_file(path("private.swf")), movie));
}

INSTANTIATE_TEST_SUITE_P(
    Neighbour, PlantedOutputTest,
    ::testing::Values(PlantedOutput{"NewOutput", false, {}},
                      PlantedOutput{"NewOutputForced", true, {}},
                      PlantedOutput{"NewOutputAcross", false, {true, false}},
                      PlantedOutput{"NewOutputForcedAcross", true, {true, false}},
                      PlantedOutput{"NewOutputFlagsRefused", false, {false, true}},
                      PlantedOutput{"NewOutputForcedFlagsRefusedAcross", true, {true, true}}),
    [](const auto& info) { return info.param.label; });

struct ReplacedOutput {
    const char* label;
    bool swapped; // the neighbour puts another file at the output's name
    move_kind kind;
    friend void PrintTo(const ReplacedOutput& item, std::ostream* os) { *os << item.label; }
};

class ReplacedOutputTest : public MoveTest, public ::testing::WithParamInterface<ReplacedOutput> {};

// Root decodes its private movie with -f onto pub/out.swf, the neighbour's
// 0640 output. When that name still leads to the file checked at the start,
// it is replaced, and the result is root's and private as the movie is:
// the neighbour could not read the movie, so their file's owner and mode
// are not kept (the rules of what is kept have tests of their own); when the
// neighbour has put another file there meanwhile, that file stays as it is,
// the run fails with the output's name, and no work file or copy is left.
TEST_P(ReplacedOutputTest, OnlyTheCheckedFileIsReplaced)
{
    const ReplacedOutput& item = GetParam();
    skip_unless_possible(item.kind);
    std::string body = text_like(30000);
    std::string movie = cws(body);
    write_file(path("private.swf"), movie);
    chmod(path("private.swf").c_str(), 0600);
    their_file("pub/out.swf", "the neighbour's old output", 0640);
    their_file("pub/theirs", THEIRS, 0666);
    struct stat swapped_in = status_of(path("pub/theirs"));
    run_options options = options_for(item.kind);
    if (item.swapped)
        put_at_the_move(options, path("pub/theirs"), path("pub/out.swf"));
    run_result result = run({"-f", "-d", "private.swf", "pub/out.swf"}, options);

    EXPECT_EQ(result.out, decompress_report(movie));
    EXPECT_TRUE(left(options).empty());
    if (!item.swapped) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(same_bytes(read_file(path("pub/out.swf")), fws(body)));
        struct stat out = status_of(path("pub/out.swf"));
        EXPECT_EQ(out.st_mode, S_IFREG | 0600);
        EXPECT_EQ(out.st_uid, 0u);
        EXPECT_EQ(sorted(list_folder(path("pub"))),
                  (std::vector<std::string>{"out.swf", "theirs"}));
        return;
    }
    ASSERT_FALSE(file_exists(path("pub/theirs"))) << "the neighbour never struck\n" << result.err;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "File changed during the run: pub/out.swf\n");
    EXPECT_TRUE(untouched(path("pub/out.swf"), swapped_in, THEIRS));
    EXPECT_EQ(list_folder(path("pub")), std::vector<std::string>{"out.swf"});
}

INSTANTIATE_TEST_SUITE_P(
    Neighbour, ReplacedOutputTest,
    ::testing::Values(ReplacedOutput{"SameFile", false, {}},
                      ReplacedOutput{"SameFileAcross", false, {true, false}},
                      ReplacedOutput{"SameFileFlagsRefused", false, {false, true}},
                      ReplacedOutput{"SameFileFlagsRefusedAcross", false, {true, true}},
                      ReplacedOutput{"Swapped", true, {}},
                      ReplacedOutput{"SwappedAcross", true, {true, false}},
                      ReplacedOutput{"SwappedFlagsRefused", true, {false, true}},
                      ReplacedOutput{"SwappedFlagsRefusedAcross", true, {true, true}}),
    [](const auto& info) { return info.param.label; });

struct LostUpdate {
    const char* label;
    std::vector<std::string> options; // before the one name, pub/m.swf
    move_kind kind;
    friend void PrintTo(const LostUpdate& item, std::ostream* os) { *os << item.label; }
};

class LostUpdateTest : public MoveTest, public ::testing::WithParamInterface<LostUpdate> {};

// Root converts pub/m.swf in place in a user's folder (the neighbour's);
// while it runs, the user saves a new version of the movie (written beside, renamed over the
// name). The conversion of the old version never replaces the new one: the
// run fails with the name, and the new version stays as the user saved it.
TEST_P(LostUpdateTest, NewVersionSavedDuringTheRunIsKept)
{
    const LostUpdate& item = GetParam();
    skip_unless_possible(item.kind);
    bool recompress = std::find(item.options.begin(), item.options.end(), "-r") !=
                      item.options.end();
    bool batch = std::find(item.options.begin(), item.options.end(), "-i") != item.options.end();
    std::string plain = fws(text_like(40000));
    // Packed at level 1, so that recompressing it changes its bytes.
    std::string loose = cws(text_like(30000, 6), 10, -1, 1);
    std::string old_version = recompress ? loose : plain;
    std::string new_version = fws(text_like(20000, 9));
    their_file("pub/m.swf", old_version, 0644);
    their_file("pub/.m.swf.saving", new_version, 0644);
    struct stat saved = status_of(path("pub/.m.swf.saving"));
    run_options options = options_for(item.kind);
    put_at_the_move(options, path("pub/.m.swf.saving"), path("pub/m.swf"));
    std::vector<std::string> args = item.options;
    args.push_back("pub/m.swf");
    run_result result = run(args, options);

    ASSERT_FALSE(file_exists(path("pub/.m.swf.saving"))) << "the user never saved\n"
                                                         << result.err;
    EXPECT_EQ(result.status, 1);
    std::string again = fws(text_like(30000, 6));
    std::string report = recompress ? decompress_report(loose) +
                                          compress_report(again, expected_compressed(again, 9))
                                    : compress_report(plain, expected_compressed(plain, 9));
    std::string failure = "File changed during the run: pub/m.swf\n";
    if (batch) {
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, named("pub/m.swf", failure) + "1 of 1 files failed\n");
    } else {
        EXPECT_EQ(result.out, report);
        EXPECT_EQ(result.err, failure);
    }
    EXPECT_TRUE(untouched(path("pub/m.swf"), saved, new_version));
    EXPECT_EQ(list_folder(path("pub")), std::vector<std::string>{"m.swf"});
    EXPECT_TRUE(left(options).empty());
}

INSTANTIATE_TEST_SUITE_P(
    User, LostUpdateTest,
    ::testing::Values(LostUpdate{"Flip", {}, {}},
                      LostUpdate{"Recompress", {"-r"}, {}},
                      LostUpdate{"FlipAcross", {}, {true, false}},
                      LostUpdate{"FlipFlagsRefused", {}, {false, true}},
                      LostUpdate{"RecompressFlagsRefusedAcross", {"-r"}, {true, true}},
                      LostUpdate{"ManyFiles", {"-i"}, {}},
                      LostUpdate{"ManyFilesRecompress", {"-i", "-r"}, {}},
                      LostUpdate{"ManyFilesTwoJobs", {"-i", "-T", "2"}, {}},
                      LostUpdate{"ManyFilesRecompressAcross", {"-i", "-r"}, {true, false}},
                      LostUpdate{"ManyFilesFlagsRefused", {"-i"}, {false, true}}),
    [](const auto& info) { return info.param.label; });

// A cws movie packed at level 1: every one-name form has work to do on it.
const std::string LOOSE = cws(text_like(3000, 3), 10, -1, 1);

struct InPlaceLink {
    const char* label;
    std::vector<std::string> args; // the name is soft.swf, a link to a.swf
    friend void PrintTo(const InPlaceLink& item, std::ostream* os) { *os << item.label; }
};

class InPlaceLinkTest : public ToolTest, public ::testing::WithParamInterface<InPlaceLink> {};

// A name converted in place that is a symbolic link is refused: the link
// and the file it leads to stay as they are, whatever the form of the run.
TEST_P(InPlaceLinkTest, LinkIsRefused)
{
    write_file(path("a.swf"), LOOSE);
    ASSERT_EQ(symlink("a.swf", path("soft.swf").c_str()), 0);
    ASSERT_EQ(symlink("nowhere.swf", path("dangling.swf").c_str()), 0);
    struct stat target = status_of(path("a.swf"));
    const std::vector<std::string>& args = GetParam().args;
    run_result result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Not a regular file: " + args.back() + "\n");
    EXPECT_EQ(link_of(path("soft.swf")), "a.swf");
    EXPECT_EQ(link_of(path("dangling.swf")), "nowhere.swf");
    EXPECT_TRUE(untouched(path("a.swf"), target, LOOSE));
    EXPECT_EQ(sorted(list_folder(scratch_)),
              (std::vector<std::string>{"a.swf", "dangling.swf", "soft.swf", "tmp"}));
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, InPlaceLinkTest,
    ::testing::Values(InPlaceLink{"Flip", {"soft.swf"}},
                      InPlaceLink{"Recompress", {"-r", "soft.swf"}},
                      InPlaceLink{"RecompressPlain", {"-r", "-d", "soft.swf"}},
                      InPlaceLink{"RecompressLzma", {"-z", "-r", "soft.swf"}},
                      InPlaceLink{"FlipDangling", {"dangling.swf"}},
                      InPlaceLink{"RecompressDangling", {"-r", "dangling.swf"}}),
    [](const auto& info) { return info.param.label; });

using LinkInputTest = ToolTest;

// With two names, the input is read through a link as before: only a name
// that is replaced must not be one.
TEST_F(LinkInputTest, TwoNameInputThroughALinkIsRead)
{
    write_file(path("a.swf"), LOOSE);
    ASSERT_EQ(symlink("a.swf", path("soft.swf").c_str()), 0);
    run_result result = run({"-d", "soft.swf", "out.swf"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, decompress_report(LOOSE));
    EXPECT_TRUE(same_bytes(read_file(path("out.swf")), fws(text_like(3000, 3))));
    EXPECT_EQ(link_of(path("soft.swf")), "a.swf");
    EXPECT_TRUE(same_bytes(read_file(path("a.swf")), LOOSE));
}

struct BatchLink {
    const char* label;
    const char* jobs;
    bool link_first;
    friend void PrintTo(const BatchLink& item, std::ostream* os) { *os << item.label; }
};

class BatchLinkTest : public ToolTest, public ::testing::WithParamInterface<BatchLink> {};

// With -i, a name that is a symbolic link fails with its name in front and
// counts as failed; it does not stand for its target, which is converted
// under its own name, before or after the link.
TEST_P(BatchLinkTest, LinkFailsAndItsTargetIsConverted)
{
    const BatchLink& item = GetParam();
    write_file(path("a.swf"), LOOSE);
    ASSERT_EQ(symlink("a.swf", path("soft.swf").c_str()), 0);
    std::vector<std::string> names = {"a.swf", "soft.swf"};
    if (item.link_first)
        std::swap(names[0], names[1]);
    std::vector<std::string> args = {"-i", "-T", item.jobs};
    args.insert(args.end(), names.begin(), names.end());
    run_result result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "soft.swf: Not a regular file: soft.swf\n1 of 2 files failed\n");
    EXPECT_EQ(link_of(path("soft.swf")), "a.swf");
    EXPECT_TRUE(same_bytes(read_file(path("a.swf")), fws(text_like(3000, 3))));
    EXPECT_EQ(sorted(list_folder(scratch_)),
              (std::vector<std::string>{"a.swf", "soft.swf", "tmp"}));
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, BatchLinkTest,
    ::testing::Values(BatchLink{"OneJobLinkFirst", "1", true},
                      BatchLink{"OneJobLinkAfter", "1", false},
                      BatchLink{"TwoJobsLinkFirst", "2", true},
                      BatchLink{"TwoJobsLinkAfter", "2", false}),
    [](const auto& info) { return info.param.label; });

// One fsync a traced run made: by which thread, its number among that
// thread's fsyncs (from 1, as strace counts for injection), and the path of
// the descriptor synced.
struct traced_sync {
    std::string thread;
    int number;
    std::string path;
};

// The fsyncs in a trace written by strace -f -y -e trace=fsync.
std::vector<traced_sync> syncs_in(const std::string& trace)
{
    std::vector<traced_sync> syncs;
    std::map<std::string, int> counts;
    std::ifstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        size_t call = line.find("fsync(");
        size_t open = line.find('<', call);
        size_t close = line.find(">)", open);
        if (call == std::string::npos || open == std::string::npos ||
            close == std::string::npos)
            continue;
        // strace -f puts the thread's id in front once there are several.
        std::string thread = std::isdigit(static_cast<unsigned char>(line[0]))
                                 ? line.substr(0, line.find(' '))
                                 : "";
        syncs.push_back({thread, ++counts[thread], line.substr(open + 1, close - open - 1)});
    }
    return syncs;
}

std::string real_path(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

class NewOutputSyncTest : public MoveTest, public ::testing::WithParamInterface<bool> {};

// A new output is synced as a replaced one is: the file before its move,
// then its folder. A failed sync of either fails the run with the output's
// name: before the move nothing is at the name, after it the result is
// there but not known to be on disk. Which fsync is which comes from a
// traced run; each is then made to fail.
TEST_P(NewOutputSyncTest, FileAndFolderAreSynced)
{
    move_kind kind{GetParam(), false};
    skip_unless_possible(kind);
    std::string body = text_like(30000);
    std::string movie = cws(body);
    write_file(path("in.swf"), movie);
    ASSERT_EQ(mkdir(path("traces").c_str(), 0755), 0);
    run_options options;
    if (kind.across)
        options.tmpdir = other_tmp_;
    options.strace = {"-o", path("traces/trace"), "-f", "-y", "-e", "trace=fsync"};
    run_result result = run({"-d", "in.swf", "pub/out.swf"}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<traced_sync> syncs = syncs_in(path("traces/trace"));
    std::string folder = real_path(path("pub"));
    auto of_folder = std::find_if(syncs.begin(), syncs.end(),
                                  [&](const traced_sync& sync) { return sync.path == folder; });
    std::string temp_folder = real_path(kind.across ? other_tmp_ : tmpdir_);
    auto of_file = std::find_if(syncs.begin(), of_folder, [&](const traced_sync& sync) {
        return sync.path != temp_folder;
    });
    EXPECT_GE(syncs.size(), 2u);
    ASSERT_NE(of_folder, syncs.end()) << "the output's folder was never synced";
    ASSERT_NE(of_file, of_folder) << "no file was synced before the output's folder";
    EXPECT_TRUE(same_bytes(read_file(path("pub/out.swf")), fws(body)));

    for (const traced_sync& failing : {*of_file, *of_folder}) {
        bool moved = failing.path == folder;
        unlink(path("pub/out.swf").c_str());
        options.strace = {"-f", "-e", "trace=fsync", "-e",
                          "inject=fsync:error=EIO:when=" + std::to_string(failing.number)};
        result = run({"-d", "in.swf", "pub/out.swf"}, options);
        SCOPED_TRACE(failing.path);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Write error: Input/output error : pub/out.swf\n");
        EXPECT_EQ(result.out, decompress_report(movie));
        if (moved)
            EXPECT_TRUE(same_bytes(read_file(path("pub/out.swf")), fws(body)));
        else
            EXPECT_FALSE(file_exists(path("pub/out.swf")));
        EXPECT_TRUE(list_folder(options.tmpdir.empty() ? tmpdir_ : options.tmpdir).empty());
        EXPECT_EQ(list_folder(path("pub")),
                  moved ? std::vector<std::string>{"out.swf"} : std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(NewOutput, NewOutputSyncTest, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "AcrossFilesystems" : "OneFilesystem");
                         });

} // namespace
