// The few operating-system services the tool needs beyond stdio: where the
// temporary folder is, a new uniquely named file in it, the final move and
// putting a folder's entries on disk. Each call reports failure by its result
// and leaves the reason for get_last_error(), so callers report every one of
// them the same way.
#pragma once

#include <cstdint>

// Longest path the work-file buffers hold, terminating zero included.
constexpr unsigned MAX_PATH_LENGTH = 260;

// Longest path of the copy a move across filesystems makes beside its target,
// terminating zero included.
constexpr unsigned MOVE_COPY_PATH_SIZE = 4096;

// Flag for move_file_ex: replace a file that already exists at the target.
constexpr unsigned MOVEFILE_REPLACE_EXISTING = 0x1;
// Flag for move_file_ex: when the two paths lie on different filesystems,
// copy the file beside the target and rename the copy over it.
constexpr unsigned MOVEFILE_COPY_ALLOWED = 0x2;

// Path of the copy that move_file_ex is writing beside its target during a
// move across filesystems; empty at every other time. Written only by
// move_file_ex, with every signal held back, so a signal handler that
// unlinks it never sees half a name.
extern char g_move_copy_path[MOVE_COPY_PATH_SIZE];

// Writes the temporary folder (TMPDIR when set and not empty, else /tmp),
// ending in '/', into buffer. Returns its length without the terminator, or 0
// when it does not fit buffer_length bytes (ENAMETOOLONG).
uint32_t get_temp_path(uint32_t buffer_length, char* buffer);

// Creates a new empty file, mode 0600, in folder dir with a name that begins
// with prefix and that no file had before: O_CREAT|O_EXCL|O_NOFOLLOW, so a
// name or a link planted by someone else is never opened. unique must be 0.
// Writes the full path (at most MAX_PATH_LENGTH bytes with the terminator)
// into path_buffer, with every signal held back from the creation until the
// name is complete, and returns a read-write descriptor (close-on-exec) on
// the file; returns -1 and leaves path_buffer unchanged on failure.
int get_temp_file_name(const char* dir, const char* prefix, unsigned unique, char* path_buffer);

// Moves from onto to in one step; MOVEFILE_REPLACE_EXISTING must be given
// and a file at to is replaced. On success from is emptied, with every signal
// held back, since it no longer names a file of ours. With
// MOVEFILE_COPY_ALLOWED and from_fd a readable descriptor on from, a move
// that the system refuses across filesystems (EXDEV) copies from_fd into a
// new file beside to (named in g_move_copy_path while it exists), gives it
// from_fd's owner, group and mode as far as permitted, puts it on disk,
// renames it over to and deletes from. A copy whose name no longer leads to
// it, just before or right after that rename, was swapped by someone who may
// write in that folder: the move fails (EEXIST) and what they put there is
// left to them. Returns false on failure, leaving from in place and no copy
// of ours behind, and to untouched except in that last case.
bool move_file_ex(char* from, const char* to, unsigned flags, int from_fd = -1);

// Whether path (not followed if a link) still names the regular file open
// as fd: the check before a name we created is trusted with a move.
bool still_names(const char* path, int fd);

// Puts the entries of the folder that holds path on disk (fsync), so a
// rename into it survives a crash. Returns false on failure.
bool sync_folder_of(const char* path);

// The error number of the latest failed call above.
int get_last_error();
