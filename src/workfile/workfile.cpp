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
int g_temp_folder_fd = -1;
size_t g_temp_folder_length = 0;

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

// Ends the run before anything is created when another user could swap
// names in the folder open as fd: a folder that others, or a group, may
// write to needs the sticky bit, which keeps each name to its owner, and a
// folder's owner may always rename what is in it. The facts come from the
// descriptor, so they are those of the folder the work file goes into.
static void refuse_unsafe_folder(int fd, const char* dir)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return; // creating the file will fail and say why
    bool sticky = (status.st_mode & S_ISVTX) != 0;
    const char* why = nullptr;
    if ((status.st_mode & S_IWOTH) != 0 && !sticky)
        why = "writable by others and without the sticky bit";
    else if ((status.st_mode & S_IWGRP) != 0 && !sticky)
        why = "writable by its group and without the sticky bit";
    else if (status.st_uid != geteuid() && status.st_uid != 0)
        why = "owned by another user";
    if (why != nullptr) {
        std::fprintf(stderr, "Unsafe temp folder: %s : %s\n", dir, why);
        std::exit(1);
    }
}

// Opens the temporary folder for the rest of the run, once.
static void pin_temp_folder(char* dir)
{
    if (g_temp_folder_fd >= 0)
        return;
    if (get_temp_path(MAX_PATH_LENGTH, dir) == 0) {
        std::fprintf(stderr, "Can't get temp path: %s\n", std::strerror(get_last_error()));
        std::exit(1);
    }
    bool readable;
    int fd = open_folder(dir, &readable);
    if (fd < 0) {
        std::fprintf(stderr, "Can't create temp file: %s\n", std::strerror(get_last_error()));
        std::exit(1);
    }
    refuse_unsafe_folder(fd, dir);
    g_temp_folder_length = std::strlen(dir);
    g_temp_folder_fd = fd;
}

int create_work_file(char* path_buffer)
{
    // The folder's path as found at the first call, kept for the messages
    // and names of the second work file.
    static char dir[WORK_PATH_SIZE];
    std::memset(path_buffer, 0, WORK_PATH_SIZE);
    pin_temp_folder(dir);
    int fd = get_temp_file_name(g_temp_folder_fd, dir, "swf", 0, path_buffer);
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
