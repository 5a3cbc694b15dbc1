#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "cli/batch.h"
#include "cli/cli.h"
#include "workfile/workfile.h"

// Refuses an output that may not be written, or an existing second name.
// Nothing has been created yet when this ends the run.
static void check_output(const run_settings& settings)
{
    int error_number = write_access_error(settings.out_path);
    if (error_number == 0) {
        if (settings.one_name)
            return;
        std::fprintf(stderr, "File is exist: %s\n", settings.out_path);
        std::exit(1);
    }
    if (error_number != ENOENT) {
        std::fprintf(stderr, "File checking: %s : %s\n", std::strerror(error_number),
                     settings.out_path);
        std::exit(1);
    }
}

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

// Points standard output at /dev/null for -q: the progress lines and
// notices go nowhere, errors still show. Ends the process (status 1) when
// /dev/null cannot be had.
static void silence_standard_output()
{
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "Error while opening: %s : /dev/null\n", std::strerror(errno));
        std::exit(1);
    }
    if (null_fd != STDOUT_FILENO)
        close(null_fd);
}

int run_one_file(const run_settings& settings)
{
    if (settings.quiet)
        silence_standard_output();
    if (!settings.overwrite)
        check_output(settings);
    // From here on the output's folder is the one named now, whatever
    // becomes of its name during the run.
    pin_output_folder(settings.out_path);
    if (!settings.one_name)
        refuse_special_output(settings.out_path);
    // From here on every way the process ends removes the work files.
    std::atexit(remove_work_file_at_exit);
    install_signal_cleanup();
    return run_conversion(settings);
}

int main(int argc, char** argv)
{
    ensure_standard_descriptors();
    // Progress lines keep their place among the errors when both streams go
    // to one pipe, and are not lost when a signal ends the run.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* program_name = argc > 0 && argv[0] != nullptr ? argv[0] : "swfflip";
    run_settings settings = parse_command_line(argc, argv, program_name);
    if (settings.test || settings.list)
        return run_inspection(settings);
    if (settings.in_place)
        return run_in_place(settings);
    return run_one_file(settings);
}
