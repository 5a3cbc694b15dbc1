// Root converts movies in folders a hostile neighbour may write to. Each
// race is played at the moment the attack needs it, by the swap shim or by
// fsync failing on cue, so the outcome never depends on timing: the
// protected file never changes, the result is never the neighbour's nor
// readable to them, and the status says what happened.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

// The neighbour, uid and gid 65534 (nobody).
constexpr uid_t NEIGHBOUR = 65534;

// Scratch folders with a second temporary folder in /dev/shm, for the runs
// whose final move crosses filesystems; and the shim's settings.
class RaceTest : public ToolTest {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to play root and the neighbour";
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
    // TMPDIR on the other filesystem; see cross_device_unavailable.
    run_options across(run_options options = {}) const
    {
        options.tmpdir = other_tmp_;
        return options;
    }
    // What the run's temporary folder holds after it: nothing, when clean.
    std::vector<std::string> left(const run_options& options) const
    {
        return options.tmpdir.empty() ? leftovers() : list_folder(options.tmpdir);
    }
    // The neighbour, as themselves, moves swapped aside and puts their link
    // or file in its place once the conversion is done and before its
    // result is moved: at the run's first sync or move, whichever comes
    // first and whichever call makes the move.
    run_options swap_at_the_move(const std::string& swapped, run_options options) const
    {
        options = with_swap_shim(options);
        options.env["SWAP_SHIM_CALL"] = "move";
        options.env["SWAP_SHIM_USER"] = std::to_string(NEIGHBOUR);
        options.env["SWAP_SHIM_FOLDER"] = swapped;
        return options;
    }
    bool cross_device_unavailable() const
    {
        return status_of(other_tmp_).st_dev == status_of(scratch_).st_dev;
    }

    std::string other_tmp_;
};

enum class swapped_for { their_file, link_to_setuid };

struct LinkRace {
    const char* label;
    swapped_for swap;
    bool forced; // -f -d root.swf pub/out.swf instead of flipping pub/m.swf in place
    bool across;
    friend void PrintTo(const LinkRace& item, std::ostream* os) { *os << item.label; }
};

class LinkRaceTest : public RaceTest, public ::testing::WithParamInterface<LinkRace> {};

// Root converts its private movie in the neighbour's folder pub/: in place
// (pub/m.swf, root's 0600 movie) or with -f onto pub/out.swf (the
// neighbour's old output). As the result is about to take the name, the
// neighbour moves what stands there aside and puts a file of their own, or
// a link to a root-owned setuid file, in its place. What they put there is
// never replaced nor written through: the run fails with the name, the file
// moved aside keeps its bytes, owner and mode, no file holds root's result
// for them to read, and nothing becomes set-id.
TEST_P(LinkRaceTest, WhatTheNeighbourPutsThereIsLeft)
{
    const LinkRace& race = GetParam();
    if (race.across && cross_device_unavailable())
        GTEST_SKIP() << "/dev/shm is on the scratch folder's filesystem";
    std::string body = text_like(30000);
    std::string movie = cws(body);
    write_file(path("root.swf"), movie);
    chmod(path("root.swf").c_str(), 0600);
    write_file(path("setuid"), "a root program");
    chmod(path("setuid").c_str(), 04755);
    ASSERT_EQ(mkdir(path("pub").c_str(), 0755), 0);
    ASSERT_EQ(chown(path("pub").c_str(), NEIGHBOUR, NEIGHBOUR), 0);
    std::string name = race.forced ? "pub/out.swf" : "pub/m.swf";
    std::string before = race.forced ? "the neighbour's old output" : movie;
    write_file(path(name), before);
    if (race.forced)
        ASSERT_EQ(chown(path(name).c_str(), NEIGHBOUR, NEIGHBOUR), 0);
    else
        chmod(path(name).c_str(), 0600);
    struct stat moved_aside = status_of(path(name));

    run_options options = race.across ? across() : run_options{};
    options.file_mode_mask = 022;
    options = swap_at_the_move(path(name), options);
    struct stat theirs = {};
    if (race.swap == swapped_for::their_file) {
        write_file(path("pub/theirs"), "the neighbour's own file");
        chmod(path("pub/theirs").c_str(), 0644);
        ASSERT_EQ(chown(path("pub/theirs").c_str(), NEIGHBOUR, NEIGHBOUR), 0);
        theirs = status_of(path("pub/theirs"));
        options.env["SWAP_SHIM_FILE"] = path("pub/theirs");
    } else {
        options.env["SWAP_SHIM_TARGET"] = path("setuid");
    }
    std::vector<std::string> args = {name};
    if (race.forced)
        args = {"-f", "-d", "root.swf", name};
    run_result result = run(args, options);

    ASSERT_TRUE(file_exists(path(name + ".taken"))) << "the neighbour never struck";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "File changed during the run: " + name + "\n");
    EXPECT_EQ(result.out, decompress_report(movie));
    struct stat now = status_of(path(name));
    if (race.swap == swapped_for::their_file) {
        EXPECT_EQ(now.st_ino, theirs.st_ino);
        EXPECT_EQ(now.st_mode, theirs.st_mode);
        EXPECT_EQ(now.st_uid, NEIGHBOUR);
        EXPECT_TRUE(same_bytes(read_file(path(name)), "the neighbour's own file"));
    } else {
        ASSERT_TRUE(S_ISLNK(now.st_mode));
        char target[4096];
        ssize_t length = readlink(path(name).c_str(), target, sizeof target);
        EXPECT_EQ(std::string(target, length > 0 ? size_t(length) : 0), path("setuid"));
    }
    struct stat aside = status_of(path(name + ".taken"));
    EXPECT_EQ(aside.st_ino, moved_aside.st_ino);
    EXPECT_EQ(aside.st_mode, moved_aside.st_mode);
    EXPECT_EQ(aside.st_uid, moved_aside.st_uid);
    EXPECT_TRUE(same_bytes(read_file(path(name + ".taken")), before));
    std::vector<std::string> names = list_folder(path("pub"));
    std::sort(names.begin(), names.end());
    std::string file_name = name.substr(4);
    EXPECT_EQ(names, (std::vector<std::string>{file_name, file_name + ".taken"}));
    // Neither file behind the links changed.
    EXPECT_TRUE(same_bytes(read_file(path("root.swf")), movie));
    EXPECT_EQ(status_of(path("root.swf")).st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(path("setuid")), "a root program");
    EXPECT_EQ(status_of(path("setuid")).st_mode & 07777, 04755u);
    EXPECT_EQ(status_of(path("setuid")).st_uid, 0u);
    EXPECT_TRUE(left(options).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Neighbour, LinkRaceTest,
    ::testing::Values(
        LinkRace{"InPlaceSwappedForTheirFile", swapped_for::their_file, false, false},
        LinkRace{"InPlaceSwappedForTheirFileAcross", swapped_for::their_file, false, true},
        LinkRace{"InPlaceSwappedForLinkToSetuid", swapped_for::link_to_setuid, false, false},
        LinkRace{"InPlaceSwappedForLinkToSetuidAcross", swapped_for::link_to_setuid, false, true},
        LinkRace{"ForcedOutputSwappedForLinkToSetuid", swapped_for::link_to_setuid, true, false},
        LinkRace{"ForcedOutputSwappedForLinkToSetuidAcross", swapped_for::link_to_setuid, true,
                 true}),
    [](const auto& info) { return info.param.label; });

class FolderRaceTest : public RaceTest, public ::testing::WithParamInterface<bool> {};

// Root flips pub/sub/m.swf; during the run the neighbour renames sub away
// and puts a link to a root-only folder in its place. Root's file in that
// folder never changes: the result goes into the folder named at the start,
// now under its new name, or nowhere.
TEST_P(FolderRaceTest, ResultGoesIntoTheFolderNamedAtTheStart)
{
    bool across_filesystems = GetParam();
    if (across_filesystems && cross_device_unavailable())
        GTEST_SKIP() << "/dev/shm is on the scratch folder's filesystem";
    std::string body = text_like(30000);
    std::string movie = fws(body);
    std::string precious = fws(text_like(5000, 7));
    ASSERT_EQ(mkdir(path("rootonly").c_str(), 0700), 0);
    write_file(path("rootonly/m.swf"), precious);
    chmod(path("rootonly/m.swf").c_str(), 0600);
    ASSERT_EQ(mkdir(path("pub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("pub/sub").c_str(), 0755), 0);
    write_file(path("pub/sub/m.swf"), movie);
    chmod(path("pub/sub/m.swf").c_str(), 0600);
    ASSERT_EQ(chown(path("pub").c_str(), NEIGHBOUR, NEIGHBOUR), 0);
    ASSERT_EQ(chown(path("pub/sub").c_str(), NEIGHBOUR, NEIGHBOUR), 0);
    run_options options = across_filesystems ? across() : run_options{};
    options = swap_at_the_move(path("pub/sub"), options);
    options.env["SWAP_SHIM_TARGET"] = path("rootonly");
    run_result result = run({"pub/sub/m.swf"}, options);
    EXPECT_EQ(result.out, compress_report(movie, expected_compressed(movie, 9)));

    ASSERT_TRUE(file_exists(path("pub/sub.taken"))) << "the neighbour never struck";
    EXPECT_TRUE(same_bytes(read_file(path("rootonly/m.swf")), precious));
    EXPECT_EQ(status_of(path("rootonly/m.swf")).st_mode & 07777, 0600u);
    EXPECT_EQ(list_folder(path("rootonly")), std::vector<std::string>{"m.swf"});
    std::string kept = read_file(path("pub/sub.taken/m.swf"));
    if (result.status == 0) {
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(same_bytes(kept, expected_compressed(movie, 9)));
        EXPECT_EQ(status_of(path("pub/sub.taken/m.swf")).st_mode & 07777, 0600u);
    } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(same_bytes(kept, movie));
    }
    EXPECT_EQ(list_folder(path("pub/sub.taken")), std::vector<std::string>{"m.swf"});
    EXPECT_TRUE(left(options).empty());
}

INSTANTIATE_TEST_SUITE_P(Neighbour, FolderRaceTest, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "AcrossFilesystems" : "OneFilesystem");
                         });

// The same swap earlier: after the output's folder is pinned, as the input
// is opened. What an in-place run reads must be the file it replaces, in
// the folder named at the start; otherwise root's movie in the neighbour's
// folder becomes a copy of a file from the root-only folder, mode and all,
// and a file that only its folder kept private is theirs to read.
TEST_F(RaceTest, FolderSwappedAsTheInputIsOpened)
{
    std::string movie = fws(text_like(30000));
    std::string secret = fws(text_like(5000, 7));
    ASSERT_EQ(mkdir(path("rootonly").c_str(), 0700), 0);
    write_file(path("rootonly/m.swf"), secret);
    chmod(path("rootonly/m.swf").c_str(), 0644); // private by its folder alone
    ASSERT_EQ(mkdir(path("pub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("pub/sub").c_str(), 0755), 0);
    write_file(path("pub/sub/m.swf"), movie);
    chmod(path("pub/sub/m.swf").c_str(), 0600);
    ASSERT_EQ(chown(path("pub").c_str(), NEIGHBOUR, NEIGHBOUR), 0);
    ASSERT_EQ(chown(path("pub/sub").c_str(), NEIGHBOUR, NEIGHBOUR), 0);
    run_options options = with_swap_shim({});
    options.env["SWAP_SHIM_CALL"] = "open";
    options.env["SWAP_SHIM_TRIGGER"] = path("pub/sub/m.swf");
    options.env["SWAP_SHIM_FOLDER"] = path("pub/sub");
    options.env["SWAP_SHIM_TARGET"] = path("rootonly");
    run_result result = run({"pub/sub/m.swf"}, options);

    ASSERT_TRUE(file_exists(path("pub/sub.taken"))) << "the neighbour never struck";
    EXPECT_TRUE(same_bytes(read_file(path("rootonly/m.swf")), secret));
    EXPECT_EQ(list_folder(path("rootonly")), std::vector<std::string>{"m.swf"});
    std::string kept = read_file(path("pub/sub.taken/m.swf"));
    EXPECT_FALSE(same_bytes(kept, expected_compressed(secret, 9)))
        << "the root-only movie was read and its result put in place of root's movie";
    if (result.status == 0) {
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(same_bytes(kept, expected_compressed(movie, 9)));
    } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(same_bytes(kept, movie));
    }
    EXPECT_FALSE(user_can_read(NEIGHBOUR, path("pub/sub.taken/m.swf")));
    EXPECT_TRUE(leftovers().empty());
}

struct WorkFileSwap {
    const char* label;
    std::vector<std::string> args; // the movie is m.swf
    const char* output;            // the file the run would write
    bool beside; // the result is synced at a private name beside the output, not in TMPDIR
    friend void PrintTo(const WorkFileSwap& item, std::ostream* os) { *os << item.label; }
};

class WorkFileSwapTest : public RaceTest, public ::testing::WithParamInterface<WorkFileSwap> {};

// The result's name is swapped for a link to a root-only file during the
// fsync that puts it on disk: in TMPDIR for a new output, beside the output
// for a result that replaces a file, after the old check of its name. The
// check right before the rename sees it, the run fails, neither the movie
// nor the file behind the link changes, and the neighbour's link is not
// removed as if it were ours.
TEST_P(WorkFileSwapTest, SwapDuringTheSyncIsCaughtBeforeTheRename)
{
    const WorkFileSwap& item = GetParam();
    std::string movie = fws(text_like(3000));
    write_file(path("m.swf"), movie);
    write_file(path("in.swf"), cws(text_like(2000)));
    write_file(path("precious"), "root only");
    chmod(path("precious").c_str(), 0600);
    run_options options = with_swap_shim({});
    options.env["SWAP_SHIM_CALL"] = "fsync";
    std::string folder = item.beside ? scratch_ : tmpdir_;
    options.env["SWAP_SHIM_FOLDER"] = folder + "/swf";
    options.env["SWAP_SHIM_TARGET"] = path("precious");
    run_result result = run(item.args, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, item.args[0] == "m.swf"
                              ? compress_report(movie, expected_compressed(movie, 9))
                              : decompress_report(read_file(path("in.swf"))));
    std::string said = item.beside ? "Can't rename file name: File exists\n" + tmpdir_ + "/swf"
                                   : "Work file was replaced: " + tmpdir_ + "/swf";
    ASSERT_EQ(result.err.rfind(said, 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), item.beside ? 3 : 1);
    EXPECT_TRUE(same_bytes(read_file(path("m.swf")), movie));
    EXPECT_FALSE(S_ISLNK(status_of(path("m.swf")).st_mode));
    if (item.output != std::string("m.swf")) {
        EXPECT_FALSE(file_exists(path(item.output)));
    }
    EXPECT_EQ(read_file(path("precious")), "root only");
    EXPECT_EQ(status_of(path("precious")).st_mode & 07777, 0600u);
    // The neighbour's link and our file they moved aside: nothing else.
    std::vector<std::string> theirs;
    for (const std::string& name : list_folder(folder))
        if (name.rfind("swf", 0) == 0)
            theirs.push_back(name);
    EXPECT_EQ(theirs.size(), 2u);
    if (item.beside) {
        EXPECT_TRUE(leftovers().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Neighbour, WorkFileSwapTest,
    ::testing::Values(WorkFileSwap{"FlipInPlace", {"m.swf"}, "m.swf", true},
                      WorkFileSwap{"ForcedOverAnotherFile", {"-f", "-d", "in.swf", "m.swf"},
                                   "m.swf", true},
                      WorkFileSwap{"NewOutput", {"-d", "in.swf", "new.swf"}, "new.swf", false}),
    [](const auto& info) { return info.param.label; });

enum class after_failure { output_kept, output_replaced };

struct SyncFailure {
    const char* label;
    std::vector<std::string> args; // the input is m.swf (plain) or in.swf (packed)
    bool across;
    int failing_fsync; // which fsync of the run fails, from 1
    const char* output;
    after_failure outcome;
    friend void PrintTo(const SyncFailure& item, std::ostream* os) { *os << item.label; }
};

class SyncFailureTest : public RaceTest, public ::testing::WithParamInterface<SyncFailure> {};

// A sync that fails fails the run with the output's name: before the rename
// (the work file, or the copy beside the output across filesystems) the
// output is untouched; after it (the folder) the new file is in place but
// not known to be safe, and the status says so. Nothing is left behind.
TEST_P(SyncFailureTest, FailedSyncFailsTheRun)
{
    const SyncFailure& item = GetParam();
    if (item.across && cross_device_unavailable())
        GTEST_SKIP() << "/dev/shm is on the scratch folder's filesystem";
    std::string plain = fws(text_like(40000));
    std::string packed = cws(text_like(30000, 5));
    // Packed at level 1, so that recompressing it changes its bytes.
    std::string loose = cws(text_like(30000, 6), 10, -1, 1);
    bool recompress = item.args[0] == "-r";
    write_file(path("m.swf"), recompress ? loose : plain);
    write_file(path("in.swf"), packed);
    if (item.args[0] == "-f")
        write_file(path("out.swf"), "previous");
    std::string before = file_exists(path(item.output)) ? read_file(path(item.output)) : "";
    run_options options = item.across ? across() : run_options{};
    options.strace = {"-f", "-e", "trace=fsync", "-e",
                      "inject=fsync:error=EIO:when=" + std::to_string(item.failing_fsync)};
    run_result result = run(item.args, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, std::string("Write error: Input/output error : ") + item.output + "\n");
    std::string again = fws(text_like(30000, 6));
    if (item.args[0] == "m.swf")
        EXPECT_EQ(result.out, compress_report(plain, expected_compressed(plain, 9)));
    else if (recompress)
        EXPECT_EQ(result.out, decompress_report(loose) +
                                  compress_report(again, expected_compressed(again, 9)));
    else
        EXPECT_EQ(result.out, decompress_report(packed));
    if (item.outcome == after_failure::output_replaced) {
        EXPECT_TRUE(same_bytes(read_file(path(item.output)), expected_compressed(plain, 9)));
    } else if (before.empty()) {
        EXPECT_FALSE(file_exists(path(item.output)));
    } else {
        EXPECT_TRUE(same_bytes(read_file(path(item.output)), before));
    }
    EXPECT_TRUE(left(options).empty());
    for (const std::string& name : list_folder(scratch_))
        EXPECT_NE(name.rfind("swf", 0), 0u) << "a copy was left: " << name;
}

INSTANTIATE_TEST_SUITE_P(
    Injected, SyncFailureTest,
    ::testing::Values(
        SyncFailure{"WorkFileInPlace", {"m.swf"}, false, 1, "m.swf", after_failure::output_kept},
        SyncFailure{"WorkFileOfARecompression", {"-r", "m.swf"}, false, 1, "m.swf",
                    after_failure::output_kept},
        SyncFailure{"WorkFileOverAnotherFile", {"-f", "-d", "in.swf", "out.swf"}, false, 1,
                    "out.swf", after_failure::output_kept},
        SyncFailure{"FolderAfterTheRename", {"m.swf"}, false, 2, "m.swf",
                    after_failure::output_replaced},
        SyncFailure{"CopyAcross", {"m.swf"}, true, 1, "m.swf", after_failure::output_kept},
        SyncFailure{"CopyOfANewOutputAcross", {"-d", "in.swf", "out.swf"}, true, 1, "out.swf",
                    after_failure::output_kept},
        SyncFailure{"FolderAfterTheRenameAcross", {"m.swf"}, true, 2, "m.swf",
                    after_failure::output_replaced}),
    [](const auto& info) { return info.param.label; });

} // namespace
