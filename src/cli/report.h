// What -t and -l say about a movie that was read without converting it:
// the problem lines of a test, and the rows, totals and JSON lines of a list.
#pragma once

#include <cstdint>

#include "swf/swf.h"

// Writes each problem of report on standard error as "NAME: text", and with
// verbose "NAME: ok" on standard output when there is none.
void print_problems(const char* name, const swf_report& report, bool verbose);

// The sums a list of several movies ends with.
struct list_totals {
    unsigned files = 0;
    uint64_t file_size = 0; // all files' sizes
    uint64_t length = 0;    // the uncompressed lengths of those read whole
    uint64_t read_size = 0; // the file sizes of those read whole
};

// Writes the list's column headings on standard output.
void print_list_header();

// Writes the list row of one movie on standard output and adds it to totals.
void print_list_row(const char* name, const swf_report& report, list_totals& totals);

// Writes the totals line that follows the rows of several movies.
void print_list_totals(const list_totals& totals);

// Writes one movie as one JSON object on one line of standard output, every
// field of the report in it and null for what could not be read. A name
// that is not valid UTF-8 keeps its odd bytes as the escapes \udc80 to
// \udcff, which Python reads back with errors="surrogateescape".
void print_json_line(const char* name, const swf_report& report);
