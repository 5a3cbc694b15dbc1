#include "cli/mirror.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "cli/quote.h"
#include "platform/platform.h"

// Opens the folder path, following what the user named: DIR is theirs.
static int open_dir(const char* path)
{
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool open_mirror_root(mirror_root& root, const char* dir)
{
    root.path = dir;
    int fd = open_dir(dir);
    if (fd < 0 && errno == ENOENT) {
        // Made as mkdir -p makes it: each missing folder on the way, each
        // put on disk with the folder it was made in.
        std::string path(dir);
        for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
            std::string part = path.substr(0, slash);
            if (mkdir(part.c_str(), 0777) == 0) {
                std::string above;
                const char* last = nullptr;
                split_path(part.c_str(), above, &last);
                int above_fd = open_dir(above.c_str());
                if (above_fd >= 0) {
                    fsync(above_fd);
                    close(above_fd);
                }
            } else if (errno != EEXIST) {
                break;
            }
            if (slash == std::string::npos)
                break;
        }
        fd = open_dir(dir);
    }
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
        std::fprintf(stderr, "swfflip: %s: %s\n", quoted_name(dir).c_str(), std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    root.fd = fd;
    root.dev = status.st_dev;
    root.ino = status.st_ino;
    return true;
}

void close_mirror_root(mirror_root& root)
{
    if (root.fd >= 0)
        close(root.fd);
    root.fd = -1;
}

void close_mirror_cursor(mirror_cursor& cursor)
{
    if (cursor.fd >= 0)
        close(cursor.fd);
    cursor.fd = -1;
    cursor.folder.clear();
}

namespace {

// A name's parts, "." and empty ones left out; false when one is "..".
bool split_parts(const std::string& name, std::vector<std::string>& parts)
{
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos)
            slash = name.size();
        std::string part = name.substr(start, slash - start);
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        start = slash + 1;
    }
    return true;
}

// Opens the folder part in the folder open as parent, not following a
// link, and only when it is the runner's or root's: a folder someone else
// put there could be read or emptied by them. Returns -1 with errno.
int enter_folder(int parent, const std::string& part)
{
    int fd = openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link in the way is no folder of ours.
        if (errno == ELOOP)
            errno = ENOTDIR;
        return -1;
    }
    struct stat status;
    int error_number = 0;
    if (fstat(fd, &status) != 0)
        error_number = errno;
    else if (status.st_uid != geteuid() && status.st_uid != 0)
        error_number = EPERM;
    if (error_number != 0) {
        close(fd);
        errno = error_number;
        return -1;
    }
    return fd;
}

// Makes the folder part in the folder open as parent with the permission
// bits of source (and its owner's always, so the run can write into it),
// less the umask, and opens it. The new entry is put on disk with its
// parent, as a moved file's is with its folder. Returns -1 with errno.
int make_folder(int parent, const std::string& part, const std::string& source)
{
    struct stat status;
    mode_t mode = stat(source.c_str(), &status) == 0 ? (status.st_mode & 0777) | S_IRWXU : 0777;
    if (mkdirat(parent, part.c_str(), mode) != 0) {
        if (errno != EEXIST)
            return -1;
    } else if (fsync(parent) != 0 && errno != EINVAL) {
        return -1;
    }
    return enter_folder(parent, part);
}

} // namespace

unsigned claim_mirror_output(mirror_outputs& outputs, const std::string& name, unsigned serial,
                             std::string& key)
{
    key = mirror_output_key(name);
    if (key.empty())
        return 0;
    auto entry = outputs.under_way.emplace(key, serial);
    if (entry.second)
        return 0;
    unsigned earlier = entry.first->second;
    entry.first->second = serial;
    return earlier;
}

void release_mirror_output(mirror_outputs& outputs, const std::string& key, unsigned serial)
{
    auto entry = outputs.under_way.find(key);
    if (entry != outputs.under_way.end() && entry->second == serial)
        outputs.under_way.erase(entry);
}

std::string mirror_output_key(const std::string& name)
{
    std::vector<std::string> parts;
    std::string key;
    if (!split_parts(name, parts))
        return key;
    for (const std::string& part : parts)
        key += (key.empty() ? "" : "/") + part;
    return key;
}

bool find_mirror_place(const mirror_root& root, mirror_cursor& cursor, const std::string& name,
                       mirror_place& place, std::string& error)
{
    std::vector<std::string> parts;
    if (!split_parts(name, parts)) {
        error = "name has a .. part, not written\n";
        return false;
    }
    if (parts.empty()) {
        error = "Is a directory\n";
        return false;
    }
    place.name = parts.back();
    parts.pop_back();
    std::string folder;
    for (const std::string& part : parts)
        folder += (folder.empty() ? "" : "/") + part;
    place.out_path = root.path;
    if (place.out_path.empty() || place.out_path.back() != '/')
        place.out_path += '/';
    place.out_path += folder.empty() ? place.name : folder + '/' + place.name;
    if (cursor.fd >= 0 && cursor.folder == folder) {
        place.folder_fd = cursor.fd;
        return true;
    }
    close_mirror_cursor(cursor);
    int fd = fcntl(root.fd, F_DUPFD_CLOEXEC, 0);
    std::string source = !name.empty() && name[0] == '/' ? "/" : "";
    std::string made = root.path;
    for (const std::string& part : parts) {
        if (fd < 0)
            break;
        source += part;
        made += (made.empty() || made.back() == '/' ? "" : "/") + part;
        int next = enter_folder(fd, part);
        if (next < 0 && errno == ENOENT)
            next = make_folder(fd, part, source);
        int error_number = errno;
        close(fd);
        fd = next;
        errno = error_number;
        source += '/';
    }
    if (fd < 0) {
        error = std::string("Can't make folder: ") + std::strerror(errno) + " : " +
                quoted_name(made.c_str()) + "\n";
        return false;
    }
    cursor.fd = fd;
    cursor.folder = folder;
    place.folder_fd = fd;
    return true;
}
