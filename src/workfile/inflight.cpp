#include "workfile/inflight.h"

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

// The table: g_slot_count slots from reserve_inflight_slots on; read by the
// fault handler without the lock, written only under it.
static inflight_slot* g_slots = nullptr;
static unsigned g_slot_count = 0;

// Guards the table and every move of its files; stop_by_signal keeps it
// until the process is gone, so no move begins once a stop has.
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

// The first stop signal that came, 0 before; written once by
// note_stop_signal, which then wakes the watcher through g_stop_posted, and
// read by every move before it begins. Lock-free, so a handler may set it.
static std::atomic<int> g_stop_signal{0};

// Set by a thread's own fatal signal before it removes the files of the
// table without the lock; a file that becomes ours after that is removed
// by the thread that made it (own_slot).
static std::atomic<bool> g_dying{false};

// What a stop does last; under g_lock.
static void (*g_farewell)(void*) = nullptr;
static void* g_farewell_owner = nullptr;
static sem_t g_stop_posted;

// Signals that go to the thread that caused them: a fault, or a write past
// a limit or into a closed pipe. They cannot wait for another thread.
static const int THREAD_SIGNALS[] = {SIGSEGV, SIGBUS,  SIGILL,  SIGFPE,
                                     SIGABRT, SIGTRAP, SIGSYS,  SIGPIPE, SIGXFSZ};

// Every other signal whose default action ends the process and that can be
// caught; the real-time signals are added where this is used.
static const int STOP_SIGNALS[] = {
    SIGHUP, SIGINT,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGALRM, SIGTERM,
    SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
};

bool reserve_inflight_slots(unsigned count)
{
    if (g_slots != nullptr)
        return true;
    inflight_slot* slots = new (std::nothrow) inflight_slot[count]();
    if (slots == nullptr)
        return false;
    g_slots = slots;
    g_slot_count = count;
    return true;
}

void lock_inflight()
{
    pthread_mutex_lock(&g_lock);
}

void unlock_inflight()
{
    pthread_mutex_unlock(&g_lock);
}

void halt_if_stopping()
{
    if (g_stop_signal.load() == 0)
        return;
    pthread_mutex_unlock(&g_lock);
    // The watcher ends the process as soon as it has the lock; nothing of
    // this thread's is to happen before that.
    for (;;)
        pause();
}

inflight_slot* claim_slot()
{
    for (unsigned i = 0; i < g_slot_count; ++i)
        if (!g_slots[i].claimed) {
            g_slots[i].claimed = true;
            g_slots[i].dir_fd = -1;
            return &g_slots[i];
        }
    return nullptr;
}

void release_slot(inflight_slot* slot)
{
    if (slot == nullptr)
        return;
    slot->state = SLOT_FREE;
    slot->name[0] = '\0';
    slot->dir_fd = -1;
    slot->claimed = false;
}

void own_slot(inflight_slot* slot)
{
    slot->state = SLOT_OURS;
    // Both are sequentially consistent: either the dying thread's sweep
    // sees the state just set, or this sees it dying.
    if (!g_dying.load())
        return;
    unlinkat(slot->dir_fd, slot->name, 0);
    for (;;)
        pause();
}

void discard_slot(inflight_slot* slot)
{
    if (slot == nullptr)
        return;
    lock_inflight();
    if (slot->state == SLOT_OURS)
        unlinkat(slot->dir_fd, slot->name, 0);
    release_slot(slot);
    unlock_inflight();
}

// Removes every file of ours in the table. Only async-signal-safe calls,
// relative to the folders opened at the start: a folder renamed or replaced
// since cannot turn these into deletions elsewhere.
static void delete_inflight_files()
{
    for (unsigned i = 0; i < g_slot_count; ++i)
        if (g_slots[i].state == SLOT_OURS)
            unlinkat(g_slots[i].dir_fd, g_slots[i].name, 0);
}

// Dies of sig with its default action (and its core dump, where it makes
// one), so the parent sees what ended us.
[[noreturn]] static void die_of(int sig)
{
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig); // every signal here ends the process; not reached
}

void stop_by_signal(int sig)
{
    pthread_mutex_lock(&g_lock);
    delete_inflight_files();
    for (unsigned i = 0; i < g_slot_count; ++i)
        if (g_slots[i].state == SLOT_OURS)
            g_slots[i].state = SLOT_FREE;
    if (g_farewell != nullptr)
        g_farewell(g_farewell_owner);
    // The lock stays held: no move begins while the process dies.
    die_of(sig);
}

void set_stop_farewell(void (*farewell)(void*), void* owner)
{
    pthread_mutex_lock(&g_lock);
    g_farewell = farewell;
    g_farewell_owner = owner;
    pthread_mutex_unlock(&g_lock);
}

// The handler of the stop signals, in whichever thread they reach: a
// signal sent to the process, or to one thread (as a debugger or a tracer
// may), only wakes the watcher, the one place that ends the run.
static void note_stop_signal(int sig)
{
    int none = 0;
    if (!g_stop_signal.compare_exchange_strong(none, sig))
        return;
    sem_post(&g_stop_posted);
}

// The handler of the signals a thread causes itself.
static void delete_and_die(int sig)
{
    g_dying.store(true);
    delete_inflight_files();
    die_of(sig);
}

// Whether sig was ignored when the process started: it then stays so.
static bool ignored_at_start(int sig)
{
    struct sigaction before;
    return sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN;
}

void install_signal_cleanup()
{
    struct sigaction action = {};
    action.sa_handler = delete_and_die;
    // One clean-up at a time: a second signal waits until the first has
    // deleted the files and ended the process.
    sigfillset(&action.sa_mask);
    for (int sig : THREAD_SIGNALS)
        if (!ignored_at_start(sig))
            sigaction(sig, &action, nullptr);
    sem_init(&g_stop_posted, 0, 0);
    struct sigaction stop = {};
    stop.sa_handler = note_stop_signal;
    // The thread it lands in goes on where it was; only the watcher acts.
    stop.sa_flags = SA_RESTART;
    sigfillset(&stop.sa_mask);
    for (int sig : STOP_SIGNALS)
        if (!ignored_at_start(sig))
            sigaction(sig, &stop, nullptr);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        if (!ignored_at_start(sig))
            sigaction(sig, &stop, nullptr);
}

// The watcher: the one place a stop signal ends the run.
static void* wait_for_stop(void*)
{
    // Its own signals are left to the other threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (sem_wait(&g_stop_posted) != 0) {
    }
    stop_by_signal(g_stop_signal.load());
}

bool watch_stop_signals()
{
    pthread_t thread;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // It only waits: the smallest stack will do.
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    bool started = pthread_create(&thread, &attributes, wait_for_stop, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}
