// What a replaced file keeps: its owner, group and mode, its POSIX ACL and
// its user attributes (and, in place, its times), taken from a descriptor on
// what the run read or on the file it replaces, never from a name that may
// lead elsewhere by now.
#pragma once

#include <sys/stat.h>

// What the file moved into place takes over.
struct kept_attributes {
    bool replacing = false;    // a regular file is replaced: keep what is its
    struct stat status = {};   // the replaced file's owner, group, mode and times
    int source_fd = -1;        // where its ACL and user attributes are read, or -1
    bool close_source = false; // source_fd was opened for this and is ours to close
    bool keep_times = false;   // in place: the access and modification times stay
    mode_t new_mode = 0644;    // the mode of a new output, when not replacing
};

// Gives the file open as fd what kept says: owner and group where we may
// (root), else at least the group where we belong to it, then the mode,
// then the ACL and user attributes, then the times. Returns false, with
// errno, only when the file cannot hold an attribute for want of space or
// by an I/O error; an attribute the file's system refuses outright is left
// behind.
bool apply_kept_attributes(int fd, const kept_attributes& kept);

// Closes the descriptor kept holds open for its attributes, if any.
void release_kept_attributes(kept_attributes& kept);
