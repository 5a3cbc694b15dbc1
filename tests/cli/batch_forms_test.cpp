// What a long run of many files looks like to its user: the dates of a file
// converted in place, -i -c and -i -d that leave finished movies alone (and
// so make a rerun cheap), the status line and the summary, movies through
// pipes ("-"), and folders named under -i.
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

// 2010-01-01 00:00:00 UTC, the date an archived movie carries.
constexpr time_t OLD_DATE = 1262304000;
// Different nanoseconds for each time, so that a swap or a rounding shows.
constexpr long OLD_ACCESS_NS = 987654321;
constexpr long OLD_CHANGE_NS = 123456789;

const std::string PLAIN = fws(text_like(3000, 3), 12);
const std::string PACKED = cws(text_like(2500, 4), 11, -1, 1);
const std::string UNPACKED = fws(text_like(2500, 4), 11);
// A CWS whose body is no zlib stream.
const std::string DAMAGED = PACKED.substr(0, 8) + "garbage, not a zlib stream";

void set_old_times(const std::string& file)
{
    struct timespec times[2] = {{OLD_DATE, OLD_ACCESS_NS}, {OLD_DATE, OLD_CHANGE_NS}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

struct stat status_of(const std::string& file)
{
    struct stat status = {};
    EXPECT_EQ(lstat(file.c_str(), &status), 0) << file;
    return status;
}

// The summary line a run of many files ends with.
std::string summary(unsigned files, unsigned converted, unsigned skipped, unsigned failed,
                    uint64_t read, uint64_t written)
{
    return "swfflip: " + std::to_string(files) + " files: " + std::to_string(converted) +
           " converted, " + std::to_string(skipped) + " skipped, " + std::to_string(failed) +
           " failed; " + std::to_string(read) + " bytes read, " + std::to_string(written) +
           " bytes written\n";
}

// ---------------------------------------------------------------------------
// Dates kept in place.

struct TimesCase {
    const char* label;
    std::vector<std::string> args; // in.swf (and out.swf) among them
    std::string input;             // the bytes of in.swf
    const char* becomes;           // signature of the result afterwards
    bool in_place;                 // the result is in.swf itself; else out.swf, a new file
    friend void PrintTo(const TimesCase& item, std::ostream* os) { *os << item.label; }
};

class TimesTest : public ToolTest, public ::testing::WithParamInterface<TimesCase> {};

// A file converted in place keeps both its times to the nanosecond, as
// gzip keeps them; a second name is a new file with the time of its making.
TEST_P(TimesTest, InPlaceKeepsTheDatesANewFileGetsNew)
{
    const TimesCase& item = GetParam();
    write_file(path("in.swf"), item.input);
    set_old_times(path("in.swf"));
    run_result result = run(item.args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::string output = path(item.in_place ? "in.swf" : "out.swf");
    // Looked at before it is read here, which would set its access time.
    struct stat after = status_of(output);
    EXPECT_EQ(read_file(output).substr(0, 3), item.becomes);
    if (item.in_place) {
        EXPECT_TRUE(same_time(after.st_mtim, {OLD_DATE, OLD_CHANGE_NS}))
            << after.st_mtim.tv_sec << "." << after.st_mtim.tv_nsec;
        EXPECT_TRUE(same_time(after.st_atim, {OLD_DATE, OLD_ACCESS_NS}))
            << after.st_atim.tv_sec << "." << after.st_atim.tv_nsec;
    } else {
        EXPECT_GT(after.st_mtim.tv_sec, OLD_DATE + 365 * 24 * 3600);
    }
    EXPECT_TRUE(leftovers().empty());
}

const std::string LZMA_MOVIE = read_file(fixture_path("movie-lzma.swf"));

INSTANTIATE_TEST_SUITE_P(
    Forms, TimesTest,
    ::testing::Values(
        TimesCase{"FlipCompresses", {"in.swf"}, PLAIN, "CWS", true},
        TimesCase{"FlipDecompresses", {"in.swf"}, PACKED, "FWS", true},
        TimesCase{"FlipLzmaDecompresses", {"in.swf"}, LZMA_MOVIE, "FWS", true},
        TimesCase{"FlipIntoLzma", {"-z", "in.swf"}, PLAIN, "ZWS", true},
        TimesCase{"OneNameRecompress", {"-r", "in.swf"}, PACKED, "CWS", true},
        TimesCase{"OneNameRecompressLzma", {"-r", "-z", "in.swf"}, PACKED, "ZWS", true},
        TimesCase{"OneNameRecompressUncompressed", {"-r", "-d", "in.swf"}, PACKED, "FWS", true},
        TimesCase{"InPlaceFlip", {"-i", "in.swf"}, PLAIN, "CWS", true},
        TimesCase{"InPlaceRecompress", {"-i", "-r", "in.swf"}, PACKED, "CWS", true},
        TimesCase{"InPlaceRecompressUncompressed", {"-i", "-r", "-d", "in.swf"}, LZMA_MOVIE, "FWS",
                  true},
        TimesCase{"InPlaceCompress", {"-i", "-c", "in.swf"}, PLAIN, "CWS", true},
        TimesCase{"InPlaceCompressLzma", {"-i", "-c", "-z", "in.swf"}, PACKED, "ZWS", true},
        TimesCase{"InPlaceDecompress", {"-i", "-d", "in.swf"}, PACKED, "FWS", true},
        TimesCase{"InPlaceDecompressThreeJobs", {"-i", "-d", "-T", "3", "in.swf"}, LZMA_MOVIE,
                  "FWS", true},
        TimesCase{"TwoNamesCompress", {"-q", "-c", "in.swf", "out.swf"}, PLAIN, "CWS", false},
        TimesCase{"TwoNamesDecompress", {"-q", "-d", "in.swf", "out.swf"}, PACKED, "FWS", false},
        TimesCase{"TwoNamesRecompress", {"-q", "-r", "in.swf", "out.swf"}, PACKED, "CWS", false}),
    [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------------------
// -i -c and -i -d over a folder of every form.

using movie_folder = std::vector<std::pair<std::string, std::string>>;

// The folder: real movies of the three forms.
const movie_folder& mixed_movies()
{
    static const movie_folder movies = {
        {"fws.swf", read_file(fixture_path("movie-uncompressed.swf"))},
        {"cws.swf", read_file(fixture_path("movie-compressed.swf"))},
        {"zws.swf", read_file(fixture_path("movie-lzma.swf"))},
        {"bitmap.swf", read_file(fixture_path("bitmap.swf"))},
    };
    return movies;
}

// A folder of Scaleform movies: real movies as GFX and CFX, one GFX with a
// length field too long.
const movie_folder& scaleform_movies()
{
    static const movie_folder movies = {
        {"gfx.swf", scaleform(read_file(fixture_path("movie-uncompressed.swf")))},
        {"cfx.swf", scaleform(read_file(fixture_path("movie-compressed.swf")))},
        {"bitmap.swf", scaleform(read_file(fixture_path("bitmap.swf")))},
        {"long.swf", scaleform(read_file(fixture_path("length-too-long.swf")))},
    };
    return movies;
}

struct TargetCase {
    const char* label;
    std::vector<std::string> args;        // the names of the folder follow
    std::vector<std::string> single_args; // the one-name run a converted movie matches
    const char* becomes;                  // the form every converted movie ends in
    const char* skip_line;                // after "NAME: " for a movie left as it is
    std::set<std::string> left;           // the names already in that form
    movie_family family = movie_family::flash; // the folder: mixed_movies or scaleform_movies
    friend void PrintTo(const TargetCase& item, std::ostream* os) { *os << item.label; }
};

class TargetFormTest : public ToolTest, public ::testing::WithParamInterface<TargetCase> {
protected:
    const movie_folder& movies() const
    {
        return GetParam().family == movie_family::scaleform ? scaleform_movies() : mixed_movies();
    }

    void make_folder() const
    {
        for (const auto& [name, bytes] : movies())
            write_file(path(name), bytes);
    }

    std::vector<std::string> with_names(std::vector<std::string> args) const
    {
        for (const auto& movie : movies())
            args.push_back(movie.first);
        return args;
    }

    // What the one-name run of the case makes of bytes, in a folder of its own.
    run_result run_single(const std::string& name, const std::string& bytes,
                          std::string& result) const
    {
        std::string folder = path("single");
        mkdir(folder.c_str(), 0755);
        write_file(folder + "/" + name, bytes);
        std::vector<std::string> args = GetParam().single_args;
        args.push_back(name);
        run_options options;
        options.cwd = folder;
        run_result said = run(args, options);
        result = read_file(folder + "/" + name);
        return said;
    }
};

// args with -v after its first word: each file's lines on standard output.
std::vector<std::string> verbose(std::vector<std::string> args)
{
    args.insert(args.begin() + 1, "-v");
    return args;
}

// One run brings every movie to the form asked for: those already in it are
// said (with -v) to be skipped and keep their bytes, the others become what
// the one-name run of the same goal makes of them, with the same lines.
TEST_P(TargetFormTest, BringsEveryMovieToTheForm)
{
    const TargetCase& item = GetParam();
    std::string out;
    std::map<std::string, std::string> expected;
    for (const auto& [name, bytes] : movies()) {
        if (item.left.count(name) != 0) {
            out += name + ": " + item.skip_line + "\n";
            expected[name] = bytes;
            continue;
        }
        run_result single = run_single(name, bytes, expected[name]);
        ASSERT_EQ(single.status, 0) << name << single.err;
        out += named(name, single.out);
    }
    make_folder();
    run_result result = run(with_names(verbose(item.args)));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(before_summary(result.err), "");
    EXPECT_EQ(result.out, out);
    for (const auto& [name, bytes] : movies()) {
        std::string now = read_file(path(name));
        EXPECT_TRUE(same_bytes(now, expected[name])) << name;
        if (item.left.count(name) == 0) {
            EXPECT_EQ(now.substr(0, 3), item.becomes) << name;
        }
    }
    EXPECT_TRUE(leftovers().empty());
}

// -q takes every line off standard output, the skipped ones too.
TEST_P(TargetFormTest, QuietSaysNothing)
{
    make_folder();
    std::vector<std::string> args = GetParam().args;
    args.push_back("-q");
    run_result result = run(with_names(args));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    for (const auto& [name, bytes] : movies()) {
        std::string now = read_file(path(name));
        if (GetParam().left.count(name) != 0) {
            EXPECT_TRUE(same_bytes(now, bytes)) << name;
        } else {
            EXPECT_EQ(now.substr(0, 3), GetParam().becomes) << name;
        }
    }
    EXPECT_TRUE(leftovers().empty());
}

// The same command again finds every movie done: each is said to be
// skipped, none is opened for writing, and none changes a byte or a date
// (the access time included: we may read without touching it).
TEST_P(TargetFormTest, SecondRunChangesNothing)
{
    const TargetCase& item = GetParam();
    make_folder();
    ASSERT_EQ(run(with_names(item.args)).status, 0);
    std::map<std::string, std::string> bytes;
    for (const auto& movie : movies()) {
        bytes[movie.first] = read_file(path(movie.first));
        set_old_times(path(movie.first));
    }
    std::vector<std::string> before = list_folder(scratch_);

    run_options options;
    options.strace = {"-f", "-o", path("trace"), "-e", "trace=openat"};
    run_result result = run(with_names(verbose(item.args)), options);
    std::string trace = read_file(path("trace"));
    std::remove(path("trace").c_str());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(before_summary(result.err), "");
    std::string out;
    for (const auto& movie : movies())
        out += movie.first + ": " + item.skip_line + "\n";
    EXPECT_EQ(result.out, out);
    for (const auto& movie : movies()) {
        const std::string& name = movie.first;
        struct stat after = status_of(path(name));
        EXPECT_TRUE(same_bytes(read_file(path(name)), bytes[name])) << name;
        EXPECT_TRUE(same_time(after.st_mtim, {OLD_DATE, OLD_CHANGE_NS})) << name;
        EXPECT_TRUE(same_time(after.st_atim, {OLD_DATE, OLD_ACCESS_NS})) << name;
        // Opened to be looked at, never to be written.
        bool read_open = false;
        std::istringstream lines(trace);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find("\"" + name + "\"") == std::string::npos)
                continue;
            read_open = read_open || line.find("O_RDONLY") != std::string::npos;
            EXPECT_EQ(line.find("O_WRONLY"), std::string::npos) << line;
            EXPECT_EQ(line.find("O_RDWR"), std::string::npos) << line;
        }
        EXPECT_TRUE(read_open) << name << " was never opened:\n" << trace;
    }
    EXPECT_EQ(list_folder(scratch_), before);
    EXPECT_TRUE(leftovers().empty());
}

const std::string COMPRESSED = "already compressed, skipped";
const std::string UNCOMPRESSED = "already uncompressed, skipped";

INSTANTIATE_TEST_SUITE_P(
    Goals, TargetFormTest,
    ::testing::Values(
        TargetCase{"Compress", {"-i", "-c"}, {"-r"}, "CWS", COMPRESSED.c_str(),
                   {"cws.swf", "zws.swf", "bitmap.swf"}},
        TargetCase{"CompressLevel3ThreeJobs", {"-i", "-c3", "-T", "3"}, {"-r3"}, "CWS",
                   COMPRESSED.c_str(), {"cws.swf", "zws.swf", "bitmap.swf"}},
        TargetCase{"CompressLzma", {"-i", "-c", "-z"}, {"-z", "-r"}, "ZWS", COMPRESSED.c_str(),
                   {"zws.swf"}},
        TargetCase{"CompressLzmaGrouped", {"-zic6"}, {"-zr6"}, "ZWS", COMPRESSED.c_str(),
                   {"zws.swf"}},
        TargetCase{"Decompress", {"-i", "-d"}, {"-r", "-d"}, "FWS", UNCOMPRESSED.c_str(),
                   {"fws.swf"}},
        TargetCase{"DecompressWithLzmaOption", {"-i", "-d", "-z"}, {"-r", "-d"}, "FWS",
                   UNCOMPRESSED.c_str(), {"fws.swf"}},
        TargetCase{"Zero", {"-i0", "-T", "2"}, {"-r0"}, "FWS", UNCOMPRESSED.c_str(), {"fws.swf"}},
        TargetCase{"CompressScaleform", {"-i", "-c"}, {"-r"}, "CFX", COMPRESSED.c_str(),
                   {"cfx.swf", "bitmap.swf"}, movie_family::scaleform},
        TargetCase{"CompressLevel3ThreeJobsScaleform", {"-i", "-c3", "-T", "3"}, {"-r3"}, "CFX",
                   COMPRESSED.c_str(), {"cfx.swf", "bitmap.swf"}, movie_family::scaleform},
        TargetCase{"DecompressScaleform", {"-i", "-d"}, {"-r", "-d"}, "GFX",
                   UNCOMPRESSED.c_str(), {"gfx.swf", "long.swf"}, movie_family::scaleform},
        TargetCase{"ZeroScaleform", {"-i0", "-T", "2"}, {"-r0"}, "GFX", UNCOMPRESSED.c_str(),
                   {"gfx.swf", "long.swf"}, movie_family::scaleform}),
    [](const auto& info) { return info.param.label; });

using ScaleformGoalTest = ToolTest;

// With -z a Scaleform movie is refused wherever a run would read its form;
// -i -d skips a GFX movie before that, as already uncompressed. Either
// way no Scaleform movie changes a byte.
TEST_F(ScaleformGoalTest, LzmaOptionRefusesWhatItWouldConvert)
{
    const std::string gfx = scaleform(read_file(fixture_path("movie-uncompressed.swf")));
    const std::string cfx = scaleform(read_file(fixture_path("movie-compressed.swf")));
    const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
        {{"-i", "-v", "-d", "-z"}, "gfx.swf: already uncompressed, skipped\n"},
        {{"-i", "-v", "-c", "-z"}, ""},
        {{"-i", "-v", "-z"}, ""}};
    for (const auto& [args, out] : runs) {
        write_file(path("gfx.swf"), gfx);
        write_file(path("cfx.swf"), cfx);
        std::vector<std::string> line = args;
        line.insert(line.end(), {"gfx.swf", "cfx.swf"});
        run_result result = run(line);
        EXPECT_EQ(result.status, 1) << args[2];
        EXPECT_EQ(result.out, out) << args[2];
        const bool gfx_skipped = !out.empty();
        std::string err = gfx_skipped ? "" : "gfx.swf: No LZMA form for GFX movies\n";
        err += "cfx.swf: No LZMA form for CFX movies\n";
        err += gfx_skipped ? "1 of 2 files failed\n" : "2 of 2 files failed\n";
        EXPECT_EQ(before_summary(result.err), err) << args[2];
        EXPECT_TRUE(same_bytes(read_file(path("gfx.swf")), gfx));
        EXPECT_TRUE(same_bytes(read_file(path("cfx.swf")), cfx));
    }
    EXPECT_TRUE(leftovers().empty());
}

// ---------------------------------------------------------------------------
// The status line and the summary.

// Takes every status line off err: each "\r...\033[K" drawn, and each
// "\r\033[K" that clears one. Says in whole_lines whether every other line
// came with no status line standing before it, and in drawn how many were drawn.
std::string without_status_lines(const std::string& err, bool& whole_lines, unsigned& drawn)
{
    std::string rest;
    whole_lines = true;
    drawn = 0;
    bool standing = false; // a status line is on the screen
    size_t at = 0;
    while (at < err.size()) {
        if (err[at] == '\r') {
            size_t end = err.find("\033[K", at);
            if (end == std::string::npos) {
                whole_lines = false;
                return rest + err.substr(at);
            }
            standing = end != at + 1;
            drawn += standing ? 1 : 0;
            at = end + 3;
            continue;
        }
        size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        if (standing)
            whole_lines = false;
        rest += err.substr(at, end - at);
        at = end;
    }
    if (standing)
        whole_lines = false;
    return rest;
}

using ProgressTest = ToolTest;

// --progress draws the line on a pipe too and clears it; after it comes the
// summary, with the bytes of the movies before and after.
TEST_F(ProgressTest, ForcedLineThenSummary)
{
    write_file(path("a.swf"), PACKED);
    write_file(path("b.swf"), LZMA_MOVIE);
    run_result result = run({"-i", "-d", "--progress", "a.swf", "b.swf"});
    EXPECT_EQ(result.status, 0);
    std::string a = read_file(path("a.swf")), b = read_file(path("b.swf"));
    EXPECT_EQ(result.out, "");
    bool whole = false;
    unsigned drawn = 0;
    std::string rest = without_status_lines(result.err, whole, drawn);
    EXPECT_EQ(result.err.substr(0, 10), "\rswfflip: ");
    EXPECT_GE(drawn, 1u);
    EXPECT_TRUE(whole) << result.err;
    EXPECT_EQ(rest, summary(2, 2, 0, 0, PACKED.size() + LZMA_MOVIE.size(), a.size() + b.size()));
    // Cleared before the summary.
    size_t last = result.err.rfind("\r\033[K");
    EXPECT_EQ(result.err.substr(last + 4), rest);
    EXPECT_TRUE(leftovers().empty());
}

// A signal that ends the run takes the status line off the screen, and no
// line is drawn after that: what the terminal shows last is the erasure.
TEST_F(ProgressTest, StopSignalClearsTheLine)
{
    write_file(path("a.swf"), PACKED);
    std::string fifo = path("names.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    run_options options;
    options.stdin_file = fifo;
    pid_t pid = start({"-t", "--progress", "--files0-from=-"}, options);
    int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "a.swf\0", 6), 6);
    // The line shows the movie read; the run then waits for the next name.
    std::string err = capture_path(pid, "err");
    while (read_file(err).find("1 files,") == std::string::npos)
        usleep(10000);
    kill(pid, SIGINT);
    run_result result = wait_for(pid);
    close(writer);
    EXPECT_EQ(result.status, 128 + SIGINT);
    ASSERT_GE(result.err.size(), 4u);
    EXPECT_EQ(result.err.substr(result.err.size() - 4), "\r\033[K") << result.err;
}

struct SummaryCase {
    const char* label;
    std::vector<std::string> args; // the names follow
    std::string expected_err;      // once the status lines are taken off
    bool status_line;              // whether a status line is drawn
    bool quiet_out;                // standard output stays empty
    friend void PrintTo(const SummaryCase& item, std::ostream* os) { *os << item.label; }
};

class SummaryTest : public ToolTest, public ::testing::WithParamInterface<SummaryCase> {};

// a.swf is converted, b.swf left as it is, c.swf is no movie: the status
// line only where it is asked for, the error line whole, the count of
// failures, then the summary where progress was shown or -v given. Its
// bytes are those of the converted movie, before and after.
TEST_P(SummaryTest, LinesOnStandardError)
{
    const SummaryCase& item = GetParam();
    write_file(path("a.swf"), PLAIN);
    write_file(path("b.swf"), PACKED);
    write_file(path("c.swf"), "xx");
    std::vector<std::string> args = item.args;
    args.insert(args.end(), {"a.swf", "b.swf", "c.swf"});
    run_result result = run(args);
    EXPECT_EQ(result.status, 1);
    std::string a = read_file(path("a.swf"));
    EXPECT_EQ(a.substr(0, 3), "CWS");
    if (item.quiet_out) {
        EXPECT_EQ(result.out, "");
    } else {
        EXPECT_EQ(result.out, named("a.swf", compress_report(PLAIN, a)) +
                                  "b.swf: already compressed, skipped\n");
    }
    bool whole = false;
    unsigned drawn = 0;
    std::string rest = without_status_lines(result.err, whole, drawn);
    EXPECT_TRUE(whole) << result.err;
    EXPECT_EQ(drawn > 0, item.status_line) << result.err;
    if (!item.status_line) {
        EXPECT_EQ(result.err.find('\r'), std::string::npos);
    }
    std::string expected = item.expected_err;
    const std::string bytes = "{bytes}";
    size_t at = expected.find(bytes);
    if (at != std::string::npos)
        expected.replace(at, bytes.size(),
                         summary(3, 1, 1, 1, PLAIN.size(), a.size()));
    EXPECT_EQ(rest, expected);
    EXPECT_TRUE(leftovers().empty());
}

const std::string FAILED_LINES = "c.swf: Header error\n1 of 3 files failed\n";

INSTANTIATE_TEST_SUITE_P(
    Modes, SummaryTest,
    ::testing::Values(
        SummaryCase{"Pipe", {"-i", "-c"}, FAILED_LINES, false, true},
        SummaryCase{"Progress", {"-i", "-c", "--progress"}, FAILED_LINES + "{bytes}", true, true},
        SummaryCase{"ProgressQuiet", {"-q", "-i", "-c", "--progress"}, FAILED_LINES + "{bytes}",
                    true, true},
        SummaryCase{"Verbose", {"-v", "-i", "-c"}, FAILED_LINES + "{bytes}", false, false},
        SummaryCase{"VerboseLong", {"--verbose", "-ic", "-T", "2"}, FAILED_LINES + "{bytes}",
                    false, false},
        SummaryCase{"VerboseQuiet", {"-v", "-q", "-i", "-c"}, FAILED_LINES + "{bytes}", false,
                    true},
        SummaryCase{"ProgressThenNoProgress",
                    {"-i", "-c", "--progress", "--no-progress"},
                    FAILED_LINES,
                    false,
                    true},
        SummaryCase{"NoProgressThenProgress",
                    {"-i", "-c", "--no-progress", "--progress"},
                    FAILED_LINES + "{bytes}",
                    true,
                    true}),
    [](const auto& info) { return info.param.label; });

// Runs argv[4:] in folder argv[1] with TMPDIR argv[2], standard error (argv[3]
// "err") or standard output ("out") on a pseudo-terminal, the other stream a
// pipe; prints the status, what reached the terminal and what the pipe got,
// NUL between them.
const char* const ON_TERMINAL = R"(
import os, pty, subprocess, sys, termios
cwd, tmpdir, where = sys.argv[1:4]
master, slave = pty.openpty()
attrs = termios.tcgetattr(slave)
attrs[1] &= ~termios.OPOST  # the bytes as written, no "\r\n" for "\n"
termios.tcsetattr(slave, termios.TCSANOW, attrs)
streams = dict(stdout=slave, stderr=subprocess.PIPE) if where == "out" else \
          dict(stdout=subprocess.PIPE, stderr=slave)
child = subprocess.Popen(sys.argv[4:], cwd=cwd, env=dict(os.environ, TMPDIR=tmpdir),
                         stdin=subprocess.DEVNULL, **streams)
os.close(slave)
shown = b""
while True:
    try:
        chunk = os.read(master, 65536)
    except OSError:
        break
    if not chunk:
        break
    shown += chunk
piped = (child.stdout or child.stderr).read()
child.wait()
sys.stdout.buffer.write(b"%d\0%s\0%s" % (child.returncode, shown, piped))
)";

struct terminal_run {
    int status = -1;
    std::string shown; // what reached the terminal
    std::string piped; // what the other stream got
};

class TerminalTest : public ToolTest {
protected:
    terminal_run on_terminal(const char* where, const std::vector<std::string>& args) const
    {
        std::vector<std::string> words = {scratch_, tmpdir_, where, swfflip_binary()};
        words.insert(words.end(), args.begin(), args.end());
        std::string said = python(ON_TERMINAL, words);
        terminal_run result;
        size_t first = said.find('\0');
        size_t second = said.find('\0', first + 1);
        if (second == std::string::npos) {
            ADD_FAILURE() << said;
            return result;
        }
        result.status = std::stoi(said.substr(0, first));
        result.shown = said.substr(first + 1, second - first - 1);
        result.piped = said.substr(second + 1);
        return result;
    }
};

struct TerminalCase {
    const char* label;
    std::vector<std::string> args;
    bool status_line;
    std::string expected_err; // once the status lines are taken off
    friend void PrintTo(const TerminalCase& item, std::ostream* os) { *os << item.label; }
};

class TerminalProgressTest : public TerminalTest,
                             public ::testing::WithParamInterface<TerminalCase> {};

// On a terminal the line comes by default for two files or more (and then
// the summary), never for one, and never with --no-progress. Error lines
// come out whole, the line cleared before them.
TEST_P(TerminalProgressTest, LineOnlyForManyFiles)
{
    const TerminalCase& item = GetParam();
    write_file(path("a.swf"), PACKED);
    write_file(path("b.swf"), PLAIN);
    write_file(path("c.swf"), "xx");
    write_file(path("names"), std::string("a.swf\0b.swf\0", 12));
    terminal_run result = on_terminal("err", item.args);
    bool whole = false;
    unsigned drawn = 0;
    std::string rest = without_status_lines(result.shown, whole, drawn);
    EXPECT_TRUE(whole) << result.shown;
    EXPECT_EQ(drawn > 0, item.status_line) << result.shown;
    if (!item.status_line) {
        EXPECT_EQ(result.shown.find('\r'), std::string::npos);
    }
    EXPECT_EQ(rest, item.expected_err);
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, TerminalProgressTest,
    ::testing::Values(
        TerminalCase{"TwoFiles",
                     {"-i", "-d", "-q", "a.swf", "b.swf"},
                     true,
                     summary(2, 1, 1, 0, PACKED.size(), UNPACKED.size())},
        TerminalCase{"OneFile", {"-i", "-d", "a.swf"}, false, ""},
        TerminalCase{"OneFileFailing", {"-i", "-d", "c.swf"}, false,
                     "c.swf: Header error\n1 of 1 files failed\n"},
        TerminalCase{"NoProgress", {"--no-progress", "-i", "-d", "a.swf", "b.swf"}, false, ""},
        TerminalCase{"ErrorLineWhole",
                     {"-i", "-d", "-q", "c.swf", "a.swf"},
                     true,
                     "c.swf: Header error\n1 of 2 files failed\n" +
                         summary(2, 1, 0, 1, PACKED.size(), UNPACKED.size())},
        TerminalCase{"FromList",
                     {"-i", "-d", "-q", "--files0-from=names"},
                     true,
                     summary(2, 1, 1, 0, PACKED.size(), UNPACKED.size())}),
    [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------------------
// Movies through pipes.

struct PipeCase {
    const char* label;
    std::vector<std::string> args;
    bool from_stdin;            // standard input is in.swf
    std::string movie;          // the bytes of in.swf
    std::string out_file;       // where the movie goes; empty: standard output
    std::vector<std::string> reference; // the same conversion between two files, into ref.swf
    friend void PrintTo(const PipeCase& item, std::ostream* os) { *os << item.label; }
};

class PipeTest : public ToolTest, public ::testing::WithParamInterface<PipeCase> {};

// The movie goes whole to standard output (or comes from standard input),
// byte for byte what the two-file run writes, its lines on standard error
// when standard output holds the movie; a file named "-" is not touched,
// and -f is not needed.
TEST_P(PipeTest, MovieThroughTheStream)
{
    const PipeCase& item = GetParam();
    write_file(path("in.swf"), item.movie);
    write_file(path("-"), "a file named dash\n");
    run_result reference = run(item.reference);
    ASSERT_EQ(reference.status, 0) << reference.err;
    std::string expected = read_file(path("ref.swf"));
    run_options options;
    if (item.from_stdin)
        options.stdin_file = path("in.swf");
    run_result result = run(item.args, options);
    EXPECT_EQ(result.status, 0) << result.err;
    if (item.out_file.empty()) {
        EXPECT_TRUE(same_bytes(result.out, expected));
        EXPECT_EQ(result.err, reference.out);
    } else {
        EXPECT_TRUE(same_bytes(read_file(path(item.out_file)), expected));
        EXPECT_EQ(result.out, reference.out);
        EXPECT_EQ(result.err, "");
    }
    if (item.out_file != "-") {
        EXPECT_EQ(read_file(path("-")), "a file named dash\n");
    }
    EXPECT_TRUE(leftovers().empty());
}

const std::string COMPRESSED_MOVIE = read_file(fixture_path("movie-compressed.swf"));
const std::string UNCOMPRESSED_MOVIE = read_file(fixture_path("movie-uncompressed.swf"));

INSTANTIATE_TEST_SUITE_P(
    Streams, PipeTest,
    ::testing::Values(
        PipeCase{"DecompressToStdout", {"-d", "in.swf", "-"}, false, COMPRESSED_MOVIE, "",
                 {"-d", "in.swf", "ref.swf"}},
        PipeCase{"DecompressLzmaToStdout", {"-d", "in.swf", "-"}, false, LZMA_MOVIE, "",
                 {"-d", "in.swf", "ref.swf"}},
        PipeCase{"CompressToDevStdout", {"-c", "in.swf", "/dev/stdout"}, false,
                 UNCOMPRESSED_MOVIE, "", {"-c", "in.swf", "ref.swf"}},
        PipeCase{"RecompressToStdout", {"-r", "-z", "in.swf", "-"}, false, COMPRESSED_MOVIE, "",
                 {"-r", "-z", "in.swf", "ref.swf"}},
        PipeCase{"CompressFromStdin", {"-c", "-", "out.swf"}, true, UNCOMPRESSED_MOVIE, "out.swf",
                 {"-c", "in.swf", "ref.swf"}},
        PipeCase{"RecompressFromStdin", {"-r", "-5", "-", "out.swf"}, true, COMPRESSED_MOVIE,
                 "out.swf", {"-r5", "in.swf", "ref.swf"}},
        PipeCase{"DecompressBothStreams", {"-d", "-", "-"}, true, COMPRESSED_MOVIE, "",
                 {"-d", "in.swf", "ref.swf"}},
        PipeCase{"LzmaBothStreams", {"-z", "-c", "-", "-"}, true, UNCOMPRESSED_MOVIE, "",
                 {"-z", "-c", "in.swf", "ref.swf"}},
        PipeCase{"DashFileAsDotDash", {"-q", "-f", "-c", "in.swf", "./-"}, false, UNCOMPRESSED_MOVIE,
                 "-", {"-q", "-f", "-c", "in.swf", "ref.swf"}},
        PipeCase{"DecompressCfxToStdout", {"-d", "in.swf", "-"}, false,
                 scaleform(COMPRESSED_MOVIE), "", {"-d", "in.swf", "ref.swf"}},
        PipeCase{"CompressGfxToDevStdout", {"-c", "in.swf", "/dev/stdout"}, false,
                 scaleform(UNCOMPRESSED_MOVIE), "", {"-c", "in.swf", "ref.swf"}},
        PipeCase{"CompressGfxFromStdin", {"-c", "-", "out.swf"}, true,
                 scaleform(UNCOMPRESSED_MOVIE), "out.swf", {"-c", "in.swf", "ref.swf"}},
        PipeCase{"RecompressCfxBothStreams", {"-r", "-4", "-", "-"}, true,
                 scaleform(COMPRESSED_MOVIE), "", {"-r4", "in.swf", "ref.swf"}},
        PipeCase{"RecompressUncompressedCfxFromStdin", {"-r", "-d", "-", "out.swf"}, true,
                 scaleform(COMPRESSED_MOVIE), "out.swf", {"-r", "-d", "in.swf", "ref.swf"}}),
    [](const auto& info) { return info.param.label; });

class PipeInputTest : public TerminalTest {};

// Standard input a real pipe, not a file: the movie is read whole first,
// then converted.
TEST_F(PipeInputTest, StandardInputFromAPipe)
{
    write_file(path("in.swf"), UNCOMPRESSED_MOVIE);
    std::string said = python(R"(
import os, subprocess, sys
binary, cwd, tmpdir = sys.argv[1:4]
data = open(os.path.join(cwd, "in.swf"), "rb").read()
run = subprocess.run([binary, "-c", "-", "out.swf"], input=data, capture_output=True, cwd=cwd,
                     env=dict(os.environ, TMPDIR=tmpdir))
sys.stdout.buffer.write(b"%d|%s|%s" % (run.returncode, run.stdout, run.stderr))
)",
                              {swfflip_binary(), scratch_, tmpdir_});
    std::string out = read_file(path("out.swf"));
    EXPECT_TRUE(same_bytes(out, expected_compressed(UNCOMPRESSED_MOVIE, 9)));
    EXPECT_EQ(said, "0|" + compress_report(UNCOMPRESSED_MOVIE, out) + "|");
    EXPECT_TRUE(leftovers().empty());
}

// A conversion that fails sends nothing down standard output: the movie
// goes there only once it is complete.
TEST_F(PipeInputTest, FailedConversionWritesNothing)
{
    write_file(path("bad.swf"), DAMAGED);
    run_result reference = run({"-d", "bad.swf", "ref.swf"}, run_options{});
    run_options merged;
    merged.merge_output = true;
    remove(path("ref.swf").c_str());
    reference = run({"-d", "bad.swf", "ref.swf"}, merged);
    ASSERT_EQ(reference.status, 1);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-d", "bad.swf", "-"}, {"-d", "bad.swf", "/dev/stdout"}}) {
        run_result result = run(args);
        EXPECT_EQ(result.status, 1) << args.back();
        EXPECT_EQ(result.out, "") << args.back();
        EXPECT_EQ(result.err, reference.out) << args.back();
    }
    write_file(path("stdin.bin"), DAMAGED);
    run_options from_stdin;
    from_stdin.stdin_file = path("stdin.bin");
    run_result both = run({"-d", "-", "-"}, from_stdin);
    EXPECT_EQ(both.status, 1);
    EXPECT_EQ(both.out, "");
    EXPECT_NE(both.err, "");
    EXPECT_FALSE(file_exists(path("-")));
    EXPECT_TRUE(leftovers().empty());
}

// A Scaleform movie with -z is refused through pipes as between files: one
// line, nothing on standard output, no file named "-" made.
TEST_F(PipeInputTest, ScaleformMovieWithLzmaIsRefused)
{
    const std::vector<std::pair<std::string, std::string>> movies = {
        {scaleform(UNCOMPRESSED_MOVIE), "No LZMA form for GFX movies\n"},
        {scaleform(COMPRESSED_MOVIE), "No LZMA form for CFX movies\n"}};
    for (const auto& [movie, line] : movies) {
        write_file(path("in.swf"), movie);
        run_options from_stdin;
        from_stdin.stdin_file = path("in.swf");
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-z", "-c", "-", "-"}, {"-z", "-r", "in.swf", "-"}}) {
            run_result result = run(args, from_stdin);
            EXPECT_EQ(result.status, 1) << line;
            EXPECT_EQ(result.out, "") << line;
            EXPECT_EQ(result.err, line);
        }
        EXPECT_TRUE(same_bytes(read_file(path("in.swf")), movie));
    }
    EXPECT_FALSE(file_exists(path("-")));
    EXPECT_TRUE(leftovers().empty());
}

// A movie is not written to a terminal, whatever the form, and nothing
// reaches it.
TEST_F(TerminalTest, MovieNotWrittenToATerminal)
{
    write_file(path("in.swf"), COMPRESSED_MOVIE);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-d", "in.swf", "-"}, {"-c", "-f", "in.swf", "/dev/stdout"}}) {
        terminal_run result = on_terminal("out", args);
        EXPECT_EQ(result.status, 1) << args[0];
        EXPECT_EQ(result.shown, "") << args[0];
        EXPECT_EQ(result.piped, "swfflip: movie not written to a terminal\n") << args[0];
    }
    EXPECT_TRUE(same_bytes(read_file(path("in.swf")), COMPRESSED_MOVIE));
    EXPECT_TRUE(leftovers().empty());
}

// ---------------------------------------------------------------------------
// Folders under -i.

class FolderTest : public ToolTest,
                   public ::testing::WithParamInterface<std::vector<std::string>> {};

// A folder is skipped with a warning; a link to a folder is refused as a
// link; the movie named with them is converted all the same.
TEST_P(FolderTest, FolderSkippedAndLinkToFolderFails)
{
    mkdir(path("folder").c_str(), 0755);
    write_file(path("folder/inside.swf"), PACKED);
    ASSERT_EQ(symlink("folder", path("link").c_str()), 0);
    write_file(path("a.swf"), PLAIN);
    std::vector<std::string> args = GetParam();
    args.insert(args.end(), {"-q", "folder", "link", "a.swf"});
    run_result result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "folder: Is a directory, skipped\nlink: Not a regular file: link\n"
                          "1 of 3 files failed\n");
    EXPECT_NE(read_file(path("a.swf")).substr(0, 3), "FWS");
    EXPECT_TRUE(same_bytes(read_file(path("folder/inside.swf")), PACKED));
    struct stat link_status = status_of(path("link"));
    EXPECT_TRUE(S_ISLNK(link_status.st_mode));
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FolderTest,
    ::testing::Values(std::vector<std::string>{"-i"}, std::vector<std::string>{"-i", "-c"},
                      std::vector<std::string>{"-i", "-r"},
                      std::vector<std::string>{"-i", "-c", "-z", "-T", "3"}),
    [](const auto& info) {
        std::string label;
        for (const std::string& word : info.param)
            for (char c : word)
                if (std::isalnum(static_cast<unsigned char>(c)))
                    label += c;
        return label;
    });

} // namespace
