#include "fuzz_support.h"

#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

// Room for the largest output ever read: address space only.
constexpr size_t OUTPUT_MAPPING_SIZE = size_t(1) << 30;

std::FILE* open_memory_file(const char* name)
{
    int fd = memfd_create(name, MFD_CLOEXEC);
    std::FILE* file = fd < 0 ? nullptr : fdopen(fd, "w+b");
    if (file == nullptr)
        std::abort();
    return file;
}

memory_output open_memory_output(const char* name)
{
    memory_output out;
    out.stream = open_memory_file(name);
    // Only the bytes below the file's end are ever touched.
    void* map = mmap(nullptr, OUTPUT_MAPPING_SIZE, PROT_READ, MAP_SHARED | MAP_NORESERVE,
                     fileno(out.stream), 0);
    if (map == MAP_FAILED)
        std::abort();
    out.bytes = static_cast<const unsigned char*>(map);
    return out;
}

void start_output(memory_output& out)
{
    static const unsigned char HEADER[8] = {'F', 'W', 'S', 10, 0, 0, 0, 0};
    if (std::fseek(out.stream, 0, SEEK_SET) != 0 || std::fwrite(HEADER, 1, 8, out.stream) != 8)
        std::abort();
}

size_t output_body_size(memory_output& out)
{
    long end = std::ftell(out.stream);
    if (std::fflush(out.stream) != 0 || end < 8 || size_t(end) > OUTPUT_MAPPING_SIZE)
        std::abort();
    return static_cast<size_t>(end - 8);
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
