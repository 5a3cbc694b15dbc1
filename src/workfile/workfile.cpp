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

// Size of each stream buffer.
constexpr size_t STREAM_BUFFER_SIZE = 128 * 1024;

void use_large_buffer(std::FILE* stream, stream_role role)
{
    // glibc takes the size only together with a buffer of ours.
    static char reading[STREAM_BUFFER_SIZE];
    static char writing[STREAM_BUFFER_SIZE];
    // A failure leaves the default buffer, which works, only slower.
    std::setvbuf(stream, role == STREAM_READING ? reading : writing, _IOFBF, STREAM_BUFFER_SIZE);
}

// Ends the run before anything is created when others could swap names in
// dir: a folder that anyone may write to needs the sticky bit, which keeps
// each name to its owner.
static void refuse_unsafe_folder(const char* dir)
{
    struct stat status;
    if (stat(dir, &status) != 0)
        return; // creating the file will fail and say why
    if ((status.st_mode & S_IWOTH) != 0 && (status.st_mode & S_ISVTX) == 0) {
        std::fprintf(stderr,
                     "Unsafe temp folder: %s : writable by others and without the sticky bit\n",
                     dir);
        std::exit(1);
    }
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
    refuse_unsafe_folder(dir);
    int fd = get_temp_file_name(dir, "swf", 0, path_buffer);
    if (fd < 0) {
        std::fprintf(stderr, "Can't create temp file: %s\n", std::strerror(get_last_error()));
        std::exit(1);
    }
    return fd;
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

// Ends the run when the name from no longer leads to the file open as
// from_fd: someone has moved ours away and put something else there. That
// name is not ours to move or delete any more.
static void check_still_ours(char* from, int from_fd)
{
    if (still_names(from, from_fd))
        return;
    std::fprintf(stderr, "Work file was replaced: %s\n", from);
    from[0] = '\0';
    std::exit(1);
}

// The mode of a new output: 0644 less the umask, and for group and others
// no more than the input allows them, so a private movie stays private.
static mode_t new_output_mode(const char* in_path)
{
    mode_t mask = umask(0);
    umask(mask);
    mode_t mode = 0644 & ~mask;
    struct stat input;
    if (in_path != nullptr && stat(in_path, &input) == 0)
        mode &= S_IRWXU | (input.st_mode & (S_IRWXG | S_IRWXO));
    return mode;
}

// Makes the work file the owner's again, as the file it replaces was: its
// owner and group where we may (root), else at least the group where we
// belong to it; neither is needed for the run to go on. Then its mode.
static void take_over_attributes(int fd, const struct stat& existing)
{
    if (fchown(fd, existing.st_uid, existing.st_gid) != 0 && fchown(fd, -1, existing.st_gid) != 0) {
        // The work file stays ours, as any new file would.
    }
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
}

bool replace_file(char* from, int from_fd, const char* to, const char* in_path)
{
    check_still_ours(from, from_fd);
    struct stat existing;
    bool replacing = stat(to, &existing) == 0;
    if (replacing) {
        take_over_attributes(from_fd, existing);
        // On disk before the rename, so a crash right after it cannot leave
        // an empty file where the user's movie was.
        fsync(from_fd);
    } else {
        fchmod(from_fd, new_output_mode(in_path));
    }
    if (!move_file_ex(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED, from_fd)) {
        std::fprintf(stderr, "Can't rename file name: %s\n%s\n%s\n",
                     std::strerror(get_last_error()), from, to);
        std::exit(1);
    }
    // The rename itself is an entry of the folder: without this a crash can
    // still bring back the old file.
    if (replacing)
        sync_folder_of(to);
    return true;
}
