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
};

// Writes the usage text on standard error and ends the process with status 1.
[[noreturn]] void print_usage(const char* program_name);

// Reads the options and names of the command line; a malformed line ends the
// process through print_usage before anything is created.
run_settings parse_command_line(int argc, char** argv, const char* program_name);

// 0 when path may be written or is a name that exists all the same (a link
// that leads nowhere), else the errno that the write test left (ENOENT when
// there is no such name).
int write_access_error(const char* path);

// Creates the work file and the conversion itself: detection, the converter
// that the run calls for, and the move onto the output. Returns main's status.
int run_conversion(const run_settings& settings);
