// Many files in place (-i) where the I/O stage meets trouble: folder syncs
// that fail, descriptors and threads that cannot be had, many folders under
// a small descriptor limit; the scratch file a recompression keeps from
// movie to movie; zlib check values at the edges of the reading chunks; and
// the store of a list's names when TMPDIR cannot hold it. Faults are caused
// with strace, limits and small mounts; nothing here depends on timing.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Reads and removes a trace strace wrote with -o.
std::string take_trace(const std::string& file)
{
    std::string trace = file_exists(file) ? read_file(file) : "";
    std::remove(file.c_str());
    return trace;
}

// The uncompressed movie number i: a few KiB, no two alike.
std::string plain_movie(int i)
{
    return fws(text_like(1500 + size_t(i % 5) * 700, unsigned(i) + 1), 10);
}

// A name that a line shows quoted, and how it shows it.
const std::string ODD_NAME = "new\nline.swf";
const std::string ODD_SHOWN = "'new'$'\\n''line.swf'";

// Whether folder holds exactly the given names: no work file of the run, no
// private name beside the movies, was left there.
::testing::AssertionResult holds_exactly(const std::string& folder,
                                         const std::vector<std::string>& names)
{
    std::set<std::string> expected(names.begin(), names.end());
    std::set<std::string> found;
    for (const std::string& entry : list_folder(folder))
        if (entry[0] != '.') // the harness's captures
            found.insert(entry);
    for (const std::string& entry : found)
        if (expected.count(entry) == 0)
            return ::testing::AssertionFailure() << "left in " << folder << ": " << entry;
    for (const std::string& name : expected)
        if (found.count(name) == 0)
            return ::testing::AssertionFailure() << "gone from " << folder << ": " << name;
    return ::testing::AssertionSuccess();
}

// ---- A folder sync that fails

struct SyncFailureCase {
    const char* label;
    int files;
    const char* jobs;
    bool every_sync; // every sync of the folder fails; else only the first
    friend void PrintTo(const SyncFailureCase& item, std::ostream* os) { *os << item.label; }
};

class FolderSyncFailureTest : public ToolTest,
                              public ::testing::WithParamInterface<SyncFailureCase> {};

// Every file of a round whose folder sync fails was moved into place but is
// not known to be on disk: each fails with its own "Write error" line, as a
// one-file run says it, in the order of the names; the count line counts
// exactly those; each file is converted all the same, and nothing is left.
// -P on the folder makes strace fail only the syncs of the folder itself:
// a work file's sync is made on a descriptor that leads into TMPDIR, and a
// failed one would leave its movie as it was, not converted.
TEST_P(FolderSyncFailureTest, FailsEachFileOfItsRound)
{
    const SyncFailureCase& item = GetParam();
    std::string folder = path("d");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::vector<std::string> names;
    std::vector<std::string> shown;
    for (int i = 0; i < item.files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "m%03d.swf", i);
        names.push_back(i == 3 ? ODD_NAME : name);
        shown.push_back(i == 3 ? ODD_SHOWN : name);
        write_file(folder + "/" + names.back(), plain_movie(i));
    }
    run_options options;
    options.cwd = folder;
    std::string inject = "inject=fsync:error=EIO";
    if (!item.every_sync)
        inject += ":when=1";
    options.strace = {"-f", "-y", "-o", path("trace"), "-P", folder, "-e", "trace=fsync", "-e",
                      inject};
    std::vector<std::string> args = {"-i", "-v", "-T", item.jobs};
    args.insert(args.end(), names.begin(), names.end());
    run_result result = run(args, options);

    // The injection reached the folder's syncs and nothing else.
    int injected = 0;
    for (const std::string& line : lines_of(take_trace(path("trace")))) {
        if (line.find("fsync(") == std::string::npos)
            continue;
        EXPECT_NE(line.find("<" + folder + ">)"), std::string::npos) << line;
        injected += line.find("(INJECTED)") != std::string::npos;
    }
    if (item.every_sync) {
        EXPECT_GE(injected, 1);
    } else {
        EXPECT_EQ(injected, 1);
    }

    EXPECT_EQ(result.status, 1);
    std::string out;
    for (int i = 0; i < item.files; ++i) {
        std::string movie = plain_movie(i);
        out += named(shown[size_t(i)], compress_report(movie, expected_compressed(movie, 9)));
    }
    EXPECT_EQ(result.out, out);
    std::vector<std::string> err = lines_of(before_summary(result.err));
    ASSERT_FALSE(err.empty());
    unsigned counted = 0;
    ASSERT_EQ(std::sscanf(err.back().c_str(), "%u of", &counted), 1) << result.err;
    EXPECT_EQ(err.back(), std::to_string(counted) + " of " + std::to_string(item.files) +
                              " files failed");
    err.pop_back();
    EXPECT_EQ(err.size(), counted) << result.err;
    EXPECT_GE(counted, 1u);
    // One line per failed file, in the order of the names.
    size_t next = 0;
    for (const std::string& line : err) {
        while (next < shown.size() &&
               line != shown[next] + ": Write error: Input/output error : " + shown[next])
            ++next;
        EXPECT_LT(next, shown.size()) << "out of order or malformed: " << line;
        ++next;
    }
    if (item.every_sync) {
        EXPECT_EQ(counted, unsigned(item.files));
    }
    for (int i = 0; i < item.files; ++i)
        EXPECT_TRUE(same_bytes(read_file(folder + "/" + names[size_t(i)]),
                               expected_compressed(plain_movie(i), 9)))
            << names[size_t(i)];
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(holds_exactly(folder, names));

    // The line is the one a run of one name says, after the name.
    std::string single = path("single");
    ASSERT_EQ(mkdir(single.c_str(), 0755), 0);
    write_file(single + "/m.swf", plain_movie(0));
    options.cwd = single;
    options.strace = {"-f", "-P", single, "-e", "trace=fsync", "-e", "inject=fsync:error=EIO"};
    run_result alone = run({"m.swf"}, options);
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.err, "Write error: Input/output error : m.swf\n");
    EXPECT_TRUE(same_bytes(read_file(single + "/m.swf"), expected_compressed(plain_movie(0), 9)));
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, FolderSyncFailureTest,
    ::testing::Values(SyncFailureCase{"EverySyncOneJob", 6, "1", true},
                      SyncFailureCase{"EverySyncThreeJobs", 12, "3", true},
                      // More files than one sync answers for.
                      SyncFailureCase{"EverySyncManyFiles", 150, "2", true},
                      SyncFailureCase{"FirstSyncOneJob", 40, "1", false},
                      SyncFailureCase{"FirstSyncManyFiles", 150, "2", false}),
    [](const auto& info) { return info.param.label; });

// ---- No file counts as done before its folder is synced

struct DurabilityCase {
    const char* label;
    const char* jobs;
    const char* inject; // a fault of the calls traced, or "" for none
    friend void PrintTo(const DurabilityCase& item, std::ostream* os) { *os << item.label; }
};

class FolderDurabilityTest : public ToolTest,
                             public ::testing::WithParamInterface<DurabilityCase> {};

// A run that ends 0 has synced the folder after the last change it made to
// it (the moves, and the removal of the old files swapped out); otherwise a
// crash could still bring back an old movie the run said it had replaced.
// The NoDuplicateDescriptor cases take away every new descriptor on the
// folder after the move: the folder's later sync must not depend on one (a
// dropped duplicate once left files moved, reported converted and their
// folder never synced).
TEST_P(FolderDurabilityTest, FolderIsSyncedAfterItsLastChange)
{
    const DurabilityCase& item = GetParam();
    std::string folder = path("d");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i) {
        names.push_back("m" + std::to_string(i) + ".swf");
        write_file(folder + "/" + names.back(), plain_movie(i));
    }
    run_options options;
    options.cwd = folder;
    options.strace = {"-f", "-y", "-o", path("trace"), "-P", folder, "-e",
                      "trace=fcntl,fsync,rename,renameat,renameat2,link,linkat,unlink,unlinkat"};
    if (*item.inject != '\0')
        options.strace.insert(options.strace.end(), {"-e", item.inject});
    std::vector<std::string> args = {"-i", "-q", "-T", item.jobs};
    args.insert(args.end(), names.begin(), names.end());
    run_result result = run(args, options);
    std::vector<std::string> trace = lines_of(take_trace(path("trace")));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(same_bytes(read_file(folder + "/" + names[size_t(i)]),
                               expected_compressed(plain_movie(i), 9)));
    long last_change = -1, last_sync = -1;
    for (size_t i = 0; i < trace.size(); ++i) {
        const std::string& line = trace[i];
        for (const char* call : {"rename", "link", "unlink"})
            if (line.find(std::string(" ") + call) != std::string::npos)
                last_change = long(i);
        if (line.find(" fsync(") != std::string::npos && line.size() > 3 &&
            line.compare(line.size() - 3, 3, "= 0") == 0)
            last_sync = long(i);
    }
    ASSERT_GE(last_change, 0) << "no move traced";
    EXPECT_GT(last_sync, last_change) << "the folder was not synced after its last change";
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(holds_exactly(folder, names));
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, FolderDurabilityTest,
    ::testing::Values(DurabilityCase{"Plain", "1", ""},
                      DurabilityCase{"PlainTwoJobs", "2", ""},
                      // Only the folder's descriptor is duplicated under -P on it.
                      DurabilityCase{"NoDuplicateDescriptor", "1",
                                     "inject=fcntl:error=EMFILE"},
                      DurabilityCase{"NoDuplicateDescriptorTwoJobs", "2",
                                     "inject=fcntl:error=EMFILE"}),
    [](const auto& info) { return info.param.label; });

// ---- Many folders under a small descriptor limit

using ManyFoldersTest = ToolTest;

// Each folder waiting for its sync holds a descriptor, and files waiting
// only for that sync widen the window of names: with one file per folder,
// descriptors must still stay bounded by the window, or at -T 2 under a
// limit of 64 the run fails files with "Too many open files", where the
// same run of one folder converts them all. The first folder's sync is
// held back a second, so that the files that come meanwhile all wait for
// the next round.
TEST_F(ManyFoldersTest, DescriptorsDoNotGrowWithTheFoldersAwaitingTheirSync)
{
    const int folders = 300;
    std::vector<std::string> names;
    for (int i = 0; i < folders; ++i) {
        std::string folder = "f" + std::to_string(i);
        ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
        names.push_back(folder + "/m.swf");
        write_file(path(names.back()), fws(text_like(600, unsigned(i)), 10));
    }
    write_file(path("names.lst"), nul_ended(names));
    run_options options;
    options.open_files_limit = 64;
    options.strace = {"-f", "-P", path("f0"), "-e", "trace=fsync", "-e",
                      "inject=fsync:delay_enter=1000000:when=1"};
    run_result result = run({"-i", "-q", "-T", "2", "--files0-from=names.lst"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err.substr(0, 300), "");
    int converted = 0;
    for (int i = 0; i < folders; ++i)
        converted +=
            read_file(path(names[size_t(i)])) == expected_compressed(fws(text_like(600, unsigned(i)), 10), 9);
    EXPECT_EQ(converted, folders);
    EXPECT_TRUE(leftovers().empty());
}

// ---- Threads that cannot be had

struct ThreadCase {
    const char* label;
    const char* jobs;
    int failing_thread; // the n-th thread the process starts (1: the stop watcher)
    friend void PrintTo(const ThreadCase& item, std::ostream* os) { *os << item.label; }
};

class ThreadStartTest : public ToolTest, public ::testing::WithParamInterface<ThreadCase> {};

// The pids of the children of pid (strace's tracee).
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                     "/children");
    for (pid_t child; in >> child;)
        children.push_back(child);
    return children;
}

// A thread of the run that cannot be started (EAGAIN, as under a process
// limit) either leaves a run that still converts every file with those it
// has, or ends it at once with "Can't start a thread" and every file as it
// was; it never leaves a run that waits forever (as one did when a thread
// that failed to start ended the starting of threads, and the first result
// waited for a move that no thread made). A run still going after 20 s
// (these take well under a second) is stopped and fails the test.
TEST_P(ThreadStartTest, RunEndsWithEveryFileWholeOrConverted)
{
    const ThreadCase& item = GetParam();
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
        names.push_back("m" + std::to_string(i) + ".swf");
        write_file(path(names.back()), plain_movie(i));
    }
    run_options options;
    options.strace = {"-f", "-o", path("trace"), "-e", "trace=clone,clone3", "-e",
                      "inject=clone3:error=EAGAIN:when=" + std::to_string(item.failing_thread)};
    std::vector<std::string> args = {"-i", "-q", "-T", item.jobs};
    args.insert(args.end(), names.begin(), names.end());
    pid_t pid = start(args, options);
    bool ended = false;
    for (int tenth = 0; tenth < 200 && !ended; ++tenth) {
        siginfo_t info = {};
        ended = waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid;
        if (!ended)
            usleep(100000);
    }
    if (!ended) {
        // strace leaves what it started running when it is killed.
        for (pid_t child : children_of(pid))
            kill(child, SIGKILL);
        kill(pid, SIGKILL);
    }
    run_result result = wait_for(pid);
    std::string trace = take_trace(path("trace"));
    if (trace.find("(INJECTED)") == std::string::npos)
        GTEST_SKIP() << "threads are not started with clone3 here";
    ASSERT_TRUE(ended) << "the run never ended; it said: " << result.out << result.err;
    if (result.status == 0) {
        EXPECT_EQ(result.err, "");
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(same_bytes(read_file(path(names[size_t(i)])),
                                   expected_compressed(plain_movie(i), 9)));
    } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Can't start a thread: Resource temporarily unavailable\n");
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(same_bytes(read_file(path(names[size_t(i)])), plain_movie(i)));
    }
    EXPECT_TRUE(leftovers().empty());
}

// Threads start in this order: the stop watcher, the workers, the folder
// syncer, the movers (one per worker, two at most).
INSTANTIATE_TEST_SUITE_P(
    Order, ThreadStartTest,
    ::testing::Values(ThreadCase{"OneJobNoSyncer", "1", 3}, ThreadCase{"OneJobNoMover", "1", 4},
                      ThreadCase{"TwoJobsNoSecondWorker", "2", 3},
                      ThreadCase{"TwoJobsNoSecondMover", "2", 6}),
    [](const auto& info) { return info.param.label; });

// ---- The scratch file of a recompression

// A compressed movie of body at level 1, so that -r at level 9 changes it.
std::string loose(const std::string& body)
{
    return cws(body, 10, -1, 1);
}

std::string cut_half(const std::string& movie)
{
    return movie.substr(0, movie.size() / 2);
}

struct ScratchCase {
    const char* label;
    std::vector<std::string> options; // after -i, before the names
    std::vector<std::string> movies;  // m0.swf, m1.swf, ... in this order
    friend void PrintTo(const ScratchCase& item, std::ostream* os) { *os << item.label; }
};

class ScratchSequenceTest : public ToolTest, public ::testing::WithParamInterface<ScratchCase> {};

// One worker recompresses the movies in turn through the one scratch file
// it keeps: each file ends, and says, exactly what a run of its own (a
// fresh process, a fresh scratch file) makes of it, whatever came before:
// a longer movie, a broken one, one of the other compressed form.
TEST_P(ScratchSequenceTest, EachMovieAsItsOwnRunWould)
{
    const ScratchCase& item = GetParam();
    std::string single = path("single");
    ASSERT_EQ(mkdir(single.c_str(), 0755), 0);
    std::vector<std::string> names;
    std::vector<std::string> expected;
    std::string out, err;
    int failed = 0;
    for (size_t i = 0; i < item.movies.size(); ++i) {
        names.push_back("m" + std::to_string(i) + ".swf");
        write_file(single + "/" + names.back(), item.movies[i]);
        std::vector<std::string> args = {"-r"};
        for (const std::string& option : item.options)
            args.push_back(option);
        args.push_back(names.back());
        run_options in_single;
        in_single.cwd = single;
        run_result alone = run(args, in_single);
        out += named(names.back(), alone.out);
        err += named(names.back(), alone.err);
        failed += alone.status != 0;
        expected.push_back(read_file(single + "/" + names.back()));
        write_file(path(names.back()), item.movies[i]);
    }
    std::vector<std::string> args = {"-i", "-v", "-r", "-T", "1"};
    args.insert(args.end(), item.options.begin(), item.options.end());
    args.insert(args.end(), names.begin(), names.end());
    run_result result = run(args);
    EXPECT_EQ(result.status, failed > 0 ? 1 : 0);
    EXPECT_EQ(result.out, out);
    if (failed > 0)
        err += std::to_string(failed) + " of " + std::to_string(names.size()) + " files failed\n";
    EXPECT_EQ(before_summary(result.err), err);
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(same_bytes(read_file(path(names[i])), expected[i])) << names[i];
    EXPECT_TRUE(leftovers().empty());
}

const std::string LONG_BODY = random_bytes(300000, 7);
const std::string MID_BODY = text_like(60000, 8);
const std::string SHORT_BODY = text_like(900, 9);
const std::string LZMA_MOVIE = read_file(fixture_path("movie-lzma.swf"));

INSTANTIATE_TEST_SUITE_P(
    Sequences, ScratchSequenceTest,
    ::testing::Values(
        ScratchCase{"LongThenShort",
                    {},
                    {loose(LONG_BODY), loose(SHORT_BODY), loose(MID_BODY), loose(SHORT_BODY)}},
        ScratchCase{"BrokenThenGood",
                    {},
                    {cut_half(loose(MID_BODY)), loose(SHORT_BODY), cut_half(LZMA_MOVIE),
                     loose(SHORT_BODY.substr(0, 300))}},
        // The length field says more than there is: the header is rewritten.
        ScratchCase{"LengthMismatchThenGood",
                    {},
                    {cws(MID_BODY, 10, 200000, 1), loose(SHORT_BODY)}},
        ScratchCase{"LzmaThenZlib", {}, {LZMA_MOVIE, loose(SHORT_BODY), LZMA_MOVIE, loose(MID_BODY)}},
        ScratchCase{"IntoLzma", {"-z"}, {loose(MID_BODY), LZMA_MOVIE, loose(SHORT_BODY)}},
        ScratchCase{"IntoUncompressed", {"-d"}, {loose(LONG_BODY), loose(SHORT_BODY)}}),
    [](const auto& info) { return info.param.label; });

enum class ending { file_size_signal, file_size_error, stop_signal, closed_output, full_tmpdir };

struct ScratchEndingCase {
    const char* label;
    ending how;
    friend void PrintTo(const ScratchEndingCase& item, std::ostream* os) { *os << item.label; }
};

class ScratchEndingTest : public ToolTest,
                          public ::testing::WithParamInterface<ScratchEndingCase> {};

// However a run of -i -r ends, the worker's scratch file goes with it: at
// a write past ulimit -f (by the signal, or as an error when the signal is
// ignored), at a stop signal while the scratch file is kept between two
// movies, at a standard output nobody reads, at a full TMPDIR. Each movie
// is as it was or completely recompressed.
TEST_P(ScratchEndingTest, LeavesNoScratchFile)
{
    const ScratchEndingCase& item = GetParam();
    std::vector<std::string> bodies = {SHORT_BODY, MID_BODY, LONG_BODY, SHORT_BODY.substr(0, 500)};
    std::vector<std::string> names;
    for (size_t i = 0; i < bodies.size(); ++i) {
        names.push_back("m" + std::to_string(i) + ".swf");
        write_file(path(names.back()), loose(bodies[i]));
    }
    run_options options;
    std::string tmpdir = tmpdir_;
    int status = 0;
    std::string err;
    switch (item.how) {
    case ending::file_size_signal:
        options.file_size_limit = 200000;
        status = 128 + SIGXFSZ;
        break;
    case ending::file_size_error:
        options.file_size_limit = 200000;
        options.ignore_sigxfsz = true;
        status = 1;
        err = "m2.swf: Write error: File too large\n1 of 4 files failed\n";
        break;
    case ending::stop_signal:
        // The second truncation: the scratch file, kept from the first
        // movie, made ready for the second.
        options.strace = {"-f", "-e", "trace=ftruncate", "-e",
                          "inject=ftruncate:signal=SIGTERM:when=2"};
        status = 128 + SIGTERM;
        break;
    case ending::closed_output:
        options.stdout_closed_pipe = true;
        status = 128 + SIGPIPE;
        break;
    case ending::full_tmpdir:
        tmpdir = path("small");
        ASSERT_EQ(mkdir(tmpdir.c_str(), 0755), 0);
        if (mount("tmpfs", tmpdir.c_str(), "tmpfs", 0, "size=200k,mode=1777") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here";
        options.tmpdir = tmpdir;
        status = 1;
        err = "m2.swf: Write error: No space left on device\n1 of 4 files failed\n";
        break;
    }
    std::vector<std::string> args = {"-i", "-r", "-T", "1"};
    // Standard output is written to only with -v.
    if (item.how == ending::closed_output)
        args.push_back("-v");
    args.insert(args.end(), names.begin(), names.end());
    run_result result = run(args, options);
    std::vector<std::string> left = list_folder(tmpdir);
    if (item.how == ending::full_tmpdir)
        umount(tmpdir.c_str());
    EXPECT_EQ(result.status, status) << result.err;
    if (status < 128) {
        EXPECT_EQ(result.err, err);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << left.front();
    for (size_t i = 0; i < bodies.size(); ++i) {
        std::string now = read_file(path(names[i]));
        EXPECT_TRUE(now == loose(bodies[i]) || now == expected_compressed(fws(bodies[i], 10), 9))
            << names[i];
        if (status < 128 && i != 2) {
            EXPECT_TRUE(same_bytes(now, expected_compressed(fws(bodies[i], 10), 9))) << names[i];
        }
    }
    // Nor beside the movies, where a result waits for its move under a private name.
    std::vector<std::string> expected_names = names;
    expected_names.push_back("tmp");
    if (item.how == ending::full_tmpdir)
        expected_names.push_back("small");
    EXPECT_TRUE(holds_exactly(scratch_, expected_names));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ScratchEndingTest,
    ::testing::Values(ScratchEndingCase{"FileSizeSignal", ending::file_size_signal},
                      ScratchEndingCase{"FileSizeError", ending::file_size_error},
                      ScratchEndingCase{"StopWhileKept", ending::stop_signal},
                      ScratchEndingCase{"ClosedOutput", ending::closed_output},
                      ScratchEndingCase{"FullTmpdir", ending::full_tmpdir}),
    [](const auto& info) { return info.param.label; });

// ---- The zlib check value at the edges of the reading chunks

// Bytes of zlib stream read at a time, after the 8-byte header.
constexpr int CHUNK = 4096;

enum class check_kind { sound, first_byte_wrong, last_byte_wrong_then_trailing, trailing };

struct CheckCase {
    int stream_end;   // where the zlib stream ends, its check value's last byte before it
    check_kind kind;
    bool from_pipe;   // "-d - out.swf" with the movie on standard input
};

std::string check_label(const CheckCase& item)
{
    std::string label = "End" + std::to_string(item.stream_end / CHUNK) + "x4096";
    int delta = item.stream_end % CHUNK;
    if (delta > CHUNK / 2)
        delta -= CHUNK;
    label += delta < 0 ? "Minus" + std::to_string(-delta) : "Plus" + std::to_string(delta);
    const char* kinds[] = {"Sound", "FirstCheckByteWrong", "LastCheckByteWrongThenTrailing",
                           "Trailing"};
    return label + kinds[int(item.kind)] + (item.from_pipe ? "FromPipe" : "");
}

class CheckValueTest : public ToolTest, public ::testing::WithParamInterface<CheckCase> {};

// The check value is taken from the bytes zlib read when they are all in
// its last chunk, and read again from the file when they are not; either
// way a sound stream decompresses whole, trailing bytes are ignored, and a
// wrong check value fails as zlib alone says it, with nothing written.
TEST_P(CheckValueTest, DecompressesOrFailsAsZlibAloneWould)
{
    const CheckCase& item = GetParam();
    // A stored stream: 2 header bytes, 5 block-header bytes, the body, 4
    // check bytes; its length is chosen exactly.
    size_t size = size_t(item.stream_end - 11);
    std::string body = random_bytes(size, unsigned(item.stream_end));
    std::string stream = zlib_deflate(body, 0);
    for (int tries = 0; stream.size() != size_t(item.stream_end) && tries < 4; ++tries) {
        size -= stream.size() - size_t(item.stream_end);
        body = random_bytes(size, unsigned(item.stream_end));
        stream = zlib_deflate(body, 0);
    }
    ASSERT_EQ(stream.size(), size_t(item.stream_end));
    if (item.kind == check_kind::first_byte_wrong)
        stream[stream.size() - 4] ^= 0x10;
    if (item.kind == check_kind::last_byte_wrong_then_trailing)
        stream.back() ^= 0x01;
    if (item.kind == check_kind::last_byte_wrong_then_trailing || item.kind == check_kind::trailing)
        stream += "bytes after the stream, which are no part of it";
    std::string movie = "CWS\x0a" + le32(uint32_t(body.size() + 8)) + stream;
    write_file(path("in.swf"), movie);
    run_options options;
    if (item.from_pipe)
        options.stdin_file = path("in.swf");
    run_result result = run({"-d", item.from_pipe ? "-" : "in.swf", "out.swf"}, options);
    EXPECT_EQ(result.out, "Compressed size: " + std::to_string(movie.size() - 4) +
                              " Uncompressed size: " + std::to_string(body.size() + 4) + "\n");
    bool sound = item.kind == check_kind::sound || item.kind == check_kind::trailing;
    if (sound) {
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(same_bytes(read_file(path("out.swf")), fws(body, 10)));
    } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Error while decompressing: -3 : incorrect data check\n");
        EXPECT_FALSE(file_exists(path("out.swf")));
    }
    EXPECT_TRUE(leftovers().empty());
}

std::vector<CheckCase> check_cases()
{
    std::vector<CheckCase> cases;
    for (int edge : {CHUNK, 2 * CHUNK})
        for (int delta = -5; delta <= 4; ++delta)
            for (check_kind kind : {check_kind::sound, check_kind::first_byte_wrong,
                                    check_kind::last_byte_wrong_then_trailing, check_kind::trailing})
                cases.push_back(CheckCase{edge + delta, kind, false});
    for (int delta : {-3, 0, 2})
        for (check_kind kind : {check_kind::sound, check_kind::first_byte_wrong})
            cases.push_back(CheckCase{CHUNK + delta, kind, true});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Edges, CheckValueTest, ::testing::ValuesIn(check_cases()),
                         [](const auto& info) { return check_label(info.param); });

// ---- The store of a list's names when TMPDIR cannot hold it

enum class temp_kind { usable, missing, unsafe, not_a_folder, read_only, full, size_limit };

struct StoreCase {
    const char* label;
    temp_kind kind;
    friend void PrintTo(const StoreCase& item, std::ostream* os) { *os << item.label; }
};

class ListStoreTest : public ToolTest, public ::testing::WithParamInterface<StoreCase> {};

// A list's names go to an anonymous file in TMPDIR, or stay in memory
// where it cannot be made (read-only; a TMPDIR missing, not a folder or
// unsafe ends an -i run before its first name), where it
// fills up part way (a small tmpfs: a name may then begin in the file and
// end in memory), or would pass ulimit -f. Either way every name given
// again, by another path to the same file, is skipped with the first name
// of that file, byte for byte, in the order of the list, however far back
// that name was; an empty name counts in its place. The movies are already
// compressed, so -i -c leaves each as it is and needs no work file.
TEST_P(ListStoreTest, SameFileLinesNameTheFirstName)
{
    const StoreCase& item = GetParam();
    // Long names, so that the store's file gets several buffers of them.
    std::string folder = std::string(150, 'L');
    ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
    const int files = 1200;
    std::string movie = cws(text_like(300, 3));
    std::vector<std::string> list;
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%04d.swf", i);
        list.push_back(folder + name);
        write_file(path(list.back()), movie);
    }
    list.insert(list.begin() + 10, ""); // an empty name, the 11th
    std::string err = "names.lst:11: invalid zero-length file name\n";
    // Again, by another path: from early in the list, across the marks of
    // the store, from the end.
    for (int i : {0, 1, 62, 63, 64, 65, 600, 1100, 1199}) {
        char name[32];
        std::snprintf(name, sizeof name, "/./f%04d.swf", i);
        char first[32];
        std::snprintf(first, sizeof first, "/f%04d.swf", i);
        list.push_back(folder + name);
        err += folder + name + ": same file as " + folder + first + ", skipped\n";
    }
    list.push_back(folder + "/f0700.swf");
    err += folder + "/f0700.swf: same file as " + folder + "/f0700.swf, skipped\n";
    err += "1 of " + std::to_string(list.size()) + " files failed\n";
    write_file(path("names.lst"), nul_ended(list));

    run_options options;
    std::string mounted;
    switch (item.kind) {
    case temp_kind::usable:
        break;
    case temp_kind::missing:
        options.tmpdir = path("absent");
        break;
    case temp_kind::unsafe:
        options.tmpdir = path("open");
        mkdir(options.tmpdir.c_str(), 0777);
        chmod(options.tmpdir.c_str(), 0777);
        break;
    case temp_kind::not_a_folder:
        options.tmpdir = path("plain-file");
        write_file(options.tmpdir, "a file");
        break;
    case temp_kind::read_only:
    case temp_kind::full:
        mounted = options.tmpdir = path("mounted");
        mkdir(mounted.c_str(), 0755);
        if (mount("tmpfs", mounted.c_str(), "tmpfs",
                  item.kind == temp_kind::read_only ? MS_RDONLY : 0,
                  "size=40k,mode=1777") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here";
        break;
    case temp_kind::size_limit:
        options.file_size_limit = 100000;
        break;
    }
    run_result result = run({"-i", "-c", "-q", "-T", "2", "--files0-from=names.lst"}, options);
    if (!mounted.empty())
        umount(mounted.c_str());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // A temporary folder that cannot serve at all ends an -i run before
    // its first name, said once.
    if (item.kind == temp_kind::missing || item.kind == temp_kind::unsafe ||
        item.kind == temp_kind::not_a_folder) {
        EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
        EXPECT_NE(result.err.find("temp"), std::string::npos) << result.err;
        return;
    }
    EXPECT_EQ(result.err, err);
    for (int i = 0; i < files; i += 97)
        EXPECT_TRUE(same_bytes(read_file(path(list[size_t(i < 10 ? i : i + 1)])), movie));
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ListStoreTest,
    ::testing::Values(StoreCase{"Usable", temp_kind::usable},
                      StoreCase{"Missing", temp_kind::missing},
                      StoreCase{"Unsafe", temp_kind::unsafe},
                      StoreCase{"NotAFolder", temp_kind::not_a_folder},
                      StoreCase{"ReadOnly", temp_kind::read_only},
                      StoreCase{"FillsUp", temp_kind::full},
                      StoreCase{"PastFileSizeLimit", temp_kind::size_limit}),
    [](const auto& info) { return info.param.label; });

} // namespace
