/*
 * Sorts each finished file into one outcome counter at most and prints the totals at the end.
 * Converted files have no counter: their number is what remains of the total once the others are
 * subtracted.
 */
#include "cli/summary.h"

#include <cstdio>

void tally_file(run_tallies& tallies, const convert_outcome& outcome, bool wanted, bool failed,
                bool reading)
{
    // A salvaged movie is converted, with a warning.
    tallies.warned += !failed && outcome.salvaged ? 1 : 0;
    // The order decides: a failure hides every other outcome, so a failed file adds no sizes.
    if (failed) {
        ++tallies.failed;
    } else if (outcome.not_movie) {
        ++tallies.not_movies;
    } else if (outcome.copied) {
        ++tallies.copied;
        // A copy's bytes count as read and written, though it is not among the converted.
        tallies.converted_in += outcome.in_size;
        tallies.converted_out += outcome.out_size;
    } else if (outcome.skipped || !wanted) {
        ++tallies.skipped;
        tallies.warned += outcome.warned ? 1 : 0;
    } else if (!reading) {
        tallies.converted_in += outcome.in_size;
        tallies.converted_out += outcome.out_size;
    }
}

void print_run_summary(const run_tallies& tallies, unsigned total, bool full, bool walked,
                       bool mirrored)
{
    if (tallies.failed > 0)
        std::fprintf(stderr, "%u of %u files failed\n", tallies.failed, total);
    if (!full)
        return;
    // A walk says how many files it found were no movies, a mirror how
    // many it copied as they were.
    char not_movies[48] = "";
    // At most 23 characters, so 48 bytes suffice; left empty, it prints nothing.
    if (walked)
        std::snprintf(not_movies, sizeof not_movies, ", %u not movies", tallies.not_movies);
    char copied[48] = "";
    if (mirrored)
        std::snprintf(copied, sizeof copied, ", %u copied", tallies.copied);
    // With 10 names, 1 copied, 2 skipped, 1 failed and 1 no movie, 5 are converted. The four must
    // not exceed total, or the unsigned subtraction wraps.
    std::fprintf(stderr,
                 "swfflip: %u files: %u converted%s, %u skipped%s, %u failed; %llu bytes "
                 "read, %llu bytes written\n",
                 total,
                 total - tallies.copied - tallies.skipped - tallies.failed - tallies.not_movies,
                 copied, tallies.skipped, not_movies, tallies.failed,
                 static_cast<unsigned long long>(tallies.converted_in),
                 static_cast<unsigned long long>(tallies.converted_out));
}
