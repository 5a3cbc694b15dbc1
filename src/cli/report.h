// What -t and -l say about a movie that was read without converting it:
// the problem lines of a test and its counts, and the rows, totals and JSON
// lines of a list. Every name they write is quoted as quote.h says, so that
// one line is always one movie.
#pragma once

#include <cstdint>
#include <string>

#include "cli/cli.h"
#include "swf/codecs.h"
#include "swf/swf.h"

// Reads the movie that name stands for into report: the file of that name,
// or standard input for "-" (not when the list of names comes from there,
// nor from a terminal: each is an error in the report). Never ends the
// process and writes nothing.
void inspect_name(const run_settings& settings, const char* name, codec_states& codecs,
                  swf_report& report);

// Writes each problem of report on standard error as "NAME: error: text"
// or "NAME: warning: text"; with settings.quiet the errors only. With
// settings.verbose (and not quiet) writes "NAME: ok" on standard output
// when there is no problem.
void print_problems(const char* name, const swf_report& report, const run_settings& settings);

// How many movies of a test were sound, had warnings, had errors.
struct test_counts {
    unsigned sound = 0;
    unsigned warned = 0;
    unsigned failed = 0;
};

// Adds one movie whose status (0, 2 or 1, as report_status gives it) is status.
void count_movie(test_counts& counts, int status);

// Writes the line that ends -t -v on standard error:
// "N movies tested: A sound, B with warnings, C with errors", and after a
// walk (walked) ", D not movies".
void print_test_counts(const test_counts& counts, bool walked, unsigned not_movies);

// The sums a list of several movies ends with, over the movies without an
// error: each column counts the same files.
struct list_totals {
    unsigned files = 0;       // all files listed
    unsigned with_errors = 0; // those left out of the sums
    uint64_t file_size = 0;   // the sizes of the others
    uint64_t length = 0;      // their uncompressed lengths
};

// Writes the list's column headings on standard output.
void print_list_header();

// Writes the list row of one movie on standard output and adds it to totals.
void print_list_row(const char* name, const swf_report& report, list_totals& totals);

// Writes the totals line that follows the rows of several movies: its name
// column is "(totals, N files)", or "total (K with errors not counted)"
// when K of them had an error.
void print_list_totals(const list_totals& totals);

// Writes one movie as one JSON object on one line of standard output, every
// field of the report in it and null for what could not be read. A name
// that is not valid UTF-8 keeps its odd bytes as the escapes \udc80 to
// \udcff, which Python reads back with errors="surrogateescape"; control
// characters, U+2028 and U+2029 are escaped, so the line is one line to
// any reader. with_zlib (--recreate) adds the "zlib" field.
void print_json_line(const char* name, const swf_report& report, bool with_zlib);

// A SHA-256 digest in lower-case hex.
std::string digest_hex(const unsigned char* digest);

// Writes the heading row of -l --csv on standard output: the names of the
// JSON fields, those of nested objects dotted ("attributes.as3").
void print_csv_header(bool with_zlib);

// Writes one movie as one CSV row on standard output, the fields of
// print_json_line in the same order: a field with a comma, a quote or a
// line end in quotes, its quotes doubled; null as an empty field; the
// problems as their kinds, separated by spaces; the name as its bytes.
void print_csv_row(const char* name, const swf_report& report, bool with_zlib);

// Writes what a reading of many movies found about the movie name: under
// -l its CSV row, JSON line or list row (added to totals), then its
// problems; and counts it among the movies of a test.
void print_reading(const char* name, const swf_report& report, const run_settings& settings,
                   list_totals& totals, test_counts& counts);
