// A run ended by a signal leaves no work file behind.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

struct HeldRun {
    pid_t pid;
    bool work_file_seen;
};

class SignalTest : public ToolTest, public ::testing::WithParamInterface<int> {
protected:
    // Starts a toggle run on a FIFO: detection blocks opening it, which holds
    // the run still while its work file exists.
    HeldRun start_held_run(run_options options = {})
    {
        fifo_ = path("held.swf");
        mkfifo(fifo_.c_str(), 0666);
        pid_t pid = start({"held.swf"}, options);
        // Waits for a state, not for a time; the bound only keeps a broken
        // build from hanging the suite.
        for (int i = 0; i < 2000 && leftovers().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return {pid, !leftovers().empty()};
    }

    std::string fifo_;
};

TEST_P(SignalTest, RemovesTheWorkFileAndDiesOfTheSignal)
{
    int sig = GetParam();
    HeldRun held = start_held_run();
    ASSERT_TRUE(held.work_file_seen);
    kill(held.pid, sig);
    run_result result = wait_for(held.pid);
    EXPECT_EQ(result.status, 128 + sig);
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXCPU, SIGXFSZ),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

using IgnoredSignalTest = SignalTest;

// A signal the caller chose to ignore (nohup, a batch script) stays ignored:
// the run lives on until a signal it does handle ends it.
TEST_F(IgnoredSignalTest, SignalIgnoredAtStartDoesNotEndTheRun)
{
    run_options options;
    options.ignored_signals = {SIGHUP};
    HeldRun held = start_held_run(options);
    ASSERT_TRUE(held.work_file_seen);
    kill(held.pid, SIGHUP);
    kill(held.pid, SIGTERM);
    run_result result = wait_for(held.pid);
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_TRUE(leftovers().empty());
}

} // namespace
