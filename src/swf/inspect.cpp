// Reading a movie without converting it: the decoders feed the tag walker
// in place of an output, and everything found is noted as a problem in the
// report rather than said and ended on.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <sys/stat.h>
#include <zlib.h>

#include "swf/converter_io.h"
#include "swf/inflate_engine.h"
#include "swf/swf.h"

// Notes one problem; past MAX_PROBLEMS it is only counted.
static void note_problem(swf_report& report, bool error, const char* format, ...)
{
    unsigned index = report.problem_count++;
    if (index >= MAX_PROBLEMS)
        return;
    swf_problem& problem = report.problems[index];
    problem.error = error;
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(problem.text, sizeof problem.text, format, arguments);
    va_end(arguments);
}

// Notes why a decoding of the body stopped before its end.
static void note_decoding_failure(swf_report& report, const decode_result& result,
                                  const body_sink& sink)
{
    const char* codec = report.kind == SWF_LZMA ? "LZMA" : "zlib";
    switch (result.status) {
    case DECODE_DONE:
        return;
    case DECODE_READ_ERROR:
        note_problem(report, true, "read error: %s", std::strerror(result.read_error));
        return;
    case DECODE_SINK_STOPPED:
        if (sink.too_large)
            note_problem(report, true,
                         "the body passes 4 GiB, more than the length field can say");
        return;
    case DECODE_FAILED:
        break;
    }
    if (report.kind != SWF_LZMA && result.code == Z_BUF_ERROR)
        note_problem(report, true,
                     "zlib data ends before the end of its stream, after %" PRIu64 " body bytes",
                     result.body_length);
    else
        note_problem(report, true, "%s error %d (%s) after %" PRIu64 " body bytes", codec,
                     result.code,
                     result.message != nullptr ? result.message
                     : report.kind == SWF_LZMA ? lzma_message(result.code)
                                               : zError(result.code),
                     result.body_length);
}

// Feeds the rest of an uncompressed file to the walker, as its body.
static decode_result walk_stored_body(std::FILE* in, body_sink& sink)
{
    unsigned char buffer[DECOMPRESS_OUT_CHUNK];
    decode_result result;
    for (;;) {
        int error = 0;
        size_t got = read_some(buffer, sizeof buffer, in, &error);
        if (error != 0) {
            result.status = DECODE_READ_ERROR;
            result.read_error = error;
            return result;
        }
        result.body_length += got;
        if (got > 0 && !write_body(sink, buffer, got, result.body_length)) {
            result.status = DECODE_SINK_STOPPED;
            return result;
        }
        if (got < sizeof buffer)
            return result;
    }
}

// Decodes the body of the movie open as in, whose header is read, into the
// report's walker; returns how it went. data_start is where the compressed
// data begins in the file.
static decode_result decode_body(std::FILE* in, swf_report& report, body_sink& sink,
                                 uint64_t* data_start)
{
    *data_start = SWF_HEADER_SIZE;
    if (report.kind == SWF_UNCOMPRESSED)
        return walk_stored_body(in, sink);
    if (report.kind == SWF_COMPRESSED) {
        inflate_engine engine;
        open_inflate_engine(engine);
        decode_result result = inflate_swf_body(engine, in, sink);
        close_inflate_engine(engine);
        return result;
    }
    unsigned char extra[ZWS_EXTRA_SIZE];
    decode_result result;
    int error = 0;
    size_t got = read_some(extra, sizeof extra, in, &error);
    if (error != 0) {
        result.status = DECODE_READ_ERROR;
        result.read_error = error;
        return result;
    }
    if (got < sizeof extra) {
        // Noted here: no codec ran, so there is nothing more to say of it.
        note_problem(report, true, "LZMA header shorter than %u bytes", ZWS_HEADER_SIZE);
        result.status = DECODE_SINK_STOPPED;
        return result;
    }
    report.has_data_length = true;
    report.data_length_field = uint32_t(extra[0]) | uint32_t(extra[1]) << 8 |
                               uint32_t(extra[2]) << 16 | uint32_t(extra[3]) << 24;
    *data_start = ZWS_HEADER_SIZE;
    return decode_lzma_body(in, extra + 4, LZMA_DECODER_MEMORY_LIMIT, sink);
}

// The warnings a movie that decoded whole may still earn.
static void note_warnings(swf_report& report)
{
    if (uint64_t(report.length_field) != report.length)
        note_problem(report, false, "length field %" PRIu32 ", real length %" PRIu64,
                     report.length_field, report.length);
    if (report.trailing_bytes > 0)
        note_problem(report, false, "%" PRIu64 " byte%s after the compressed data",
                     report.trailing_bytes, report.trailing_bytes == 1 ? "" : "s");
    if (report.has_data_length && report.file_size >= ZWS_HEADER_SIZE &&
        uint64_t(report.data_length_field) != report.file_size - ZWS_HEADER_SIZE)
        note_problem(report, false, "compressed length field %" PRIu32 ", real %" PRIu64,
                     report.data_length_field, report.file_size - ZWS_HEADER_SIZE);
    char text[PROBLEM_TEXT_SIZE];
    if (describe_tag_walk(report.walk, text, sizeof text))
        note_problem(report, false, "%s", text);
    if (report.walk.count_read && uint64_t(report.walk.frame_count) != report.walk.frames_found)
        note_problem(report, false, "frame count %u, %" PRIu64 " frame%s found",
                     unsigned(report.walk.frame_count), report.walk.frames_found,
                     report.walk.frames_found == 1 ? "" : "s");
}

void inspect_swf(const char* path, swf_report& report)
{
    report = swf_report();
    bool special;
    std::FILE* in = open_input(path, &special);
    if (in == nullptr) {
        if (special)
            note_problem(report, true, "not a regular file");
        else
            note_problem(report, true, "cannot open: %s", std::strerror(errno));
        return;
    }
    report.opened = true;
    struct stat status = {};
    fstat(fileno(in), &status);
    report.file_size = static_cast<uint64_t>(status.st_size);

    unsigned char header[SWF_HEADER_SIZE];
    int error = 0;
    size_t got = read_some(header, sizeof header, in, &error);
    if (error != 0 || got < sizeof header) {
        if (error != 0 && error != EISDIR)
            note_problem(report, true, "read error: %s", std::strerror(error));
        else
            note_problem(report, true, "header shorter than %u bytes", SWF_HEADER_SIZE);
        std::fclose(in);
        return;
    }
    report.header_read = true;
    report.version = header[3];
    report.length_field = read_file_length(header);
    if (std::memcmp(header, "FWS", 3) == 0)
        report.kind = SWF_UNCOMPRESSED;
    else if (std::memcmp(header, "CWS", 3) == 0)
        report.kind = SWF_COMPRESSED;
    else if (std::memcmp(header, "ZWS", 3) == 0)
        report.kind = SWF_LZMA;
    else {
        note_problem(report, true, "not an SWF file");
        std::fclose(in);
        return;
    }

    report.walked = true;
    start_tag_walk(report.walk);
    body_sink sink;
    sink.walk = &report.walk;
    sink.in_path = path;
    uint64_t data_start;
    decode_result result = decode_body(in, report, sink, &data_start);
    std::fclose(in);
    finish_tag_walk(report.walk);
    report.length = SWF_HEADER_SIZE + result.body_length;
    if (result.status != DECODE_DONE) {
        note_decoding_failure(report, result, sink);
        return;
    }
    report.decoded = true;
    if (report.kind != SWF_UNCOMPRESSED && report.file_size > data_start + result.data_used)
        report.trailing_bytes = report.file_size - data_start - result.data_used;
    note_warnings(report);
}

int report_status(const swf_report& report)
{
    // An error ends the reading, and warnings are looked for only in a movie
    // read whole: the two never come together.
    if (report.problem_count == 0)
        return 0;
    return report.problems[0].error ? 1 : 2;
}
