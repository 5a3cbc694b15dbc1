#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The error number of the latest failed platform call; written only here.
int g_last_error = 0;

constexpr unsigned NAME_ATTEMPTS = 100;
constexpr unsigned RANDOM_LETTERS = 8;
// Copies go through a buffer of this size.
constexpr size_t COPY_CHUNK = 128 * 1024;

bool fail_with(int error_number)
{
    g_last_error = error_number;
    return false;
}

// Fills letters with RANDOM_LETTERS characters that are safe in any file name.
bool pick_random_letters(char* letters)
{
    static const char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char noise[RANDOM_LETTERS];
    if (getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise))
        return fail_with(errno);
    for (unsigned i = 0; i < RANDOM_LETTERS; ++i)
        letters[i] = ALPHABET[noise[i] % (sizeof ALPHABET - 1)];
    return true;
}

// Writes all n bytes of data to fd.
bool write_all(int fd, const unsigned char* data, size_t n)
{
    while (n > 0) {
        ssize_t written = write(fd, data, n);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        n -= static_cast<size_t>(written);
    }
    return true;
}

} // namespace

sigset_t hold_signals()
{
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    return before;
}

void release_signals(const sigset_t& before)
{
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

uint32_t get_temp_path(uint32_t buffer_length, char* buffer)
{
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0')
        dir = "/tmp";
    size_t length = std::strlen(dir);
    bool needs_slash = dir[length - 1] != '/';
    size_t full_length = length + (needs_slash ? 1 : 0);
    if (full_length + 1 > buffer_length) {
        fail_with(ENAMETOOLONG);
        return 0;
    }
    std::memcpy(buffer, dir, length);
    if (needs_slash)
        buffer[length] = '/';
    buffer[full_length] = '\0';
    return static_cast<uint32_t>(full_length);
}

int open_folder(const char* path, bool* readable)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    *readable = fd >= 0;
    // Allowed to enter and write but not to list: still a folder we can
    // name files in, but one we cannot open for its sync.
    if (fd < 0 && errno == EACCES)
        fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail_with(errno);
    return fd;
}

bool split_path(const char* path, char* folder, size_t folder_size, const char** name)
{
    size_t length = std::strlen(path);
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::strcpy(folder, ".");
        *name = path;
        return true;
    }
    size_t folder_length;
    if (slash[1] == '\0') {
        folder_length = length;
        *name = ".";
    } else {
        folder_length = slash == path ? 1 : static_cast<size_t>(slash - path);
        *name = slash + 1;
    }
    if (folder_length + 1 > folder_size)
        return fail_with(ENAMETOOLONG);
    std::memcpy(folder, path, folder_length);
    folder[folder_length] = '\0';
    return true;
}

int get_temp_file_name(int dir_fd, const char* dir, const char* prefix, unsigned unique,
                       char* path_buffer)
{
    if (unique != 0) {
        fail_with(EINVAL);
        return -1;
    }
    size_t dir_length = std::strlen(dir);
    // The name is built apart and copied out only once the file is ours, so
    // the caller's buffer never names a file that belongs to someone else.
    char candidate[MAX_PATH_LENGTH + 16];
    for (unsigned attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        char letters[RANDOM_LETTERS + 1] = {};
        if (!pick_random_letters(letters))
            return -1;
        int length = std::snprintf(candidate, sizeof candidate, "%s%s%s", dir, prefix, letters);
        if (length < 0 || static_cast<size_t>(length) >= MAX_PATH_LENGTH) {
            fail_with(ENAMETOOLONG);
            return -1;
        }
        sigset_t before = hold_signals();
        int fd = openat(dir_fd, candidate + dir_length,
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        int error_number = errno;
        if (fd >= 0)
            std::memcpy(path_buffer, candidate, static_cast<size_t>(length) + 1);
        release_signals(before);
        if (fd >= 0)
            return fd;
        if (error_number != EEXIST) {
            fail_with(error_number);
            return -1;
        }
    }
    fail_with(EEXIST);
    return -1;
}

bool move_file_ex(int from_dir, const char* from_name, int to_dir, const char* to_name,
                  unsigned flags, char* from_path)
{
    // Moving without replacing is never asked for; refuse it rather than
    // replace a file the caller meant to keep.
    if ((flags & MOVEFILE_REPLACE_EXISTING) == 0)
        return fail_with(EINVAL);
    sigset_t before = hold_signals();
    bool moved = renameat(from_dir, from_name, to_dir, to_name) == 0;
    int error_number = errno;
    if (moved)
        from_path[0] = '\0';
    release_signals(before);
    return moved || fail_with(error_number);
}

bool still_names(int dir_fd, const char* name, int fd)
{
    struct stat by_name, by_descriptor;
    return fstatat(dir_fd, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstat(fd, &by_descriptor) == 0 && S_ISREG(by_name.st_mode) &&
           by_name.st_dev == by_descriptor.st_dev && by_name.st_ino == by_descriptor.st_ino;
}

bool copy_file_contents(int from_fd, int to_fd)
{
    static unsigned char buffer[COPY_CHUNK];
    off_t offset = 0;
    for (;;) {
        ssize_t got = pread(from_fd, buffer, sizeof buffer, offset);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail_with(errno);
        }
        if (got == 0)
            return true;
        if (!write_all(to_fd, buffer, static_cast<size_t>(got)))
            return fail_with(errno);
        offset += got;
    }
}

bool sync_folder(int dir_fd)
{
    return fsync(dir_fd) == 0 || fail_with(errno);
}

int get_last_error()
{
    return g_last_error;
}
