// Converting one file as a call: each input of the table, with its request,
// gives its status and exactly its lines on each stream, in one process and
// through one context that serves every case in turn; and conversions on
// several threads at once, each with its own context, write the same bytes
// as one at a time.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "convert/convert.h"
#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

// What a conversion said, stream by stream, and how often bytes were counted.
struct captured_lines {
    std::string out;
    std::string err;
};

void capture_text(void* owner, message_stream stream, const char* text, size_t size)
{
    captured_lines& lines = *static_cast<captured_lines*>(owner);
    (stream == TO_STANDARD_OUTPUT ? lines.out : lines.err).append(text, size);
}

message_sink capturing(captured_lines& lines)
{
    message_sink sink;
    sink.take_text = capture_text;
    sink.owner = &lines;
    return sink;
}

using context_ptr = std::unique_ptr<convert_context, void (*)(convert_context*)>;

// What the conversions of one test share, as a run has it: the umask read
// once, the temporary folder (the test's own TMPDIR, pinned at the first
// work file), and the process's table of work files, made once before any
// conversion or thread.
struct test_place {
    test_place()
    {
        static bool reserved = reserve_inflight_slots(16);
        EXPECT_TRUE(reserved);
        read_umask(place);
    }
    context_ptr new_context()
    {
        return context_ptr(open_convert_context(place), close_convert_context);
    }
    work_place place;
};

// The test fixtures, as bytes.
std::string fixture(const std::string& name)
{
    return read_file(fixture_path(name));
}

// What the options of a one-file command line make of the request.
enum request_kind {
    FLIP,          // swfflip NAME
    COMPRESS,      // -c NAME
    DECOMPRESS,    // -d NAME
    RECOMPRESS,    // -r NAME
    RECOMPRESS_D,  // -r -d NAME
    FLIP_TO_OTHER, // swfflip NAME OTHER
    IN_PLACE_C,    // -i -c: a compressed movie is left
    IN_PLACE_D,    // -i -d: an uncompressed movie is left
    MANY_FLIP,     // one name of -i
};

struct ConvertCase {
    const char* label;
    std::string input;     // the file's bytes; "(none)" for no file, "(folder)" for a folder
    request_kind kind;
    int status;
    std::string out;       // standard output, NAME standing for the input's path
    std::string err;       // standard error, the same
    std::string result;    // the file's bytes afterwards; empty: unchanged
    bool skipped = false;
};

convert_request make_request(request_kind kind, const char* in, const char* out)
{
    convert_request request;
    request.in_path = in;
    request.out_path = out;
    request.one_name = kind != FLIP_TO_OTHER;
    request.level = 9;
    switch (kind) {
    case FLIP:
    case FLIP_TO_OTHER:
        request.toggle = true;
        break;
    case MANY_FLIP:
        request.toggle = true;
        request.many = true;
        break;
    case COMPRESS:
        break;
    case DECOMPRESS:
        request.decompress = true;
        break;
    case RECOMPRESS:
        request.recompress = true;
        break;
    case RECOMPRESS_D:
        request.recompress = true;
        request.want_uncompressed = true;
        request.decompress = true;
        break;
    case IN_PLACE_C:
        request.recompress = true;
        request.skip_compressed = true;
        request.many = true;
        break;
    case IN_PLACE_D:
        request.recompress = true;
        request.want_uncompressed = true;
        request.decompress = true;
        request.skip_uncompressed = true;
        request.many = true;
        break;
    }
    return request;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

const std::string PLAIN = fws(text_like(3000, 3), 12);
const std::string PACKED = cws(text_like(2500, 4), 11, -1, 1);
const std::string PACKED_BODY = fws(text_like(2500, 4), 11);

// The sizes line of a compressed movie cut short: its own size, and the
// length its header still declares.
std::string decompress_report_of_cut(const std::string& cut)
{
    return "Compressed size: " + std::to_string(cut.size() - 4) +
           " Uncompressed size: " + std::to_string(PACKED_BODY.size() - 4) + "\n";
}

// zws is an LZMA movie: its uncompressed form, as given.
std::vector<ConvertCase> convert_cases(const std::string& zws, const std::string& zws_flipped)
{
    std::string fixture_fws = fixture("movie-uncompressed.swf");
    std::string fixture_cws = fixture("movie-compressed.swf");
    std::string fixture_fws_out = expected_compressed(fixture_fws, 9);
    std::string fixture_cws_out = "FWS" + fixture_cws.substr(3, 5) + zlib_inflate(fixture_cws.substr(8));
    std::string cut = PACKED.substr(0, PACKED.size() / 2);
    return {
        {"FwsFlips", fixture_fws, FLIP, 0, compress_report(fixture_fws, fixture_fws_out), "",
         fixture_fws_out},
        {"CwsFlips", fixture_cws, FLIP, 0, decompress_report(fixture_cws), "", fixture_cws_out},
        {"CraftedFwsCompresses", PLAIN, COMPRESS, 0,
         compress_report(PLAIN, expected_compressed(PLAIN, 9)), "", expected_compressed(PLAIN, 9)},
        {"CraftedCwsDecompresses", PACKED, DECOMPRESS, 0, decompress_report(PACKED), "",
         PACKED_BODY},
        {"CwsRecompresses", PACKED, RECOMPRESS, 0,
         decompress_report(PACKED) + compress_report(PACKED_BODY, expected_compressed(PACKED_BODY, 9)),
         "", expected_compressed(PACKED_BODY, 9)},
        {"FwsAskedUncompressedStays", PLAIN, RECOMPRESS_D, 0, "Not a compressed flash file\n", "",
         ""},
        {"ZwsFlips", zws, FLIP, 0, "Compressed size: 6404 Uncompressed size: 9995\n", "",
         zws_flipped},
        {"CompressedLeftByIC", PACKED, IN_PLACE_C, 0, "already compressed, skipped\n", "", "",
         true},
        {"UncompressedLeftByID", PLAIN, IN_PLACE_D, 0, "already uncompressed, skipped\n", "", "",
         true},
        {"NotSwf", fixture("not-swf-text.swf"), FLIP, 1, "", "Not a flash file.\n", ""},
        {"ShortHeader", "FW", FLIP, 1, "", "Header error\n", ""},
        {"EmptyFile", "", FLIP, 1, "", "Header error\n", ""},
        {"CutStream", cut, FLIP, 1, decompress_report_of_cut(cut), "Error: -5 : (null)\n",
         ""},
        {"MissingFile", "(none)", FLIP, 1, "",
         "Error while opening: No such file or directory : NAME\n", "(none)"},
        {"FolderOfOne", "(folder)", FLIP, 1, "", "Header error\n", "(folder)"},
        {"FolderOfMany", "(folder)", MANY_FLIP, 1, "", "Is a directory\n", "(folder)"},
        {"CompressedAskedToCompress", PACKED, COMPRESS, 1, "", "Not a uncompressed flash file\n",
         ""},
        {"UncompressedAskedToDecompress", PLAIN, DECOMPRESS, 1, "", "Not a compressed flash file\n",
         ""},
        {"SecondNameTaken", PLAIN, FLIP_TO_OTHER, 1, "", "File is exist: NAME.out\n", ""},
    };
}

// Each test's conversions make their work files in its own TMPDIR.
class ConvertTest : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        setenv("TMPDIR", tmpdir_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("TMPDIR");
        ToolTest::TearDown();
    }
    test_place shared_;
};

// Every case in turn through the same context, so a codec or buffer left
// in a bad state by one case (a failed inflate, a cut stream) would show in
// the next.
TEST_F(ConvertTest, EachInputGivesItsStatusAndLines)
{
    context_ptr context = shared_.new_context();
    ASSERT_NE(context, nullptr);
    // Python's lzma is the oracle for the LZMA movie's uncompressed form.
    std::string zws = fixture("movie-lzma.swf");
    write_file(path("zws.swf"), zws);
    python("import lzma, sys\n"
           "d = open(sys.argv[1], 'rb').read()\n"
           "props = lzma._decode_filter_properties(lzma.FILTER_LZMA1, d[12:17])\n"
           "body = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[props]).decompress(d[17:])\n"
           "open(sys.argv[2], 'wb').write(b'FWS' + d[3:8] + body[:int.from_bytes(d[4:8], 'little') - 8])\n",
           {path("zws.swf"), path("zws.fws")});
    std::vector<ConvertCase> cases = convert_cases(zws, read_file(path("zws.fws")));
    // Twice round, so every case also follows every other.
    for (int round = 0; round < 2; ++round) {
        for (const ConvertCase& item : cases) {
            SCOPED_TRACE(std::string(item.label) + " round " + std::to_string(round));
            std::string name = path(std::string(item.label) + std::to_string(round) + ".swf");
            if (item.input == "(folder)")
                ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
            else if (item.input != "(none)")
                write_file(name, item.input);
            std::string other = name + ".out";
            if (item.kind == FLIP_TO_OTHER)
                write_file(other, "taken");
            convert_request request =
                make_request(item.kind, name.c_str(), item.kind == FLIP_TO_OTHER ? other.c_str()
                                                                                 : name.c_str());
            captured_lines lines;
            convert_outcome outcome = convert_file(*context, request, capturing(lines));
            EXPECT_EQ(outcome.status, item.status);
            EXPECT_EQ(outcome.skipped, item.skipped);
            EXPECT_EQ(lines.out, replace_all(item.out, "NAME", name));
            EXPECT_EQ(lines.err, replace_all(item.err, "NAME", name));
            std::string expected = item.result.empty() ? item.input : item.result;
            if (expected == "(none)")
                EXPECT_FALSE(file_exists(name));
            else if (expected != "(folder)") {
                std::string bytes = read_file(name);
                EXPECT_TRUE(same_bytes(bytes, expected));
                EXPECT_EQ(outcome.replaced, item.status == 0 && !item.result.empty());
                if (outcome.replaced) {
                    EXPECT_EQ(outcome.out_size, bytes.size());
                    EXPECT_EQ(outcome.in_size, item.input.size());
                    struct stat status;
                    ASSERT_EQ(stat(name.c_str(), &status), 0);
                    EXPECT_EQ(outcome.ino, status.st_ino);
                }
            }
            EXPECT_EQ(outcome.folder_to_sync, -1);
            // Only the scratch file a recompression keeps for the next, empty.
            for (const std::string& left : leftovers()) {
                const std::string& kept = context->scratch.path;
                EXPECT_EQ(kept.substr(kept.rfind('/') + 1), left);
                struct stat status;
                EXPECT_TRUE(fstat(context->scratch.fd, &status) == 0 && status.st_size == 0);
            }
        }
    }
    context.reset();
    EXPECT_TRUE(leftovers().empty());
}

} // namespace

namespace {

// The inputs of the thread tests: uncompressed, zlib and LZMA movies of
// 1 to 40 KiB, the bodies different from file to file.
std::string thread_input(int i)
{
    std::string body = text_like(1000 + size_t(i % 13) * 3000, unsigned(i));
    if (i % 5 == 4)
        body += random_bytes(2000, unsigned(i));
    switch (i % 3) {
    case 0:
        return fws(body, 10);
    case 1:
        return cws(body, 10, -1, 1 + i % 9);
    default:
        return i % 2 == 0 ? fws(body, 9) : cws(body, 9);
    }
}

constexpr int THREAD_FILES = 48;

// What each of the files, in folder, turned into and what it said, when
// threads workers (each with its own context) took them by turns, every
// worker its own share: files i, i + threads, ...; and each file once
// recompressed (-r), once flipped.
struct thread_results {
    std::vector<std::string> bytes;
    std::vector<std::string> lines;
};

thread_results convert_on_threads(test_place& shared, const std::string& folder,
                                  unsigned threads, bool recompress)
{
    mkdir(folder.c_str(), 0755);
    std::vector<std::string> names;
    for (int i = 0; i < THREAD_FILES; ++i) {
        names.push_back(folder + "/m" + std::to_string(i) + ".swf");
        write_file(names.back(), thread_input(i));
    }
    thread_results results;
    results.lines.resize(names.size());
    auto worker = [&](unsigned first) {
        context_ptr context = shared.new_context();
        if (context == nullptr)
            return;
        for (size_t i = first; i < names.size(); i += threads) {
            convert_request request = make_request(recompress ? RECOMPRESS : FLIP,
                                                   names[i].c_str(), names[i].c_str());
            // Each file alternately through libdeflate's blocks and zlib.
            request.better = recompress && i % 2 == 1;
            captured_lines lines;
            convert_outcome outcome = convert_file(*context, request, capturing(lines));
            results.lines[i] = std::to_string(outcome.status) + "\n" + lines.out + lines.err;
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(worker, t);
    for (std::thread& thread : pool)
        thread.join();
    for (const std::string& name : names)
        results.bytes.push_back(read_file(name));
    return results;
}

class ThreadsTest : public ConvertTest, public ::testing::WithParamInterface<unsigned> {};

std::string file_name_only(const std::string& lines, const std::string& folder)
{
    return replace_all(lines, folder, "FOLDER");
}

// Two or four conversions at once in one process write the same bytes and
// say the same as one at a time: nothing a conversion uses is shared.
TEST_P(ThreadsTest, SameBytesAsOneAtATime)
{
    for (bool recompress : {false, true}) {
        SCOPED_TRACE(recompress ? "recompress" : "flip");
        std::string tag = recompress ? "r" : "f";
        thread_results alone = convert_on_threads(shared_, path("alone" + tag), 1, recompress);
        thread_results together =
            convert_on_threads(shared_, path("together" + tag), GetParam(), recompress);
        for (int i = 0; i < THREAD_FILES; ++i) {
            EXPECT_EQ(alone.lines[size_t(i)].substr(0, 2), "0\n") << alone.lines[size_t(i)];
            EXPECT_TRUE(same_bytes(together.bytes[size_t(i)], alone.bytes[size_t(i)])) << i;
            EXPECT_EQ(file_name_only(together.lines[size_t(i)], path("together" + tag)),
                      file_name_only(alone.lines[size_t(i)], path("alone" + tag)))
                << i;
            if (!recompress) {
                EXPECT_NE(alone.bytes[size_t(i)].substr(0, 3), thread_input(i).substr(0, 3)) << i;
            }
        }
    }
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadsTest, ::testing::Values(2u, 4u),
                         [](const auto& info) { return "T" + std::to_string(info.param); });

// The same through the binary: -i -r at -T 4 writes what -T 1 writes, file
// for file, and says the same.
TEST_F(ConvertTest, BinaryAtFourThreadsWritesWhatOneWrites)
{
    run_result results[2];
    std::vector<std::string> bytes[2];
    const char* jobs[2] = {"1", "4"};
    for (int run_index = 0; run_index < 2; ++run_index) {
        std::string folder = path(std::string("T") + jobs[run_index]);
        mkdir(folder.c_str(), 0755);
        std::vector<std::string> args = {"-i", "-r", "-T", jobs[run_index]};
        for (int i = 0; i < THREAD_FILES * 2; ++i) {
            std::string name = "m" + std::to_string(i) + ".swf";
            write_file(folder + "/" + name, thread_input(i));
            args.push_back(name);
        }
        run_options options;
        options.cwd = folder;
        results[run_index] = run(args, options);
        for (int i = 0; i < THREAD_FILES * 2; ++i)
            bytes[run_index].push_back(read_file(folder + "/m" + std::to_string(i) + ".swf"));
    }
    EXPECT_EQ(results[0].status, 0) << results[0].err;
    EXPECT_EQ(results[1].status, 0) << results[1].err;
    EXPECT_EQ(results[1].out, results[0].out);
    EXPECT_EQ(results[1].err, results[0].err);
    for (int i = 0; i < THREAD_FILES * 2; ++i) {
        EXPECT_TRUE(same_bytes(bytes[1][size_t(i)], bytes[0][size_t(i)])) << i;
        EXPECT_EQ(bytes[0][size_t(i)].substr(0, 3), "CWS") << i;
    }
    EXPECT_TRUE(leftovers().empty());
}

} // namespace
