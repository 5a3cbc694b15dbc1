// Inputs that fail under the converters: read errors part way, and sizes the
// format's 32-bit length field cannot describe.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

struct ReadErrorCase {
    const char* label;
    bool packed;                   // the input is CWS
    std::vector<std::string> args; // on in.swf
    std::string message;
    friend void PrintTo(const ReadErrorCase& item, std::ostream* os) { *os << item.label; }
};

class ReadErrorTest : public ToolTest, public ::testing::WithParamInterface<ReadErrorCase> {};

// A read that fails part way is no end of file: the run stops with the
// error, and neither the input nor an existing output changes.
TEST_P(ReadErrorTest, StopsTheRunAndKeepsEveryFile)
{
    std::string body = random_bytes(2000000, 21);
    std::string movie = GetParam().packed ? cws(body, 10, -1, 1) : fws(body);
    write_file(path("in.swf"), movie);
    write_file(path("out.swf"), "previous");
    run_options options;
    // The first two reads are the header check and the first block.
    options.strace = {"-P", "in.swf", "-e", "trace=read", "-e", "inject=read:error=EIO:when=3+"};
    run_result result = run(GetParam().args, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, GetParam().message);
    EXPECT_TRUE(same_bytes(read_file(path("in.swf")), movie));
    if (GetParam().args.back() == "out.swf") {
        EXPECT_EQ(read_file(path("out.swf")), "previous");
    }
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Converters, ReadErrorTest,
    ::testing::Values(
        ReadErrorCase{"CompressInPlace", false, {"in.swf"}, "Read error: Input/output error : in.swf\n"},
        ReadErrorCase{"CompressToOutput", false, {"-f", "in.swf", "out.swf"},
                      "Read error: Input/output error : in.swf\n"},
        ReadErrorCase{"DecompressInPlace", true, {"in.swf"}, "Read error: Input/output error : in.swf\n"},
        ReadErrorCase{"RecompressInPlace", true, {"-r", "in.swf"},
                      "Read error: Input/output error : in.swf\n"},
        ReadErrorCase{"Copy", false, {"-rdf", "in.swf", "out.swf"},
                      "Read error: Input/output error : in.swf : 0\n"}),
    [](const auto& info) { return info.param.label; });

using ReadErrorLzmaTest = ToolTest;

TEST_F(ReadErrorLzmaTest, LzmaDecompressionStopsTheRunAndKeepsTheMovie)
{
    write_file(path("in.swf"), fws(random_bytes(2000000, 22)));
    ASSERT_EQ(run({"-z", "-r", "-1", "in.swf"}).status, 0);
    std::string movie = read_file(path("in.swf"));
    ASSERT_EQ(movie.substr(0, 3), "ZWS");
    run_options options;
    options.strace = {"-P", "in.swf", "-e", "trace=read", "-e", "inject=read:error=EIO:when=3+"};
    run_result result = run({"-z", "in.swf"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Read error: Input/output error : in.swf\n");
    EXPECT_TRUE(same_bytes(read_file(path("in.swf")), movie));
    EXPECT_TRUE(leftovers().empty());
}

using SizeLimitTest = ToolTest;

// 4 GiB of body and more cannot be described by the length field: refused
// before anything is written or printed. The file is sparse, so the test
// costs no disk.
TEST_F(SizeLimitTest, UncompressedInputOf4GiBIsRefusedAtOnce)
{
    for (off_t size : {off_t(1) << 32, (off_t(1) << 32) + 12345}) {
        int fd = open(path("big.swf").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "FWS\x0a\xff\xff\xff\xff", 8), 8);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"big.swf"}, std::vector<std::string>{"-z", "big.swf"}}) {
            run_result result = run(args);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, "File too large for the SWF format (4 GiB or more): big.swf\n");
        }
        struct stat status;
        stat(path("big.swf").c_str(), &status);
        EXPECT_EQ(status.st_size, size);
        EXPECT_TRUE(leftovers().empty());
    }
}

// A few megabytes of zlib stream that inflate to more than 4 GiB: blocks of
// zeros, each ending in a full flush so that every later block is the same
// bytes. No end of stream is needed, since the run must stop first.
std::string zlib_bomb(size_t mebibytes)
{
    std::string zeros(1 << 20, '\0');
    z_stream deflater = {};
    deflateInit(&deflater, 9);
    auto block = [&]() {
        std::string out(1 << 16, '\0');
        deflater.next_in = reinterpret_cast<Bytef*>(zeros.data());
        deflater.avail_in = static_cast<uInt>(zeros.size());
        deflater.next_out = reinterpret_cast<Bytef*>(out.data());
        deflater.avail_out = static_cast<uInt>(out.size());
        deflate(&deflater, Z_FULL_FLUSH);
        out.resize(out.size() - deflater.avail_out);
        return out;
    };
    std::string stream = block();
    std::string repeated = block();
    deflateEnd(&deflater);
    stream.reserve(stream.size() + repeated.size() * mebibytes);
    for (size_t i = 1; i < mebibytes; ++i)
        stream += repeated;
    return stream;
}

// Decompression stops as soon as the body would make the file longer than
// the length field can say, writing nothing past it. The temporary folder
// is a tmpfs just large enough, so the run costs memory, not disk.
TEST_F(SizeLimitTest, DecompressionStopsBeforeTheFileWouldPass4GiB)
{
    std::string small_tmp = path("bomb-tmp");
    mkdir(small_tmp.c_str(), 0755);
    if (mount("tmpfs", small_tmp.c_str(), "tmpfs", 0, "size=4200m,mode=1777") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    std::string movie = "CWS\x0a" + le32(100) + zlib_bomb(4200);
    write_file(path("bomb.swf"), movie);
    run_options options;
    options.tmpdir = small_tmp;
    run_result result = run({"-d", "bomb.swf", "out.swf"}, options);
    std::vector<std::string> left = list_folder(small_tmp);
    umount(small_tmp.c_str());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "Decompressed file too large for the SWF format (4 GiB or more): bomb.swf\n");
    EXPECT_FALSE(file_exists(path("out.swf")));
    EXPECT_TRUE(left.empty());
}

} // namespace
