/*
 * Runs the swfflip binary in child processes and hands back exit status, standard output and
 * standard error, with helpers for the files, users and Python checks that tests need. The
 * fixture's set-up makes a scratch folder that the runs share, and its tear-down deletes it.
 * Starting a run forks a child that applies the options and execs the binary, its output going to
 * files named by process id; waiting reaps that id, reads the files and deletes them. A plain run
 * does both in turn, while overlapping runs start and wait separately.
 */
#include "support/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

std::string swfflip_binary()
{
    // An override that is set but empty counts as unset.
    const char* override_path = std::getenv("SWFFLIP_BINARY");
    return override_path != nullptr && *override_path ? override_path : SWFFLIP_BINARY;
}

std::string fixture_path(const std::string& name)
{
    return std::string(SWFFLIP_FIXTURES) + "/" + name;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path)
{
    // lstat does not follow links, so a dangling symlink exists too.
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> list_folder(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    // A folder that cannot be opened looks the same as an empty one.
    if (dir == nullptr)
        return names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

static int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

void remove_tree(const std::string& path)
{
    // FTW_DEPTH visits a folder after its contents, so it is empty when removed. FTW_PHYS removes
    // symlinks themselves and does not walk into their targets.
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string make_scratch_folder(const std::string& parent)
{
    // mkdtemp writes the chosen name over the X's in place, so pattern is the folder's path
    // afterwards.
    std::string pattern = parent + "/swfflip-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp in " + parent + ": " + std::strerror(errno));
    // mkdtemp makes the folder 0700, which would shut out runs under another user.
    chmod(pattern.c_str(), 0755);
    return pattern;
}

void ToolTest::SetUp()
{
    const char* base = std::getenv("SWFFLIP_TEST_SCRATCH");
    scratch_ = make_scratch_folder(base != nullptr && *base ? base : "/tmp");
    tmpdir_ = scratch_ + "/tmp";
    // The umask may cut this mode; the chmod below sets the exact one.
    mkdir(tmpdir_.c_str(), 0777);
    // Like /tmp: anyone may create files (a test may run swfflip as nobody),
    // and the sticky bit keeps each name to its owner.
    chmod(tmpdir_.c_str(), 01777);
}

void ToolTest::TearDown()
{
    remove_tree(scratch_);
}

static std::vector<std::string> child_environment(const run_options& options)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string item = *entry;
        // Dropped so that a run does not depend on the settings of the shell that started the
        // tests.
        if (item.rfind("TMPDIR=", 0) == 0 || item.rfind("POSIXLY_CORRECT=", 0) == 0 ||
            item.rfind("ASAN_OPTIONS=", 0) == 0)
            continue;
        env.push_back(item);
    }
    // A TMPDIR in options.env takes precedence; adding this one too would put the name in the
    // environment twice.
    if (!options.tmpdir.empty() && options.env.count("TMPDIR") == 0)
        env.push_back("TMPDIR=" + options.tmpdir);
    if (options.posixly_correct)
        env.push_back("POSIXLY_CORRECT=1");
    // A sanitized build's leak check cannot run under strace's ptrace.
    if (!options.strace.empty() && options.env.count("ASAN_OPTIONS") == 0)
        env.push_back("ASAN_OPTIONS=detect_leaks=0");
    for (const auto& [name, value] : options.env)
        env.push_back(name + "=" + value);
    return env;
}

// In the child, between fork and exec: only what the run asked for.
[[noreturn]] static void become_swfflip(const std::vector<std::string>& args,
                                        const run_options& options, const std::string& cwd,
                                        const std::string& out_file, const std::string& err_file,
                                        const std::string& reachable_binary)
{
    // These opens come before the chdir, the limits and the change of user. Relative paths in the
    // options therefore start from the test's own folder, and the capture files can be made in a
    // scratch folder the later user cannot write to.
    int out_fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char* in_file = options.stdin_file.empty() ? "/dev/null" : options.stdin_file.c_str();
    int in_fd = open(in_file, O_RDONLY);
    // Statuses 200 to 203 tell which step before the program failed. _exit skips the exit handlers
    // and stdio buffers copied from the test process.
    if (out_fd < 0 || err_fd < 0 || in_fd < 0)
        _exit(200);
    dup2(in_fd, 0);
    int stdout_fd = out_fd;
    if (!options.stdout_file.empty())
        stdout_fd = open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int unread[2];
    if (options.stdout_closed_pipe) {
        if (pipe(unread) != 0)
            _exit(200);
        // With the only read end closed, a write to standard output raises SIGPIPE, or fails with
        // EPIPE if that signal is ignored.
        close(unread[0]);
        stdout_fd = unread[1];
    }
    if (stdout_fd < 0)
        _exit(200);
    dup2(stdout_fd, 1);
    // Merged standard error goes to the capture file even when standard output is sent to
    // stdout_file or the pipe. Sharing one open file keeps a single offset, so neither stream
    // overwrites the other.
    dup2(options.merge_output ? out_fd : err_fd, 2);
    if (chdir(cwd.c_str()) != 0)
        _exit(201);
    if (options.file_size_limit >= 0) {
        // The soft and hard limits are both set, so an unprivileged program cannot raise its limit
        // again.
        struct rlimit limit = {static_cast<rlim_t>(options.file_size_limit),
                               static_cast<rlim_t>(options.file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.open_files_limit >= 0) {
        struct rlimit limit = {static_cast<rlim_t>(options.open_files_limit),
                               static_cast<rlim_t>(options.open_files_limit)};
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // The core-dumping signals of the signal tests need no core files.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (options.file_mode_mask >= 0)
        umask(static_cast<mode_t>(options.file_mode_mask));
    if (options.ignore_sigxfsz)
        signal(SIGXFSZ, SIG_IGN);
    // An ignored signal stays ignored across exec, so the program starts with it that way.
    for (int sig : options.ignored_signals)
        signal(sig, SIG_IGN);
    if (options.unprivileged && geteuid() == 0) {
        // The user id goes last: once it is given up, the process may no longer change its groups.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(202);
    }
    // Closed after the dup2 calls, so that descriptors 0, 1 and 2 can be among them.
    for (int fd : options.closed_descriptors)
        close(fd);
    std::vector<std::string> env = child_environment(options);
    // These hold pointers into binary, tracer, args, options and env, which must stay unchanged
    // until execve.
    std::vector<char*> argv, envp;
    std::string binary = options.unprivileged ? reachable_binary : swfflip_binary();
    std::string program = binary;
    std::vector<std::string> tracer = {"strace", "-o", "/dev/null"};
    if (!options.strace.empty()) {
        // strace ends as its tracee did, by the same signal or status.
        program = "/usr/bin/strace";
        for (std::string& word : tracer)
            argv.push_back(word.data());
        for (const std::string& word : options.strace)
            argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(binary.data());
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    for (std::string& item : env)
        envp.push_back(item.data());
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails.
    _exit(203);
}

// Where a run's standard output or error is kept: one file per child, so
// runs may overlap.
std::string ToolTest::capture_path(pid_t pid, const char* stream) const
{
    return scratch_ + "/." + std::to_string(pid) + "." + stream;
}

pid_t ToolTest::start(const std::vector<std::string>& args, run_options options) const
{
    if (options.tmpdir.empty())
        options.tmpdir = tmpdir_;
    std::string cwd = options.cwd.empty() ? scratch_ : options.cwd;
    // The build folder may be private to root; nobody runs a copy from the
    // scratch folder instead.
    std::string reachable_binary = scratch_ + "/.swfflip";
    // Copied before the fork, with the test's own rights, and once per scratch folder; later
    // unprivileged runs find it there.
    if (options.unprivileged && !file_exists(reachable_binary)) {
        write_file(reachable_binary, read_file(swfflip_binary()));
        chmod(reachable_binary.c_str(), 0755);
    }
    pid_t pid = fork();
    // The child's getpid() is the value fork returns to the parent, which is how wait_for finds
    // the capture files.
    if (pid == 0)
        become_swfflip(args, options, cwd, capture_path(getpid(), "out"),
                       capture_path(getpid(), "err"), reachable_binary);
    if (pid < 0)
        throw std::runtime_error("fork failed");
    return pid;
}

run_result ToolTest::wait_for(pid_t pid) const
{
    int raw = 0;
    // A signal may interrupt the wait before the child has ended, so it is tried again.
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    run_result result;
    // As in a shell, death by a signal reads as 128 plus its number: SIGKILL, 9, gives 137.
    result.status = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
    result.out = read_file(capture_path(pid, "out"));
    result.err = read_file(capture_path(pid, "err"));
    unlink(capture_path(pid, "out").c_str());
    unlink(capture_path(pid, "err").c_str());
    return result;
}

run_result ToolTest::run(const std::vector<std::string>& args, run_options options) const
{
    // Noted now because options is moved away on the next line.
    bool traced = !options.strace.empty();
    run_result result = wait_for(start(args, std::move(options)));
    // strace's own note on a relative -P path is not the run's.
    const std::string note = "strace: Requested path ";
    // Only notes at the very start are cut, one line at a time, and only for traced runs.
    while (traced && result.err.rfind(note, 0) == 0)
        result.err.erase(0, result.err.find('\n') + 1);
    return result;
}

std::string named(const std::string& name, const std::string& text)
{
    std::string out;
    std::istringstream lines(text);
    std::string line;
    // A last line without a newline gains one, and empty text stays empty.
    while (std::getline(lines, line))
        out += name + ": " + line + "\n";
    return out;
}

std::string before_summary(const std::string& err, std::string* summary)
{
    size_t last = err.rfind("swfflip: ");
    // The summary must begin a line, contain " files: " and end the text with a newline. Finding
    // the prefix first also means that back() is not called on an empty string.
    bool found = last != std::string::npos && (last == 0 || err[last - 1] == '\n') &&
                 err.find(" files: ", last) != std::string::npos && err.back() == '\n';
    if (summary != nullptr)
        *summary = found ? err.substr(last) : "";
    // Without a summary err comes back whole; either way, the result followed by *summary is err
    // again.
    return found ? err.substr(0, last) : err;
}

std::string nul_ended(const std::vector<std::string>& names)
{
    std::string list;
    for (const std::string& name : names)
        list += name + '\0';
    return list;
}

std::string usage_text()
{
    // This is the path that start passes as argv[0], except in unprivileged runs, which use the
    // copy.
    return "Usage: " + swfflip_binary() +
           " <option> <infile.swf> <outfile.swf>\n"
           "option: -c : compress\n"
           "option: -1 .. -9 : compress level\n"
           "option: -d or -0 : decompress\n"
           "option: -f : overwrite <outfile.swf>\n"
           "option: -r : recompression\n";
}

bool user_can_read(uid_t uid, const std::string& path)
{
    // A child gives up its own rights and tries the open, so the kernel decides and the test
    // process keeps its user. Failing to switch user exits with 2 and also counts as not readable.
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            _exit(2);
        _exit(open(path.c_str(), O_RDONLY) >= 0 ? 0 : 1);
    }
    int raw = 0;
    waitpid(child, &raw, 0);
    return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

run_options with_swap_shim(run_options options)
{
    options.env["LD_PRELOAD"] = SWAP_SHIM;
    // A sanitized build wants its runtime first; the shim comes before it.
    // Its leak check cannot run under strace, which some of these runs add.
    options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
    return options;
}

// word quoted for the shell, whatever bytes it holds.
static std::string shell_quoted(const std::string& word)
{
    std::string out = "'";
    // A single quote cannot stand inside single quotes, so each one closes the quoting, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string ToolTest::python(const std::string& script, const std::vector<std::string>& args) const
{
    std::string script_path = path("check.py");
    write_file(script_path, script);
    // The system's own Python: the one on PATH may be a slow wrapper.
    std::string command = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    command += " " + shell_quoted(script_path);
    for (const std::string& arg : args)
        command += " " + shell_quoted(arg);
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("popen");
    std::string out;
    char buffer[4096];
    size_t got;
    // Reads to the end before pclose, so a script with much output is not cut off by a closed
    // pipe.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, got);
    int status = pclose(pipe);
    std::remove(script_path.c_str());
    // A failed script marks the test as failed but does not stop it; what was printed is still
    // returned.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
    return out;
}

::testing::AssertionResult nothing_of_ours_in(const std::string& folder)
{
    // Looks at the folder's top level only and stops at the first name found; a folder that cannot
    // be opened passes as empty.
    for (const std::string& name : list_folder(folder))
        if (name.rfind("swf", 0) == 0)
            return ::testing::AssertionFailure() << "left in " << folder << ": " << name;
    return ::testing::AssertionSuccess();
}

struct stat status_of(const std::string& path)
{
    // Zeroed first, so a path that cannot be examined gives a status of zeros.
    struct stat status = {};
    lstat(path.c_str(), &status);
    return status;
}

bool same_time(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
