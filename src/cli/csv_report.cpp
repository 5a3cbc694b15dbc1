// -l --csv: the fields of -l --json as one row per movie under a heading
// row, for spreadsheets and the csv readers of scripts.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/report.h"

namespace {

// The columns, in the order of the JSON fields; zlib's two come last but
// for status and problems, and only with --recreate.
const char* const COLUMNS[] = {
    "name", "form", "version", "file_size", "length_field", "length",
    "compressed_length_field", "trailing_bytes", "stage.x_min", "stage.x_max", "stage.y_min",
    "stage.y_max", "frame_rate", "frame_count", "frames_found", "tags", "end_tag",
    "salvage.bytes", "salvage.frames", "sha256", "movie_sha256", "attributes.as3",
    "attributes.use_network", "attributes.has_metadata", "attributes.use_gpu",
    "attributes.use_direct_blit", "avm", "scripts.do_action", "scripts.do_init_action",
    "scripts.sprite_do_action", "scripts.sprite_do_init_action", "scripts.do_abc",
    "movies_inside", "metadata"};
const char* const ZLIB_COLUMNS[] = {"zlib.level", "zlib.mem_level"};
const char* const LAST_COLUMNS[] = {"status", "problems"};

// One row's cells, null ones empty.
using row = std::vector<std::string>;

// text as one CSV field: in quotes, its quotes doubled, when it holds a
// comma, a quote or a line end; as it is otherwise. Its bytes are kept as
// they are, valid UTF-8 or not.
std::string csv_field(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string field = "\"";
    for (char c : text) {
        if (c == '"')
            field += '"';
        field += c;
    }
    return field + "\"";
}

// Writes cells as one line on standard output.
void write_row(const row& cells)
{
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i > 0)
            line += ',';
        line += csv_field(cells[i]);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
}

std::string number(bool known, uint64_t value)
{
    return known ? std::to_string(value) : std::string();
}

std::string signed_number(bool known, int64_t value)
{
    return known ? std::to_string(value) : std::string();
}

std::string flag(bool known, bool value)
{
    return !known ? "" : value ? "true" : "false";
}

} // namespace

void print_csv_header(bool with_zlib)
{
    row cells(std::begin(COLUMNS), std::end(COLUMNS));
    if (with_zlib)
        cells.insert(cells.end(), std::begin(ZLIB_COLUMNS), std::end(ZLIB_COLUMNS));
    cells.insert(cells.end(), std::begin(LAST_COLUMNS), std::end(LAST_COLUMNS));
    write_row(cells);
}

void print_csv_row(const char* name, const swf_report& report, bool with_zlib)
{
    const tag_walk& walk = report.walk;
    const char* form = swf_signature(report.family, report.kind);
    bool swf = form != nullptr;
    bool stage = report.walked && walk.rect_read;
    std::string rate;
    if (report.walked && walk.rate_read) {
        // As the JSON writes it: exact, always with a point.
        char text[32];
        std::snprintf(text, sizeof text, "%.12g", frames_per_second(walk));
        rate = text;
        if (std::strpbrk(text, ".e") == nullptr)
            rate += ".0";
    }
    const movie_attributes& flags = report.attributes;
    bool attributes = report.attributes_known;
    bool tags = report.tags_read;
    row cells = {
        name,
        swf ? form : "",
        number(swf, report.version),
        number(report.opened, report.file_size),
        number(swf, report.length_field),
        number(report.decoded, report.length),
        number(report.kind == SWF_LZMA && report.has_data_length, report.data_length_field),
        number(report.decoded, report.trailing_bytes),
        signed_number(stage, walk.x_min),
        signed_number(stage, walk.x_max),
        signed_number(stage, walk.y_min),
        signed_number(stage, walk.y_max),
        rate,
        number(report.walked && walk.count_read, walk.frame_count),
        number(report.walked, walk.frames_found),
        number(report.walked, walk.tags),
        flag(report.walked, walk.end_tag),
        number(report.salvage_known, report.salvage_length),
        number(report.salvage_known, report.salvage_frames),
        report.sha256_known ? digest_hex(report.sha256) : "",
        report.movie_sha256_known ? digest_hex(report.movie_sha256) : "",
        flag(attributes, flags.as3),
        flag(attributes, flags.use_network),
        flag(attributes, flags.has_metadata),
        flag(attributes, flags.use_gpu),
        flag(attributes, flags.use_direct_blit),
        number(tags, report.avm),
        number(tags, report.scripts.do_action),
        number(tags, report.scripts.do_init_action),
        number(tags, report.scripts.sprite_do_action),
        number(tags, report.scripts.sprite_do_init_action),
        number(tags, report.scripts.do_abc),
        number(tags, report.movies_inside),
        flag(tags, report.metadata),
    };
    if (with_zlib) {
        cells.push_back(number(report.zlib_known, unsigned(report.zlib.level)));
        cells.push_back(number(report.zlib_known, unsigned(report.zlib.mem_level)));
    }
    static const char* const STATUS_WORDS[] = {"ok", "error", "warning"};
    cells.push_back(STATUS_WORDS[report_status(report)]);
    std::string kinds;
    unsigned kept = report.problem_count < MAX_PROBLEMS ? report.problem_count : MAX_PROBLEMS;
    for (unsigned i = 0; i < kept; ++i) {
        if (i > 0)
            kinds += ' ';
        kinds += problem_kind_name(report.problems[i].kind);
    }
    cells.push_back(kinds);
    write_row(cells);
}
