// What a replaced file keeps: its owner, group and mode, its POSIX ACL and
// its user attributes (and, in place, its times), taken from a descriptor on
// what the run read or on the file it replaces, never from a name that may
// lead elsewhere by now.
#pragma once

#include <string>
#include <sys/stat.h>

// What the file moved into place takes over.
struct kept_attributes {
    bool replacing = false;    // a regular file is replaced: keep what is its
    struct stat status = {};   // the replaced file's owner, group, mode and times
    int source_fd = -1;        // where its ACL and user attributes are read, or -1
    bool close_source = false; // source_fd was opened for this and is ours to close
    bool keep_times = false;   // in place: the access and modification times stay
    bool keep_set_id = false;  // in place: set-id bits stay where owner and group do
    bool strict = false;       // the run may set owners: what cannot be kept fails the file
    mode_t new_mode = 0644;    // the mode of a new output, when not replacing
    // A mirrored output: the input's access and modification times, set
    // last whether or not it replaces a file.
    bool input_times = false;
    struct timespec times[2] = {};
};

// What could not be given to a file, and why.
enum keep_failure {
    KEPT_ALL = 0,
    KEEP_NO_ROOM,   // an attribute needed room, or met an I/O error
    KEEP_OWNER,     // the owner or group (strict runs)
    KEEP_MODE,      // the mode
    KEEP_ATTRIBUTE, // an ACL or user attribute (strict runs), named in attribute
    KEEP_TIMES,     // a mirrored output's times
};

struct keep_result {
    keep_failure failure = KEPT_ALL;
    int error = 0;         // the errno of the failing call
    std::string attribute; // with KEEP_ATTRIBUTE, its name
};

// Gives the file open as fd what kept says: owner and group where we may
// (root), else at least the group where we belong to it, then the mode,
// then the ACL and user attributes, then the times. A mode that cannot be
// set, and an attribute that needs room the disk does not have, always
// fail; in a strict run so does an owner or group that cannot be set, and
// an ACL or user attribute refused for any reason but a file system
// without them. Otherwise an attribute the file's system refuses is left
// behind, as the owner is in a run that may not set it.
keep_result apply_kept_attributes(int fd, const kept_attributes& kept);

// Whether everyone the file to be replaced lets read it (status, open as
// fd for its ACL; -1, or a descriptor that cannot read it, leaves its
// readers unknown) could read the input as well (input, open as input_fd
// for its ACL, or -1 for a pipe): where others may read the input, anyone
// may read the result; otherwise its owner must be the input's, its group
// may read only where that same group may read the input, the users and
// groups its ACL names only where the input's ACL lets them read too, and
// others not at all. Only then does a result that replaces it take over
// who may read it.
bool readers_may_read_input(const struct stat& status, int fd, const struct stat& input,
                            int input_fd);

// Closes the descriptor kept holds open for its attributes, if any.
void release_kept_attributes(kept_attributes& kept);
