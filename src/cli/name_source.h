// Where the names of a many-files run come from: the command line, a list
// of NUL-ended names (--files0-from), and with -R the folders among them,
// walked. The driver asks for the next name and knows nothing of where it
// came from.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

enum name_result {
    NAME_TAKEN,    // a name to convert or read
    NAME_TOO_LONG, // a list's name of PATH_MAX bytes or more, not kept (its place is said)
    NAME_EMPTY,    // a list's empty name (its place is said)
    NAME_FOLDER,   // a folder named without -R
    NAME_FAILED,   // a folder of the walk cannot be read: taken.note says why
    NAMES_DONE,    // every name was taken
    NAMES_BROKEN,  // the list cannot be read on: the error says why
    NAMES_LATER    // the list is not readable yet: poll its descriptor
};

// A name as the source hands it out.
struct taken_name {
    std::string name;
    bool walked = false; // found in a folder, not named: only a movie is taken as one
    std::string note;    // NAME_FAILED: the line that says why, without the name
};

struct name_source;

// Opens the source of a run's names: names[0..count) of the command line,
// or the list list_name when it is not null ("-" is standard input); with
// recursive, every folder among them is walked. A name given that is a
// link is followed when recursive or follow_links (a reading), else it is
// taken as it is, for its conversion to refuse. Returns null after saying
// on standard error why the list cannot be read.
std::unique_ptr<name_source, void (*)(name_source*)>
open_name_source(char** names, int count, const char* list_name, bool recursive,
                 bool follow_links);

// For -o, where each name gets an output of its own: the walk takes every
// link of a file it meets, and never enters the output folder, the folder
// whose identity is dev and ino.
void mirror_walk(name_source& source, dev_t dev, ino_t ino);

// Takes the next name into taken. A list is read only when
// note_list_readable has been called since the last read, so that waiting
// for names never holds up the lines of the files under way: NAMES_LATER
// says to poll list_fd first. NAMES_BROKEN keeps the read error, a whole
// line, in error.
name_result next_name(name_source& source, taken_name& taken, std::string& error);

// The descriptor of the list to poll while NAMES_LATER, or -1.
int list_fd(const name_source& source);
void note_list_readable(name_source& source);

// The list's name as given, or null without a list; and how many names
// were taken from it so far, for messages that say where in the list.
const char* list_name(const name_source& source);
unsigned list_items(const name_source& source);

// The line that tells of a name the source refused, name taken as result
// (NAME_TOO_LONG, NAME_EMPTY, NAME_FOLDER or NAME_FAILED, whose note is
// why): a list's bad name by its place in the list, a folder named without
// -R as skipped, and a folder of the walk that cannot be read as a file of
// it would be told, by a reading or by a conversion. Empty for any other
// result.
std::string refused_name_note(const name_source& source, name_result result,
                              const std::string& name, const std::string& why, bool reading);

// The number of names when it is known before the first is taken (names
// given on the line, not walked), else 0.
unsigned known_total(const name_source& source);

// The name with serial (from 1) when every name comes straight from the
// command line, so the caller need not keep them; else null.
const char* line_name(const name_source& source, unsigned serial);

// Whether name ends in ".swf", in any case: such a file found by a walk is
// meant as a movie, and fails as one when it is not.
bool named_as_movie(const std::string& name);
