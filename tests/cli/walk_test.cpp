// Whole folders (-R): the order of the walk, what it takes and passes over,
// links, files reached twice, folders it cannot read or that turn into
// links on the way; folders named without -R; quiet -i runs; a temporary
// folder that cannot serve, said once.
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

class WalkTest : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        flat = read_file(fixture_path("movie-uncompressed.swf"));
        packed = read_file(fixture_path("movie-compressed.swf"));
    }

    // A tree of every kind of entry a walk meets:
    //   tree/B.swf               FWS (capitals sort first)
    //   tree/a/broken.SWF        text, but named as a movie
    //   tree/a/empty             empty: no movie
    //   tree/a/inner.swf         FWS
    //   tree/a/notes.txt         text: no movie
    //   tree/a b/x.swf           FWS
    //   tree/a.swf               CWS
    //   tree/dir-link -> ../outside        a link to a folder
    //   tree/file-link.swf -> ../outside.swf   a link to a movie
    //   tree/odd\nname.swf       FWS, a newline in its name
    //   tree/\xff.swf            FWS, a name that is not UTF-8
    // and beside it outside.swf and outside/o.swf, reached only by links.
    void make_tree()
    {
        for (const char* folder : {"tree", "tree/a", "tree/a b", "outside"})
            ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0) << folder;
        write_file(path("tree/B.swf"), flat);
        write_file(path("tree/a/broken.SWF"), "This is no movie at all.\n");
        write_file(path("tree/a/empty"), "");
        write_file(path("tree/a/inner.swf"), flat);
        write_file(path("tree/a/notes.txt"), "Notes about the movies.\n");
        write_file(path("tree/a b/x.swf"), flat);
        write_file(path("tree/a.swf"), packed);
        write_file(path("tree/odd\nname.swf"), flat);
        write_file(path("tree/\xff.swf"), flat);
        write_file(path("outside.swf"), flat);
        write_file(path("outside/o.swf"), flat);
        ASSERT_EQ(symlink("../outside", path("tree/dir-link").c_str()), 0);
        ASSERT_EQ(symlink("../outside.swf", path("tree/file-link.swf").c_str()), 0);
    }

    std::string flat;
    std::string packed;
};

// The names -t -v says "ok" for, in the order of the walk.
const char* const SOUND_IN_ORDER = "tree/B.swf: ok\n"
                                   "tree/a/inner.swf: ok\n"
                                   "tree/a b/x.swf: ok\n"
                                   "tree/a.swf: ok\n"
                                   "'tree/odd'$'\\n''name.swf': ok\n"
                                   "'tree/'$'\\377''.swf': ok\n";

// Depth first, bytewise within a folder; links inside passed over; the
// files that are no movies passed over and counted, but one named as a
// movie, which fails as one.
TEST_F(WalkTest, TestWalksInOrderAndPassesOverWhatIsNoMovie)
{
    make_tree();
    run_result result = run({"-t", "-v", "-R", "tree"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, SOUND_IN_ORDER);
    EXPECT_EQ(result.err, "tree/a/broken.SWF: error: not an SWF file\n"
                          "7 movies tested: 6 sound, 0 with warnings, 1 with errors, 2 not movies\n");
    // Two runs over one tree go alike, whatever the number of workers.
    run_result again = run({"-t", "-v", "-R", "-T", "3", "tree"});
    EXPECT_EQ(again.out, result.out);
    EXPECT_EQ(again.err, result.err);
}

// -l --json gives one object per movie of the walk, names as bytes.
TEST_F(WalkTest, ListWalksTheSameFiles)
{
    make_tree();
    ASSERT_EQ(unlink(path("tree/a/broken.SWF").c_str()), 0);
    run_result result = run({"-l", "--json", "-R", "tree"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    size_t at = 0;
    for (const char* name : {"\"tree/B.swf\"", "\"tree/a/inner.swf\"", "\"tree/a b/x.swf\"",
                             "\"tree/a.swf\"", "\"tree/odd\\u000aname.swf\"", "\"tree/\\udcff.swf\""}) {
        at = result.out.find(name, at);
        ASSERT_NE(at, std::string::npos) << name << " in order in " << result.out;
    }
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 6);
}

// -i -c -R converts every movie of the tree and nothing else: quiet
// without -v, the summary's counts adding up to the files found with it.
TEST_F(WalkTest, InPlaceConvertsTheTreeQuietly)
{
    make_tree();
    run_result result = run({"-i", "-c", "-R", "tree"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "tree/a/broken.SWF: Not a flash file.\n"
                          "1 of 9 files failed\n");
    std::string compressed = expected_compressed(flat, 9);
    for (const char* name : {"tree/B.swf", "tree/a/inner.swf", "tree/a b/x.swf",
                             "tree/odd\nname.swf", "tree/\xff.swf"})
        EXPECT_TRUE(same_bytes(read_file(path(name)), compressed)) << name;
    EXPECT_TRUE(same_bytes(read_file(path("tree/a.swf")), packed));
    EXPECT_EQ(read_file(path("tree/a/notes.txt")), "Notes about the movies.\n");
    EXPECT_EQ(read_file(path("tree/a/empty")), "");
    // What the links lead to is not the walk's.
    EXPECT_TRUE(same_bytes(read_file(path("outside.swf")), flat));
    EXPECT_TRUE(same_bytes(read_file(path("outside/o.swf")), flat));

    // Run again without the broken one: everything is done already.
    ASSERT_EQ(unlink(path("tree/a/broken.SWF").c_str()), 0);
    result = run({"-i", "-c", "-v", "-R", "tree"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "tree/B.swf: already compressed, skipped\n"
                          "tree/a/inner.swf: already compressed, skipped\n"
                          "tree/a b/x.swf: already compressed, skipped\n"
                          "tree/a.swf: already compressed, skipped\n"
                          "'tree/odd'$'\\n''name.swf': already compressed, skipped\n"
                          "'tree/'$'\\377''.swf': already compressed, skipped\n");
    EXPECT_EQ(result.err, "swfflip: 8 files: 0 converted, 6 skipped, 2 not movies, 0 failed; "
                          "0 bytes read, 0 bytes written\n");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(nothing_of_ours_in(path("tree/a")));
}

// A name given is followed when it is a link (as find -H); a file or
// folder reached twice, by overlapping names or a named file inside a
// walked folder, is taken once, without a word; names and a list alike.
TEST_F(WalkTest, NamesGivenAreFollowedAndFilesTakenOnce)
{
    make_tree();
    ASSERT_EQ(unlink(path("tree/a/broken.SWF").c_str()), 0);
    ASSERT_EQ(symlink("tree/a b", path("root-link").c_str()), 0);
    run_result result =
        run({"-t", "-v", "-R", "tree/a", "tree/a/inner.swf", "tree", "./tree/B.swf", "root-link",
             "outside"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "tree/a/inner.swf: ok\n"
                          "tree/B.swf: ok\n"
                          "tree/a b/x.swf: ok\n"
                          "tree/a.swf: ok\n"
                          "'tree/odd'$'\\n''name.swf': ok\n"
                          "'tree/'$'\\377''.swf': ok\n"
                          "outside/o.swf: ok\n");
    EXPECT_EQ(result.err, "7 movies tested: 7 sound, 0 with warnings, 0 with errors, 2 not movies\n");

    write_file(path("list"), nul_ended({"root-link", "tree/a b/x.swf", "tree/a"}));
    result = run({"-t", "-v", "-R", "--files0-from=list"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "root-link/x.swf: ok\ntree/a/inner.swf: ok\n");
    EXPECT_EQ(result.err, "2 movies tested: 2 sound, 0 with warnings, 0 with errors, 2 not movies\n");
}

// Without -R a folder named is skipped with a warning in every mode of
// many files, and is no row of -l; the one- and two-name forms say what
// they always said.
TEST_F(WalkTest, FolderNamedWithoutRecursionIsSkipped)
{
    make_tree();
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-i", "-c", "tree", "tree/B.swf"}, ""},
        {{"-i", "tree"}, ""},
        {{"-t", "tree", "tree/B.swf"}, ""},
        {{"-l", "--json", "tree"}, ""},
    };
    for (const auto& each : cases) {
        run_result result = run(each.args);
        EXPECT_EQ(result.status, 2) << each.args[0];
        EXPECT_EQ(result.out, each.out) << each.args[0];
        EXPECT_EQ(result.err, "tree: Is a directory, skipped\n") << each.args[0];
    }
    run_result listed = run({"-l", "tree", "tree/a.swf"});
    EXPECT_EQ(listed.status, 2);
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 2) << listed.out;
    EXPECT_EQ(listed.err, "tree: Is a directory, skipped\n");
    run_result summary = run({"-i", "-d", "-v", "tree", "tree/a.swf"});
    EXPECT_EQ(summary.status, 2);
    EXPECT_EQ(summary.err.substr(0, summary.err.find(';')),
              "tree: Is a directory, skipped\n"
              "swfflip: 2 files: 1 converted, 1 skipped, 0 failed");
    run_result one = run({"-r", "tree"});
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.err, "Header error\n");
    run_result bad = run({"-c", "-R", "tree/B.swf", "out.swf"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, swfflip_binary() + ": -R needs -i, -o, -t or -l\nTry '" + swfflip_binary() +
                           " -h' for more information.\n");
}

// A folder of the walk that turns into a link just before the walk opens
// it is not followed: what the link leads to is neither read nor changed.
TEST_F(WalkTest, FolderSwappedForALinkIsNotFollowed)
{
    ASSERT_EQ(mkdir(path("tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("tree/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("outside").c_str(), 0755), 0);
    write_file(path("tree/m.swf"), flat);
    write_file(path("tree/sub/s.swf"), flat);
    write_file(path("outside/o.swf"), flat);
    run_options options;
    options.env["SWAP_SHIM_CALL"] = "open";
    options.env["SWAP_SHIM_TRIGGER"] = path("tree/sub");
    options.env["SWAP_SHIM_FOLDER"] = path("tree/sub");
    options.env["SWAP_SHIM_TARGET"] = path("outside");
    run_result result = run({"-i", "-c", "-v", "-R", "tree"}, with_swap_shim(options));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, named("tree/m.swf", compress_report(flat, expected_compressed(flat, 9))));
    EXPECT_TRUE(file_exists(path("tree/sub.taken/s.swf"))) << "the swap did not happen";
    EXPECT_TRUE(same_bytes(read_file(path("outside/o.swf")), flat));
    EXPECT_TRUE(same_bytes(read_file(path("tree/sub.taken/s.swf")), flat));
}

// A folder or a file of the walk that cannot be read fails as a file that
// cannot be opened does, and the walk goes on past it.
TEST_F(WalkTest, UnreadableFolderFailsAndTheWalkGoesOn)
{
    ASSERT_EQ(mkdir(path("tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("tree/locked").c_str(), 0700), 0);
    write_file(path("tree/locked/l.swf"), flat);
    write_file(path("tree/m.swf"), flat);
    write_file(path("tree/z-secret"), flat);
    ASSERT_EQ(chmod(path("tree/z-secret").c_str(), 0600), 0);
    ASSERT_EQ(chmod(path("tree/m.swf").c_str(), 0666), 0);
    ASSERT_EQ(chmod(path("tree").c_str(), 0777), 0);
    run_options nobody;
    nobody.unprivileged = true;
    run_result test = run({"-t", "-R", "tree"}, nobody);
    EXPECT_EQ(test.status, 1);
    EXPECT_EQ(test.out, "");
    EXPECT_EQ(test.err, "tree/locked: error: cannot open: Permission denied\n"
                        "tree/z-secret: error: cannot open: Permission denied\n");
    run_result convert = run({"-i", "-c", "-R", "tree"}, nobody);
    EXPECT_EQ(convert.status, 1);
    EXPECT_EQ(convert.out, "");
    EXPECT_EQ(convert.err,
              "tree/locked: Error while opening: Permission denied : tree/locked\n"
              "tree/z-secret: File checking: Permission denied : tree/z-secret\n"
              "2 of 3 files failed\n");
    EXPECT_TRUE(same_bytes(read_file(path("tree/z-secret")), flat));
    EXPECT_TRUE(same_bytes(read_file(path("tree/m.swf")), expected_compressed(flat, 9)));
}

// A temporary folder that cannot serve is said once, before any file is
// read, however many names there are; -t reads on without one.
TEST_F(WalkTest, BadTemporaryFolderIsSaidOnce)
{
    ASSERT_EQ(mkdir(path("tree").c_str(), 0755), 0);
    for (const char* name : {"tree/1.swf", "tree/2.swf", "tree/3.swf"})
        write_file(path(name), flat);
    ASSERT_EQ(mkdir(path("open-tmp").c_str(), 0777), 0);
    ASSERT_EQ(chmod(path("open-tmp").c_str(), 0777), 0);
    struct {
        std::string tmpdir;
        std::string said;
    } cases[] = {
        {path("open-tmp"), "Unsafe temp folder: " + path("open-tmp") +
                               "/ : writable by others and without the sticky bit\n"},
        {path("missing"), "Can't create temp file: No such file or directory\n"},
        {path("tree/1.swf"), "Can't create temp file: Not a directory\n"},
    };
    for (const auto& each : cases) {
        run_options options;
        options.tmpdir = each.tmpdir;
        run_result result = run({"-i", "-c", "-R", "tree"}, options);
        EXPECT_EQ(result.status, 1) << each.tmpdir;
        EXPECT_EQ(result.out, "") << each.tmpdir;
        EXPECT_EQ(result.err, each.said) << each.tmpdir;
        EXPECT_TRUE(same_bytes(read_file(path("tree/2.swf")), flat));
        EXPECT_EQ(list_folder(path("open-tmp")).size(), 0u);
    }
    run_options options;
    options.tmpdir = path("missing");
    EXPECT_EQ(run({"-t", "-R", "tree"}, options).status, 0);
}

} // namespace
