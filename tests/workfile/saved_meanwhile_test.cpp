// A file saved anew while the run converts its old content: the newer
// content and its dates stay, the run fails with "File changed during the
// run", and nothing of ours is left. The save comes at a fixed point, the
// sync of the result just before its move: the swap shim, preloaded into
// the run, writes the newer bytes into the same file there, as an editor
// or `cat newer > file` does. Nothing here depends on timing.
//
// And a stop signal that comes at the input's open, in every form: no
// move begins once a stop has, so the input and the output are always as
// they were.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

enum class save_kind {
    newer,         // other bytes, a new modification time
    same_size_old_date, // as many bytes, and the old modification time put back
};

struct SavedCase {
    const char* label;
    std::vector<std::string> args; // the file saved is m.swf
    bool many;                     // an -i run: lines named, the failure counted
    save_kind kind;
    friend void PrintTo(const SavedCase& item, std::ostream* os) { *os << item.label; }
};

class SavedMeanwhileTest : public ToolTest, public ::testing::WithParamInterface<SavedCase> {};

TEST_P(SavedMeanwhileTest, NewerContentSurvivesAndTheRunFails)
{
    const SavedCase& item = GetParam();
    // Packed at level 1, so that every form here has something to do.
    std::string old_movie = cws(text_like(40000), 10, -1, 1);
    bool plain_input = item.args[0] == "-i" && item.args[1] == "-c";
    if (plain_input || item.args.size() == 1)
        old_movie = fws(text_like(40000));
    write_file(path("m.swf"), old_movie);
    write_file(path("in.swf"), cws(text_like(30000, 3)));
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("m.swf").c_str(), old_times, 0), 0);
    struct stat before = status_of(path("m.swf"));
    std::string newer = item.kind == save_kind::newer
                            ? fws(text_like(12345, 9))
                            : std::string(old_movie.size(), 'n'); // as long as the old one
    write_file(path("newer"), newer);

    run_options options = with_swap_shim({});
    options.env["SWAP_SHIM_CALL"] = "fsync";
    options.env["SWAP_SHIM_SAVE"] = path("m.swf");
    options.env["SWAP_SHIM_FILE"] = path("newer");
    if (item.kind == save_kind::same_size_old_date)
        options.env["SWAP_SHIM_SAVE_MTIME"] = std::to_string(old_times[1].tv_sec);
    run_result result = run(item.args, options);

    EXPECT_EQ(result.status, 1);
    std::string line = "File changed during the run: m.swf\n";
    EXPECT_EQ(result.err, item.many ? named("m.swf", line) + "1 of 1 files failed\n" : line);
    EXPECT_EQ(read_file(path("m.swf")), newer);
    struct stat after = status_of(path("m.swf"));
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (item.kind == save_kind::same_size_old_date) {
        EXPECT_TRUE(same_time(after.st_mtim, old_times[1]));
    } else {
        EXPECT_GT(after.st_mtim.tv_sec, old_times[1].tv_sec); // the save's date, not put back
    }
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(nothing_of_ours_in(scratch_));
}

INSTANTIATE_TEST_SUITE_P(
    InPlace, SavedMeanwhileTest,
    ::testing::Values(
        SavedCase{"Flip", {"m.swf"}, false, save_kind::newer},
        SavedCase{"FlipSavedWithTheOldDate", {"m.swf"}, false, save_kind::same_size_old_date},
        SavedCase{"Recompress", {"-r", "m.swf"}, false, save_kind::newer},
        SavedCase{"ManyRecompress", {"-i", "-r", "m.swf"}, true, save_kind::newer},
        SavedCase{"ManyRecompressTwoThreads", {"-i", "-r", "-T", "2", "m.swf"}, true,
                  save_kind::newer},
        SavedCase{"ManyCompressLzma", {"-i", "-c", "-z", "m.swf"}, true, save_kind::newer},
        SavedCase{"ManySavedWithTheOldDate", {"-i", "-d", "m.swf"}, true,
                  save_kind::same_size_old_date},
        SavedCase{"ForcedOverTheOutput", {"-f", "-d", "in.swf", "m.swf"}, false,
                  save_kind::newer},
        SavedCase{"ForcedOverTheOutputOldDate", {"-f", "-d", "in.swf", "m.swf"}, false,
                  save_kind::same_size_old_date}),
    [](const auto& info) { return info.param.label; });

// The output of -f that the runner may write but not read is watched all
// the same, through a descriptor that only looks.
using UnreadableOutputTest = ToolTest;

TEST_F(UnreadableOutputTest, SaveIntoAnOutputTheRunnerCannotReadSurvives)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user";
    write_file(path("in.swf"), cws(text_like(30000, 3)));
    write_file(path("m.swf"), "the old output");
    chmod(path("m.swf").c_str(), 0222);
    ASSERT_EQ(chown(path("m.swf").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(scratch_.c_str(), 65534, 65534), 0);
    chmod(path("in.swf").c_str(), 0644);
    write_file(path("newer"), "a newer output");
    run_options options = with_swap_shim({});
    options.unprivileged = true;
    // The build folder may be private to root: nobody preloads a copy.
    std::string shim = path(".swap_shim.so");
    write_file(shim, read_file(options.env["LD_PRELOAD"]));
    chmod(shim.c_str(), 0755);
    options.env["LD_PRELOAD"] = shim;
    options.env["SWAP_SHIM_CALL"] = "fsync";
    options.env["SWAP_SHIM_SAVE"] = path("m.swf");
    options.env["SWAP_SHIM_FILE"] = path("newer");
    run_result result = run({"-f", "-d", "in.swf", "m.swf"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "File changed during the run: m.swf\n");
    EXPECT_EQ(read_file(path("m.swf")), "a newer output");
    EXPECT_TRUE(nothing_of_ours_in(scratch_));
}

// strace delivers the signal as the run opens its input: the work file
// exists by then in every form but the reading of standard input.
std::vector<std::string> signal_at_input(const std::string& input, int sig)
{
    return {"-f", "-P", input, "-e", "trace=openat", "-e",
            "inject=openat:signal=" + std::to_string(sig) + ":when=1"};
}

struct StopForm {
    const char* label;
    std::vector<std::string> args; // the input is m.swf
    const char* output;            // what the run would write: m.swf in place
    friend void PrintTo(const StopForm& item, std::ostream* os) { *os << item.label; }
};

class StopBarrierTest : public ToolTest,
                        public ::testing::WithParamInterface<std::tuple<StopForm, int>> {};

// Whatever the form, a stop that comes before the move leaves the input as
// it was, writes no output, leaves no file of ours, and the run dies of the
// signal, saying nothing of a move.
TEST_P(StopBarrierTest, SignalAtTheInputsOpenLeavesEverythingAsItWas)
{
    const StopForm& form = std::get<0>(GetParam());
    int sig = std::get<1>(GetParam());
    bool packed_input = std::find(form.args.begin(), form.args.end(), "-d") != form.args.end() ||
                        std::find(form.args.begin(), form.args.end(), "-r") != form.args.end();
    std::string movie = packed_input ? cws(text_like(5000), 10, -1, 1) : fws(text_like(5000));
    write_file(path("m.swf"), movie);
    std::string output = form.output;
    if (output == "old.swf")
        write_file(path("old.swf"), "an older output");
    std::string before_output = output == "m.swf" ? movie
                                : file_exists(path(output)) ? read_file(path(output))
                                                            : "";
    run_options options;
    options.strace = signal_at_input("m.swf", sig);
    run_result result = run(form.args, options);
    EXPECT_EQ(result.status, 128 + sig);
    EXPECT_EQ(result.err.find("rename"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("failed"), std::string::npos) << result.err;
    EXPECT_TRUE(same_bytes(read_file(path("m.swf")), movie));
    if (before_output.empty()) {
        EXPECT_FALSE(file_exists(path(output)));
    } else {
        EXPECT_TRUE(same_bytes(read_file(path(output)), before_output));
    }
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(nothing_of_ours_in(scratch_));
}

INSTANTIATE_TEST_SUITE_P(
    EveryForm, StopBarrierTest,
    ::testing::Combine(
        ::testing::Values(StopForm{"Flip", {"m.swf"}, "m.swf"},
                          StopForm{"Recompress", {"-r", "m.swf"}, "m.swf"},
                          StopForm{"RecompressInto", {"-r", "m.swf", "new.swf"}, "new.swf"},
                          StopForm{"Compress", {"-c", "m.swf", "new.swf"}, "new.swf"},
                          StopForm{"Decompress", {"-d", "m.swf", "new.swf"}, "new.swf"},
                          StopForm{"ForcedOver", {"-f", "-d", "m.swf", "old.swf"}, "old.swf"},
                          StopForm{"Many", {"-i", "m.swf"}, "m.swf"},
                          StopForm{"ManyTwoThreads", {"-i", "-r", "-T", "2", "m.swf"}, "m.swf"},
                          StopForm{"ManyCompress", {"-i", "-c", "-z", "m.swf"}, "m.swf"}),
        ::testing::Values(SIGINT, SIGTERM, SIGUSR1, SIGPROF)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).label) +
               sigabbrev_np(std::get<1>(info.param));
    });

} // namespace
