// The few operating-system services the tool needs beyond stdio: where the
// temporary folder is, folders held open as descriptors, a new uniquely
// named file in one, the moves between two of them, copying and syncing.
// A folder is looked up by its path once; every later step names files
// relative to its descriptor, so a folder renamed or replaced by a link
// mid-run cannot redirect the run. Each call reports failure by its result
// and leaves the reason in errno; nothing here keeps state between calls,
// so any thread may call any of them.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>
#include <sys/types.h>

// Room for one folder entry's name, terminating zero included.
constexpr unsigned MAX_NAME_SIZE = 256;

// The temporary folder: TMPDIR when set and not empty, else /tmp, ending
// in '/'. Any length: the folder is opened once and files are named
// relative to it.
std::string temp_folder_path();

// Opens the folder at path as a descriptor (close-on-exec) that later calls
// name files relative to. Read access is asked for, so the folder can be
// synced; a folder we may write to but not read is opened for lookups only
// (O_PATH) and *readable is then false. Returns -1 on failure.
int open_folder(const char* path, bool* readable);

// Sets folder to the folder part of path ("." for a bare name, "/" for a
// name in the root folder) and points *name at its last part. A path that
// ends in '/' names the folder itself: folder gets all of it and *name is ".".
void split_path(const char* path, std::string& folder, const char** name);

// Creates a new empty file, mode 0600, in the folder open as dir_fd with a
// name that begins with prefix and that no file had before:
// O_CREAT|O_EXCL|O_NOFOLLOW, so a name or a link planted by someone else is
// never opened. Writes the name into name (name_size bytes) only once the
// file is ours and returns a read-write descriptor (close-on-exec) on it;
// returns -1 and leaves name unchanged on failure.
int create_unique_file(int dir_fd, const char* prefix, char* name, size_t name_size);

// Renames from_name in the folder from_dir onto to_name in to_dir, never
// replacing a file there: renameat2 with RENAME_NOREPLACE, and where the
// filesystem refuses that flag, a hard link made and the old name removed.
// Returns 0, or -1 with errno (EEXIST when something stands at to_name;
// EXDEV across filesystems).
int rename_no_replace(int from_dir, const char* from_name, int to_dir, const char* to_name);

// Renames from_name in from_dir onto a new name in to_dir that begins with
// prefix and that nothing had before, never replacing anything. Writes the
// name into name (name_size bytes) once the file is there. Returns 0, or -1
// with errno (EXDEV across filesystems).
int rename_to_unique_name(int from_dir, const char* from_name, int to_dir, const char* prefix,
                          char* name, size_t name_size);

// Swaps the two names a and b of the folder dir_fd in one step
// (RENAME_EXCHANGE). Returns 0, or -1 with errno (EINVAL, ENOSYS or EPERM
// where the filesystem cannot).
int rename_exchange(int dir_fd, const char* a, const char* b);

// Whether name in the folder open as dir_fd (not followed if a link) still
// names the regular file of that device and inode: the check before a name
// we created is trusted with a move. A descriptor's file never changes, so
// one fstat of it serves every check of a move.
bool still_names_file(int dir_fd, const char* name, dev_t dev, ino_t ino);

// Copies everything readable from from_fd, from offset 0, to to_fd,
// through buffer (size bytes). Returns false, with errno, on a read or
// write error.
bool copy_file_contents(int from_fd, int to_fd, unsigned char* buffer, size_t size);

// Writes all n bytes of data to fd, again after an interruption. Returns
// false, with errno, on a write error.
bool write_all(int fd, const unsigned char* data, size_t n);

// Puts the entries of the folder open as dir_fd on disk (fsync), so a
// rename into it survives a crash. Returns false, with errno, on failure.
bool sync_folder(int dir_fd);

// Whether this process may give files to other users: effective uid 0, or
// the CAP_CHOWN capability in effect.
bool may_set_owners();

// Holds back, in the calling thread, every signal that can be held until
// release_signals. Returns the mask to restore.
sigset_t hold_signals();
void release_signals(const sigset_t& before);
