// What a run of many files remembers of every name it took, in a few bytes
// per file, so that its memory does not grow with the length of the list:
// the files already seen (device and inode, with the serial of the name that
// took each), and the names of a list themselves, kept in an anonymous file
// and read back by serial only when a later name turns out to be the same
// file. One thread owns each of these; nothing here takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// One file seen: its inode in two halves, and the serial of its name with
// SEEN_SINGLE_LINK set when the file had no other name. A serial of 0 marks
// a free entry, whose inode_low then links to the next free one.
struct seen_entry {
    uint32_t inode_low;
    uint32_t inode_high;
    uint32_t serial_and_link;
};

// Unmaps an index: it has pages of its own, so an index outgrown goes back
// to the system whole rather than leaving a hole in the heap.
struct index_pages {
    size_t bytes = 0;
    void operator()(uint32_t* slots) const;
};

// The files seen on one device. Entries sit in chunks that never move, so
// a position stays valid; the index holds positions, found by the inode's
// hash with linear probing.
struct seen_device {
    dev_t device = 0;
    std::vector<std::unique_ptr<seen_entry[]>> chunks;
    uint32_t used = 0;         // positions handed out, free ones included
    uint32_t first_free = 0;   // an erased entry to reuse, or NO_SEEN_ENTRY
    uint32_t live = 0;         // entries recorded now
    std::unique_ptr<uint32_t[], index_pages> index; // positions, NO_SEEN_ENTRY where empty
    uint32_t mask = 0;         // index size - 1; no index before the first entry
};

// The files seen in a run, per device (a run almost always has one).
struct seen_files {
    std::vector<seen_device> devices;
};

// The position that is no entry: an empty index slot, the end of the free list.
constexpr uint32_t NO_SEEN_ENTRY = 0xffffffff;
// The flag of serial_and_link: the file had one link when it was recorded.
constexpr uint32_t SEEN_SINGLE_LINK = 0x80000000;

// Looks the file (device, inode) up. Returns true and sets *serial and
// *single_link when it is recorded; returns false otherwise.
bool find_seen_file(const seen_files& seen, dev_t device, ino_t inode, unsigned* serial,
                    bool* single_link);

// Records the file (device, inode) as taken by the name with serial (from 1,
// below 2^31), in place of what was recorded for it before. The place of an
// erased file is reused first. Throws std::bad_alloc when memory runs out.
void record_seen_file(seen_files& seen, dev_t device, ino_t inode, unsigned serial,
                      bool single_link);

// Forgets the file (device, inode), if it is recorded.
void forget_seen_file(seen_files& seen, dev_t device, ino_t inode);

// How many files are recorded.
size_t seen_file_count(const seen_files& seen);

// The names of a list, by serial (the first name taken is 1), out of
// memory: they go through a write buffer to an anonymous file in the
// temporary folder, and only where every MARK_EVERY-th name begins stays in
// memory. Where the file cannot be made or written, the names from then on
// stay in memory, NUL-ended, so reading them back never depends on it.
struct name_store {
    name_store() = default;
    name_store(const name_store&) = delete;
    name_store& operator=(const name_store&) = delete;
    ~name_store();

    int fd = -1;                 // the anonymous file (or -1), which holds the first in_file bytes
    uint64_t in_file = 0;
    uint64_t file_limit = 0;     // the size the file may not pass (ulimit -f)
    std::unique_ptr<char[]> buffer; // the bytes after in_file, while the file is written
    size_t buffered = 0;
    bool in_memory = true;       // the bytes after in_file are in memory instead
    std::string memory;
    std::vector<uint64_t> marks; // where names 1, 1 + MARK_EVERY, ... begin
    unsigned count = 0;          // names stored
};

// Names between two marks of a name store.
constexpr unsigned MARK_EVERY = 64;
// A name store's write buffer.
constexpr size_t NAME_BUFFER_SIZE = 64 * 1024;

// Makes store's anonymous file in the folder (its path, ending in '/'):
// O_TMPFILE, so it has no name and vanishes with the process, whatever ends
// it. Where that fails, the names are kept in memory; either way the store
// is ready. Call once, before the first name.
void open_name_store(name_store& store, const std::string& folder);

// Stores the next name, the size bytes at name (no NUL among them). A failed
// write to the file moves the store to memory from there on; nothing is
// lost. Throws std::bad_alloc when memory runs out.
void store_name(name_store& store, const char* name, size_t size);

// Sets name to the stored name with serial. Returns false when there is no
// such name, or the file cannot be read back (errno says why).
bool read_stored_name(const name_store& store, unsigned serial, std::string& name);
