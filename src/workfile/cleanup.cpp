#include "workfile/workfile.h"

#include <csignal>
#include <unistd.h>

static const int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXCPU, SIGXFSZ};

// The signal mask in force before hold_cleanup_signals; written only there.
static sigset_t g_mask_before_hold;

static sigset_t cleanup_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : CLEANUP_SIGNALS)
        sigaddset(&set, sig);
    return set;
}

// Only async-signal-safe calls: delete by the saved names, then die of the
// same signal so the parent sees what ended us.
static void delete_work_files_and_die(int sig)
{
    unlink(g_work_path);
    unlink(g_second_work_path);
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_signal_cleanup()
{
    struct sigaction action = {};
    action.sa_handler = delete_work_files_and_die;
    action.sa_mask = cleanup_signal_set();
    for (int sig : CLEANUP_SIGNALS) {
        struct sigaction before;
        if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &action, nullptr);
    }
}

void hold_cleanup_signals()
{
    sigset_t set = cleanup_signal_set();
    sigprocmask(SIG_BLOCK, &set, &g_mask_before_hold);
}

void release_cleanup_signals()
{
    sigprocmask(SIG_SETMASK, &g_mask_before_hold, nullptr);
}
