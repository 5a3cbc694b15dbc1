#include "workfile/attributes.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <sys/xattr.h>
#include <unistd.h>

// The attributes that travel with a movie: its ACL and the user's own.
// Never security.* (file capabilities would be a set-id bit by another
// name; labels are the system's) nor trusted.*.
static bool carried(const char* name)
{
    return std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, "system.posix_acl_access") == 0;
}

// Whether a failed fsetxattr only says the file system keeps no such thing.
static bool unsupported(int error_number)
{
    return error_number == ENOTSUP || error_number == EOPNOTSUPP;
}

// Copies the carried attributes of from_fd onto to_fd; see apply_kept_attributes.
static keep_result copy_attributes(int from_fd, int to_fd, bool strict)
{
    keep_result result;
    ssize_t length = flistxattr(from_fd, nullptr, 0);
    if (length <= 0)
        return result; // none, or a file system without them
    std::string names(static_cast<size_t>(length), '\0');
    length = flistxattr(from_fd, &names[0], names.size());
    if (length <= 0)
        return result;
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
        if (fsetxattr(to_fd, name, value.data(), static_cast<size_t>(size), 0) == 0)
            continue;
        int error_number = errno;
        if (error_number == ENOSPC || error_number == EDQUOT || error_number == EIO) {
            result.failure = KEEP_NO_ROOM;
        } else if (strict && !unsupported(error_number)) {
            result.failure = KEEP_ATTRIBUTE;
            result.attribute = name;
        } else {
            continue;
        }
        result.error = error_number;
        return result;
    }
    return result;
}

static keep_result failed(keep_failure failure, int error_number)
{
    keep_result result;
    result.failure = failure;
    result.error = error_number;
    return result;
}

// Gives a mirrored output its input's times.
static keep_result keep_input_times(int fd, const kept_attributes& kept)
{
    if (kept.input_times && futimens(fd, kept.times) != 0)
        return failed(KEEP_TIMES, errno);
    return keep_result();
}

keep_result apply_kept_attributes(int fd, const kept_attributes& kept)
{
    if (!kept.replacing) {
        if (fchmod(fd, kept.new_mode) != 0)
            return failed(KEEP_MODE, errno);
        return keep_input_times(fd, kept);
    }
    const struct stat& existing = kept.status;
    if (fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        if (kept.strict)
            return failed(KEEP_OWNER, errno);
        // The file stays ours, as any new file would; the group where we may.
        if (fchown(fd, -1, existing.st_gid) != 0) {
        }
    }
    // Set-id bits stay only in place, and only where the new file has the
    // same owner or group: another user's setuid bit must not land on a
    // file we own.
    mode_t mode = existing.st_mode & 07777;
    struct stat now;
    bool known = fstat(fd, &now) == 0;
    if (!kept.keep_set_id || !known || now.st_uid != existing.st_uid)
        mode &= ~mode_t(S_ISUID);
    if (!kept.keep_set_id || !known || now.st_gid != existing.st_gid)
        mode &= ~mode_t(S_ISGID);
    if (fchmod(fd, mode) != 0)
        return failed(KEEP_MODE, errno);
    // After the mode: an ACL sets the group bits itself.
    if (kept.source_fd >= 0) {
        keep_result copied = copy_attributes(kept.source_fd, fd, kept.strict);
        if (copied.failure != KEPT_ALL)
            return copied;
    }
    if (kept.keep_times) {
        // As gzip does: the archive's dates are part of its record.
        struct timespec times[2] = {existing.st_atim, existing.st_mtim};
        futimens(fd, times);
    }
    return keep_result();
}

namespace {

// What a file's access ACL adds to its mode: the users and groups it names
// that may read (their entries, and the mask, allow it), and whether its
// owning group's own entry may. Without an ACL the mode says it all.
struct acl_readers {
    bool present = false;
    bool group_entry_reads = false;
    std::vector<std::pair<uint16_t, uint32_t>> named; // (tag, id) of each named reader
};

// The ACL as the kernel keeps it in system.posix_acl_access: a 4-byte
// version, then entries of a 2-byte tag, 2-byte permissions and a 4-byte
// id, little-endian.
constexpr uint16_t ACL_TAG_USER = 0x02;
constexpr uint16_t ACL_TAG_GROUP_OBJ = 0x04;
constexpr uint16_t ACL_TAG_GROUP = 0x08;
constexpr uint16_t ACL_TAG_MASK = 0x10;
constexpr uint16_t ACL_READ = 0x04;
constexpr size_t ACL_HEADER_SIZE = 4;
constexpr size_t ACL_ENTRY_SIZE = 8;

// Reads the ACL of the file open as fd (-1: a pipe, which has none).
// Returns false when it cannot be told (a descriptor that may only look,
// O_PATH), which counts as an ACL whose readers are unknown.
bool read_acl(int fd, acl_readers& readers)
{
    if (fd < 0)
        return true;
    std::vector<unsigned char> value(ACL_HEADER_SIZE + 32 * ACL_ENTRY_SIZE);
    ssize_t size = fgetxattr(fd, "system.posix_acl_access", value.data(), value.size());
    if (size < 0 && errno == ERANGE) {
        size = fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
        if (size > 0) {
            value.resize(static_cast<size_t>(size));
            size = fgetxattr(fd, "system.posix_acl_access", value.data(), value.size());
        }
    }
    if (size < 0)
        return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
    if (size < static_cast<ssize_t>(ACL_HEADER_SIZE))
        return false;
    readers.present = true;
    bool mask_reads = true;
    for (size_t at = ACL_HEADER_SIZE; at + ACL_ENTRY_SIZE <= static_cast<size_t>(size);
         at += ACL_ENTRY_SIZE) {
        const unsigned char* entry = &value[at];
        uint16_t tag = static_cast<uint16_t>(entry[0] | entry[1] << 8);
        bool reads = ((entry[2] | entry[3] << 8) & ACL_READ) != 0;
        uint32_t id = uint32_t(entry[4]) | uint32_t(entry[5]) << 8 | uint32_t(entry[6]) << 16 |
                      uint32_t(entry[7]) << 24;
        if ((tag == ACL_TAG_USER || tag == ACL_TAG_GROUP) && reads)
            readers.named.emplace_back(tag, id);
        if (tag == ACL_TAG_GROUP_OBJ)
            readers.group_entry_reads = reads;
        if (tag == ACL_TAG_MASK)
            mask_reads = reads;
    }
    if (!mask_reads) {
        readers.named.clear();
        readers.group_entry_reads = false;
    }
    return true;
}

} // namespace

bool readers_may_read_input(const struct stat& status, int fd, const struct stat& input,
                            int input_fd)
{
    if ((input.st_mode & S_IROTH) != 0)
        return true; // anyone may read the input
    if (status.st_uid != input.st_uid || (status.st_mode & S_IROTH) != 0 || fd < 0)
        return false;
    acl_readers replaced, original;
    if (!read_acl(fd, replaced) || !read_acl(input_fd, original))
        return false;
    // Each user or group the replaced file's ACL lets read must be let read
    // the input by its ACL too.
    for (const auto& reader : replaced.named)
        if (std::find(original.named.begin(), original.named.end(), reader) ==
            original.named.end())
            return false;
    // With an ACL the group bits are its mask; the owning group itself
    // may read only as its entry says.
    bool group_reads = (status.st_mode & S_IRGRP) != 0 &&
                       (!replaced.present || replaced.group_entry_reads);
    if (!group_reads)
        return true;
    bool group_reads_input = (input.st_mode & S_IRGRP) != 0 &&
                             (!original.present || original.group_entry_reads);
    return group_reads_input && status.st_gid == input.st_gid;
}

void release_kept_attributes(kept_attributes& kept)
{
    if (kept.close_source && kept.source_fd >= 0)
        close(kept.source_fd);
    kept.source_fd = -1;
    kept.close_source = false;
}
