#include "cli/name_source.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/quote.h"

namespace {

// A file or folder as the system knows it: its device and inode.
typedef std::pair<dev_t, ino_t> node_id;

// One entry of a folder being walked: its name and its type as the folder
// gives it (DT_UNKNOWN where the file system does not say).
struct walk_entry {
    std::string name;
    unsigned char type;
    ino_t ino;
};

// A folder of the walk, open, with its entries sorted and the next one to take.
struct walk_level {
    int fd = -1;
    dev_t dev = 0;
    std::string path; // its name as the run shows it, ending in '/'
    std::vector<walk_entry> entries;
    size_t next = 0;
};

} // namespace

struct name_source {
    // The command line's names.
    char** names = nullptr;
    int count = 0;
    int next = 0;
    bool recursive = false;
    bool follow_links = false; // a name given that is a link is taken for what it leads to
    // The list of NUL-ended names.
    const char* list_name = nullptr; // as given to --files0-from; null for argv
    int fd = -1;                     // the list, open for reading
    unsigned items = 0;              // names taken from the list so far
    char buffer[64 * 1024];          // the list's bytes from start to end are not taken yet
    size_t start = 0;
    size_t end = 0;
    std::string partial;   // the start of a name whose NUL has not been read yet
    bool too_long = false; // that name has reached PATH_MAX bytes: the rest is passed over
    bool readable = false; // poll found the list readable since the last read
    bool at_end = false;
    // The walk: the folders from the root down to the one being read.
    std::vector<walk_level> levels;
    std::set<node_id> walked_folders; // each folder is walked once
    std::set<node_id> taken_files;    // and each file of a walk taken once
    bool every_link = false;          // unless each of its names is wanted
};

static void close_name_source(name_source* source)
{
    for (walk_level& level : source->levels)
        close(level.fd);
    if (source->fd > STDIN_FILENO)
        close(source->fd);
    delete source;
}

std::unique_ptr<name_source, void (*)(name_source*)>
open_name_source(char** names, int count, const char* list_name, bool recursive,
                 bool follow_links)
{
    std::unique_ptr<name_source, void (*)(name_source*)> source(new name_source,
                                                                close_name_source);
    source->names = names;
    source->count = count;
    source->recursive = recursive;
    source->follow_links = recursive || follow_links;
    if (list_name == nullptr)
        return source;
    source->list_name = list_name;
    if (std::strcmp(list_name, "-") == 0) {
        source->fd = STDIN_FILENO;
        return source;
    }
    source->fd = open(list_name, O_RDONLY | O_CLOEXEC);
    if (source->fd < 0) {
        std::fprintf(stderr, "Error while opening: %s : %s\n", std::strerror(errno), list_name);
        source.reset();
    }
    return source;
}

void mirror_walk(name_source& source, dev_t dev, ino_t ino)
{
    source.every_link = true;
    // As if walked already: it is passed over without a word.
    source.walked_folders.insert(node_id(dev, ino));
}

// Whether a file of the walk, or named as well as met in one, is taken:
// once, unless each of its names is wanted.
static bool first_time(name_source& source, dev_t dev, ino_t ino)
{
    return source.every_link || source.taken_files.insert(node_id(dev, ino)).second;
}

int list_fd(const name_source& source)
{
    return source.fd;
}

void note_list_readable(name_source& source)
{
    source.readable = true;
}

const char* list_name(const name_source& source)
{
    return source.list_name;
}

unsigned list_items(const name_source& source)
{
    return source.items;
}

std::string refused_name_note(const name_source& source, name_result result,
                              const std::string& name, const std::string& why, bool reading)
{
    switch (result) {
    case NAME_TOO_LONG:
        return std::string(source.list_name) + ":" + std::to_string(source.items) +
               ": file name too long\n";
    case NAME_EMPTY:
        return std::string(source.list_name) + ":" + std::to_string(source.items) +
               ": invalid zero-length file name\n";
    case NAME_FOLDER:
        return quoted_name(name.c_str()) + ": Is a directory, skipped\n";
    case NAME_FAILED: {
        // As a file of the folder that could not be opened would be told.
        const std::string shown = quoted_name(name.c_str());
        if (reading)
            return shown + ": error: cannot open: " + why + "\n";
        return shown + ": Error while opening: " + why + " : " + shown + "\n";
    }
    default:
        return std::string();
    }
}

unsigned known_total(const name_source& source)
{
    return source.list_name == nullptr && !source.recursive ? unsigned(source.count) : 0;
}

const char* line_name(const name_source& source, unsigned serial)
{
    if (source.list_name != nullptr || source.recursive || serial == 0 ||
        serial > unsigned(source.count))
        return nullptr;
    return source.names[serial - 1];
}

bool named_as_movie(const std::string& name)
{
    return name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".swf") == 0;
}

// Takes the next name from argv, or from the list, where a last name
// without its NUL counts too (as du takes it). A name of PATH_MAX bytes or
// more, which no file can have, is not kept: NAME_TOO_LONG stands for it,
// so what a list holds never fills memory.
static name_result next_given(name_source& list, std::string& name, std::string& error)
{
    if (list.list_name == nullptr) {
        if (list.next >= list.count)
            return NAMES_DONE;
        name = list.names[list.next++];
        return NAME_TAKEN;
    }
    for (;;) {
        const char* begin = list.buffer + list.start;
        size_t left = list.end - list.start;
        const char* nul = static_cast<const char*>(std::memchr(begin, '\0', left));
        size_t part = nul != nullptr ? static_cast<size_t>(nul - begin) : left;
        if (!list.too_long && list.partial.size() + part >= PATH_MAX) {
            list.too_long = true;
            std::string().swap(list.partial);
        }
        if (!list.too_long)
            list.partial.append(begin, part);
        if (nul != nullptr) {
            list.start += part + 1;
            break;
        }
        list.start = list.end = 0;
        if (list.at_end) {
            if (list.partial.empty() && !list.too_long)
                return NAMES_DONE;
            break;
        }
        if (!list.readable)
            return NAMES_LATER;
        list.readable = false;
        ssize_t got = read(list.fd, list.buffer, sizeof list.buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            char line[512];
            std::snprintf(line, sizeof line, "Read error: %s : %s\n", std::strerror(errno),
                          list.list_name);
            error = line;
            list.at_end = true;
            return NAMES_BROKEN;
        }
        list.at_end = got == 0;
        list.end = static_cast<size_t>(got);
    }
    ++list.items;
    name.swap(list.partial);
    list.partial.clear();
    if (list.too_long) {
        list.too_long = false;
        return NAME_TOO_LONG;
    }
    return name.empty() && list.list_name != nullptr ? NAME_EMPTY : NAME_TAKEN;
}

// Reads the folder open as fd, which then belongs to the walk, into a new
// level below the others, its entries in bytewise order of their names (so
// runs over one tree go alike). A folder walked before is closed and left
// out. Returns false with errno set when it cannot be read.
static bool enter_folder(name_source& source, int fd, const std::string& path)
{
    struct stat status;
    if (fstat(fd, &status) != 0) {
        int error_number = errno;
        close(fd);
        errno = error_number;
        return false;
    }
    if (!source.walked_folders.insert(node_id(status.st_dev, status.st_ino)).second) {
        close(fd);
        return true;
    }
    int read_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* folder = read_fd < 0 ? nullptr : fdopendir(read_fd);
    if (folder == nullptr) {
        int error_number = errno;
        if (read_fd >= 0)
            close(read_fd);
        close(fd);
        errno = error_number;
        return false;
    }
    walk_level level;
    level.fd = fd;
    level.dev = status.st_dev;
    level.path = path;
    if (level.path.empty() || level.path.back() != '/')
        level.path += '/';
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(folder);
        if (entry == nullptr)
            break;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        level.entries.push_back(walk_entry{name, entry->d_type, entry->d_ino});
    }
    int error_number = errno;
    closedir(folder);
    if (error_number != 0) {
        close(fd);
        errno = error_number;
        return false;
    }
    std::sort(level.entries.begin(), level.entries.end(),
              [](const walk_entry& a, const walk_entry& b) { return a.name < b.name; });
    source.levels.push_back(std::move(level));
    return true;
}

// Takes the next regular file of the walk into taken, going down into each
// folder as it comes in the order of the names. Links and what is neither
// a file nor a folder are passed over without a word; a folder that has
// become a link meanwhile is one of those, as it is opened without
// following one. Returns NAMES_DONE once the walk is over.
static name_result next_walked(name_source& source, taken_name& taken)
{
    while (!source.levels.empty()) {
        walk_level& level = source.levels.back();
        if (level.next == level.entries.size()) {
            close(level.fd);
            source.levels.pop_back();
            continue;
        }
        const walk_entry& entry = level.entries[level.next++];
        unsigned char type = entry.type;
        ino_t ino = entry.ino;
        if (type == DT_UNKNOWN) {
            struct stat status;
            if (fstatat(level.fd, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // gone meanwhile
            type = S_ISREG(status.st_mode) ? DT_REG : S_ISDIR(status.st_mode) ? DT_DIR : DT_LNK;
            ino = status.st_ino;
        }
        std::string path = level.path + entry.name;
        if (type == DT_DIR) {
            int fd = openat(level.fd, entry.name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && (errno == ELOOP || errno == ENOTDIR || errno == ENOENT))
                continue;
            if (fd < 0 || !enter_folder(source, fd, path)) {
                taken.name = std::move(path);
                taken.note = std::strerror(errno);
                return NAME_FAILED;
            }
            continue;
        }
        if (type != DT_REG || !first_time(source, level.dev, ino))
            continue;
        taken.name = std::move(path);
        taken.walked = true;
        return NAME_TAKEN;
    }
    return NAMES_DONE;
}

name_result next_name(name_source& source, taken_name& taken, std::string& error)
{
    taken.walked = false;
    taken.note.clear();
    for (;;) {
        if (!source.levels.empty()) {
            name_result walked = next_walked(source, taken);
            if (walked != NAMES_DONE)
                return walked;
        }
        name_result given = next_given(source, taken.name, error);
        if (given != NAME_TAKEN)
            return given;
        // A name given is followed, as find -H does: a link to a folder is
        // walked, a link to a file taken as the file. In place without a
        // walk a link is a name of its own, which its conversion refuses.
        struct stat status;
        int looked = source.follow_links ? stat(taken.name.c_str(), &status)
                                         : lstat(taken.name.c_str(), &status);
        if (looked != 0)
            return NAME_TAKEN; // its conversion or reading says what is wrong
        if (!S_ISDIR(status.st_mode)) {
            // A file named and also met in a walk is taken once.
            if (source.recursive && !first_time(source, status.st_dev, status.st_ino))
                continue;
            return NAME_TAKEN;
        }
        if (!source.recursive)
            return NAME_FOLDER;
        int fd = open(taken.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || !enter_folder(source, fd, taken.name)) {
            taken.note = std::strerror(errno);
            return NAME_FAILED;
        }
    }
}
