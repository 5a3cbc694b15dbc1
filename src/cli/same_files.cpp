#include "cli/same_files.h"

#include <sys/stat.h>

#include "cli/name_source.h"
#include "platform/platform.h"

namespace {

// Whether name, not followed (a link is never converted in place), is the
// file id now.
bool leads_to(const std::string& name, const file_id& id)
{
    struct stat status;
    return lstat(name.c_str(), &status) == 0 && file_id(status.st_dev, status.st_ino) == id;
}

// The name with serial, which may have left the run: the command line's,
// or as stored when it was taken.
std::string name_of(const same_file_register& files, const run_jobs& jobs, unsigned serial)
{
    job_view job;
    if (jobs.find(jobs.driver, serial, job))
        return *job.name;
    if (const char* name = line_name(*files.names, serial))
        return name;
    std::string name;
    // The store is a file of our own: it fails to read back only on an I/O
    // error of the temporary folder's disk, and the name is then not known.
    if (!read_stored_name(files.list_names, serial, name))
        name = "an earlier name";
    return name;
}

// Sets first to the name that an earlier job took for the file id and
// returns true; returns false when none did. A job whose
// result went to the I/O stage may have replaced its file and not yet been
// noted: the new file is in no record yet, though the same name leads to it
// now; and the old file, if that name was its only link, is gone and its
// inode free for the next new file, which can only be one another job made
// in place of its own. So for a record of a working job's single-link file,
// such a job's name that leads to id now is the better answer. Only the few
// results between their hand-over and the driver's note are looked at.
bool earlier_name_of(const same_file_register& files, const run_jobs& jobs, const file_id& id,
                     std::string& first)
{
    unsigned serial = 0;
    bool single_link = false;
    bool recorded = find_seen_file(files.seen, id.first, id.second, &serial, &single_link);
    if (recorded) {
        job_view owner;
        if (!single_link || !jobs.find(jobs.driver, serial, owner) || owner.noted) {
            first = name_of(files, jobs, serial);
            return true;
        }
    }
    job_view job;
    for (unsigned at = jobs.oldest(jobs.driver); jobs.find(jobs.driver, at, job); ++at)
        if (job.handed_on && !job.noted && leads_to(*job.name, id)) {
            first = *job.name;
            return true;
        }
    if (recorded)
        first = name_of(files, jobs, serial);
    return recorded;
}

// Sets first to the name an earlier job took for the entry of name (taken
// as serial), its folder and last part, and returns true; else notes the
// entry as serial's and returns false.
bool earlier_entry_of(same_file_register& files, const run_jobs& jobs, const std::string& name,
                      unsigned serial, std::string& first)
{
    std::string folder;
    const char* last = nullptr;
    split_path(name.c_str(), folder, &last);
    struct stat status;
    if (stat(folder.c_str(), &status) != 0)
        return false;
    auto entry = files.linked_names.emplace(entry_id(status.st_dev, status.st_ino, last), serial);
    if (entry.second)
        return false;
    first = name_of(files, jobs, entry.first->second);
    return true;
}

} // namespace

void open_same_files(same_file_register& files, const name_source& source, bool looked_for)
{
    files.names = &source;
    files.keeps_names = looked_for && line_name(source, 1) == nullptr;
    if (files.keeps_names)
        open_name_store(files.list_names, temp_folder_path());
}

void note_name_taken(same_file_register& files, const std::string& name)
{
    // Its serial's name, should a later name be the same file.
    if (files.keeps_names)
        store_name(files.list_names, name.data(), name.size());
}

same_file_answer check_same_file(same_file_register& files, const run_jobs& jobs,
                                 const std::string& name, unsigned serial, file_id& id,
                                 std::string& first, unsigned& waits_for)
{
    // A link is refused by its conversion and never recorded, so the file
    // it leads to is still converted when its own name comes. A name that
    // leads nowhere is converted all the same, which says what is wrong.
    struct stat status;
    if (lstat(name.c_str(), &status) != 0 || S_ISLNK(status.st_mode))
        return FILE_NOT_LOOKED_AT;
    id = file_id(status.st_dev, status.st_ino);
    unsigned earlier = 0;
    bool single_link = false;
    bool recorded = find_seen_file(files.seen, id.first, id.second, &earlier, &single_link);
    // A file with other links, now or when it was first named, is one
    // name's: its other links are names of their own. Its names then
    // take their turns, each waiting for the conversion of the one
    // before, which changes the file's times as it parts from it.
    bool linked = status.st_nlink > 1 || (recorded && !single_link);
    if (linked ? earlier_entry_of(files, jobs, name, serial, first)
               : earlier_name_of(files, jobs, id, first))
        return FILE_NAMED_BEFORE;
    if (linked && recorded && jobs.under_way(jobs.driver, earlier))
        waits_for = earlier;
    record_seen_file(files.seen, id.first, id.second, serial, status.st_nlink == 1);
    return FILE_RECORDED;
}

void note_same_file_result(same_file_register& files, const std::string& name, unsigned serial,
                           const file_id& id)
{
    // The old file's record goes when the name was its only link: the file
    // is gone then, and a new one may get its inode.
    unsigned recorded_serial = 0;
    bool single_link = false;
    if (find_seen_file(files.seen, id.first, id.second, &recorded_serial, &single_link) &&
        recorded_serial == serial && single_link)
        forget_seen_file(files.seen, id.first, id.second);
    struct stat status;
    if (lstat(name.c_str(), &status) == 0 && !S_ISLNK(status.st_mode))
        record_seen_file(files.seen, status.st_dev, status.st_ino, serial,
                         status.st_nlink == 1);
}
