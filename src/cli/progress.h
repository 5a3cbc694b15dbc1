// The status line of a run of many files: redrawn in place on standard
// error while files go by, out of the way of every other line, and gone at
// the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "cli/cli.h"

// Drawn and cleared by the run's driver; a stop signal clears it from the
// thread that ends the run, after which it is never drawn again.
struct progress_line {
    std::mutex lock;         // guards drawn and stopped
    bool stopped = false;    // the run is ending by a signal: nothing more is drawn
    bool enabled = false;    // the run draws it
    bool drawn = false;      // a line stands on standard error now
    bool drawn_once = false; // a line was drawn at some time in the run
    std::chrono::steady_clock::time_point start; // when the run began
    std::chrono::steady_clock::time_point last;  // when it was last drawn
};

// Whether a run draws its status line: asked for, or by default when
// standard error is a terminal and the run has more than one file.
bool progress_wanted(const run_settings& settings);

// Starts the clock of a run whose line is drawn when enabled; from then
// on until end_progress a stop signal takes the line off the screen.
void start_progress(progress_line& line, bool enabled);

// Takes the line off the screen for good, at the end of the run.
void end_progress(progress_line& line);

// Takes the line off the screen, before any other text goes out.
void clear_progress(progress_line& line);

// Draws the line anew: files done of total (total 0 when not known yet),
// bytes read and written, files per second and, with a total, the time
// left. Unless force, at most ten times a second.
void draw_progress(progress_line& line, unsigned done, unsigned total, uint64_t read,
                   uint64_t written, bool force);
