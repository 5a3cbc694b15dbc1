#include "cli/io_stage.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// Results that may wait for a mover, per mover; a worker with one more
// waits itself.
constexpr size_t MOVES_WAITING_PER_MOVER = 2;
// Longest a moved file waits for more of its folder to join its sync, while
// other files are still being converted or moved.
constexpr std::chrono::milliseconds SYNC_GATHERING(100);

namespace {

// A folder as the system knows it: its device and inode.
typedef std::pair<dev_t, ino_t> folder_id;

// The files moved into one folder since its last sync, and that folder.
struct folder_batch {
    folder_id id;
    int fd = -1;                // a descriptor of the folder, for its sync
    std::vector<io_item> items; // done once the sync has ended
};

} // namespace

// Everything the stage holds, under its lock but for the threads and the
// two counts the driver reads.
struct io_stage {
    io_stage_callbacks callbacks;
    std::mutex lock;
    std::condition_variable moves_ready; // a result waits for its move
    std::condition_variable room_ready;  // room came for a result to wait for its move
    std::deque<io_item> moving;          // results waiting for their move, in the order given
    std::condition_variable sync_ready;
    std::vector<folder_batch> syncing; // moved files whose folder is not synced yet
    std::chrono::steady_clock::time_point gathering_since; // the first of them came then
    bool batch_full = false;   // a folder of syncing has SYNC_BATCH files
    unsigned on_the_way = 0;   // names handed to the workers and not yet moved or finished
    bool closing = false;      // nothing more will come: the threads end
    unsigned movers = 0;       // set before any result comes, then only read
    std::vector<std::thread> threads;
    std::atomic<unsigned> awaiting_sync{0};    // moved files whose folder sync has not ended
    std::atomic<unsigned> folders_awaiting{0}; // their folders, each holding a descriptor
};

namespace {

// Notes, with the lock held, that a name handed to the workers has left
// them and the movers. The last one out lets the folder syncer go on at
// once: no file is coming to join its round.
void leave_stage(io_stage& stage)
{
    if (--stage.on_the_way == 0 && !stage.syncing.empty())
        stage.sync_ready.notify_one();
}

// Hands a moved file to the folder syncer, or, with nothing to sync, lets it
// count as done, and tells the driver. With the lock held, so that the
// syncer cannot end the job before the driver has heard of its move.
void after_move(io_stage& stage, const io_item& item)
{
    int fd = item.outcome->folder_to_sync;
    if (fd < 0) {
        stage.callbacks.moved(stage.callbacks.driver, item.owner, true);
        leave_stage(stage);
        return;
    }
    item.outcome->folder_to_sync = -1;
    ++stage.awaiting_sync;
    struct stat folder = {};
    fstat(fd, &folder);
    folder_id id(folder.st_dev, folder.st_ino);
    bool first = stage.syncing.empty();
    if (first)
        stage.gathering_since = std::chrono::steady_clock::now();
    // One descriptor per folder waits, however many files were moved into it.
    folder_batch* joined = nullptr;
    for (folder_batch& batch : stage.syncing)
        if (batch.id == id && batch.items.size() < SYNC_BATCH) {
            close(fd);
            batch.items.push_back(item);
            joined = &batch;
            break;
        }
    if (joined == nullptr) {
        stage.syncing.push_back(folder_batch{id, fd, {item}});
        joined = &stage.syncing.back();
        ++stage.folders_awaiting;
    }
    stage.batch_full = stage.batch_full || joined->items.size() >= SYNC_BATCH;
    // The syncer wakes for a new round, which it may then hold open for
    // more, and when that round must go now.
    if (first || stage.batch_full)
        stage.sync_ready.notify_one();
    // The counts above are up before the driver hears of the move, so that
    // the room they leave in its window is there when it looks.
    stage.callbacks.moved(stage.callbacks.driver, item.owner, false);
    leave_stage(stage);
}

// A mover: syncs and moves the results the workers hand on, in the order
// they come, so that a worker goes on converting while earlier files go to
// disk.
void move_results(io_stage& stage)
{
    std::vector<unsigned char> buffer(STREAM_BUFFER_SIZE);
    for (;;) {
        io_item item;
        {
            std::unique_lock<std::mutex> hold(stage.lock);
            stage.moves_ready.wait(hold, [&] { return !stage.moving.empty() || stage.closing; });
            if (stage.moving.empty())
                return;
            item = stage.moving.front();
            stage.moving.pop_front();
            stage.room_ready.notify_one();
        }
        finish_move(item.pending, buffer.data(), buffer.size(), *item.outcome);
        std::lock_guard<std::mutex> hold(stage.lock);
        after_move(stage, item);
    }
}

// The folder syncer: takes the folders that files were moved into since its
// last round, syncs each once, and only then lets those files count as
// done. A round gathers while other files are on their way, until a folder
// has SYNC_BATCH files or SYNC_GATHERING has passed since its first file;
// with nothing on the way it goes at once. While it syncs, the movers go
// on, and the next round takes all that came meanwhile. A failed sync fails
// every file of its folder in the round: each was moved, but is not known
// to be on disk.
void sync_folders(io_stage& stage)
{
    std::vector<folder_batch> round;
    std::vector<void*> owners;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(stage.lock);
            stage.sync_ready.wait(hold, [&] { return !stage.syncing.empty() || stage.closing; });
            if (stage.syncing.empty())
                return;
            stage.sync_ready.wait_until(hold, stage.gathering_since + SYNC_GATHERING, [&] {
                return stage.batch_full || stage.on_the_way == 0 || stage.closing;
            });
            round.swap(stage.syncing);
            stage.batch_full = false;
        }
        for (folder_batch& batch : round) {
            int error_number = fsync(batch.fd) == 0 || errno == EINVAL ? 0 : errno;
            close(batch.fd);
            if (error_number == 0)
                continue;
            for (io_item& item : batch.items) {
                item.outcome->status = 1;
                say(item.sink, TO_STANDARD_ERROR, "Write error: %s : %s\n",
                    std::strerror(error_number), item.name);
            }
        }
        // The counts go down before the jobs are done: a job the driver has
        // written out holds no more room in its window.
        for (folder_batch& batch : round) {
            for (io_item& item : batch.items)
                owners.push_back(item.owner);
            stage.awaiting_sync -= static_cast<unsigned>(batch.items.size());
            --stage.folders_awaiting;
        }
        stage.callbacks.synced(stage.callbacks.driver, owners.data(), owners.size());
        owners.clear();
        round.clear();
    }
}

} // namespace

io_stage* open_io_stage(const io_stage_callbacks& callbacks)
{
    io_stage* stage = new io_stage;
    stage->callbacks = callbacks;
    return stage;
}

void close_io_stage(io_stage* stage)
{
    delete stage;
}

unsigned start_io_stage(io_stage& stage, unsigned movers_wanted, std::string& why)
{
    try {
        stage.threads.emplace_back(sync_folders, std::ref(stage));
        while (stage.movers < movers_wanted) {
            stage.threads.emplace_back(move_results, std::ref(stage));
            ++stage.movers;
        }
    } catch (const std::system_error& error) {
        if (stage.movers == 0)
            why = error.what();
    }
    return stage.movers;
}

void hand_to_io_stage(io_stage& stage, const io_item& item)
{
    std::unique_lock<std::mutex> hold(stage.lock);
    stage.room_ready.wait(
        hold, [&] { return stage.moving.size() < MOVES_WAITING_PER_MOVER * stage.movers; });
    stage.moving.push_back(item);
    stage.moves_ready.notify_one();
}

void expect_result(io_stage& stage)
{
    std::lock_guard<std::mutex> hold(stage.lock);
    ++stage.on_the_way;
}

void cancel_expected_result(io_stage& stage)
{
    std::lock_guard<std::mutex> hold(stage.lock);
    leave_stage(stage);
}

void stop_io_stage(io_stage& stage)
{
    {
        std::lock_guard<std::mutex> hold(stage.lock);
        stage.closing = true;
    }
    stage.moves_ready.notify_all();
    stage.room_ready.notify_all();
    stage.sync_ready.notify_all();
    for (std::thread& thread : stage.threads)
        thread.join();
    stage.threads.clear();
}

size_t room_beside_window(const io_stage& stage)
{
    unsigned files = stage.awaiting_sync.load();
    unsigned folders = stage.folders_awaiting.load();
    size_t extra = files > folders ? files - folders : 0;
    return std::min(extra, 2 * SYNC_BATCH);
}
