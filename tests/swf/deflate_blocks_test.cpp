// The block splicer behind -b: the spliced stream is one zlib stream that
// zlib and Python inflate to the body, whatever the level, the threads and
// where the body's end falls among the 1 MiB blocks; read and write failures
// come back with their errno.
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "support/harness.h"
#include "support/swf_bytes.h"
#include "swf/deflate_blocks.h"

namespace {

constexpr size_t MIB = DEFLATE_BLOCK_SIZE;

struct body_case {
    const char* label;
    size_t size;
    bool text; // text_like, else random_bytes
    friend void PrintTo(const body_case& item, std::ostream* os) { *os << item.label; }
};

std::string make_body(const body_case& item)
{
    return item.text ? text_like(item.size, 7) : random_bytes(item.size, 7);
}

struct splice_result {
    block_deflate_status status;
    int error_number;         // errno after the call
    uint64_t compressed_size; // as the call reported it
    std::string stream;       // what reached the output file
};

// Runs deflate_blocks_at from in to out, at our level (which picks the
// header's hint and the level of zlib's tries) and libdeflate_level, with a
// splicer of its own, and collects what it wrote to out_path.
splice_result splice(std::FILE* in, std::FILE* out, const std::string& out_path,
                     int libdeflate_level, unsigned threads, int level = 6)
{
    splice_result result = {BLOCKS_OK, 0, 0, ""};
    errno = 0;
    block_deflater deflater;
    EXPECT_TRUE(open_block_deflater(deflater));
    result.status = deflate_blocks_at(deflater, in, out, level, libdeflate_level, threads,
                                      &result.compressed_size);
    close_block_deflater(deflater);
    result.error_number = errno;
    std::fclose(in);
    std::fclose(out);
    result.stream = read_file(out_path);
    return result;
}

// The one zlib stream at the start of stream inflated, or a "not ..." line
// saying why it is not a complete stream with nothing after it.
std::string inflate_exactly(const std::string& stream)
{
    z_stream strm = {};
    if (inflateInit(&strm) != Z_OK)
        return "not inflatable: inflateInit";
    strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    strm.avail_in = static_cast<uInt>(stream.size());
    std::string out;
    static char chunk[1 << 16];
    int result;
    do {
        strm.next_out = reinterpret_cast<Bytef*>(chunk);
        strm.avail_out = sizeof chunk;
        result = inflate(&strm, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - strm.avail_out);
    } while (result == Z_OK);
    unsigned left = strm.avail_in;
    inflateEnd(&strm);
    if (result != Z_STREAM_END)
        return "not a complete zlib stream: inflate says " + std::to_string(result);
    if (left != 0)
        return "not alone: " + std::to_string(left) + " bytes after the stream";
    return out;
}

// Whether Python's zlib.decompressobj() reads the file at stream_path as one
// whole stream (eof, no unused data) of exactly the bytes of body_path.
bool python_inflates(const std::string& stream_path, const std::string& body_path)
{
    std::string command =
        "python3 -c 'import sys, zlib\n"
        "d = zlib.decompressobj()\n"
        "out = d.decompress(open(sys.argv[1], \"rb\").read()) + d.flush()\n"
        "ok = d.eof and d.unused_data == b\"\" and d.unconsumed_tail == b\"\"\n"
        "sys.exit(0 if ok and out == open(sys.argv[2], \"rb\").read() else 1)' '" +
        stream_path + "' '" + body_path + "'";
    return std::system(command.c_str()) == 0;
}

class DeflateBlocksTest
    : public ToolTest,
      public ::testing::WithParamInterface<std::tuple<body_case, int, unsigned>> {};

// Every libdeflate level, with the body's end at and around block edges:
// the non-last blocks lose their final bit and end byte-aligned, the last
// keeps it, and the adler32 joined from the blocks is the body's.
TEST_P(DeflateBlocksTest, WritesOneZlibStreamOfTheBody)
{
    auto [item, level, threads] = GetParam();
    std::string body = make_body(item);
    write_file(path("body"), body);
    splice_result result =
        splice(std::fopen(path("body").c_str(), "rb"), std::fopen(path("stream").c_str(), "wb"),
               path("stream"), level, threads);
    ASSERT_EQ(result.status, BLOCKS_OK) << std::strerror(result.error_number);
    EXPECT_EQ(result.compressed_size, result.stream.size());
    EXPECT_TRUE(same_bytes(inflate_exactly(result.stream), body));
    // A reader we did not write, on a few: every body at one level.
    if (level == 6 && threads == 3) {
        EXPECT_TRUE(python_inflates(path("stream"), path("body")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DeflateBlocksTest,
    ::testing::Combine(::testing::Values(body_case{"Empty", 0, true}, body_case{"OneByte", 1, true},
                                         body_case{"OneBlock", MIB, true},
                                         body_case{"OneBlockAndOneByte", MIB + 1, false},
                                         body_case{"ThreeBlocksRandom", 3 * MIB, false},
                                         body_case{"ThreeBlocksText", 3 * MIB, true}),
                       ::testing::Range(0, 13), ::testing::Values(1u, 3u)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).label) + "Level" +
               std::to_string(std::get<1>(info.param)) + "Threads" +
               std::to_string(std::get<2>(info.param));
    });

// The length of zlib's own stream of body at level, as swfflip's zlib form
// writes it (window bits 15, memory level 9).
size_t zlib_stream_size(const std::string& body, int level)
{
    z_stream strm = {};
    EXPECT_EQ(deflateInit2(&strm, level, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&strm, body.size()), '\0');
    strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    strm.avail_in = static_cast<uInt>(body.size());
    strm.next_out = reinterpret_cast<Bytef*>(&out[0]);
    strm.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
    size_t size = strm.total_out;
    deflateEnd(&strm);
    return size;
}

struct small_case {
    const char* label;
    std::string body;
    friend void PrintTo(const small_case& item, std::ostream* os) { *os << item.label; }
};

class DeflateBlocksSmallTest : public ToolTest, public ::testing::WithParamInterface<small_case> {};

// Tiny and highly repetitive bodies of one block, where libdeflate alone
// writes a few bytes more than zlib (an empty body 3 more, a block of zeros
// 37 more): at every level zlib deflates them too and the shorter is kept,
// so -b is never larger, and the stream still decodes. One splicer serves
// every level, as one serves every file of a run, and its compressors and
// zlib's deflater change level between calls.
TEST_P(DeflateBlocksSmallTest, NoLargerThanZlibAtAnyLevel)
{
    const std::string& body = GetParam().body;
    write_file(path("body"), body);
    block_deflater deflater;
    ASSERT_TRUE(open_block_deflater(deflater));
    for (int round = 0; round < 2; ++round) {
        for (int level = 1; level <= 9; ++level) {
            std::FILE* in = std::fopen(path("body").c_str(), "rb");
            std::FILE* out = std::fopen(path("stream").c_str(), "wb");
            uint64_t size = 0;
            EXPECT_EQ(deflate_blocks(deflater, in, out, level, 1, &size), BLOCKS_OK);
            std::fclose(in);
            std::fclose(out);
            std::string stream = read_file(path("stream"));
            EXPECT_EQ(size, stream.size());
            EXPECT_LE(stream.size(), zlib_stream_size(body, level)) << "level " << level;
            EXPECT_TRUE(same_bytes(inflate_exactly(stream), body)) << "level " << level;
        }
    }
    close_block_deflater(deflater);
    close_block_deflater(deflater); // twice is harmless
}

INSTANTIATE_TEST_SUITE_P(Bodies, DeflateBlocksSmallTest,
                         ::testing::Values(small_case{"Empty", ""}, small_case{"OneByte", "x"},
                                           small_case{"Word", "frame"},
                                           small_case{"BlockOfZeros", std::string(MIB, '\0')},
                                           small_case{"ShortRepeatedText",
                                                      [] {
                                                          std::string text;
                                                          while (text.size() < 300000)
                                                              text += "gotoAndPlay(frame);";
                                                          return text;
                                                      }()}),
                         [](const auto& info) { return std::string(info.param.label); });

using DeflateBlocksThreadsTest = ToolTest;

// Blocks are written in order whatever finishes first, and a body of fewer
// blocks than the threads read ahead (here 6 blocks on 4 threads, 9 threads)
// is no different: the bytes are those of one thread.
TEST_F(DeflateBlocksThreadsTest, SameBytesOnAnyNumberOfThreads)
{
    std::string body = text_like(5 * MIB + 3, 9);
    write_file(path("body"), body);
    std::string streams[4];
    const unsigned THREADS[4] = {1, 2, 4, 9};
    for (int k = 0; k < 4; ++k) {
        splice_result result =
            splice(std::fopen(path("body").c_str(), "rb"), std::fopen(path("stream").c_str(), "wb"),
                   path("stream"), 6, THREADS[k]);
        ASSERT_EQ(result.status, BLOCKS_OK);
        streams[k] = result.stream;
    }
    EXPECT_TRUE(same_bytes(inflate_exactly(streams[0]), body));
    for (int k = 1; k < 4; ++k)
        EXPECT_TRUE(same_bytes(streams[k], streams[0])) << THREADS[k] << " threads";
}

// The zlib header's level hint follows our level as zlib's own streams
// give it, whatever libdeflate's level, and its check bits hold: Python and
// zlib would refuse it otherwise, but not a wrong hint.
TEST_F(DeflateBlocksThreadsTest, HeaderCarriesTheLevelHint)
{
    const struct {
        int level;
        unsigned char second;
    } HINTS[] = {{1, 0x01}, {2, 0x5E}, {5, 0x5E}, {6, 0x9C}, {7, 0xDA}, {9, 0xDA}};
    write_file(path("body"), "frame");
    for (const auto& hint : HINTS) {
        splice_result result =
            splice(std::fopen(path("body").c_str(), "rb"), std::fopen(path("stream").c_str(), "wb"),
                   path("stream"), 12, 1, hint.level);
        ASSERT_EQ(result.status, BLOCKS_OK);
        EXPECT_EQ(static_cast<unsigned char>(result.stream[0]), 0x78) << hint.level;
        EXPECT_EQ(static_cast<unsigned char>(result.stream[1]), hint.second) << hint.level;
    }
}

// A stream that serves body and fails every read from byte fail_at on
// with EIO, as a failing disk does part way through a file.
struct failing_source {
    std::string body;
    size_t at;
    size_t fail_at;
};

ssize_t read_until_failure(void* cookie, char* buffer, size_t size)
{
    failing_source* source = static_cast<failing_source*>(cookie);
    if (source->at >= source->fail_at && source->at < source->body.size()) {
        errno = EIO;
        return -1;
    }
    size_t n = std::min(size, std::min(source->body.size(), source->fail_at) - source->at);
    std::memcpy(buffer, source->body.data() + source->at, n);
    source->at += n;
    return static_cast<ssize_t>(n);
}

// A sink that takes fail_at bytes and then fails with EIO, as a disk that
// fills or fails part way through the stream.
struct failing_sink {
    size_t taken;
    size_t fail_at;
};

ssize_t write_until_failure(void* cookie, const char*, size_t size)
{
    failing_sink* sink = static_cast<failing_sink*>(cookie);
    size_t n = std::min(size, sink->fail_at - sink->taken);
    // glibc takes a short count from a cookie as the failure and asks no
    // more, so the errno goes with it.
    if (n < size)
        errno = EIO;
    sink->taken += n;
    return n == 0 ? -1 : static_cast<ssize_t>(n);
}

struct read_failure_case {
    const char* label;
    size_t body_size;
    size_t fail_at; // the first byte that cannot be read
    unsigned threads;
    friend void PrintTo(const read_failure_case& item, std::ostream* os) { *os << item.label; }
};

class DeflateBlocksReadErrorTest : public ToolTest,
                                   public ::testing::WithParamInterface<read_failure_case> {};

// A read that fails is never taken for the end of the body, wherever it
// falls: in a block, at the first byte after a full block (which only the
// look ahead reads), or blocks later, while earlier ones are compressed.
TEST_P(DeflateBlocksReadErrorTest, ReportsTheReadAndItsErrno)
{
    const read_failure_case& item = GetParam();
    failing_source source = {random_bytes(item.body_size, 3), 0, item.fail_at};
    cookie_io_functions_t functions = {read_until_failure, nullptr, nullptr, nullptr};
    std::FILE* in = fopencookie(&source, "r", functions);
    ASSERT_NE(in, nullptr);
    splice_result result =
        splice(in, std::fopen(path("stream").c_str(), "wb"), path("stream"), 6, item.threads);
    EXPECT_EQ(result.status, BLOCKS_READ_ERROR);
    EXPECT_EQ(result.error_number, EIO);
}

INSTANTIATE_TEST_SUITE_P(
    Places, DeflateBlocksReadErrorTest,
    ::testing::Values(read_failure_case{"FirstByte", 1000, 0, 1},
                      read_failure_case{"InTheFirstBlock", 3 * MIB, MIB / 2, 1},
                      read_failure_case{"LookAheadAfterAFullBlock", 2 * MIB, MIB, 1},
                      read_failure_case{"LookAheadOnThreeThreads", 2 * MIB, MIB, 3},
                      read_failure_case{"InTheSecondRound", 5 * MIB, 4 * MIB + 5, 3},
                      read_failure_case{"InTheLastBlockOfARound", 5 * MIB, 2 * MIB + 5, 3}),
    [](const auto& info) { return info.param.label; });

// An input opened for writing only fails its first read with EBADF.
TEST_F(DeflateBlocksThreadsTest, WriteOnlyInputIsAReadError)
{
    splice_result result = splice(std::fopen(path("body").c_str(), "wb"),
                                  std::fopen(path("stream").c_str(), "wb"), path("stream"), 6, 2);
    EXPECT_EQ(result.status, BLOCKS_READ_ERROR);
    EXPECT_EQ(result.error_number, EBADF);
}

// One splicer serves file after file, as a worker's does: after bodies at
// other levels and thread counts, and after a body whose read failed part
// way through a round, it writes the bytes a fresh one writes.
TEST_F(DeflateBlocksThreadsTest, ReusedSplicerWritesWhatAFreshOneDoes)
{
    std::string body = text_like(3 * MIB + 7, 4);
    write_file(path("body"), body);
    auto spliced = [&](block_deflater& deflater, std::FILE* in, int level, unsigned threads,
                       block_deflate_status expected) {
        std::FILE* out = std::fopen(path("stream").c_str(), "wb");
        uint64_t size = 0;
        EXPECT_EQ(deflate_blocks(deflater, in, out, level, threads, &size), expected);
        std::fclose(in);
        std::fclose(out);
        return read_file(path("stream"));
    };
    block_deflater fresh;
    ASSERT_TRUE(open_block_deflater(fresh));
    std::string expected = spliced(fresh, std::fopen(path("body").c_str(), "rb"), 6, 2, BLOCKS_OK);
    close_block_deflater(fresh);

    block_deflater reused;
    ASSERT_TRUE(open_block_deflater(reused));
    spliced(reused, std::fopen(path("body").c_str(), "rb"), 9, 3, BLOCKS_OK);
    spliced(reused, std::fopen(path("body").c_str(), "rb"), 1, 1, BLOCKS_OK);
    failing_source source = {body, 0, MIB + MIB / 2};
    cookie_io_functions_t functions = {read_until_failure, nullptr, nullptr, nullptr};
    spliced(reused, fopencookie(&source, "r", functions), 6, 3, BLOCKS_READ_ERROR);
    EXPECT_TRUE(same_bytes(spliced(reused, std::fopen(path("body").c_str(), "rb"), 6, 2, BLOCKS_OK),
                           expected));
    EXPECT_TRUE(same_bytes(spliced(reused, std::fopen(path("body").c_str(), "rb"), 6, 1, BLOCKS_OK),
                           expected));
    close_block_deflater(reused);
    EXPECT_TRUE(same_bytes(inflate_exactly(expected), body));
}

// The output is /dev/full behind stdio's buffer rather than a failing sink.
constexpr size_t DISK_FULL = SIZE_MAX;

struct write_failure_case {
    const char* label;
    size_t fail_at;      // bytes the output takes before it fails, or DISK_FULL
    size_t short_of_end; // when not 0: fail_at is the whole stream's size less this
    unsigned threads;
    friend void PrintTo(const write_failure_case& item, std::ostream* os) { *os << item.label; }
};

class DeflateBlocksWriteErrorTest : public ToolTest,
                                    public ::testing::WithParamInterface<write_failure_case> {};

// A write that fails ends the splicing with its errno: the header's, a
// block's or the adler32's, on an unbuffered output, and a full disk
// through stdio's buffer.
TEST_P(DeflateBlocksWriteErrorTest, ReportsTheWriteAndItsErrno)
{
    const write_failure_case& item = GetParam();
    std::string body = random_bytes(3 * MIB + 100, 5);
    write_file(path("body"), body);
    std::FILE* out;
    failing_sink sink = {0, item.fail_at};
    if (item.fail_at == DISK_FULL) {
        out = std::fopen("/dev/full", "wb");
    } else {
        if (item.short_of_end != 0) {
            splice_result good =
                splice(std::fopen(path("body").c_str(), "rb"),
                       std::fopen(path("stream").c_str(), "wb"), path("stream"), 6, item.threads);
            ASSERT_EQ(good.status, BLOCKS_OK);
            sink.fail_at = good.stream.size() - item.short_of_end;
        }
        cookie_io_functions_t functions = {nullptr, write_until_failure, nullptr, nullptr};
        out = fopencookie(&sink, "w", functions);
        ASSERT_NE(out, nullptr);
        std::setvbuf(out, nullptr, _IONBF, 0);
    }
    ASSERT_NE(out, nullptr);
    uint64_t size = 0;
    std::FILE* in = std::fopen(path("body").c_str(), "rb");
    block_deflater deflater;
    ASSERT_TRUE(open_block_deflater(deflater));
    errno = 0;
    block_deflate_status status = deflate_blocks(deflater, in, out, 6, item.threads, &size);
    int error_number = errno;
    close_block_deflater(deflater);
    std::fclose(in);
    std::fclose(out);
    EXPECT_EQ(status, BLOCKS_WRITE_ERROR);
    EXPECT_EQ(error_number, item.fail_at == DISK_FULL ? ENOSPC : EIO);
}

INSTANTIATE_TEST_SUITE_P(Places, DeflateBlocksWriteErrorTest,
                         ::testing::Values(write_failure_case{"DiskFull", DISK_FULL, 0, 1},
                                           write_failure_case{"DiskFullOnThreeThreads", DISK_FULL,
                                                              0, 3},
                                           write_failure_case{"Header", 0, 0, 1},
                                           write_failure_case{"SecondBlock", MIB + 10, 0, 3},
                                           write_failure_case{"Adler32", 0, 2, 1}),
                         [](const auto& info) { return info.param.label; });

// A stream small enough to stay in stdio's buffer reaches the disk only
// when flushed: that failure is the caller's to see, as the converters'
// finish_output does.
TEST_F(DeflateBlocksThreadsTest, FullDiskOfABufferedSmallStreamShowsAtTheFlush)
{
    write_file(path("body"), "frame");
    std::FILE* in = std::fopen(path("body").c_str(), "rb");
    std::FILE* out = std::fopen("/dev/full", "wb");
    ASSERT_NE(out, nullptr);
    uint64_t size = 0;
    block_deflater deflater;
    ASSERT_TRUE(open_block_deflater(deflater));
    EXPECT_EQ(deflate_blocks(deflater, in, out, 6, 1, &size), BLOCKS_OK);
    close_block_deflater(deflater);
    EXPECT_NE(std::fflush(out), 0);
    EXPECT_EQ(errno, ENOSPC);
    std::fclose(in);
    std::fclose(out);
}

} // namespace
