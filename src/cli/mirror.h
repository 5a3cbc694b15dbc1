// The output folder of an -o run: each input NAME is converted into
// DIR/NAME, in folders made below DIR as they are needed. Every folder is
// made and entered relative to the one above it, from DIR down, never
// through a link, so a name planted on the way cannot lead an output
// elsewhere.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

// DIR, open for the whole run.
struct mirror_root {
    std::string path; // as given, for messages
    int fd = -1;
    dev_t dev = 0;    // its identity: a walk never enters it
    ino_t ino = 0;
};

// Opens DIR as root, making it (and the folders above it) when missing.
// Returns false after saying on standard error why it cannot serve.
bool open_mirror_root(mirror_root& root, const char* dir);
void close_mirror_root(mirror_root& root);

// One worker's way into the mirror: the folder of its last output, kept
// open for the next file of the same folder, which most files of a tree are.
struct mirror_cursor {
    std::string folder; // its path below DIR, parts joined by '/'
    int fd = -1;
};
void close_mirror_cursor(mirror_cursor& cursor);

// Where one input's output goes.
struct mirror_place {
    std::string out_path; // DIR/NAME, for messages
    std::string name;     // its last part, in the folder below
    int folder_fd = -1;   // the cursor's: valid until its next use
};

// The path below DIR of name's output, its parts joined by '/': one for
// every name of the same output ("a.swf", "./a.swf"); empty for a name
// with a ".." part.
std::string mirror_output_key(const std::string& name);

// The outputs of the names still in a run: a name whose output an earlier
// name still in the run makes ("a.swf" then "./a.swf") waits until that
// one is done, and then finds the output there.
struct mirror_outputs {
    std::map<std::string, unsigned> under_way; // the last serial taken for each, by key
};

// Notes the output of name, its key set in key, as the name serial's.
// Returns the serial of the last earlier name of the same output still
// noted, or 0 (always for a name with a ".." part, which has no output).
unsigned claim_mirror_output(mirror_outputs& outputs, const std::string& name, unsigned serial,
                             std::string& key);

// The name serial has left the run: its output is no longer under way
// unless a later name has claimed it since.
void release_mirror_output(mirror_outputs& outputs, const std::string& key, unsigned serial);

// Finds the output of the input name below root, making and entering the
// folders on the way, each made with its source folder's permission bits
// (and always its owner's) less the umask. A name with a ".." part, and a
// link or anything but a folder of the runner's (or root's) on the way,
// fail: the line that says why is then in error, without the name.
bool find_mirror_place(const mirror_root& root, mirror_cursor& cursor, const std::string& name,
                       mirror_place& place, std::string& error);
