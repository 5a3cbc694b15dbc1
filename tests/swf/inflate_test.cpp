// ISA-L in front of zlib: every stream, sound or damaged, decodes to the
// same bytes and the same result as zlib alone gives it.
#include <cstdio>
#include <zlib.h>

#include "support/deflate_stream.h"
#include "support/harness.h"
#include "support/swf_bytes.h"
#include "swf/converter_io.h"
#include "swf/inflate_engine.h"
#include "swf/swf.h"

namespace {

// One decoding: what the sink got and how it ended.
struct decoding {
    // Body bytes only: decode strips the eight-byte header before filling this in.
    std::string body;
    // Its message pointer is read after decode has closed the engine, so the text must outlive the
    // engine.
    decode_result result;
};

// Decodes stream (a zlib stream and whatever follows it) as the body of a
// movie, with the fast path or with zlib alone.
decoding decode(const std::string& stream, bool fast)
{
    // Three signature bytes, a version byte and a four-byte length make up the eight header bytes.
    // The length is declared as 0, since only the body decoding is under test here.
    std::string file = "CWS\x0a" + le32(0) + stream;
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::fwrite(file.data(), 1, file.size(), in);
    // The decoders are called with the input standing at the first byte of the zlib stream, so the
    // header has to be skipped first.
    std::fseek(in, SWF_HEADER_SIZE, SEEK_SET);
    // Reserves the header so that the body starts at offset 8, as in a real movie. The count is
    // explicit because the literal holds NUL bytes, at which a string function would stop.
    std::fwrite("FWS\x0a\0\0\0\0", 1, SWF_HEADER_SIZE, out);
    conversion c;
    c.in = in;
    c.in_path = "in.swf";
    c.out = out;
    body_sink sink;
    sink.out = &c;
    // Each decoding gets a fresh engine, so nothing left by the fast run can influence the zlib
    // run it is compared with.
    inflate_engine engine;
    open_inflate_engine(engine);
    decoding done;
    done.result = fast ? inflate_swf_body(engine, in, sink) : inflate_body_with_zlib(engine, in, sink);
    close_inflate_engine(engine);
    std::fflush(out);
    // The position serves as the size, so it must be taken before the rewind.
    long size = std::ftell(out);
    std::rewind(out);
    std::string written(static_cast<size_t>(size), '\0');
    size_t got = std::fread(written.data(), 1, written.size(), out);
    // The header written above keeps got at 8 or more; with less, the unsigned subtraction would
    // wrap around.
    done.body = written.substr(SWF_HEADER_SIZE, got - SWF_HEADER_SIZE);
    std::fclose(in);
    std::fclose(out);
    return done;
}

::testing::AssertionResult same_decoding(const std::string& stream)
{
    decoding fast = decode(stream, true);
    decoding slow = decode(stream, false);
    const decode_result& a = fast.result;
    const decode_result& b = slow.result;
    // A std::string cannot be built from a null pointer. Turning both messages into strings also
    // compares their text rather than their addresses.
    std::string a_message = a.message != nullptr ? a.message : "(null)";
    std::string b_message = b.message != nullptr ? b.message : "(null)";
    // Bodies are compared even when decoding fails, so both paths must deliver the same bytes
    // before the error. The input used counts only after success.
    if (a.status != b.status || a.code != b.code || a_message != b_message ||
        a.input_ended != b.input_ended || a.body_length != b.body_length ||
        (a.status == DECODE_DONE && a.data_used != b.data_used) || fast.body != slow.body)
        return ::testing::AssertionFailure()
               << "fast: status " << a.status << " code " << a.code << " " << a_message
               << " ended " << a.input_ended << " body " << a.body_length << " used "
               << a.data_used << "; zlib: status " << b.status << " code " << b.code << " "
               << b_message << " ended " << b.input_ended << " body " << b.body_length
               << " used " << b.data_used;
    return ::testing::AssertionSuccess();
}

// Streams to damage: small enough to cut at every byte and flip every bit.
std::vector<std::string> sample_streams()
{
    // The order matters: EveryFlippedBitDecodesAlike picks the random-bytes stream by its index,
    // 1.
    return {zlib_deflate(text_like(3000, 2), 9), zlib_deflate(random_bytes(700, 3), 6),
            zlib_deflate("", 9), zlib_deflate(text_like(200000, 4), 1)};
}

TEST(InflateEngineTest, SoundStreamsDecodeAlike)
{
    for (const std::string& stream : sample_streams()) {
        EXPECT_TRUE(same_decoding(stream));
        EXPECT_TRUE(same_decoding(stream + "trailing bytes after the stream"));
    }
}

TEST(InflateEngineTest, EveryCutDecodesAlike)
{
    for (const std::string& stream : sample_streams()) {
        // Streams above 4000 bytes are cut at 0, 97, 194 and so on, to bound the number of
        // decodings. Cut 0 is the empty stream, and the whole stream is left to the test above.
        size_t step = stream.size() > 4000 ? 97 : 1;
        for (size_t cut = 0; cut < stream.size(); cut += step)
            EXPECT_TRUE(same_decoding(stream.substr(0, cut))) << "cut at " << cut;
    }
}

TEST(InflateEngineTest, EveryFlippedBitDecodesAlike)
{
    std::string stream = sample_streams()[1];
    for (size_t bit = 0; bit < stream.size() * 8; ++bit) {
        std::string flipped = stream;
        // Bit 13, for example, is in byte 1 under mask 1 << 5. The loop also reaches the stream's
        // two header bytes and its closing check value.
        flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
        EXPECT_TRUE(same_decoding(flipped)) << "bit " << bit;
    }
}

struct HeaderCase {
    const char* label;
    unsigned char first, second;
    friend void PrintTo(const HeaderCase& item, std::ostream* os) { *os << item.label; }
};

class StreamHeaderTest : public ToolTest, public ::testing::WithParamInterface<HeaderCase> {};

// ISA-L takes a few stream headers zlib refuses; those are zlib's to judge,
// with the lines a decompression always gave them.
TEST_P(StreamHeaderTest, GivesZlibsVerdict)
{
    // Only the two header bytes are replaced; the deflate data and the check value stay those of
    // the original stream.
    std::string stream = zlib_deflate(text_like(5000, 7), 9);
    stream[0] = static_cast<char>(GetParam().first);
    stream[1] = static_cast<char>(GetParam().second);
    EXPECT_TRUE(same_decoding(stream));
    // 5008 is the 5000-byte body plus the header, so the declared length is true. The printed
    // sizes leave out four bytes, hence 5004.
    std::string file = "CWS\x0a" + le32(5008) + stream;
    write_file(path("in.swf"), file);
    run_result result = run({"-d", "in.swf", "out.swf"});
    // zlib's own result supplies the expected outcome, so the table rows carry none.
    decoding slow = decode(stream, false);
    std::string sizes = "Compressed size: " + std::to_string(file.size() - 4) +
                        " Uncompressed size: 5004\n";
    if (slow.result.status == DECODE_DONE) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, sizes);
    } else {
        EXPECT_EQ(result.status, 1);
        // The sizes line is expected on failure too, because it is printed whether or not the body
        // inflates.
        EXPECT_EQ(result.out, sizes);
        std::string message = slow.result.message != nullptr ? slow.result.message : "(null)";
        EXPECT_EQ(result.err, "Error while decompressing: " + std::to_string(slow.result.code) +
                                  " : " + message + "\n");
        EXPECT_FALSE(file_exists(path("out.swf")));
    }
    EXPECT_TRUE(leftovers().empty());
}

// zlib wants the two bytes, read as a big-endian number, to be a multiple of 31: 0x78DA is 30938,
// or 31 * 998, while 0x78DB is one more. 0x88 asks for a 64 KiB window, above the 32 KiB limit,
// and 0xBB sets the preset dictionary bit.
INSTANTIATE_TEST_SUITE_P(
    Headers, StreamHeaderTest,
    ::testing::Values(HeaderCase{"Usual", 0x78, 0xDA}, HeaderCase{"SmallWindow", 0x28, 0x15},
                      HeaderCase{"WindowField8", 0x88, 0x98},
                      HeaderCase{"PresetDictionary", 0x78, 0xBB},
                      HeaderCase{"BadCheckBits", 0x78, 0xDB}, HeaderCase{"NotDeflate", 0x79, 0x9C},
                      HeaderCase{"Method15", 0x7F, 0x8E}),
    [](const auto& info) { return info.param.label; });

} // namespace

namespace {

struct DamagedCodeCase {
    const char* label;
    code_damage damage;
    const char* message; // zlib's, or null for a sound stream
    friend void PrintTo(const DamagedCodeCase& item, std::ostream* os) { *os << item.label; }
};

class DamagedCodeTest : public ::testing::TestWithParam<DamagedCodeCase> {};

// A block whose codes zlib refuses, though every symbol sent has a codeword
// and the check value is right: faster inflaters finish such streams, and
// the engine must refuse them as zlib does. Bare, and carrying the body of a
// real movie.
TEST_P(DamagedCodeTest, GivesZlibsVerdict)
{
    std::string movie = read_file(fixture_path("movie-compressed.swf"));
    // The movie's zlib stream starts after its eight-byte header.
    for (const std::string& body : {text_like(3000, 5), zlib_inflate(movie.substr(8))}) {
        std::string lenient;
        std::string stream = damaged_code_stream(body, GetParam().damage, &lenient);
        EXPECT_TRUE(same_decoding(stream));
        EXPECT_TRUE(same_decoding(stream + "tail"));
        // Agreement alone would pass if both paths gave the same unexpected result, so zlib's
        // verdict is also pinned to the table's.
        decoding slow = decode(stream, false);
        if (GetParam().message == nullptr) {
            EXPECT_EQ(slow.result.status, DECODE_DONE);
            EXPECT_EQ(slow.body, lenient);
        } else {
            EXPECT_EQ(slow.result.status, DECODE_FAILED);
            EXPECT_EQ(slow.result.code, Z_DATA_ERROR);
            EXPECT_STREQ(slow.result.message, GetParam().message);
        }
    }
}

// zlib accepts at most 286 literal/length codes and 30 distance codes, which 288 and 32 exceed. An
// invalid distance code is found only while the data is being decoded, after the code tables have
// been accepted.
INSTANTIATE_TEST_SUITE_P(
    Codes, DamagedCodeTest,
    ::testing::Values(
        DamagedCodeCase{"Sound", code_damage::none, nullptr},
        DamagedCodeCase{"IncompleteLiteralLengths", code_damage::litlen_incomplete,
                        "invalid literal/lengths set"},
        DamagedCodeCase{"IncompleteDistances", code_damage::distance_incomplete,
                        "invalid distances set"},
        DamagedCodeCase{"IncompleteCodeLengths", code_damage::length_code_incomplete,
                        "invalid code lengths set"},
        DamagedCodeCase{"LiteralLengths288", code_damage::litlen_288,
                        "too many length or distance symbols"},
        DamagedCodeCase{"Distances32", code_damage::distance_32,
                        "too many length or distance symbols"},
        DamagedCodeCase{"SingleDistanceSentAsOne", code_damage::distance_single_as_one,
                        "invalid distance code"},
        DamagedCodeCase{"EmptyDistancesUsed", code_damage::distance_empty_used,
                        "invalid distance code"}),
    [](const auto& info) { return info.param.label; });

} // namespace
