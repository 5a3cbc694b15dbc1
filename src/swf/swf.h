// SWF containers: the 8-byte header, detection of the forms, and the
// streaming converters between the uncompressed form and the zlib ("CWS")
// and LZMA ("ZWS") forms, and between Scaleform's "GFX" and "CFX".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "swf/recreate.h"
#include "swf/tag_walker.h"
#include "workfile/messages.h"

constexpr unsigned SWF_HEADER_SIZE = 8;

// The first 8 bytes of every SWF file, in file order.
struct swf_header {
    unsigned char signature[3];   // "FWS" uncompressed, "CWS" zlib, "ZWS" LZMA; "GFX", "CFX"
    unsigned char version;        // copied unchanged by every conversion
    unsigned char file_length[4]; // little-endian length of the uncompressed form
};
static_assert(sizeof(swf_header) == SWF_HEADER_SIZE, "the header is 8 raw bytes");

enum swf_kind : int {
    SWF_UNCOMPRESSED = 1,
    SWF_COMPRESSED = 2,
    SWF_LZMA = 3,
    SWF_OTHER = -1,
};

// Whose signatures a movie carries. Scaleform's GFX and CFX movies have the
// header and body of FWS and CWS (with tags of their own, walked by their
// length like any other), and no LZMA form. Detection finds the family and
// every conversion keeps it: only the signature written depends on it.
enum swf_family : int {
    FAMILY_FLASH = 0,     // FWS, CWS, ZWS
    FAMILY_SCALEFORM = 1, // GFX, CFX
};

// The three signature letters of the form kind in family ("CFX"), or null
// where the family has no such form (Scaleform's LZMA, and SWF_OTHER).
const char* swf_signature(swf_family family, swf_kind kind);

// The form and family whose signature the first three bytes of header are;
// SWF_OTHER (and FAMILY_FLASH) for any other bytes: case matters. family
// may be null.
swf_kind signature_kind(const unsigned char* header, swf_family* family);

// Whether the size bytes at start begin with a movie's signature: what a
// walk through a folder takes for a movie.
bool begins_as_movie(const unsigned char* start, size_t size);

// begins_as_movie for the file open as fd, read from its start without
// moving its offset. A file that cannot be read counts as a movie, whose
// reading then says what is wrong.
bool file_begins_as_movie(int fd);

// Reads the little-endian 32-bit length field at bytes 4 to 7 of header.
uint32_t read_file_length(const unsigned char* header);
// Writes length into 4 bytes, lowest first, whatever the host's byte order.
void write_le32(unsigned char* bytes, uint32_t length);

struct codec_states;
struct buffer_output;

// Which failure ended a conversion, for a caller that answers with a code
// rather than the lines: set where the line is said.
enum conversion_fault : int {
    FAULT_NONE = 0,
    FAULT_HEADER,        // shorter than its header
    FAULT_WRONG_FORM,    // not the form the converter reads
    FAULT_NO_LZMA_FORM,  // a family without an LZMA form
    FAULT_CODEC,         // zlib or liblzma refused the data or could not be set up
    FAULT_CUT_STREAM,    // the compressed data ended before its end
    FAULT_TOO_LARGE,     // past what the 32-bit length field can say
    FAULT_OUTPUT_LIMIT,  // the body decoded past the caller's bound
    FAULT_READ,          // the input could not be read
    FAULT_WRITE,         // the result could not be written
    FAULT_NOTHING_TO_SALVAGE, // a cut body with no whole tag to keep
};

// What a salvage kept, as its line says it.
struct salvage_note {
    uint64_t length = 0;          // the salvaged movie's length
    uint32_t declared_length = 0; // the input's length field
    unsigned frames = 0;          // ShowFrame tags kept
    unsigned declared_frames = 0; // the input's frame count
    char reason[200] = "";        // why the body broke, as -t says it
};

// One conversion as the converters see it: the input, read from its start,
// and the work stream its result goes into, with what the messages call
// them, the sink they are said on, and the codec states they reuse. A
// converter neither closes the input nor ends the process: it returns false
// after saying what failed, and its caller abandons the work file.
struct conversion {
    std::FILE* in = nullptr;          // the input, at its start
    const char* in_path = nullptr;    // names the input in messages
    std::FILE* out = nullptr;         // the work stream; null once the converter closed it
    const char* out_path = nullptr;   // the output, as named
    const char* work_path = nullptr;  // the work file, for the messages about it
    message_sink sink;                // where its lines go
    codec_states* codecs = nullptr;   // the worker's codecs, reused from file to file
    swf_family family = FAMILY_FLASH; // the input's, whose signatures the result carries
    int mem_level = 9;                // zlib's memory level for compress_swf (the tool's 8 or 9;
                                      // the C API's 1 to 9)
    // Which bytes go to the sink's counter: a recompression counts what it
    // reads of the input and what it writes of the result, not the
    // uncompressed form between its two steps.
    bool count_read = true;
    bool count_written = true;
    // --salvage: a body that breaks keeps its whole tags (salvage.h), and
    // salvaged says that it did.
    bool salvage = false;
    bool salvaged = false;
    salvage_note salvage_kept;       // what a salvage kept, once salvaged is set
    // The caller puts the input's name before every line it is told, as a
    // run of many files does: the salvage's own lines then leave it out.
    bool lines_named = false;
    // The most bytes the uncompressed movie may have, header included: a
    // body that decodes past it stops with FAULT_OUTPUT_LIMIT. 0: no bound
    // but the format's.
    uint64_t max_output = 0;
    // A result held in memory rather than a file (buffer_stream.h): cut and
    // rewritten through it, as it has no descriptor.
    buffer_output* memory_out = nullptr;
    // The input's size when it has no descriptor to ask; -1 to ask fstat.
    int64_t known_in_size = -1;
    conversion_fault fault = FAULT_NONE; // what failed, once a converter returned false
    bool length_fixed = false;       // the length field was corrected
    // A decoding that breaks still writes what the codec handed out before
    // the break, for a caller that gives back what decoded.
    bool keep_decoded = false;
};

// Hands the bytes read and written to the conversion's counter, as far as
// it counts them.
inline void count_conversion_bytes(const conversion& c, uint64_t read, uint64_t written)
{
    count_bytes(c.sink, c.count_read ? read : 0, c.count_written ? written : 0);
}

// Reads the kind and family of the input open as in, a stream at the start
// of its file, from its first three bytes, through its descriptor: the
// stream is left as it was. Returns false after "Header error" when it is
// shorter than a header or cannot be read.
bool detect_swf_kind(std::FILE* in, swf_kind* kind, swf_family* family, const message_sink& sink);

// Compresses the "FWS" input (or "GFX", as c.family says) into the work
// stream at zlib level (1 to 9) and memory level c.mem_level, window 15,
// the default strategy, and closes the work stream. Returns false
// after its message on every failure.
bool compress_swf(conversion& c, int level);

// Decompresses the "CWS" input (or "CFX", as c.family says) into the work
// stream, correcting the length field when it disagrees with the body, and
// closes the work stream. Returns false after its message on every failure.
bool decompress_swf(conversion& c);

// Compresses as compress_swf does, with libdeflate in 1 MiB blocks spliced
// into one zlib stream: level (1 to 9) picks the libdeflate level, threads
// (at least 1) how many blocks are compressed at once. Every block is
// decoded again and compared with its input before it is written.
bool compress_swf_in_blocks(conversion& c, int level, unsigned threads);

// Compresses the "FWS" input into the LZMA form ("ZWS") with the LZMA
// preset level (1 to 9) and a dictionary no larger than the body needs.
// A family without an LZMA form is refused with "No LZMA form".
bool compress_lzma_swf(conversion& c, int level);

// Decompresses the "ZWS" input as decompress_swf does a "CWS" one: the LZMA
// data must end with its end marker, whatever the length fields say.
bool decompress_lzma_swf(conversion& c);

// Copies the whole input into the work stream and closes it. Returns false
// after its message on a read or write error.
bool copy_swf(conversion& c);

// The most problems one inspection reports; later ones are counted, not kept.
constexpr unsigned MAX_PROBLEMS = 8;
constexpr size_t PROBLEM_TEXT_SIZE = 200;

// What kind of thing is wrong: a short name for each, written in JSON as
// problem_kind_name gives it. The names are an interface: never renamed.
enum problem_kind : int {
    // Errors: the movie cannot be read whole.
    PROBLEM_OPEN_ERROR,        // "open-error": the file cannot be opened
    PROBLEM_NOT_REGULAR_FILE,  // "not-regular-file": a FIFO, device or socket
    PROBLEM_IS_DIRECTORY,      // "is-directory"
    PROBLEM_READ_ERROR,        // "read-error"
    PROBLEM_SHORT_HEADER,      // "short-header": fewer than 8 bytes
    PROBLEM_NOT_SWF,           // "not-swf": no FWS, CWS, ZWS, GFX or CFX signature
    PROBLEM_SHORT_LZMA_HEADER, // "short-lzma-header": a ZWS file of fewer than 17 bytes
    PROBLEM_CODEC_ERROR,       // "codec-error": zlib or liblzma refused the data
    PROBLEM_CUT_STREAM,        // "cut-stream": the compressed data ends before its end
    PROBLEM_TOO_LARGE,         // "too-large": the body passes 4 GiB
    PROBLEM_TERMINAL,          // "terminal": standard input is a terminal
    PROBLEM_STDIN_IN_USE,      // "stdin-in-use": standard input holds the list of names
    // Warnings: the movie decodes whole but disagrees with itself; but for
    // the two kinds of a body cut short, cut-body and tag-past-end, which
    // are errors.
    PROBLEM_LENGTH_FIELD,      // "length-field": the header's length is not the real one
    PROBLEM_TRAILING_BYTES,    // "trailing-bytes": bytes after the compressed data
    PROBLEM_DATA_LENGTH_FIELD, // "data-length-field": a ZWS compressed-length field is wrong
    PROBLEM_CUT_BODY,          // "cut-body": the body ends inside the movie's or a tag's header (error)
    PROBLEM_TAG_PAST_END,      // "tag-past-end": a tag's data runs past the body's end (error)
    PROBLEM_MISSING_END_TAG,   // "missing-end-tag": the body ends between tags, no End tag
    PROBLEM_BYTES_AFTER_END,   // "bytes-after-end": body bytes after the End tag
    PROBLEM_FRAME_COUNT,       // "frame-count": the declared count is not the ShowFrames found
};

// The short name of kind, as in the comments above.
const char* problem_kind_name(problem_kind kind);

// One thing wrong with a movie: an error (it cannot be read whole) or a
// warning (it can, but something in it disagrees with the rest).
struct swf_problem {
    bool error;
    problem_kind kind;
    char text[PROBLEM_TEXT_SIZE]; // one line, no file name, no newline
};

// The bytes of a SHA-256 digest.
constexpr unsigned SWF_SHA256_BYTES = 32;

// The FileAttributes flags of a movie, as the first tag holds them.
struct movie_attributes {
    bool as3 = false;             // ActionScript 3: the player runs the movie in AVM2
    bool use_network = false;     // a local movie may reach the network, not local files
    bool has_metadata = false;    // the movie says it has a Metadata tag
    bool use_gpu = false;
    bool use_direct_blit = false;
};

// What reading a movie without converting it found. Fields that could not be
// read say so by the flags beside them.
struct swf_report {
    bool opened = false;         // the file could be opened, and is no folder
    bool not_movie = false;      // it was read, and does not begin with a movie's signature
    bool header_read = false;    // its first 8 bytes were there
    swf_kind kind = SWF_OTHER;
    swf_family family = FAMILY_FLASH;
    unsigned version = 0;
    uint32_t length_field = 0;   // the header's declared length
    uint64_t file_size = 0;      // the file's size on disk
    bool has_data_length = false; // a ZWS file's compressed-length field was read
    uint32_t data_length_field = 0;
    bool decoded = false;        // the whole body was decoded
    uint64_t length = 0;         // header and body bytes, as far as decoded
    uint64_t trailing_bytes = 0; // bytes after the compressed data
    bool walked = false;         // the walk below was fed (the header was an SWF one)
    tag_walk walk;
    // What --salvage would keep of a body that breaks: the salvaged movie's
    // length and frames; salvage_known is false for a whole movie and for
    // one with nothing to keep.
    bool salvage_known = false;
    uint64_t salvage_length = 0;
    unsigned salvage_frames = 0;
    // SHA-256 of the file's bytes (from where it was read), and of the
    // movie as -d writes it for a compressed input: the uncompressed
    // signature, the version, the true length and the decoded body, the
    // same for every form. The movie's is known only for a body decoded to
    // its end (its tags may still be cut).
    bool sha256_known = false;
    unsigned char sha256[SWF_SHA256_BYTES] = {};
    bool movie_sha256_known = false;
    unsigned char movie_sha256[SWF_SHA256_BYTES] = {};
    // What the tags say, known once the walk has passed the movie's own
    // header (tags_read): the first tag's FileAttributes flags, when it is
    // one (attributes_known); the machine the player runs it in, 2 for an
    // AS3 movie, else 1; its script tags; the DefineBinaryData tags that
    // hold a movie; whether a Metadata tag is there.
    bool tags_read = false;
    bool attributes_known = false;
    movie_attributes attributes;
    unsigned avm = 0;
    script_counts scripts = {};
    uint64_t movies_inside = 0;
    bool metadata = false;
    // With inspect_options.recreate, for a CWS movie decoded whole: the
    // lowest zlib setting whose deflate output is the file's stream byte
    // for byte (zlib_known), or none.
    bool zlib_known = false;
    zlib_setting zlib = {0, 0};
    unsigned problem_count = 0;  // all problems found, kept or not
    unsigned error_count = 0;    // the errors among them
    swf_problem problems[MAX_PROBLEMS];
};

// What an inspection does beyond reading the movie.
struct inspect_options {
    bool hashes = true;    // take the file's and the movie's SHA-256 (-t needs neither)
    bool recreate = false; // look for the zlib setting that gives a CWS stream back
};

// Reads the movie at path completely, decoding its body with the same
// decoders as a conversion (whose states, in codecs, it reuses) and
// walking its tags, and fills report. Writes nothing anywhere and never
// ends the process: every failure is a problem in the report.
void inspect_swf(const char* path, codec_states& codecs, swf_report& report,
                 const inspect_options& options = inspect_options());

// inspect_swf for a movie open as in (a stream over memory, say), read from
// where it stands, whose size is file_size; closes in.
void inspect_swf_stream(std::FILE* in, uint64_t file_size, codec_states& codecs,
                        swf_report& report, const inspect_options& options = inspect_options());

// inspect_swf for a movie already open as fd (standard input, say), read
// from where fd stands; fd stays open, its position past what was read. The
// file size is what is left of a regular file, else the count of bytes up
// to the end of the input, all of which are read.
void inspect_swf_fd(int fd, codec_states& codecs, swf_report& report,
                    const inspect_options& options = inspect_options());

// 0 when the report has no problem, 2 when it has only warnings, 1 when it
// has an error: the exit status of a test of that one movie.
int report_status(const swf_report& report);
