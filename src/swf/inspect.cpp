// Reading a movie without converting it: the decoders feed the tag walker
// in place of an output, and everything found is noted as a problem in the
// report rather than said and ended on.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <lzma.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "platform/platform.h"
#include "swf/codecs.h"
#include "swf/converter_io.h"
#include "swf/hashes.h"
#include "swf/inflate_engine.h"
#include "swf/salvage.h"
#include "swf/swf.h"

const char* problem_kind_name(problem_kind kind)
{
    switch (kind) {
    case PROBLEM_OPEN_ERROR:
        return "open-error";
    case PROBLEM_NOT_REGULAR_FILE:
        return "not-regular-file";
    case PROBLEM_IS_DIRECTORY:
        return "is-directory";
    case PROBLEM_READ_ERROR:
        return "read-error";
    case PROBLEM_SHORT_HEADER:
        return "short-header";
    case PROBLEM_NOT_SWF:
        return "not-swf";
    case PROBLEM_SHORT_LZMA_HEADER:
        return "short-lzma-header";
    case PROBLEM_CODEC_ERROR:
        return "codec-error";
    case PROBLEM_CUT_STREAM:
        return "cut-stream";
    case PROBLEM_TOO_LARGE:
        return "too-large";
    case PROBLEM_TERMINAL:
        return "terminal";
    case PROBLEM_STDIN_IN_USE:
        return "stdin-in-use";
    case PROBLEM_LENGTH_FIELD:
        return "length-field";
    case PROBLEM_TRAILING_BYTES:
        return "trailing-bytes";
    case PROBLEM_DATA_LENGTH_FIELD:
        return "data-length-field";
    case PROBLEM_CUT_BODY:
        return "cut-body";
    case PROBLEM_TAG_PAST_END:
        return "tag-past-end";
    case PROBLEM_MISSING_END_TAG:
        return "missing-end-tag";
    case PROBLEM_BYTES_AFTER_END:
        return "bytes-after-end";
    case PROBLEM_FRAME_COUNT:
        return "frame-count";
    }
    return "unknown";
}

// Notes one problem of kind; past MAX_PROBLEMS it is only counted.
__attribute__((format(printf, 4, 5))) static void
note_problem(swf_report& report, problem_kind kind, bool error, const char* format, ...)
{
    unsigned index = report.problem_count++;
    if (error)
        ++report.error_count;
    if (index >= MAX_PROBLEMS)
        return;
    swf_problem& problem = report.problems[index];
    problem.error = error;
    problem.kind = kind;
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(problem.text, sizeof problem.text, format, arguments);
    va_end(arguments);
}

// Notes why a decoding of the body stopped before its end; keeps ends the
// line of a codec's break (what --salvage keeps of it, or nothing).
static void note_decoding_failure(swf_report& report, const decode_result& result,
                                  const body_sink& sink, const char* keeps)
{
    switch (result.status) {
    case DECODE_DONE:
        return;
    case DECODE_READ_ERROR:
        note_problem(report, PROBLEM_READ_ERROR, true, "read error: %s",
                     std::strerror(result.read_error));
        return;
    case DECODE_SINK_STOPPED:
        if (sink.too_large)
            note_problem(report, PROBLEM_TOO_LARGE, true,
                         "the body passes 4 GiB, more than the length field can say");
        return;
    case DECODE_FAILED:
        break;
    }
    char reason[PROBLEM_TEXT_SIZE];
    bool zlib_cut = describe_codec_break(report.kind, result, reason, sizeof reason);
    // liblzma says LZMA_BUF_ERROR when the data ran out before its end marker.
    bool cut = zlib_cut || (report.kind == SWF_LZMA && result.code == LZMA_BUF_ERROR);
    note_problem(report, cut ? PROBLEM_CUT_STREAM : PROBLEM_CODEC_ERROR, true,
                 "%s%s after %" PRIu64 " body bytes%s", reason, zlib_cut ? "," : "",
                 result.body_length, keeps);
}

// Notes in report what --salvage keeps of a body that breaks (walked to
// its end) and writes the words -t ends the break's line with into keeps
// (size bytes): "; --salvage keeps F of D frames", or nothing when nothing
// is kept.
static void note_salvage(swf_report& report, char* keeps, size_t size)
{
    keeps[0] = '\0';
    salvage_plan plan = plan_salvage(report.walk);
    if (!plan.keeps)
        return;
    report.salvage_known = true;
    report.salvage_length = plan.length;
    report.salvage_frames = plan.frames;
    std::snprintf(keeps, size, "; --salvage keeps %u of %u frames", unsigned(plan.frames),
                  unsigned(report.walk.frame_count));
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
static decode_result decode_body(std::FILE* in, codec_states& codecs, swf_report& report,
                                 body_sink& sink, uint64_t* data_start)
{
    *data_start = SWF_HEADER_SIZE;
    if (report.kind == SWF_UNCOMPRESSED)
        return walk_stored_body(in, sink);
    if (report.kind == SWF_COMPRESSED)
        return inflate_swf_body(codecs.inflater, in, sink);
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
        note_problem(report, PROBLEM_SHORT_LZMA_HEADER, true, "LZMA header shorter than %u bytes",
                     ZWS_HEADER_SIZE);
        result.status = DECODE_SINK_STOPPED;
        return result;
    }
    report.has_data_length = true;
    report.data_length_field = uint32_t(extra[0]) | uint32_t(extra[1]) << 8 |
                               uint32_t(extra[2]) << 16 | uint32_t(extra[3]) << 24;
    *data_start = ZWS_HEADER_SIZE;
    return decode_lzma_body(&codecs.lzma_decoder, in, extra + 4, LZMA_DECODER_MEMORY_LIMIT, sink);
}

// The kind of problem a walk that did not end cleanly found.
static problem_kind walk_problem_kind(tag_walk_end ending)
{
    switch (ending) {
    case WALK_TAG_PAST_END:
        return PROBLEM_TAG_PAST_END;
    case WALK_NO_END_TAG:
        return PROBLEM_MISSING_END_TAG;
    case WALK_AFTER_END_TAG:
        return PROBLEM_BYTES_AFTER_END;
    default:
        return PROBLEM_CUT_BODY;
    }
}

// The warnings a movie that decoded whole may still earn, and the error of
// a body cut short, whose line ends with keeps.
static void note_warnings(swf_report& report, const char* keeps)
{
    if (uint64_t(report.length_field) != report.length)
        note_problem(report, PROBLEM_LENGTH_FIELD, false, "length field %" PRIu32 ", real length %" PRIu64,
                     report.length_field, report.length);
    if (report.trailing_bytes > 0)
        note_problem(report, PROBLEM_TRAILING_BYTES, false, "%" PRIu64 " byte%s after the compressed data",
                     report.trailing_bytes, report.trailing_bytes == 1 ? "" : "s");
    if (report.has_data_length && report.file_size >= ZWS_HEADER_SIZE &&
        uint64_t(report.data_length_field) != report.file_size - ZWS_HEADER_SIZE)
        note_problem(report, PROBLEM_DATA_LENGTH_FIELD, false, "compressed length field %" PRIu32 ", real %" PRIu64,
                     report.data_length_field, report.file_size - ZWS_HEADER_SIZE);
    char text[PROBLEM_TEXT_SIZE];
    if (describe_tag_walk(report.walk, text, sizeof text)) {
        // A cut body is an error, as a cut stream is: it cannot be read whole.
        bool cut = walk_breaks(report.walk);
        note_problem(report, walk_problem_kind(report.walk.ending), cut, "%s%s", text,
                     cut ? keeps : "");
    }
    if (report.walk.count_read && uint64_t(report.walk.frame_count) != report.walk.frames_found)
        note_problem(report, PROBLEM_FRAME_COUNT, false, "frame count %u, %" PRIu64 " frame%s found",
                     unsigned(report.walk.frame_count), report.walk.frames_found,
                     report.walk.frames_found == 1 ? "" : "s");
}

// A file with no name in the temporary folder, open for reading and
// writing, that is gone once closed, whatever ends the process; -1 with
// errno set when none can be had.
static int open_unnamed_file()
{
    std::string folder = temp_folder_path();
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    // A file system without O_TMPFILE: a name of our own, gone at once.
    std::string name = folder + "swfflip-stdin-XXXXXX";
    fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd >= 0)
        unlink(name.c_str());
    return fd;
}

// Copies the rest of fd, which cannot be read twice (a pipe, a device),
// into a file with no name, for the decoders, which go back to the start
// of the body when a stream's check value is wrong, for zlib's own
// message. Returns the file open
// for reading at its start and its size in *size, or null after noting
// why in report.
static std::FILE* hold_stream(int fd, uint64_t* size, swf_report& report)
{
    int held = open_unnamed_file();
    if (held < 0) {
        note_problem(report, PROBLEM_READ_ERROR, true, "cannot hold the input: %s",
                     std::strerror(errno));
        return nullptr;
    }
    std::string buffer(size_t(1) << 16, '\0');
    *size = 0;
    for (;;) {
        ssize_t got = read(fd, &buffer[0], buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            note_problem(report, PROBLEM_READ_ERROR, true, "read error: %s",
                         std::strerror(errno));
            close(held);
            return nullptr;
        }
        if (got == 0)
            break;
        *size += static_cast<uint64_t>(got);
        for (ssize_t written = 0; written < got;) {
            ssize_t done = write(held, buffer.data() + written, static_cast<size_t>(got - written));
            if (done < 0 && errno == EINTR)
                continue;
            if (done < 0) {
                note_problem(report, PROBLEM_READ_ERROR, true, "cannot hold the input: %s",
                             std::strerror(errno));
                close(held);
                return nullptr;
            }
            written += done;
        }
    }
    std::FILE* in = lseek(held, 0, SEEK_SET) == 0 ? fdopen(held, "rb") : nullptr;
    if (in == nullptr) {
        note_problem(report, PROBLEM_READ_ERROR, true, "cannot hold the input: %s",
                     std::strerror(errno));
        close(held);
    }
    return in;
}

// Copies what the walk found in the tags into the report's own fields.
static void take_tag_findings(swf_report& report)
{
    const tag_walk& walk = report.walk;
    report.tags_read = walk.count_read;
    if (!report.tags_read)
        return;
    report.attributes_known = walk.attributes_read;
    if (walk.attributes_read) {
        unsigned flags = walk.attribute_flags;
        report.attributes.as3 = (flags & ATTRIBUTE_AS3) != 0;
        report.attributes.use_network = (flags & ATTRIBUTE_USE_NETWORK) != 0;
        report.attributes.has_metadata = (flags & ATTRIBUTE_HAS_METADATA) != 0;
        report.attributes.use_gpu = (flags & ATTRIBUTE_USE_GPU) != 0;
        report.attributes.use_direct_blit = (flags & ATTRIBUTE_USE_DIRECT_BLIT) != 0;
    }
    // The player runs a movie in AVM2 only when its first tag says AS3.
    report.avm = report.attributes_known && report.attributes.as3 ? 2 : 1;
    report.scripts = walk.scripts;
    report.movies_inside = walk.movies_inside;
    report.metadata = walk.metadata;
}

// The movie's hash was started with its length field as the length; when
// the body says otherwise, decodes the body once more from the start of
// the file's data (file offset body_start) for the hash alone, with the
// true length. Returns false when the second decoding fails.
static bool hash_movie_again(std::FILE* in, codec_states& codecs, swf_report& report,
                             uint64_t body_start, movie_hasher& hasher)
{
    start_movie_hash(hasher, report.family, report.version, uint32_t(report.length));
    std::clearerr(in);
    if (std::fseek(in, static_cast<long>(body_start), SEEK_SET) != 0)
        return false;
    body_sink sink;
    sink.hash = &hasher;
    uint64_t data_start;
    return decode_body(in, codecs, report, sink, &data_start).status == DECODE_DONE;
}

// Reads the movie open as in, from file offset file_start where it
// stands, into report, whose file_size is set; file_hash, when not null,
// takes the header and the zlib form's data as they are read.
static void read_movie(std::FILE* in, uint64_t file_start, codec_states& codecs,
                       swf_report& report, const inspect_options& options,
                       file_hasher* file_hash)
{
    unsigned char header[SWF_HEADER_SIZE];
    int error = 0;
    size_t got = read_some(header, sizeof header, in, &error);
    if (file_hash != nullptr && error == 0)
        feed_file_hash(*file_hash, header, got);
    if (error != 0 || got < sizeof header) {
        if (error == EISDIR) {
            report.opened = false;
            note_problem(report, PROBLEM_IS_DIRECTORY, true, "Is a directory");
        } else if (error != 0) {
            note_problem(report, PROBLEM_READ_ERROR, true, "read error: %s", std::strerror(error));
        } else {
            note_problem(report, PROBLEM_SHORT_HEADER, true, "header shorter than %u bytes",
                         SWF_HEADER_SIZE);
            report.not_movie = !begins_as_movie(header, got);
        }
        return;
    }
    report.header_read = true;
    report.version = header[3];
    report.length_field = read_file_length(header);
    report.kind = signature_kind(header, &report.family);
    if (report.kind == SWF_OTHER) {
        report.not_movie = true;
        note_problem(report, PROBLEM_NOT_SWF, true, "not an SWF file");
        return;
    }

    report.walked = true;
    start_tag_walk(report.walk);
    body_sink sink;
    sink.walk = &report.walk;
    // The length field is taken for the true length until the body ends:
    // the hash starts with the header.
    movie_hasher hasher;
    if (options.hashes) {
        start_movie_hash(hasher, report.family, report.version, report.length_field);
        sink.hash = &hasher;
    }
    // The zlib form's data is hashed as the inflater reads it; the rest of
    // a file is read again for its hash once the body is decoded.
    if (report.kind == SWF_COMPRESSED)
        sink.file_hash = file_hash;
    bool recreate = options.recreate && report.kind == SWF_COMPRESSED;
    if (recreate) {
        start_recreation(codecs.recreator, fileno(in), file_start + SWF_HEADER_SIZE);
        sink.recreate = &codecs.recreator;
    }
    uint64_t data_start;
    decode_result result = decode_body(in, codecs, report, sink, &data_start);
    finish_tag_walk(report.walk);
    take_tag_findings(report);
    report.length = SWF_HEADER_SIZE + result.body_length;
    if (recreate && result.status == DECODE_DONE)
        report.zlib_known = finish_recreation(codecs.recreator, result.data_used, &report.zlib);
    else if (recreate)
        abandon_recreation(codecs.recreator);
    if (options.hashes && result.status == DECODE_DONE) {
        report.movie_sha256_known =
            uint32_t(report.length) == report.length_field ||
            hash_movie_again(in, codecs, report, file_start + SWF_HEADER_SIZE, hasher);
        if (report.movie_sha256_known)
            finish_movie_hash(hasher, report.movie_sha256);
    }
    char keeps[64] = "";
    if ((result.status == DECODE_FAILED && !result.at_setup) ||
        (result.status == DECODE_DONE && walk_breaks(report.walk)))
        note_salvage(report, keeps, sizeof keeps);
    if (result.status != DECODE_DONE) {
        note_decoding_failure(report, result, sink, keeps);
        return;
    }
    report.decoded = true;
    if (report.kind != SWF_UNCOMPRESSED && report.file_size > data_start + result.data_used)
        report.trailing_bytes = report.file_size - data_start - result.data_used;
    note_warnings(report, keeps);
}

// Reads the movie open as in, from where it stands, into report, whose
// file_size is set, with the SHA-256 of the file's bytes when asked; closes
// in.
static void inspect_stream(std::FILE* in, codec_states& codecs, swf_report& report,
                           const inspect_options& options)
{
    report.opened = true;
    long position = std::ftell(in);
    uint64_t file_start = position > 0 ? static_cast<uint64_t>(position) : 0;
    file_hasher file_hash;
    start_file_hash(file_hash, nullptr, 0);
    read_movie(in, file_start, codecs, report, options, options.hashes ? &file_hash : nullptr);
    // An FWS whose length field is true is its own movie: its bytes were
    // hashed as they passed.
    if (options.hashes && report.kind == SWF_UNCOMPRESSED && report.movie_sha256_known &&
        report.length == report.length_field && report.file_size == report.length) {
        report.sha256_known = true;
        std::memcpy(report.sha256, report.movie_sha256, sizeof report.sha256);
    } else if (options.hashes) {
        unsigned char buffer[DECOMPRESS_OUT_CHUNK];
        report.sha256_known = finish_file_hash(file_hash, in, file_start, buffer, sizeof buffer,
                                               report.sha256) == 0;
    }
    std::fclose(in);
}

// Opens path for reading, without waiting on a FIFO that has no writer and
// without opening at all what is neither a regular file nor a folder (whose
// header read fails as usual). Returns null, with errno or *special set.
static std::FILE* open_for_reading(const char* path, bool* special)
{
    *special = false;
    struct stat status;
    if (stat(path, &status) != 0)
        return nullptr;
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        *special = true;
        return nullptr;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    if (fstat(fd, &status) != 0 || (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))) {
        *special = true;
        close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* in = fdopen(fd, "rb");
    if (in == nullptr)
        close(fd);
    return in;
}

void inspect_swf(const char* path, codec_states& codecs, swf_report& report,
                 const inspect_options& options)
{
    report = swf_report();
    bool special;
    std::FILE* in = open_for_reading(path, &special);
    if (in == nullptr) {
        if (special)
            note_problem(report, PROBLEM_NOT_REGULAR_FILE, true, "not a regular file");
        else
            note_problem(report, PROBLEM_OPEN_ERROR, true, "cannot open: %s",
                         std::strerror(errno));
        return;
    }
    struct stat status = {};
    fstat(fileno(in), &status);
    if (S_ISDIR(status.st_mode)) {
        // Said as what it is, not as a movie whose header could not be read.
        note_problem(report, PROBLEM_IS_DIRECTORY, true, "Is a directory");
        std::fclose(in);
        return;
    }
    report.file_size = static_cast<uint64_t>(status.st_size);
    inspect_stream(in, codecs, report, options);
}

void inspect_swf_fd(int fd, codec_states& codecs, swf_report& report,
                    const inspect_options& options)
{
    report = swf_report();
    struct stat status;
    if (fstat(fd, &status) != 0) {
        note_problem(report, PROBLEM_READ_ERROR, true, "read error: %s", std::strerror(errno));
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        note_problem(report, PROBLEM_IS_DIRECTORY, true, "Is a directory");
        return;
    }
    std::FILE* in;
    if (S_ISREG(status.st_mode)) {
        // A stream of its own, so that closing it leaves fd open.
        int own_fd = dup(fd);
        in = own_fd >= 0 ? fdopen(own_fd, "rb") : nullptr;
        if (in == nullptr) {
            note_problem(report, PROBLEM_READ_ERROR, true, "read error: %s", std::strerror(errno));
            if (own_fd >= 0)
                close(own_fd);
            return;
        }
        // What is left of the file from where fd stands.
        off_t at = lseek(own_fd, 0, SEEK_CUR);
        off_t size = status.st_size;
        if (at > 0)
            size = at < size ? size - at : 0;
        report.file_size = static_cast<uint64_t>(size);
    } else {
        in = hold_stream(fd, &report.file_size, report);
        if (in == nullptr)
            return;
    }
    inspect_stream(in, codecs, report, options);
}

void inspect_swf_stream(std::FILE* in, uint64_t file_size, codec_states& codecs,
                        swf_report& report, const inspect_options& options)
{
    report = swf_report();
    report.file_size = file_size;
    inspect_stream(in, codecs, report, options);
}

int report_status(const swf_report& report)
{
    if (report.error_count > 0)
        return 1;
    return report.problem_count > 0 ? 2 : 0;
}
