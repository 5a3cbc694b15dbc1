// The work file: every conversion writes into a temporary file in the
// temporary folder and only a finished, closed work file is moved onto the
// output path, so a failure never leaves a half-written output behind.
#pragma once

#include <cstddef>
#include <cstdio>

#include "platform/platform.h"

// Size of a work-file path buffer: MAX_PATH_LENGTH characters and the terminator.
constexpr unsigned WORK_PATH_SIZE = MAX_PATH_LENGTH + 1;

// The stream open for writing on a work file, or null when none is open.
// Set by the command line when it opens a work file; cleared by whoever closes it.
extern std::FILE* g_work_stream;

// Path of the work file, empty until create_work_file fills it; emptied when
// replace_file has moved that file onto the output, since the name is no
// longer ours to delete. It is used in messages; the file itself is reached
// through g_temp_folder_fd and the name after the folder's path.
extern char g_work_path[WORK_PATH_SIZE];

// Path of the second work file, which receives the compressed result when a
// compressed input is recompressed; empty when there is none. Written like
// g_work_path.
extern char g_second_work_path[WORK_PATH_SIZE];

// The temporary folder, open since the first work file was created (-1
// before), and the length of its path at the front of every work path.
// Written once by create_work_file.
extern int g_temp_folder_fd;
extern size_t g_temp_folder_length;

// The output's folder, open since pin_output_folder (-1 before, or when it
// could not be opened), and the output's name in it. Written once by
// pin_output_folder.
extern int g_output_folder_fd;
extern const char* g_output_name;

// Name, in the output's folder, of the copy that a move across filesystems
// is writing beside the output; empty at every other time. Written by
// replace_file with every signal held back, so a signal handler that
// deletes it never sees half a name.
extern char g_copy_name[WORK_PATH_SIZE];

// Which of the two stdio buffers a stream gets: at most one stream of each
// role is open at any time (the input being read, and the work file or
// output being written).
enum stream_role { STREAM_READING, STREAM_WRITING };

// Gives stream the 128 KiB stdio buffer of its role in place of the default
// page-sized one, so the converters' 4096-byte reads and writes cost one
// system call per 128 KiB. Call before the first read or write; the buffer
// is static, so it outlives the stream.
void use_large_buffer(std::FILE* stream, stream_role role);

// Creates a new empty work file, mode 0600, in the temporary folder, its
// full path in path_buffer (WORK_PATH_SIZE bytes), and returns a read-write
// descriptor on it that the caller keeps for the whole run: the stream is
// made on a duplicate, and the final mode, owner and sync go through this
// one, never through the name. The temporary folder is opened once, at the
// first call, and every work file is made and later moved or deleted
// relative to that descriptor. Ends the process (status 1) when the
// temporary folder cannot be had, is one in which another user could swap
// names (writable by others or by its group and not sticky, or owned by
// anyone but us or root), or the file cannot be created.
int create_work_file(char* path_buffer);

// Abandons the run's work files: closes g_work_stream if open, closes stream
// if given and not the work stream, deletes the work files, then writes
// message (a fixed line) on standard error if given. The caller exits.
void discard_work_file(const char* message, std::FILE* stream);

// Exit handler: closes g_work_stream if open and deletes the work files.
void remove_work_file_at_exit();

// Deletes the work files and the copy beside the output by their saved
// names, relative to the folders opened for them. Async-signal-safe.
void delete_work_files();

// Copies everything left to read in in, the input, into stream, which is
// the work stream, then closes both. in_path names the input in messages.
// Returns 0 when done, -1 at once when stream is null; ends the process
// (status 1) on any other failure, a read error included.
int copy_into_stream(std::FILE* in, const char* in_path, std::FILE* stream);

// Opens the folder of out_path (the folder part of the name as given, the
// current folder when there is none) and keeps it for the rest of the run:
// the output is checked, replaced and synced relative to it. Call right
// after the output check. A folder that cannot be opened is remembered, and
// the move then fails with its reason, as it always has.
void pin_output_folder(const char* out_path);

// Ends the run (status 1, "Not a regular file") when the output exists and
// is, or leads through a link to, anything but a regular file: only regular
// files are ever replaced. Call once the output folder is pinned.
void refuse_special_output(const char* out_path);

// Moves the closed work file at from, open as from_fd, onto the pinned
// output (named to in messages), replacing what is there, and empties from,
// whose name then means nothing to this run. input_fd is the descriptor the
// run converted; in_place says the output is the input's own name. A
// replaced file's owner, group, mode, ACL and user attributes are kept: in
// place, or when the output is the input under another name, from input_fd;
// otherwise from the regular file found at the output's name, never through
// a link. A new output (or a link in its place) gets 0644 less the umask, no
// wider for group and others than the input. A replace is synced before the
// rename and its folder after. Across filesystems the file is copied beside
// the output and the copy renamed over it. Returns true; ends the process
// (status 1) when from no longer leads to from_fd's file, a sync fails, or
// the move fails.
bool replace_file(char* from, int from_fd, const char* to, int input_fd, bool in_place);

// Makes every signal whose default action ends the process (all but SIGKILL
// and SIGSTOP can be caught) delete the work files before the process dies
// of it. A signal that was ignored when the process started stays ignored.
void install_signal_cleanup();
