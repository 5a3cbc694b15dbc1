// The work file: every conversion writes into a temporary file in the
// temporary folder and only a finished, closed work file is moved onto the
// output path, so a failure never leaves a half-written output behind.
#pragma once

#include <cstdio>

#include "platform/platform.h"

// Size of a work-file path buffer: MAX_PATH_LENGTH characters and the terminator.
constexpr unsigned WORK_PATH_SIZE = MAX_PATH_LENGTH + 1;

// The stream open for writing on a work file, or null when none is open.
// Set by the command line when it opens a work file; cleared by whoever closes it.
extern std::FILE* g_work_stream;

// Path of the work file, empty until create_work_file fills it; emptied when
// replace_file has moved that file onto the output, since the name is no
// longer ours to delete.
extern char g_work_path[WORK_PATH_SIZE];

// Path of the second work file, which receives the compressed result when a
// compressed input is recompressed; empty when there is none. Written like
// g_work_path.
extern char g_second_work_path[WORK_PATH_SIZE];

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
// name in path_buffer (WORK_PATH_SIZE bytes), and returns a read-write
// descriptor on it that the caller keeps for the whole run: the stream is
// made on a duplicate, and the final mode, owner and sync go through this
// one, never through the name. Ends the process (status 1) when the
// temporary folder cannot be had, is one in which others could swap names
// (writable by others and not sticky), or the file cannot be created.
int create_work_file(char* path_buffer);

// Abandons the run's work files: closes g_work_stream if open, closes stream
// if given and not the work stream, deletes the work files, then writes
// message (a fixed line) on standard error if given. The caller exits.
void discard_work_file(const char* message, std::FILE* stream);

// Exit handler: closes g_work_stream if open and deletes the work files.
void remove_work_file_at_exit();

// Copies the file at path into stream, which is the work stream, and closes
// the stream. Returns 0 when done, -1 at once when stream is null; ends the
// process (status 1) on any other failure, a read error included.
int copy_into_stream(const char* path, std::FILE* stream);

// Moves the closed work file at from, open as from_fd, onto to, replacing
// what is there, and empties from, whose name then means nothing to this
// run. Replacing a file keeps its owner and group (where permitted) and its
// mode, syncs the work file first and the folder after; a new output gets
// 0644 less the umask, no wider for group and others than the file at
// in_path. Across filesystems the file is copied beside to and renamed over
// it. Returns true; ends the process (status 1) when from no longer leads to
// from_fd's file, or the move fails.
bool replace_file(char* from, int from_fd, const char* to, const char* in_path);

// Makes every signal whose default action ends the process (all but SIGKILL
// and SIGSTOP can be caught) delete the work files before the process dies
// of it. A signal that was ignored when the process started stays ignored.
void install_signal_cleanup();
