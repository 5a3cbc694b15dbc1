// Running conversions and readings: one file on this thread, or many files
// on worker threads of this one process, their lines written in the order
// of the names whatever order the workers finish in.
#pragma once

#include "cli/cli.h"
#include "convert/convert.h"

// What the whole run shares, made once in main before any thread.
struct run_place {
    work_place work;   // the temporary folder and the umask
    unsigned workers;  // worker threads of a many-files run (at least 1)
};

// Converts the one file (or two names) of settings on this thread and
// writes its lines as they come. Returns the exit status.
int run_one_file(const run_settings& settings, run_place& place);

// -i: converts each name in place as a run given only that name would,
// up to settings.jobs at once. Returns 0 when every file was converted (or
// left as it was), else 1 after "N of M files failed".
int run_in_place(const run_settings& settings, run_place& place);

// -t and -l: reads each movie without converting it and says what it found,
// in the order of the names. Returns 0 when every movie is sound, 2 when
// the worst found is a warning, 1 when any has an error.
int run_inspection(const run_settings& settings, run_place& place);
