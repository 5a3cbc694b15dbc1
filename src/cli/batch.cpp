#include "cli/batch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/io_stage.h"
#include "cli/job_lines.h"
#include "cli/mirror.h"
#include "cli/progress.h"
#include "cli/name_source.h"
#include "cli/quote.h"
#include "cli/report.h"
#include "cli/requests.h"
#include "cli/same_files.h"
#include "cli/summary.h"
#include "cli/wakeup.h"
#include "platform/platform.h"

// How many names past the oldest one not yet written out may be taken, per
// worker: output goes out in the order of the names, so a slow file holds
// back the output of those after it, and this bounds what waits in memory.
constexpr unsigned WINDOW_PER_WORKER = 4;

namespace {

struct batch;
struct batch_job;

// One name of the run, from the moment it is taken until its lines are out.
struct batch_job {
    batch* owner = nullptr;
    std::string name;
    unsigned serial = 0;   // its place among the names, from 1
    job_lines lines;       // what its conversion said that is not written out yet
    std::string note;      // the driver's own lines about the name, for standard error
    bool wanted = false;   // a worker is to convert or read it
    bool done = false;     // no worker works on it any more, or none ever will
    bool seen_updated = false; // the driver has noted what its conversion made
    std::atomic<bool> handed_on{false}; // its result went to the I/O stage: its name may lead
                                        // to the new file before the driver notes it
    bool moved = false;    // its result has taken its name (under lock)
    bool failed = false;
    bool recorded = false; // id is in the seen files, on behalf of this job
    unsigned waits_for = 0; // another link of its file is converted first: that job's serial
    bool walked = false;   // found in a folder: a file that is no movie is passed over
    mirror_place output;   // -o: where its output goes, named until its move is over
    std::string output_key; // -o: its output's path below the output folder
    file_id id;
    convert_outcome outcome;
    std::unique_ptr<swf_report> report; // a reading's findings
};

// Everything one many-files run holds.
struct batch {
    const run_settings* settings = nullptr;
    run_place* place = nullptr;
    bool reading = false; // -t or -l: each name is read, not converted
    const mirror_root* mirror = nullptr; // -o: each name has its own output below it
    // Shared with the workers, under lock.
    std::mutex lock;
    std::condition_variable work_ready;
    std::deque<batch_job*> queue; // taken names waiting for a worker, in order
    bool closing = false;         // no more names will come: workers end
    driver_wakeup wakeup;         // a worker's news wakes the driver
    // Syncs and moves the workers' results; it has a lock of its own,
    // taken before ours (cli/io_stage.h), so we call it holding none.
    std::unique_ptr<io_stage, void (*)(io_stage*)> io{nullptr, close_io_stage};
    // The driver's own.
    std::deque<std::unique_ptr<batch_job>> jobs; // names taken and not yet written out
    name_source* names = nullptr;
    unsigned max_jobs = 1;
    unsigned total = 0;  // names taken
    bool names_done = false;
    bool awaiting_list = false; // no name can be taken until the list is readable
    std::string list_error;     // how reading the list failed, for the end of the run
    same_file_register same;    // in place: the files taken, and the names to tell them by
    mirror_outputs outputs;     // -o: the outputs of the names in the run
    int worst = 0;              // a reading's worst status
    list_totals totals;         // a listing's sums
    test_counts counts;         // a test's sound, warned and failed movies
    // What the status line and the summary say.
    progress_line progress;
    unsigned finished = 0;      // names written out
    run_tallies tallies;        // and what became of them
    std::atomic<uint64_t> bytes_read{0};    // fed by the workers as they go
    std::atomic<uint64_t> bytes_written{0};
};

// A worker's sink: the lines of its file wait in the job for their turn.
void keep_text(void* owner, message_stream stream, const char* text, size_t size)
{
    batch_job& job = *static_cast<batch_job*>(owner);
    batch& run = *job.owner;
    // A batch says nothing on standard output unless asked to.
    if (stream == TO_STANDARD_OUTPUT && (run.settings->quiet || !run.settings->verbose))
        return;
    std::string said(text, size);
    // A name that could break a line or reach the terminal as an escape is
    // written quoted inside the messages too, so one line is one file.
    quote_name_in(said, job.name);
    {
        std::lock_guard<std::mutex> hold(run.lock);
        job.lines.said[stream == TO_STANDARD_OUTPUT ? LINES_OUT : LINES_ERR] += said;
    }
    wake_driver(run.wakeup);
}

// Fails job with the line text, said on its own lines.
void fail_job(batch_job& job, const char* text)
{
    message_sink sink;
    sink.take_text = keep_text;
    sink.owner = &job;
    say(sink, TO_STANDARD_ERROR, "%s", text);
    job.outcome.status = 1;
}

// A worker's byte counter: the status line's figures, as they go.
void keep_bytes(void* owner, uint64_t read, uint64_t written)
{
    batch& run = *static_cast<batch_job*>(owner)->owner;
    run.bytes_read += read;
    run.bytes_written += written;
}

// A worker: takes names in their order and converts or reads each, with a
// context of its own that serves every file it is given.
void work(batch& run)
{
    std::unique_ptr<convert_context, void (*)(convert_context*)> context(
        open_convert_context(run.place->work), close_convert_context);
    mirror_cursor cursor;
    std::string mirror_error;
    for (;;) {
        batch_job* job;
        {
            std::unique_lock<std::mutex> hold(run.lock);
            run.work_ready.wait(hold, [&] { return !run.queue.empty() || run.closing; });
            if (run.queue.empty()) {
                close_mirror_cursor(cursor);
                return;
            }
            job = run.queue.front();
            run.queue.pop_front();
        }
        if (context == nullptr) {
            fail_job(*job, "Error while compressing: -4 : out of memory\n");
        } else if (run.reading) {
            inspect_name(*run.settings, job->name.c_str(), context->codecs, *job->report);
            run.bytes_read += job->report->file_size;
            job->outcome.not_movie =
                job->walked && job->report->not_movie && !named_as_movie(job->name);
        } else if (run.mirror != nullptr &&
                   !find_mirror_place(*run.mirror, cursor, job->name, job->output,
                                      mirror_error)) {
            fail_job(*job, mirror_error.c_str());
        } else {
            convert_request request =
                batch_request(*run.settings, job->name.c_str(), job->walked,
                              run.mirror != nullptr ? &job->output : nullptr);
            message_sink sink;
            sink.take_text = keep_text;
            sink.take_bytes = keep_bytes;
            sink.owner = job;
            pending_move* pending = nullptr;
            job->outcome = convert_file(*context, request, sink, &pending);
            if (pending != nullptr) {
                // Set before the result can take the name: from then on the
                // name may lead to the new file.
                job->handed_on = true;
                io_item item;
                item.owner = job;
                item.pending = pending;
                item.outcome = &job->outcome;
                item.name = job->name.c_str();
                item.sink = sink;
                hand_to_io_stage(*run.io, item);
                continue;
            }
        }
        {
            std::lock_guard<std::mutex> hold(run.lock);
            job->done = true;
        }
        cancel_expected_result(*run.io);
        wake_driver(run.wakeup);
    }
}

// The I/O stage has moved job's result onto its name; with done, no folder
// sync was left, and the job is done. The stage's lock is held.
void note_moved(void* driver, void* owner, bool done)
{
    batch& run = *static_cast<batch*>(driver);
    batch_job* job = static_cast<batch_job*>(owner);
    bool news;
    {
        std::lock_guard<std::mutex> hold(run.lock);
        job->moved = true;
        if (done)
            job->done = true;
        // The driver is woken when it has something to write, or when
        // the workers are about to run out of names; in between, the
        // moves it has not heard of wait for its next round.
        news = job->done || run.queue.size() <= run.place->workers;
    }
    if (news)
        wake_driver(run.wakeup);
}

// The I/O stage has ended the folder syncs of count jobs: they are done.
void note_synced(void* driver, void* const* owners, size_t count)
{
    batch& run = *static_cast<batch*>(driver);
    {
        std::lock_guard<std::mutex> hold(run.lock);
        for (size_t index = 0; index < count; ++index)
            static_cast<batch_job*>(owners[index])->done = true;
    }
    wake_driver(run.wakeup);
}

// The job that took the name with serial, while it is in the run, or null.
const batch_job* job_of(const batch& run, unsigned serial)
{
    if (run.jobs.empty() || serial < run.jobs.front()->serial)
        return nullptr;
    size_t index = serial - run.jobs.front()->serial;
    return index < run.jobs.size() ? run.jobs[index].get() : nullptr;
}

// The register's questions about the jobs in the run (cli/same_files.h).
bool find_job(void* driver, unsigned serial, job_view& view)
{
    const batch_job* job = job_of(*static_cast<const batch*>(driver), serial);
    if (job == nullptr)
        return false;
    view.name = &job->name;
    view.handed_on = job->handed_on;
    view.noted = job->seen_updated;
    return true;
}

unsigned oldest_job(void* driver)
{
    const batch& run = *static_cast<const batch*>(driver);
    return run.jobs.empty() ? 0 : run.jobs.front()->serial;
}

bool job_under_way(void* driver, unsigned serial)
{
    batch& run = *static_cast<batch*>(driver);
    const batch_job* job = job_of(run, serial);
    // Workers, movers and the folder syncer mark a job done under the lock.
    std::lock_guard<std::mutex> hold(run.lock);
    return job != nullptr && !job->done;
}

// Under -o, a name whose output an earlier name still in the run makes
// ("a.swf" then "./a.swf") waits until that one is done: it then finds the
// output there, and is skipped or, with -f, replaces it.
void wait_for_same_output(batch& run, batch_job& job)
{
    unsigned earlier = claim_mirror_output(run.outputs, job.name, job.serial, job.output_key);
    if (earlier != 0 && job_under_way(&run, earlier))
        job.waits_for = earlier;
}

// Hands a taken job to the workers.
void hand_to_workers(batch& run, batch_job& job)
{
    // Counted before a worker can take it, so that the folder syncer never
    // sees nothing on the way while it is.
    expect_result(*run.io);
    {
        std::lock_guard<std::mutex> hold(run.lock);
        run.queue.push_back(&job);
    }
    run.work_ready.notify_all();
}

// Finishes job at once, with its note, as failed or (with warned) as skipped.
void finish_at_once(batch_job& job, bool failed, bool warned)
{
    job.failed = failed;
    job.outcome.skipped = job.outcome.warned = warned;
    job.done = job.seen_updated = true;
}

// Takes the next name as a new job at the end of the run and hands it to
// the workers. A name the list cannot give, a folder named without -R and
// a folder of the walk that cannot be read are finished at once with their
// note, as is a name whose file an earlier name already has; the first and
// last fail, the second and the third do not. Returns false when no name
// could be taken (names_done is set when none are left, awaiting_list when
// the list must be read first).
bool take_next_job(batch& run)
{
    taken_name name;
    name_result taken = next_name(*run.names, name, run.list_error);
    run.awaiting_list = taken == NAMES_LATER;
    if (taken == NAMES_DONE || taken == NAMES_BROKEN || taken == NAMES_LATER) {
        run.names_done = taken != NAMES_LATER;
        return false;
    }
    // Its serial's name, should a later name be the same file.
    note_name_taken(run.same, name.name);
    run.jobs.emplace_back(new batch_job);
    batch_job& job = *run.jobs.back();
    job.owner = &run;
    job.name = std::move(name.name);
    job.walked = name.walked;
    job.serial = ++run.total;
    if (taken != NAME_TAKEN) {
        job.note = refused_name_note(*run.names, taken, job.name, name.note, run.reading);
        finish_at_once(job, taken != NAME_FOLDER, taken == NAME_FOLDER);
        return true;
    }
    // Readings only read: a file named twice is read twice; and under -o
    // each name has an output of its own.
    if (!run.reading && run.mirror == nullptr) {
        run_jobs jobs;
        jobs.driver = &run;
        jobs.find = find_job;
        jobs.oldest = oldest_job;
        jobs.under_way = job_under_way;
        std::string first;
        switch (check_same_file(run.same, jobs, job.name, job.serial, job.id, first,
                                job.waits_for)) {
        case FILE_NAMED_BEFORE:
            job.note = quoted_name(job.name.c_str()) + ": same file as " +
                       quoted_name(first.c_str()) + ", skipped\n";
            job.done = job.seen_updated = true;
            return true;
        case FILE_RECORDED:
            job.recorded = true;
            break;
        case FILE_NOT_LOOKED_AT:
            break;
        }
    }
    if (run.mirror != nullptr)
        wait_for_same_output(run, job);
    if (run.reading)
        job.report.reset(new swf_report());
    job.wanted = true;
    if (job.waits_for == 0)
        hand_to_workers(run, job);
    return true;
}

// Once a job's result has been moved, or its conversion has ended without
// one, its name may lead to a new file, which later names must find too.
// Called with the lock held.
void note_result(batch& run, batch_job& job)
{
    job.seen_updated = true;
    if (run.reading) {
        if (job.outcome.not_movie)
            return;
        int status = report_status(*job.report);
        if (status == 1 || (status == 2 && run.worst == 0))
            run.worst = status;
        return;
    }
    if (job.recorded)
        note_same_file_result(run.same, job.name, job.serial, job.id);
}

// Writes out what may go in the order of the names: the complete lines of
// the oldest job, and all of it once it is done, when it leaves the run and
// the next one is the oldest. Notes every job that has finished.
void write_ready_jobs(batch& run)
{
    std::unique_lock<std::mutex> hold(run.lock);
    for (auto& job : run.jobs)
        if ((job->done || job->moved) && !job->seen_updated)
            note_result(run, *job);
    // A link waits until the conversion of the file's name before it is done.
    for (auto& job : run.jobs) {
        if (job->waits_for == 0)
            continue;
        const batch_job* earlier = job_of(run, job->waits_for);
        if (earlier != nullptr && !earlier->done)
            continue;
        job->waits_for = 0;
        hold.unlock();
        hand_to_workers(run, *job);
        hold.lock();
    }
    while (!run.jobs.empty()) {
        batch_job& head = *run.jobs.front();
        const std::string shown_name = quoted_name(head.name.c_str());
        write_lines(head.lines, shown_name, LINES_OUT, head.done, run.progress);
        write_lines(head.lines, shown_name, LINES_ERR, head.done, run.progress);
        if (!head.done)
            return;
        bool shown = run.reading && head.report != nullptr && !head.outcome.not_movie;
        if (shown || !head.note.empty())
            clear_progress(run.progress);
        if (shown)
            print_reading(head.name.c_str(), *head.report, *run.settings, run.totals, run.counts);
        write_out(stderr, head.note);
        // A moved file may still fail at its folder's sync: it counts once done.
        if (!run.reading && head.wanted && head.outcome.status == 1)
            head.failed = true;
        tally_file(run.tallies, head.outcome, head.wanted, head.failed, run.reading);
        ++run.finished;
        release_mirror_output(run.outputs, head.output_key, head.serial);
        run.jobs.pop_front();
    }
}

// Waits until a worker has news or, when names are awaited, the list is
// readable.
void wait_for_news(batch& run)
{
    // With a status line, the time on it moves even while nothing comes.
    if (wait_to_wake(run.wakeup, run.awaiting_list ? list_fd(*run.names) : -1,
                     run.progress.enabled ? 200 : -1))
        note_list_readable(*run.names);
}

// Draws the status line, with the total when the names came on the line.
void show_progress(batch& run, bool force)
{
    // A list's lone name is no run of many files.
    if (run.settings->progress == PROGRESS_AUTO && run.total < 2)
        return;
    unsigned total = known_total(*run.names);
    draw_progress(run.progress, run.finished, total, run.bytes_read, run.bytes_written, force);
}

// Whether another name may be taken: the window, and the room the files
// that wait only for their folder's sync leave beside it.
bool window_has_room(const batch& run)
{
    return run.jobs.size() < run.max_jobs + room_beside_window(*run.io);
}

// Tells every thread of the run that no more names will come, and waits
// for them to finish what they hold: the workers first, as what they hand
// on must still find the I/O stage.
void stop_threads(batch& run, std::vector<std::thread>& workers)
{
    {
        std::lock_guard<std::mutex> hold(run.lock);
        run.closing = true;
    }
    run.work_ready.notify_all();
    for (std::thread& thread : workers)
        thread.join();
    stop_io_stage(*run.io);
}

// The driver: takes names while the window has room, hands them to the
// workers, writes out what is ready, until every name is done.
int drive(batch& run)
{
    const run_settings& settings = *run.settings;
    auto names = open_name_source(settings.names, settings.name_count, settings.names_from,
                                  settings.recursive, run.reading);
    if (names == nullptr)
        return 1;
    run.names = names.get();
    if (run.mirror != nullptr)
        mirror_walk(*run.names, run.mirror->dev, run.mirror->ino);
    // Readings never look for a file named twice, so they keep no names.
    open_same_files(run.same, *run.names, !run.reading && run.mirror == nullptr);
    if (!open_driver_wakeup(run.wakeup)) {
        std::fprintf(stderr, "Can't start a thread: %s\n", std::strerror(errno));
        return 1;
    }
    unsigned workers = run.place->workers;
    run.max_jobs = workers * WINDOW_PER_WORKER;
    io_stage_callbacks told;
    told.driver = &run;
    told.moved = note_moved;
    told.synced = note_synced;
    run.io.reset(open_io_stage(told));
    start_progress(run.progress, progress_wanted(settings));
    std::vector<std::thread> threads;
    // The I/O stage first: a worker's result must always find a mover and
    // the folder syncer. Without them, or without one worker, nothing is
    // begun; with fewer movers or workers than asked, the run goes on.
    // Readings move nothing.
    std::string failure; // why a thread the run cannot do without was not had
    if (!run.reading)
        start_io_stage(*run.io, std::min(workers, MAX_MOVERS), failure);
    unsigned started = 0;
    while (failure.empty() && started < workers) {
        try {
            threads.emplace_back(work, std::ref(run));
            ++started;
        } catch (const std::system_error& error) {
            if (started == 0)
                failure = error.what();
            break;
        }
    }
    if (!failure.empty()) {
        stop_threads(run, threads);
        end_progress(run.progress);
        std::fprintf(stderr, "Can't start a thread: %s\n", failure.c_str());
        return 1;
    }
    for (;;) {
        while (!run.names_done && window_has_room(run) && take_next_job(run)) {
        }
        write_ready_jobs(run);
        show_progress(run, false);
        if (run.names_done && run.jobs.empty())
            break;
        // Names written out at once (skipped, refused) leave room for more.
        if (!run.names_done && !run.awaiting_list && window_has_room(run))
            continue;
        wait_for_news(run);
    }
    stop_threads(run, threads);
    close_driver_wakeup(run.wakeup);
    std::fflush(stdout);
    end_progress(run.progress);
    write_out(stderr, run.list_error);
    return 0;
}

} // namespace

int run_in_place(const run_settings& settings, run_place& place)
{
    // Every file would fail alike without a temporary folder: that is said
    // once, before any file is read.
    std::string why;
    if (!temp_folder_ready(place.work, why)) {
        std::fputs(why.c_str(), stderr);
        return 1;
    }
    batch run;
    run.settings = &settings;
    run.place = &place;
    mirror_root mirror;
    if (settings.output_dir != nullptr) {
        if (!open_mirror_root(mirror, settings.output_dir))
            return 1;
        run.mirror = &mirror;
    }
    int driven = drive(run);
    close_mirror_root(mirror);
    if (driven != 0)
        return 1;
    print_run_summary(run.tallies, run.total,
                      run.total > 1 && (run.progress.drawn_once || settings.verbose),
                      settings.recursive, run.mirror != nullptr);
    if (run.tallies.failed > 0 || !run.list_error.empty())
        return 1;
    return run.tallies.warned > 0 ? 2 : 0;
}

int run_inspection(const run_settings& settings, run_place& place)
{
    batch run;
    run.settings = &settings;
    run.place = &place;
    run.reading = true;
    bool table = settings.list && !settings.json && !settings.csv;
    if (table)
        print_list_header();
    if (settings.list && settings.csv)
        print_csv_header(settings.recreate);
    if (drive(run) != 0)
        return 1;
    if (table && run.totals.files > 1)
        print_list_totals(run.totals);
    if (settings.test && (settings.verbose || (run.total > 1 && run.progress.drawn_once)))
        print_test_counts(run.counts, settings.recursive, run.tallies.not_movies);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::perror("Write error");
        return 1;
    }
    if (run.tallies.failed > 0 || !run.list_error.empty())
        return 1;
    return run.worst == 0 && run.tallies.warned > 0 ? 2 : run.worst;
}
