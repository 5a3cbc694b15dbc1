// Many files in place: files with other links, names the same entry, a
// list's names that no file can have, files shorter than their header, and
// the order of the exit statuses (0 all well, 2 only warnings, 1 a failure).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

using LinksTest = ToolTest;

// Without -f a file with other links is left as it is, with a warning for
// each of its names, and the run ends with status 2; the same name written
// twice is still one name.
TEST_F(LinksTest, LinkedFileIsLeftWithAWarning)
{
    std::string movie = fws(text_like(5000));
    ASSERT_EQ(mkdir(path("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("b").c_str(), 0755), 0);
    write_file(path("a/m.swf"), movie);
    ASSERT_EQ(link(path("a/m.swf").c_str(), path("b/m.swf").c_str()), 0);
    write_file(path("c.swf"), movie);
    run_result result = run({"-i", "-c", "a/m.swf", "b/m.swf", "./a/m.swf", "c.swf"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(same_bytes(read_file(path("c.swf")), expected_compressed(movie, 9)));
    EXPECT_EQ(result.err, "a/m.swf: has 1 other link, skipped\n"
                          "b/m.swf: has 1 other link, skipped\n"
                          "./a/m.swf: same file as a/m.swf, skipped\n");
    EXPECT_TRUE(same_bytes(read_file(path("a/m.swf")), movie));
    EXPECT_EQ(status_of(path("a/m.swf")).st_ino, status_of(path("b/m.swf")).st_ino);
    EXPECT_EQ(status_of(path("a/m.swf")).st_nlink, 2u);
    EXPECT_TRUE(leftovers().empty());
}

// Three links say how many others each has; a file already in the wanted
// form is skipped without a word about its links, and the run is well.
TEST_F(LinksTest, CountOfOtherLinksAndFilesAlreadyThere)
{
    std::string movie = fws(text_like(5000));
    write_file(path("x.swf"), movie);
    ASSERT_EQ(link(path("x.swf").c_str(), path("y.swf").c_str()), 0);
    ASSERT_EQ(link(path("x.swf").c_str(), path("z.swf").c_str()), 0);
    run_result result = run({"-i", "x.swf"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "x.swf: has 2 other links, skipped\n");
    result = run({"-i", "-d", "-v", "x.swf", "y.swf"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(before_summary(result.err), "");
    EXPECT_EQ(result.out, "x.swf: already uncompressed, skipped\ny.swf: already uncompressed, skipped\n");
    EXPECT_TRUE(same_bytes(read_file(path("x.swf")), movie));
}

// With -f every name given is converted: each link ends as a file of its
// own, the links are broken (as with gzip -f), and "a" and "./a" are still
// converted once. With threads too, each link waits for the one before.
TEST_F(LinksTest, ForcedRunConvertsEveryLinkedName)
{
    for (const char* threads : {"1", "3"}) {
        SCOPED_TRACE(threads);
        std::string movie = fws(text_like(5000));
        write_file(path("m1.swf"), movie);
        ASSERT_EQ(link(path("m1.swf").c_str(), path("m2.swf").c_str()), 0);
        ASSERT_EQ(link(path("m1.swf").c_str(), path("m3.swf").c_str()), 0);
        write_file(path("keep"), "");
        ASSERT_EQ(link(path("m1.swf").c_str(), path("m4.swf").c_str()), 0);
        run_result result =
            run({"-i", "-f", "-T", threads, "m1.swf", "m2.swf", "./m1.swf", "m3.swf"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "./m1.swf: same file as m1.swf, skipped\n");
        for (const char* name : {"m1.swf", "m2.swf", "m3.swf"}) {
            EXPECT_TRUE(same_bytes(read_file(path(name)), expected_compressed(movie, 9))) << name;
            EXPECT_EQ(status_of(path(name)).st_nlink, 1u) << name;
        }
        // The name not given keeps the old content.
        EXPECT_TRUE(same_bytes(read_file(path("m4.swf")), movie));
        EXPECT_TRUE(leftovers().empty());
        for (const char* name : {"m1.swf", "m2.swf", "m3.swf", "m4.swf"})
            unlink(path(name).c_str());
    }
}

// -f does not make a file that may not be written writable: it only lets
// a file part from its other links.
TEST_F(LinksTest, ForcedRunStillRefusesWhatMayNotBeWritten)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user";
    std::string movie = fws(text_like(5000));
    write_file(path("m.swf"), movie);
    chmod(path("m.swf").c_str(), 0444);
    ASSERT_EQ(chown(path("m.swf").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(scratch_.c_str(), 65534, 65534), 0);
    run_options options;
    options.unprivileged = true;
    run_result result = run({"-i", "-f", "m.swf"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "m.swf: File checking: Permission denied : m.swf\n1 of 1 files failed\n");
    EXPECT_TRUE(same_bytes(read_file(path("m.swf")), movie));
}

// A warning and a failure in one run: the failure's status wins.
TEST_F(LinksTest, FailureOutranksAWarning)
{
    std::string movie = fws(text_like(5000));
    write_file(path("x.swf"), movie);
    ASSERT_EQ(link(path("x.swf").c_str(), path("y.swf").c_str()), 0);
    write_file(path("text.swf"), "not a movie at all");
    run_result result = run({"-i", "x.swf", "text.swf"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "x.swf: has 1 other link, skipped\ntext.swf: Not a flash file.\n"
                          "1 of 2 files failed\n");
}

struct ShortCase {
    const char* label;
    std::string bytes;
    friend void PrintTo(const ShortCase& item, std::ostream* os) { *os << item.label; }
};

class ShortHeaderTest : public ToolTest, public ::testing::WithParamInterface<ShortCase> {};

// A file shorter than its header (8 bytes; 17 for ZWS) is a header error in
// every mode: never "already compressed", never skipped.
TEST_P(ShortHeaderTest, IsAHeaderErrorInEveryMode)
{
    const std::string& bytes = GetParam().bytes;
    const std::vector<std::vector<std::string>> forms = {
        {"-i", "-c", "s.swf"}, {"-i", "-c", "-z", "s.swf"}, {"-i", "-d", "s.swf"},
        {"-i", "s.swf"},       {"-i", "-r", "s.swf"},       {"s.swf"},
        {"-d", "s.swf", "out.swf"}, {"-r", "s.swf"}};
    for (const auto& args : forms) {
        SCOPED_TRACE(args.size() > 1 ? args[0] + " " + args[1] : args[0]);
        write_file(path("s.swf"), bytes);
        run_result result = run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        if (args[0] == "-i")
            EXPECT_EQ(result.err, "s.swf: Header error\n1 of 1 files failed\n");
        else
            EXPECT_EQ(result.err, "Header error\n");
        EXPECT_EQ(read_file(path("s.swf")), bytes);
        EXPECT_FALSE(file_exists(path("out.swf")));
        EXPECT_TRUE(leftovers().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Short, ShortHeaderTest,
    ::testing::Values(ShortCase{"CompressedSignatureAndVersion", std::string("CWS\x06", 4)},
                      ShortCase{"SevenBytes", std::string("CWS\x06\x10\x00\x00", 7)},
                      ShortCase{"LzmaEightBytes", std::string("ZWS\x0a\x10\x00\x00\x00", 8)},
                      ShortCase{"LzmaSixteenBytes",
                                std::string("ZWS\x0a\x10\x00\x00\x00\x01\x02\x03\x04\x5d\x00\x00\x10", 16)},
                      ShortCase{"PlainFiveBytes", std::string("FWS\x0a\x10", 5)}),
    [](const auto& info) { return info.param.label; });

using ListNameTest = ToolTest;

// A name of PATH_MAX bytes or more in a list is refused without being kept
// or shown, and the run goes on at the next NUL: a list of one endless name
// (here 256 MiB without a NUL) neither fills memory nor floods the terminal.
TEST_F(ListNameTest, EndlessNameIsRefusedInBoundedMemory)
{
    write_file(path("m.swf"), read_file(fixture_path("movie-uncompressed.swf")));
    std::string script = "{ head -c 268435456 /dev/zero | tr '\\0' a; printf '\\0m.swf\\0'; "
                         "head -c 4096 /dev/zero | tr '\\0' b; printf '\\0'; "
                         "head -c 4095 /dev/zero | tr '\\0' c; printf '\\0'; } | \"" +
                         swfflip_binary() + "\" -t --files0-from=- 2>err >out";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(scratch_.c_str()) != 0)
            _exit(126);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string long_name(4095, 'c');
    EXPECT_EQ(read_file(path("err")), "-:1: file name too long\n-:3: file name too long\n" +
                                          long_name + ": error: cannot open: File name too long\n");
    EXPECT_EQ(read_file(path("out")), "");
    // The shell's children: the run and the tools feeding it, each far
    // below the 256 MiB a kept name would take.
    struct rusage children = {};
    getrusage(RUSAGE_CHILDREN, &children);
    EXPECT_LT(children.ru_maxrss, 128 * 1024) << "peak KiB";
}

} // namespace
