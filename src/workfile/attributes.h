// What a replaced file keeps: its owner, group and mode, its POSIX ACL and
// its user attributes, taken from a descriptor on what the run read or on
// the file it replaces, never from a name that may lead elsewhere by now.
#pragma once

#include <sys/stat.h>

// What the file renamed into place takes over.
struct kept_attributes {
    bool replacing = false; // a regular file is replaced: keep what is its
    struct stat status = {}; // the replaced file's owner, group and mode
    int source_fd = -1;      // where its ACL and user attributes are read, or -1
    bool close_source = false; // source_fd was opened for this and is ours to close
    mode_t new_mode = 0;     // the mode of a new output, when not replacing
};

// Decides what the result keeps when it takes the output's name, open in
// the folder folder_fd as name. input_fd is the descriptor the run
// converted; in_place says the output is the input's own name. Returns
// false, with errno, when the output's name leads to something that is
// neither a regular file nor a link (a device, a FIFO, a folder).
bool decide_kept_attributes(int folder_fd, const char* name, int input_fd, bool in_place,
                            kept_attributes& kept);

// Gives the file open as fd what kept says: owner and group where we may
// (root), else at least the group where we belong to it, then the mode,
// then the ACL and user attributes. Returns false, with errno, only when the
// file cannot hold an attribute for want of space or by an I/O error; an
// attribute the file's system refuses outright is left behind.
bool apply_kept_attributes(int fd, const kept_attributes& kept);

// Closes the descriptor decide_kept_attributes opened, if any.
void release_kept_attributes(kept_attributes& kept);
