// The conversion requests the run modes make of a file, from the run's
// settings: the one-file run's, each name's in place, and each name's
// below an output folder.
#pragma once

#include "cli/cli.h"
#include "cli/mirror.h"
#include "convert/convert.h"

// The request a run of settings makes of the file in_path, written to
// out_path.
convert_request request_for(const run_settings& settings, const char* in_path,
                            const char* out_path);

// The request -i makes of each name: the run a one-name command line makes
// of it (the flip, or -r), or with -i -c and -i -d the recompression into
// the run's form that leaves a movie already there as it is.
convert_request in_place_request(const run_settings& settings, const char* name);

// The request -o makes of each name: as -i would make of it, but into its
// own new file at place below the output folder, where a movie -i would
// leave as it is gets copied, so the tree comes out whole; with --salvage
// it is salvaged (or recompressed) as -r would.
convert_request mirror_request(const run_settings& settings, const char* name,
                               const mirror_place& place);

// The request a worker of a many-files run makes of a name: in place, or
// with place below the output folder; walked when a walk found it.
convert_request batch_request(const run_settings& settings, const char* name, bool walked,
                              const mirror_place* place);
