/*
 * Supplies fuzz targets with in-memory files, message sinks, an input hash and tag-walk helpers. A
 * memory_output can serve many inputs: start_output rewinds it and writes the header, a decoder
 * writes the body through output_sink, and read_body copies that body out. The stream's position
 * carries the body's length between these steps, so it must stand at the body's end when read_body
 * runs.
 */
#include "fuzz_support.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

std::FILE* open_memory_file(const char* name)
{
    int fd = memfd_create(name, MFD_CLOEXEC);
    std::FILE* file = fd < 0 ? nullptr : fdopen(fd, "w+b");
    if (file == nullptr)
        std::abort();
    return file;
}

namespace {

void log_text(void* owner, message_stream stream, const char* text, size_t size)
{
    // The size test comes first: at size 0, text[size - 1] would wrap to a huge index.
    if (size == 0 || text[size - 1] != '\n' || std::memchr(text, '\0', size) != nullptr) {
        std::fprintf(stderr, "fuzz: a text that is not whole lines: \"%.*s\"\n",
                     static_cast<int>(size), text);
        std::abort();
    }
    line_log& log = *static_cast<line_log*>(owner);
    (stream == TO_STANDARD_OUTPUT ? log.out : log.err).append(text, size);
}

} // namespace

message_sink log_sink(line_log& log)
{
    message_sink sink;
    sink.take_text = log_text;
    sink.owner = &log;
    return sink;
}

message_sink discard_sink()
{
    return message_sink();
}

memory_output open_memory_output(const char* name)
{
    memory_output out;
    out.stream = open_memory_file(name);
    // The same FILE as out.stream, so what a decoder writes moves the position read_body measures.
    out.target.out = out.stream;
    out.target.in_path = "input.swf";
    out.target.out_path = "output.swf";
    out.target.work_path = name;
    out.target.sink = discard_sink();
    out.body_size = 0;
    return out;
}

body_sink output_sink(memory_output& out)
{
    body_sink sink;
    sink.out = &out.target;
    return sink;
}

void start_output(memory_output& out)
{
    // The last four bytes are the length field, left at zero. Writing all eight leaves the stream
    // where the body begins.
    static const unsigned char HEADER[8] = {'F', 'W', 'S', 10, 0, 0, 0, 0};
    if (std::fseek(out.stream, 0, SEEK_SET) != 0 || std::fwrite(HEADER, 1, 8, out.stream) != 8)
        std::abort();
}

void read_body(memory_output& out)
{
    // ftell counts bytes still in the stdio buffer but pread sees only the file, hence the flush.
    // A position of 108 gives a body of 100 bytes; ftell's -1 on failure also aborts.
    long end = std::ftell(out.stream);
    if (std::fflush(out.stream) != 0 || end < 8)
        std::abort();
    out.body_size = static_cast<size_t>(end - 8);
    // After a shorter body, copy still holds an earlier one's bytes past body_size.
    if (out.copy.size() < out.body_size)
        out.copy.resize(out.body_size);
    size_t done = 0;
    while (done < out.body_size) {
        // pread may return less than asked, and leaves the file offset the stream depends on
        // unmoved.
        ssize_t got = pread(fileno(out.stream), out.copy.data() + done, out.body_size - done,
                            8 + static_cast<off_t>(done));
        if (got <= 0)
            std::abort();
        done += static_cast<size_t>(got);
    }
}

std::FILE* open_bytes(const uint8_t* data, size_t size)
{
    // Only read, never written through: the cast drops nothing we rely on.
    std::FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (in == nullptr)
        std::abort();
    return in;
}

uint64_t hash_of(const uint8_t* data, size_t size)
{
    uint64_t hash = 0xcbf29ce484222325u;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 0x100000001b3u;
    return hash;
}

void walk_bytes(tag_walk& walk, const unsigned char* data, size_t size)
{
    start_tag_walk(walk);
    feed_tag_walk(walk, data, size);
    finish_tag_walk(walk);
}

bool same_walks(const tag_walk& a, const tag_walk& b)
{
    // A result field added to tag_walk must be compared here too, or differences in it pass
    // unnoticed.
    return a.rect_read == b.rect_read && a.rate_read == b.rate_read &&
           a.count_read == b.count_read && a.x_min == b.x_min && a.x_max == b.x_max &&
           a.y_min == b.y_min && a.y_max == b.y_max && a.frame_rate == b.frame_rate &&
           a.frame_count == b.frame_count && a.body_length == b.body_length && a.tags == b.tags &&
           a.frames_found == b.frames_found && a.end_tag == b.end_tag &&
           a.end_tag_offset == b.end_tag_offset && a.bytes_after_end == b.bytes_after_end &&
           a.ending == b.ending && a.cut_tag_offset == b.cut_tag_offset &&
           a.cut_tag_code == b.cut_tag_code && a.cut_tag_length == b.cut_tag_length &&
           a.cut_tag_missing == b.cut_tag_missing;
}

// AddressSanitizer's defaults hold 256 MiB of freed blocks back from reuse
// and give the pages of free ones back to the kernel every few seconds, so
// every input allocates on pages that must be faulted in again. One input
// frees a few hundred KiB at most: 16 MiB still catches a use after free
// within an input and well beyond it.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=16:allocator_release_to_os_interval_ms=-1";
}
