#include "workfile/workfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::FILE* g_work_stream = nullptr;
char g_work_path[WORK_PATH_SIZE] = "";
char g_second_work_path[WORK_PATH_SIZE] = "";

void use_large_buffer(std::FILE* stream)
{
    // A failure leaves the default buffer, which works, only slower.
    std::setvbuf(stream, nullptr, _IOFBF, 128 * 1024);
}

int create_work_file(char* path_buffer)
{
    char dir[WORK_PATH_SIZE];
    std::memset(path_buffer, 0, WORK_PATH_SIZE);
    std::memset(dir, 0, sizeof dir);
    if (get_temp_path(MAX_PATH_LENGTH, dir) == 0) {
        std::fprintf(stderr, "Can't get temp path: %s\n", std::strerror(get_last_error()));
        std::exit(1);
    }
    // The file exists from the moment it is created; the signal handler must
    // find its name by then.
    hold_cleanup_signals();
    unsigned created = get_temp_file_name(dir, "swf", 0, path_buffer);
    release_cleanup_signals();
    if (created == 0) {
        std::fprintf(stderr, "Can't create temp file: %s\n", std::strerror(get_last_error()));
        std::exit(1);
    }
    return open(path_buffer, O_RDWR | O_CREAT | O_TRUNC, 0644);
}

static void close_work_stream()
{
    if (g_work_stream != nullptr) {
        std::FILE* stream = g_work_stream;
        g_work_stream = nullptr;
        std::fclose(stream);
    }
}

static void delete_work_files()
{
    unlink(g_work_path);
    unlink(g_second_work_path);
}

void discard_work_file(const char* message, std::FILE* stream)
{
    std::FILE* work_stream = g_work_stream;
    close_work_stream();
    if (stream != nullptr && stream != work_stream)
        std::fclose(stream);
    delete_work_files();
    if (message != nullptr)
        std::fputs(message, stderr);
}

void remove_work_file_at_exit()
{
    close_work_stream();
    delete_work_files();
}

// When the move is about to replace an existing file, the work file takes
// that file's permission bits (a private movie stays private) and is put on
// disk first, so a crash right after the rename cannot leave an empty file
// where the user's movie was. Failures here change nothing that matters to
// the move and are passed over.
static void prepare_to_replace(const char* from, const char* to)
{
    struct stat existing;
    if (stat(to, &existing) != 0)
        return;
    int fd = open(from, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // Set-id bits stay only where the new file has the same owner or group:
    // another user's setuid bit must not land on a file we own.
    mode_t mode = existing.st_mode & 07777;
    struct stat work;
    bool known = fstat(fd, &work) == 0;
    if (!known || work.st_uid != existing.st_uid)
        mode &= ~mode_t(S_ISUID);
    if (!known || work.st_gid != existing.st_gid)
        mode &= ~mode_t(S_ISGID);
    fchmod(fd, mode);
    fsync(fd);
    close(fd);
}

bool replace_file(char* from, const char* to)
{
    prepare_to_replace(from, to);
    hold_cleanup_signals();
    if (!move_file_ex(from, to, MOVEFILE_REPLACE_EXISTING)) {
        release_cleanup_signals();
        std::fprintf(stderr, "Can't rename file name: %s\n%s\n%s\n",
                     std::strerror(get_last_error()), from, to);
        std::exit(1);
    }
    // Another run may take the freed name at any moment: forget it before
    // any handler could delete it.
    from[0] = '\0';
    release_cleanup_signals();
    return true;
}
