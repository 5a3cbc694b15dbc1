// Many files into an output folder (-o DIR): where each name's output
// goes, the folders made on the way and what stands in it, the originals
// left as they were, the outputs' owner, mode and times, outputs already
// there, movies already in the wanted form copied, linked inputs,
// --salvage, whole folders, the option mistakes, and many files at once.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

// The neighbour who shares /tmp with the runner: uid and gid 65534 (nobody).
constexpr uid_t NEIGHBOUR = 65534;

// Sets a file's access and modification times to fixed ones long past, so
// that any reading that may move the access time does.
void set_old_times(const std::string& path, time_t access, time_t modified)
{
    struct timespec times[2] = {{access, 123}, {modified, 456}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Runs step as the neighbour, in a child; true when it returned true.
bool as_neighbour(const std::function<bool()>& step)
{
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(NEIGHBOUR) != 0 || setuid(NEIGHBOUR) != 0)
            _exit(2);
        _exit(step() ? 0 : 1);
    }
    int raw = 0;
    waitpid(child, &raw, 0);
    return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

class MirrorTest : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        flat = read_file(fixture_path("movie-uncompressed.swf"));
        packed = read_file(fixture_path("movie-compressed.swf"));
        lzma = read_file(fixture_path("movie-lzma.swf"));
        text = read_file(fixture_path("not-swf-text.swf"));
        compressed = expected_compressed(flat, 9);
    }

    // Writes bytes at name below the scratch folder, making its folders.
    void put(const std::string& name, const std::string& bytes)
    {
        for (size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1))
            mkdir(path(name.substr(0, slash)).c_str(), 0755);
        write_file(path(name), bytes);
    }

    // What a two-name run with args writes of input, and says on standard
    // output: the oracle for the bytes and lines of a mirrored one.
    std::string two_name(const std::vector<std::string>& args, const std::string& input,
                         std::string* said = nullptr)
    {
        std::vector<std::string> line = args;
        line.push_back(input);
        line.push_back(path("oracle.swf"));
        line.insert(line.begin(), "-f");
        run_result result = run(line);
        EXPECT_EQ(result.status, 0) << result.err;
        if (said != nullptr)
            *said = result.out;
        std::string bytes = read_file(path("oracle.swf"));
        unlink(path("oracle.swf").c_str());
        return bytes;
    }

    std::string flat, packed, lzma, text, compressed;
};

// Each name goes to DIR/NAME: a relative one as it is, with "." and empty
// parts left out, an absolute one without its leading slash; a name with a
// ".." part is refused and counted failed; nothing is said on standard
// output without -v. The long option and a list of names do the same, and
// -q keeps -v's lines off standard output, not its summary.
TEST_F(MirrorTest, NamesGoBelowTheFolderAsGiven)
{
    put("src/a.swf", flat);
    put("src/sub/b.swf", flat);
    put("abs/c.swf", packed);
    std::string above = "../" + scratch_.substr(scratch_.rfind('/') + 1) + "/src/a.swf";
    run_result result =
        run({"-c", "-o", "out", "src/a.swf", "./src//sub/./b.swf", path("abs/c.swf"), above});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, above + ": name has a .. part, not written\n"
                                  "1 of 4 files failed\n");
    EXPECT_TRUE(same_bytes(read_file(path("out/src/a.swf")), compressed));
    EXPECT_TRUE(same_bytes(read_file(path("out/src/sub/b.swf")), compressed));
    EXPECT_TRUE(same_bytes(read_file(path("out") + path("abs/c.swf")), packed));
    // Nothing else in the output folder: out/src, and out/<first part of the scratch folder>.
    std::vector<std::string> top = list_folder(path("out"));
    std::sort(top.begin(), top.end());
    std::string first_part = scratch_.substr(1, scratch_.find('/', 1) - 1);
    std::vector<std::string> want = {first_part, "src"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(top, want);
    EXPECT_EQ(list_folder(path("out/src")).size(), 2u);
    EXPECT_TRUE(same_bytes(read_file(path("src/a.swf")), flat));

    write_file(path("list"), nul_ended({"src/a.swf", "src/sub/b.swf"}));
    result = run({"-d", "-q", "-v", "--output-dir=listed", "--files0-from=list"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "swfflip: 2 files: 0 converted, 2 copied, 0 skipped, 0 failed; " +
                              std::to_string(2 * flat.size()) + " bytes read, " +
                              std::to_string(2 * flat.size()) + " bytes written\n");
    EXPECT_TRUE(same_bytes(read_file(path("listed/src/a.swf")), flat));
    EXPECT_TRUE(same_bytes(read_file(path("listed/src/sub/b.swf")), flat));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(nothing_of_ours_in(path("out/src")));
    EXPECT_TRUE(nothing_of_ours_in(path("listed/src")));
}

// A missing DIR is made with the folders above it, as mkdir -p makes them;
// one that is no folder is said once and nothing is done; a temporary
// folder that cannot serve is said before DIR is made.
TEST_F(MirrorTest, OutputFolderIsMadeOrRefused)
{
    put("src/a.swf", flat);
    run_options umask_027;
    umask_027.file_mode_mask = 027;
    run_result result = run({"-c", "-o", "made/deep/er", "src/a.swf"}, umask_027);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    for (const char* folder : {"made", "made/deep", "made/deep/er"})
        EXPECT_EQ(status_of(path(folder)).st_mode & 07777, 0750u) << folder;
    EXPECT_TRUE(same_bytes(read_file(path("made/deep/er/src/a.swf")), compressed));

    put("plain.swf", packed);
    struct {
        std::string dir;
        run_options options;
        std::string said;
    } cases[] = {
        {"plain.swf", {}, "swfflip: plain.swf: Not a directory\n"},
        {"plain.swf/x", {}, "swfflip: plain.swf/x: Not a directory\n"},
        {"fresh", {}, "Can't create temp file: No such file or directory\n"},
    };
    cases[2].options.tmpdir = path("missing");
    for (const auto& each : cases) {
        result = run({"-c", "-v", "-o", each.dir, "src/a.swf", "plain.swf"}, each.options);
        EXPECT_EQ(result.status, 1) << each.dir;
        EXPECT_EQ(result.out, "") << each.dir;
        EXPECT_EQ(result.err, each.said) << each.dir;
    }
    EXPECT_TRUE(same_bytes(read_file(path("plain.swf")), packed));
    EXPECT_FALSE(file_exists(path("fresh")));
    EXPECT_FALSE(file_exists(path("missing")));
    EXPECT_TRUE(leftovers().empty());
}

// An output that is the input's own file, by its own name (-o . with a
// relative name) or another link of it, is refused, -f or not, and the
// input is left as it was.
TEST_F(MirrorTest, OutputThatIsTheInputIsRefused)
{
    put("src/a.swf", flat);
    put("out/src/keep.swf", flat);
    ASSERT_EQ(link(path("out/src/keep.swf").c_str(), path("src/keep.swf").c_str()), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-c", "-o", ".", "src/a.swf"},
          std::vector<std::string>{"-c", "-f", "-o", ".", "src/a.swf"},
          std::vector<std::string>{"-c", "-f", "-o", "./", "./src/a.swf"}}) {
        run_result result = run(args);
        EXPECT_EQ(result.status, 1) << args[1];
        EXPECT_EQ(result.out, "") << args[1];
        EXPECT_EQ(result.err, args.back() + ": output is the input\n1 of 1 files failed\n")
            << args[1];
    }
    for (const char* overwrite : {"-q", "-f"}) {
        run_result result = run({"-c", overwrite, "-o", "out", "src/keep.swf"});
        EXPECT_EQ(result.status, 1) << overwrite;
        EXPECT_EQ(result.out, "") << overwrite;
        EXPECT_EQ(result.err, "src/keep.swf: output is the input\n1 of 1 files failed\n")
            << overwrite;
    }
    EXPECT_TRUE(same_bytes(read_file(path("src/a.swf")), flat));
    EXPECT_TRUE(same_bytes(read_file(path("src/keep.swf")), flat));
    EXPECT_EQ(status_of(path("src/keep.swf")).st_nlink, 2u);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(nothing_of_ours_in(path("src")));
}

// One movie, one run: what each direction writes of each form, against a
// two-name run of the same conversion, and the movies already in the
// wanted form copied byte for byte.
struct form_case {
    const char* label;
    std::vector<std::string> args; // before -v -o out in.swf
    const char* fixture;
    std::vector<std::string> oracle; // a two-name run's options; empty: a copy
    std::string copy_said;           // a copy's lines on standard output
    movie_family family = movie_family::flash; // the fixture as written by this family
};

void PrintTo(const form_case& each, std::ostream* os)
{
    *os << each.label;
}

class MirrorFormTest : public MirrorTest, public ::testing::WithParamInterface<form_case> {};

TEST_P(MirrorFormTest, WritesWhatATwoNameRunWrites)
{
    const form_case& each = GetParam();
    std::string input = in_family(each.family, read_file(fixture_path(each.fixture)));
    put("in.swf", input);
    std::string expected = input;
    std::string expected_out = each.copy_said;
    if (!each.oracle.empty()) {
        std::string said;
        expected = two_name(each.oracle, "in.swf", &said);
        expected_out = named("in.swf", said);
    }
    std::vector<std::string> args = each.args;
    for (const char* word : {"-v", "-o", "out", "in.swf"})
        args.push_back(word);
    run_result result = run(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expected_out);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(read_file(path("out/in.swf")), expected));
    EXPECT_TRUE(same_bytes(read_file(path("in.swf")), input));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(nothing_of_ours_in(path("out")));
}

const char* const COMPRESSED_COPIED = "in.swf: already compressed, copied\n";
const char* const UNCOMPRESSED_COPIED = "in.swf: already uncompressed, copied\n";

INSTANTIATE_TEST_SUITE_P(
    Forms, MirrorFormTest,
    ::testing::Values(
        form_case{"CompressFlat", {"-c"}, "movie-uncompressed.swf", {"-c"}, ""},
        form_case{"CompressPacked", {"-c"}, "movie-compressed.swf", {}, COMPRESSED_COPIED},
        form_case{"CompressLzma", {"-c"}, "movie-lzma.swf", {}, COMPRESSED_COPIED},
        form_case{"CompressLevel", {"-c", "-3"}, "movie-uncompressed.swf", {"-3"}, ""},
        form_case{"CompressBetter", {"-c", "-b"}, "movie-uncompressed.swf", {"-c", "-b"}, ""},
        form_case{"LzmaFlat", {"-c", "-z"}, "movie-uncompressed.swf", {"-z"}, ""},
        form_case{"LzmaPacked", {"-c", "-z"}, "movie-compressed.swf", {"-r", "-z"}, ""},
        form_case{"LzmaLzma", {"-c", "-z"}, "movie-lzma.swf", {}, COMPRESSED_COPIED},
        form_case{"DecompressFlat", {"-d"}, "movie-uncompressed.swf", {}, UNCOMPRESSED_COPIED},
        form_case{"ZeroFlat", {"-0"}, "movie-uncompressed.swf", {}, UNCOMPRESSED_COPIED},
        form_case{"DecompressPacked", {"-d"}, "movie-compressed.swf", {"-d"}, ""},
        form_case{"DecompressLzma", {"-d"}, "movie-lzma.swf", {"-d"}, ""},
        form_case{"FlipFlat", {}, "movie-uncompressed.swf", {"-c"}, ""},
        form_case{"FlipPacked", {}, "movie-compressed.swf", {"-d"}, ""},
        form_case{"FlipLzma", {}, "movie-lzma.swf", {"-d"}, ""},
        form_case{"FlipLzmaOption", {"-z"}, "movie-uncompressed.swf", {"-z"}, ""},
        form_case{"RecompressPacked", {"-r", "-4"}, "movie-compressed.swf", {"-r", "-4"}, ""},
        form_case{"RecompressDecompressPacked", {"-r", "-d"}, "movie-compressed.swf", {"-d"}, ""},
        form_case{"RecompressDecompressFlat",
                  {"-r", "-d"},
                  "movie-uncompressed.swf",
                  {},
                  "in.swf: Not a compressed flash file\nin.swf: copy in.swf to out/in.swf\n"},
        form_case{"CompressGfx", {"-c"}, "movie-uncompressed.swf", {"-c"}, "",
                  movie_family::scaleform},
        form_case{"CompressCfx", {"-c"}, "movie-compressed.swf", {}, COMPRESSED_COPIED,
                  movie_family::scaleform},
        form_case{"DecompressGfx", {"-d"}, "movie-uncompressed.swf", {}, UNCOMPRESSED_COPIED,
                  movie_family::scaleform},
        form_case{"FlipCfx", {}, "movie-compressed.swf", {"-d"}, "", movie_family::scaleform}),
    [](const ::testing::TestParamInfo<form_case>& info) { return info.param.label; });

// The originals keep their bytes, owner, mode and times (the access time
// too: they are read with O_NOATIME), whether converted or copied. The
// outputs are new files of the runner's, with the mode of a new output
// (0644 less the umask) and no more open to group and others than the
// input, and the input's access and modification times.
TEST_F(MirrorTest, OriginalsAreLeftAndOutputsTakeTheirTimes)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the inputs another owner";
    struct {
        const char* name;
        const std::string* bytes;
        mode_t mode;
        mode_t under_022; // the output's mode with umask 022
        mode_t under_077;
        const std::string* written; // what -c writes
    } files[] = {
        {"src/p600.swf", &flat, 0600, 0600, 0600, &compressed},
        {"src/p604.swf", &flat, 0604, 0604, 0600, &compressed},
        {"src/p640.swf", &packed, 0640, 0640, 0600, &packed},
        {"src/p666.swf", &lzma, 0666, 0644, 0600, &lzma},
        {"src/p755.swf", &flat, 0755, 0644, 0600, &compressed},
    };
    for (mode_t mask : {mode_t(022), mode_t(077)}) {
        std::vector<std::string> args = {"-c", "-o", mask == 022 ? "out022" : "out077"};
        std::vector<struct stat> before;
        for (const auto& file : files) {
            put(file.name, *file.bytes);
            ASSERT_EQ(chmod(path(file.name).c_str(), file.mode), 0);
            ASSERT_EQ(chown(path(file.name).c_str(), NEIGHBOUR, NEIGHBOUR), 0);
            set_old_times(path(file.name), 1000000000, 1020000000);
            before.push_back(status_of(path(file.name)));
            args.push_back(file.name);
        }
        run_options options;
        options.file_mode_mask = static_cast<int>(mask);
        run_result result = run(args, options);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        for (size_t i = 0; i < std::size(files); ++i) {
            const auto& file = files[i];
            // Looked at before anything reads them again.
            struct stat now = status_of(path(file.name));
            struct stat out = status_of(path(args[2] + "/" + file.name));
            EXPECT_TRUE(same_time(now.st_atim, before[i].st_atim)) << file.name;
            EXPECT_TRUE(same_time(now.st_mtim, before[i].st_mtim)) << file.name;
            EXPECT_TRUE(same_time(now.st_ctim, before[i].st_ctim)) << file.name;
            EXPECT_EQ(now.st_uid, NEIGHBOUR) << file.name;
            EXPECT_EQ(now.st_gid, NEIGHBOUR) << file.name;
            EXPECT_EQ(now.st_mode & 07777, file.mode) << file.name;
            EXPECT_EQ(now.st_ino, before[i].st_ino) << file.name;
            EXPECT_TRUE(S_ISREG(out.st_mode)) << file.name;
            EXPECT_EQ(out.st_uid, 0u) << file.name;
            EXPECT_EQ(out.st_gid, 0u) << file.name;
            EXPECT_EQ(out.st_nlink, 1u) << file.name;
            EXPECT_EQ(out.st_mode & 07777, mask == 022 ? file.under_022 : file.under_077)
                << file.name;
            EXPECT_TRUE(same_time(out.st_atim, before[i].st_atim)) << file.name;
            EXPECT_TRUE(same_time(out.st_mtim, before[i].st_mtim)) << file.name;
            EXPECT_TRUE(same_bytes(read_file(path(file.name)), *file.bytes)) << file.name;
            EXPECT_TRUE(same_bytes(read_file(path(args[2] + "/" + file.name)), *file.written))
                << file.name;
        }
    }
    EXPECT_TRUE(leftovers().empty());
}

// A runner who is not root owns what it writes, from files that are root's
// or its own.
TEST_F(MirrorTest, OutputsAreTheRunnersOwn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run as the neighbour";
    std::string shared = make_scratch_folder("/tmp");
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    write_file(shared + "/a.swf", flat);
    write_file(shared + "/b.swf", packed);
    write_file(shared + "/own.swf", flat);
    // Readable by the neighbour whatever the test's umask.
    for (const char* name : {"/a.swf", "/b.swf", "/own.swf"})
        ASSERT_EQ(chmod((shared + name).c_str(), 0644), 0) << name;
    ASSERT_EQ(chown((shared + "/own.swf").c_str(), NEIGHBOUR, NEIGHBOUR), 0);
    set_old_times(shared + "/own.swf", 1000000000, 1020000000);
    struct stat own = status_of(shared + "/own.swf");
    run_options nobody;
    nobody.unprivileged = true;
    nobody.cwd = shared;
    run_result result = run({"-d", "-o", "out", "a.swf", "b.swf", "own.swf"}, nobody);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    // The owner may read without moving the access time, and does.
    EXPECT_TRUE(same_time(status_of(shared + "/own.swf").st_atim, own.st_atim));
    EXPECT_TRUE(same_time(status_of(shared + "/out/own.swf").st_atim, own.st_atim));
    for (const char* name : {"out", "out/a.swf", "out/b.swf", "out/own.swf"}) {
        EXPECT_EQ(status_of(shared + "/" + name).st_uid, NEIGHBOUR) << name;
        EXPECT_EQ(status_of(shared + "/" + name).st_gid, NEIGHBOUR) << name;
    }
    EXPECT_TRUE(same_bytes(read_file(shared + "/out/a.swf"), flat));
    EXPECT_TRUE(same_bytes(read_file(shared + "/out/b.swf"), flat));
    EXPECT_EQ(status_of(shared + "/a.swf").st_uid, 0u);
    EXPECT_TRUE(same_bytes(read_file(shared + "/b.swf"), packed));
    remove_tree(shared);
    EXPECT_TRUE(leftovers().empty());
}

// New folders below DIR get their source folder's permission bits and
// always their owner's, less the umask.
TEST_F(MirrorTest, NewFoldersTakeTheirSourceModes)
{
    struct {
        const char* folder;
        mode_t mode;
        mode_t under_022;
        mode_t under_002;
    } folders[] = {
        {"src", 0700, 0700, 0700},
        {"src/open", 0755, 0755, 0755},
        {"src/shut", 0555, 0755, 0755},
        {"src/group", 0770, 0750, 0770},
        {"src/group/all", 0777, 0755, 0775},
    };
    std::vector<std::string> names;
    for (const auto& each : folders) {
        ASSERT_EQ(mkdir(path(each.folder).c_str(), 0700), 0);
        put(std::string(each.folder) + "/m.swf", flat);
        names.push_back(std::string(each.folder) + "/m.swf");
    }
    for (const auto& each : folders)
        ASSERT_EQ(chmod(path(each.folder).c_str(), each.mode), 0);
    for (int mask : {022, 002}) {
        std::string out = mask == 022 ? "out022" : "out002";
        std::vector<std::string> args = {"-c", "-o", out};
        args.insert(args.end(), names.begin(), names.end());
        run_options options;
        options.file_mode_mask = mask;
        run_result result = run(args, options);
        EXPECT_EQ(result.status, 0) << mask;
        EXPECT_EQ(result.err, "") << mask;
        for (const auto& each : folders) {
            std::string made = path(out + "/" + each.folder);
            EXPECT_EQ(status_of(made).st_mode & 07777, mask == 022 ? each.under_022 : each.under_002)
                << made;
            EXPECT_TRUE(same_bytes(read_file(made + "/m.swf"), compressed)) << made;
        }
    }
    EXPECT_TRUE(leftovers().empty());
}

// What the neighbour put in a shared DIR before the run, where the run
// would make a folder: a link (to a folder the run must not write in), a
// folder of theirs, a plain file. Each fails the files whose outputs lie
// beyond it, and nothing is written through it; the other files are done.
struct planted_case {
    const char* label;
    const char* at;   // below DIR
    const char* kind; // "link", "folder" or "file"
    const char* why;
};

void PrintTo(const planted_case& each, std::ostream* os)
{
    *os << each.label;
}

class PlantedTest : public MirrorTest, public ::testing::WithParamInterface<planted_case> {};

TEST_P(PlantedTest, NothingIsWrittenBeyondIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant as the neighbour";
    const planted_case& each = GetParam();
    put("src/a.swf", flat);
    put("src/sub/b.swf", flat);
    put("src/sub/c/d.swf", flat);
    // A shared folder, as /tmp is, with a folder of root's in it that
    // anyone may add to.
    ASSERT_EQ(mkdir(path("shared").c_str(), 01777), 0);
    ASSERT_EQ(chmod(path("shared").c_str(), 01777), 0);
    ASSERT_EQ(mkdir(path("shared/src").c_str(), 01777), 0);
    ASSERT_EQ(chmod(path("shared/src").c_str(), 01777), 0);
    ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0777), 0);
    ASSERT_EQ(chmod(path("elsewhere").c_str(), 0777), 0);
    std::string at = path(std::string("shared/") + each.at);
    std::string target = path("elsewhere");
    std::string kind = each.kind;
    ASSERT_TRUE(as_neighbour([&] {
        if (kind == "link")
            return symlink(target.c_str(), at.c_str()) == 0;
        if (kind == "folder")
            return mkdir(at.c_str(), 0777) == 0 && chmod(at.c_str(), 0777) == 0;
        return open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666) >= 0;
    }));
    struct stat planted = status_of(at);
    ASSERT_EQ(planted.st_uid, NEIGHBOUR);
    run_result result =
        run({"-c", "-o", "shared", "src/a.swf", "src/sub/b.swf", "src/sub/c/d.swf"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    std::string line = std::string(": Can't make folder: ") + each.why + " : shared/" + each.at + "\n";
    EXPECT_EQ(result.err, "src/sub/b.swf" + line + "src/sub/c/d.swf" + line + "2 of 3 files failed\n");
    EXPECT_TRUE(same_bytes(read_file(path("shared/src/a.swf")), compressed));
    EXPECT_EQ(list_folder(target).size(), 0u);
    struct stat after = status_of(at);
    EXPECT_EQ(after.st_ino, planted.st_ino);
    EXPECT_EQ(after.st_uid, NEIGHBOUR);
    if (kind == "folder") {
        EXPECT_EQ(list_folder(at).size(), 0u);
    }
    if (kind == "file") {
        EXPECT_EQ(after.st_size, 0);
    }
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Mirror, PlantedTest,
    ::testing::Values(planted_case{"LinkToAFolder", "src/sub", "link", "Not a directory"},
                      planted_case{"TheirFolder", "src/sub", "folder", "Operation not permitted"},
                      planted_case{"PlainFile", "src/sub", "file", "Not a directory"}),
    [](const ::testing::TestParamInfo<planted_case>& info) { return info.param.label; });

// The neighbour's link at DIR's first level, where root would make the
// first folder: the file fails, and nothing lands where the link leads.
TEST_F(MirrorTest, LinkPlantedAtTheTopIsNotFollowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant as the neighbour";
    put("src/a.swf", flat);
    ASSERT_EQ(mkdir(path("shared").c_str(), 01777), 0);
    ASSERT_EQ(chmod(path("shared").c_str(), 01777), 0);
    ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0777), 0);
    ASSERT_EQ(chmod(path("elsewhere").c_str(), 0777), 0);
    std::string at = path("shared/src");
    std::string target = path("elsewhere");
    ASSERT_TRUE(as_neighbour([&] { return symlink(target.c_str(), at.c_str()) == 0; }));
    for (const char* overwrite : {"-q", "-f"}) {
        run_result result = run({"-c", overwrite, "-o", "shared", "src/a.swf"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "src/a.swf: Can't make folder: Not a directory : shared/src\n"
                              "1 of 1 files failed\n");
        EXPECT_EQ(list_folder(target).size(), 0u);
    }
    EXPECT_TRUE(leftovers().empty());
}

// A folder the run has just made below DIR, swapped for a link before the
// run enters it, is not entered: the file fails, and nothing lands where
// the link leads.
TEST_F(MirrorTest, FolderSwappedForALinkIsNotEntered)
{
    put("src/a.swf", flat);
    put("other/b.swf", flat);
    ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    run_options options;
    // DIR is there already, so the first sync of the run is the one of DIR,
    // just after src is made in it.
    options.env["SWAP_SHIM_CALL"] = "fsync";
    options.env["SWAP_SHIM_FOLDER"] = path("out/src");
    options.env["SWAP_SHIM_TARGET"] = path("elsewhere");
    run_result result = run({"-c", "-o", "out", "src/a.swf", "other/b.swf"}, with_swap_shim(options));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "src/a.swf: Can't make folder: Not a directory : out/src\n"
                          "1 of 2 files failed\n");
    EXPECT_TRUE(S_ISLNK(status_of(path("out/src")).st_mode)) << "the swap did not happen";
    EXPECT_EQ(list_folder(path("elsewhere")).size(), 0u);
    EXPECT_EQ(list_folder(path("out/src.taken")).size(), 0u);
    EXPECT_TRUE(same_bytes(read_file(path("out/other/b.swf")), compressed));
    EXPECT_TRUE(leftovers().empty());
}

// An output already there is left as it is without -f, said and counted
// skipped, and the run ends with status 2; -f replaces it, a link at its
// name too (not what the link leads to), with a new file of the runner's.
TEST_F(MirrorTest, ExistingOutputsAreLeftUnlessForced)
{
    put("src/a.swf", flat);
    put("src/b.swf", flat);
    put("src/c.swf", packed);
    put("out/src/a.swf", "an older output\n");
    put("victim", "what a link leads to\n");
    ASSERT_EQ(symlink(path("victim").c_str(), path("out/src/c.swf").c_str()), 0);
    ASSERT_EQ(chmod(path("out/src/a.swf").c_str(), 0600), 0);
    set_old_times(path("out/src/a.swf"), 1100000000, 1100000000);
    ASSERT_EQ(chmod(path("src/a.swf").c_str(), 0644), 0);
    set_old_times(path("src/a.swf"), 1000000000, 1020000000);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path("out/src/a.swf").c_str(), NEIGHBOUR, NEIGHBOUR), 0);
    }
    struct stat older = status_of(path("out/src/a.swf"));

    run_result result = run({"-c", "-v", "-o", "out", "src/a.swf", "src/b.swf", "src/c.swf"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, named("src/b.swf", compress_report(flat, compressed)));
    EXPECT_EQ(result.err, "src/a.swf: File is exist: out/src/a.swf\n"
                          "src/c.swf: File is exist: out/src/c.swf\n"
                          "swfflip: 3 files: 1 converted, 0 copied, 2 skipped, 0 failed; " +
                              std::to_string(flat.size()) + " bytes read, " +
                              std::to_string(compressed.size()) + " bytes written\n");
    struct stat left = status_of(path("out/src/a.swf"));
    EXPECT_EQ(left.st_ino, older.st_ino);
    EXPECT_TRUE(same_time(left.st_mtim, older.st_mtim));
    EXPECT_EQ(left.st_uid, older.st_uid);
    EXPECT_EQ(read_file(path("out/src/a.swf")), "an older output\n");
    EXPECT_TRUE(S_ISLNK(status_of(path("out/src/c.swf")).st_mode));
    EXPECT_TRUE(same_bytes(read_file(path("out/src/b.swf")), compressed));

    run_options umask_022;
    umask_022.file_mode_mask = 022;
    result = run({"-c", "-f", "-o", "out", "src/a.swf", "src/b.swf", "src/c.swf"}, umask_022);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    struct stat input = status_of(path("src/a.swf"));
    struct stat replaced = status_of(path("out/src/a.swf"));
    EXPECT_EQ(replaced.st_uid, geteuid());
    EXPECT_EQ(replaced.st_gid, getegid());
    EXPECT_EQ(replaced.st_mode & 07777, 0644u);
    EXPECT_TRUE(same_time(replaced.st_atim, input.st_atim));
    EXPECT_TRUE(same_time(replaced.st_mtim, input.st_mtim));
    EXPECT_TRUE(same_bytes(read_file(path("out/src/a.swf")), compressed));
    EXPECT_TRUE(S_ISREG(status_of(path("out/src/c.swf")).st_mode));
    EXPECT_TRUE(same_bytes(read_file(path("out/src/c.swf")), packed));
    EXPECT_EQ(read_file(path("victim")), "what a link leads to\n");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(nothing_of_ours_in(path("out/src")));
}

// A run stopped half-way is finished by running it again: what is there
// already is said and skipped, the rest converted, every output whole.
TEST_F(MirrorTest, StoppedRunIsFinishedByARerun)
{
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) {
        std::string name = "tree/" + std::string(i % 2 ? "odd/" : "even/") + "m" +
                           std::to_string(i) + ".swf";
        put(name, i % 3 == 2 ? packed : flat);
        names.push_back(name);
    }
    std::vector<std::string> first = {"-c", "-o", "out"};
    first.insert(first.end(), names.begin(), names.begin() + 5);
    run_result result = run(first);
    ASSERT_EQ(result.status, 0) << result.err;

    std::vector<std::string> again = {"-c", "-v", "-o", "out"};
    again.insert(again.end(), names.begin(), names.end());
    result = run(again);
    EXPECT_EQ(result.status, 2);
    std::string out, err;
    uint64_t read = 0, written = 0;
    unsigned converted = 0, copied = 0;
    for (int i = 0; i < 10; ++i) {
        const std::string& name = names[i];
        if (i < 5) {
            err += name + ": File is exist: out/" + name + "\n";
        } else if (i % 3 == 2) {
            out += name + ": already compressed, copied\n";
            ++copied;
            read += packed.size();
            written += packed.size();
        } else {
            out += named(name, compress_report(flat, compressed));
            ++converted;
            read += flat.size();
            written += compressed.size();
        }
    }
    err += "swfflip: 10 files: " + std::to_string(converted) + " converted, " +
           std::to_string(copied) + " copied, 5 skipped, 0 failed; " + std::to_string(read) +
           " bytes read, " + std::to_string(written) + " bytes written\n";
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, err);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(same_bytes(read_file(path("out/" + names[i])),
                               i % 3 == 2 ? packed : compressed))
            << names[i];
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(nothing_of_ours_in(path("out/tree/odd")));
    EXPECT_TRUE(nothing_of_ours_in(path("out/tree/even")));
}

// A name given twice has one output: the second finds it there, and is
// skipped with a warning, or with -f replaces it.
TEST_F(MirrorTest, NameGivenTwiceHasOneOutput)
{
    put("a.swf", flat);
    run_result result = run({"-c", "-o", "out", "a.swf", "a.swf"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "a.swf: File is exist: out/a.swf\n");
    EXPECT_TRUE(same_bytes(read_file(path("out/a.swf")), compressed));
    result = run({"-c", "-f", "-o", "forced", "a.swf", "./a.swf"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(read_file(path("forced/a.swf")), compressed));
    // On two workers the names wait their turn all the same.
    result = run({"-c", "-T", "2", "-o", "two", "a.swf", "./a.swf", ".//a.swf"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "./a.swf: File is exist: two/a.swf\n.//a.swf: File is exist: two/a.swf\n");
    EXPECT_TRUE(same_bytes(read_file(path("two/a.swf")), compressed));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(nothing_of_ours_in(path("out")));
    EXPECT_TRUE(nothing_of_ours_in(path("forced")));
    EXPECT_TRUE(nothing_of_ours_in(path("two")));
}

// Each name has its own output: two links of one file both get one, named
// or met in a walk.
TEST_F(MirrorTest, LinkedInputsEachGetTheirOutput)
{
    put("src/a.swf", flat);
    ASSERT_EQ(mkdir(path("src/in").c_str(), 0755), 0);
    ASSERT_EQ(link(path("src/a.swf").c_str(), path("src/h.swf").c_str()), 0);
    ASSERT_EQ(link(path("src/a.swf").c_str(), path("src/in/deeper.swf").c_str()), 0);
    run_result result = run({"-c", "-o", "named", "src/a.swf", "src/h.swf"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    result = run({"-c", "-o", "walked", "-R", "src"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    for (const char* name : {"named/src/a.swf", "named/src/h.swf", "walked/src/a.swf",
                             "walked/src/h.swf", "walked/src/in/deeper.swf"}) {
        EXPECT_TRUE(same_bytes(read_file(path(name)), compressed)) << name;
        EXPECT_EQ(status_of(path(name)).st_nlink, 1u) << name;
    }
    EXPECT_NE(status_of(path("named/src/a.swf")).st_ino, status_of(path("named/src/h.swf")).st_ino);
    EXPECT_EQ(status_of(path("src/a.swf")).st_nlink, 3u);
    EXPECT_TRUE(same_bytes(read_file(path("src/a.swf")), flat));
    EXPECT_TRUE(leftovers().empty());
}

// --salvage writes what decoded of a movie cut short, as a two-name run
// does, says it once with the name, and ends with status 2.
TEST_F(MirrorTest, SalvageWritesWhatDecoded)
{
    put("cut.swf", packed.substr(0, 3000));
    put("whole.swf", packed);
    run_result oracle = run({"--salvage", "-d", "cut.swf", "salvaged.swf"});
    ASSERT_EQ(oracle.status, 2);
    ASSERT_EQ(oracle.err.rfind("cut.swf: salvaged ", 0), 0u) << oracle.err;
    std::string salvaged = read_file(path("salvaged.swf"));

    run_result result = run({"--salvage", "-o", "out", "cut.swf"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, oracle.err);
    EXPECT_TRUE(same_bytes(read_file(path("out/cut.swf")), salvaged));

    result = run({"--salvage", "-d", "-v", "-o", "both", "cut.swf", "whole.swf"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, named("cut.swf", oracle.out) + named("whole.swf", decompress_report(packed)));
    EXPECT_EQ(result.err, oracle.err + "swfflip: 2 files: 2 converted, 0 copied, 0 skipped, 0 failed; " +
                              std::to_string(3000 + packed.size()) + " bytes read, " +
                              std::to_string(salvaged.size() + flat.size()) + " bytes written\n");
    EXPECT_TRUE(same_bytes(read_file(path("both/cut.swf")), salvaged));
    EXPECT_TRUE(same_bytes(read_file(path("both/whole.swf")), flat));
    EXPECT_TRUE(same_bytes(read_file(path("cut.swf")), packed.substr(0, 3000)));
    EXPECT_TRUE(leftovers().empty());
}

// With --salvage a broken movie already in the wanted form is salvaged as
// -r writes its salvage, not copied broken: -d of an FWS cut short writes
// what -r -d --salvage does, -c of a CWS cut short what -r --salvage does.
TEST_F(MirrorTest, SalvageOfAMovieInTheWantedForm)
{
    struct {
        const char* direction;
        std::string cut;
        const char* recompress; // the two-name run that writes its salvage
    } cases[] = {
        {"-d", flat.substr(0, 5000), "-d"},
        {"-c", packed.substr(0, 3000), "-9"},
    };
    for (const auto& each : cases) {
        put("cut.swf", each.cut);
        run_result oracle = run({"--salvage", "-r", each.recompress, "cut.swf", "salvaged.swf"});
        ASSERT_EQ(oracle.status, 2) << each.direction;
        ASSERT_EQ(oracle.err.rfind("cut.swf: salvaged ", 0), 0u) << oracle.err;
        std::string salvaged = read_file(path("salvaged.swf"));
        unlink(path("salvaged.swf").c_str());
        std::string out = std::string("out") + each.direction;
        run_result result = run({"--salvage", each.direction, "-o", out, "cut.swf"});
        EXPECT_EQ(result.status, 2) << each.direction;
        EXPECT_EQ(result.out, "") << each.direction;
        EXPECT_EQ(result.err, oracle.err) << each.direction;
        EXPECT_TRUE(same_bytes(read_file(path(out + "/cut.swf")), salvaged)) << each.direction;
    }
    EXPECT_TRUE(leftovers().empty());
}

// -R mirrors a tree: nested folders made, files that are no movies passed
// over and not copied, one named as a movie failed, and the output folder
// inside the walked tree never entered; from inside the tree, "." names
// land at DIR's top.
TEST_F(MirrorTest, WalkMirrorsTheTree)
{
    put("tree/A.swf", flat);
    put("tree/b/c/deep.swf", flat);
    put("tree/b/notes.txt", "Notes about the movies.\n");
    put("tree/b/packed.swf", packed);
    put("tree/bad.swf", text);
    put("tree/z.swf", lzma);
    run_result result = run({"-c", "-v", "-o", "tree/out", "-R", "tree"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, named("tree/A.swf", compress_report(flat, compressed)) +
                              named("tree/b/c/deep.swf", compress_report(flat, compressed)) +
                              "tree/b/packed.swf: already compressed, copied\n"
                              "tree/z.swf: already compressed, copied\n");
    uint64_t read = 2 * flat.size() + packed.size() + lzma.size();
    uint64_t written = 2 * compressed.size() + packed.size() + lzma.size();
    EXPECT_EQ(result.err, "tree/bad.swf: Not a flash file.\n"
                          "1 of 6 files failed\n"
                          "swfflip: 6 files: 2 converted, 2 copied, 0 skipped, 1 not movies, 1 failed; " +
                              std::to_string(read) + " bytes read, " + std::to_string(written) +
                              " bytes written\n");
    std::string out = "tree/out/tree/";
    EXPECT_TRUE(same_bytes(read_file(path(out + "A.swf")), compressed));
    EXPECT_TRUE(same_bytes(read_file(path(out + "b/c/deep.swf")), compressed));
    EXPECT_TRUE(same_bytes(read_file(path(out + "b/packed.swf")), packed));
    EXPECT_TRUE(same_bytes(read_file(path(out + "z.swf")), lzma));
    EXPECT_FALSE(file_exists(path(out + "b/notes.txt")));
    EXPECT_FALSE(file_exists(path(out + "bad.swf")));
    EXPECT_FALSE(file_exists(path(out + "out")));
    EXPECT_EQ(list_folder(path("tree/out")), std::vector<std::string>{"tree"});

    // Again, from inside the tree: the first output folder is walked too
    // (it is no output of this run), the new one is not.
    ASSERT_EQ(unlink(path("tree/bad.swf").c_str()), 0);
    run_options inside;
    inside.cwd = path("tree");
    result = run({"-d", "-o", "mirror", "-R", "."}, inside);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    for (const char* name : {"mirror/A.swf", "mirror/b/c/deep.swf", "mirror/b/packed.swf",
                             "mirror/z.swf", "mirror/out/tree/A.swf", "mirror/out/tree/z.swf"})
        EXPECT_TRUE(same_bytes(read_file(path(std::string("tree/") + name)), flat)) << name;
    EXPECT_FALSE(file_exists(path("tree/mirror/mirror")));
    EXPECT_FALSE(file_exists(path("tree/mirror/b/notes.txt")));
    EXPECT_TRUE(same_bytes(read_file(path("tree/b/packed.swf")), packed));
    EXPECT_TRUE(leftovers().empty());
}

// Option mistakes of -o, each said on one line with the hint, status 1,
// and DIR never made.
TEST_F(MirrorTest, OptionMistakesAreRefused)
{
    put("a.swf", flat);
    struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"-i", "-c", "-o", "out", "a.swf"}, "-o cannot be used with -i"},
        {{"-o", "out", "-i", "a.swf"}, "-o cannot be used with -i"},
        {{"--output-dir=out", "-i", "a.swf"}, "--output-dir cannot be used with -i"},
        {{"-t", "-o", "out", "a.swf"}, "-t cannot be used with -o"},
        {{"-l", "--output-dir", "out", "a.swf"}, "-l cannot be used with --output-dir"},
        {{"-o", "out", "-5", "a.swf"}, "-o takes a level only with -c, -r or -b"},
        {{"-o", "out", "-c", "-r", "a.swf"}, "-c cannot be used with -o -r"},
        {{"-o", "out"}, "-o needs at least one name"},
        {{"a.swf", "-o"}, "option requires an argument -- 'o'"},
    };
    for (const auto& each : cases) {
        run_result result = run(each.args);
        EXPECT_EQ(result.status, 1) << each.said;
        EXPECT_EQ(result.out, "") << each.said;
        EXPECT_EQ(result.err, swfflip_binary() + ": " + each.said + "\nTry '" + swfflip_binary() +
                                  " -h' for more information.\n");
    }
    EXPECT_FALSE(file_exists(path("out")));
    EXPECT_TRUE(same_bytes(read_file(path("a.swf")), flat));
}

// Many files of every form over two workers, named, listed and walked:
// each output whole, in its place, the lines in the order of the names.
TEST_F(MirrorTest, ManyFilesOnTwoWorkers)
{
    const std::string* forms[] = {&flat, &packed, &lzma};
    std::vector<std::string> names;
    for (int i = 0; i < 36; ++i) {
        std::string name = "many/f" + std::to_string(i % 4) + "/m" + std::to_string(i) + ".swf";
        put(name, *forms[i % 3]);
        names.push_back(name);
    }
    write_file(path("list"), nul_ended(names));
    run_result result = run({"-c", "-T", "2", "-o", "packed", "--files0-from=list"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    std::vector<std::string> args = {"-d", "-v", "-T", "2", "-o", "flat"};
    args.insert(args.end(), names.begin(), names.end());
    result = run(args);
    EXPECT_EQ(result.status, 0);
    std::string out;
    uint64_t read = 0, written = 0;
    for (int i = 0; i < 36; ++i) {
        if (i % 3 == 0) {
            out += names[i] + ": already uncompressed, copied\n";
        } else {
            out += named(names[i], i % 3 == 1 ? decompress_report(packed)
                                              : "Compressed size: " +
                                                    std::to_string(lzma.size() - 4) +
                                                    " Uncompressed size: " +
                                                    std::to_string(flat.size() - 4) + "\n");
        }
        read += forms[i % 3]->size();
        written += flat.size();
    }
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, "swfflip: 36 files: 24 converted, 12 copied, 0 skipped, 0 failed; " +
                              std::to_string(read) + " bytes read, " + std::to_string(written) +
                              " bytes written\n");
    for (int i = 0; i < 36; ++i) {
        const std::string& name = names[i];
        EXPECT_TRUE(same_bytes(read_file(path("packed/" + name)),
                               i % 3 == 0 ? compressed : *forms[i % 3]))
            << name;
        EXPECT_TRUE(same_bytes(read_file(path("flat/" + name)), flat)) << name;
        EXPECT_TRUE(same_bytes(read_file(path(name)), *forms[i % 3])) << name;
    }
    // The same tree walked, the output folder inside it.
    result = run({"-T", "2", "-o", "many/flipped", "-R", "many"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    for (int i = 0; i < 36; ++i)
        EXPECT_TRUE(same_bytes(read_file(path("many/flipped/" + names[i])),
                               i % 3 == 0 ? compressed : flat))
            << names[i];
    EXPECT_FALSE(file_exists(path("many/flipped/many/flipped")));
    EXPECT_TRUE(leftovers().empty());
    for (int folder = 0; folder < 4; ++folder) {
        EXPECT_TRUE(nothing_of_ours_in(path("packed/many/f" + std::to_string(folder))));
        EXPECT_TRUE(nothing_of_ours_in(path("flat/many/f" + std::to_string(folder))));
    }
}

} // namespace
