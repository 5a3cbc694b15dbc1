// The command line: options and names, the output check and the run modes.
#pragma once

// zlib level for every compression of the run, 1 to 9; set by the options -1 to -9.
extern int g_compress_level;

enum run_direction { DIRECTION_COMPRESS, DIRECTION_DECOMPRESS };

// What the options and names asked for; held by main for the whole run.
struct run_settings {
    run_direction direction = DIRECTION_COMPRESS;
    bool direction_set = false;     // -c or -d seen; a second one is refused
    bool want_uncompressed = false; // -d or -0 seen; never switched off again
    bool overwrite = false;         // -f
    bool recompress = false;        // -r
    bool lzma = false;              // -z: the compressed form of this run is ZWS
    const char* in_path = nullptr;  // points into argv
    const char* out_path = nullptr; // the same name as in_path in the one-name forms
    bool one_name = false;
    bool toggle = false; // one name and nothing else on the line, but -z
    // Many files in one run.
    bool in_place = false;            // -i: every name is a file converted in place
    bool quiet = false;               // -q: nothing on standard output
    unsigned jobs = 1;                // -T: files converted at once; 0 for one per processor
    const char* names_from = nullptr; // --files0-from: the file of NUL-ended names, "-" for stdin
    char** names = nullptr;           // the names of an -i run, in argv
    int name_count = 0;
    // Compression with libdeflate in blocks.
    bool better = false; // -b: compress with libdeflate in 1 MiB blocks
    // Reading without converting.
    bool test = false;    // -t: decode each movie and walk its tags
    bool list = false;    // -l: one row per movie
    bool verbose = false; // -v: with -t, "NAME: ok" for a sound movie
    bool json = false;    // --json: with -l, a JSON object per movie
    // Seen so far, for the checks at the end of the command line.
    bool compress_set = false;     // -c: no form of -i takes it
    bool level_set = false;        // -1 .. -9
    bool converting_set = false;   // -c, -d, -0, -r, -f, -b or a level: not with -t or -l
    bool flip_options_only = true; // only -z, -b, -i, -q, -T, --files0-from and a level with
                                   // -b: one name is a flip
};

// The number of processors this process may run on, at least 1.
unsigned processor_count();

// Writes the usage text on standard error and ends the process with status 1.
[[noreturn]] void print_usage(const char* program_name);

// Reads the options and names of the command line; a malformed line ends the
// process through print_usage before anything is created.
run_settings parse_command_line(int argc, char** argv, const char* program_name);
