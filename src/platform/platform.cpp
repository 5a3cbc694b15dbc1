#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

char g_move_copy_path[MOVE_COPY_PATH_SIZE] = "";

bool still_names(const char* path, int fd)
{
    struct stat by_name, by_descriptor;
    return lstat(path, &by_name) == 0 && fstat(fd, &by_descriptor) == 0 &&
           S_ISREG(by_name.st_mode) && by_name.st_dev == by_descriptor.st_dev &&
           by_name.st_ino == by_descriptor.st_ino;
}

namespace {

// The error number of the latest failed platform call; written only here.
int g_last_error = 0;

constexpr unsigned NAME_ATTEMPTS = 100;
constexpr unsigned RANDOM_LETTERS = 8;
// A move across filesystems copies through a buffer of this size.
constexpr size_t MOVE_COPY_CHUNK = 128 * 1024;

bool fail_with(int error_number)
{
    g_last_error = error_number;
    return false;
}

// Holds back every signal that can be held until restore_signals, so that
// creating a file and writing its name, or renaming it and forgetting the
// name, is one step for a signal handler.
sigset_t hold_all_signals()
{
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    return before;
}

void restore_signals(const sigset_t& before)
{
    sigprocmask(SIG_SETMASK, &before, nullptr);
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

// get_temp_file_name for a buffer of buffer_size bytes.
int create_unique_file(const char* dir, const char* prefix, char* path_buffer, size_t buffer_size)
{
    size_t dir_length = std::strlen(dir);
    const char* separator = (dir_length > 0 && dir[dir_length - 1] != '/') ? "/" : "";
    // The name is built apart and copied out only once the file is ours, so
    // the caller's buffer never names a file that belongs to someone else.
    char candidate[MOVE_COPY_PATH_SIZE];
    for (unsigned attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        char letters[RANDOM_LETTERS + 1] = {};
        if (!pick_random_letters(letters))
            return -1;
        int length =
            std::snprintf(candidate, sizeof candidate, "%s%s%s%s", dir, separator, prefix, letters);
        if (length < 0 || static_cast<size_t>(length) >= buffer_size) {
            fail_with(ENAMETOOLONG);
            return -1;
        }
        sigset_t before = hold_all_signals();
        int fd = open(candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        int error_number = errno;
        if (fd >= 0)
            std::memcpy(path_buffer, candidate, static_cast<size_t>(length) + 1);
        restore_signals(before);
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

// Writes the folder part of path ("." for a bare name) into folder.
bool folder_of(const char* path, char* folder, size_t folder_size)
{
    const char* slash = std::strrchr(path, '/');
    size_t length = slash == nullptr ? 0 : static_cast<size_t>(slash - path);
    if (slash == path)
        length = 1; // the root folder
    if (slash == nullptr) {
        std::strcpy(folder, ".");
        return true;
    }
    if (length + 1 > folder_size)
        return fail_with(ENAMETOOLONG);
    std::memcpy(folder, path, length);
    folder[length] = '\0';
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

// Copies everything readable from from_fd into to_fd, from offset 0.
bool copy_contents(int from_fd, int to_fd)
{
    static unsigned char buffer[MOVE_COPY_CHUNK];
    off_t offset = 0;
    for (;;) {
        ssize_t got = pread(from_fd, buffer, sizeof buffer, offset);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            return true;
        if (!write_all(to_fd, buffer, static_cast<size_t>(got)))
            return false;
        offset += got;
    }
}

// Gives to_fd the owner, group and mode of from_fd. The owner is kept only
// where the system allows it (root); then at least the group where we belong
// to it. The mode is set after, since a change of owner clears set-id bits.
void copy_owner_and_mode(int from_fd, int to_fd)
{
    struct stat source;
    if (fstat(from_fd, &source) != 0)
        return;
    if (fchown(to_fd, source.st_uid, source.st_gid) != 0 && fchown(to_fd, -1, source.st_gid) != 0) {
        // Neither is permitted: the copy stays ours, as any new file would.
    }
    fchmod(to_fd, source.st_mode & 07777);
}

// The fallback of move_file_ex across filesystems; see there.
bool copy_over(char* from, const char* to, int from_fd)
{
    char folder[MOVE_COPY_PATH_SIZE];
    if (!folder_of(to, folder, sizeof folder))
        return false;
    int fd = create_unique_file(folder, "swf", g_move_copy_path, sizeof g_move_copy_path);
    if (fd < 0)
        return false;
    bool copied = copy_contents(from_fd, fd);
    if (copied) {
        copy_owner_and_mode(from_fd, fd);
        copied = fsync(fd) == 0;
    }
    int error_number = errno;
    // In a folder others may write to, the copy's name could have been
    // swapped for something of theirs: then it is not ours to move or delete.
    if (copied && !still_names(g_move_copy_path, fd)) {
        sigset_t before = hold_all_signals();
        g_move_copy_path[0] = '\0';
        restore_signals(before);
        close(fd);
        return fail_with(EEXIST);
    }
    sigset_t before = hold_all_signals();
    if (copied && std::rename(g_move_copy_path, to) == 0) {
        g_move_copy_path[0] = '\0';
        // The name can still be swapped between the check and the rename; then
        // what now stands at to is theirs, and the move has failed. Our work
        // file is all that is left of the result.
        if (!still_names(to, fd)) {
            restore_signals(before);
            close(fd);
            return fail_with(EEXIST);
        }
        unlink(from);
        from[0] = '\0';
        restore_signals(before);
        close(fd);
        return true;
    }
    if (copied)
        error_number = errno;
    unlink(g_move_copy_path);
    g_move_copy_path[0] = '\0';
    restore_signals(before);
    close(fd);
    return fail_with(error_number);
}

} // namespace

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

int get_temp_file_name(const char* dir, const char* prefix, unsigned unique, char* path_buffer)
{
    if (unique != 0) {
        fail_with(EINVAL);
        return -1;
    }
    return create_unique_file(dir, prefix, path_buffer, MAX_PATH_LENGTH);
}

bool move_file_ex(char* from, const char* to, unsigned flags, int from_fd)
{
    // Moving without replacing is never asked for; refuse it rather than
    // replace a file the caller meant to keep.
    if ((flags & MOVEFILE_REPLACE_EXISTING) == 0)
        return fail_with(EINVAL);
    sigset_t before = hold_all_signals();
    bool moved = std::rename(from, to) == 0;
    int error_number = errno;
    if (moved)
        from[0] = '\0';
    restore_signals(before);
    if (moved)
        return true;
    if (error_number == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) != 0 && from_fd >= 0)
        return copy_over(from, to, from_fd);
    return fail_with(error_number);
}

bool sync_folder_of(const char* path)
{
    char folder[MOVE_COPY_PATH_SIZE];
    if (!folder_of(path, folder, sizeof folder))
        return false;
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail_with(errno);
    bool synced = fsync(fd) == 0;
    int error_number = errno;
    close(fd);
    return synced || fail_with(error_number);
}

int get_last_error()
{
    return g_last_error;
}
