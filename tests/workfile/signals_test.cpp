// A run ended by a signal leaves no work file behind.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

// strace delivers the signal when the run opens its input, which it does only
// once its work file exists: a fixed point of the run, not a moment in time.
std::vector<std::string> signal_at_input(const std::string& input, int sig)
{
    return {"-P", input, "-e", "trace=openat", "-e", "inject=openat:signal=" + std::to_string(sig)};
}

class SignalTest : public ToolTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalTest, RemovesTheWorkFileAndDiesOfTheSignal)
{
    int sig = GetParam();
    std::string movie = fws(text_like(5000));
    write_file(path("m.swf"), movie);
    run_options options;
    options.strace = signal_at_input("m.swf", sig);
    run_result result = run({"m.swf"}, options);
    EXPECT_EQ(result.status, 128 + sig);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(same_bytes(read_file(path("m.swf")), movie));
}

// Every signal whose default action ends the process, the core-dumping ones
// included, and the real-time ones at both ends of their range.
INSTANTIATE_TEST_SUITE_P(Signals, SignalTest,
                         ::testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT,
                                           SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE,
                                           SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ,
                                           SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS, SIGRTMIN,
                                           SIGRTMAX),
                         [](const auto& info) {
                             if (info.param == SIGRTMIN)
                                 return std::string("RTMIN");
                             if (info.param == SIGRTMAX)
                                 return std::string("RTMAX");
                             return std::string(sigabbrev_np(info.param));
                         });

using IgnoredSignalTest = ToolTest;

// A signal the caller chose to ignore (nohup, a batch script) stays ignored:
// the run lives on until a signal it does handle ends it.
TEST_F(IgnoredSignalTest, SignalIgnoredAtStartDoesNotEndTheRun)
{
    write_file(path("m.swf"), fws(text_like(5000)));
    run_options options;
    options.ignored_signals = {SIGHUP};
    options.strace = {"-P", "m.swf", "-e", "trace=openat,read",
                      "-e", "inject=openat:signal=SIGHUP", "-e", "inject=read:signal=SIGTERM"};
    run_result result = run({"m.swf"}, options);
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_TRUE(leftovers().empty());
}

} // namespace
