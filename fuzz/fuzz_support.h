// What the decoder and compressor targets share: in-memory files for the
// pieces that need real ones, reading them in place, and comparing walks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "swf/converter_io.h"
#include "swf/swf.h"
#include "swf/tag_walker.h"
#include "workfile/messages.h"

// A stream over an anonymous file in memory (memfd): a real file, which can
// be fstat'ed and cut back with ftruncate, yet with no name to clean up.
// Opened for reading and writing; aborts when it cannot be made.
std::FILE* open_memory_file(const char* name);

// Lines said by the code under test: kept until the next clear, each
// checked to be whole (one or more lines, each ending in a newline, no NUL).
struct line_log {
    std::string out;    // what went to standard output
    std::string err;    // what went to standard error
    void clear() { out.clear(); err.clear(); }
};

// A sink that appends every line to log, and aborts on a text that is not
// whole lines.
message_sink log_sink(line_log& log);

// A sink that drops every line.
message_sink discard_sink();

// A decoder's output: a file in memory, so that restart_body can cut it
// back, and a copy of its body once written. The file is read, not mapped:
// cutting back a mapped file makes the kernel flush every core's TLB.
struct memory_output {
    std::FILE* stream;
    conversion target;               // the stream as a decoder's body sink writes it
    std::vector<unsigned char> copy; // only ever grows, so it is never cleared again
    size_t body_size;                // the body's bytes at the start of copy
};

// Makes an output; aborts when it cannot be made. Its lines (a failed
// write's) are dropped.
memory_output open_memory_output(const char* name);

// A body sink writing into out; out must stay where it is while the sink is used.
body_sink output_sink(memory_output& out);

// Writes an uncompressed movie's 8-byte header at the start of the output,
// as a decoder's output starts. What follows is left in place, so that its
// pages are not freed and faulted in again for every input: only the bytes
// up to where the stream stands are the output. Aborts on a failure.
void start_output(memory_output& out);

// Flushes the output and copies the body written after its header into
// out.copy, setting out.body_size. Aborts on a failure.
void read_body(memory_output& out);

// A stream reading the size bytes at data in place (fmemopen); aborts when
// it cannot be made. An empty input is an empty stream.
std::FILE* open_bytes(const uint8_t* data, size_t size);

// FNV-1a of the size bytes at data: a choice drawn from the input itself.
uint64_t hash_of(const uint8_t* data, size_t size);

// The walk of the size bytes at data, fed in one piece.
void walk_bytes(tag_walk& walk, const unsigned char* data, size_t size);

// Whether two walks found the same (their working fields may differ).
bool same_walks(const tag_walk& a, const tag_walk& b);
