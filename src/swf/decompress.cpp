#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "swf/converter_io.h"
#include "swf/inflate_engine.h"
#include "swf/swf.h"
#include "workfile/workfile.h"

int decompress_swf(std::FILE* in, const char* in_path, const char* out_path, std::FILE* out_stream)
{
    unsigned char header[SWF_HEADER_SIZE];
    read_swf_header(in, "CWS", "Not a compressed flash file\n", header);
    std::FILE* out = take_output(out_path, out_stream, in);
    uint32_t declared_length = start_uncompressed_output(header, in_path, in, out);

    body_sink sink;
    sink.out = out;
    sink.in_path = in_path;
    inflate_engine engine;
    open_inflate_engine(engine);
    decode_result result = inflate_swf_body(engine, in, sink);
    close_inflate_engine(engine);
    if (result.at_setup) {
        std::fprintf(stderr, "inflateInit: %s\n", zlib_message_or(result.message, "???"));
        abandon_conversion(in, out);
    }
    if (result.status != DECODE_DONE)
        fail_decoding(result, "Error while decompressing: %d : %s\n", "Error: %d : %s\n", in_path,
                      in, out);
    check_file_length(result.body_length, declared_length, out_path, in, out, out_stream);
    std::fclose(in);
    finish_output(out, out_stream);
    return 0;
}
