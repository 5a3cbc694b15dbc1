// Conversions through the C API: a movie in memory or on a descriptor,
// through the same converters as the command line, into memory or a
// descriptor. Never a file of our own: what must be held between two steps
// is held in the context's memory.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/context.h"
#include "swf/converter_io.h"
#include "swf/salvage.h"
#include "swf/swf.h"

namespace {

// The code a failed conversion answers with.
int code_of(conversion_fault fault)
{
    switch (fault) {
    case FAULT_HEADER:
        return SWFFLIP_ERROR_SHORT_HEADER;
    case FAULT_WRONG_FORM:
        return SWFFLIP_ERROR_NOT_SWF;
    case FAULT_NO_LZMA_FORM:
        return SWFFLIP_ERROR_NO_LZMA_FORM;
    case FAULT_CUT_STREAM:
        return SWFFLIP_ERROR_CUT_STREAM;
    case FAULT_TOO_LARGE:
        return SWFFLIP_ERROR_TOO_LARGE;
    case FAULT_OUTPUT_LIMIT:
        return SWFFLIP_ERROR_OUTPUT_LIMIT;
    case FAULT_READ:
        return SWFFLIP_ERROR_READ;
    case FAULT_WRITE:
        return SWFFLIP_ERROR_WRITE;
    case FAULT_NOTHING_TO_SALVAGE:
        return SWFFLIP_ERROR_NOTHING_TO_SALVAGE;
    case FAULT_NONE:
    case FAULT_CODEC:
        break;
    }
    return SWFFLIP_ERROR_CODEC;
}

bool valid(const swfflip_options& options)
{
    return options.form >= SWFFLIP_FORM_UNCOMPRESSED && options.form <= SWFFLIP_FORM_ZLIB_BLOCKS &&
           options.level >= 1 && options.level <= 9 && options.mem_level >= 1 &&
           options.mem_level <= 9 && options.name != nullptr;
}

// One call's input and output as the converters see them.
struct api_call {
    swfflip_context& context;
    const swfflip_options& options;
    swfflip_result& result;
    message_box box;
    message_sink sink;
    std::FILE* in = nullptr;     // the input, at its start
    uint64_t in_size = 0;
    unsigned char header[SWF_HEADER_SIZE] = {};
    std::FILE* out = nullptr;    // where the result goes
    buffer_output* out_memory = nullptr; // out's memory, when it is memory

    api_call(swfflip_context& c, const swfflip_options& o, swfflip_result& r)
        : context(c), options(o), result(r)
    {
        box.text = result.message;
        box.size = sizeof result.message;
        sink = sink_into(box);
    }

    conversion over(std::FILE* input, uint64_t input_size, std::FILE* output,
                    buffer_output* output_memory, swf_family family) const
    {
        conversion c;
        c.in = input;
        c.in_path = options.name;
        c.out = output;
        c.out_path = options.name;
        c.work_path = options.name;
        c.sink = sink;
        c.codecs = &context.codecs;
        c.family = family;
        c.salvage = options.salvage != 0;
        c.mem_level = options.mem_level;
        c.max_output = options.max_output;
        c.memory_out = output_memory;
        c.known_in_size = static_cast<int64_t>(input_size);
        c.keep_decoded = true;
        return c;
    }
};

// Closes what a converter left open after a failure.
void close_left(conversion& c)
{
    if (c.out != nullptr)
        std::fclose(c.out);
    c.out = nullptr;
}

// Notes a finished conversion step in the result; returns its code.
int settle(api_call& call, conversion& c, bool done)
{
    close_left(c);
    swfflip_result& result = call.result;
    result.length_fixed |= c.length_fixed;
    if (c.salvaged) {
        result.salvage_length = c.salvage_kept.length;
        result.salvage_declared_length = c.salvage_kept.declared_length;
        result.salvage_frames = c.salvage_kept.frames;
        result.salvage_declared_frames = c.salvage_kept.declared_frames;
        std::snprintf(result.salvage_reason, sizeof result.salvage_reason, "%s",
                      c.salvage_kept.reason);
    }
    if (done)
        return c.salvaged ? SWFFLIP_SALVAGED : SWFFLIP_OK;
    if (c.memory_out != nullptr && c.memory_out->full)
        return SWFFLIP_ERROR_DST_TOO_SMALL;
    if (c.fault == FAULT_WRITE && c.memory_out != nullptr && !c.memory_out->full)
        return SWFFLIP_ERROR_MEMORY; // only a grown buffer fails otherwise
    return code_of(c.fault);
}

// Compresses the uncompressed movie open as in into the call's output.
bool compress_into(api_call& call, conversion& c)
{
    switch (call.options.form) {
    case SWFFLIP_FORM_LZMA:
        return compress_lzma_swf(c, call.options.level);
    case SWFFLIP_FORM_ZLIB_BLOCKS:
        return compress_swf_in_blocks(c, call.options.level,
                                      call.options.threads > 0 ? call.options.threads : 1);
    default:
        return compress_swf(c, call.options.level);
    }
}

// Brings the movie into its uncompressed form (or its salvage) in c's output.
bool uncompress_into(conversion& c, swf_kind kind)
{
    if (kind == SWF_COMPRESSED)
        return decompress_swf(c);
    if (kind == SWF_LZMA)
        return decompress_lzma_swf(c);
    return c.salvage ? salvage_stored_swf(c) : copy_swf(c);
}

// The run-mode table of the C API: any form in, the asked form out.
int run(api_call& call)
{
    const swfflip_options& options = call.options;
    swfflip_result& result = call.result;
    result.in_size = call.in_size;
    if (call.in_size < SWF_HEADER_SIZE) {
        say(call.sink, TO_STANDARD_ERROR, "Header error\n");
        return SWFFLIP_ERROR_SHORT_HEADER;
    }
    swf_family family;
    swf_kind kind = signature_kind(call.header, &family);
    if (kind == SWF_OTHER) {
        say(call.sink, TO_STANDARD_ERROR, "Not a flash file.\n");
        return SWFFLIP_ERROR_NOT_SWF;
    }
    result.in_form = kind == SWF_UNCOMPRESSED ? SWFFLIP_FORM_UNCOMPRESSED
                     : kind == SWF_COMPRESSED ? SWFFLIP_FORM_ZLIB
                                              : SWFFLIP_FORM_LZMA;
    result.scaleform = family == FAMILY_SCALEFORM;
    if (options.form == SWFFLIP_FORM_LZMA && swf_signature(family, SWF_LZMA) == nullptr) {
        say(call.sink, TO_STANDARD_ERROR, "No LZMA form for %s movies\n",
            swf_signature(family, kind));
        return SWFFLIP_ERROR_NO_LZMA_FORM;
    }
    bool compressing = options.form != SWFFLIP_FORM_UNCOMPRESSED;
    // A copy is bounded like a decoding.
    if (kind == SWF_UNCOMPRESSED && options.max_output != 0 && call.in_size > options.max_output) {
        say(call.sink, TO_STANDARD_ERROR,
            "Decompressed movie larger than the limit of %llu bytes: %s\n",
            static_cast<unsigned long long>(options.max_output), options.name);
        return SWFFLIP_ERROR_OUTPUT_LIMIT;
    }
    if (!compressing || (kind == SWF_UNCOMPRESSED && !options.salvage)) {
        conversion c = call.over(call.in, call.in_size, call.out, call.out_memory, family);
        bool done = compressing ? compress_into(call, c) : uncompress_into(c, kind);
        call.out = nullptr; // closed by the converter, or by settle
        return settle(call, c, done);
    }
    // Two steps: the uncompressed form (or salvage) in the context's
    // memory, then its compression into the output.
    buffer_output& scratch = call.context.scratch;
    std::FILE* middle = open_buffer_output(scratch);
    if (middle == nullptr)
        return SWFFLIP_ERROR_MEMORY;
    conversion first = call.over(call.in, call.in_size, middle, &scratch, family);
    int code = settle(call, first, uncompress_into(first, kind));
    if (code < 0)
        return code;
    buffer_input again;
    again.data = scratch.data;
    again.size = scratch.size;
    std::FILE* in = open_buffer_input(again, call.context.middle_buffer,
                                      sizeof call.context.middle_buffer);
    if (in == nullptr)
        return SWFFLIP_ERROR_MEMORY;
    conversion second = call.over(in, scratch.size, call.out, call.out_memory, family);
    second.salvage = false;
    call.out = nullptr;
    int compressed = settle(call, second, compress_into(call, second));
    std::fclose(in);
    // The scratch keeps its memory for the next call, emptied.
    scratch.size = scratch.position = 0;
    return compressed < 0 ? compressed : code;
}

// Starts a result.
void start_result(swfflip_result& result)
{
    result = swfflip_result();
    result.code = SWFFLIP_OK;
    result.in_form = -1;
}

} // namespace

extern "C" uint64_t swfflip_convert_bound(uint64_t size, const swfflip_options* options)
{
    int form = options != nullptr ? options->form : SWFFLIP_FORM_UNCOMPRESSED;
    switch (form) {
    case SWFFLIP_FORM_ZLIB: // zlib's compressBound
        return size + (size >> 12) + (size >> 14) + (size >> 25) + 13;
    case SWFFLIP_FORM_ZLIB_BLOCKS: // libdeflate's, block by block, and the splices
        return size + (size >> 10) + 64 * (size / (1 << 20) + 2);
    case SWFFLIP_FORM_LZMA: // LZMA1 has no stored blocks: noise grows a little
        return size + (size >> 4) + 4096 + 17;
    default:
        return size;
    }
}

extern "C" int swfflip_convert(swfflip_context* context, const void* src, size_t src_size,
                               void* dst, size_t dst_capacity, size_t* dst_size,
                               const swfflip_options* options, swfflip_result* result)
{
    swfflip_result local;
    swfflip_result& r = result != nullptr ? *result : local;
    start_result(r);
    swfflip_options defaults;
    swfflip_options_init(&defaults);
    const swfflip_options& o = options != nullptr ? *options : defaults;
    if (dst_size != nullptr)
        *dst_size = 0;
    if (context == nullptr || (src == nullptr && src_size > 0) ||
        (dst == nullptr && dst_capacity > 0) || dst_size == nullptr || !valid(o))
        return r.code = SWFFLIP_ERROR_ARGUMENT;

    api_call call(*context, o, r);
    buffer_input input;
    input.data = static_cast<const unsigned char*>(src);
    input.size = src_size;
    call.in_size = src_size;
    if (src_size >= SWF_HEADER_SIZE)
        std::memcpy(call.header, src, SWF_HEADER_SIZE);
    buffer_output output;
    output.data = static_cast<unsigned char*>(dst);
    output.capacity = dst_capacity;
    call.in = open_buffer_input(input, context->read_buffer, sizeof context->read_buffer);
    call.out = open_buffer_output(output);
    call.out_memory = &output;
    int code = call.in != nullptr && call.out != nullptr ? run(call) : SWFFLIP_ERROR_MEMORY;
    if (call.in != nullptr)
        std::fclose(call.in);
    if (call.out != nullptr)
        std::fclose(call.out);
    r.out_size = output.size;
    if (code >= 0)
        *dst_size = output.size;
    return r.code = code;
}

// Whether fd is a regular file standing at its start; *size is its size.
static bool regular_at_start(int fd, uint64_t* size)
{
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || lseek(fd, 0, SEEK_CUR) != 0)
        return false;
    *size = static_cast<uint64_t>(status.st_size);
    return true;
}

// Writes all n bytes of data to fd. Returns false, with errno, when it cannot.
static bool write_all_to(int fd, const unsigned char* data, size_t n)
{
    while (n > 0) {
        ssize_t put = write(fd, data, n);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        data += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// A stream of its own over a duplicate of fd, so closing it leaves fd open.
static std::FILE* stream_over(int fd, const char* mode, char* buffer)
{
    int own = dup(fd);
    std::FILE* stream = own >= 0 ? fdopen(own, mode) : nullptr;
    if (stream == nullptr) {
        if (own >= 0)
            close(own);
        return nullptr;
    }
    std::setvbuf(stream, buffer, _IOFBF, API_STREAM_BUFFER_SIZE);
    return stream;
}

extern "C" int swfflip_convert_fd(swfflip_context* context, int in_fd, int out_fd,
                                  const swfflip_options* options, swfflip_result* result)
{
    swfflip_result local;
    swfflip_result& r = result != nullptr ? *result : local;
    start_result(r);
    swfflip_options defaults;
    swfflip_options_init(&defaults);
    const swfflip_options& o = options != nullptr ? *options : defaults;
    if (context == nullptr || in_fd < 0 || out_fd < 0 || !valid(o))
        return r.code = SWFFLIP_ERROR_ARGUMENT;

    api_call call(*context, o, r);
    buffer_input input;
    uint64_t size = 0;
    if (regular_at_start(in_fd, &size)) {
        // Read in place: the header beside the stream, the rest through it.
        call.in_size = size;
        if (size >= SWF_HEADER_SIZE &&
            pread(in_fd, call.header, SWF_HEADER_SIZE, 0) != SWF_HEADER_SIZE) {
            say(call.sink, TO_STANDARD_ERROR, "Read error: %s : %s\n", std::strerror(errno),
                o.name);
            return r.code = SWFFLIP_ERROR_READ;
        }
        call.in = stream_over(in_fd, "rb", context->read_buffer);
    } else {
        // A pipe, or a file read from its middle: its size and its start
        // are needed, so it is read whole first.
        int error = hold_descriptor(in_fd, context->held_input);
        if (error != 0) {
            say(call.sink, TO_STANDARD_ERROR, "Read error: %s : %s\n", std::strerror(error),
                o.name);
            return r.code = error == ENOMEM ? SWFFLIP_ERROR_MEMORY : SWFFLIP_ERROR_READ;
        }
        input.data = context->held_input.data;
        input.size = context->held_input.size;
        call.in_size = input.size;
        if (input.size >= SWF_HEADER_SIZE)
            std::memcpy(call.header, input.data, SWF_HEADER_SIZE);
        call.in = open_buffer_input(input, context->read_buffer, sizeof context->read_buffer);
    }
    if (call.in == nullptr)
        return r.code = SWFFLIP_ERROR_MEMORY;

    // Written in place only where the header can be rewritten at its
    // offset: not a file opened for appending, where every write lands at
    // the end.
    uint64_t out_size = 0;
    int out_flags = fcntl(out_fd, F_GETFL);
    bool in_place = regular_at_start(out_fd, &out_size) && out_size == 0 && out_flags >= 0 &&
                    (out_flags & O_APPEND) == 0;
    buffer_output& held = context->held_output;
    if (in_place) {
        call.out = stream_over(out_fd, "wb", context->write_buffer);
    } else {
        call.out = open_buffer_output(held);
        call.out_memory = &held;
    }
    int code = call.out != nullptr ? run(call) : SWFFLIP_ERROR_MEMORY;
    std::fclose(call.in);
    if (call.out != nullptr)
        std::fclose(call.out);
    if (in_place) {
        struct stat status;
        if (fstat(out_fd, &status) == 0)
            r.out_size = static_cast<uint64_t>(status.st_size);
    } else {
        r.out_size = held.size;
        if (code >= 0 && !write_all_to(out_fd, held.data, held.size)) {
            say(call.sink, TO_STANDARD_ERROR, "Write error: %s\n", std::strerror(errno));
            code = SWFFLIP_ERROR_WRITE;
        }
        held.size = held.position = 0;
    }
    // What was read whole is kept for the next call's memory, not its bytes.
    context->held_input.size = 0;
    return r.code = code;
}
