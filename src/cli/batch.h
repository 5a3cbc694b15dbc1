// Many files in one run: a child process per name, each running exactly
// what a run given that one name runs, its output brought back through two
// pipes and written out whole lines at a time, in the order of the names.
#pragma once

#include <string>

#include "cli/cli.h"

// What a child runs for one name, with the settings of the command line.
// Returns the child's exit status; it may also end the process itself, as
// the one-file run does on most failures.
typedef int (*file_run)(const run_settings& settings, const char* name);

// How a batch writes its children's lines: as they are, or each after the
// name it is about and ": "; or, for records, standard error as it is and
// standard output handed whole to a record_taker.
enum batch_lines { LINES_AS_WRITTEN, LINES_NAMED, LINES_RECORDS };

// Takes what a child wrote on its standard output, in the order of the
// names, once the child has ended; returns the status it means for the run
// (0, 1 for an error, 2 for a warning).
typedef int (*record_taker)(const char* name, const std::string& record);

// Runs run_file in a child process (fork, no exec) for each name of
// settings.names, or of the NUL-ended list settings.names_from ("-" for
// standard input), up to settings.jobs at once (0: one per processor). Each
// child's standard output and error go to ours through pipes (under
// settings.quiet its standard output stays where ours goes), whole lines at
// a time and in the order of the names whatever the number of jobs. A name
// whose file an earlier name already has (same device and inode) is skipped
// with a line on standard error; an empty name in the list is reported and
// fails. Returns 0 when every run returned 0, else 1 after the line
// "N of M files failed" on standard error, or 1 at once when the list
// cannot be opened. A terminating signal stops the start of new children, is
// passed on to the running ones and, once they have ended, ends the process.
//
// With LINES_RECORDS each child's standard output goes to take_record
// instead, no name is skipped for having been seen, no "files failed" line
// is written, and the status is the worst take_record returned (1 before 2
// before 0), or 1 when a child failed or the list could not be read.
int run_batch(const run_settings& settings, file_run run_file, batch_lines lines,
              record_taker take_record = nullptr);

// -i: converts each name in place as `swfflip NAME` (a flip) or
// `swfflip -r ... NAME` would, through run_batch with named lines. Returns
// run_batch's status.
int run_in_place(const run_settings& settings);
