#include "cli/batch.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The first stop signal the driver received, 0 until one comes; written
// only by note_stop_signal.
static volatile sig_atomic_t g_stop_signal = 0;

// The buffer every read from a child's pipe goes through; used only by
// read_child.
static char g_pipe_buffer[64 * 1024];

// The signals that other processes send to end a run (every one whose
// default action ends the process, but the faults a program raises in
// itself: SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGSYS); the
// real-time signals are added where this is used.
static const int STOP_SIGNALS[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
    SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,
};

// How many names past the oldest one not yet written out may be taken, per
// job: output goes out in the order of the names, so a slow file holds back
// the output of those after it, and this bounds what waits in memory.
constexpr unsigned WINDOW_PER_JOB = 4;

// Which of a child's two streams.
enum { CHILD_OUT = 0, CHILD_ERR = 1 };

// A file as the system knows it: its device and inode.
typedef std::pair<dev_t, ino_t> file_id;

// The name that first led to a file, and which job took it.
struct seen_file {
    std::string name;
    unsigned serial;
    bool single_link; // the file had no other name when it was recorded
};

// One name of the run, from the moment it is taken until its output is out.
struct file_job {
    std::string name;
    unsigned serial = 0;   // its place among the names, from 1
    pid_t pid = -1;        // the child while it runs, else -1
    int fds[2] = {-1, -1}; // read ends of the child's standard output and error; -1 once ended
    std::string text[2];   // what the child wrote on them that is not written out yet
    std::string note;      // the driver's own lines about the name, for standard error
    bool finished = false; // no child runs for it any more, or none ever will
    bool recorded = false; // id is in the seen files, on behalf of this job
    file_id id;
};

// Where the names come from: argv, or a list of NUL-ended names.
struct name_list {
    char** names = nullptr; // argv's names, when there is no list
    int count = 0;
    int next = 0;
    const char* list_name = nullptr; // as given to --files0-from; null for argv
    int fd = -1;                     // the list, open for reading
    unsigned items = 0;              // names taken from the list so far
    char buffer[64 * 1024];          // the list's bytes from start to end are not taken yet
    size_t start = 0;
    size_t end = 0;
    std::string partial;   // the start of a name whose NUL has not been read yet
    bool readable = false; // poll found the list readable since the last read
    bool at_end = false;
};

// Everything one run of the driver holds.
struct batch_state {
    const run_settings* settings = nullptr;
    file_run run_file = nullptr;
    bool named = false; // lines get "NAME: " in front
    record_taker take_record = nullptr; // standard output goes here, when set
    int worst = 0;                      // the worst status take_record returned
    name_list list;
    unsigned max_running = 1;      // children at once
    unsigned max_jobs = 1;         // names taken and not yet written out
    std::deque<file_job> jobs;     // those names, in their order
    file_job* unstarted = nullptr; // a job whose child could not be had yet
    unsigned running = 0;
    unsigned total = 0;  // names taken
    unsigned failed = 0; // names whose run failed
    bool names_done = false;
    bool awaiting_list = false; // no name can be taken until the list is readable
    std::string list_error;     // how reading the list failed, for the end of the run
    std::map<file_id, seen_file> seen;
    sigset_t caught;            // the stop signals this driver catches
    sigset_t start_mask;        // the signal mask it started with
    bool signal_passed = false; // the stop signal went to the running children
    std::vector<pollfd> poll_fds;
    std::vector<std::pair<file_job*, int>> poll_owners; // the job and stream of each poll_fds
                                                        // entry; no job for the list
};

// Notes the first stop signal; the loop passes it on and ends the run.
static void note_stop_signal(int sig)
{
    if (g_stop_signal == 0)
        g_stop_signal = sig;
}

// Makes each stop signal that was not ignored at start note itself in
// g_stop_signal, and holds them all back everywhere but in the ppoll of
// wait_for_children: each is then seen at one place of the loop, and never
// between a fork and the record of its child. Fills state.caught and
// state.start_mask.
static void catch_stop_signals(batch_state& state)
{
    struct sigaction action = {};
    action.sa_handler = note_stop_signal;
    sigfillset(&action.sa_mask);
    sigemptyset(&state.caught);
    auto catch_one = [&](int sig) {
        struct sigaction before;
        if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            return; // ignored by whoever started us: it stays so, here and in the children
        sigaddset(&state.caught, sig);
    };
    for (int sig : STOP_SIGNALS)
        catch_one(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        catch_one(sig);
    sigprocmask(SIG_BLOCK, &state.caught, &state.start_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&state.caught, sig) == 1)
            sigaction(sig, &action, nullptr);
    // The children must be waited for, which an inherited SIG_IGN would prevent.
    signal(SIGCHLD, SIG_DFL);
}

// Gives the stop signals back their actions at start (the default: ignored
// ones were never caught) and the signal mask its start value.
static void restore_start_signals(const batch_state& state)
{
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&state.caught, sig) == 1)
            signal(sig, SIG_DFL);
    sigprocmask(SIG_SETMASK, &state.start_mask, nullptr);
}

// Ends the driver by sig, as a one-file run ends by a signal, so that its
// parent sees what ended it.
[[noreturn]] static void die_of(int sig)
{
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    std::_Exit(128 + sig); // every stop signal ends the process; not reached
}

unsigned processor_count()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

// Sets job's note as printf would write format and the rest.
__attribute__((format(printf, 2, 3))) static void set_note(file_job& job, const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length < 0)
        return;
    if (static_cast<size_t>(length) < sizeof line) {
        job.note.assign(line, static_cast<size_t>(length));
        return;
    }
    // Long names: format again into room enough.
    job.note.assign(static_cast<size_t>(length) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(&job.note[0], job.note.size(), format, args);
    va_end(args);
    job.note.pop_back();
}

// Writes size bytes of data on fd, or as many as fd takes before it fails.
// A failure is not reported: a standard output going nowhere does not stop
// the conversions, as it does not stop a one-file run, and a closed pipe
// raises SIGPIPE, which stops the run at the next wait.
static void write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t done = write(fd, data, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return;
        data += done;
        size -= static_cast<size_t>(done);
    }
}

// Opens the list of names; "-" is standard input. Returns false after
// saying on standard error why it cannot be read.
static bool open_name_list(name_list& list, const char* list_name)
{
    list.list_name = list_name;
    if (std::strcmp(list_name, "-") == 0) {
        list.fd = STDIN_FILENO;
        return true;
    }
    // No exec ever follows, but the children close it all the same.
    list.fd = open(list_name, O_RDONLY | O_CLOEXEC);
    if (list.fd < 0) {
        std::fprintf(stderr, "Error while opening: %s : %s\n", std::strerror(errno), list_name);
        return false;
    }
    return true;
}

enum name_result { NAME_TAKEN, NAMES_DONE, NAMES_BROKEN, NAMES_LATER };

// Takes the next name into name: from argv, or from the list, where a last
// name without its NUL counts too (as du takes it). The list is read only
// when wait_for_children has found it readable, so that waiting for names
// (a slow find at the other end of a pipe) never holds up the children's
// output nor a stop signal: NAMES_LATER says to wait for that. A read error
// ends the names and is kept in list_error.
static name_result take_name(name_list& list, std::string& name, std::string& list_error)
{
    if (list.list_name == nullptr) {
        if (list.next >= list.count)
            return NAMES_DONE;
        name = list.names[list.next++];
        return NAME_TAKEN;
    }
    for (;;) {
        const char* begin = list.buffer + list.start;
        size_t left = list.end - list.start;
        const char* nul = static_cast<const char*>(std::memchr(begin, '\0', left));
        if (nul != nullptr) {
            list.partial.append(begin, static_cast<size_t>(nul - begin));
            list.start += static_cast<size_t>(nul - begin) + 1;
            break;
        }
        list.partial.append(begin, left);
        list.start = list.end = 0;
        if (list.at_end) {
            if (list.partial.empty())
                return NAMES_DONE;
            break;
        }
        if (!list.readable)
            return NAMES_LATER;
        list.readable = false;
        ssize_t got = read(list.fd, list.buffer, sizeof list.buffer);
        if (got < 0 && errno != EINTR) {
            char line[512];
            std::snprintf(line, sizeof line, "Read error: %s : %s\n", std::strerror(errno),
                          list.list_name);
            list_error = line;
            list.at_end = true;
            return NAMES_BROKEN;
        }
        list.at_end = got == 0;
        list.end = got > 0 ? static_cast<size_t>(got) : 0;
    }
    ++list.items;
    name.swap(list.partial);
    list.partial.clear();
    return NAME_TAKEN;
}

// Writes the complete lines of job's text on stream (all of it once the job
// is finished, a last line without its newline getting one, so the next
// file's text never joins it), each after "NAME: " when lines are named, on
// our own stream of that kind, and keeps the rest for later.
static void write_lines(const batch_state& state, file_job& job, int stream)
{
    std::string& text = job.text[stream];
    size_t end = job.finished ? text.size() : text.rfind('\n') + 1; // npos + 1 is 0
    if (end == 0)
        return;
    std::string out;
    size_t line = 0;
    while (line < end) {
        size_t newline = text.find('\n', line);
        size_t stop = newline == std::string::npos || newline >= end ? end : newline + 1;
        if (state.named) {
            out += job.name;
            out += ": ";
        }
        out.append(text, line, stop - line);
        if (out.back() != '\n')
            out += '\n';
        line = stop;
    }
    write_all(stream == CHILD_OUT ? STDOUT_FILENO : STDERR_FILENO, out.data(), out.size());
    text.erase(0, end);
}

// Writes out what may go in the order of the names: the complete lines of
// the oldest job, and all of it once it is finished, when it leaves the run
// and the next one is the oldest.
static void write_ready_jobs(batch_state& state)
{
    while (!state.jobs.empty()) {
        file_job& head = state.jobs.front();
        if (state.take_record == nullptr)
            write_lines(state, head, CHILD_OUT);
        write_lines(state, head, CHILD_ERR);
        if (!head.finished)
            return;
        if (state.take_record != nullptr && head.note.empty()) {
            int status = state.take_record(head.name.c_str(), head.text[CHILD_OUT]);
            if (status == 1 || (status == 2 && state.worst == 0))
                state.worst = status;
        }
        write_all(STDERR_FILENO, head.note.data(), head.note.size());
        state.jobs.pop_front();
    }
}

// The child for job, after the fork: the stop signals as they were at
// start, no descriptor of the driver's but the two write ends (none for
// standard output under -q), which become its standard output and error;
// then the run for the one name, whose status ends the process.
[[noreturn]] static void become_child(const batch_state& state, const file_job& job,
                                      const int out_pipe[2], const int err_pipe[2])
{
    restore_start_signals(state);
    for (const file_job& other : state.jobs)
        for (int fd : other.fds)
            if (fd >= 0)
                close(fd);
    if (state.list.fd > STDIN_FILENO)
        close(state.list.fd);
    if (out_pipe[0] >= 0) {
        close(out_pipe[0]);
        dup2(out_pipe[1], STDOUT_FILENO);
        close(out_pipe[1]);
    }
    close(err_pipe[0]);
    dup2(err_pipe[1], STDERR_FILENO);
    close(err_pipe[1]);
    std::exit(state.run_file(*state.settings, job.name.c_str()));
}

// Starts the child for job with a pipe for its standard error and, unless
// -q sends that nowhere, one for its standard output. Returns false, errno
// set and nothing left open, when a pipe or the process cannot be had.
static bool start_child(batch_state& state, file_job& job)
{
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    // O_CLOEXEC does not help a child that never calls exec: become_child
    // closes what is not its own.
    if ((!state.settings->quiet && pipe2(out_pipe, O_CLOEXEC) != 0) ||
        pipe2(err_pipe, O_CLOEXEC) != 0) {
        int error_number = errno;
        for (int fd : out_pipe)
            if (fd >= 0)
                close(fd);
        errno = error_number;
        return false;
    }
    pid_t pid = fork();
    if (pid == 0)
        become_child(state, job, out_pipe, err_pipe);
    int error_number = errno;
    for (int* pipe_ends : {out_pipe, err_pipe}) {
        if (pipe_ends[1] >= 0)
            close(pipe_ends[1]);
        if (pid < 0 && pipe_ends[0] >= 0)
            close(pipe_ends[0]);
    }
    if (pid < 0) {
        errno = error_number;
        return false;
    }
    job.pid = pid;
    job.fds[CHILD_OUT] = out_pipe[0];
    job.fds[CHILD_ERR] = err_pipe[0];
    ++state.running;
    return true;
}

// The job that took the name with serial, while it is in the run, or null.
static const file_job* job_of(const batch_state& state, unsigned serial)
{
    if (state.jobs.empty() || serial < state.jobs.front().serial)
        return nullptr;
    size_t index = serial - state.jobs.front().serial;
    return index < state.jobs.size() ? &state.jobs[index] : nullptr;
}

// Whether name leads to the file id now.
static bool leads_to(const std::string& name, const file_id& id)
{
    struct stat status;
    return stat(name.c_str(), &status) == 0 && file_id(status.st_dev, status.st_ino) == id;
}

// The name that an earlier job took for the file id, or null. A running
// child may have replaced its file and not yet been waited for: the new
// file is in no record yet, though the same name leads to it now; and the
// old file, if that name was its only link, is gone and its inode free for
// the next new file, which can only be one another child made in place of
// its own. So for a record of a running job's single-link file, a running
// job's name that leads to id now is the better answer.
static const char* earlier_name_of(const batch_state& state, const file_id& id)
{
    auto seen = state.seen.find(id);
    if (seen != state.seen.end()) {
        const file_job* owner = job_of(state, seen->second.serial);
        if (!seen->second.single_link || owner == nullptr || owner->pid <= 0)
            return seen->second.name.c_str();
    }
    for (const file_job& job : state.jobs)
        if (job.pid > 0 && leads_to(job.name, id))
            return job.name.c_str();
    return seen != state.seen.end() ? seen->second.name.c_str() : nullptr;
}

// Takes the next name as a new job at the end of the run. An empty name
// from the list, and a name whose file an earlier name already has, are
// finished at once with their note; the first fails, the second does not.
// Returns the job when it wants a child, else null (names_done is set when
// none are left, awaiting_list when the list must be read first).
static file_job* take_next_job(batch_state& state)
{
    std::string name;
    name_result taken = take_name(state.list, name, state.list_error);
    state.awaiting_list = taken == NAMES_LATER;
    if (taken != NAME_TAKEN) {
        state.names_done = taken != NAMES_LATER;
        return nullptr;
    }
    state.jobs.emplace_back();
    file_job& job = state.jobs.back();
    job.name = std::move(name);
    job.serial = ++state.total;
    if (job.name.empty() && state.list.list_name != nullptr) {
        set_note(job, "%s:%u: invalid zero-length file name\n", state.list.list_name,
                 state.list.items);
        job.finished = true;
        ++state.failed;
        return nullptr;
    }
    // Followed through links, as the conversion reads it. A name that leads
    // nowhere has its child all the same, which says what is wrong with it.
    // Records only read: a file named twice is read twice.
    struct stat status;
    if (state.take_record != nullptr || stat(job.name.c_str(), &status) != 0)
        return &job;
    file_id id(status.st_dev, status.st_ino);
    if (const char* first = earlier_name_of(state, id)) {
        set_note(job, "%s: same file as %s, skipped\n", job.name.c_str(), first);
        job.finished = true;
        return nullptr;
    }
    state.seen[id] = seen_file{job.name, job.serial, status.st_nlink == 1};
    job.recorded = true;
    job.id = id;
    return &job;
}

// Starts children while a slot is free, names are left and no stop signal
// has come. A child that cannot be had waits for a running one to end; with
// none running, its name fails.
static void start_jobs(batch_state& state)
{
    while (g_stop_signal == 0 && state.running < state.max_running) {
        file_job* job = state.unstarted;
        state.unstarted = nullptr;
        if (job == nullptr) {
            if (state.names_done || state.jobs.size() >= state.max_jobs)
                return;
            job = take_next_job(state);
            if (job == nullptr && state.awaiting_list)
                return;
            if (job == nullptr)
                continue;
        }
        if (start_child(state, *job))
            continue;
        if (state.running > 0) {
            state.unstarted = job;
            return;
        }
        set_note(*job, "%s: Can't start a process: %s\n", job->name.c_str(), std::strerror(errno));
        job->finished = true;
        ++state.failed;
    }
}

// After a job's child has ended, its name may lead to a new file (a
// conversion in place replaces it), which later names must find too. The
// old file's record goes when the name was its only link: the file is gone
// then, and a new one may get its inode.
static void update_seen_file(batch_state& state, const file_job& job)
{
    if (!job.recorded)
        return;
    auto old = state.seen.find(job.id);
    if (old != state.seen.end() && old->second.serial == job.serial && old->second.single_link)
        state.seen.erase(old);
    struct stat status;
    if (stat(job.name.c_str(), &status) == 0)
        state.seen[file_id(status.st_dev, status.st_ino)] =
            seen_file{job.name, job.serial, status.st_nlink == 1};
}

// Waits for job's child, whose pipes have both ended, and counts how it ended.
static void reap_child(batch_state& state, file_job& job)
{
    int raw = 0;
    while (waitpid(job.pid, &raw, 0) < 0 && errno == EINTR) {
    }
    job.pid = -1;
    job.finished = true;
    --state.running;
    update_seen_file(state, job);
    if (WIFEXITED(raw) && WEXITSTATUS(raw) == 0)
        return;
    ++state.failed;
    // A stop signal passed on needs no word per file.
    if (WIFSIGNALED(raw) && g_stop_signal == 0)
        set_note(job, "%s: ended by signal %d\n", job.name.c_str(), WTERMSIG(raw));
}

// Reads what job's child wrote on stream, or its end; once both of its
// pipes have ended, waits for the child.
static void read_child(batch_state& state, file_job& job, int stream)
{
    ssize_t got = read(job.fds[stream], g_pipe_buffer, sizeof g_pipe_buffer);
    if (got < 0 && errno == EINTR)
        return;
    if (got > 0) {
        job.text[stream].append(g_pipe_buffer, static_cast<size_t>(got));
        return;
    }
    close(job.fds[stream]);
    job.fds[stream] = -1;
    if (job.fds[CHILD_OUT] < 0 && job.fds[CHILD_ERR] < 0)
        reap_child(state, job);
}

// Waits until a child has written or ended, the list of names is readable
// when names are awaited, or a stop signal has come: the ppoll here is the
// only place that lets the stop signals through. Passes the first stop
// signal on to every running child, then reads what came from them.
static void wait_for_children(batch_state& state)
{
    state.poll_fds.clear();
    state.poll_owners.clear();
    if (state.awaiting_list) {
        state.poll_fds.push_back(pollfd{state.list.fd, POLLIN, 0});
        state.poll_owners.emplace_back(nullptr, 0);
    }
    for (file_job& job : state.jobs)
        for (int stream : {CHILD_OUT, CHILD_ERR})
            if (job.fds[stream] >= 0) {
                state.poll_fds.push_back(pollfd{job.fds[stream], POLLIN, 0});
                state.poll_owners.emplace_back(&job, stream);
            }
    int ready = ppoll(state.poll_fds.data(), state.poll_fds.size(), nullptr, &state.start_mask);
    if (g_stop_signal != 0 && !state.signal_passed) {
        state.signal_passed = true;
        for (const file_job& job : state.jobs)
            if (job.pid > 0)
                kill(job.pid, g_stop_signal);
    }
    if (ready <= 0)
        return;
    for (size_t i = 0; i < state.poll_fds.size(); ++i) {
        file_job* job = state.poll_owners[i].first;
        if (state.poll_fds[i].revents == 0)
            continue;
        if (job == nullptr)
            state.list.readable = true;
        else
            read_child(state, *job, state.poll_owners[i].second);
    }
}

int run_batch(const run_settings& settings, file_run run_file, batch_lines lines,
              record_taker take_record)
{
    // On the stack, not static: a child ends by std::exit, which would run
    // a static one's destructors, over every name seen so far, each time.
    batch_state state;
    state.settings = &settings;
    state.run_file = run_file;
    state.named = lines == LINES_NAMED;
    state.take_record = lines == LINES_RECORDS ? take_record : nullptr;
    state.list.names = settings.names;
    state.list.count = settings.name_count;
    if (settings.names_from != nullptr && !open_name_list(state.list, settings.names_from))
        return 1;
    state.max_running = settings.jobs == 0 ? processor_count() : settings.jobs;
    state.max_jobs = state.max_running * WINDOW_PER_JOB;
    // Nothing of ours may wait in a stdio buffer that each child would copy.
    std::fflush(nullptr);
    catch_stop_signals(state);

    for (;;) {
        start_jobs(state);
        write_ready_jobs(state);
        // With none running every job is finished (start_jobs fails one it
        // cannot start with none running) and now written out: the run is
        // over, or the window has room again, or the list must be read.
        if (state.running == 0) {
            if (g_stop_signal != 0 || state.names_done)
                break;
            if (!state.awaiting_list)
                continue;
        }
        wait_for_children(state);
    }
    if (g_stop_signal != 0)
        die_of(g_stop_signal);

    write_all(STDERR_FILENO, state.list_error.data(), state.list_error.size());
    if (state.failed > 0 && state.take_record == nullptr) {
        char line[64];
        int length =
            std::snprintf(line, sizeof line, "%u of %u files failed\n", state.failed, state.total);
        write_all(STDERR_FILENO, line, static_cast<size_t>(length));
    }
    // A stop signal that came after the last wait ends the process here.
    restore_start_signals(state);
    return state.failed > 0 || !state.list_error.empty() ? 1 : state.worst;
}

// The run `swfflip NAME` (a flip, also with -z) or `swfflip -r ... NAME`
// makes, with the options of settings. Returns its status.
static int convert_in_place(const run_settings& settings, const char* name)
{
    run_settings one = settings;
    one.in_place = false;
    one.names = nullptr;
    one.name_count = 0;
    one.names_from = nullptr;
    one.in_path = one.out_path = name;
    one.one_name = true;
    // -T counts files at once here: each file's blocks get one thread.
    one.jobs = 1;
    one.toggle = !settings.recompress;
    return run_one_file(one);
}

int run_in_place(const run_settings& settings)
{
    return run_batch(settings, convert_in_place, LINES_NAMED);
}
