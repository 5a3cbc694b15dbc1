#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "cli/batch.h"
#include "cli/cli.h"
#include "workfile/inflight.h"

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that no
// file we open takes their place: the progress lines must never land in a
// work file and from there in a movie.
static void ensure_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open takes the lowest free descriptor, which is fd.
        if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            std::_Exit(1);
    }
}

// Most worker threads a run starts, whatever -T asks for.
constexpr unsigned MAX_WORKERS = 256;

// Work files one conversion may hold at once: standard input held, the
// result, the scratch file a recompression keeps, and the copy beside the
// output.
constexpr unsigned FILES_PER_CONVERSION = 4;

// Results of a many-files run that may wait for their move or be moved at
// once: the I/O stage's queue and its threads.
constexpr unsigned MOVES_IN_FLIGHT = 8;

int main(int argc, char** argv)
{
    ensure_standard_descriptors();
    // Progress lines keep their place among the errors when both streams go
    // to one pipe, and are not lost when a signal ends the run.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* program_name = argc > 0 && argv[0] != nullptr ? argv[0] : "swfflip";
    run_settings settings = parse_command_line(argc, argv, program_name);

    run_place place;
    read_umask(place.work);
    bool many = settings.test || settings.list || settings.in_place ||
                settings.output_dir != nullptr;
    unsigned workers = settings.jobs == 0 ? processor_count() : settings.jobs;
    place.workers = !many ? 1 : workers > MAX_WORKERS ? MAX_WORKERS : workers;
    // Every way the process ends from here on removes the work files first.
    // And the results that wait for their move, or are being moved, each
    // with its copy beside the output.
    if (!reserve_inflight_slots(place.workers * FILES_PER_CONVERSION + 2 * MOVES_IN_FLIGHT)) {
        std::fputs("Error while compressing: -4 : out of memory\n", stderr);
        return 1;
    }
    install_signal_cleanup();
    if (!watch_stop_signals()) {
        std::fprintf(stderr, "Can't start a thread: %s\n", std::strerror(errno));
        return 1;
    }
    bool many_conversions = settings.in_place || settings.output_dir != nullptr;
    int status = settings.test || settings.list ? run_inspection(settings, place)
                 : many_conversions             ? run_in_place(settings, place)
                                                : run_one_file(settings, place);
    // A stop signal that came while the run ended still ends it: the
    // caller learns of it by the status, whatever was done by then.
    lock_inflight();
    halt_if_stopping();
    unlock_inflight();
    return status;
}
