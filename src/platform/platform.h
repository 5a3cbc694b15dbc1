// The few operating-system services the tool needs beyond stdio: where the
// temporary folder is, a new uniquely named file in it, and the final move.
// Each call reports failure by its result and leaves the reason for
// get_last_error(), so callers report every one of them the same way.
#pragma once

#include <cstdint>

// Longest path the work-file buffers hold, terminating zero included.
constexpr unsigned MAX_PATH_LENGTH = 260;

// Flag for move_file_ex: replace a file that already exists at the target.
constexpr unsigned MOVEFILE_REPLACE_EXISTING = 0x1;

// Writes the temporary folder (TMPDIR when set and not empty, else /tmp),
// ending in '/', into buffer. Returns its length without the terminator, or 0
// when it does not fit buffer_length bytes (ENAMETOOLONG).
uint32_t get_temp_path(uint32_t buffer_length, char* buffer);

// Creates a new empty file, mode 0644 less the umask, in folder dir with a
// name that begins with prefix and that no file had before: the file is
// created exclusively, so a name planted by someone else is never opened.
// unique must be 0. Writes the full path (at most MAX_PATH_LENGTH bytes with
// the terminator) into path_buffer and returns nonzero; returns 0 and leaves
// path_buffer unchanged on failure.
unsigned get_temp_file_name(const char* dir, const char* prefix, unsigned unique,
                            char* path_buffer);

// Moves from onto to in one step. With MOVEFILE_REPLACE_EXISTING a file at to
// is replaced; the move never copies, so it fails (EXDEV) across filesystems.
// Returns false on failure.
bool move_file_ex(const char* from, const char* to, unsigned flags);

// The error number of the latest failed call above.
int get_last_error();
