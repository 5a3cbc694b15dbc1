// The final move: the finished work file takes the output's name in the
// folder pinned at the start, only if that name still leads to what was
// there at the start, keeping what the replaced file had.
#include "workfile/workfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

void pin_output_folder(output_target& target)
{
    std::string folder;
    split_path(target.path, folder, &target.name);
    target.folder_fd = open_folder(folder.c_str(), &target.folder_readable);
    if (target.folder_fd < 0)
        target.folder_error = errno;
}

bool pin_given_folder(output_target& target, int folder_fd, const char* name)
{
    target.name = name;
    target.folder_fd = fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
    target.folder_readable = target.folder_fd >= 0;
    if (target.folder_fd < 0)
        target.folder_error = errno;
    return target.folder_fd >= 0;
}

void release_output_target(output_target& target)
{
    release_kept_attributes(target.kept);
    if (target.folder_fd >= 0)
        close(target.folder_fd);
    target.folder_fd = -1;
}

void bound_new_output_mode(output_target& target, int input_fd, mode_t umask)
{
    mode_t mode = 0644 & ~umask;
    struct stat input;
    if (input_fd < 0)
        mode &= S_IRWXU;
    else if (fstat(input_fd, &input) == 0)
        mode &= S_IRWXU | (input.st_mode & (S_IRWXG | S_IRWXO));
    target.kept.new_mode = mode;
}

void bound_replaced_output(output_target& target, int input_fd, mode_t umask)
{
    if (!target.kept.replacing)
        return;
    struct stat input = {};
    if (input_fd < 0 || fstat(input_fd, &input) != 0) {
        // Standard input (or an input whose status cannot be had): the
        // runner's alone, as far as anyone can tell.
        input.st_uid = geteuid();
        input.st_gid = getegid();
        input.st_mode = S_IFREG | S_IRUSR | S_IWUSR;
        input_fd = -1;
    }
    if (readers_may_read_input(target.kept.status, target.kept.source_fd, input, input_fd))
        return;
    target.kept.replacing = false;
    bound_new_output_mode(target, input_fd, umask);
}

// Notes the size and times of the file to replace, as fstat of its
// descriptor gave them, which the move checks again before and after it
// swaps that file out.
static void note_clock(output_target& target, const struct stat& now)
{
    target.clock_known = true;
    target.size = now.st_size;
    target.mtime = now.st_mtim;
    target.ctime = now.st_ctim;
}

static bool same_time(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the file to replace still has the content it had when it was
// identified: its size and modification time, and before the swap its
// change time too (the swap itself changes that).
static bool clock_unchanged(const output_target& target, bool with_ctime)
{
    if (!target.clock_known)
        return true;
    struct stat now;
    if (fstat(target.kept.source_fd, &now) != 0)
        return false;
    return now.st_size == target.size && same_time(now.st_mtim, target.mtime) &&
           (!with_ctime || same_time(now.st_ctim, target.ctime));
}

bool identify_output(output_target& target, mode_t umask, const message_sink& sink)
{
    target.kept = kept_attributes();
    target.kept.new_mode = 0644 & ~umask;
    struct stat existing;
    if (target.folder_fd < 0 ||
        fstatat(target.folder_fd, target.name, &existing, AT_SYMLINK_NOFOLLOW) != 0)
        return true; // absent: the move must find nothing there either
    target.exists = true;
    target.dev = existing.st_dev;
    target.ino = existing.st_ino;
    if (S_ISLNK(existing.st_mode)) {
        // Followed only to refuse what no movie is: replacing a link to a
        // device would leave the device alone but is never what was asked
        // for either. The link itself is replaced, and gives nothing.
        struct stat followed;
        if (fstatat(target.folder_fd, target.name, &followed, 0) == 0 &&
            !S_ISREG(followed.st_mode)) {
            say(sink, TO_STANDARD_ERROR, "Not a regular file: %s\n", target.path);
            return false;
        }
        return true;
    }
    if (!S_ISREG(existing.st_mode)) {
        say(sink, TO_STANDARD_ERROR, "Not a regular file: %s\n", target.path);
        return false;
    }
    target.kept.replacing = true;
    target.kept.status = existing;
    // Its ACL and attributes are read through a descriptor on the very file
    // whose owner and mode we took, and the same descriptor watches its
    // content until the move; when it cannot be read, one that only
    // watches (and carries nothing) serves.
    int fd = openat(target.folder_fd, target.name,
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        fd = openat(target.folder_fd, target.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened;
    if (fd >= 0 && fstat(fd, &opened) == 0 && opened.st_dev == existing.st_dev &&
        opened.st_ino == existing.st_ino) {
        target.kept.source_fd = fd;
        target.kept.close_source = true;
        note_clock(target, opened);
    } else if (fd >= 0) {
        close(fd);
    }
    return true;
}

void identify_in_place(output_target& target, int input_fd)
{
    struct stat input;
    if (fstat(input_fd, &input) != 0)
        return;
    target.in_place = true;
    target.exists = true;
    target.dev = input.st_dev;
    target.ino = input.st_ino;
    target.kept = kept_attributes();
    target.kept.replacing = true;
    target.kept.status = input;
    target.kept.source_fd = input_fd;
    target.kept.keep_times = true;
    target.kept.keep_set_id = true;
    note_clock(target, input);
}

// Says why a move failed, as every move has said it; the output is as it was.
static bool fail_move(int error_number, const work_file& file, const output_target& target,
                      const message_sink& sink)
{
    say(sink, TO_STANDARD_ERROR, "Can't rename file name: %s\n%s\n%s\n",
        std::strerror(error_number), file.path.c_str(), target.path);
    return false;
}

// Says that a sync, or an attribute that needed room, failed: the result is
// not known to be on disk.
static bool fail_sync(int error_number, const output_target& target, const message_sink& sink)
{
    say(sink, TO_STANDARD_ERROR, "Write error: %s : %s\n", std::strerror(error_number),
        target.path);
    return false;
}

// Gives the result what the target keeps; says what could not be kept.
static bool keep_attributes(const work_file& file, const output_target& target,
                            const message_sink& sink)
{
    keep_result kept = apply_kept_attributes(file.fd, target.kept);
    const char* why = std::strerror(kept.error);
    switch (kept.failure) {
    case KEPT_ALL:
        return true;
    case KEEP_NO_ROOM:
        return fail_sync(kept.error, target, sink);
    case KEEP_OWNER:
        say(sink, TO_STANDARD_ERROR, "Can't keep the owner: %s : %s\n", why, target.path);
        return false;
    case KEEP_MODE:
        say(sink, TO_STANDARD_ERROR, "Can't keep the mode: %s : %s\n", why, target.path);
        return false;
    case KEEP_ATTRIBUTE:
        say(sink, TO_STANDARD_ERROR, "Can't keep the attribute %s: %s : %s\n",
            kept.attribute.c_str(), why, target.path);
        return false;
    case KEEP_TIMES:
        say(sink, TO_STANDARD_ERROR, "Can't keep the times: %s : %s\n", why, target.path);
        return false;
    }
    return false;
}

// Whether the work file's name still leads to our file (ours, as fstat
// found it); else says so and lets the name go without removing what is
// there now, which is not ours.
static bool still_ours(work_file& file, const struct stat& ours, const message_sink& sink)
{
    if (still_names_file(file.slot->dir_fd, file.slot->name, ours.st_dev, ours.st_ino))
        return true;
    say(sink, TO_STANDARD_ERROR, "Work file was replaced: %s\n", file.path.c_str());
    lock_inflight();
    release_slot(file.slot);
    unlock_inflight();
    file.slot = nullptr;
    return false;
}

// Lets the name beside the output go, with the lock held, when it no
// longer leads to our file: what stands there now is not ours to remove.
static bool fail_beside(work_file& file, const output_target& target, const message_sink& sink)
{
    release_slot(file.slot);
    file.slot = nullptr;
    return fail_move(EEXIST, file, target, sink);
}

// Whether the name in the target's folder leads, not followed, to the
// identified file.
static bool still_identified(const output_target& target, const char* name)
{
    struct stat now;
    return fstatat(target.folder_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           now.st_dev == target.dev && now.st_ino == target.ino;
}

// Points the slot at a name of ours in dir_fd; with the lock held.
static void name_slot(inflight_slot* slot, int dir_fd, const char* name)
{
    slot->state = SLOT_FREE;
    slot->dir_fd = dir_fd;
    size_t length = strnlen(name, sizeof slot->name - 1);
    std::memcpy(slot->name, name, length);
    slot->name[length] = '\0';
    own_slot(slot);
}

// Copies the work file into a new private file beside the output; the
// copy's slot replaces the work file's, which is removed. The table's lock
// is taken only to name and to drop files, so a stop during the copy
// removes both at once. Returns false after its message.
static bool copy_beside(work_file& file, output_target& target, unsigned char* buffer,
                        size_t buffer_size, const message_sink& sink)
{
    lock_inflight();
    halt_if_stopping();
    inflight_slot* copy_slot = claim_slot();
    int fd = -1;
    if (copy_slot == nullptr)
        errno = EMFILE;
    else
        fd = create_unique_file(target.folder_fd, "swf", copy_slot->name, sizeof copy_slot->name);
    int error_number = errno;
    if (fd >= 0) {
        copy_slot->dir_fd = target.folder_fd;
        own_slot(copy_slot);
    } else {
        release_slot(copy_slot);
    }
    unlock_inflight();
    if (fd < 0)
        return fail_move(error_number, file, target, sink);
    bool copied = copy_file_contents(file.fd, fd, buffer, buffer_size);
    error_number = errno;
    lock_inflight();
    if (!copied) {
        unlinkat(target.folder_fd, copy_slot->name, 0);
        release_slot(copy_slot);
    } else {
        // The work file in the temporary folder has served; the copy is the result.
        unlinkat(file.slot->dir_fd, file.slot->name, 0);
        release_slot(file.slot);
        file.slot = copy_slot;
    }
    unlock_inflight();
    if (!copied) {
        close(fd);
        return fail_move(error_number, file, target, sink);
    }
    close(file.fd);
    file.fd = fd;
    return true;
}

// Puts the work file beside the output under a name that nothing had,
// never replacing anything, so what it is given there is seen by no one
// who could not see the output. Returns false after its message.
static bool move_beside(work_file& file, output_target& target, const message_sink& sink)
{
    inflight_slot* slot = file.slot;
    if (slot->dir_fd == target.folder_fd)
        return true;
    char name[MAX_NAME_SIZE];
    lock_inflight();
    halt_if_stopping();
    bool moved = rename_to_unique_name(slot->dir_fd, slot->name, target.folder_fd, "swf", name,
                                       sizeof name) == 0;
    int error_number = errno;
    if (moved)
        name_slot(slot, target.folder_fd, name);
    unlock_inflight();
    return moved || fail_move(error_number, file, target, sink);
}

// Moves a result onto a name where nothing stood at the start, never
// replacing what has appeared there since. With the lock held.
static bool move_new(work_file& file, const struct stat& ours, output_target& target,
                     const message_sink& sink)
{
    inflight_slot* slot = file.slot;
    halt_if_stopping();
    // A name beside the output is in a folder others may write to: it is
    // trusted with the move only while it is still our file.
    if (!still_names_file(slot->dir_fd, slot->name, ours.st_dev, ours.st_ino))
        return fail_beside(file, target, sink);
    if (rename_no_replace(slot->dir_fd, slot->name, target.folder_fd, target.name) != 0) {
        if (errno == EEXIST) {
            say(sink, TO_STANDARD_ERROR, "File is exist: %s\n", target.path);
            return false;
        }
        return fail_move(errno, file, target, sink);
    }
    release_slot(slot);
    file.slot = nullptr;
    // Swapped between the check and the rename: what now stands at the
    // output is theirs, and the move has failed.
    if (!still_names_file(target.folder_fd, target.name, ours.st_dev, ours.st_ino))
        return fail_move(EEXIST, file, target, sink);
    return true;
}

// Swaps the result, at a private name beside the output, with the file at
// the output's name, and keeps the swap only if what came out is the
// identified file. With the lock held.
static bool swap_into_place(work_file& file, const struct stat& ours, output_target& target,
                            const message_sink& sink)
{
    inflight_slot* slot = file.slot;
    halt_if_stopping();
    if (!still_names_file(target.folder_fd, slot->name, ours.st_dev, ours.st_ino))
        return fail_beside(file, target, sink);
    // Saved over since it was read: the newer content stays.
    if (!clock_unchanged(target, true)) {
        say(sink, TO_STANDARD_ERROR, "File changed during the run: %s\n", target.path);
        return false;
    }
    if (rename_exchange(target.folder_fd, slot->name, target.name) != 0) {
        if (errno == ENOENT) {
            say(sink, TO_STANDARD_ERROR, "File changed during the run: %s\n", target.path);
            return false;
        }
        if (errno != EINVAL && errno != ENOSYS && errno != EPERM)
            return fail_move(errno, file, target, sink);
        // No swap on this filesystem: the check comes just before a plain rename.
        if (!still_identified(target, target.name)) {
            say(sink, TO_STANDARD_ERROR, "File changed during the run: %s\n", target.path);
            return false;
        }
        if (renameat(target.folder_fd, slot->name, target.folder_fd, target.name) != 0)
            return fail_move(errno, file, target, sink);
        release_slot(slot);
        file.slot = nullptr;
        return true;
    }
    // Our private name now holds what stood at the output: never ours to remove
    // unless it is the file the run set out to replace.
    slot->state = SLOT_SWAPPED;
    // Both sides must be what they should: the identified file out, with
    // the content it had, our result in (a name beside the output can be
    // swapped before the swap, and a save can land between the last check
    // and the swap).
    if (still_identified(target, slot->name) && clock_unchanged(target, false) &&
        still_names_file(target.folder_fd, target.name, ours.st_dev, ours.st_ino)) {
        unlinkat(target.folder_fd, slot->name, 0);
        release_slot(slot);
        file.slot = nullptr;
        return true;
    }
    if (rename_exchange(target.folder_fd, slot->name, target.name) == 0) {
        own_slot(slot);
        say(sink, TO_STANDARD_ERROR, "File changed during the run: %s\n", target.path);
        return false;
    }
    // Both are left as they are: the result at the output's name, the file
    // found there at the private name.
    int error_number = errno;
    say(sink, TO_STANDARD_ERROR,
        "File changed during the run: %s\nCan't put it back: %s : it is now %s in the same folder\n",
        target.path, std::strerror(error_number), slot->name);
    release_slot(slot);
    file.slot = nullptr;
    return false;
}

// Whether the folder is on the filesystem dev, so that a rename can take a
// file there from that filesystem.
static bool on_filesystem(int folder_fd, dev_t dev)
{
    struct stat folder;
    return fstat(folder_fd, &folder) == 0 && folder.st_dev == dev;
}

bool move_into_place(work_file& file, output_target& target,
                     unsigned char* buffer, size_t buffer_size, bool sync_folder_now,
                     int* folder_to_sync, struct stat* ours, const message_sink& sink)
{
    *folder_to_sync = -1;
    if (target.folder_fd < 0)
        return fail_move(target.folder_error, file, target, sink);
    if (fstat(file.fd, ours) != 0)
        return fail_move(errno, file, target, sink);
    // A result that replaces a file takes that file's owner and mode only
    // beside it, where no one sees it who could not see the file; across
    // filesystems every result is first copied there. The work file's name
    // is trusted with a move only right before it.
    bool across = !on_filesystem(target.folder_fd, ours->st_dev);
    bool beside = across || target.exists;
    if (beside) {
        if (!still_ours(file, *ours, sink))
            return false;
        if (across ? !copy_beside(file, target, buffer, buffer_size, sink)
                   : !move_beside(file, target, sink))
            return false;
        if (across && fstat(file.fd, ours) != 0)
            return fail_move(errno, file, target, sink);
    }
    if (!keep_attributes(file, target, sink))
        return false;
    // On disk before the move, so a crash right after it cannot leave an
    // empty file where the user's movie was, or a new name with nothing in it.
    if (fsync(file.fd) != 0)
        return fail_sync(errno, target, sink);
    if (!beside && !still_ours(file, *ours, sink))
        return false;
    lock_inflight();
    bool moved = target.exists ? swap_into_place(file, *ours, target, sink)
                               : move_new(file, *ours, target, sink);
    unlock_inflight();
    if (!moved)
        return false;
    // The rename itself is an entry of the folder: without this a crash can
    // still bring back the old file. A folder we may not read cannot be
    // opened for this, and one whose file system cannot sync it says so.
    if (!target.folder_readable)
        return true;
    if (!sync_folder_now) {
        // The folder's own descriptor goes to the caller: a duplicate could
        // fail (no descriptor left), and the file would never be synced.
        *folder_to_sync = target.folder_fd;
        target.folder_fd = -1;
        return true;
    }
    if (!sync_folder(target.folder_fd) && errno != EINVAL)
        return fail_sync(errno, target, sink);
    return true;
}
