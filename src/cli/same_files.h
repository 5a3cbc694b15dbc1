// The same-file register of a many-files conversion in place: a name whose
// file an earlier name of the run already has is skipped, and the names of
// a file with other links take their turns, each waiting for the one
// before. It keeps the files taken and, for a list, the names themselves,
// and knows the driver's jobs only through the questions it is given. The
// driver's thread alone calls it, note_same_file_result under the driver's
// lock; it takes no lock of its own.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "cli/seen_files.h"

struct name_source;

// A file as the system knows it: its device and inode.
typedef std::pair<dev_t, ino_t> file_id;

// A name as the system knows it: its folder's device and inode, and its
// last part. Two links of one file are two of these; "a" and "./a" one.
typedef std::tuple<dev_t, ino_t, std::string> entry_id;

// What a job of the run is, as far as the register asks.
struct job_view {
    const std::string* name = nullptr;
    bool handed_on = false; // its result went to the I/O stage: its name may lead
                            // to the new file before the driver notes it
    bool noted = false;     // the driver has noted what its conversion made
};

// What the register asks the driver about the jobs still in the run, each
// call given driver back. Their serials follow one another from the oldest.
struct run_jobs {
    void* driver = nullptr;
    // Sets view to the job that took the name with serial and returns true
    // while it is in the run; returns false once it has left, or before.
    bool (*find)(void* driver, unsigned serial, job_view& view) = nullptr;
    // The serial of the oldest job in the run, 0 when there is none.
    unsigned (*oldest)(void* driver) = nullptr;
    // Whether the job with serial is in the run and not yet done.
    bool (*under_way)(void* driver, unsigned serial) = nullptr;
};

// Everything the register holds.
struct same_file_register {
    const name_source* names = nullptr;
    bool keeps_names = false; // names are stored as they are taken, for later messages
    seen_files seen;          // the files taken, each with the serial of its first name
    std::map<entry_id, unsigned> linked_names; // names of files with other links, by serial
    name_store list_names;    // the names taken, by serial, when keeps_names
};

// Readies files for the names of source. Names straight from the command
// line are there to look up; a list's are stored as they are taken, unless
// the run never looks for a file named twice (not looked_for).
void open_same_files(same_file_register& files, const name_source& source, bool looked_for);

// Keeps name, taken just now as the next serial, for later messages.
void note_name_taken(same_file_register& files, const std::string& name);

// What check_same_file found.
enum same_file_answer {
    FILE_NOT_LOOKED_AT, // a link, or a name that leads nowhere
    FILE_RECORDED,      // id is the file's, recorded for serial; waits_for may be set
    FILE_NAMED_BEFORE   // first is the name that had it: name is skipped
};

// Looks up the file that name, taken as serial, is. An earlier name of the
// same file sets first; else the file is recorded as name's, and waits_for
// is set to the serial of an earlier link of it still under way, if any.
same_file_answer check_same_file(same_file_register& files, const run_jobs& jobs,
                                 const std::string& name, unsigned serial, file_id& id,
                                 std::string& first, unsigned& waits_for);

// The job serial, whose file id was recorded by check_same_file, has
// ended: name may lead to a new file now, which later names must find too.
void note_same_file_result(same_file_register& files, const std::string& name, unsigned serial,
                           const file_id& id);
