#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

// The error number of the latest failed platform call; written only here.
int g_last_error = 0;

constexpr unsigned NAME_ATTEMPTS = 100;
constexpr unsigned RANDOM_LETTERS = 8;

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

unsigned get_temp_file_name(const char* dir, const char* prefix, unsigned unique, char* path_buffer)
{
    if (unique != 0)
        return fail_with(EINVAL);
    size_t dir_length = std::strlen(dir);
    const char* separator = (dir_length > 0 && dir[dir_length - 1] != '/') ? "/" : "";
    // The name is built apart and copied out only once the file is ours, so
    // the caller's buffer never names a file that belongs to someone else.
    char candidate[MAX_PATH_LENGTH];
    for (unsigned attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        char letters[RANDOM_LETTERS + 1] = {};
        if (!pick_random_letters(letters))
            return 0;
        int length =
            std::snprintf(candidate, sizeof candidate, "%s%s%s%s", dir, separator, prefix, letters);
        if (length < 0 || static_cast<size_t>(length) >= sizeof candidate)
            return fail_with(ENAMETOOLONG);
        int fd = open(candidate, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
            std::memcpy(path_buffer, candidate, static_cast<size_t>(length) + 1);
            return 1;
        }
        if (errno != EEXIST)
            return fail_with(errno);
    }
    return fail_with(EEXIST);
}

bool move_file_ex(const char* from, const char* to, unsigned flags)
{
    // Moving without replacing is never asked for; refuse it rather than
    // replace a file the caller meant to keep.
    if ((flags & MOVEFILE_REPLACE_EXISTING) == 0)
        return fail_with(EINVAL);
    if (std::rename(from, to) != 0)
        return fail_with(errno);
    return true;
}

int get_last_error()
{
    return g_last_error;
}
