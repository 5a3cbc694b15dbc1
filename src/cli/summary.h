// What a many-files conversion counts as its files are written out, and the
// lines that end it: "N of M files failed" and, when asked for or after a
// status line, "swfflip: N files: ..." with the bytes read and written.
#pragma once

#include <cstdint>

#include "convert/convert.h"

// The files of a run so far, by what became of them.
struct run_tallies {
    unsigned failed = 0;        // names whose conversion failed
    unsigned skipped = 0;       // left as they were: in the wanted form, or named before
    unsigned warned = 0;        // of those, left with a warning (other links, folders),
                                // and salvaged movies
    unsigned not_movies = 0;    // found in folders, and no movies
    unsigned copied = 0;        // -o: already in the wanted form, copied as they were
    uint64_t converted_in = 0;  // the sizes of the files converted, before
    uint64_t converted_out = 0; // and after
};

// Counts one file written out: failed, or as outcome says; one that was
// not wanted (no worker had it) as skipped. A reading (reading) converts
// nothing, so counts no sizes.
void tally_file(run_tallies& tallies, const convert_outcome& outcome, bool wanted, bool failed,
                bool reading);

// Writes the lines that end a conversion of total names on standard error:
// the failed files when there were any, and with full the summary, which
// after a walk (walked) says how many files were no movies and under -o
// (mirrored) how many were copied.
void print_run_summary(const run_tallies& tallies, unsigned total, bool full, bool walked,
                       bool mirrored);
