#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr unsigned NAME_ATTEMPTS = 100;
constexpr unsigned RANDOM_LETTERS = 8;

// Fills letters with RANDOM_LETTERS characters that are safe in any file name.
bool pick_random_letters(char* letters)
{
    static const char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char noise[RANDOM_LETTERS];
    if (getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise))
        return false;
    for (unsigned i = 0; i < RANDOM_LETTERS; ++i)
        letters[i] = ALPHABET[noise[i] % (sizeof ALPHABET - 1)];
    return true;
}

// Writes prefix and random letters into candidate (MAX_NAME_SIZE bytes), a
// name that must fit name_size bytes too. Returns false, with errno, when
// it cannot.
bool pick_name(const char* prefix, char* candidate, size_t name_size)
{
    char letters[RANDOM_LETTERS + 1] = {};
    if (!pick_random_letters(letters))
        return false;
    int length = std::snprintf(candidate, MAX_NAME_SIZE, "%s%s", prefix, letters);
    if (length < 0 || static_cast<size_t>(length) >= name_size ||
        static_cast<size_t>(length) >= MAX_NAME_SIZE) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}


// renameat2, called directly: its flags are what every careful move here
// rests on, and the system call is there whatever the C library offers.
int rename_with_flags(int from_dir, const char* from_name, int to_dir, const char* to_name,
                      unsigned flags)
{
    return static_cast<int>(syscall(SYS_renameat2, from_dir, from_name, to_dir, to_name, flags));
}

constexpr unsigned FLAG_NOREPLACE = 1; // RENAME_NOREPLACE
constexpr unsigned FLAG_EXCHANGE = 2;  // RENAME_EXCHANGE

} // namespace

sigset_t hold_signals()
{
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    return before;
}

void release_signals(const sigset_t& before)
{
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

std::string temp_folder_path()
{
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0')
        dir = "/tmp";
    std::string path = dir;
    if (path.back() != '/')
        path += '/';
    return path;
}

int open_folder(const char* path, bool* readable)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    *readable = fd >= 0;
    // Allowed to enter and write but not to list: still a folder we can
    // name files in, but one we cannot open for its sync.
    if (fd < 0 && errno == EACCES)
        fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

void split_path(const char* path, std::string& folder, const char** name)
{
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        folder = ".";
        *name = path;
        return;
    }
    if (slash[1] == '\0') {
        folder = path;
        *name = ".";
        return;
    }
    folder.assign(path, slash == path ? 1 : static_cast<size_t>(slash - path));
    *name = slash + 1;
}

int create_unique_file(int dir_fd, const char* prefix, char* name, size_t name_size)
{
    // The name is built apart and copied out only once the file is ours, so
    // the caller's buffer never names a file that belongs to someone else.
    char candidate[MAX_NAME_SIZE];
    for (unsigned attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        if (!pick_name(prefix, candidate, name_size))
            return -1;
        int fd = openat(dir_fd, candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
        if (fd >= 0) {
            std::memcpy(name, candidate, std::strlen(candidate) + 1);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

int rename_no_replace(int from_dir, const char* from_name, int to_dir, const char* to_name)
{
    if (rename_with_flags(from_dir, from_name, to_dir, to_name, FLAG_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A second name never replaces anything either; the first one then goes.
    if (linkat(from_dir, from_name, to_dir, to_name, 0) != 0)
        return -1;
    unlinkat(from_dir, from_name, 0);
    return 0;
}

int rename_to_unique_name(int from_dir, const char* from_name, int to_dir, const char* prefix,
                          char* name, size_t name_size)
{
    char candidate[MAX_NAME_SIZE];
    for (unsigned attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        if (!pick_name(prefix, candidate, name_size))
            return -1;
        if (rename_no_replace(from_dir, from_name, to_dir, candidate) == 0) {
            std::memcpy(name, candidate, std::strlen(candidate) + 1);
            return 0;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

int rename_exchange(int dir_fd, const char* a, const char* b)
{
    return rename_with_flags(dir_fd, a, dir_fd, b, FLAG_EXCHANGE);
}

bool still_names_file(int dir_fd, const char* name, dev_t dev, ino_t ino)
{
    struct stat by_name;
    return fstatat(dir_fd, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(by_name.st_mode) && by_name.st_dev == dev && by_name.st_ino == ino;
}

bool copy_file_contents(int from_fd, int to_fd, unsigned char* buffer, size_t size)
{
    off_t offset = 0;
    for (;;) {
        ssize_t got = pread(from_fd, buffer, size, offset);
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

bool sync_folder(int dir_fd)
{
    return fsync(dir_fd) == 0;
}

bool may_set_owners()
{
    if (geteuid() == 0)
        return true;
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_TO_INDEX(CAP_CHOWN)].effective & CAP_TO_MASK(CAP_CHOWN)) != 0;
}
