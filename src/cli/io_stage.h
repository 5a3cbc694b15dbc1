// The I/O stage of a many-files conversion: the movers, threads that sync
// and move the results the workers hand on, so that a worker goes on
// converting while earlier files go to disk; and the folder syncer, which
// syncs each folder once for the many files moved into it and only then
// lets them count as done. It has its own lock, queue and threads, and
// knows the driver only through the callbacks it is given.
//
// Lock order: the stage's lock is taken before the driver's, never after.
// A mover tells the driver of a move with the stage's lock held, so that no
// folder sync can end a job before its move has been told; so the driver
// calls into the stage only while it holds no lock of its own.
#pragma once

#include <cstddef>
#include <string>

#include "convert/convert.h"

// Most movers: one per worker, up to this. One worker's results need one,
// as each thread more costs every file a little in handing over.
constexpr unsigned MAX_MOVERS = 2;
// Most files one folder sync answers for.
constexpr size_t SYNC_BATCH = 64;

// What the stage tells the driver, each call given driver back.
struct io_stage_callbacks {
    void* driver = nullptr;
    // The result of the job owner has taken its name. With done, it left no
    // folder to sync, and the job is done. Called with the stage's lock
    // held; it may take the driver's lock, and wake the driver.
    void (*moved)(void* driver, void* owner, bool done) = nullptr;
    // The folder syncs of the count jobs in owners have ended (a failed one
    // has said so on each of its jobs' lines and set their status): they
    // are done. Called without the stage's lock.
    void (*synced)(void* driver, void* const* owners, size_t count) = nullptr;
};

// A finished result, handed to the stage by the worker that made it.
struct io_item {
    void* owner = nullptr;              // the job, as the callbacks give it back
    pending_move* pending = nullptr;    // what to sync and move; the move releases it
    convert_outcome* outcome = nullptr; // the job's, completed by the move and its folder's sync
    const char* name = nullptr;         // the job's name, for a failed folder sync's line
    message_sink sink;                  // the job's lines
};

struct io_stage;

// Makes a stage that will tell the driver through callbacks; no thread runs
// yet. Throws std::bad_alloc when memory runs out.
io_stage* open_io_stage(const io_stage_callbacks& callbacks);

// Frees a stage that was never started or has been stopped.
void close_io_stage(io_stage* stage);

// Starts the folder syncer, then up to movers_wanted movers: a result must
// always find both. Returns how many movers started; 0, with why set to
// the system's reason, when the syncer or the first mover could not start.
// Call once.
unsigned start_io_stage(io_stage& stage, unsigned movers_wanted, std::string& why);

// Hands a result on to be synced and moved in its turn. Waits while a few
// results per mover already wait for theirs, so that memory stays bounded.
void hand_to_io_stage(io_stage& stage, const io_item& item);

// A name goes to the workers: a result of it may come. While one may, the
// folder syncer holds its round open for a while for more files to join.
void expect_result(io_stage& stage);

// A name the workers were given has ended without a result to hand on.
void cancel_expected_result(io_stage& stage);

// How many more names the driver may take than its window holds: files
// that wait only for their folder's sync leave room for names to convert
// meanwhile, so that a sync answers for many files, up to a bound on what
// waits in memory. Each folder waiting holds a descriptor, as a file under
// way does: the first file of each folder keeps its place in the window,
// so descriptors stay bounded by it however many folders the names are
// spread over. Read without the lock, so it may be a moment old.
size_t room_beside_window(const io_stage& stage);

// Ends the stage's threads and waits for them. Call after the workers have
// ended and every result handed on has been told synced or done, so that
// nothing is on its way: a file moved after the syncer ended would never
// be done.
void stop_io_stage(io_stage& stage);
