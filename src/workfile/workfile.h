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

// Gives stream a stdio buffer of 128 KiB in place of the default page-sized
// one, so the converters' 4096-byte reads and writes cost one system call
// per 128 KiB. Call before the first read or write.
void use_large_buffer(std::FILE* stream);

// Creates a new empty work file in the temporary folder, its name in
// path_buffer (WORK_PATH_SIZE bytes), and returns a read-write descriptor on
// it, or the negative result of that open. Ends the process (status 1) when
// the temporary folder or the file cannot be had.
int create_work_file(char* path_buffer);

// Abandons the run's work files: closes g_work_stream if open, closes stream
// if given and not the work stream, deletes the work files, then writes
// message (a fixed line) on standard error if given. The caller exits.
void discard_work_file(const char* message, std::FILE* stream);

// Exit handler: closes g_work_stream if open and deletes the work files.
void remove_work_file_at_exit();

// Copies the file at path into stream, which is the work stream, and closes
// the stream. Returns 0 when done, -1 at once when stream is null; ends the
// process (status 1) on any other failure.
int copy_into_stream(const char* path, std::FILE* stream);

// Moves the closed work file at from onto to, replacing what is there, and
// empties from, whose name now means nothing to this run. Returns true; ends
// the process (status 1) when the move fails.
bool replace_file(char* from, const char* to);

// Makes SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXCPU and SIGXFSZ delete the work
// files before the process dies of them. A signal that was ignored when the
// process started stays ignored.
void install_signal_cleanup();

// Holds back the signals above while a work-file path is being written, so
// the handler never sees a half-made name. Calls do not nest.
void hold_cleanup_signals();
void release_cleanup_signals();
