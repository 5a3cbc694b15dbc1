// The context's life, the options' defaults, and the texts of the codes.
#include "api/context.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "swf/deflate_blocks.h"
#include "swf/inflate_engine.h"

extern "C" swfflip_context* swfflip_context_new(void)
{
    // Without parentheses after the type, the three 128 KiB stream buffers are left uninitialised
    // rather than zeroed. nothrow turns a failed allocation into a null return, so no exception
    // crosses the C interface.
    swfflip_context* context = new (std::nothrow) swfflip_context;
    if (context == nullptr)
        return nullptr;
    if (!open_inflate_engine(context->codecs.inflater)) {
        delete context;
        return nullptr;
    }
    // Empty until a body needs it; without it blocks fail as out of memory.
    context->codecs.blocks_ready = open_block_deflater(context->codecs.blocks);
    // Lets these three buffers grow; swfflip_convert wraps the caller's dst without setting this.
    context->scratch.grows = context->held_input.grows = context->held_output.grows = true;
    return context;
}

extern "C" void swfflip_context_free(swfflip_context* context)
{
    if (context == nullptr)
        return;
    close_codec_states(context->codecs);
    release_buffer_output(context->scratch);
    release_buffer_output(context->held_input);
    release_buffer_output(context->held_output);
    delete context;
}

// The reset comes first so that fields not set below, such as salvage and max_output, hold no
// leftovers. The values set pass valid() in convert.cpp, which wants both levels within 1 to 9 and
// a name that is not null.
extern "C" void swfflip_options_init(swfflip_options* options)
{
    if (options == nullptr)
        return;
    *options = swfflip_options();
    options->form = SWFFLIP_FORM_UNCOMPRESSED;
    options->level = 9;
    options->mem_level = 9;
    options->threads = 1;
    options->name = "-";
}

// Returns string literals, so the caller frees nothing, and a number outside the list still gets a
// text.
extern "C" const char* swfflip_code_text(int code)
{
    switch (code) {
    case SWFFLIP_OK:
        return "ok";
    case SWFFLIP_SALVAGED:
        return "salvaged";
    case SWFFLIP_ERROR_ARGUMENT:
        return "invalid argument";
    case SWFFLIP_ERROR_MEMORY:
        return "out of memory";
    case SWFFLIP_ERROR_SHORT_HEADER:
        return "header shorter than 8 bytes";
    case SWFFLIP_ERROR_NOT_SWF:
        return "not an SWF file";
    case SWFFLIP_ERROR_NO_LZMA_FORM:
        return "no LZMA form for Scaleform movies";
    case SWFFLIP_ERROR_CODEC:
        return "codec error";
    case SWFFLIP_ERROR_CUT_STREAM:
        return "cut stream";
    case SWFFLIP_ERROR_TOO_LARGE:
        return "too large for the SWF format";
    case SWFFLIP_ERROR_OUTPUT_LIMIT:
        return "output limit reached";
    case SWFFLIP_ERROR_DST_TOO_SMALL:
        return "output buffer too small";
    case SWFFLIP_ERROR_READ:
        return "read error";
    case SWFFLIP_ERROR_WRITE:
        return "write error";
    case SWFFLIP_ERROR_NOTHING_TO_SALVAGE:
        return "nothing to salvage";
    default:
        return "unknown code";
    }
}

static void take_text(void* owner, message_stream stream, const char* text, size_t size)
{
    message_box& box = *static_cast<message_box*>(owner);
    if (stream != TO_STANDARD_ERROR || box.text == nullptr || box.size == 0)
        return;
    // length stays at most size - 1, so this cannot wrap. With size 8 and length 5, room is 2: a
    // 6-byte text adds 2 bytes and the zero lands at text[7]. Once full, later texts add nothing.
    size_t room = box.size - 1 - box.length;
    size_t n = size < room ? size : room;
    std::memcpy(box.text + box.length, text, n);
    box.length += n;
    box.text[box.length] = '\0';
}

message_sink sink_into(message_box& box)
{
    message_sink sink;
    sink.take_text = take_text;
    // The sink keeps box's address, so box must outlive it and stay in place.
    sink.owner = &box;
    return sink;
}

int hold_descriptor(int fd, buffer_output& held)
{
    held.size = held.position = 0;
    for (;;) {
        // Keeps at least 64 KiB free before a read: an empty buffer gets 65536 bytes, and after
        // even one byte arrives it doubles to 131072.
        if (held.capacity - held.size < 65536) {
            // The stream's growth rule, without a stream.
            size_t capacity = held.capacity < 65536 ? 65536 : held.capacity * 2;
            // Kept apart from held.data, since a failed realloc leaves the old block allocated and
            // held must still own it.
            void* grown = std::realloc(held.data, capacity);
            if (grown == nullptr)
                return ENOMEM;
            held.data = static_cast<unsigned char*>(grown);
            held.capacity = capacity;
        }
        ssize_t got = read(fd, held.data + held.size, held.capacity - held.size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        // Room was never zero, so a count of 0 means end of input.
        if (got == 0)
            return 0;
        held.size += static_cast<size_t>(got);
    }
}
