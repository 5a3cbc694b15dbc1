#include "cli/requests.h"

#include "cli/name_source.h"

#include <sched.h>
#include <unistd.h>

unsigned processor_count()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

// The request a run of settings makes of the file in_path, written to out_path.
convert_request request_for(const run_settings& settings, const char* in_path,
                            const char* out_path)
{
    convert_request request;
    request.in_path = in_path;
    request.out_path = out_path;
    request.one_name = settings.one_name;
    request.toggle = settings.toggle;
    request.recompress = settings.recompress;
    request.want_uncompressed = settings.want_uncompressed;
    request.decompress = settings.direction == DIRECTION_DECOMPRESS;
    request.overwrite = settings.overwrite;
    request.lzma = settings.lzma;
    request.better = settings.better;
    request.level = settings.level;
    request.mem_level = settings.mem_level;
    request.block_threads = settings.jobs == 0 ? processor_count() : settings.jobs;
    request.from_stdin = settings.in_stdin;
    request.to_stdout = settings.out_stdout;
    request.salvage = settings.salvage;
    return request;
}

// The request -i makes of each name: the run a one-name command line
// makes of it (the flip, or -r), or with -i -c and -i -d the recompression
// into the run's form that leaves a movie already there as it is.
convert_request in_place_request(const run_settings& settings, const char* name)
{
    run_settings one = settings;
    one.one_name = true;
    one.toggle = !settings.recompress && settings.in_place_target == TARGET_NONE;
    if (settings.in_place_target != TARGET_NONE) {
        one.recompress = true;
        one.want_uncompressed = settings.in_place_target == TARGET_UNCOMPRESSED;
    }
    convert_request request = request_for(one, name, name);
    // -f only lets a file part from its other links: a file that may not
    // be written is still refused.
    request.refuse_links = !settings.overwrite;
    request.overwrite = false;
    request.skip_compressed = settings.in_place_target == TARGET_COMPRESSED;
    request.skip_uncompressed = settings.in_place_target == TARGET_UNCOMPRESSED;
    return request;
}

convert_request mirror_request(const run_settings& settings, const char* name,
                               const mirror_place& place)
{
    convert_request request = in_place_request(settings, name);
    request.one_name = false;
    request.out_path = place.out_path.c_str();
    request.out_folder_fd = place.folder_fd;
    request.out_name = place.name.c_str();
    request.overwrite = settings.overwrite;
    request.refuse_links = false;
    request.copy_finished = true;
    // A salvage decodes every movie, those in the wanted form too: one of
    // them may be broken, and a copy would keep it so.
    if (settings.salvage)
        request.skip_compressed = request.skip_uncompressed = false;
    return request;
}

convert_request batch_request(const run_settings& settings, const char* name, bool walked,
                              const mirror_place* place)
{
    convert_request request = place != nullptr ? mirror_request(settings, name, *place)
                                               : in_place_request(settings, name);
    // Files at once here: each file's blocks get one thread.
    request.block_threads = 1;
    request.many = true;
    // The folder is synced once for every file moved into it meanwhile.
    request.defer_folder_sync = true;
    // The sync and move go to the I/O stage while the worker converts on.
    request.defer_move = true;
    // A file a walk found that does not begin as a movie is passed over,
    // unless its name says it is one.
    request.pass_non_movies = walked && !named_as_movie(name);
    return request;
}
