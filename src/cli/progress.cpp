/*
 * Keeps one status line on standard error, redrawn in place, and takes it off again. Drawing,
 * clearing and the stop farewell each take the line's lock, so the drawn flag matches what is on
 * the screen. start_progress comes before any drawing, since it sets the clock that rates are
 * reckoned from, and end_progress comes last.
 */
#include "cli/progress.h"

#include <cstdio>
#include <unistd.h>

#include "workfile/inflight.h"

// The line goes out in one write, so that it never interleaves with another.
static void write_text(const char* text, int length)
{
    // A failed snprintf gives a negative length, which must not reach the cast to size_t. The
    // result of write is dropped, as a lost status line does not matter to the run.
    if (length > 0)
        (void)!write(STDERR_FILENO, text, static_cast<size_t>(length));
}

// Takes the line off the screen, with its lock held.
static void erase_line(progress_line& line)
{
    if (!line.drawn)
        return;
    // Back to the start of the line, and everything on it erased.
    write_text("\r\033[K", 4);
    line.drawn = false;
}

// A stop's farewell: the line goes, and stays gone while the process dies.
static void erase_for_good(void* owner)
{
    progress_line& line = *static_cast<progress_line*>(owner);
    std::lock_guard<std::mutex> hold(line.lock);
    erase_line(line);
    // Set under the same lock as the erase, so a draw that was waiting for the lock sees it and
    // returns.
    line.stopped = true;
}

void start_progress(progress_line& line, bool enabled)
{
    line.enabled = enabled;
    line.start = line.last = std::chrono::steady_clock::now();
    // The farewell keeps a pointer to line, so line must outlive the run up to end_progress.
    if (enabled)
        set_stop_farewell(erase_for_good, &line);
}

void end_progress(progress_line& line)
{
    if (line.enabled)
        set_stop_farewell(nullptr, nullptr);
    clear_progress(line);
}

void clear_progress(progress_line& line)
{
    std::lock_guard<std::mutex> hold(line.lock);
    erase_line(line);
}

// Writes bytes as a size with one decimal: 12.3 MB.
static void format_size(char* text, size_t size, uint64_t bytes)
{
    static const char* const UNITS[] = {"B", "kB", "MB", "GB", "TB"};
    double value = double(bytes);
    unsigned unit = 0;
    // Stops at the last unit, so larger values stay in TB. 12345678 is divided twice and gives
    // 12.3 MB.
    while (value >= 1000 && unit + 1 < sizeof UNITS / sizeof UNITS[0]) {
        value /= 1000;
        ++unit;
    }
    if (unit == 0)
        std::snprintf(text, size, "%llu B", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, size, "%.1f %s", value, UNITS[unit]);
}

void draw_progress(progress_line& line, unsigned done, unsigned total, uint64_t read,
                   uint64_t written, bool force)
{
    if (!line.enabled)
        return;
    std::lock_guard<std::mutex> hold(line.lock);
    if (line.stopped)
        return;
    auto now = std::chrono::steady_clock::now();
    // A line that was cleared is drawn again at once, whatever the time since the last one.
    if (!force && line.drawn && now - line.last < std::chrono::milliseconds(100))
        return;
    line.last = now;
    double seconds = std::chrono::duration<double>(now - line.start).count();
    double rate = seconds > 0 ? done / seconds : 0;
    char files[64], read_text[32], written_text[32], left[48] = "";
    if (total > 0)
        std::snprintf(files, sizeof files, "%u of %u files", done, total);
    else
        std::snprintf(files, sizeof files, "%u files", done);
    format_size(read_text, sizeof read_text, read);
    format_size(written_text, sizeof written_text, written);
    // done < total also keeps the unsigned subtraction from wrapping.
    if (total > 0 && rate > 0 && done < total) {
        // Rounded to whole seconds: 30 of 100 files in 10 s is 3 files/s, and 70 / 3 + 0.5 gives
        // 23, shown as 0:23.
        unsigned long remaining = static_cast<unsigned long>((total - done) / rate + 0.5);
        std::snprintf(left, sizeof left, ", %lu:%02lu left", remaining / 60, remaining % 60);
    }
    char text[256];
    int length = std::snprintf(text, sizeof text, "\rswfflip: %s, %s read, %s written, %.0f files/s%s\033[K",
                               files, read_text, written_text, rate, left);
    // snprintf returns the length the whole text would have had, so a cut text is written only up
    // to its NUL.
    if (length >= static_cast<int>(sizeof text))
        length = sizeof text - 1;
    write_text(text, length);
    line.drawn = line.drawn_once = true;
}

bool progress_wanted(const run_settings& settings)
{
    if (settings.progress != PROGRESS_AUTO)
        return settings.progress == PROGRESS_ON;
    return isatty(STDERR_FILENO) && (settings.names_from != nullptr || settings.name_count > 1);
}
