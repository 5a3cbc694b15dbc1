// Converting one file: the output check, the work file, detection, the
// converter the run calls for and the move onto the output, as one call that
// returns its outcome and says every line through the sink it is given.
// Nothing here prints or ends the process; what a conversion needs lives in
// a context that one worker reuses from file to file.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "swf/codecs.h"
#include "swf/swf.h"
#include "workfile/workfile.h"

// What one conversion is asked to do.
struct convert_request {
    const char* in_path = nullptr;  // the input as named
    const char* out_path = nullptr; // the output as named; the same name in place
    bool one_name = false;          // in place: the output is the input's own name
    bool toggle = false;            // the flip: into the other form
    bool recompress = false;        // -r
    bool want_uncompressed = false; // -d or -0
    bool decompress = false;        // the direction is decompression (-d, -0)
    bool overwrite = false;         // -f
    bool lzma = false;              // compression writes the LZMA form
    bool better = false;            // compression with libdeflate in blocks
    unsigned block_threads = 1;     // blocks compressed at once with better
    int level = 9;                  // 1 to 9
    int mem_level = 9;              // zlib's memory level, 8 or 9, for CWS written by zlib
    bool many = false;              // one of many files (-i): folders said as folders
    // -i -c and -i -d: a movie already in the wanted form is left as it is.
    bool skip_compressed = false;   // leave CWS and ZWS (or, with lzma, ZWS) movies
    bool skip_uncompressed = false; // leave FWS movies
    // A file found in a folder, not named: one that does not begin as a
    // movie is no movie, left as it is without a word.
    bool pass_non_movies = false;
    // In place, a file with other links would part from them: it is left
    // as it is, with a warning (-i without -f).
    bool refuse_links = false;
    bool defer_folder_sync = false; // the caller syncs the output's folder
    bool defer_move = false;        // the caller syncs and moves the result (finish_move)
    // Pipes: the input is standard input, copied first into a work file of
    // its own; the result goes to standard output once it is complete.
    bool from_stdin = false;
    bool to_stdout = false;
    // --salvage: a broken movie keeps its whole tags (swf/salvage.h).
    bool salvage = false;
    // -o: the output is out_name in the folder the caller opened as
    // out_folder_fd (never looked up by a path, so no link on the way is
    // followed); out_path only names it in messages. It is a new file of
    // the runner's with a new output's mode and the input's times, also
    // when -f replaces what stood there; an existing output is otherwise
    // left as it is, with a warning. The input is read without changing
    // its access time where that may be asked for.
    int out_folder_fd = -1;
    const char* out_name = nullptr;
    // With skip_compressed or skip_uncompressed: a movie already in the
    // wanted form is copied as it is instead of left.
    bool copy_finished = false;
};

// What became of it.
struct convert_outcome {
    int status = 1;          // the exit status a run of this one file ends with:
                             // 0, 1, or 2 for a salvaged movie
    bool salvaged = false;   // the result holds what decoded of a broken movie
    bool skipped = false;    // left as it was, already in the wanted form
    bool warned = false;     // left as it was, with a warning (other links, an existing
                             // output under -o)
    bool not_movie = false;  // left as it was: no movie (pass_non_movies)
    bool copied = false;     // already in the wanted form, copied as it is (copy_finished)
    bool replaced = false;   // the result took the output's name
    uint64_t in_size = 0;    // the input's size in bytes
    uint64_t out_size = 0;   // the result's size in bytes
    dev_t dev = 0;           // the result's identity, once replaced
    ino_t ino = 0;
    int folder_to_sync = -1; // with defer_folder_sync: the folder for the caller to sync, or -1
};

// Size of each stdio buffer a worker gives its streams.
constexpr size_t STREAM_BUFFER_SIZE = 128 * 1024;

// One worker's context: its codecs and buffers, and the run's shared work place.
struct convert_context {
    work_place* place = nullptr;
    codec_states codecs;
    char read_buffer[STREAM_BUFFER_SIZE];
    char write_buffer[STREAM_BUFFER_SIZE];
    unsigned char copy_buffer[STREAM_BUFFER_SIZE];
    // A recompression's uncompressed form, kept empty between recompressions.
    work_file scratch;

    // The copy buffer as a stream's buffer, for a stream open while no copy is.
    char* copy_buffer_chars() { return reinterpret_cast<char*>(copy_buffer); }
};

// Makes a context for a worker of the run whose shared state is place.
// Returns null when its memory cannot be had.
convert_context* open_convert_context(work_place& place);
void close_convert_context(convert_context* context);

// A finished result waiting for its sync and move: the work file, and what
// the move needs of the output as it was found before the conversion.
struct pending_move;

// Converts one file as the request says; every line goes to sink, at the
// moment it is known. With request.defer_move, a result due to be moved is
// left in *pending (else null) for finish_move, which a thread of the
// caller's may run while this context converts the next file.
convert_outcome convert_file(convert_context& context, const convert_request& request,
                             const message_sink& sink, pending_move** pending = nullptr);

// Syncs and moves a pending result as convert_file would have, saying its
// lines on the sink the conversion had, and completes outcome (status,
// replaced, sizes, identity, folder to sync). buffer (size bytes) serves a
// copy across filesystems. Releases pending.
void finish_move(pending_move* pending, unsigned char* buffer, size_t size,
                 convert_outcome& outcome);
