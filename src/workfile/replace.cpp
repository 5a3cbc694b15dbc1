// The final move: the finished work file takes the output's name in the
// folder pinned at the start, keeping what the replaced file had.
#include "workfile/attributes.h"
#include "workfile/workfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int g_output_folder_fd = -1;
const char* g_output_name = "";
char g_copy_name[WORK_PATH_SIZE] = "";

// Whether the output's folder could be read, and so synced; and why it could
// not be opened at all, when it could not. Written by pin_output_folder.
static bool g_output_folder_readable = false;
static int g_output_folder_error = 0;

void pin_output_folder(const char* out_path)
{
    char folder[WORK_PATH_SIZE * 16];
    if (!split_path(out_path, folder, sizeof folder, &g_output_name)) {
        g_output_folder_error = get_last_error();
        return;
    }
    g_output_folder_fd = open_folder(folder, &g_output_folder_readable);
    if (g_output_folder_fd < 0)
        g_output_folder_error = get_last_error();
}

void refuse_special_output(const char* out_path)
{
    struct stat status;
    // Followed through links: replacing a link to a device would leave the
    // device alone but is never what was asked for either.
    if (g_output_folder_fd < 0 || fstatat(g_output_folder_fd, g_output_name, &status, 0) != 0)
        return;
    if (!S_ISREG(status.st_mode)) {
        std::fprintf(stderr, "Not a regular file: %s\n", out_path);
        std::exit(1);
    }
}

// Ends the run when the name from no longer leads to the file open as
// from_fd: someone has moved ours away and put something else there. That
// name is not ours to move or delete any more.
static void check_still_ours(char* from, int from_fd)
{
    if (still_names(g_temp_folder_fd, from + g_temp_folder_length, from_fd))
        return;
    std::fprintf(stderr, "Work file was replaced: %s\n", from);
    from[0] = '\0';
    std::exit(1);
}

// Ends the run over a failed move, leaving the output as it was.
[[noreturn]] static void fail_move(int error_number, const char* from, const char* to)
{
    std::fprintf(stderr, "Can't rename file name: %s\n%s\n%s\n", std::strerror(error_number), from,
                 to);
    std::exit(1);
}

// Ends the run over a sync that failed: the result is not known to be on disk.
[[noreturn]] static void fail_sync(int error_number, const char* to)
{
    std::fprintf(stderr, "Write error: %s : %s\n", std::strerror(error_number), to);
    std::exit(1);
}

// Forgets the copy's name with signals held: after a rename it is not ours,
// after a swap it never was.
static void forget_copy_name()
{
    sigset_t before = hold_signals();
    g_copy_name[0] = '\0';
    release_signals(before);
}

// The move across filesystems: copies the work file into a new file beside
// the output, gives it what kept says, puts it on disk and renames it over
// the output; then deletes the work file. A copy whose name no longer leads
// to it, just before or right after that rename, was swapped by someone who
// may write in that folder: the move fails (EEXIST) and what they put there
// is left to them.
static void copy_over(char* from, int from_fd, const char* to, const kept_attributes& kept)
{
    int fd = get_temp_file_name(g_output_folder_fd, "", "swf", 0, g_copy_name);
    if (fd < 0)
        fail_move(get_last_error(), from, to);
    bool copied = copy_file_contents(from_fd, fd);
    int error_number = get_last_error();
    if (copied && !apply_kept_attributes(fd, kept)) {
        copied = false;
        error_number = errno;
    }
    if (!copied) {
        unlinkat(g_output_folder_fd, g_copy_name, 0);
        forget_copy_name();
        fail_move(error_number, from, to);
    }
    if (fsync(fd) != 0) {
        int error_number = errno;
        unlinkat(g_output_folder_fd, g_copy_name, 0);
        forget_copy_name();
        fail_sync(error_number, to);
    }
    if (!still_names(g_output_folder_fd, g_copy_name, fd)) {
        forget_copy_name();
        fail_move(EEXIST, from, to);
    }
    char copy_path[WORK_PATH_SIZE];
    std::memcpy(copy_path, g_copy_name, sizeof copy_path);
    if (!move_file_ex(g_output_folder_fd, copy_path, g_output_folder_fd, g_output_name,
                      MOVEFILE_REPLACE_EXISTING, g_copy_name)) {
        int error_number = get_last_error();
        unlinkat(g_output_folder_fd, copy_path, 0);
        forget_copy_name();
        fail_move(error_number, from, to);
    }
    // The name can still be swapped between the check and the rename; then
    // what now stands at the output is theirs, and the move has failed. Our
    // work file is all that is left of the result.
    if (!still_names(g_output_folder_fd, g_output_name, fd))
        fail_move(EEXIST, from, to);
    close(fd);
    sigset_t before = hold_signals();
    unlinkat(g_temp_folder_fd, from + g_temp_folder_length, 0);
    from[0] = '\0';
    release_signals(before);
}

bool replace_file(char* from, int from_fd, const char* to, int input_fd, bool in_place)
{
    if (g_output_folder_fd < 0)
        fail_move(g_output_folder_error, from, to);
    kept_attributes kept;
    if (!decide_kept_attributes(g_output_folder_fd, g_output_name, input_fd, in_place, kept)) {
        std::fprintf(stderr, "Not a regular file: %s\n", to);
        std::exit(1);
    }
    if (!apply_kept_attributes(from_fd, kept))
        fail_sync(errno, to);
    // On disk before the rename, so a crash right after it cannot leave an
    // empty file where the user's movie was.
    if (kept.replacing && fsync(from_fd) != 0)
        fail_sync(errno, to);
    // Last, right before the rename: the name is ours to move only if it
    // still leads to our file now.
    check_still_ours(from, from_fd);
    if (!move_file_ex(g_temp_folder_fd, from + g_temp_folder_length, g_output_folder_fd,
                      g_output_name, MOVEFILE_REPLACE_EXISTING, from)) {
        if (get_last_error() != EXDEV)
            fail_move(get_last_error(), from, to);
        copy_over(from, from_fd, to, kept);
    }
    release_kept_attributes(kept);
    // The rename itself is an entry of the folder: without this a crash can
    // still bring back the old file. A folder we may not read cannot be
    // opened for this, and one whose file system cannot sync it says so.
    if (kept.replacing && g_output_folder_readable && !sync_folder(g_output_folder_fd) &&
        get_last_error() != EINVAL)
        fail_sync(get_last_error(), to);
    return true;
}
