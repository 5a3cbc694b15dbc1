// What a libswfflip context holds behind its opaque name, and the helpers
// the rooms of the C API share. The C API works on memory and on the
// caller's descriptors only: no work file, no move, no signal table.
#pragma once

#include <cstddef>

#include "api/swfflip.h"
#include "swf/codecs.h"
#include "swf/buffer_stream.h"
#include "workfile/messages.h"

// Size of each stdio buffer given to a descriptor's stream.
constexpr size_t API_STREAM_BUFFER_SIZE = 128 * 1024;

struct swfflip_context {
    codec_states codecs;
    // Grown as needed and kept from call to call, so a thousand calls cost
    // no more than the largest: a recompression's uncompressed form, an
    // input read whole from a descriptor that cannot be read twice, and a
    // result held for a descriptor that cannot be written in place.
    buffer_output scratch;
    buffer_output held_input;
    buffer_output held_output;
    char read_buffer[API_STREAM_BUFFER_SIZE];
    char write_buffer[API_STREAM_BUFFER_SIZE];
    char middle_buffer[API_STREAM_BUFFER_SIZE]; // reading a recompression's middle step
};

// Where a call's lines go: the standard error lines into a result's
// message, cut short to fit; the others are dropped.
struct message_box {
    char* text = nullptr;
    size_t size = 0;   // bytes text can hold, its terminating zero included
    size_t length = 0; // bytes of it in use
};

// A sink that fills box.
message_sink sink_into(message_box& box);

// Reads what is left of fd into held (grown as needed). Returns 0, or the
// errno of a failed read.
int hold_descriptor(int fd, buffer_output& held);
