// The C API called in this process: every conversion's bytes equal the
// command line's over the fixtures and the bench movies, the bounds, every
// error code with the command line's own lines, one context reused a
// thousand times, four threads with four contexts, and inspection against
// -l --json.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nettle/version.h>
#include <zlib.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/swfflip.h"
#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

using context_ptr = std::unique_ptr<swfflip_context, void (*)(swfflip_context*)>;

// The deleter is part of the pointer's type, so a context is freed when its test ends, also when
// an ASSERT returns early. A null from swfflip_context_new is held as null, and the deleter is
// then not called.
context_ptr new_context()
{
    return context_ptr(swfflip_context_new(), swfflip_context_free);
}

// One conversion's outcome through the buffer call.
struct converted {
    int code = 0;
    // Cut to the size the call reported, not to the buffer's capacity, so a failure that reports 0
    // shows here as an empty string.
    std::string bytes;
    swfflip_result result = {};
};

// Converts movie with options into a buffer that is always large enough
// (or capacity bytes when given).
converted convert(swfflip_context* context, const std::string& movie,
                  const swfflip_options& options, size_t capacity = 0)
{
    converted c;
    // A capacity of 0 means "work it out", so a buffer of no bytes cannot be asked for through
    // this helper.
    if (capacity == 0) {
        // The uncompressed form's size, as inspection finds it.
        swfflip_info info;
        swfflip_inspect(context, movie.data(), movie.size(), &info);
        // The larger of the two sizes, as a compressed movie grows when decoded: 300 bytes in with
        // a length of 1000 give 1000. Where inspection could not decode the movie, its length is
        // not used and the input's own size stands.
        uint64_t size = std::max<uint64_t>(movie.size(), info.decoded ? info.length : 0);
        // The uncompressed form needs just that size. The other forms can come out larger than
        // their input when the data does not compress, so the library's bound is asked, and asked
        // for the uncompressed size rather than the compressed input's.
        capacity = options.form == SWFFLIP_FORM_UNCOMPRESSED
                       ? size_t(size)
                       : size_t(swfflip_convert_bound(size_t(size), &options));
    }
    std::vector<unsigned char> out(capacity);
    // Starts at 0 so that bytes is empty if the call returns without setting it.
    size_t size = 0;
    c.code = swfflip_convert(context, movie.data(), movie.size(), out.data(), out.size(), &size,
                             &options, &c.result);
    c.bytes.assign(reinterpret_cast<const char*>(out.data()), size);
    return c;
}

// The library's defaults are filled in first and only form and level are then replaced. Tests that
// need another field change it on the returned copy, so each test shows just what it departs from.
swfflip_options options_for(int form, int level = 9)
{
    swfflip_options options;
    swfflip_options_init(&options);
    options.form = form;
    options.level = level;
    return options;
}

// The movies of the table: the fixtures that are movies, and the bench movies.
std::vector<std::string> table_movies()
{
    std::vector<std::string> paths;
    for (const char* name : {"movie-uncompressed.swf", "movie-compressed.swf", "movie-lzma.swf",
                             "bitmap.swf", "length-too-long.swf", "lzma-length-wrong.swf",
                             "stylesheet-v50.swf", "trailing-bytes.swf"})
        paths.push_back(fixture_path(name));
    // Beside the repository, as the other tests find them.
    std::string bench = fixture_path("../../../shared/bench-movies");
    // The variable replaces the default folder; the two are not searched together.
    if (const char* folder = std::getenv("SWFFLIP_BENCH_MOVIES"))
        bench = folder;
    // The length is tested before the ending because size() - 4 is unsigned: for a name of three
    // characters it would wrap to a huge offset and compare would throw. The test also leaves out
    // a file called just ".swf".
    for (const std::string& name : list_folder(bench))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".swf") == 0)
            paths.push_back(bench + "/" + name);
    return paths;
}

// A form and level, and the command line that writes the same result.
struct FormCase {
    const char* label;
    int form;
    // Has to agree with the digit in args, or the two sides compress differently. The uncompressed
    // row passes no digit, and its 9 is the default of options_for.
    int level;
    std::vector<std::string> args; // before the two names
};

// FourThreadsFourContexts finds its expected bytes by position in this table. It takes the number
// of rows from the table itself, so rows may be added, but both of its loops must go through them
// in the same order.
const FormCase FORM_CASES[] = {
    {"uncompressed", SWFFLIP_FORM_UNCOMPRESSED, 9, {"-r", "-d"}},
    {"zlib1", SWFFLIP_FORM_ZLIB, 1, {"-r", "-1"}},
    {"zlib6", SWFFLIP_FORM_ZLIB, 6, {"-r", "-6"}},
    {"zlib9", SWFFLIP_FORM_ZLIB, 9, {"-r", "-9"}},
    {"lzma6", SWFFLIP_FORM_LZMA, 6, {"-r", "-z", "-6"}},
    {"blocks9", SWFFLIP_FORM_ZLIB_BLOCKS, 9, {"-r", "-b", "-9"}},
};

// Adds nothing to ToolTest; it gives these tests their own suite name while they use the scratch
// folder that ToolTest provides.
class ApiTest : public ToolTest {};

// Every movie in every form: the bytes of swfflip_convert and of
// swfflip_convert_fd are the command line's, byte for byte.
TEST_F(ApiTest, EveryFormEqualsTheCommandLine)
{
    // One context serves all movies and forms, so anything a call left behind in it would show as
    // wrong bytes in a later one.
    context_ptr context = new_context();
    ASSERT_NE(context, nullptr);
    for (const std::string& movie_path : table_movies()) {
        std::string movie = read_file(movie_path);
        for (const FormCase& form : FORM_CASES) {
            SCOPED_TRACE(movie_path + " " + form.label);
            std::vector<std::string> args = form.args;
            args.push_back(movie_path);
            args.push_back(path("expected.swf"));
            // The name is cleared first, so the result of the previous form can never be compared
            // in place of this one's.
            remove(path("expected.swf").c_str());
            run_result cli = run(args);
            ASSERT_EQ(cli.status, 0) << cli.err;
            std::string expected = read_file(path("expected.swf"));

            swfflip_options options = options_for(form.form, form.level);
            converted c = convert(context.get(), movie, options);
            EXPECT_EQ(c.code, SWFFLIP_OK) << c.result.message;
            EXPECT_TRUE(same_bytes(c.bytes, expected));
            EXPECT_EQ(c.result.out_size, expected.size());
            EXPECT_STREQ(c.result.message, "");

            // Descriptors: a regular file from its start into an empty one.
            int in = open(movie_path.c_str(), O_RDONLY | O_CLOEXEC);
            // O_TRUNC matters here: the same name is used for every form, and a shorter result
            // would otherwise keep the tail of a longer one before it.
            int out = open(path("fd.swf").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(in, 0);
            ASSERT_GE(out, 0);
            swfflip_result result;
            EXPECT_EQ(swfflip_convert_fd(context.get(), in, out, &options, &result), SWFFLIP_OK)
                << result.message;
            close(in);
            close(out);
            EXPECT_TRUE(same_bytes(read_file(path("fd.swf")), expected));
        }
    }
}

// Descriptors that cannot be read or written in place (a pipe in, an
// output file already holding bytes at its end) give the same bytes.
TEST_F(ApiTest, PipesAndFilesReadFromTheirMiddle)
{
    context_ptr context = new_context();
    std::string movie = read_file(fixture_path("movie-compressed.swf"));
    swfflip_options options = options_for(SWFFLIP_FORM_UNCOMPRESSED);
    // The buffer call's result serves as the reference here; EveryFormEqualsTheCommandLine is what
    // ties that call to the command line.
    std::string expected = convert(context.get(), movie, options).bytes;
    ASSERT_FALSE(expected.empty());

    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    // The pipe is fed from a second thread because it holds only a limited amount. A movie larger
    // than that would block write() until someone reads, and the reader is the conversion on this
    // thread.
    std::thread writer([&] {
        size_t done = 0;
        // write() may take fewer bytes than offered, so the loop goes on from where the last call
        // stopped.
        while (done < movie.size()) {
            ssize_t put = write(pipe_ends[1], movie.data() + done, movie.size() - done);
            if (put <= 0)
                break;
            done += size_t(put);
        }
        // The conversion sees the end of its input only when the last writing end is closed.
        // Without this, its read would wait forever.
        close(pipe_ends[1]);
    });
    // Four bytes stand in the file before the conversion. With O_APPEND the result has to follow
    // them and leave them as they are.
    write_file(path("out.swf"), "0123");
    int out = open(path("out.swf").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // An empty file opened for appending: the length field of a lying
    // movie is still corrected in place.
    std::string liar = cws(read_file(fixture_path("movie-uncompressed.swf")).substr(8), 10, 12345);
    std::string fixed = convert(context.get(), liar, options).bytes;
    // On Linux a positioned write to a descriptor opened with O_APPEND still lands at the end of
    // the file. This case therefore checks that the corrected length ends up in the header and not
    // behind the movie.
    int appending = open(path("append.swf").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    write_file(path("liar.swf"), liar);
    int liar_in = open(path("liar.swf").c_str(), O_RDONLY | O_CLOEXEC);
    swfflip_result appended;
    EXPECT_EQ(swfflip_convert_fd(context.get(), liar_in, appending, &options, &appended), SWFFLIP_OK);
    // Shows that the input really had a wrong length; without it the comparison below could pass
    // on a movie that needed no correction.
    EXPECT_EQ(appended.length_fixed, 1);
    close(liar_in);
    close(appending);
    EXPECT_TRUE(same_bytes(read_file(path("append.swf")), fixed));
    swfflip_result result;
    EXPECT_EQ(swfflip_convert_fd(context.get(), pipe_ends[0], out, &options, &result), SWFFLIP_OK);
    // Joined only after the conversion has drained the pipe. Joined earlier, this thread would
    // wait for a writer that is itself waiting for a reader.
    writer.join();
    close(pipe_ends[0]);
    close(out);
    EXPECT_TRUE(same_bytes(read_file(path("out.swf")), "0123" + expected));
    EXPECT_EQ(result.in_size, movie.size());
}

// zlib's memory level is passed on: the body is what zlib writes with it.
TEST_F(ApiTest, MemoryLevelIsZlibs)
{
    context_ptr context = new_context();
    std::string body = text_like(300000);
    std::string movie = fws(body);
    // 8 is zlib's own default, and 9 and 1 are the two ends of its range.
    for (int mem_level : {8, 9, 1}) {
        swfflip_options options = options_for(SWFFLIP_FORM_ZLIB, 6);
        options.mem_level = mem_level;
        converted c = convert(context.get(), movie, options);
        ASSERT_EQ(c.code, SWFFLIP_OK);
        // Both sides skip the eight header bytes, which are never compressed: the zlib stream
        // starts right after them.
        EXPECT_TRUE(same_bytes(c.bytes.substr(8), zlib_deflate(movie.substr(8), 6, mem_level)))
            << "memory level " << mem_level;
    }
}

// A bomb stays bounded by max_output, and a buffer too small says so.
TEST_F(ApiTest, Bounds)
{
    context_ptr context = new_context();
    // The body is 3 + 16777216 = 16777219 bytes, so the whole movie with its eight header bytes is
    // 16777227.
    std::string body = std::string(3, '\0') + std::string(16 << 20, 'x'); // 16 MiB
    std::string bomb = cws(body);
    // Makes sure the input is a bomb at all. Deflate shrinks a run of one byte about a thousand to
    // one, which puts this movie near 16 KB, well below the limit here.
    ASSERT_LT(bomb.size(), 100000u);
    swfflip_options options = options_for(SWFFLIP_FORM_UNCOMPRESSED);
    options.name = "bomb.swf";

    // 1 << 20 is the 1048576 that the message below names.
    options.max_output = 1 << 20;
    converted limited = convert(context.get(), bomb, options);
    EXPECT_EQ(limited.code, SWFFLIP_ERROR_OUTPUT_LIMIT);
    EXPECT_STREQ(limited.result.message,
                 "Decompressed movie larger than the limit of 1048576 bytes: bomb.swf\n");
    EXPECT_TRUE(limited.bytes.empty());
    // Its decoding stopped near the bound, not at the end of the bomb.
    EXPECT_LE(limited.result.out_size, (1u << 20) + 65536u);

    // Exactly the movie's length passes; one byte less does not.
    options.max_output = 8 + body.size();
    EXPECT_EQ(convert(context.get(), bomb, options).code, SWFFLIP_OK);
    options.max_output = 8 + body.size() - 1;
    EXPECT_EQ(convert(context.get(), bomb, options).code, SWFFLIP_ERROR_OUTPUT_LIMIT);
    // An uncompressed movie is held to it too, and a recompression's middle step.
    EXPECT_EQ(convert(context.get(), fws(body), options).code, SWFFLIP_ERROR_OUTPUT_LIMIT);
    // max_output is still one byte below the movie's length. The LZMA result would be tiny, so the
    // refusal can only come from the size of the decoded movie in between.
    options.form = SWFFLIP_FORM_LZMA;
    EXPECT_EQ(convert(context.get(), bomb, options).code, SWFFLIP_ERROR_OUTPUT_LIMIT);

    // The buffer: one byte short fails, the exact size passes.
    options = options_for(SWFFLIP_FORM_UNCOMPRESSED);
    // Less than a header, just a header, and all but the last byte. A capacity of 0 is not in the
    // list because convert takes it as a request to choose the size.
    for (size_t capacity : {size_t(1), size_t(8), 8 + body.size() - 1})
        EXPECT_EQ(convert(context.get(), bomb, options, capacity).code,
                  SWFFLIP_ERROR_DST_TOO_SMALL)
            << capacity;
    // A buffer with no spare byte must do, so the library may not ask for more room than the
    // result takes.
    converted exact = convert(context.get(), bomb, options, 8 + body.size());
    EXPECT_EQ(exact.code, SWFFLIP_OK);
    EXPECT_TRUE(same_bytes(exact.bytes, fws(body)));
    options.form = SWFFLIP_FORM_ZLIB;
    // The result is near 16 KB, so a compressing conversion too runs out of room in 100 bytes.
    EXPECT_EQ(convert(context.get(), fws(body), options, 100).code, SWFFLIP_ERROR_DST_TOO_SMALL);
}

// One case of the error table: an input, the form asked, the code, and the
// command line (run on the same bytes as NAME) whose standard error is the
// result's message.
struct ErrorCase {
    const char* label;
    std::string input;
    int form;
    bool salvage;
    // Negative for a failure, which must leave no bytes; SWFFLIP_SALVAGED is not negative and
    // comes with a result.
    int code;
    std::vector<std::string> args; // before NAME and OUT; empty: no command line to compare
};

// The inputs are cut from fixture files, so the table is built when the test asks for it and not
// as a constant.
std::vector<ErrorCase> error_cases()
{
    std::string body = read_file(fixture_path("movie-uncompressed.swf")).substr(8);
    std::string whole = cws(body);
    std::string flipped = whole;
    // XOR with a value other than zero always changes the byte. Offset 20 lies beyond the eight
    // header bytes and zlib's own two, so the header still reads well and the fault is met inside
    // the compressed data.
    flipped[20] = char(flipped[20] ^ 0x55);
    std::string lzma = read_file(fixture_path("movie-lzma.swf"));
    // "cut-stream" and "salvaged" use the same half movie: salvage turns the error into a result.
    // "lzma-short-header" keeps 12 bytes, which is enough for the common header of eight and the
    // compressed length of four, but holds none of the LZMA properties that follow them.
    return {
        {"short-header", "FWS", SWFFLIP_FORM_ZLIB, false, SWFFLIP_ERROR_SHORT_HEADER, {"-r"}},
        {"empty", "", SWFFLIP_FORM_UNCOMPRESSED, false, SWFFLIP_ERROR_SHORT_HEADER, {"-r", "-d"}},
        {"not-swf", read_file(fixture_path("not-swf-text.swf")), SWFFLIP_FORM_ZLIB, false,
         SWFFLIP_ERROR_NOT_SWF, {"-r"}},
        {"no-lzma-form", scaleform(fws(body)), SWFFLIP_FORM_LZMA, false,
         SWFFLIP_ERROR_NO_LZMA_FORM, {"-r", "-z"}},
        {"codec", flipped, SWFFLIP_FORM_UNCOMPRESSED, false, SWFFLIP_ERROR_CODEC, {"-r", "-d"}},
        {"cut-stream", whole.substr(0, whole.size() / 2), SWFFLIP_FORM_UNCOMPRESSED, false,
         SWFFLIP_ERROR_CUT_STREAM, {"-r", "-d"}},
        {"cut-lzma", lzma.substr(0, lzma.size() / 2), SWFFLIP_FORM_ZLIB, false,
         SWFFLIP_ERROR_CUT_STREAM, {"-r"}},
        {"lzma-short-header", lzma.substr(0, 12), SWFFLIP_FORM_UNCOMPRESSED, false,
         SWFFLIP_ERROR_SHORT_HEADER, {"-r", "-d"}},
        {"nothing-to-salvage", fws("\x08"), SWFFLIP_FORM_UNCOMPRESSED, true,
         SWFFLIP_ERROR_NOTHING_TO_SALVAGE, {"-r", "-d", "--salvage"}},
        {"salvaged", whole.substr(0, whole.size() / 2), SWFFLIP_FORM_ZLIB, true, SWFFLIP_SALVAGED,
         {"-r", "--salvage"}},
    };
}

// Every code a movie can cause, with the command line's own lines.
TEST_F(ApiTest, ErrorCodesAndTheirLines)
{
    context_ptr context = new_context();
    for (const ErrorCase& item : error_cases()) {
        SCOPED_TRACE(item.label);
        swfflip_options options = options_for(item.form);
        options.salvage = item.salvage;
        // The messages contain the movie's name, so both sides are given the same path; otherwise
        // the lines could not be equal.
        std::string name = path("in.swf");
        // Only the pointer is stored in options, so name has to stay alive and unchanged until the
        // conversion is done.
        options.name = name.c_str();
        // The fixed 1 MiB keeps convert from inspecting the movie first, so the damaged input
        // meets the conversion alone.
        converted c = convert(context.get(), item.input, options, 1 << 20);
        EXPECT_EQ(c.code, item.code) << swfflip_code_text(c.code) << ": " << c.result.message;
        EXPECT_EQ(c.result.code, item.code);
        if (item.code < 0) {
            EXPECT_TRUE(c.bytes.empty());
        }
        write_file(name, item.input);
        std::vector<std::string> args = item.args;
        args.push_back(name);
        args.push_back(path("out.swf"));
        // Cleared so that a salvaged result is compared with what this run wrote and not with an
        // earlier file.
        remove(path("out.swf").c_str());
        run_result cli = run(args);
        // The tool exits with 2 when it salvaged something and with 1 when there is no result.
        EXPECT_EQ(cli.status, item.code == SWFFLIP_SALVAGED ? 2 : 1);
        // The message has to be the whole of standard error, line ends included.
        EXPECT_EQ(std::string(c.result.message), cli.err);
        if (item.code == SWFFLIP_SALVAGED) {
            EXPECT_TRUE(same_bytes(c.bytes, read_file(path("out.swf"))));
            // The line is put together again from the result's separate fields, which proves that
            // the numbers and the message agree. snprintf cuts at 511 characters, and a longer
            // line would then fail the comparison.
            char line[512];
            std::snprintf(line, sizeof line, "%s: salvaged %llu of %lu bytes, %u of %u frames: %s\n",
                          name.c_str(), (unsigned long long)c.result.salvage_length,
                          (unsigned long)c.result.salvage_declared_length,
                          c.result.salvage_frames, c.result.salvage_declared_frames,
                          c.result.salvage_reason);
            EXPECT_EQ(line, cli.err);
        }
    }
}

// What no movie causes: bad arguments, and descriptors that fail.
TEST_F(ApiTest, ArgumentAndDescriptorErrors)
{
    context_ptr context = new_context();
    std::string movie = read_file(fixture_path("movie-compressed.swf"));
    // Far too small for this movie, so the argument errors below also show that arguments are
    // checked before the buffer's size counts.
    char out[16];
    // Not 0, so the check after the first call proves that a refused call sets it to 0.
    size_t size = 1;
    swfflip_options options = options_for(SWFFLIP_FORM_ZLIB);
    EXPECT_EQ(swfflip_convert(nullptr, movie.data(), movie.size(), out, sizeof out, &size,
                              &options, nullptr),
              SWFFLIP_ERROR_ARGUMENT);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(swfflip_convert(context.get(), nullptr, 5, out, sizeof out, &size, &options, nullptr),
              SWFFLIP_ERROR_ARGUMENT);
    EXPECT_EQ(swfflip_convert(context.get(), movie.data(), movie.size(), out, sizeof out, nullptr,
                              &options, nullptr),
              SWFFLIP_ERROR_ARGUMENT);
    // Each function spoils one field of otherwise good options, so the refusal can have no other
    // cause. The numbers are the nearest ones outside the ranges: forms run from 0 to 3 and levels
    // from 1 to 9.
    for (auto change : std::vector<void (*)(swfflip_options&)>{
             [](swfflip_options& o) { o.form = 4; }, [](swfflip_options& o) { o.form = -1; },
             [](swfflip_options& o) { o.level = 0; }, [](swfflip_options& o) { o.level = 10; },
             [](swfflip_options& o) { o.mem_level = 0; },
             [](swfflip_options& o) { o.name = nullptr; }}) {
        swfflip_options bad = options_for(SWFFLIP_FORM_ZLIB);
        change(bad);
        swfflip_result result;
        EXPECT_EQ(swfflip_convert(context.get(), movie.data(), movie.size(), out, sizeof out,
                                  &size, &bad, &result),
                  SWFFLIP_ERROR_ARGUMENT);
        EXPECT_EQ(result.code, SWFFLIP_ERROR_ARGUMENT);
    }
    swfflip_info info;
    EXPECT_EQ(swfflip_inspect(context.get(), nullptr, 3, &info), SWFFLIP_ERROR_ARGUMENT);
    EXPECT_EQ(swfflip_inspect(nullptr, movie.data(), movie.size(), &info), SWFFLIP_ERROR_ARGUMENT);

    // A folder cannot be read; a full device cannot be written.
    options.form = SWFFLIP_FORM_UNCOMPRESSED;
    // Opening a folder for reading succeeds and only read() fails on it, so the error arises
    // within the conversion and not as a bad argument.
    int folder = open(scratch_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    swfflip_result result;
    EXPECT_EQ(swfflip_convert_fd(context.get(), folder, null_out, &options, &result),
              SWFFLIP_ERROR_READ);
    // No name was set in these options, so the message shows the default one, "-".
    EXPECT_EQ(std::string(result.message), "Read error: Is a directory : -\n");
    close(folder);
    close(null_out);
    write_file(path("in.swf"), movie);
    int in = open(path("in.swf").c_str(), O_RDONLY | O_CLOEXEC);
    // Linux opens this device normally and fails each write to it with "No space left on device".
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(swfflip_convert_fd(context.get(), in, full, &options, &result), SWFFLIP_ERROR_WRITE);
    EXPECT_EQ(std::string(result.message), "Write error: No space left on device\n");
    close(in);
    close(full);
    // Descriptor 1 is standard output, a valid number, so it is the input of -1 that has to be
    // refused.
    EXPECT_EQ(swfflip_convert_fd(context.get(), -1, 1, &options, &result), SWFFLIP_ERROR_ARGUMENT);

    // Every code has its own text.
    std::vector<std::string> texts;
    // Relies on the codes being consecutive, with these two at the ends. A new code beyond either
    // end needs the loop's bounds moved, or its text goes unchecked.
    for (int code = SWFFLIP_ERROR_NOTHING_TO_SALVAGE; code <= SWFFLIP_SALVAGED; ++code)
        texts.push_back(swfflip_code_text(code));
    // Sorting brings equal texts next to each other, which unique needs in order to find them; it
    // returns the end only when there are none.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
    EXPECT_STREQ(swfflip_code_text(-99), "unknown code");
}

// Open descriptors, counted.
size_t open_descriptors()
{
    return list_folder("/proc/self/fd").size();
}

// One context, a thousand calls of every kind: neither memory nor
// descriptors grow once the first calls have sized its buffers.
TEST_F(ApiTest, OneContextThousandCalls)
{
    context_ptr context = new_context();
    std::vector<std::string> movies = {read_file(fixture_path("movie-uncompressed.swf")),
                                       read_file(fixture_path("movie-compressed.swf")),
                                       read_file(fixture_path("movie-lzma.swf")),
                                       read_file(fixture_path("not-swf-text.swf"))};
    write_file(path("in.swf"), movies[1]);
    // Allocated once, outside the rounds, so the memory figures compare the library's use and not
    // the test's buffer.
    std::vector<unsigned char> out(1 << 20);
    // Round 13, for example, takes movie 13 % 4 = 1, form 1 and level 1 + 13 % 9 = 5. The pattern
    // of movie, form and level repeats after 36 rounds.
    auto one_round = [&](int i) {
        const std::string& movie = movies[i % movies.size()];
        swfflip_options options = options_for(i % 4, 1 + i % 9);
        size_t size;
        swfflip_result result;
        // The outcome is left unchecked on purpose: one of the movies is not a movie, and the
        // failing paths must give back their memory as well.
        swfflip_convert(context.get(), movie.data(), movie.size(), out.data(), out.size(), &size,
                        &options, &result);
        swfflip_info info;
        swfflip_inspect(context.get(), movie.data(), movie.size(), &info);
        if (i % 10 == 0) {
            int in = open(path("in.swf").c_str(), O_RDONLY | O_CLOEXEC);
            int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
            swfflip_convert_fd(context.get(), in, null_out, &options, &result);
            swfflip_inspect_fd(context.get(), in, &info);
            close(in);
            close(null_out);
        }
    };
    // A hundred rounds pass through all 36 combinations of the buffer call, so its buffers have
    // reached their size before anything is measured.
    for (int i = 0; i < 100; ++i)
        one_round(i);
    size_t descriptors = open_descriptors();
    // The bytes malloc has handed out and not yet got back. Taken after the descriptor count, so
    // the listing's own strings are gone by then.
    size_t in_use = mallinfo2().uordblks;
    for (int i = 0; i < 1000; ++i)
        one_round(i);
    EXPECT_EQ(open_descriptors(), descriptors);
    // Using less than before is fine; only growth is a failure.
    EXPECT_LE(mallinfo2().uordblks, in_use);
}

// Four threads, four contexts, at once: each gets the bytes one thread alone gets.
TEST_F(ApiTest, FourThreadsFourContexts)
{
    std::vector<std::string> movies;
    for (const char* name : {"movie-uncompressed.swf", "movie-compressed.swf", "movie-lzma.swf",
                             "bitmap.swf"})
        movies.push_back(read_file(fixture_path(name)));
    std::vector<std::string> expected;
    context_ptr alone = new_context();
    // Filled movie by movie, with the forms in table order, so the result for movie m and form f
    // stands at m * 6 + f while the table has six rows. The check at the end depends on this
    // order.
    for (const std::string& movie : movies)
        for (const FormCase& form : FORM_CASES)
            expected.push_back(convert(alone.get(), movie, options_for(form.form, form.level)).bytes);

    // Sized before the threads start. Each thread then appends only to its own element and only
    // reads the movies, so no lock is needed.
    std::vector<std::vector<std::string>> got(4);
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it while the threads run. The rest
    // is captured by reference and outlives them, as they are joined below.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            context_ptr context = new_context();
            for (int round = 0; round < 3; ++round)
                for (size_t m = 0; m < movies.size(); ++m)
                    for (const FormCase& form : FORM_CASES) {
                        swfflip_options options = options_for(form.form, form.level);
                        // The expected bytes were made with the default number of threads, so this
                        // also checks that the number does not change the result.
                        options.threads = 2;
                        // Adding t makes each thread start at a different movie, so different work
                        // tends to run at the same time.
                        got[t].push_back(convert(context.get(), movies[(m + t) % movies.size()],
                                                 options)
                                             .bytes);
                    }
        });
    // got may be read only after all threads have ended.
    for (std::thread& thread : threads)
        thread.join();
    size_t forms = std::size(FORM_CASES);
    for (int t = 0; t < 4; ++t)
        for (size_t i = 0; i < got[t].size(); ++i) {
            // Undoes the thread's loops. For thread 3 and call 20 with six forms, m is 20 / 6 = 3,
            // the movie is (3 + 3) % 4 = 2, and the place in expected is 2 * 6 + 20 % 6 = 14. The
            // remainder by the number of movies folds the three rounds onto one.
            size_t m = (i / forms) % movies.size();
            size_t want = ((m + t) % movies.size()) * forms + i % forms;
            EXPECT_TRUE(same_bytes(got[t][i], expected[want])) << "thread " << t << " call " << i;
        }
}

// Appends "KEY":VALUE as -l --json writes it.
std::string json_field(const char* key, const std::string& value)
{
    return std::string("\"") + key + "\":" + value;
}

// swfflip_inspect and swfflip_inspect_fd report what -l --json and -t say.
TEST_F(ApiTest, InspectionIsTheReport)
{
    context_ptr context = new_context();
    std::vector<std::string> movies = table_movies();
    movies.push_back(fixture_path("not-swf-text.swf"));
    std::string body = read_file(fixture_path("movie-uncompressed.swf")).substr(8);
    std::string whole = cws(body);
    // Half a compressed movie brings in the fields for salvage and problems, which an intact movie
    // would leave untested.
    write_file(path("cut.swf"), whole.substr(0, whole.size() / 2));
    movies.push_back(path("cut.swf"));
    for (const std::string& movie_path : movies) {
        SCOPED_TRACE(movie_path);
        std::string movie = read_file(movie_path);
        swfflip_info info;
        // Inspection succeeds even for a text file or a cut movie: what is wrong with the movie is
        // told in info, not by the return code.
        ASSERT_EQ(swfflip_inspect(context.get(), movie.data(), movie.size(), &info), SWFFLIP_OK);
        run_result json = run({"-l", "--json", movie_path});
        // Looks for the pair anywhere in the output, so the order of fields does not matter. The
        // quotes around the key keep "length" from matching "length_field".
        auto expect_field = [&](const char* key, const std::string& value) {
            EXPECT_NE(json.out.find(json_field(key, value)), std::string::npos)
                << key << " " << value << " in " << json.out;
        };
        // Something not known must appear as null, so that it cannot be taken for a real 0.
        auto number = [](int known, uint64_t value) {
            return known ? std::to_string(value) : std::string("null");
        };
        expect_field("form", info.form_known ? "\"" + std::string(info.signature) + "\"" : "null");
        expect_field("version", number(info.form_known, info.version));
        expect_field("file_size", number(info.file_size_known, info.file_size));
        expect_field("length_field", number(info.form_known, info.length_field));
        expect_field("length", number(info.decoded, info.length));
        expect_field("trailing_bytes", number(info.decoded, info.trailing_bytes));
        expect_field("frame_count", number(info.frame_count_known, info.frame_count));
        expect_field("frames_found", number(info.walked, info.frames_found));
        expect_field("tags", number(info.walked, info.tags));
        // Three outcomes: null when the tags were never walked, as false would claim that the end
        // tag is absent.
        expect_field("end_tag", !info.walked ? "null" : info.end_tag ? "true" : "false");
        expect_field("status", "\"" + std::string(info.status_word) + "\"");
        if (info.stage_known)
            expect_field("stage", "{\"x_min\":" + std::to_string(info.x_min) +
                                      ",\"x_max\":" + std::to_string(info.x_max) +
                                      ",\"y_min\":" + std::to_string(info.y_min) +
                                      ",\"y_max\":" + std::to_string(info.y_max) + "}");
        if (info.salvage_known)
            expect_field("salvage", "{\"bytes\":" + std::to_string(info.salvage_bytes) +
                                        ",\"frames\":" + std::to_string(info.salvage_frames) +
                                        "}");
        // -t's lines are the problems, in order, with their kinds in the JSON.
        run_result test = run({"-t", movie_path});
        EXPECT_EQ(test.status, info.status);
        std::string lines;
        // problem_count can be higher than the number of problems stored, so the loop stops at the
        // array's size.
        unsigned kept = info.problem_count < SWFFLIP_MAX_PROBLEMS ? info.problem_count
                                                                  : SWFFLIP_MAX_PROBLEMS;
        for (unsigned i = 0; i < kept; ++i) {
            lines += movie_path + (info.problems[i].error ? ": error: " : ": warning: ") +
                     info.problems[i].text + "\n";
            expect_field("kind", "\"" + std::string(swfflip_problem_kind_name(
                                            info.problems[i].kind)) + "\"");
        }
        // All of standard error is compared, so a line too many, or one out of order, fails as
        // well.
        EXPECT_EQ(test.err, lines);
        // The collection's fields, as the JSON writes them.
        auto hex = [](int known, const unsigned char* digest) {
            if (!known)
                return std::string("null");
            static const char* const DIGITS = "0123456789abcdef";
            std::string text = "\"";
            // A SHA-256 digest has 32 bytes and gives 64 digits, high half first: the byte 0xa7
            // becomes "a7".
            for (int i = 0; i < 32; ++i) {
                text += DIGITS[digest[i] >> 4];
                text += DIGITS[digest[i] & 15];
            }
            return text + "\"";
        };
        expect_field("sha256", hex(info.sha256_known, info.sha256));
        expect_field("movie_sha256", hex(info.movie_sha256_known, info.movie_sha256));
        // null stands for two cases here: the scripts were not examined, or they were and avm is
        // 0.
        expect_field("avm", number(info.scripts_known && info.avm != 0, unsigned(info.avm)));
        expect_field("movies_inside", number(info.movies_inside_known, info.movies_inside));
        expect_field("metadata",
                     !info.metadata_known ? "null" : info.metadata ? "true" : "false");
        if (info.scripts_known)
            expect_field("scripts", "{\"do_action\":" + std::to_string(info.do_action) +
                                        ",\"do_init_action\":" +
                                        std::to_string(info.do_init_action) +
                                        ",\"sprite_do_action\":" +
                                        std::to_string(info.do_action_in_sprites) +
                                        ",\"sprite_do_init_action\":" +
                                        std::to_string(info.do_init_action_in_sprites) +
                                        ",\"do_abc\":" + std::to_string(info.do_abc) + "}");
        EXPECT_EQ(info.zlib_settings_known, 0);

        // The same through a descriptor.
        int fd = open(movie_path.c_str(), O_RDONLY | O_CLOEXEC);
        swfflip_info by_fd;
        ASSERT_EQ(swfflip_inspect_fd(context.get(), fd, &by_fd), SWFFLIP_OK);
        close(fd);
        EXPECT_EQ(std::memcmp(by_fd.sha256, info.sha256, sizeof info.sha256), 0);
        EXPECT_EQ(std::memcmp(by_fd.movie_sha256, info.movie_sha256, sizeof info.movie_sha256),
                  0);
        // Compares the raw bytes, padding and unused ends of texts included, and neither struct
        // was cleared by the test. Both calls therefore have to fill the whole struct, not just
        // the fields they know. The digests are compared first so that a difference there is
        // reported by itself.
        EXPECT_EQ(std::memcmp(&by_fd, &info, sizeof info), 0);
    }
}

// Compares the macros this test was compiled with against what the linked library reports, so a
// header and a library that do not belong together are noticed.
TEST(ApiVersionTest, VersionsOfTheLibraryAndItsLibraries)
{
    EXPECT_STREQ(swfflip_version(), SWFFLIP_VERSION);
    EXPECT_EQ(swfflip_version_number(), unsigned(SWFFLIP_VERSION_NUMBER));
    // zlibVersion() asks the zlib loaded in this process, not the header, so the two agree only if
    // the library reports the one in use.
    EXPECT_STREQ(swfflip_zlib_version(), zlibVersion());
    EXPECT_NE(swfflip_lzma_version(), nullptr);
    EXPECT_STRNE(swfflip_libdeflate_version(), "");
    // nettle gives its version as two numbers, so the expected text, major and minor with a dot
    // between, is put together here.
    EXPECT_EQ(swfflip_nettle_version(), std::to_string(nettle_version_major()) + "." +
                                            std::to_string(nettle_version_minor()));
}

} // namespace
