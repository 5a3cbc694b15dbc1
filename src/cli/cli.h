// The command line: options and names, and the runs of one file or many
// that they start; the output check and the run modes are src/convert's.
#pragma once

enum run_direction { DIRECTION_COMPRESS, DIRECTION_DECOMPRESS };

// What an -i run without -r makes of each movie: the flip, or one form for
// every movie, leaving those already in it.
enum in_place_goal {
    TARGET_NONE,        // -i alone (or with -z, -b): each movie flips into its other form
    TARGET_COMPRESSED,  // -i -c: without -z FWS becomes CWS, CWS and ZWS are left; with -z
                        // FWS and CWS become ZWS, ZWS is left ("already compressed, skipped")
    TARGET_UNCOMPRESSED // -i -d or -i -0: CWS and ZWS become FWS; FWS is left as it is
                        // ("already uncompressed, skipped")
};

// Whether a run draws its one status line on standard error.
enum progress_mode {
    PROGRESS_AUTO, // only when standard error is a terminal and the run has more than one file
    PROGRESS_ON,   // --progress: on whatever standard error is, -q or not
    PROGRESS_OFF   // --no-progress
};

// What the options and names asked for; held by main for the whole run.
struct run_settings {
    run_direction direction = DIRECTION_COMPRESS;
    bool direction_set = false;     // -c or -d seen; a second one is refused
    bool want_uncompressed = false; // -d or -0 seen; never switched off again
    bool overwrite = false;         // -f
    bool recompress = false;        // -r
    bool lzma = false;              // -z: compression writes ZWS; ZWS is read with or without it
    int level = 9;                  // -1 .. -9: every compression's zlib level or LZMA preset
    const char* in_path = nullptr;  // points into argv
    const char* out_path = nullptr; // the same name as in_path in the one-name forms
    bool one_name = false;
    bool toggle = false; // one name and nothing else on the line, but -z
    // Pipes, in the two-name forms only (a file named "-" is given as "./-").
    bool in_stdin = false;   // the input is "-": the movie comes from standard input
    bool out_stdout = false; // the output is "-" or "/dev/stdout": the movie goes to standard
                             // output, and -f is not needed for it
    // Many files in one run.
    bool in_place = false;                  // -i: every name is a file converted in place
    const char* output_dir = nullptr;       // -o: every name is a file converted into DIR/NAME
    in_place_goal in_place_target = TARGET_NONE; // -i or -o without -r: see in_place_goal; with
                                                 // -r always TARGET_NONE
    bool quiet = false;               // -q: nothing on standard output; with -t, errors only
    unsigned jobs = 1;                // -T: files converted at once; 0 for one per processor
    const char* names_from = nullptr; // --files0-from: the file of NUL-ended names, "-" for stdin
    char** names = nullptr;           // the names of an -i, -t or -l run, in argv
    bool recursive = false;           // -R: the folders among the names are walked
    int name_count = 0;
    progress_mode progress = PROGRESS_AUTO; // --progress, --no-progress: the last one given wins
    // Compression with libdeflate in blocks.
    bool better = false; // -b: compress with libdeflate in 1 MiB blocks
    // --salvage: a broken movie keeps its whole tags; two names only.
    bool salvage = false;
    // Reading without converting.
    bool test = false;          // -t: decode each movie and walk its tags
    bool list = false;          // -l: one row per movie
    bool verbose = false;       // -v: with -t, "NAME: ok" for a sound movie and the counts at
                                // the end; with -i, a summary line at the end
    bool json = false;          // --json: with -l, a JSON object per movie
    bool csv = false;           // --csv: with -l, a heading row and a CSV row per movie
    bool recreate = false;      // --recreate: with -l, the zlib setting that gives a CWS back
    // --mem-level: zlib's memory level for CWS written by zlib, 8 or 9.
    int mem_level = 9;
    bool mem_level_set = false;
    bool inspect_stdin = false; // -t or -l: one of the names (once at most) is "-", a movie
                                // read from standard input
    // Seen so far, for the checks at the end of the command line.
    bool compress_set = false;     // -c: with -i, the compressed form for every movie
    bool level_set = false;        // -1 .. -9
    bool converting_set = false;   // -c, -d, -0, -r, -f, -b or a level: not with -t or -l
    bool flip_options_only = true; // only -z, -b, -i, -q, -T, --files0-from, --progress,
                                   // --no-progress and a level with -b: one name is a flip
};

// The number of processors this process may run on, at least 1.
unsigned processor_count();

// Writes the usage text on standard error and ends the process with status 1.
[[noreturn]] void print_usage(const char* program_name);

// Reads the options and names of the command line. A malformed line ends the
// process with status 1 before anything is created: with the usage text
// when only the original options are involved, else with one line saying
// what is wrong and where to look.
run_settings parse_command_line(int argc, char** argv, const char* program_name);
