// -t and -l: each movie is read in a child of the many-files driver, which
// hands the report back whole; this process writes every line about it, so
// the lines come in the order of the names however many run at once.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "cli/batch.h"
#include "cli/cli.h"
#include "cli/quote.h"
#include "cli/report.h"

// What the run shows of each report: -t, -l, -l --json, and -v. Set once by
// run_inspection before any report comes back.
static const run_settings* g_shown = nullptr;

// The sums of the listed movies, added to as each row is written.
static list_totals g_totals;

// How many tested movies were sound, warned of, failed; added to as each
// report is shown.
static test_counts g_counts;

// The child's part: reads the movie and writes the report, as raw bytes, on
// its standard output, which leads back to the driver.
static int read_in_child(const run_settings& settings, const char* name)
{
    static swf_report report;
    inspect_name(settings, name, report);
    const char* data = reinterpret_cast<const char*>(&report);
    size_t left = sizeof report;
    while (left > 0) {
        ssize_t done = write(STDOUT_FILENO, data, left);
        if (done <= 0)
            return 1;
        data += done;
        left -= static_cast<size_t>(done);
    }
    return 0;
}

// The driver's part, in the order of the names: shows one report.
static int show_report(const char* name, const std::string& record)
{
    static swf_report report;
    if (record.size() != sizeof report) {
        std::fprintf(stderr, "%s: error: the reading ended before its report\n",
                     quoted_name(name).c_str());
        count_movie(g_counts, 1);
        return 1;
    }
    std::memcpy(&report, record.data(), sizeof report);
    if (g_shown->list && g_shown->json)
        print_json_line(name, report);
    else if (g_shown->list)
        print_list_row(name, report, g_totals);
    print_problems(name, report, *g_shown);
    count_movie(g_counts, report_status(report));
    return report_status(report);
}

int run_inspection(const run_settings& settings)
{
    g_shown = &settings;
    bool table = settings.list && !settings.json;
    if (table)
        print_list_header();
    // The reports come back through the children's standard output, which
    // -q must not send where ours goes: quiet is print_problems' to apply.
    run_settings reading = settings;
    reading.quiet = false;
    int status = run_batch(reading, read_in_child, LINES_RECORDS, show_report);
    if (table && g_totals.files > 1)
        print_list_totals(g_totals);
    if (settings.test && settings.verbose)
        print_test_counts(g_counts);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::perror("Write error");
        return 1;
    }
    return status;
}
