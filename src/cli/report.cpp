#include "cli/report.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "cli/quote.h"

// Makes report say only that the movie was not read, for the reason text.
static void refuse_reading(swf_report& report, problem_kind kind, const char* text)
{
    report = swf_report();
    report.problem_count = 1;
    report.error_count = 1;
    report.problems[0].error = true;
    report.problems[0].kind = kind;
    std::snprintf(report.problems[0].text, sizeof report.problems[0].text, "%s", text);
}

void inspect_name(const run_settings& settings, const char* name, codec_states& codecs,
                  swf_report& report)
{
    inspect_options options;
    options.hashes = settings.list;
    options.recreate = settings.recreate;
    if (std::strcmp(name, "-") != 0) {
        inspect_swf(name, codecs, report, options);
        return;
    }
    // As wc and du do: the list's own bytes are no movie.
    if (settings.names_from != nullptr && std::strcmp(settings.names_from, "-") == 0)
        refuse_reading(report, PROBLEM_STDIN_IN_USE, "standard input holds the list of names");
    // As gzip does: a movie is not typed in.
    else if (isatty(STDIN_FILENO))
        refuse_reading(report, PROBLEM_TERMINAL, "movie not read from a terminal");
    else
        inspect_swf_fd(STDIN_FILENO, codecs, report, options);
}

// Writes text, a whole line, on stream in one piece.
static void write_line(std::FILE* stream, const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
}

void print_problems(const char* name, const swf_report& report, const run_settings& settings)
{
    const std::string shown = quoted_name(name);
    unsigned kept = report.problem_count < MAX_PROBLEMS ? report.problem_count : MAX_PROBLEMS;
    unsigned kept_errors = 0;
    for (unsigned i = 0; i < kept; ++i) {
        const swf_problem& problem = report.problems[i];
        kept_errors += problem.error ? 1 : 0;
        if (settings.quiet && !problem.error)
            continue;
        write_line(stderr, shown + (problem.error ? ": error: " : ": warning: ") + problem.text +
                               "\n");
    }
    unsigned more_errors = report.error_count - kept_errors;
    unsigned more_warnings = report.problem_count - kept - more_errors;
    if (more_errors > 0)
        write_line(stderr, shown + ": error: " + std::to_string(more_errors) + " more problems\n");
    if (more_warnings > 0 && !settings.quiet)
        write_line(stderr,
                   shown + ": warning: " + std::to_string(more_warnings) + " more problems\n");
    if (report.problem_count == 0 && settings.verbose && !settings.quiet)
        write_line(stdout, shown + ": ok\n");
}

void count_movie(test_counts& counts, int status)
{
    if (status == 0)
        ++counts.sound;
    else if (status == 2)
        ++counts.warned;
    else
        ++counts.failed;
}

void print_test_counts(const test_counts& counts, bool walked, unsigned not_movies)
{
    unsigned movies = counts.sound + counts.warned + counts.failed;
    char rest[48] = "";
    if (walked)
        std::snprintf(rest, sizeof rest, ", %u not movies", not_movies);
    std::fprintf(stderr, "%u movie%s tested: %u sound, %u with warnings, %u with errors%s\n",
                 movies, movies == 1 ? "" : "s", counts.sound, counts.warned, counts.failed, rest);
}

// The words of a status for the list and JSON.
static const char* status_word(const swf_report& report)
{
    static const char* const WORDS[] = {"ok", "error", "warning"};
    return WORDS[report_status(report)];
}

// The signature of the movie's form ("CWS", "GFX"), or null for no SWF.
static const char* form_name(const swf_report& report)
{
    return swf_signature(report.family, report.kind);
}

// Columns of a list row, the name last; shared by the heading, rows and
// totals. Each is wide enough for common values (a stage of 1920.5x1080.5,
// a length under 10 GB, 9999999 tags); a longer value moves the rest of its
// own row only.
static void print_columns(const char* form, const char* version, const char* file_size,
                          const char* length, const char* ratio, const char* stage,
                          const char* rate, const char* frames, const char* tags,
                          const char* status, const std::string& name)
{
    std::printf("%-4s %4s %10s %10s %6s  %-13s %6s  %-11s %7s  %-8s %s\n", form, version,
                file_size, length, ratio, stage, rate, frames, tags, status, name.c_str());
}

void print_list_header()
{
    print_columns("form", "ver", "file size", "length", "ratio", "stage", "fps", "frames",
                  "tags", "status", "name");
}

// The space that the file saves against its length, as gzip -l says it:
// 1 - file size / length, with one decimal rounded half away from zero, as
// "28.3%"; negative, as "-4.0%", for a file larger than its length (bytes
// after a movie's data, or data that did not compress). "-" for no length.
static void format_ratio(char* text, size_t size, uint64_t file_size, uint64_t length)
{
    if (length == 0) {
        std::snprintf(text, size, "-");
        return;
    }
    // In whole numbers: a double would round some ties one way, some the other.
    bool negative = file_size > length;
    unsigned __int128 saved = negative ? file_size - length : length - file_size;
    unsigned __int128 tenths = (saved * 2000 + length) / (static_cast<unsigned __int128>(length) * 2);
    if (tenths == 0)
        negative = false;
    std::snprintf(text, size, "%s%llu.%u%%", negative ? "-" : "",
                  static_cast<unsigned long long>(tenths / 10), unsigned(tenths % 10));
}

// twips (a twentieth of a pixel) in pixels: "550" when whole, else one
// decimal rounded half away from zero, "559.3".
static std::string pixels(int64_t twips)
{
    bool negative = twips < 0;
    uint64_t magnitude = negative ? uint64_t(0) - uint64_t(twips) : uint64_t(twips);
    std::string text = negative ? "-" : "";
    if (magnitude % 20 == 0)
        return text + std::to_string(magnitude / 20);
    uint64_t tenths = (magnitude + 1) / 2; // twips / 2 tenths of a pixel, a half rounded up
    return text + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

void print_list_row(const char* name, const swf_report& report, list_totals& totals)
{
    char version[8] = "-", file_size[24] = "-", length[24] = "-", ratio[48] = "-";
    char rate[16] = "-", frames[48] = "-", tags[24] = "-";
    std::string stage = "-";
    const char* form = form_name(report);
    if (form != nullptr)
        std::snprintf(version, sizeof version, "%u", report.version);
    if (report.opened)
        std::snprintf(file_size, sizeof file_size, "%" PRIu64, report.file_size);
    if (report.decoded) {
        std::snprintf(length, sizeof length, "%" PRIu64, report.length);
        format_ratio(ratio, sizeof ratio, report.file_size, report.length);
    }
    const tag_walk& walk = report.walk;
    if (report.walked && walk.rect_read)
        stage = pixels(int64_t(walk.x_max) - int64_t(walk.x_min)) + "x" +
                pixels(int64_t(walk.y_max) - int64_t(walk.y_min));
    if (report.walked && walk.rate_read)
        std::snprintf(rate, sizeof rate, "%.2f", frames_per_second(walk));
    if (report.walked && walk.count_read)
        std::snprintf(frames, sizeof frames, "%" PRIu64 "/%u", walk.frames_found,
                      unsigned(walk.frame_count));
    if (report.walked)
        std::snprintf(tags, sizeof tags, "%" PRIu64, walk.tags);
    print_columns(form != nullptr ? form : "-", version, file_size, length, ratio, stage.c_str(),
                  rate, frames, tags, status_word(report), quoted_name(name));
    totals.files += 1;
    // A movie with an error is left out of every column alike, so that the
    // ratio is that of the sizes and lengths beside it.
    if (report.error_count > 0) {
        totals.with_errors += 1;
        return;
    }
    totals.file_size += report.file_size;
    totals.length += report.length;
}

void print_list_totals(const list_totals& totals)
{
    char file_size[24], length[24], ratio[48], name[48];
    std::snprintf(file_size, sizeof file_size, "%" PRIu64, totals.file_size);
    std::snprintf(length, sizeof length, "%" PRIu64, totals.length);
    format_ratio(ratio, sizeof ratio, totals.file_size, totals.length);
    if (totals.with_errors > 0)
        std::snprintf(name, sizeof name, "total (%u with errors not counted)", totals.with_errors);
    else
        std::snprintf(name, sizeof name, "(totals, %u files)", totals.files);
    print_columns("", "", file_size, length, ratio, "", "", "", "", "", name);
}

std::string digest_hex(const unsigned char* digest)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < SWF_SHA256_BYTES; ++i) {
        hex += DIGITS[digest[i] >> 4];
        hex += DIGITS[digest[i] & 15];
    }
    return hex;
}

// Appends text to json as a JSON string, quotes included.
static void append_json_string(std::string& json, const char* text)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t n = std::strlen(text);
    json += '"';
    for (size_t i = 0; i < n;) {
        unsigned char c = bytes[i];
        char escape[8];
        size_t length = utf8_sequence(bytes + i, n - i);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            json += escape;
        } else if (length == 2 && c == 0xC2 && bytes[i + 1] <= 0x9F) {
            // C1 controls, U+0080 to U+009F: U+009B starts a terminal's commands.
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(bytes[i + 1]));
            json += escape;
            i += 2;
            continue;
        } else if (length == 3 && c == 0xE2 && bytes[i + 1] == 0x80 &&
                   (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
            // U+2028 and U+2029 end a line for JavaScript and some editors.
            std::snprintf(escape, sizeof escape, "\\u%04x", 0x2000u + (bytes[i + 2] - 0x80u));
            json += escape;
            i += 3;
            continue;
        } else if (length == 0) {
            // A byte that starts no UTF-8 character: kept, as Python keeps it.
            std::snprintf(escape, sizeof escape, "\\udc%02x", c);
            json += escape;
            i += 1;
            continue;
        } else {
            json.append(text + i, length);
            i += length;
            continue;
        }
        i += 1;
    }
    json += '"';
}

// Appends ",\"key\":" and a number, or null when known is false.
static void append_number(std::string& json, const char* key, bool known, uint64_t value)
{
    json += ",\"";
    json += key;
    json += "\":";
    json += known ? std::to_string(value) : "null";
}

// Appends ",\"key\":" and true, false, or null when known is false.
static void append_flag(std::string& json, const char* key, bool known, bool value)
{
    json += ",\"";
    json += key;
    json += "\":";
    json += !known ? "null" : value ? "true" : "false";
}

// Appends ",\"key\":" and a digest in lower-case hex, or null.
static void append_digest(std::string& json, const char* key, bool known,
                          const unsigned char* digest)
{
    json += ",\"";
    json += key;
    json += "\":";
    json += known ? "\"" + digest_hex(digest) + "\"" : std::string("null");
}

// Appends what -l tells of a movie beyond its form and sizes: the hashes,
// the FileAttributes flags, the AVM, the script tags, the movies inside,
// the Metadata tag and, with_zlib, the zlib setting that gives it back.
static void append_movie_findings(std::string& json, const swf_report& report, bool with_zlib)
{
    append_digest(json, "sha256", report.sha256_known, report.sha256);
    append_digest(json, "movie_sha256", report.movie_sha256_known, report.movie_sha256);
    json += ",\"attributes\":";
    if (report.attributes_known) {
        const movie_attributes& flags = report.attributes;
        std::string object;
        append_flag(object, "as3", true, flags.as3);
        append_flag(object, "use_network", true, flags.use_network);
        append_flag(object, "has_metadata", true, flags.has_metadata);
        append_flag(object, "use_gpu", true, flags.use_gpu);
        append_flag(object, "use_direct_blit", true, flags.use_direct_blit);
        object[0] = '{';
        json += object + "}";
    } else {
        json += "null";
    }
    append_number(json, "avm", report.tags_read, report.avm);
    json += ",\"scripts\":";
    if (report.tags_read) {
        const script_counts& scripts = report.scripts;
        std::string object;
        append_number(object, "do_action", true, scripts.do_action);
        append_number(object, "do_init_action", true, scripts.do_init_action);
        append_number(object, "sprite_do_action", true, scripts.sprite_do_action);
        append_number(object, "sprite_do_init_action", true, scripts.sprite_do_init_action);
        append_number(object, "do_abc", true, scripts.do_abc);
        object[0] = '{';
        json += object + "}";
    } else {
        json += "null";
    }
    append_number(json, "movies_inside", report.tags_read, report.movies_inside);
    append_flag(json, "metadata", report.tags_read, report.metadata);
    if (!with_zlib)
        return;
    json += ",\"zlib\":";
    json += report.zlib_known ? "{\"level\":" + std::to_string(report.zlib.level) +
                                    ",\"mem_level\":" + std::to_string(report.zlib.mem_level) + "}"
                              : std::string("null");
}

void print_json_line(const char* name, const swf_report& report, bool with_zlib)
{
    const tag_walk& walk = report.walk;
    bool swf = form_name(report) != nullptr;
    std::string json = "{\"name\":";
    append_json_string(json, name);
    json += ",\"form\":";
    if (swf)
        append_json_string(json, form_name(report));
    else
        json += "null";
    append_number(json, "version", swf, report.version);
    append_number(json, "file_size", report.opened, report.file_size);
    append_number(json, "length_field", swf, report.length_field);
    append_number(json, "length", report.decoded, report.length);
    if (report.kind == SWF_LZMA)
        append_number(json, "compressed_length_field", report.has_data_length,
                      report.data_length_field);
    append_number(json, "trailing_bytes", report.decoded, report.trailing_bytes);
    json += ",\"stage\":";
    if (report.walked && walk.rect_read)
        json += "{\"x_min\":" + std::to_string(walk.x_min) + ",\"x_max\":" +
                std::to_string(walk.x_max) + ",\"y_min\":" + std::to_string(walk.y_min) +
                ",\"y_max\":" + std::to_string(walk.y_max) + "}";
    else
        json += "null";
    json += ",\"frame_rate\":";
    if (report.walked && walk.rate_read) {
        char rate[32];
        // 8.8 fixed point is exact in a few decimals; always with a point.
        std::snprintf(rate, sizeof rate, "%.12g", frames_per_second(walk));
        json += rate;
        if (std::strpbrk(rate, ".e") == nullptr)
            json += ".0";
    } else {
        json += "null";
    }
    append_number(json, "frame_count", report.walked && walk.count_read, walk.frame_count);
    append_number(json, "frames_found", report.walked, walk.frames_found);
    append_number(json, "tags", report.walked, walk.tags);
    json += ",\"end_tag\":";
    json += !report.walked ? "null" : walk.end_tag ? "true" : "false";
    json += ",\"salvage\":";
    json += report.salvage_known ? "{\"bytes\":" + std::to_string(report.salvage_length) +
                                       ",\"frames\":" + std::to_string(report.salvage_frames) + "}"
                                 : std::string("null");
    append_movie_findings(json, report, with_zlib);
    json += ",\"status\":";
    append_json_string(json, status_word(report));
    json += ",\"problems\":[";
    unsigned kept = report.problem_count < MAX_PROBLEMS ? report.problem_count : MAX_PROBLEMS;
    for (unsigned i = 0; i < kept; ++i) {
        json += i == 0 ? "{\"severity\":" : ",{\"severity\":";
        append_json_string(json, report.problems[i].error ? "error" : "warning");
        json += ",\"kind\":";
        append_json_string(json, problem_kind_name(report.problems[i].kind));
        json += ",\"text\":";
        append_json_string(json, report.problems[i].text);
        json += "}";
    }
    json += "]}\n";
    std::fwrite(json.data(), 1, json.size(), stdout);
}

void print_reading(const char* name, const swf_report& report, const run_settings& settings,
                   list_totals& totals, test_counts& counts)
{
    if (settings.list && settings.csv)
        print_csv_row(name, report, settings.recreate);
    else if (settings.list && settings.json)
        print_json_line(name, report, settings.recreate);
    else if (settings.list)
        print_list_row(name, report, totals);
    print_problems(name, report, settings);
    count_movie(counts, report_status(report));
}
