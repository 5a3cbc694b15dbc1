#include "workfile/workfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

void read_umask(work_place& place)
{
    place.umask = umask(0);
    umask(place.umask);
    place.may_set_owners = may_set_owners();
}

// Why another user could swap names in the folder open as fd, or null when
// no one could: a folder that others, or a group, may write to needs the
// sticky bit, which keeps each name to its owner, and a folder's owner may
// always rename what is in it. The facts come from the descriptor, so they
// are those of the folder the work file goes into.
static const char* unsafe_folder_reason(int fd)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return nullptr; // creating the file will fail and say why
    bool sticky = (status.st_mode & S_ISVTX) != 0;
    if ((status.st_mode & S_IWOTH) != 0 && !sticky)
        return "writable by others and without the sticky bit";
    if ((status.st_mode & S_IWGRP) != 0 && !sticky)
        return "writable by its group and without the sticky bit";
    if (status.st_uid != geteuid() && status.st_uid != 0)
        return "owned by another user";
    return nullptr;
}

// Opens the temporary folder for the rest of the run, once; a failure is
// kept and said again for every file.
static void pin_temp_folder(work_place& place)
{
    std::lock_guard<std::mutex> hold(place.lock);
    if (place.temp_tried)
        return;
    place.temp_tried = true;
    place.temp_path = temp_folder_path();
    bool readable;
    int fd = open_folder(place.temp_path.c_str(), &readable);
    if (fd < 0) {
        place.temp_failure = std::string("Can't create temp file: ") + std::strerror(errno) + "\n";
        return;
    }
    if (const char* why = unsafe_folder_reason(fd)) {
        place.temp_failure = "Unsafe temp folder: " + place.temp_path + " : " + why + "\n";
        close(fd);
        return;
    }
    place.temp_fd = fd;
}

// Opens the converters' writing stream on a duplicate of the work file's
// descriptor, which shares its offset. Returns false after saying why on
// the sink.
static bool open_work_stream(work_file& file, char* buffer, size_t buffer_size,
                             const message_sink& sink)
{
    int stream_fd = fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
    file.stream = stream_fd < 0 ? nullptr : fdopen(stream_fd, "wb+");
    if (file.stream == nullptr) {
        say(sink, TO_STANDARD_ERROR, "Error: %s : %s\n", std::strerror(errno), file.path.c_str());
        if (stream_fd >= 0)
            close(stream_fd);
        return false;
    }
    // The converters' 4096-byte reads and writes then cost one system call
    // per buffer; a failure leaves the default buffer, which works, only slower.
    std::setvbuf(file.stream, buffer, _IOFBF, buffer_size);
    return true;
}

bool temp_folder_ready(work_place& place, std::string& why)
{
    pin_temp_folder(place);
    if (place.temp_fd >= 0)
        return true;
    why = place.temp_failure;
    return false;
}

bool create_work_file(work_place& place, work_file& file, char* buffer, size_t buffer_size,
                      const message_sink& sink)
{
    pin_temp_folder(place);
    if (place.temp_fd < 0) {
        say(sink, TO_STANDARD_ERROR, "%s", place.temp_failure.c_str());
        return false;
    }
    lock_inflight();
    inflight_slot* slot = claim_slot();
    int fd = -1;
    if (slot == nullptr) {
        errno = EMFILE;
    } else {
        fd = create_unique_file(place.temp_fd, "swf", slot->name, sizeof slot->name);
        if (fd >= 0) {
            slot->dir_fd = place.temp_fd;
            own_slot(slot);
        }
    }
    int error_number = errno;
    if (fd < 0)
        release_slot(slot);
    unlock_inflight();
    if (fd < 0) {
        say(sink, TO_STANDARD_ERROR, "Can't create temp file: %s\n", std::strerror(error_number));
        return false;
    }
    file.slot = slot;
    file.fd = fd;
    file.path = place.temp_path + slot->name;
    if (!open_work_stream(file, buffer, buffer_size, sink)) {
        discard_work_file(file);
        return false;
    }
    return true;
}

bool reuse_work_file(work_place& place, work_file& file, char* buffer, size_t buffer_size,
                     const message_sink& sink)
{
    if (file.fd < 0)
        return create_work_file(place, file, buffer, buffer_size, sink);
    close_work_stream(file);
    if (ftruncate(file.fd, 0) != 0 || lseek(file.fd, 0, SEEK_SET) != 0) {
        say(sink, TO_STANDARD_ERROR, "Write error: %s : %s\n", std::strerror(errno),
            file.path.c_str());
        return false;
    }
    return open_work_stream(file, buffer, buffer_size, sink);
}

void empty_work_file(work_file& file)
{
    close_work_stream(file);
    // Best effort: a file that keeps its bytes goes at the end of the run.
    if (file.fd >= 0 && ftruncate(file.fd, 0) != 0)
        return;
}

void close_work_stream(work_file& file)
{
    if (file.stream != nullptr) {
        std::FILE* stream = file.stream;
        file.stream = nullptr;
        std::fclose(stream);
    }
}

void discard_work_file(work_file& file)
{
    close_work_stream(file);
    discard_slot(file.slot);
    file.slot = nullptr;
    if (file.fd >= 0)
        close(file.fd);
    file.fd = -1;
    file.path.clear();
}
