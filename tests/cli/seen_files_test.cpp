// What a run of many files remembers of the names it took: the record of
// files seen, checked against std::map over long random runs of the calls
// the driver makes, and the store of a list's names, read back by serial
// from its anonymous file, from memory, and from both after a write fails;
// and end to end, a list whose first names have long left the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cli/seen_files.h"
#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

// How the inodes of a case are made from a key number.
enum inode_form {
    SMALL_RUN,  // consecutive, as a fresh filesystem hands them out
    WIDE,       // spread over all 64 bits
    HIGH_HALF,  // differ only above bit 32: the low halves are all the same
    STRIDED,    // multiples of 2^20, which a weak hash would pile up
};

struct RecordCase {
    const char* label;
    unsigned keys;       // distinct inodes per device
    unsigned devices;
    unsigned operations;
    inode_form form;
    int inserts_in_100;  // the rest is split between erases and finds
    friend void PrintTo(const RecordCase& item, std::ostream* os) { *os << item.label; }
};

uint64_t inode_for(inode_form form, unsigned key)
{
    switch (form) {
    case SMALL_RUN:
        return 1000 + key;
    case WIDE:
        return (key + 1) * 0x9e3779b97f4a7c15ULL;
    case HIGH_HALF:
        return (uint64_t(key) + 1) << 32 | 7;
    case STRIDED:
        return uint64_t(key) << 20;
    }
    return key;
}

typedef std::pair<dev_t, uint64_t> key_type;
typedef std::pair<unsigned, bool> value_type;

// Every key of the case is found exactly as the oracle has it, and the
// count agrees.
::testing::AssertionResult same_as_oracle(const seen_files& seen,
                                          const std::map<key_type, value_type>& oracle,
                                          const RecordCase& item)
{
    if (seen_file_count(seen) != oracle.size())
        return ::testing::AssertionFailure()
               << seen_file_count(seen) << " recorded, " << oracle.size() << " expected";
    for (unsigned device = 0; device < item.devices; ++device)
        for (unsigned key = 0; key < item.keys; ++key) {
            key_type id(dev_t(device * 3 + 1), inode_for(item.form, key));
            unsigned serial = 0;
            bool single = false;
            bool found = find_seen_file(seen, id.first, id.second, &serial, &single);
            auto expected = oracle.find(id);
            if (found != (expected != oracle.end()) ||
                (found && value_type(serial, single) != expected->second))
                return ::testing::AssertionFailure() << "device " << id.first << " inode "
                                                     << id.second << " found " << found;
        }
    return ::testing::AssertionSuccess();
}

class SeenFilesTest : public ::testing::TestWithParam<RecordCase> {};

// Random records, overwrites, erases and finds on a small key space give
// what std::map gives, at every step and for every key at checkpoints; the
// places of erased files are taken again before new ones are added.
TEST_P(SeenFilesTest, AgreesWithAMap)
{
    const RecordCase& item = GetParam();
    std::mt19937 random(12345);
    seen_files seen;
    std::map<key_type, value_type> oracle;
    std::map<dev_t, size_t> live;      // files recorded per device now
    std::map<dev_t, size_t> most_live; // and at most, so far
    for (unsigned step = 0; step < item.operations; ++step) {
        dev_t device = dev_t(random() % item.devices * 3 + 1);
        uint64_t inode = inode_for(item.form, unsigned(random() % item.keys));
        key_type id(device, inode);
        int kind = int(random() % 100);
        if (kind < item.inserts_in_100) {
            unsigned serial = 1 + unsigned(random() % 0x7fffffff);
            bool single = random() % 2 == 0;
            record_seen_file(seen, device, inode, serial, single);
            live[device] += oracle.count(id) == 0;
            most_live[device] = std::max(most_live[device], live[device]);
            oracle[id] = value_type(serial, single);
        } else if (kind < item.inserts_in_100 + (100 - item.inserts_in_100) / 2) {
            forget_seen_file(seen, device, inode);
            live[device] -= oracle.erase(id);
        } else {
            unsigned serial = 0;
            bool single = false;
            bool found = find_seen_file(seen, device, inode, &serial, &single);
            auto expected = oracle.find(id);
            ASSERT_EQ(found, expected != oracle.end()) << "step " << step;
            if (found) {
                ASSERT_EQ(value_type(serial, single), expected->second) << "step " << step;
            }
        }
        if (step % 1024 == 0 || step + 1 == item.operations) {
            ASSERT_TRUE(same_as_oracle(seen, oracle, item)) << "step " << step;
        }
    }
    // A new place is taken only when no erased one is free.
    for (const seen_device& files : seen.devices)
        EXPECT_EQ(files.used, most_live[files.device]) << "device " << files.device;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeenFilesTest,
    ::testing::Values(RecordCase{"FewKeysOneDevice", 40, 1, 300000, SMALL_RUN, 50},
                      RecordCase{"SmallRunThreeDevices", 500, 3, 300000, SMALL_RUN, 45},
                      RecordCase{"WideInodes", 700, 2, 300000, WIDE, 55},
                      RecordCase{"SameLowHalves", 600, 2, 200000, HIGH_HALF, 50},
                      RecordCase{"StridedInodes", 900, 1, 200000, STRIDED, 50},
                      RecordCase{"GrowsPastManyIndexSizes", 30000, 1, 200000, WIDE, 90}),
    [](const auto& info) { return info.param.label; });

// Every name reads back as the same bytes, in any order, whatever the
// index size the entries went through.
TEST(SeenFilesGrowth, EveryFileOfAGrowingRecordIsFound)
{
    seen_files seen;
    const unsigned files = 70000;
    for (unsigned i = 0; i < files; ++i)
        record_seen_file(seen, 5, 3 * uint64_t(i) + 2, i + 1, i % 3 == 0);
    EXPECT_EQ(seen_file_count(seen), files);
    for (unsigned i = 0; i < files; ++i) {
        unsigned serial = 0;
        bool single = false;
        ASSERT_TRUE(find_seen_file(seen, 5, 3 * uint64_t(i) + 2, &serial, &single)) << i;
        EXPECT_EQ(serial, i + 1);
        EXPECT_EQ(single, i % 3 == 0);
        EXPECT_FALSE(find_seen_file(seen, 5, 3 * uint64_t(i) + 3, &serial, &single));
        EXPECT_FALSE(find_seen_file(seen, 6, 3 * uint64_t(i) + 2, &serial, &single));
    }
    // The conversion in place of every file: its old inode goes, the new
    // one comes under the same serial.
    for (unsigned i = 0; i < files; ++i) {
        forget_seen_file(seen, 5, 3 * uint64_t(i) + 2);
        record_seen_file(seen, 5, 3 * uint64_t(i) + 1, i + 1, true);
    }
    EXPECT_EQ(seen_file_count(seen), files);
    EXPECT_EQ(seen.devices.at(0).used, files);
    for (unsigned i = 0; i < files; ++i) {
        unsigned serial = 0;
        bool single = false;
        ASSERT_TRUE(find_seen_file(seen, 5, 3 * uint64_t(i) + 1, &serial, &single)) << i;
        EXPECT_EQ(serial, i + 1);
        EXPECT_FALSE(find_seen_file(seen, 5, 3 * uint64_t(i) + 2, &serial, &single));
    }
}

// Where the store's names go, and what makes it leave its file.
enum store_form {
    IN_FILE,         // the anonymous file throughout
    NO_FILE,         // the folder cannot hold one: memory from the start
    WRITE_REFUSED,   // the file stops taking writes part way
    SIZE_LIMIT,      // ulimit -f would be passed part way
};

struct StoreCase {
    const char* label;
    store_form form;
    friend void PrintTo(const StoreCase& item, std::ostream* os) { *os << item.label; }
};

// Names of every length around the marks, the read block and the write
// buffer, one of every byte but NUL, empty ones, and many short ones so
// that serials pass many marks.
std::vector<std::string> sample_names()
{
    std::vector<std::string> names;
    std::mt19937 random(99);
    auto random_name = [&](size_t length) {
        std::string name(length, 'x');
        for (char& byte : name)
            byte = char(1 + random() % 255);
        return name;
    };
    for (size_t length : {0, 1, 63, 64, 65, 4095, 4096, 4097, 65535, 65536, 65537, 70000})
        names.push_back(random_name(length));
    std::string every_byte;
    for (int byte = 1; byte < 256; ++byte)
        every_byte += char(byte);
    names.push_back(every_byte);
    for (int i = 0; i < 3000; ++i)
        names.push_back(i % 97 == 0 ? std::string() : random_name(random() % 120));
    for (size_t length : {70000, 0, 130000, 5})
        names.push_back(random_name(length));
    for (int i = 0; i < 500; ++i)
        names.push_back("files/" + std::to_string(i) + ".swf");
    return names;
}

class NameStoreTest : public ToolTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(NameStoreTest, ReadsBackEveryNameBySerial)
{
    const StoreCase& item = GetParam();
    std::vector<std::string> names = sample_names();
    name_store store;
    open_name_store(store, item.form == NO_FILE ? path("absent/") : tmpdir_ + "/");
    ASSERT_EQ(store.fd >= 0, item.form != NO_FILE) << std::strerror(errno);
    if (item.form == SIZE_LIMIT)
        store.file_limit = 200000;
    size_t failing_at = names.size() / 2;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i == failing_at && item.form == WRITE_REFUSED) {
            // The same file, open for reading only: reads go on, writes fail.
            int reader = open(("/proc/self/fd/" + std::to_string(store.fd)).c_str(),
                              O_RDONLY | O_CLOEXEC);
            ASSERT_GE(reader, 0) << std::strerror(errno);
            ASSERT_EQ(dup2(reader, store.fd), store.fd);
            close(reader);
        }
        store_name(store, names[i].data(), names[i].size());
    }
    // No name stays behind in the folder: the file never had one.
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(store.in_memory, item.form != IN_FILE);
    // Some names are in the file, and where it failed, some in memory too.
    if (item.form != NO_FILE) {
        EXPECT_GT(store.in_file, 0u);
    }
    if (item.form != IN_FILE) {
        EXPECT_FALSE(store.memory.empty());
    }

    std::vector<unsigned> order(names.size());
    for (unsigned i = 0; i < order.size(); ++i)
        order[i] = i + 1;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (unsigned serial : order) {
        std::string name = "left over";
        ASSERT_TRUE(read_stored_name(store, serial, name)) << serial << ": " << std::strerror(errno);
        ASSERT_EQ(name.size(), names[serial - 1].size()) << serial;
        ASSERT_TRUE(name == names[serial - 1]) << serial;
    }
    std::string name;
    EXPECT_FALSE(read_stored_name(store, 0, name));
    EXPECT_FALSE(read_stored_name(store, unsigned(names.size() + 1), name));
    // More names after reading: the store goes on where it was.
    store_name(store, "last.swf", 8);
    ASSERT_TRUE(read_stored_name(store, unsigned(names.size() + 1), name));
    EXPECT_EQ(name, "last.swf");
    ASSERT_TRUE(read_stored_name(store, 1, name));
    EXPECT_EQ(name, names[0]);
}

INSTANTIATE_TEST_SUITE_P(Forms, NameStoreTest,
                         ::testing::Values(StoreCase{"InFile", IN_FILE},
                                           StoreCase{"NoFile", NO_FILE},
                                           StoreCase{"WriteRefused", WRITE_REFUSED},
                                           StoreCase{"SizeLimit", SIZE_LIMIT}),
                         [](const auto& info) { return info.param.label; });

struct ListCase {
    const char* label;
    const char* jobs;
    long long file_size_limit; // ulimit -f of the run, -1 for none
    friend void PrintTo(const ListCase& item, std::ostream* os) { *os << item.label; }
};

class ListNamesTest : public ToolTest, public ::testing::WithParamInterface<ListCase> {};

// A name from a list that leads to a file an earlier name of the list had,
// long after that name's lines went out and past more names than the store
// buffers, is skipped under the earlier name as the list gave it, quoted
// where it must be; an empty name in between does not shift the others.
// Under ulimit -f the names that would pass it stay in memory, and the run
// is not ended by SIGXFSZ.
TEST_P(ListNamesTest, NamesTheFirstNameOfAFileSeenLongBefore)
{
    const ListCase& item = GetParam();
    const std::string plain = fws(text_like(3000, 3), 12);
    write_file(path("new\nline.swf"), plain);
    write_file(path("b.swf"), plain);
    write_file(path("c.swf"), plain);
    ASSERT_EQ(mkdir(path("x").c_str(), 0755), 0);
    std::vector<std::string> names = {"new\nline.swf", "", "b.swf", "c.swf"};
    std::string expected_err = "names.lst:2: invalid zero-length file name\n";
    // Long names of files of their own: converted, so they say nothing here.
    for (int i = 0; i < 40; ++i) {
        write_file(path("f" + std::to_string(i) + ".swf"), plain);
        std::string dots;
        for (int step = 0; step < 1900 + i; ++step)
            dots += "./";
        names.push_back(dots + "f" + std::to_string(i) + ".swf");
    }
    // More names than a run holds at once (four per worker, and those that
    // wait for their folder's sync): the first ones have left it by now.
    for (int i = 0; i < 200; ++i) {
        names.push_back("./c.swf");
        expected_err += "./c.swf: same file as c.swf, skipped\n";
    }
    names.push_back("./new\nline.swf");
    expected_err += "'./new'$'\\n''line.swf': same file as 'new'$'\\n''line.swf', skipped\n";
    names.push_back("x/../b.swf");
    expected_err += "x/../b.swf: same file as b.swf, skipped\n";
    expected_err += "1 of " + std::to_string(names.size()) + " files failed\n";
    std::string list;
    for (const std::string& name : names)
        list += name + '\0';
    ASSERT_GT(list.size(), 2 * NAME_BUFFER_SIZE);
    write_file(path("names.lst"), list);
    run_options options;
    options.file_size_limit = item.file_size_limit;
    run_result result = run({"-i", "-q", "-T", item.jobs, "--files0-from=names.lst"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, expected_err);
    EXPECT_TRUE(read_file(path("new\nline.swf")) == expected_compressed(plain, 9));
    EXPECT_TRUE(read_file(path("b.swf")) == expected_compressed(plain, 9));
    EXPECT_TRUE(read_file(path("c.swf")) == expected_compressed(plain, 9));
    for (int i = 0; i < 40; ++i)
        EXPECT_TRUE(read_file(path("f" + std::to_string(i) + ".swf")) ==
                    expected_compressed(plain, 9)) << i;
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Runs, ListNamesTest,
                         ::testing::Values(ListCase{"OneJob", "1", -1},
                                           ListCase{"TwoJobs", "2", -1},
                                           ListCase{"UnderFileSizeLimit", "1", 100000}),
                         [](const auto& info) { return info.param.label; });

} // namespace
