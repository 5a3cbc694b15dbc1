// The LZMA form ("ZWS"): after the 8-byte header come the length of the LZMA
// data (4 bytes, little-endian), the 5 LZMA properties bytes, and raw LZMA1
// data that ends with the end-of-payload marker. liblzma's LZMA_Alone coder
// does the work: its 13-byte header is the same 5 properties bytes followed
// by an 8-byte size that we always give as unknown.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <lzma.h>

#include "swf/codecs.h"
#include "swf/converter_io.h"
#include "swf/salvage.h"
#include "swf/swf.h"

// LZMA_Alone's header: the properties and an 8-byte uncompressed size.
constexpr unsigned ALONE_HEADER_SIZE = 13;
// Uncompressed input is read, and LZMA data written, in blocks of this size.
constexpr unsigned LZMA_CHUNK = 4096;
// The smallest dictionary we ask for.
constexpr uint32_t MIN_DICTIONARY = 4096;

const char* lzma_message(int result)
{
    switch (result) {
    case LZMA_MEM_ERROR:
        return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
        return "memory limit reached";
    case LZMA_FORMAT_ERROR: // the coder's only header is built from our properties
    case LZMA_OPTIONS_ERROR:
        return "unsupported LZMA properties";
    case LZMA_DATA_ERROR:
        return "corrupt LZMA data";
    case LZMA_BUF_ERROR:
        return "LZMA data truncated or without its end marker";
    case LZMA_PROG_ERROR:
        return "internal error";
    default:
        return "unknown error";
    }
}

// Says a failed liblzma call with the stage's format. Returns false.
static bool fail_lzma(conversion& c, const char* stage_format, lzma_ret result)
{
    say(c.sink, TO_STANDARD_ERROR, stage_format, static_cast<int>(result), lzma_message(result));
    c.fault = FAULT_CODEC;
    return false;
}

// The smallest power of two, at least MIN_DICTIONARY, that holds body_size
// bytes, and never more than preset_size: a small movie needs no large
// dictionary to write, nor its player to read.
static uint32_t dictionary_for(uint32_t body_size, uint32_t preset_size)
{
    uint32_t size = MIN_DICTIONARY;
    while (size < body_size && size < preset_size)
        size <<= 1;
    return size < preset_size ? size : preset_size;
}

bool compress_lzma_swf(conversion& c, int level)
{
    unsigned char in_buffer[LZMA_CHUNK];
    unsigned char out_buffer[LZMA_CHUNK];

    const char* signature = swf_signature(c.family, SWF_LZMA);
    if (signature == nullptr) {
        say(c.sink, TO_STANDARD_ERROR, "No LZMA form for %s movies\n",
            swf_signature(c.family, SWF_UNCOMPRESSED));
        c.fault = FAULT_NO_LZMA_FORM;
        return false;
    }
    uint32_t in_size;
    if (!begin_compression(c, in_buffer, &in_size))
        return false;

    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, static_cast<uint32_t>(level)) != 0)
        return fail_lzma(c, "Error while compressing: %d : %s\n", LZMA_OPTIONS_ERROR);
    uint32_t body_size = in_size > SWF_HEADER_SIZE ? in_size - SWF_HEADER_SIZE : 0;
    options.dict_size = dictionary_for(body_size, options.dict_size);
    // Set up again in the memory the worker's encoder already holds.
    lzma_stream& encoder = c.codecs->lzma_encoder;
    lzma_ret result = lzma_alone_encoder(&encoder, &options);
    if (result != LZMA_OK)
        return fail_lzma(c, "Error while compressing: %d : %s\n", result);

    // The data length is known only at the end: the header goes out with
    // zeros at bytes 8 to 16, which are filled in once the data is written.
    unsigned char header[ZWS_HEADER_SIZE] = {};
    std::memcpy(header, in_buffer, SWF_HEADER_SIZE);
    std::memcpy(header, signature, 3);
    write_le32(header + 4, in_size);
    std::fwrite(header, 1, sizeof header, c.out);

    unsigned char alone_header[ALONE_HEADER_SIZE];
    size_t alone_header_seen = 0;
    lzma_action action = LZMA_RUN;
    encoder.avail_in = 0;
    do {
        if (encoder.avail_in == 0 && action == LZMA_RUN) {
            size_t got;
            if (!read_block(c, in_buffer, LZMA_CHUNK, &got))
                return false;
            encoder.next_in = in_buffer;
            encoder.avail_in = got;
            if (encoder.avail_in < LZMA_CHUNK)
                action = LZMA_FINISH;
        }
        encoder.next_out = out_buffer;
        encoder.avail_out = LZMA_CHUNK;
        result = lzma_code(&encoder, action);
        if (result != LZMA_OK && result != LZMA_STREAM_END)
            return fail_lzma(c, "Error while compressing: %d : %s\n", result);
        // The coder's own header is not part of the file; keep its
        // properties for ours.
        const unsigned char* data = out_buffer;
        size_t n = LZMA_CHUNK - encoder.avail_out;
        while (n > 0 && alone_header_seen < ALONE_HEADER_SIZE) {
            alone_header[alone_header_seen++] = *data++;
            --n;
        }
        // The data length field has 32 bits: data that would not fit it is
        // refused as an input too large for the format, never wrapped.
        if (encoder.total_out - ALONE_HEADER_SIZE > MAX_SWF_FILE_LENGTH) {
            say(c.sink, TO_STANDARD_ERROR,
                "File too large for the SWF format (4 GiB or more): %s\n", c.in_path);
            c.fault = FAULT_TOO_LARGE;
            return false;
        }
        if (!write_result(c, data, n))
            return false;
    } while (result != LZMA_STREAM_END);

    uint64_t data_length = encoder.total_out - ALONE_HEADER_SIZE;
    // Like the zlib form's line: the file's size less 4 header bytes.
    say(c.sink, TO_STANDARD_OUTPUT, "Compressed size: %lu\n",
        static_cast<unsigned long>(uint32_t(data_length + ZWS_HEADER_SIZE - 4)));
    unsigned char extra[ZWS_EXTRA_SIZE];
    write_le32(extra, static_cast<uint32_t>(data_length));
    std::memcpy(extra + 4, alone_header, LZMA_PROPERTIES_SIZE);
    return write_at(c, SWF_HEADER_SIZE, extra, sizeof extra) && finish_output(c);
}

// Ends an LZMA decoding: the coder is released and what it did is noted.
static decode_result end_lzma_decoding(lzma_stream& decoder, decode_result result)
{
    result.body_length = decoder.total_out;
    // The coder's own 13-byte header was ours, not the file's.
    result.data_used = decoder.total_in > ALONE_HEADER_SIZE ? decoder.total_in - ALONE_HEADER_SIZE : 0;
    // The decoder keeps its memory for the next body.
    return result;
}

// The result of a failed liblzma call.
static decode_result lzma_failure(lzma_ret code, lzma_stream& decoder)
{
    decode_result result;
    result.status = DECODE_FAILED;
    result.code = static_cast<int>(code);
    result.message = lzma_message(code);
    return end_lzma_decoding(decoder, result);
}

decode_result decode_lzma_body(lzma_stream* coder, std::FILE* in, const unsigned char* properties,
                               uint64_t memory_limit, body_sink& sink)
{
    lzma_stream& decoder = *coder;
    unsigned char in_buffer[DECOMPRESS_IN_CHUNK];
    unsigned char out_buffer[DECOMPRESS_OUT_CHUNK];

    lzma_ret result = lzma_alone_decoder(&decoder, memory_limit);
    if (result != LZMA_OK)
        return lzma_failure(result, decoder);
    // Both length fields of the file are often wrong: the coder is told the
    // size is unknown and decodes up to the end marker, which it requires.
    unsigned char alone_header[ALONE_HEADER_SIZE];
    std::memcpy(alone_header, properties, LZMA_PROPERTIES_SIZE);
    std::memset(alone_header + LZMA_PROPERTIES_SIZE, 0xFF, ALONE_HEADER_SIZE - LZMA_PROPERTIES_SIZE);
    decoder.next_in = alone_header;
    decoder.avail_in = sizeof alone_header;

    lzma_action action = LZMA_RUN;
    decoder.next_out = out_buffer;
    decoder.avail_out = DECOMPRESS_OUT_CHUNK;
    for (;;) {
        if (decoder.avail_in == 0 && action == LZMA_RUN) {
            int error = 0;
            decoder.next_in = in_buffer;
            decoder.avail_in = read_some(in_buffer, DECOMPRESS_IN_CHUNK, in, &error);
            if (error != 0) {
                decode_result failed;
                failed.status = DECODE_READ_ERROR;
                failed.read_error = error;
                return end_lzma_decoding(decoder, failed);
            }
            if (decoder.avail_in < DECOMPRESS_IN_CHUNK)
                action = LZMA_FINISH;
        }
        result = lzma_code(&decoder, action);
        if (result != LZMA_OK && result != LZMA_STREAM_END) {
            keep_for_walker(sink, out_buffer, DECOMPRESS_OUT_CHUNK - decoder.avail_out,
                            decoder.total_out);
            return lzma_failure(result, decoder);
        }
        if (decoder.avail_out == 0 || result == LZMA_STREAM_END) {
            size_t n = DECOMPRESS_OUT_CHUNK - decoder.avail_out;
            if (!write_body(sink, out_buffer, n, decoder.total_out)) {
                decode_result stopped;
                stopped.status = DECODE_SINK_STOPPED;
                return end_lzma_decoding(decoder, stopped);
            }
            decoder.next_out = out_buffer;
            decoder.avail_out = DECOMPRESS_OUT_CHUNK;
        }
        if (result == LZMA_STREAM_END)
            return end_lzma_decoding(decoder, decode_result());
    }
}

bool decompress_lzma_swf(conversion& c)
{
    unsigned char header[SWF_HEADER_SIZE];
    if (!read_swf_header(c, "ZWS", "Not a compressed flash file\n", header))
        return false;
    unsigned char extra[ZWS_EXTRA_SIZE];
    size_t got;
    if (!read_block(c, extra, sizeof extra, &got))
        return false;
    if (got < sizeof extra) {
        say(c.sink, TO_STANDARD_ERROR, "Header error\n");
        c.fault = FAULT_HEADER;
        return false;
    }
    uint32_t declared_length;
    if (!start_uncompressed_output(c, header, &declared_length))
        return false;

    body_sink sink;
    sink.out = &c;
    tag_walk walk = {};
    if (c.salvage) {
        start_tag_walk(walk);
        sink.walk = &walk;
    }
    decode_result result =
        decode_lzma_body(&c.codecs->lzma_decoder, c.in, extra + 4, LZMA_DECODER_MEMORY_LIMIT, sink);
    // The decoders read in their own chunks: what they took is counted at the end.
    count_conversion_bytes(c, result.data_used, 0);
    if (c.salvage) {
        salvage_step step = settle_salvage(c, SWF_LZMA, result, walk, declared_length);
        if (step != SALVAGE_NOT_NEEDED)
            return step == SALVAGE_WRITTEN;
    }
    if (result.status != DECODE_DONE)
        return fail_decoding(c, result, "Error while decompressing: %d : %s\n",
                             "Error while decompressing: %d : %s\n");
    return check_file_length(c, result.body_length, declared_length) && finish_output(c);
}
