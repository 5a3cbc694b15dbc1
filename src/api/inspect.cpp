// Inspection through the C API: the report of swfflip -t and -l for a movie
// in memory or on a descriptor, as a plain C struct.
#include <cstring>
#include <new>
#include <sys/stat.h>

#include "api/context.h"
#include "swf/swf.h"

// Turns the internal report of a movie into the flat struct that C callers read. A buffer is
// wrapped as a stream and a descriptor is read directly or first held in memory; either way a
// swf_report is filled, copied by fill_info and deleted. What is wrong with the movie travels in
// the struct's status and problems, while the return code tells only of bad arguments or lack of
// memory. The problem kinds cross over as plain integers, so both enums must keep the same values,
// which these asserts check at five points.
static_assert(int(SWFFLIP_PROBLEM_OPEN_ERROR) == int(PROBLEM_OPEN_ERROR) &&
                  int(SWFFLIP_PROBLEM_CODEC_ERROR) == int(PROBLEM_CODEC_ERROR) &&
                  int(SWFFLIP_PROBLEM_STDIN_IN_USE) == int(PROBLEM_STDIN_IN_USE) &&
                  int(SWFFLIP_PROBLEM_LENGTH_FIELD) == int(PROBLEM_LENGTH_FIELD) &&
                  int(SWFFLIP_PROBLEM_FRAME_COUNT) == int(PROBLEM_FRAME_COUNT),
              "the C API's problem kinds are the report's");
// fill_info bounds its copy by MAX_PROBLEMS but writes into an array of SWFFLIP_MAX_PROBLEMS, so a
// difference could overrun it or leave problems out.
static_assert(SWFFLIP_MAX_PROBLEMS == MAX_PROBLEMS, "as many problems kept");

namespace {

// Copies the report into the C struct, field by field as -l --json writes them.
void fill_info(const swf_report& report, swfflip_info& info)
{
    // Zeroes every field first, so whatever the conditions below skip reads as zero and not as
    // what the caller's struct held before.
    info = swfflip_info();
    const tag_walk& walk = report.walk;
    const char* signature = report.header_read ? swf_signature(report.family, report.kind) : nullptr;
    info.form_known = signature != nullptr;
    if (signature != nullptr) {
        // Only the three letters are copied; the fourth byte is still zero from the reset and ends
        // the string.
        std::memcpy(info.signature, signature, 3);
        // Blocks are a way of compressing, not a form of their own, so such a movie is reported as
        // SWFFLIP_FORM_ZLIB.
        info.form = report.kind == SWF_UNCOMPRESSED ? SWFFLIP_FORM_UNCOMPRESSED
                    : report.kind == SWF_COMPRESSED ? SWFFLIP_FORM_ZLIB
                                                    : SWFFLIP_FORM_LZMA;
        info.scaleform = report.family == FAMILY_SCALEFORM;
        info.version = report.version;
        info.length_field = report.length_field;
    }
    info.file_size_known = report.opened;
    info.file_size = report.file_size;
    info.decoded = report.decoded;
    if (report.decoded) {
        info.length = report.length;
        info.trailing_bytes = report.trailing_bytes;
    }
    // The flag guards the value, which is copied either way: callers must test the flag before
    // using the field.
    info.compressed_length_field_known = report.kind == SWF_LZMA && report.has_data_length;
    info.compressed_length_field = report.data_length_field;
    // Stage, frame rate and frame count each have a flag of their own, so a walk that got only
    // part of them still reports that part.
    if (report.walked && walk.rect_read) {
        info.stage_known = 1;
        info.x_min = walk.x_min;
        info.x_max = walk.x_max;
        info.y_min = walk.y_min;
        info.y_max = walk.y_max;
    }
    info.frame_rate_known = report.walked && walk.rate_read;
    if (info.frame_rate_known)
        info.frame_rate = frames_per_second(walk);
    info.frame_count_known = report.walked && walk.count_read;
    if (info.frame_count_known)
        info.frame_count = walk.frame_count;
    info.walked = report.walked;
    if (report.walked) {
        info.frames_found = walk.frames_found;
        info.tags = walk.tags;
        info.end_tag = walk.end_tag;
    }
    info.salvage_known = report.salvage_known;
    info.salvage_bytes = report.salvage_length;
    info.salvage_frames = report.salvage_frames;
    info.sha256_known = report.sha256_known;
    std::memcpy(info.sha256, report.sha256, sizeof info.sha256);
    info.movie_sha256_known = report.movie_sha256_known;
    std::memcpy(info.movie_sha256, report.movie_sha256, sizeof info.movie_sha256);
    info.attributes_known = report.attributes_known;
    info.as3 = report.attributes.as3;
    info.use_network = report.attributes.use_network;
    info.has_metadata = report.attributes.has_metadata;
    info.use_gpu = report.attributes.use_gpu;
    info.use_direct_blit = report.attributes.use_direct_blit;
    info.avm = report.tags_read ? int(report.avm) : 0;
    info.scripts_known = report.tags_read;
    info.do_action = report.scripts.do_action;
    info.do_init_action = report.scripts.do_init_action;
    info.do_action_in_sprites = report.scripts.sprite_do_action;
    info.do_init_action_in_sprites = report.scripts.sprite_do_init_action;
    info.do_abc = report.scripts.do_abc;
    info.movies_inside_known = report.tags_read;
    info.movies_inside = report.movies_inside;
    info.metadata_known = report.tags_read;
    info.metadata = report.metadata;
    // The C API does not search for the zlib setting (-l --recreate).
    info.zlib_settings_known = report.zlib_known;
    info.zlib_level = report.zlib.level;
    info.zlib_mem_level = report.zlib.mem_level;
    // The status is also the index into WORDS, whose order follows the exit statuses and not
    // severity: 1 is "error" and 2 is "warning". A new status needs a new word here.
    info.status = report_status(report);
    static const char* const WORDS[] = {"ok", "error", "warning"};
    std::snprintf(info.status_word, sizeof info.status_word, "%s", WORDS[info.status]);
    info.problem_count = report.problem_count;
    info.error_count = report.error_count;
    // The count goes on past what is stored: with 11 problems found, problem_count says 11 and 8
    // are copied.
    unsigned kept = report.problem_count < MAX_PROBLEMS ? report.problem_count : MAX_PROBLEMS;
    for (unsigned i = 0; i < kept; ++i) {
        info.problems[i].error = report.problems[i].error;
        info.problems[i].kind = report.problems[i].kind;
        std::snprintf(info.problems[i].text, sizeof info.problems[i].text, "%s",
                      report.problems[i].text);
    }
}

} // namespace

extern "C" const char* swfflip_problem_kind_name(int kind)
{
    // The kinds run without a gap from 0 to 19, so testing both ends is enough before the cast: -1
    // and 20 give "unknown".
    if (kind < SWFFLIP_PROBLEM_OPEN_ERROR || kind > SWFFLIP_PROBLEM_FRAME_COUNT)
        return "unknown";
    return problem_kind_name(static_cast<problem_kind>(kind));
}

extern "C" int swfflip_inspect(swfflip_context* context, const void* data, size_t size,
                               swfflip_info* info)
{
    // Null data with size 0 is let through, so an empty input is inspected like another movie and
    // not refused as an argument.
    if (context == nullptr || info == nullptr || (data == nullptr && size > 0))
        return SWFFLIP_ERROR_ARGUMENT;
    buffer_input input;
    input.data = static_cast<const unsigned char*>(data);
    input.size = size;
    std::FILE* in = open_buffer_input(input, context->read_buffer, sizeof context->read_buffer);
    if (in == nullptr)
        return SWFFLIP_ERROR_MEMORY;
    // The report is large for a stack: it lives as long as the call.
    swf_report* report = new (std::nothrow) swf_report;
    // The stream is already open here, so this way out has to close it.
    if (report == nullptr) {
        std::fclose(in);
        return SWFFLIP_ERROR_MEMORY;
    }
    inspect_swf_stream(in, size, context->codecs, *report);
    // The struct holds no pointers, only copies, so the report can be deleted right after.
    fill_info(*report, *info);
    delete report;
    return SWFFLIP_OK;
}

extern "C" int swfflip_inspect_fd(swfflip_context* context, int fd, swfflip_info* info)
{
    if (context == nullptr || info == nullptr || fd < 0)
        return SWFFLIP_ERROR_ARGUMENT;
    struct stat status;
    // When fstat fails, both this test and the next are false, and the descriptor goes to
    // inspect_swf_fd, as a directory does.
    bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (!regular && fstat(fd, &status) == 0 && !S_ISDIR(status.st_mode)) {
        // A pipe or a device is read whole into the context's memory, as
        // the decoders may go back to the start of the body.
        buffer_output& held = context->held_input;
        int error = hold_descriptor(fd, held);
        // If holding the input fails, control falls through to the direct reading below.
        if (error == 0) {
            int code = swfflip_inspect(context, held.data, held.size, info);
            // Emptied only after the inspection, which reads from this memory, so that the context
            // starts its next call with nothing held.
            held.size = 0;
            return code;
        }
    }
    swf_report* report = new (std::nothrow) swf_report;
    if (report == nullptr)
        return SWFFLIP_ERROR_MEMORY;
    inspect_swf_fd(fd, context->codecs, *report);
    fill_info(*report, *info);
    delete report;
    return SWFFLIP_OK;
}
