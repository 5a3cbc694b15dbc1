#include "workfile/workfile.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

// Every signal whose default action ends the process and that can be caught;
// the real-time signals are added in install_signal_cleanup.
static const int CLEANUP_SIGNALS[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,
    SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE,   SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
    SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,
};

void delete_work_files()
{
    // Only async-signal-safe calls, relative to the folders opened at the
    // start: a folder renamed or replaced since cannot turn these into
    // deletions elsewhere.
    if (g_work_path[0] != '\0')
        unlinkat(g_temp_folder_fd, g_work_path + g_temp_folder_length, 0);
    if (g_second_work_path[0] != '\0')
        unlinkat(g_temp_folder_fd, g_second_work_path + g_temp_folder_length, 0);
    if (g_copy_name[0] != '\0')
        unlinkat(g_output_folder_fd, g_copy_name, 0);
}

// Deletes the work files by their saved names, then dies of the same signal
// (with its core dump, where it makes one) so the parent sees what ended us.
static void delete_work_files_and_die(int sig)
{
    delete_work_files();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Makes sig delete the work files, unless it was ignored at start.
static void clean_up_on(int sig, const struct sigaction& action)
{
    struct sigaction before;
    if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
        return;
    sigaction(sig, &action, nullptr);
}

void install_signal_cleanup()
{
    struct sigaction action = {};
    action.sa_handler = delete_work_files_and_die;
    // One clean-up at a time: a second signal waits until the first has
    // deleted the files and ended the process.
    sigfillset(&action.sa_mask);
    for (int sig : CLEANUP_SIGNALS)
        clean_up_on(sig, action);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        clean_up_on(sig, action);
}
