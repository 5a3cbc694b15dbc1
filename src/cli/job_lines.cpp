/*
 * Builds a file's finished lines, each behind its name, in one string, so the status line is
 * cleared once and a single write follows.
 */
#include "cli/job_lines.h"

void write_out(std::FILE* stream, const std::string& data)
{
    if (!data.empty())
        std::fwrite(data.data(), 1, data.size(), stream);
}

void write_lines(job_lines& lines, const std::string& shown_name, int stream, bool done,
                 progress_line& progress)
{
    std::string& text = lines.said[stream];
    // With "ab\ncd" and not done, end is 3: "ab" goes out and "cd" stays.
    size_t end = done ? text.size() : text.rfind('\n') + 1; // npos + 1 is 0
    if (end == 0)
        return;
    std::string out;
    size_t line = 0;
    while (line < end) {
        size_t newline = text.find('\n', line);
        size_t stop = newline == std::string::npos || newline >= end ? end : newline + 1;
        out += shown_name;
        out += ": ";
        out.append(text, line, stop - line);
        // Only the last line, and only once done, can lack its newline here.
        if (out.back() != '\n')
            out += '\n';
        line = stop;
    }
    text.erase(0, end);
    clear_progress(progress);
    write_out(stream == LINES_OUT ? stdout : stderr, out);
}
