// The few operating-system services the tool needs beyond stdio: where the
// temporary folder is, folders held open as descriptors, a new uniquely
// named file in one, the move between two of them, copying and syncing.
// A folder is looked up by its path once; every later step names files
// relative to its descriptor, so a folder renamed or replaced by a link
// mid-run cannot redirect the run. Each call reports failure by its result
// and leaves the reason for get_last_error(), so callers report every one
// of them the same way.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

// Longest path the work-file buffers hold, terminating zero included.
constexpr unsigned MAX_PATH_LENGTH = 260;

// Longest name of one folder entry, terminating zero included.
constexpr unsigned MAX_NAME_SIZE = 256;

// Flag for move_file_ex: replace a file that already exists at the target.
constexpr unsigned MOVEFILE_REPLACE_EXISTING = 0x1;

// Writes the temporary folder (TMPDIR when set and not empty, else /tmp),
// ending in '/', into buffer. Returns its length without the terminator, or 0
// when it does not fit buffer_length bytes (ENAMETOOLONG).
uint32_t get_temp_path(uint32_t buffer_length, char* buffer);

// Opens the folder at path as a descriptor (close-on-exec) that later calls
// name files relative to. Read access is asked for, so the folder can be
// synced; a folder we may write to but not read is opened for lookups only
// (O_PATH) and *readable is then false. Returns -1 on failure.
int open_folder(const char* path, bool* readable);

// Writes the folder part of path into folder ("." for a bare name, "/" for
// a name in the root folder) and points *name at its last part. A path that
// ends in '/' names the folder itself: folder gets all of it and *name is
// ".". Returns false when the folder part does not fit (ENAMETOOLONG).
bool split_path(const char* path, char* folder, size_t folder_size, const char** name);

// Creates a new empty file, mode 0600, in the folder open as dir_fd with a
// name that begins with prefix and that no file had before:
// O_CREAT|O_EXCL|O_NOFOLLOW, so a name or a link planted by someone else is
// never opened. unique must be 0. Writes dir (the folder's path as it should
// appear in messages, ending in '/', or "") and the name into path_buffer
// (at most MAX_PATH_LENGTH bytes with the terminator), with every signal held
// back from the creation until the name is complete, and returns a
// read-write descriptor (close-on-exec) on the file; returns -1 and leaves
// path_buffer unchanged on failure.
int get_temp_file_name(int dir_fd, const char* dir, const char* prefix, unsigned unique,
                       char* path_buffer);

// Renames from_name in the folder open as from_dir onto to_name in the folder
// open as to_dir, in one step; MOVEFILE_REPLACE_EXISTING must be given and a
// file at to_name is replaced. On success from_path (the buffer that holds
// from_name, perhaps behind its folder's path) is emptied with every signal
// held back, since it no longer names a file of ours. Across filesystems the
// system refuses (EXDEV): the caller copies. Returns false on failure.
bool move_file_ex(int from_dir, const char* from_name, int to_dir, const char* to_name,
                  unsigned flags, char* from_path);

// Whether name in the folder open as dir_fd (not followed if a link) still
// names the regular file open as fd: the check before a name we created is
// trusted with a move.
bool still_names(int dir_fd, const char* name, int fd);

// Copies everything readable from from_fd, from offset 0, to to_fd.
// Returns false on a read or write error.
bool copy_file_contents(int from_fd, int to_fd);

// Puts the entries of the folder open as dir_fd on disk (fsync), so a
// rename into it survives a crash. Returns false on failure.
bool sync_folder(int dir_fd);

// Holds back every signal that can be held until release_signals, so that
// creating a file and writing its name, or renaming it and forgetting the
// name, is one step for a signal handler. Returns the mask to restore.
sigset_t hold_signals();
void release_signals(const sigset_t& before);

// The error number of the latest failed call above.
int get_last_error();
