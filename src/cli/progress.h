// The status line of a run of many files: redrawn in place on standard
// error while files go by, out of the way of every other line, and gone at
// the end.
#pragma once

#include <chrono>
#include <cstdint>

struct progress_line {
    bool enabled = false;    // the run draws it
    bool drawn = false;      // a line stands on standard error now
    bool drawn_once = false; // a line was drawn at some time in the run
    std::chrono::steady_clock::time_point start; // when the run began
    std::chrono::steady_clock::time_point last;  // when it was last drawn
};

// Starts the clock of a run whose line is drawn when enabled.
void start_progress(progress_line& line, bool enabled);

// Takes the line off the screen, before any other text goes out.
void clear_progress(progress_line& line);

// Draws the line anew: files done of total (total 0 when not known yet),
// bytes read and written, files per second and, with a total, the time
// left. Unless force, at most ten times a second.
void draw_progress(progress_line& line, unsigned done, unsigned total, uint64_t read,
                   uint64_t written, bool force);
