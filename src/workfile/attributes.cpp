#include "workfile/attributes.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

// The largest list of attribute names, and the largest value, Linux allows.
constexpr size_t XATTR_BUFFER_SIZE = 65536;

// The mode of a new output: 0644 less the umask, and for group and others
// no more than the input allows them, so a private movie stays private.
static mode_t new_output_mode(int input_fd)
{
    mode_t mask = umask(0);
    umask(mask);
    mode_t mode = 0644 & ~mask;
    struct stat input;
    if (input_fd >= 0 && fstat(input_fd, &input) == 0)
        mode &= S_IRWXU | (input.st_mode & (S_IRWXG | S_IRWXO));
    return mode;
}

bool decide_kept_attributes(int folder_fd, const char* name, int input_fd, bool in_place,
                            kept_attributes& kept)
{
    kept = kept_attributes();
    struct stat existing;
    bool exists = folder_fd >= 0 && fstatat(folder_fd, name, &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
        errno = S_ISDIR(existing.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    struct stat input;
    bool input_known = fstat(input_fd, &input) == 0;
    bool same_as_input = exists && S_ISREG(existing.st_mode) && input_known &&
                         existing.st_dev == input.st_dev && existing.st_ino == input.st_ino;
    if ((in_place || same_as_input) && input_known) {
        // What was read is what is replaced, whatever the name leads to now.
        kept.replacing = true;
        kept.status = input;
        kept.source_fd = input_fd;
        return true;
    }
    if (exists && S_ISREG(existing.st_mode)) {
        kept.replacing = true;
        kept.status = existing;
        // Its ACL and attributes are read through a descriptor on the very
        // file whose owner and mode we took; when it cannot be opened (or
        // is no longer that file) they are not carried.
        int fd = openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat opened;
        if (fd >= 0 && fstat(fd, &opened) == 0 && opened.st_dev == existing.st_dev &&
            opened.st_ino == existing.st_ino) {
            kept.source_fd = fd;
            kept.close_source = true;
        } else if (fd >= 0) {
            close(fd);
        }
        return true;
    }
    // No file there, or a link: the link itself is replaced by a new file.
    kept.new_mode = new_output_mode(input_fd);
    return true;
}

// The attributes that travel with a movie: its ACL and the user's own.
// Never security.* (file capabilities would be a set-id bit by another
// name; labels are the system's) nor trusted.*.
static bool carried(const char* name)
{
    return std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, "system.posix_acl_access") == 0;
}

// Copies the carried attributes of from_fd onto to_fd; see apply_kept_attributes.
static bool copy_attributes(int from_fd, int to_fd)
{
    static char names[XATTR_BUFFER_SIZE];
    static char value[XATTR_BUFFER_SIZE];
    ssize_t length = flistxattr(from_fd, names, sizeof names);
    if (length <= 0)
        return true; // none, or a file system without them
    for (const char* name = names; name < names + length; name += std::strlen(name) + 1) {
        if (!carried(name))
            continue;
        ssize_t size = fgetxattr(from_fd, name, value, sizeof value);
        if (size < 0)
            continue;
        if (fsetxattr(to_fd, name, value, static_cast<size_t>(size), 0) != 0 &&
            (errno == ENOSPC || errno == EDQUOT || errno == EIO))
            return false;
    }
    return true;
}

bool apply_kept_attributes(int fd, const kept_attributes& kept)
{
    if (!kept.replacing) {
        fchmod(fd, kept.new_mode);
        return true;
    }
    const struct stat& existing = kept.status;
    if (fchown(fd, existing.st_uid, existing.st_gid) != 0 && fchown(fd, -1, existing.st_gid) != 0) {
        // The file stays ours, as any new file would.
    }
    // Set-id bits stay only where the new file has the same owner or group:
    // another user's setuid bit must not land on a file we own.
    mode_t mode = existing.st_mode & 07777;
    struct stat now;
    bool known = fstat(fd, &now) == 0;
    if (!known || now.st_uid != existing.st_uid)
        mode &= ~mode_t(S_ISUID);
    if (!known || now.st_gid != existing.st_gid)
        mode &= ~mode_t(S_ISGID);
    fchmod(fd, mode);
    // After the mode: an ACL sets the group bits itself.
    return kept.source_fd < 0 || copy_attributes(kept.source_fd, fd);
}

void release_kept_attributes(kept_attributes& kept)
{
    if (kept.close_source && kept.source_fd >= 0)
        close(kept.source_fd);
    kept.source_fd = -1;
    kept.close_source = false;
}
