#include "cli/batch.h"

#include <cstdio>
#include <memory>
#include <unistd.h>

#include "cli/requests.h"

// The one-file sink: each line goes out at once, standard output line by
// line (and nowhere under -q), standard error as it comes.
static void print_text(void* owner, message_stream stream, const char* text, size_t size)
{
    const run_settings& settings = *static_cast<const run_settings*>(owner);
    if (stream == TO_STANDARD_OUTPUT) {
        // A movie on standard output leaves its size lines to standard error.
        if (!settings.quiet)
            std::fwrite(text, 1, size, settings.out_stdout ? stderr : stdout);
        return;
    }
    std::fwrite(text, 1, size, stderr);
}

int run_one_file(const run_settings& settings, run_place& place)
{
    // As gzip does: a movie is neither typed in nor shown as text.
    if (settings.out_stdout && isatty(STDOUT_FILENO)) {
        std::fputs("swfflip: movie not written to a terminal\n", stderr);
        return 1;
    }
    if (settings.in_stdin && isatty(STDIN_FILENO)) {
        std::fputs("swfflip: movie not read from a terminal\n", stderr);
        return 1;
    }
    std::unique_ptr<convert_context, void (*)(convert_context*)> context(
        open_convert_context(place.work), close_convert_context);
    if (context == nullptr) {
        std::fputs("Error while compressing: -4 : out of memory\n", stderr);
        return 1;
    }
    message_sink sink;
    sink.take_text = print_text;
    sink.owner = const_cast<run_settings*>(&settings);
    convert_request request = request_for(settings, settings.in_path, settings.out_path);
    return convert_file(*context, request, sink).status;
}
