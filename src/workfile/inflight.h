// The one process-wide table left: the names of the files a run has made
// and not yet moved into place or removed, so that whatever ends the
// process (a stop signal, a fault, a write past a limit) removes them
// first. Every name is written into its slot, under the table's lock,
// before anyone else could learn it, and the table is never resized once a
// signal may read it.
#pragma once

#include <atomic>
#include <csignal>

#include "platform/platform.h"

enum slot_state : int {
    SLOT_FREE = 0,    // nothing of ours
    SLOT_OURS = 1,    // name in dir_fd is a file we made: remove it on any end
    SLOT_SWAPPED = 2, // name holds, for a moment, the file we are replacing: never remove it
};

// state and dir_fd are atomic: a signal handler reads them without the lock,
// and a slot's name is complete before its state says SLOT_OURS.
struct inflight_slot {
    std::atomic<int> state;    // a slot_state
    std::atomic<int> dir_fd;   // the folder the name is in
    char name[MAX_NAME_SIZE];  // the file's name in that folder
    bool claimed;              // a conversion holds the slot, with or without a file yet
};

// Makes room for count files in flight at once; call once, before any
// thread or signal handler can use the table. Returns false when the memory
// cannot be had.
bool reserve_inflight_slots(unsigned count);

// The lock every step that names, moves or removes a file of the table
// takes: a stop waits for a move under way and then lets none begin.
void lock_inflight();
void unlock_inflight();

// With the lock held, before a step that moves or names a file beside an
// output: once a stop signal has come, no such step begins. The lock is
// let go for the stop to take, and the calling thread waits for the
// process to end; otherwise returns at once.
void halt_if_stopping();

// A free slot, or null when all are taken. Call with the lock held.
inflight_slot* claim_slot();

// Marks the slot's file, just made or renamed to its name, as ours. A
// thread that has caused a fault or a write past a limit removes the files
// of the table without the lock: one it has already passed over when this
// file came is removed here, and the thread then waits for the process to
// end. Call with the lock held.
void own_slot(inflight_slot* slot);

// Removes the slot's file if it is still ours, and frees the slot. Takes the lock.
void discard_slot(inflight_slot* slot);

// Frees the slot without touching its file (moved into place, or not ours).
// Call with the lock held.
void release_slot(inflight_slot* slot);

// Ends the process by sig, as a stop signal from outside does: waits for a
// move under way, removes every file of ours in the table, lets no further
// move begin, calls the farewell, and dies of sig with its default action.
// Sets what a stop does last before the process dies (a status line on the
// screen taken off, say): farewell(owner), in the thread that ends the run.
// Null for none. Takes the lock.
void set_stop_farewell(void (*farewell)(void*), void* owner);
[[noreturn]] void stop_by_signal(int sig);

// Makes the signals a program raises in itself by a fault (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS), and SIGPIPE and SIGXFSZ, which
// go to the thread whose write caused them, remove the table's files before
// the process dies of them; and makes every other signal whose default
// action ends the process a stop: its handler, in whatever thread it lands,
// only wakes the thread of watch_stop_signals, which ends the run by
// stop_by_signal. A signal ignored at start stays ignored. Call once,
// before any other thread exists.
void install_signal_cleanup();

// Starts the thread that ends the run when a stop signal has come. Returns
// false when the thread cannot be had.
bool watch_stop_signals();
