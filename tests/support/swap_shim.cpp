// Preloaded into a run (LD_PRELOAD) to play the hostile neighbour at the
// moment an attack needs, as another user could in a folder they may write
// to. The swap: every name in the folder of SWAP_SHIM_FOLDER that begins
// with its last part (all of SWAP_SHIM_FOLDER may be one exact path) is
// moved aside to NAME.taken, and in its place goes a symlink to
// SWAP_SHIM_TARGET, or, when SWAP_SHIM_FILE is set, that file (renamed).
// The put, instead of the swap when SWAP_SHIM_PUT is set: SWAP_SHIM_FILE is
// renamed to the path SWAP_SHIM_PUT, over whatever stands there or at a
// name where nothing stands; a file planted, swapped in, or a new version
// saved the way editors save (written beside, renamed over).
// The save, instead of both when SWAP_SHIM_SAVE is set: the bytes of
// SWAP_SHIM_FILE are written into the file at SWAP_SHIM_SAVE, the same file
// opened and emptied, as `cat newer > file` saves; with SWAP_SHIM_SAVE_MTIME
// its modification time is then set to that many seconds since 1970.
// The look, instead of all of these when SWAP_SHIM_REPORT is set: a line
// "NAME UID MODE" (mode in octal) for every name SWAP_SHIM_FOLDER begins is
// written to the file SWAP_SHIM_REPORT, which the test reads afterwards.
// Who: SWAP_SHIM_USER, a uid, has the swap or the put done by a child that
// is that user (group the same number, no others), so it is only what they
// may do; unset, the run's own process does it.
// When: SWAP_SHIM_CALL=lookup (the default) swaps a name as the run looks it
// up (fstatat, lstat) and before the lookup answers; SWAP_SHIM_CALL=fsync
// swaps at the start of the SWAP_SHIM_WHEN-th fsync (default 1) and once.
// SWAP_SHIM_CALL=move strikes once, at the start of the first fsync (or
// fdatasync) or of the first rename, renameat, renameat2 or linkat,
// whichever comes first: the conversion is done and its result not yet
// moved, whether that result is synced before its move or not, and
// whichever call moves it.
// SWAP_SHIM_CALL=chown strikes once, at the start of the first fchown: the
// moment a result is first given an owner.
// SWAP_SHIM_TRIGGER, with lookups: the first lookup of a name that begins
// with it or with SWAP_SHIM_FOLDER (each matched as SWAP_SHIM_FOLDER is)
// swaps every name SWAP_SHIM_FOLDER begins, once: the neighbour strikes at
// the first step of the final move, whichever name that step looks up.
// Each strikes once, whichever thread of the run gets there first.
// SWAP_SHIM_CALL=open swaps them at the first open (open, openat) of a name
// whose full path (a relative one taken from the current folder) begins with
// SWAP_SHIM_TRIGGER, before that open, and once.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* setting(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Moves path aside and puts the neighbour's link or file in its place.
void swap_one(const char* path)
{
    char taken[PATH_MAX * 2 + 8];
    std::snprintf(taken, sizeof taken, "%s.taken", path);
    if (rename(path, taken) != 0)
        return;
    const char* file = setting("SWAP_SHIM_FILE");
    if (file != nullptr) {
        if (rename(file, path) != 0)
            std::perror("swap_shim: rename");
    } else if (symlink(setting("SWAP_SHIM_TARGET"), path) != 0) {
        std::perror("swap_shim: symlink");
    }
}

// Swaps every entry that SWAP_SHIM_FOLDER names or begins.
void swap_all()
{
    const char* pattern = setting("SWAP_SHIM_FOLDER");
    if (pattern == nullptr)
        return;
    const char* slash = std::strrchr(pattern, '/');
    char folder[PATH_MAX];
    std::snprintf(folder, sizeof folder, "%.*s", slash == nullptr ? 1 : int(slash - pattern),
                  slash == nullptr ? "." : pattern);
    const char* prefix = slash == nullptr ? pattern : slash + 1;
    DIR* dir = opendir(folder);
    if (dir == nullptr)
        return;
    char names[16][NAME_MAX + 1];
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        size_t length = std::strlen(entry->d_name);
        if (count < 16 && std::strncmp(entry->d_name, prefix, std::strlen(prefix)) == 0 &&
            (length < 6 || std::strcmp(entry->d_name + length - 6, ".taken") != 0))
            std::snprintf(names[count++], NAME_MAX + 1, "%s", entry->d_name);
    }
    closedir(dir);
    for (int i = 0; i < count; ++i) {
        char path[PATH_MAX * 2];
        std::snprintf(path, sizeof path, "%s/%s", folder, names[i]);
        swap_one(path);
    }
}

// Writes the bytes of SWAP_SHIM_FILE into the file at SWAP_SHIM_SAVE.
void save_into()
{
    char bytes[1 << 16];
    int from = ::open(setting("SWAP_SHIM_FILE"), O_RDONLY);
    int to = ::open(setting("SWAP_SHIM_SAVE"), O_WRONLY | O_TRUNC);
    ssize_t got = from < 0 ? -1 : read(from, bytes, sizeof bytes);
    if (to < 0 || got < 0 || write(to, bytes, static_cast<size_t>(got)) != got)
        std::perror("swap_shim: save");
    if (const char* seconds = setting("SWAP_SHIM_SAVE_MTIME")) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {std::atol(seconds), 0}};
        if (futimens(to, times) != 0)
            std::perror("swap_shim: save's date");
    }
    if (from >= 0)
        close(from);
    if (to >= 0)
        close(to);
}

// Writes the owner and mode of every name SWAP_SHIM_FOLDER begins into
// SWAP_SHIM_REPORT.
void look()
{
    const char* pattern = setting("SWAP_SHIM_FOLDER");
    const char* slash = std::strrchr(pattern, '/');
    char folder[PATH_MAX];
    std::snprintf(folder, sizeof folder, "%.*s", int(slash - pattern), pattern);
    FILE* report = std::fopen(setting("SWAP_SHIM_REPORT"), "w");
    DIR* dir = opendir(folder);
    while (report != nullptr && dir != nullptr) {
        dirent* entry = readdir(dir);
        if (entry == nullptr)
            break;
        if (std::strncmp(entry->d_name, slash + 1, std::strlen(slash + 1)) != 0)
            continue;
        char path[PATH_MAX * 2];
        std::snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
        struct stat status;
        if (::fstatat(AT_FDCWD, path, &status, AT_SYMLINK_NOFOLLOW) == 0)
            std::fprintf(report, "%s %u %o\n", entry->d_name, unsigned(status.st_uid),
                         unsigned(status.st_mode & 07777));
    }
    if (dir != nullptr)
        closedir(dir);
    if (report != nullptr)
        std::fclose(report);
}

// The neighbour's move: the look, the save or the put when set, else the swap.
void neighbours_move()
{
    if (setting("SWAP_SHIM_REPORT") != nullptr) {
        look();
        return;
    }
    if (setting("SWAP_SHIM_SAVE") != nullptr) {
        save_into();
        return;
    }
    const char* put = setting("SWAP_SHIM_PUT");
    if (put == nullptr) {
        swap_all();
        return;
    }
    if (rename(setting("SWAP_SHIM_FILE"), put) != 0)
        std::perror("swap_shim: put");
}

// Does the neighbour's move as SWAP_SHIM_USER when set. The child only
// makes system calls, as a child of a process with threads must.
void strike()
{
    const char* user = setting("SWAP_SHIM_USER");
    if (user == nullptr) {
        neighbours_move();
        return;
    }
    pid_t child = fork();
    if (child == 0) {
        uid_t uid = static_cast<uid_t>(std::atol(user));
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            _exit(2);
        neighbours_move();
        _exit(0);
    }
    int raw = 0;
    if (child < 0 || waitpid(child, &raw, 0) != child || !WIFEXITED(raw) ||
        WEXITSTATUS(raw) != 0)
        std::fputs("swap_shim: the neighbour could not move\n", stderr);
}

bool swap_on(const char* call)
{
    const char* chosen = setting("SWAP_SHIM_CALL");
    return std::strcmp(chosen != nullptr ? chosen : "lookup", call) == 0;
}

// The full path of name in the folder open as dir_fd.
void full_path(int dir_fd, const char* name, char* path, size_t size)
{
    if (name[0] == '/' || dir_fd == AT_FDCWD) {
        std::snprintf(path, size, "%s", name);
        return;
    }
    char link[64], folder[PATH_MAX] = "";
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd);
    ssize_t n = readlink(link, folder, sizeof folder - 1);
    folder[n > 0 ? n : 0] = '\0';
    std::snprintf(path, size, "%s/%s", folder, name);
}

// Whether prefix begins the looked-up name: an absolute prefix is matched
// against the full path, a relative one against the name as given.
bool begins(const char* prefix, const char* path, const char* name)
{
    const char* seen = prefix[0] == '/' ? path : name;
    return std::strncmp(seen, prefix, std::strlen(prefix)) == 0;
}

// A lookup of a name that SWAP_SHIM_FOLDER begins swaps it first; with
// SWAP_SHIM_TRIGGER, the first lookup of either swaps the folder's names.
void before_lookup(int dir_fd, const char* name)
{
    const char* pattern = setting("SWAP_SHIM_FOLDER");
    if (pattern == nullptr || !swap_on("lookup"))
        return;
    char path[PATH_MAX * 2];
    full_path(dir_fd, name, path, sizeof path);
    const char* trigger = setting("SWAP_SHIM_TRIGGER");
    if (trigger == nullptr) {
        if (begins(pattern, path, name))
            swap_one(path);
        return;
    }
    static std::atomic<bool> swapped{false};
    if (!swapped && (begins(trigger, path, name) || begins(pattern, path, name)) &&
        !swapped.exchange(true))
        strike();
}

// The first open of a name that SWAP_SHIM_TRIGGER begins swaps the names
// that SWAP_SHIM_FOLDER begins first.
void before_open(int dir_fd, const char* name)
{
    const char* trigger = setting("SWAP_SHIM_TRIGGER");
    static std::atomic<bool> swapped{false};
    if (swapped || trigger == nullptr || !swap_on("open"))
        return;
    char path[PATH_MAX * 2];
    char here[PATH_MAX];
    if (name[0] != '/' && dir_fd == AT_FDCWD && getcwd(here, sizeof here) != nullptr)
        std::snprintf(path, sizeof path, "%s/%s", here, name);
    else
        full_path(dir_fd, name, path, sizeof path);
    if (std::strncmp(path, trigger, std::strlen(trigger)) == 0 && !swapped.exchange(true))
        strike();
}

// With SWAP_SHIM_CALL=move, strikes before the first call that syncs or
// moves a file, once.
void before_sync_or_move()
{
    static std::atomic<bool> struck{false};
    if (struck || !swap_on("move") || struck.exchange(true))
        return;
    strike();
}

// The mode argument an open call carries when it may create a file.
mode_t mode_argument(int flags, va_list arguments)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t)
                                                                      : 0;
}

} // namespace

extern "C" int openat(int dir_fd, const char* name, int flags, ...)
{
    using real_call = int (*)(int, const char*, int, ...);
    static real_call next = reinterpret_cast<real_call>(dlsym(RTLD_NEXT, "openat"));
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    before_open(dir_fd, name);
    return next(dir_fd, name, flags, mode);
}

extern "C" int open(const char* name, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return openat(AT_FDCWD, name, flags, mode);
}

// What the compiler calls for open and openat when the source is fortified.
extern "C" int __open_2(const char* name, int flags)
{
    return openat(AT_FDCWD, name, flags, 0);
}

extern "C" int __openat_2(int dir_fd, const char* name, int flags)
{
    return openat(dir_fd, name, flags, 0);
}

extern "C" int fstatat(int dir_fd, const char* name, struct stat* status, int flags)
{
    using real_call = int (*)(int, const char*, struct stat*, int);
    static real_call next = reinterpret_cast<real_call>(dlsym(RTLD_NEXT, "fstatat"));
    before_lookup(dir_fd, name);
    return next(dir_fd, name, status, flags);
}

extern "C" int fstatat64(int dir_fd, const char* name, struct stat64* status, int flags)
{
    return fstatat(dir_fd, name, reinterpret_cast<struct stat*>(status), flags);
}

extern "C" int lstat(const char* path, struct stat* status)
{
    return fstatat(AT_FDCWD, path, status, AT_SYMLINK_NOFOLLOW);
}

extern "C" int fsync(int fd)
{
    using real_call = int (*)(int);
    static real_call next = reinterpret_cast<real_call>(dlsym(RTLD_NEXT, "fsync"));
    static int calls = 0;
    const char* when = setting("SWAP_SHIM_WHEN");
    if (swap_on("fsync") && ++calls == (when != nullptr ? std::atoi(when) : 1))
        strike();
    before_sync_or_move();
    return next(fd);
}

extern "C" int fchown(int fd, uid_t owner, gid_t group)
{
    using real_call = int (*)(int, uid_t, gid_t);
    static real_call next = reinterpret_cast<real_call>(dlsym(RTLD_NEXT, "fchown"));
    static std::atomic<bool> struck{false};
    if (!struck && swap_on("chown") && !struck.exchange(true))
        strike();
    return next(fd, owner, group);
}

extern "C" int fdatasync(int fd)
{
    using real_call = int (*)(int);
    static real_call next = reinterpret_cast<real_call>(dlsym(RTLD_NEXT, "fdatasync"));
    before_sync_or_move();
    return next(fd);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags)
{
    using real_call = int (*)(int, const char*, int, const char*, unsigned int);
    static real_call next = reinterpret_cast<real_call>(dlsym(RTLD_NEXT, "renameat2"));
    before_sync_or_move();
    return next(from_dir, from, to_dir, to, flags);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to)
{
    using real_call = int (*)(int, const char*, int, const char*);
    static real_call next = reinterpret_cast<real_call>(dlsym(RTLD_NEXT, "renameat"));
    before_sync_or_move();
    return next(from_dir, from, to_dir, to);
}

extern "C" int rename(const char* from, const char* to)
{
    using real_call = int (*)(const char*, const char*);
    static real_call next = reinterpret_cast<real_call>(dlsym(RTLD_NEXT, "rename"));
    before_sync_or_move();
    return next(from, to);
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags)
{
    using real_call = int (*)(int, const char*, int, const char*, int);
    static real_call next = reinterpret_cast<real_call>(dlsym(RTLD_NEXT, "linkat"));
    before_sync_or_move();
    return next(from_dir, from, to_dir, to, flags);
}
