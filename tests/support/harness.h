// Runs the built swfflip the way a user or a script does, in a private
// scratch folder with its own TMPDIR, and captures everything it shows.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

struct run_result {
    int status = -1; // exit status, or 128 + the signal that ended the process
    std::string out; // standard output
    std::string err; // standard error
};

struct run_options {
    std::string tmpdir;                     // TMPDIR for the run; empty: the private one
    std::map<std::string, std::string> env; // further variables; TMPDIR here wins
    bool posixly_correct = false;           // set POSIXLY_CORRECT
    long long file_size_limit = -1;         // RLIMIT_FSIZE in bytes, -1 for none
    long open_files_limit = -1;             // RLIMIT_NOFILE, -1 for the inherited one
    bool ignore_sigxfsz = false;            // start with SIGXFSZ ignored
    std::vector<int> ignored_signals;       // further signals ignored at start
    bool unprivileged = false;              // run as nobody when started as root
    bool merge_output = false;              // standard error into the stdout capture
    int file_mode_mask = -1;                // umask for the run, -1 to inherit
    std::string cwd;                        // working folder; empty: the scratch folder
    std::vector<std::string> strace;        // run under strace with these arguments
                                            // (fault injection); empty: directly
    std::vector<int> closed_descriptors;    // standard descriptors closed at start
    std::string stdin_file;                 // standard input from this file; empty: /dev/null
    std::string stdout_file;                // standard output into this file (/dev/full, say)
                                            // instead of the capture, which stays empty
    bool stdout_closed_pipe = false;        // standard output a pipe nobody reads any more
};

// Path of the swfflip binary under test (SWFFLIP_BINARY overrides the built one).
std::string swfflip_binary();

// Path of a real sample movie shipped with the tests.
std::string fixture_path(const std::string& name);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// The status of path itself (a link is not followed); all zero when it is missing.
struct stat status_of(const std::string& path);

// Whether two of a file's times are the same to the nanosecond.
bool same_time(const struct timespec& a, const struct timespec& b);
std::vector<std::string> list_folder(const std::string& path);
void remove_tree(const std::string& path);
// A new private folder below parent, made reachable for an unprivileged user.
std::string make_scratch_folder(const std::string& parent);

// A test that owns a scratch folder with a private TMPDIR inside it.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A path inside the scratch folder.
    std::string path(const std::string& name) const { return scratch_ + "/" + name; }

    // Runs swfflip with args in the scratch folder, TMPDIR the private one.
    run_result run(const std::vector<std::string>& args, run_options options = {}) const;
    // Starts swfflip the same way and returns at once; finish with wait_for.
    pid_t start(const std::vector<std::string>& args, run_options options = {}) const;
    run_result wait_for(pid_t pid) const;

    // The work files the runs left in the private TMPDIR.
    std::vector<std::string> leftovers() const { return list_folder(tmpdir_); }

    std::string capture_path(pid_t pid, const char* stream) const;

    // Runs the system's Python on the program text script with args and
    // returns what it printed; a status other than 0 fails the test.
    std::string python(const std::string& script, const std::vector<std::string>& args) const;

    std::string scratch_;
    std::string tmpdir_;
};

// Whether the user uid (with that group and no others) can open path for
// reading: their own view, taken by a child that becomes them, so ACLs and
// every folder on the way count. Needs root.
bool user_can_read(uid_t uid, const std::string& path);

// options with the neighbour's shim preloaded (see support/swap_shim.cpp);
// its SWAP_SHIM_* settings are the caller's.
run_options with_swap_shim(run_options options);

// The usage text for the binary under test, byte for byte.
std::string usage_text();

// The lines of text, each with "NAME: " before it, as -i says them.
std::string named(const std::string& name, const std::string& text);

// Whether the folder holds no file of the run's making beside the movies:
// no work file, private name or copy (all begin "swf").
::testing::AssertionResult nothing_of_ours_in(const std::string& folder);

// What an -i run said on standard error before the summary line that -v
// ends a run of several files with; that line, when there is one, goes
// into summary (may be null).
std::string before_summary(const std::string& err, std::string* summary = nullptr);

// Names ended by NUL bytes, as find -print0 writes them.
std::string nul_ended(const std::vector<std::string>& names);
