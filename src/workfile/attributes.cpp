#include "workfile/attributes.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>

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
    ssize_t length = flistxattr(from_fd, nullptr, 0);
    if (length <= 0)
        return true; // none, or a file system without them
    std::string names(static_cast<size_t>(length), '\0');
    length = flistxattr(from_fd, &names[0], names.size());
    if (length <= 0)
        return true;
    std::string value;
    for (const char* name = names.data(); name < names.data() + length;
         name += std::strlen(name) + 1) {
        if (!carried(name))
            continue;
        ssize_t size = fgetxattr(from_fd, name, nullptr, 0);
        if (size < 0)
            continue;
        value.resize(static_cast<size_t>(size));
        size = fgetxattr(from_fd, name, &value[0], value.size());
        if (size < 0)
            continue;
        if (fsetxattr(to_fd, name, value.data(), static_cast<size_t>(size), 0) != 0 &&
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
    if (kept.source_fd >= 0 && !copy_attributes(kept.source_fd, fd))
        return false;
    if (kept.keep_times) {
        // As gzip does: the archive's dates are part of its record.
        struct timespec times[2] = {existing.st_atim, existing.st_mtim};
        futimens(fd, times);
    }
    return true;
}

void release_kept_attributes(kept_attributes& kept)
{
    if (kept.close_source && kept.source_fd >= 0)
        close(kept.source_fd);
    kept.source_fd = -1;
    kept.close_source = false;
}
