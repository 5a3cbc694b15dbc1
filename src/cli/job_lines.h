// The lines one file of a many-files run says: kept as they come, while
// earlier files still have the turn, and written after its name once its
// turn has come, a whole line at a time, so that no line is ever split by
// another file's text.
#pragma once

#include <cstdio>
#include <string>

#include "cli/progress.h"

// A file's lines for standard output and for standard error.
struct job_lines {
    std::string said[2]; // not written out yet
};

// Which of the two streams a line goes to.
enum { LINES_OUT = 0, LINES_ERR = 1 };

// Writes data on stream. A failure is not reported: a standard output
// going nowhere does not stop the conversions, as it does not stop a
// one-file run, and a closed pipe raises SIGPIPE, which ends the run.
void write_out(std::FILE* stream, const std::string& data);

// Writes the complete lines of stream's text (all of it once done, a last
// line without its newline getting one, so the next file's text never
// joins it), each after "NAME: " (name as shown), clearing the status line
// first, and keeps the rest for later.
void write_lines(job_lines& lines, const std::string& shown_name, int stream, bool done,
                 progress_line& progress);
