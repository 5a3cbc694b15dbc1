// The work file: every conversion writes into a temporary file in the
// temporary folder and only a finished, closed work file is moved onto the
// output, so a failure never leaves a half-written output behind. The move
// replaces only what was there when the run began: the output is
// identified before the conversion, and the move succeeds only if its name
// still leads to that file (or, for a new output, to nothing).
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include "workfile/attributes.h"
#include "workfile/inflight.h"
#include "workfile/messages.h"

// What every conversion of a run shares: the temporary folder, pinned at the
// first work file, and the umask read once at the start.
struct work_place {
    std::mutex lock;         // guards the temporary folder's first pinning
    bool temp_tried = false; // the temporary folder was looked up
    int temp_fd = -1;        // open on it, or -1 when it could not be had
    std::string temp_path;   // its path, ending in '/', for messages
    std::string temp_failure; // why it could not be had: said again for each file
    mode_t umask = 022;      // the process's umask at the start
    bool may_set_owners = false; // root, or CAP_CHOWN: an owner to keep must be kept
};

// Reads the umask once, before any thread (umask() can only be read by
// setting it), and whether the run may give files to other users.
void read_umask(work_place& place);

// One work file, from its creation to its move or removal.
struct work_file {
    inflight_slot* slot = nullptr; // holds its name while it is ours
    int fd = -1;                   // read-write, kept to the end
    std::FILE* stream = nullptr;   // the converters' stream on a duplicate of fd
    std::string path;              // folder path and name, for messages
};

// Opens the temporary folder for the run, as the first work file would.
// Returns false, with the line that says why in why, when it cannot serve.
bool temp_folder_ready(work_place& place, std::string& why);

// Creates a work file, mode 0600, in the temporary folder, and a writing
// stream on it with the given stdio buffer (buffer_size bytes). The
// temporary folder is opened at the first call of the run, and refused when
// another user could swap names in it (writable by others or by its group
// and not sticky, or owned by anyone but us or root). Returns false after
// saying why on the sink.
bool create_work_file(work_place& place, work_file& file, char* buffer, size_t buffer_size,
                      const message_sink& sink);

// Makes file, kept from an earlier conversion, an empty work file again with
// a new writing stream, as create_work_file would; creates it the first
// time (file.fd < 0). A scratch file kept this way costs one truncation per
// use instead of a creation and a removal, which on a busy filesystem cost
// far more than the writing. Returns false after saying why on the sink.
bool reuse_work_file(work_place& place, work_file& file, char* buffer, size_t buffer_size,
                     const message_sink& sink);

// Closes the work file's stream if open, and cuts the file to nothing, so a
// kept scratch file holds no space between its uses. Best effort.
void empty_work_file(work_file& file);

// Closes the work file's stream if open, and closes it without a check.
void close_work_stream(work_file& file);

// Closes everything of the work file and removes it if it is still ours.
void discard_work_file(work_file& file);

// What the output of a conversion is, as found before the conversion.
struct output_target {
    const char* path = nullptr; // the output as named, for messages
    const char* name = "";      // its last part, in the folder below
    int folder_fd = -1;         // its folder, opened once; -1 when it could not be
    bool folder_readable = false; // the folder could be opened for its sync
    int folder_error = 0;       // why the folder could not be opened
    bool in_place = false;      // the output is the input's own name
    bool exists = false;        // something stood at the name: the identity below
    dev_t dev = 0;
    ino_t ino = 0;
    // The content's clock of the file to replace, from kept.source_fd when
    // it was identified: a save into the same file changes these, not the
    // identity above.
    bool clock_known = false;
    off_t size = 0;
    struct timespec mtime = {};
    struct timespec ctime = {};
    kept_attributes kept;       // what the result takes over from it
};

// Opens the folder of target.path for the rest of the conversion: the
// output is checked, replaced and synced relative to it.
void pin_output_folder(output_target& target);

// Pins the folder the caller opened as folder_fd (duplicated; the caller
// keeps its own) and name in it as the output. Returns false, with errno,
// when the descriptor cannot be duplicated.
bool pin_given_folder(output_target& target, int folder_fd, const char* name);

// Identifies a two-name run's output before the conversion: absent, a
// regular file (its owner, group and mode, and a descriptor that watches
// it: read-only, for its ACL and user attributes too, or else O_PATH), or a
// link, which is itself replaced by a new file. Returns false after "Not a
// regular file" when the output is, or leads through a link to, anything
// but a regular file.
bool identify_output(output_target& target, mode_t umask, const message_sink& sink);

// Identifies an in-place output: the input open as input_fd is the file
// to replace, and its content's clock is taken now.
void identify_in_place(output_target& target, int input_fd);

// Sets a new output's mode from the input open as input_fd: 0644 less the
// umask, and for group and others no more than the input allows them. An
// input_fd of -1 is standard input, which only the runner could read.
void bound_new_output_mode(output_target& target, int input_fd, mode_t umask);

// Decides what a replaced output keeps, once the input is open as input_fd
// (-1 for standard input): its owner, group, mode, ACL and user attributes
// only where everyone they let read it could read the input; otherwise the
// result is made as a new output is.
void bound_replaced_output(output_target& target, int input_fd, mode_t umask);

// Moves the finished work file (stream closed) onto the target. A result
// that replaces a file is first put beside it under a private name (across
// filesystems, copied there), still the runner's and 0600; every result
// then takes what target.kept says (owner, group, mode, ACL, user
// attributes and, in place, the times) and is put on disk. A new output is
// moved without ever replacing anything ("File is exist" when something
// has appeared at the name); a replaced output is swapped in only if the
// name still leads to the identified file with the size and times it had
// ("File changed during the run" otherwise, everything left as it was).
// Once a stop signal has come, no step of the move begins. With
// sync_folder_now the folder is synced after the move; otherwise
// *folder_to_sync gets the target's descriptor of it (or -1 when it may
// not be synced), which the caller then owns. *ours gets the status of the
// file that took the name (across filesystems, the copy). Returns false
// after its message.
bool move_into_place(work_file& file, output_target& target,
                     unsigned char* buffer, size_t buffer_size, bool sync_folder_now,
                     int* folder_to_sync, struct stat* ours, const message_sink& sink);

// Closes what the target holds open.
void release_output_target(output_target& target);
