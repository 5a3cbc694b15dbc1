#include "cli/seen_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <new>

// Entries per chunk: 48 KiB, appended as files come and never moved.
constexpr uint32_t CHUNK_ENTRIES = 4096;
// The index size its first entry gets: one page.
constexpr uint32_t FIRST_INDEX_SIZE = 1024;
// Bytes read from the anonymous file at a time, when a name is looked for.
constexpr size_t READ_BLOCK = 4096;

// The start of an index search for inode: a 64-bit mix (MurmurHash3's
// finaliser), so that inodes handed out in runs spread over the index.
static uint64_t inode_hash(uint64_t inode)
{
    inode ^= inode >> 33;
    inode *= 0xff51afd7ed558ccdULL;
    inode ^= inode >> 33;
    inode *= 0xc4ceb9fe1a85ec53ULL;
    inode ^= inode >> 33;
    return inode;
}

static seen_entry& entry_at(const seen_device& files, uint32_t position)
{
    return files.chunks[position / CHUNK_ENTRIES][position % CHUNK_ENTRIES];
}

static uint64_t inode_of(const seen_entry& entry)
{
    return uint64_t(entry.inode_high) << 32 | entry.inode_low;
}

// The index slot that holds inode's position in files, or, when it is not
// recorded, the empty slot where it would go. The index must exist.
static uint32_t slot_of(const seen_device& files, uint64_t inode)
{
    uint32_t slot = static_cast<uint32_t>(inode_hash(inode)) & files.mask;
    for (;;) {
        uint32_t position = files.index[slot];
        if (position == NO_SEEN_ENTRY || inode_of(entry_at(files, position)) == inode)
            return slot;
        slot = (slot + 1) & files.mask;
    }
}

// Builds files' index anew at size slots from the live entries. The old
// index goes first: its slots are all found again in the entries, and an
// index that briefly existed twice would cost more than it holds.
static void rebuild_index(seen_device& files, uint32_t size)
{
    files.index.reset();
    size_t bytes = size_t(size) * sizeof(uint32_t);
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        throw std::bad_alloc();
    files.index = std::unique_ptr<uint32_t[], index_pages>(static_cast<uint32_t*>(pages),
                                                          index_pages{bytes});
    std::fill(files.index.get(), files.index.get() + size, NO_SEEN_ENTRY);
    files.mask = size - 1;
    for (uint32_t position = 0; position < files.used; ++position) {
        const seen_entry& entry = entry_at(files, position);
        if (entry.serial_and_link != 0)
            files.index[slot_of(files, inode_of(entry))] = position;
    }
}

void index_pages::operator()(uint32_t* slots) const
{
    munmap(slots, bytes);
}

// The files seen on device, or null when none ever were.
static const seen_device* device_files(const seen_files& seen, dev_t device)
{
    for (const seen_device& files : seen.devices)
        if (files.device == device)
            return &files;
    return nullptr;
}

static seen_device* device_files(seen_files& seen, dev_t device)
{
    for (seen_device& files : seen.devices)
        if (files.device == device)
            return &files;
    return nullptr;
}

bool find_seen_file(const seen_files& seen, dev_t device, ino_t inode, unsigned* serial,
                    bool* single_link)
{
    const seen_device* files = device_files(seen, device);
    if (files == nullptr || files->index == nullptr)
        return false;
    uint32_t position = files->index[slot_of(*files, inode)];
    if (position == NO_SEEN_ENTRY)
        return false;
    uint32_t value = entry_at(*files, position).serial_and_link;
    *serial = value & ~SEEN_SINGLE_LINK;
    *single_link = (value & SEEN_SINGLE_LINK) != 0;
    return true;
}

void record_seen_file(seen_files& seen, dev_t device, ino_t inode, unsigned serial,
                      bool single_link)
{
    uint32_t value = (serial & ~SEEN_SINGLE_LINK) | (single_link ? SEEN_SINGLE_LINK : 0);
    seen_device* files = device_files(seen, device);
    if (files == nullptr) {
        seen.devices.emplace_back();
        files = &seen.devices.back();
        files->device = device;
        files->first_free = NO_SEEN_ENTRY;
    }
    if (files->index != nullptr) {
        uint32_t position = files->index[slot_of(*files, inode)];
        if (position != NO_SEEN_ENTRY) {
            entry_at(*files, position).serial_and_link = value;
            return;
        }
    }
    // At most three quarters full, so that a search meets an empty slot soon.
    uint64_t size = files->mask + uint64_t(1);
    if (files->index == nullptr)
        rebuild_index(*files, FIRST_INDEX_SIZE);
    else if ((files->live + uint64_t(1)) * 4 > size * 3)
        rebuild_index(*files, static_cast<uint32_t>(size * 2));
    uint32_t position = files->first_free;
    if (position != NO_SEEN_ENTRY) {
        files->first_free = entry_at(*files, position).inode_low;
    } else {
        if (files->used % CHUNK_ENTRIES == 0)
            files->chunks.emplace_back(new seen_entry[CHUNK_ENTRIES]);
        position = files->used++;
    }
    seen_entry& entry = entry_at(*files, position);
    entry.inode_low = static_cast<uint32_t>(inode);
    entry.inode_high = static_cast<uint32_t>(uint64_t(inode) >> 32);
    entry.serial_and_link = value;
    files->index[slot_of(*files, inode)] = position;
    ++files->live;
}

void forget_seen_file(seen_files& seen, dev_t device, ino_t inode)
{
    seen_device* files = device_files(seen, device);
    if (files == nullptr || files->index == nullptr)
        return;
    uint32_t hole = slot_of(*files, inode);
    uint32_t position = files->index[hole];
    if (position == NO_SEEN_ENTRY)
        return;
    seen_entry& entry = entry_at(*files, position);
    entry.serial_and_link = 0;
    entry.inode_low = files->first_free;
    files->first_free = position;
    --files->live;
    // Backward-shift deletion: each later slot of the run that would not be
    // found past the hole moves into it, so no search stops short and no
    // tombstone is left to slow later ones down.
    for (uint32_t slot = (hole + 1) & files->mask;; slot = (slot + 1) & files->mask) {
        uint32_t moving = files->index[slot];
        if (moving == NO_SEEN_ENTRY)
            break;
        uint32_t home = static_cast<uint32_t>(inode_hash(inode_of(entry_at(*files, moving)))) &
                        files->mask;
        if (((slot - home) & files->mask) >= ((slot - hole) & files->mask)) {
            files->index[hole] = moving;
            hole = slot;
        }
    }
    files->index[hole] = NO_SEEN_ENTRY;
}

size_t seen_file_count(const seen_files& seen)
{
    size_t count = 0;
    for (const seen_device& files : seen.devices)
        count += files.live;
    return count;
}

name_store::~name_store()
{
    if (fd >= 0)
        close(fd);
}

void open_name_store(name_store& store, const std::string& folder)
{
    store.fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (store.fd < 0)
        return;
    // A write past ulimit -f would end the run with SIGXFSZ: the names that
    // would pass it stay in memory instead.
    struct rlimit limit;
    store.file_limit = UINT64_MAX;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        store.file_limit = limit.rlim_cur;
    store.buffer.reset(new char[NAME_BUFFER_SIZE]);
    store.in_memory = false;
}

// Writes the store's buffer to the end of its file. What cannot be written
// (a write error, no room, the size limit) stays in memory with all that
// comes after it.
static void flush_names(name_store& store)
{
    size_t done = 0;
    while (done < store.buffered && store.in_file + (store.buffered - done) <= store.file_limit) {
        ssize_t wrote = pwrite(store.fd, store.buffer.get() + done, store.buffered - done,
                               static_cast<off_t>(store.in_file));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        done += static_cast<size_t>(wrote);
        store.in_file += static_cast<uint64_t>(wrote);
    }
    if (done < store.buffered) {
        store.memory.assign(store.buffer.get() + done, store.buffered - done);
        store.in_memory = true;
        store.buffer.reset();
    }
    store.buffered = 0;
}

// Appends size bytes at data to the store's bytes.
static void store_bytes(name_store& store, const char* data, size_t size)
{
    while (size > 0 && !store.in_memory) {
        size_t part = std::min(size, NAME_BUFFER_SIZE - store.buffered);
        std::memcpy(store.buffer.get() + store.buffered, data, part);
        store.buffered += part;
        data += part;
        size -= part;
        if (store.buffered == NAME_BUFFER_SIZE)
            flush_names(store);
    }
    if (size > 0)
        store.memory.append(data, size);
}

void store_name(name_store& store, const char* name, size_t size)
{
    if (store.count % MARK_EVERY == 0)
        store.marks.push_back(store.in_file +
                              (store.in_memory ? store.memory.size() : store.buffered));
    ++store.count;
    store_bytes(store, name, size);
    store_bytes(store, "", 1);
}

bool read_stored_name(const name_store& store, unsigned serial, std::string& name)
{
    if (serial == 0 || serial > store.count) {
        errno = EINVAL;
        return false;
    }
    name.clear();
    unsigned nuls_to_pass = (serial - 1) % MARK_EVERY;
    uint64_t offset = store.marks[(serial - 1) / MARK_EVERY];
    const char* tail = store.in_memory ? store.memory.data() : store.buffer.get();
    char block[READ_BLOCK];
    // Names are NUL-ended and serial names one stored: its NUL comes before
    // the end of the bytes.
    for (;;) {
        const char* bytes;
        size_t size;
        if (offset < store.in_file) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(READ_BLOCK, store.in_file - offset));
            ssize_t got = pread(store.fd, block, want, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                if (got == 0)
                    errno = EIO;
                return false;
            }
            bytes = block;
            size = static_cast<size_t>(got);
        } else {
            uint64_t end = store.in_file + (store.in_memory ? store.memory.size() : store.buffered);
            if (offset >= end) {
                errno = EIO;
                return false;
            }
            bytes = tail + (offset - store.in_file);
            size = static_cast<size_t>(end - offset);
        }
        offset += size;
        while (nuls_to_pass > 0 && size > 0) {
            const char* nul = static_cast<const char*>(std::memchr(bytes, '\0', size));
            if (nul == nullptr) {
                size = 0;
                break;
            }
            --nuls_to_pass;
            size -= static_cast<size_t>(nul + 1 - bytes);
            bytes = nul + 1;
        }
        if (size == 0)
            continue;
        const char* nul = static_cast<const char*>(std::memchr(bytes, '\0', size));
        if (nul != nullptr) {
            name.append(bytes, static_cast<size_t>(nul - bytes));
            return true;
        }
        name.append(bytes, size);
    }
}
