#include "cli/report.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

void print_problems(const char* name, const swf_report& report, bool verbose)
{
    unsigned kept = report.problem_count < MAX_PROBLEMS ? report.problem_count : MAX_PROBLEMS;
    for (unsigned i = 0; i < kept; ++i)
        std::fprintf(stderr, "%s: %s\n", name, report.problems[i].text);
    if (report.problem_count > kept)
        std::fprintf(stderr, "%s: %u more problems\n", name, report.problem_count - kept);
    if (report.problem_count == 0 && verbose)
        std::printf("%s: ok\n", name);
}

// The words of a status for the list and JSON.
static const char* status_word(const swf_report& report)
{
    static const char* const WORDS[] = {"ok", "error", "warning"};
    return WORDS[report_status(report)];
}

static const char* form_name(const swf_report& report)
{
    switch (report.kind) {
    case SWF_UNCOMPRESSED:
        return "FWS";
    case SWF_COMPRESSED:
        return "CWS";
    case SWF_LZMA:
        return "ZWS";
    default:
        return nullptr;
    }
}

// Columns of a list row, the name last; shared by the heading, rows and totals.
static void print_columns(const char* form, const char* version, const char* file_size,
                          const char* length, const char* ratio, const char* stage,
                          const char* rate, const char* frames, const char* tags,
                          const char* status, const char* name)
{
    std::printf("%-4s %4s %10s %10s %6s  %-10s %6s  %-11s %5s  %-8s %s\n", form, version,
                file_size, length, ratio, stage, rate, frames, tags, status, name);
}

void print_list_header()
{
    print_columns("form", "ver", "file size", "length", "ratio", "stage", "fps", "frames",
                  "tags", "status", "name");
}

// The file size as a share of the length, as "71.7%".
static void format_ratio(char* text, size_t size, uint64_t file_size, uint64_t length)
{
    if (length == 0)
        std::snprintf(text, size, "-");
    else
        std::snprintf(text, size, "%.1f%%", 100.0 * double(file_size) / double(length));
}

void print_list_row(const char* name, const swf_report& report, list_totals& totals)
{
    char version[8] = "-", file_size[24] = "-", length[24] = "-", ratio[16] = "-";
    char stage[48] = "-", rate[16] = "-", frames[48] = "-", tags[24] = "-";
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
        std::snprintf(stage, sizeof stage, "%gx%g", stage_width_pixels(walk),
                      stage_height_pixels(walk));
    if (report.walked && walk.rate_read)
        std::snprintf(rate, sizeof rate, "%.2f", frames_per_second(walk));
    if (report.walked && walk.count_read)
        std::snprintf(frames, sizeof frames, "%" PRIu64 "/%u", walk.frames_found,
                      unsigned(walk.frame_count));
    if (report.walked)
        std::snprintf(tags, sizeof tags, "%" PRIu64, walk.tags);
    print_columns(form != nullptr ? form : "-", version, file_size, length, ratio, stage, rate,
                  frames, tags, status_word(report), name);
    totals.files += 1;
    totals.file_size += report.file_size;
    if (report.decoded) {
        totals.length += report.length;
        totals.read_size += report.file_size;
    }
}

void print_list_totals(const list_totals& totals)
{
    char file_size[24], length[24], ratio[16], name[48];
    std::snprintf(file_size, sizeof file_size, "%" PRIu64, totals.file_size);
    std::snprintf(length, sizeof length, "%" PRIu64, totals.length);
    format_ratio(ratio, sizeof ratio, totals.read_size, totals.length);
    std::snprintf(name, sizeof name, "(totals, %u files)", totals.files);
    print_columns("", "", file_size, length, ratio, "", "", "", "", "", name);
}

// Length of the well-formed UTF-8 sequence at text (of n bytes), or 0.
static size_t utf8_sequence(const unsigned char* text, size_t n)
{
    unsigned char first = text[0];
    size_t length = first < 0x80 ? 1 : first >= 0xC2 && first <= 0xDF ? 2
                                   : first >= 0xE0 && first <= 0xEF ? 3
                                   : first >= 0xF0 && first <= 0xF4 ? 4
                                                                     : 0;
    if (length == 0 || length > n)
        return 0;
    for (size_t i = 1; i < length; ++i)
        if ((text[i] & 0xC0) != 0x80)
            return 0;
    // No overlong forms, surrogates or code points past U+10FFFF.
    if ((first == 0xE0 && text[1] < 0xA0) || (first == 0xED && text[1] > 0x9F) ||
        (first == 0xF0 && text[1] < 0x90) || (first == 0xF4 && text[1] > 0x8F))
        return 0;
    return length;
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
        } else if (c < 0x20) {
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            json += escape;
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

void print_json_line(const char* name, const swf_report& report)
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
    json += ",\"status\":";
    append_json_string(json, status_word(report));
    json += ",\"problems\":[";
    unsigned kept = report.problem_count < MAX_PROBLEMS ? report.problem_count : MAX_PROBLEMS;
    for (unsigned i = 0; i < kept; ++i) {
        json += i == 0 ? "{\"severity\":" : ",{\"severity\":";
        append_json_string(json, report.problems[i].error ? "error" : "warning");
        json += ",\"text\":";
        append_json_string(json, report.problems[i].text);
        json += "}";
    }
    json += "]}\n";
    std::fwrite(json.data(), 1, json.size(), stdout);
}
