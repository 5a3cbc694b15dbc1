// Compressing with -b, end to end: bodies at the 1 MiB block edges and
// every fixture at every level, one and three threads, decoded again by
// Python's zlib; -b in flips, recompressions and -i runs; -b on a run that
// only decompresses; and zlib's own bytes without -b.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

constexpr size_t MIB = size_t(1) << 20;

// Deterministic prose: words of two to nine letters drawn from a few
// thousand, with spaces, commas, stops and line breaks. It packs about as
// well as real text, and libdeflate's slowest levels take it at real
// text's pace (a handful of words repeated would take them several times
// longer).
std::string prose(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::vector<std::string> words(3000);
    for (std::string& word : words) {
        size_t letters = 2 + generator() % 8;
        for (size_t i = 0; i < letters; ++i)
            word += "etaoinshrdlcumwfgypbvkjxqz"[generator() % (8 + generator() % 19)];
    }
    static const char* const GAPS[] = {" ", " ", " ", ", ", ". ", "\n"};
    std::string text;
    while (text.size() < size)
        text += words[generator() % words.size()] + GAPS[generator() % 6];
    text.resize(size);
    return text;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// text with "NAME: " before each of its lines, as -i shows a file's lines.
std::string named(const std::string& name, const std::string& text)
{
    std::string out;
    for (const std::string& line : lines_of(text))
        out += name + ": " + line + "\n";
    return out;
}

class BetterTest : public ToolTest {
protected:
    // Checks with Python's zlib that each output (a pair of names in the
    // scratch folder: output, uncompressed input) is a CWS movie with the
    // input's version and size in its length field, whose data is one
    // complete zlib stream with nothing after it that decodes to the
    // input's body.
    void expect_decodes_to_inputs(const std::vector<std::pair<std::string, std::string>>& pairs)
    {
        std::vector<std::string> args;
        std::string expected;
        for (const auto& pair : pairs) {
            args.push_back(path(pair.first));
            args.push_back(path(pair.second));
            expected += pair.first + ": ok\n";
        }
        EXPECT_EQ(python(R"(import sys, zlib
names = sys.argv[1:]
for out_path, in_path in zip(names[0::2], names[1::2]):
    out = open(out_path, 'rb').read()
    original = open(in_path, 'rb').read()
    problems = []
    if out[:3] != b'CWS':
        problems.append('signature %r' % out[:3])
    if out[3] != original[3]:
        problems.append('version %d' % out[3])
    if int.from_bytes(out[4:8], 'little') != len(original):
        problems.append('length field %d' % int.from_bytes(out[4:8], 'little'))
    stream = zlib.decompressobj()
    try:
        body = stream.decompress(out[8:]) + stream.flush()
    except zlib.error as error:
        problems.append(str(error))
        body = None
    if not stream.eof:
        problems.append('the stream does not end')
    if stream.unused_data:
        problems.append('%d bytes after the stream' % len(stream.unused_data))
    if body is not None and body != original[8:]:
        problems.append('body of %d bytes differs' % len(body))
    print(out_path.rsplit('/', 1)[-1] + ': ' + (', '.join(problems) or 'ok'))
)",
                         args),
                  expected);
    }

    // Compresses the uncompressed movie in the scratch folder at name with
    // -b at every level, with -T 1 and -T 3: each run ends 0 with the sizes
    // lines of its input and output, three threads write the bytes one does,
    // and Python decodes each level's output to the input's body.
    void expect_every_level_decodes(const std::string& name)
    {
        const std::string original = read_file(path(name));
        std::vector<std::pair<std::string, std::string>> pairs;
        for (int level = 1; level <= 9; ++level) {
            SCOPED_TRACE("level " + std::to_string(level));
            std::string level_option = "-" + std::to_string(level);
            std::string out = "b" + std::to_string(level) + "-" + name;
            std::string out3 = "b" + std::to_string(level) + "-T3-" + name;
            run_result one = run({"-b", level_option, "-T", "1", name, out});
            EXPECT_EQ(one.status, 0) << one.err;
            EXPECT_EQ(one.err, "");
            EXPECT_EQ(one.out, compress_report(original, read_file(path(out))));
            run_result three = run({"--better", "-T", "3", level_option, name, out3});
            EXPECT_EQ(three.status, 0) << three.err;
            EXPECT_EQ(three.out, one.out);
            EXPECT_TRUE(same_bytes(read_file(path(out3)), read_file(path(out))));
            std::remove(path(out3).c_str());
            pairs.emplace_back(out, name);
        }
        expect_decodes_to_inputs(pairs);
        EXPECT_TRUE(leftovers().empty());
    }
};

struct BodyCase {
    const char* label;
    std::function<std::string()> body;
    friend void PrintTo(const BodyCase& item, std::ostream* os) { *os << item.label; }
};

class BetterBodyTest : public BetterTest, public ::testing::WithParamInterface<BodyCase> {};

// Bodies around the 1 MiB blocks: none, one byte, exactly one block, one
// block and a byte, three blocks of noise and of text.
TEST_P(BetterBodyTest, EveryLevelDecodesToTheBody)
{
    write_file(path("plain.swf"), fws(GetParam().body(), 17));
    expect_every_level_decodes("plain.swf");
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BetterBodyTest,
    ::testing::Values(BodyCase{"Empty", [] { return std::string(); }},
                      BodyCase{"OneByte", [] { return std::string("x"); }},
                      BodyCase{"OneBlockOfText", [] { return prose(MIB, 3); }},
                      BodyCase{"OneBlockAndAByteOfNoise", [] { return random_bytes(MIB + 1, 4); }},
                      BodyCase{"ThreeBlocksOfNoise", [] { return random_bytes(3 * MIB, 5); }},
                      BodyCase{"ThreeBlocksOfText", [] { return prose(3 * MIB, 6); }}),
    [](const auto& info) { return info.param.label; });

class BetterFixtureTest : public BetterTest, public ::testing::WithParamInterface<const char*> {};

// Every fixture that is a movie, in its uncompressed form (a decompression
// of it when it is compressed), at every level.
TEST_P(BetterFixtureTest, EveryLevelDecodesToTheBody)
{
    write_file(path("given.swf"), read_file(fixture_path(GetParam())));
    run_result plain = run({"-z", "-d", "-f", "given.swf", "plain.swf"});
    if (plain.status != 0) {
        // Already uncompressed: taken as it is, length field and all.
        ASSERT_EQ(read_file(path("given.swf")).substr(0, 3), "FWS");
        write_file(path("plain.swf"), read_file(path("given.swf")));
    }
    expect_every_level_decodes("plain.swf");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BetterFixtureTest,
                         ::testing::Values("bitmap.swf", "length-too-long.swf",
                                           "lzma-length-wrong.swf", "movie-compressed.swf",
                                           "movie-lzma.swf", "movie-uncompressed.swf",
                                           "stylesheet-v50.swf", "trailing-bytes.swf"),
                         [](const auto& info) {
                             std::string name = info.param;
                             name = name.substr(0, name.find('.'));
                             std::string label;
                             for (char c : name)
                                 if (c != '-')
                                     label += c;
                             return label;
                         });

// The folder of larger real movies beside the repository (its parent's
// shared/bench-movies; SWFFLIP_BENCH_MOVIES names another), or "" when
// there is none: the tests that need it are then skipped.
std::string bench_movies()
{
    const char* given = std::getenv("SWFFLIP_BENCH_MOVIES");
    std::string folder = given != nullptr ? given : fixture_path("../../../shared/bench-movies");
    return file_exists(folder) ? folder : "";
}

struct RealMovie {
    const char* label;
    const char* name;
    bool bench; // in bench_movies(), else a fixture
    friend void PrintTo(const RealMovie& item, std::ostream* os) { *os << item.label; }
};

class BetterRealMovieTest : public BetterTest, public ::testing::WithParamInterface<RealMovie> {};

// On the bodies of real movies, of one 1 MiB block and of several, -b at
// each level writes no more than zlib at the same level: the level map is
// chosen so, and the fixtures, being under 64 KiB, are also deflated by
// zlib and the shorter kept. Left out: the two bench movies of mostly
// packed media, on which -b is documented to write up to 3% more at -1 to
// -3 (an audio stream) and 0.09% more at -4 to -9 (a shader's images).
TEST_P(BetterRealMovieTest, NoLargerThanZlibAtAnyLevel)
{
    const RealMovie& movie = GetParam();
    std::string folder = movie.bench ? bench_movies() : "";
    if (movie.bench && folder.empty())
        GTEST_SKIP() << "no bench movies beside the repository";
    std::string source = movie.bench ? folder + "/" + movie.name : fixture_path(movie.name);
    write_file(path("given.swf"), read_file(source));
    std::string form = read_file(path("given.swf")).substr(0, 3);
    if (form == "FWS") {
        write_file(path("plain.swf"), read_file(path("given.swf")));
    } else {
        std::vector<std::string> args = {"-d", "given.swf", "plain.swf"};
        if (form == "ZWS")
            args.insert(args.begin(), "-z");
        ASSERT_EQ(run(args).status, 0);
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int level = 1; level <= 9; ++level) {
        std::string option = "-" + std::to_string(level);
        std::string zlib_out = "z" + std::to_string(level) + ".swf";
        std::string better_out = "b" + std::to_string(level) + ".swf";
        ASSERT_EQ(run({option, "plain.swf", zlib_out}).status, 0);
        ASSERT_EQ(run({"-b", option, "plain.swf", better_out}).status, 0);
        EXPECT_LE(read_file(path(better_out)).size(), read_file(path(zlib_out)).size())
            << "level " << level;
        pairs.emplace_back(better_out, "plain.swf");
    }
    expect_decodes_to_inputs(pairs);
}

INSTANTIATE_TEST_SUITE_P(
    Movies, BetterRealMovieTest,
    ::testing::Values(
        RealMovie{"FixtureUncompressed", "movie-uncompressed.swf", false},
        RealMovie{"FixtureCompressed", "movie-compressed.swf", false},
        RealMovie{"FixtureStylesheet", "stylesheet-v50.swf", false},
        RealMovie{"FixtureBitmap", "bitmap.swf", false},
        RealMovie{"OneBlockPlayer", "shumway-jwplayer.flash.swf", true},
        RealMovie{"OneBlockShapes", "ruffle-gnash-matrix_test.swf", true},
        RealMovie{"TwoBlocksLzma", "ruffle-zws-away3d_advanced_shallow_water_demo.swf", true},
        RealMovie{"ThreeBlocksScript", "ruffle-avmplus-initializer_large_vector.swf", true},
        RealMovie{"FourBlocksMixed", "shumway-acid-large.swf", true}),
    [](const auto& info) { return info.param.label; });

// The fixture that is no movie is refused as without -b, and nothing is written.
TEST_F(BetterTest, FileThatIsNoMovieIsRefused)
{
    write_file(path("text.swf"), read_file(fixture_path("not-swf-text.swf")));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-b", "text.swf", "out.swf"},
          {"-b", "-c", "text.swf", "out.swf"},
          {"-b", "-r", "text.swf"},
          {"-b", "text.swf"}}) {
        std::vector<std::string> plain_args;
        for (const std::string& arg : args)
            if (arg != "-b")
                plain_args.push_back(arg);
        run_result without = run(plain_args);
        run_result with = run(args);
        EXPECT_EQ(with.status, 1);
        EXPECT_EQ(with.out, without.out);
        EXPECT_EQ(with.err, without.err);
        EXPECT_NE(with.err, "");
        EXPECT_FALSE(file_exists(path("out.swf")));
        EXPECT_TRUE(
            same_bytes(read_file(path("text.swf")), read_file(fixture_path("not-swf-text.swf"))));
    }
    EXPECT_TRUE(leftovers().empty());
}

// The movie most cases below convert.
const std::string PLAIN = fws(prose(300000, 11), 12);
// The same body packed by zlib at level 1, so that any recompression changes it.
const std::string PACKED = cws(prose(300000, 11), 12, -1, 1);

// What the two-name -b run at level writes of the uncompressed movie bytes,
// and what it says.
struct reference {
    std::string bytes;
    std::string out;
};

class BetterRunTest : public BetterTest {
protected:
    reference better_reference(const std::string& plain, int level)
    {
        write_file(path("ref-in.swf"), plain);
        run_result result =
            run({"-b", "-" + std::to_string(level), "-f", "ref-in.swf", "ref-out.swf"});
        EXPECT_EQ(result.status, 0) << result.err;
        reference made = {read_file(path("ref-out.swf")), result.out};
        std::remove(path("ref-in.swf").c_str());
        std::remove(path("ref-out.swf").c_str());
        return made;
    }
};

// One name with -b alone, or -b and a level, is a flip: an uncompressed
// movie is compressed in place with -b's bytes, a compressed one is
// decompressed.
TEST_F(BetterRunTest, OneNameIsAFlip)
{
    const reference level9 = better_reference(PLAIN, 9);
    const reference level6 = better_reference(PLAIN, 6);
    write_file(path("movie.swf"), PLAIN);

    run_result result = run({"-b", "movie.swf"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, level9.out);
    EXPECT_TRUE(same_bytes(read_file(path("movie.swf")), level9.bytes));

    result = run({"-b", "-6", "movie.swf"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, decompress_report(level9.bytes));
    EXPECT_TRUE(same_bytes(read_file(path("movie.swf")), PLAIN));

    result = run({"-6", "--better", "movie.swf"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, level6.out);
    EXPECT_TRUE(same_bytes(read_file(path("movie.swf")), level6.bytes));

    result = run({"-b6", "-T", "3", "movie.swf"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(same_bytes(read_file(path("movie.swf")), PLAIN));

    result = run({"-bT3", "movie.swf"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(same_bytes(read_file(path("movie.swf")), level9.bytes));
    EXPECT_TRUE(leftovers().empty());
}

// A Scaleform movie gets -b's bytes of its Flash twin under its own
// family's signature: GFX compresses into CFX, flipped, with two names and
// recompressed; -b changes nothing of its decompression.
TEST_F(BetterRunTest, ScaleformMovieKeepsItsFamily)
{
    const reference level9 = better_reference(PLAIN, 9);
    const reference level4 = better_reference(PLAIN, 4);
    const std::string gfx = scaleform(PLAIN);
    write_file(path("movie.gfx"), gfx);

    run_result result = run({"-b", "movie.gfx"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, level9.out);
    EXPECT_TRUE(same_bytes(read_file(path("movie.gfx")), scaleform(level9.bytes)));

    result = run({"-b", "movie.gfx"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(same_bytes(read_file(path("movie.gfx")), gfx));

    result = run({"-b4", "-c", "movie.gfx", "packed.cfx"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, level4.out);
    EXPECT_TRUE(same_bytes(read_file(path("packed.cfx")), scaleform(level4.bytes)));

    result = run({"-b", "-r", "packed.cfx"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, decompress_report(level4.bytes) + level9.out);
    EXPECT_TRUE(same_bytes(read_file(path("packed.cfx")), scaleform(level9.bytes)));
    EXPECT_TRUE(leftovers().empty());
}

// -b -r recompresses a compressed movie, in place or into a new file, with
// the bytes -b writes of its uncompressed form; it says what -r says but
// for the new compressed size.
TEST_F(BetterRunTest, RecompressionWritesBetterBytes)
{
    write_file(path("movie.swf"), PACKED);
    run_result zlib_run = run({"-r", "movie.swf"});
    ASSERT_EQ(zlib_run.status, 0) << zlib_run.err;
    EXPECT_TRUE(same_bytes(read_file(path("movie.swf")), expected_compressed(PLAIN, 9)));
    std::vector<std::string> zlib_lines = lines_of(zlib_run.out);
    ASSERT_FALSE(zlib_lines.empty());
    zlib_lines.pop_back();

    for (int level : {9, 3}) {
        SCOPED_TRACE(level);
        const reference expected = better_reference(PLAIN, level);
        std::string said;
        for (const std::string& line : zlib_lines)
            said += line + "\n";
        said += "Compressed size: " + std::to_string(expected.bytes.size() - 4) + "\n";

        write_file(path("movie.swf"), PACKED);
        std::vector<std::string> args = {"-b", "-r", "movie.swf"};
        if (level != 9)
            args.insert(args.begin(), "-" + std::to_string(level));
        run_result result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, said);
        EXPECT_TRUE(same_bytes(read_file(path("movie.swf")), expected.bytes));

        write_file(path("movie.swf"), PACKED);
        args.push_back("new.swf");
        args.push_back("-T");
        args.push_back("3");
        result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, said);
        EXPECT_TRUE(same_bytes(read_file(path("new.swf")), expected.bytes));
        EXPECT_TRUE(same_bytes(read_file(path("movie.swf")), PACKED));
        std::remove(path("new.swf").c_str());
    }
    EXPECT_TRUE(leftovers().empty());
}

// -i -b -r over several files, two at once: each file as a one-file -b -r
// run leaves it, its lines named and in the order of the names.
TEST_F(BetterRunTest, InPlaceRecompressionOfSeveralFiles)
{
    struct named_file {
        std::string name, bytes, plain;
    };
    const std::vector<named_file> files = {
        {"a.swf", PACKED, PLAIN},
        {"b.swf", fws(text_like(70000, 12), 9), fws(text_like(70000, 12), 9)},
        {"c.swf", cws(text_like(90000, 13), 10, -1, 2), fws(text_like(90000, 13), 10)},
        {"d.swf", PLAIN, PLAIN}};
    std::string out;
    std::map<std::string, std::string> expected;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const named_file& file : files) {
        write_file(path("single.swf"), file.bytes);
        run_result single = run({"-b", "-r", "-5", "single.swf"});
        ASSERT_EQ(single.status, 0) << single.err;
        out += named(file.name, single.out);
        expected[file.name] = read_file(path("single.swf"));
        write_file(path(file.name), file.bytes);
        write_file(path("plain-" + file.name), file.plain);
        pairs.emplace_back(file.name, "plain-" + file.name);
    }
    std::remove(path("single.swf").c_str());
    EXPECT_FALSE(same_bytes(expected["d.swf"], expected_compressed(PLAIN, 5)));

    run_result result =
        run({"-i", "-v", "-b", "-r", "-5", "-T", "2", "a.swf", "b.swf", "c.swf", "d.swf"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(before_summary(result.err), "");
    EXPECT_EQ(result.out, out);
    for (const named_file& file : files)
        EXPECT_TRUE(same_bytes(read_file(path(file.name)), expected[file.name])) << file.name;
    expect_decodes_to_inputs(pairs);
    EXPECT_TRUE(leftovers().empty());
}

// On a run that only decompresses, -b changes nothing: the same bytes and
// lines as the same run without it.
TEST_F(BetterRunTest, DecompressionIsTheSameWithOrWithout)
{
    const std::string wrong_length = cws(text_like(5000, 14), 10, 77);
    const std::vector<std::vector<std::string>> runs = {{"-d", "in.swf", "out.swf"},
                                                        {"-0", "-T", "3", "in.swf", "out.swf"},
                                                        {"-r", "-d", "in.swf", "out.swf"},
                                                        {"-r", "-0", "in.swf"},
                                                        {"in.swf"}};
    for (const std::string& input : {PACKED, wrong_length}) {
        for (const std::vector<std::string>& args : runs) {
            std::string line;
            for (const std::string& arg : args)
                line += arg + " ";
            SCOPED_TRACE(line);
            std::string result_name = args.back() == "in.swf" ? "in.swf" : "out.swf";
            write_file(path("in.swf"), input);
            run_result without = run(args);
            ASSERT_EQ(without.status, 0) << without.err;
            std::string bytes = read_file(path(result_name));
            EXPECT_EQ(bytes.substr(0, 3), "FWS");
            std::remove(path("out.swf").c_str());

            write_file(path("in.swf"), input);
            std::vector<std::string> better_args = args;
            better_args.insert(better_args.begin(), "-b");
            run_result with = run(better_args);
            EXPECT_EQ(with.status, 0) << with.err;
            EXPECT_EQ(with.out, without.out);
            EXPECT_EQ(with.err, without.err);
            EXPECT_TRUE(same_bytes(read_file(path(result_name)), bytes));
            std::remove(path("out.swf").c_str());
        }
    }
    EXPECT_TRUE(leftovers().empty());
}

// Without -b compression is zlib's, byte for byte, at every level, in a
// compression and a recompression alike.
TEST_F(BetterRunTest, WithoutBetterTheBytesAreZlibs)
{
    const std::string plain = fws(text_like(100000, 15), 10);
    write_file(path("plain.swf"), plain);
    for (int level = 1; level <= 9; ++level) {
        SCOPED_TRACE(level);
        std::string level_option = "-" + std::to_string(level);
        run_result result = run({level_option, "-f", "plain.swf", "out.swf"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(same_bytes(read_file(path("out.swf")), expected_compressed(plain, level)));
        write_file(path("packed.swf"), cws(text_like(100000, 15), 10, -1, level % 9 + 1));
        result = run({"-r", level_option, "-T", "3", "packed.swf"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(same_bytes(read_file(path("packed.swf")), expected_compressed(plain, level)));
    }
    EXPECT_TRUE(leftovers().empty());
}

// -T 0 (one thread per processor), fewer and more threads than blocks
// write the bytes of one thread.
TEST_F(BetterRunTest, AnyThreadCountSameBytes)
{
    const std::string plain = fws(prose(2 * MIB + 3000, 12), 12);
    const reference expected = better_reference(plain, 7);
    write_file(path("plain.swf"), plain);
    for (const char* threads : {"0", "2", "64", "1000"}) {
        run_result result = run({"-b", "-7", "--jobs", threads, "-f", "plain.swf", "out.swf"});
        EXPECT_EQ(result.status, 0) << threads << result.err;
        EXPECT_EQ(result.out, expected.out);
        EXPECT_TRUE(same_bytes(read_file(path("out.swf")), expected.bytes)) << threads;
    }
    EXPECT_TRUE(leftovers().empty());
}

} // namespace
