// Reading movies without converting them (-t, -l, -l --json), end to end:
// every problem alone with its line and status, the fixtures, the list's
// rows and totals, JSON read back by Python, the length -l gives against
// what a decompression writes, -t against -d over damaged movies, and the
// option lines that are refused or taken.
#include <lzma.h>
#include <nettle/sha2.h>
#include <zlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "support/deflate_stream.h"
#include "support/harness.h"
#include "support/swf_walk.h"
#include "support/swf_bytes.h"

namespace {

// ---- Movies built here

std::string le16(unsigned value)
{
    return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}

// The stage rectangle as a movie stores it: the field size in 5 bits, then
// x_min, x_max, y_min and y_max in that many bits each, highest bit first,
// padded to a byte.
std::string stage_rect(unsigned bits, int32_t x_min, int32_t x_max, int32_t y_min, int32_t y_max)
{
    std::vector<bool> stream;
    auto put = [&stream](uint32_t value, unsigned count) {
        for (unsigned bit = count; bit-- > 0;)
            stream.push_back(((value >> bit) & 1u) != 0);
    };
    put(bits, 5);
    for (int32_t field : {x_min, x_max, y_min, y_max})
        put(static_cast<uint32_t>(field), bits);
    std::string bytes((stream.size() + 7) / 8, '\0');
    for (size_t i = 0; i < stream.size(); ++i)
        if (stream[i])
            bytes[i / 8] = static_cast<char>(bytes[i / 8] | (0x80 >> (i % 8)));
    return bytes;
}

constexpr unsigned TAG_END = 0;
constexpr unsigned TAG_SHOW_FRAME = 1;
constexpr unsigned TAG_DEFINE_BITS = 6;
constexpr unsigned TAG_BACKGROUND = 9;
constexpr unsigned TAG_DO_ACTION = 12;

// One tag: code and length in 16 bits, or the length in 32 bits after them
// when asked for or when the data has 63 bytes or more; then the data.
std::string tag(unsigned code, const std::string& data, bool long_form = false)
{
    if (!long_form && data.size() < 0x3F)
        return le16(code << 6 | unsigned(data.size())) + data;
    return le16(code << 6 | 0x3F) + le32(uint32_t(data.size())) + data;
}

// A body: the stage rectangle, the frame rate (8.8 fixed point), the frame
// count and the tags.
std::string movie_body(const std::string& rect, unsigned rate, unsigned frames,
                       const std::vector<std::string>& tags)
{
    std::string body = rect + le16(rate) + le16(frames);
    for (const std::string& one : tags)
        body += one;
    return body;
}

// Most movies here: 552 x 401 pixels with a corner left of and above the
// origin, at 29.96875 frames per second (stored 0x1DF8).
const std::string STAGE = stage_rect(15, -40, 11000, -20, 8000);
constexpr unsigned RATE = 0x1DF8;

// The header of a movie without its tags: rectangle, rate, frame count.
const std::string BODY_START = movie_body(STAGE, RATE, 1, {});

// A sound body of two frames in six tags, one of them with a long length
// field although short, and an action of action_size bytes.
std::string sound_body(size_t action_size = 40)
{
    return movie_body(STAGE, RATE, 2,
                      {tag(TAG_BACKGROUND, "\x10\x20\x30"),
                       tag(TAG_DEFINE_BITS, text_like(20, 7), true), tag(TAG_SHOW_FRAME, ""),
                       tag(TAG_DO_ACTION, text_like(action_size, 8)), tag(TAG_SHOW_FRAME, ""),
                       tag(TAG_END, "")});
}
constexpr unsigned SOUND_TAGS = 6;

// The one-frame body most problem cases start from: ShowFrame, End.
std::string one_frame_body(const std::vector<std::string>& tags)
{
    return movie_body(STAGE, RATE, 1, tags);
}

// body as LZMA data ending with its end marker, after its 5 properties
// bytes, as liblzma's .lzma encoder writes it less the 8-byte size.
std::string lzma_encode(const std::string& body)
{
    return lzma_alone_data(body);
}

// An LZMA movie: "ZWS", version, length field (8 + body unless declared),
// the LZMA data's length (the real one unless declared_data), the
// properties and the data.
std::string zws(const std::string& body, unsigned char version = 10, int64_t declared = -1,
                int64_t declared_data = -1)
{
    std::string data = lzma_encode(body);
    uint32_t length = declared >= 0 ? uint32_t(declared) : uint32_t(body.size() + 8);
    uint32_t data_length = declared_data >= 0 ? uint32_t(declared_data) : uint32_t(data.size() - 5);
    return "ZWS" + std::string(1, char(version)) + le32(length) + le32(data_length) + data;
}

// How many body bytes liblzma decodes from the data of the LZMA movie file
// before it fails or ends.
uint64_t lzma_decodable(const std::string& file)
{
    std::string alone = file.substr(12, 5) + std::string(8, '\xFF') + file.substr(17);
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&stream, UINT64_MAX) != LZMA_OK)
        throw std::runtime_error("lzma_alone_decoder");
    std::string out(1 << 16, '\0');
    stream.next_in = reinterpret_cast<const uint8_t*>(alone.data());
    stream.avail_in = alone.size();
    lzma_ret result;
    do {
        stream.next_out = reinterpret_cast<uint8_t*>(out.data());
        stream.avail_out = out.size();
        result = lzma_code(&stream, LZMA_FINISH);
    } while (result == LZMA_OK);
    uint64_t decoded = stream.total_out;
    lzma_end(&stream);
    return decoded;
}

// The body of a compressed or LZMA movie, decoded here.
std::string lzma_decode_body(const std::string& file)
{
    std::string alone = file.substr(12, 5) + std::string(8, '\xFF') + file.substr(17);
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&stream, UINT64_MAX) != LZMA_OK)
        throw std::runtime_error("lzma_alone_decoder");
    std::string body, chunk(1 << 16, '\0');
    stream.next_in = reinterpret_cast<const uint8_t*>(alone.data());
    stream.avail_in = alone.size();
    lzma_ret result;
    do {
        stream.next_out = reinterpret_cast<uint8_t*>(chunk.data());
        stream.avail_out = chunk.size();
        result = lzma_code(&stream, LZMA_FINISH);
        body.append(chunk.data(), chunk.size() - stream.avail_out);
    } while (result == LZMA_OK);
    lzma_end(&stream);
    if (result != LZMA_STREAM_END)
        throw std::runtime_error("not complete LZMA data");
    return body;
}

// A zlib stream by hand: a stored block, its three header bits in a byte
// of their own, then LEN, NLEN and the bytes themselves.
std::string stored_block(const std::string& data, bool final)
{
    return std::string(1, final ? '\x01' : '\x00') + le16(unsigned(data.size())) +
           le16(~unsigned(data.size()) & 0xFFFF) + data;
}
// Window 32 KiB, level bits 0, check bits right.
const std::string ZLIB_HEADER = "\x78\x01";

std::string header_of(const char* signature, unsigned char version, uint32_t length)
{
    return std::string(signature, 3) + std::string(1, char(version)) + le32(length);
}

std::string with_bit_flipped(std::string bytes, size_t at, unsigned bit)
{
    bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
    return bytes;
}

// ---- Reading what the tool says

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::vector<std::string> words_of(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

// The space a file of size bytes saves against its length, as gzip -l
// says it: 1 - size / length in per cent with one decimal, rounded half
// away from zero, negative for a file larger than its length.
std::string saved_percent(uint64_t size, uint64_t length)
{
    bool negative = size > length;
    uint64_t saved = negative ? size - length : length - size;
    uint64_t tenths = (saved * 1000 * 2 + length) / (length * 2);
    return std::string(negative && tenths > 0 ? "-" : "") + std::to_string(tenths / 10) + "." +
           std::to_string(tenths % 10) + "%";
}

// What one list row must hold, column by column.
struct expected_row {
    std::string form, version, file_size, length, ratio, stage, fps, frames, tags, status, name;

    std::vector<std::string> words() const
    {
        return {form, version, file_size, length, ratio, stage, fps, frames, tags, status, name};
    }
};

// The row of a movie of file_size bytes on disk that decoded to length
// bytes, with STAGE, RATE and frames as found/declared.
expected_row stage_row(const std::string& form, unsigned version, uint64_t file_size,
                       uint64_t length, const std::string& frames, uint64_t tags,
                       const std::string& status, const std::string& name)
{
    return {form,
            std::to_string(version),
            std::to_string(file_size),
            std::to_string(length),
            saved_percent(file_size, length),
            "552x401",
            "29.97",
            frames,
            std::to_string(tags),
            status,
            name};
}

// One JSON object: each key with its value as Python writes it again
// (sorted keys, no spaces), in the order of the line.
using json_object = std::vector<std::pair<std::string, std::string>>;

// A test of one movie: where a run leaves its files and what it said.
class InspectTest : public ToolTest {
protected:
    // The names in the scratch folder, and the bytes of each file there.
    std::map<std::string, std::string> folder_state() const
    {
        std::map<std::string, std::string> state;
        for (const std::string& name : list_folder(scratch_)) {
            struct stat status;
            if (lstat(path(name).c_str(), &status) == 0 && S_ISREG(status.st_mode))
                state[name] = read_file(path(name));
            else
                state[name] = "(not a file)";
        }
        return state;
    }


    // The JSON Lines of a -l --json run's output, each read by Python's json.
    // Each line must be strict UTF-8 and one object; "name bytes" is added,
    // the name turned back into bytes with errors="surrogateescape", in hex.
    std::vector<json_object> parse_json_lines(const std::string& output) const
    {
        write_file(path("lines.json"), output);
        std::string flat = python(R"(import json, sys
data = open(sys.argv[1], 'rb').read()
assert data.endswith(b'\n'), 'the last line has no newline'
for raw in data[:-1].split(b'\n'):
    item = json.loads(raw.decode('utf-8'))
    assert type(item) is dict, 'not an object'
    for key, value in item.items():
        print(key + '=' + json.dumps(value, sort_keys=True, separators=(',', ':')))
    print('name bytes=' + item['name'].encode('utf-8', 'surrogateescape').hex())
    print('--')
)",
                                  {path("lines.json")});
        std::remove(path("lines.json").c_str());
        std::vector<json_object> objects(1);
        for (const std::string& line : lines_of(flat)) {
            if (line == "--") {
                objects.emplace_back();
                continue;
            }
            size_t equals = line.find('=');
            objects.back().emplace_back(line.substr(0, equals), line.substr(equals + 1));
        }
        objects.pop_back();
        return objects;
    }
};

std::string json_string(const std::string& text)
{
    return "\"" + text + "\"";
}

// Checks that object has exactly the fields of expected, each with its
// value; "name bytes" is checked when expected has it.
void expect_fields(const json_object& object, const std::map<std::string, std::string>& expected)
{
    std::map<std::string, std::string> got;
    for (const auto& field : object)
        if (field.first != "name bytes" || expected.count("name bytes") != 0)
            got.insert(field);
    for (const auto& field : expected)
        EXPECT_EQ(got[field.first], field.second) << "field " << field.first;
    for (const auto& field : got)
        EXPECT_EQ(expected.count(field.first), 1u) << "field " << field.first << " not expected";
}

std::string hex_of(const std::string& bytes)
{
    static const char* DIGITS = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes)
        hex += std::string{DIGITS[c >> 4], DIGITS[c & 15]};
    return hex;
}

// The SHA-256 of bytes in hex, in quotes, as the JSON holds it (Python's
// hashlib checks the digests themselves in collection_test).
std::string sha256_json(const std::string& bytes)
{
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    unsigned char digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    return json_string(hex_of(std::string(reinterpret_cast<char*>(digest), sizeof digest)));
}

// The fields of a sound_body() movie in one form: its file's bytes, and the
// compressed-length field for ZWS; the movie is body as the uncompressed
// form of its family holds it.
std::map<std::string, std::string> sound_fields(const std::string& name, const std::string& file,
                                                const std::string& body)
{
    size_t body_size = body.size();
    std::string form = file.substr(0, 3);
    std::string plain = form == "GFX" || form == "CFX" ? "GFX" : "FWS";
    std::map<std::string, std::string> fields = {
        {"name", json_string(name)},
        {"form", json_string(form)},
        {"version", std::to_string(static_cast<unsigned char>(file[3]))},
        {"file_size", std::to_string(file.size())},
        {"length_field", std::to_string(body_size + 8)},
        {"length", std::to_string(body_size + 8)},
        {"trailing_bytes", "0"},
        {"stage", R"({"x_max":11000,"x_min":-40,"y_max":8000,"y_min":-20})"},
        {"frame_rate", "29.96875"},
        {"frame_count", "2"},
        {"frames_found", "2"},
        {"tags", std::to_string(SOUND_TAGS)},
        {"end_tag", "true"},
        {"salvage", "null"},
        {"sha256", sha256_json(file)},
        {"movie_sha256",
         sha256_json(plain + file.substr(3, 1) + le32(uint32_t(body_size + 8)) + body)},
        {"attributes", "null"},
        {"avm", "1"},
        {"scripts", R"({"do_abc":0,"do_action":1,"do_init_action":0,"sprite_do_action":0,)"
                    R"("sprite_do_init_action":0})"},
        {"movies_inside", "0"},
        {"metadata", "false"},
        {"status", "\"ok\""},
        {"problems", "[]"}};
    if (form == "ZWS")
        fields["compressed_length_field"] = std::to_string(file.size() - 17);
    return fields;
}

// ---- -t: sound movies

struct SoundCase {
    const char* label;
    std::function<std::string(const std::string& body)> make;
    friend void PrintTo(const SoundCase& item, std::ostream* os) { *os << item.label; }
};

class SoundMovieTest : public InspectTest, public ::testing::WithParamInterface<SoundCase> {};

// The count that ends -t -v over one sound movie.
const std::string ONE_SOUND = "1 movie tested: 1 sound, 0 with warnings, 0 with errors\n";

// A sound movie in any form: -t says nothing and ends 0, -t -v says
// "NAME: ok" on standard output (not with -q) and the count on standard
// error; nothing is written anywhere.
TEST_P(SoundMovieTest, SaysNothingOrOk)
{
    const std::string body = sound_body();
    write_file(path("movie.swf"), GetParam().make(body));
    const auto before = folder_state();

    run_result result = run({"-t", "movie.swf"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");

    result = run({"-t", "-v", "movie.swf"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "movie.swf: ok\n");
    EXPECT_EQ(result.err, ONE_SOUND);

    result = run({"--test", "--verbose", "-z", "movie.swf"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "movie.swf: ok\n");
    EXPECT_EQ(result.err, ONE_SOUND);

    result = run({"-t", "-q", "-v", "movie.swf"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, ONE_SOUND);

    EXPECT_EQ(folder_state(), before);
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SoundMovieTest,
    ::testing::Values(
        SoundCase{"Uncompressed", [](const std::string& body) { return fws(body); }},
        SoundCase{"Compressed", [](const std::string& body) { return cws(body, 9); }},
        SoundCase{"CompressedLevel1", [](const std::string& body) { return cws(body, 6, -1, 1); }},
        SoundCase{"Lzma", [](const std::string& body) { return zws(body, 13); }},
        SoundCase{"ScaleformUncompressed",
                  [](const std::string& body) { return scaleform(fws(body, 8)); }},
        SoundCase{"ScaleformCompressed",
                  [](const std::string& body) { return scaleform(cws(body, 9)); }},
        SoundCase{
            "OnlyEndTag",
            [](const std::string&) { return fws(movie_body(STAGE, RATE, 0, {tag(TAG_END, "")})); }},
        SoundCase{"EmptyRectangleLongTags",
                  [](const std::string&) {
                      return cws(movie_body(stage_rect(0, 0, 0, 0, 0), 0, 1,
                                            {tag(TAG_SHOW_FRAME, "", true),
                                             tag(TAG_DO_ACTION, text_like(70000, 2)),
                                             tag(TAG_END, "", true)}));
                  }},
        SoundCase{"WidestRectangle",
                  [](const std::string&) {
                      return zws(movie_body(stage_rect(31, INT32_MIN >> 1, (1 << 30) - 1, -1, 0),
                                            RATE, 1, {tag(TAG_SHOW_FRAME, ""), tag(TAG_END, "")}));
                  }}),
    [](const auto& info) { return info.param.label; });

// A movie that swfflip itself wrote in the LZMA form is sound.
TEST_F(InspectTest, LzmaMovieWrittenByTheToolIsSound)
{
    write_file(path("plain.swf"), fws(sound_body(5000), 11));
    ASSERT_EQ(run({"-z", "plain.swf", "packed.swf"}).status, 0);
    ASSERT_EQ(read_file(path("packed.swf")).substr(0, 3), "ZWS");
    run_result result = run({"-t", "-v", "packed.swf", "plain.swf"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "packed.swf: ok\nplain.swf: ok\n");
    EXPECT_EQ(result.err, "2 movies tested: 2 sound, 0 with warnings, 0 with errors\n");
}

// ---- -t: each problem alone

struct ProblemCase {
    const char* label;
    std::function<std::string()> make; // the file's bytes
    std::vector<std::string> lines;    // each said after "movie.swf: error: " or "... warning: "
    int status;
    std::vector<std::string> kinds; // the JSON kind of each line
    friend void PrintTo(const ProblemCase& item, std::ostream* os) { *os << item.label; }
};

class ProblemTest : public InspectTest, public ::testing::WithParamInterface<ProblemCase> {};

// Each problem gives its own line on standard error, with its severity,
// and its status, with or without -v (which speaks only of sound movies,
// and counts); -q keeps the errors only, and the status; the JSON line has
// the problem's kind. Nothing is written.
TEST_P(ProblemTest, SaysItsLineAndStatus)
{
    const ProblemCase& item = GetParam();
    write_file(path("movie.swf"), item.make());
    const auto before = folder_state();
    std::string err;
    const std::string severity = item.status == 1 ? "error" : "warning";
    for (const std::string& line : item.lines)
        err += "movie.swf: " + severity + ": " + line + "\n";
    const std::string count = item.status == 1 ? "1 movie tested: 0 sound, 0 with warnings, 1 with errors\n"
                                               : "1 movie tested: 0 sound, 1 with warnings, 0 with errors\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
        {{"-t", "movie.swf"}, err},
        {{"-tv", "movie.swf"}, err + count},
        {{"-t", "-q", "movie.swf"}, item.status == 1 ? err : ""},
        {{"--test", "--quiet", "--verbose", "movie.swf"}, (item.status == 1 ? err : "") + count}};
    for (const auto& one : runs) {
        run_result result = run(one.first);
        EXPECT_EQ(result.status, item.status) << one.first[1];
        EXPECT_EQ(result.out, "") << one.first[1];
        EXPECT_EQ(result.err, one.second) << one.first[1];
    }
    run_result listed = run({"-l", "--json", "movie.swf"});
    EXPECT_EQ(listed.status, item.status);
    EXPECT_EQ(listed.err, err);
    std::vector<json_object> objects = parse_json_lines(listed.out);
    ASSERT_EQ(objects.size(), 1u);
    std::string problems;
    for (size_t i = 0; i < item.lines.size(); ++i)
        problems += std::string(i == 0 ? "[" : ",") + "{\"kind\":\"" + item.kinds.at(i) +
                    "\",\"severity\":\"" + severity + "\",\"text\":" +
                    json_string(item.lines[i]) + "}";
    std::map<std::string, std::string> fields(objects[0].begin(), objects[0].end());
    EXPECT_EQ(fields["problems"], problems + "]");
    EXPECT_EQ(folder_state(), before);
    EXPECT_TRUE(leftovers().empty());
}

const std::string ONE_FRAME = one_frame_body({tag(TAG_SHOW_FRAME, ""), tag(TAG_END, "")});
// A body that zlib and LZMA both pack into more than one 4096-byte read.
const std::string LARGE_BODY = one_frame_body(
    {tag(TAG_DO_ACTION, random_bytes(9000, 5)), tag(TAG_SHOW_FRAME, ""), tag(TAG_END, "")});

// LZMA movies whose data is cut: half way, and by its last byte.
std::string lzma_cut_half_way()
{
    std::string file = zws(LARGE_BODY);
    return file.substr(0, 17 + (file.size() - 17) / 2);
}

std::string lzma_cut_by_one()
{
    std::string file = zws(ONE_FRAME);
    return file.substr(0, file.size() - 1);
}

// The line of an LZMA movie of body cut short, with what liblzma decodes
// of it and what --salvage keeps of that.
std::string cut_lzma_line(const std::string& file, const std::string& body)
{
    uint64_t decoded = lzma_decodable(file);
    return "LZMA error 10 (LZMA data truncated or without its end marker) after " +
           std::to_string(decoded) + " body bytes" + salvage_keeps(body.substr(0, decoded));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ProblemTest,
    ::testing::Values(
        ProblemCase{"NotAnSwfFile",
                    [] { return std::string("This is plain text, not a movie.\n"); },
                    {"not an SWF file"},
                    1,
                    {"not-swf"}},
        ProblemCase{"LowerCaseSignature",
                    [] { return "cws" + cws(ONE_FRAME).substr(3); },
                    {"not an SWF file"},
                    1,
                    {"not-swf"}},
        ProblemCase{"SignatureOfBothFamilies",
                    [] { return "GWS" + fws(ONE_FRAME).substr(3); },
                    {"not an SWF file"},
                    1,
                    {"not-swf"}},
        ProblemCase{"ScaleformLzmaSignature",
                    [] { return "ZFX" + zws(ONE_FRAME).substr(3); },
                    {"not an SWF file"},
                    1,
                    {"not-swf"}},
        ProblemCase{"ZlibChecksumWrongScaleform",
                    [] {
                        std::string file = scaleform(cws(LARGE_BODY));
                        return with_bit_flipped(file, file.size() - 1, 0);
                    },
                    {"zlib error -3 (incorrect data check) after " +
                     std::to_string(LARGE_BODY.size()) + " body bytes" + salvage_keeps(LARGE_BODY)},
                    1,
                    {"codec-error"}},
        ProblemCase{"EmptyFile", [] { return std::string(); }, {"header shorter than 8 bytes"}, 1, {"short-header"}},
        ProblemCase{"SevenBytes",
                    [] { return fws(ONE_FRAME).substr(0, 7); },
                    {"header shorter than 8 bytes"},
                    1,
                    {"short-header"}},
        ProblemCase{"ZlibFailsMidStream",
                    [] {
                        return header_of("CWS", 10, uint32_t(ONE_FRAME.size() + 8)) + ZLIB_HEADER +
                               stored_block(ONE_FRAME.substr(0, 10), false) + "\x07 not a block";
                    },
                    {"zlib error -3 (invalid block type) after 10 body bytes"},
                    1,
                    {"codec-error"}},
        ProblemCase{"ZlibHeaderWrong",
                    [] { return header_of("CWS", 10, 30) + "\x78\x02" + ONE_FRAME; },
                    {"zlib error -3 (incorrect header check) after 0 body bytes"},
                    1,
                    {"codec-error"}},
        ProblemCase{"ZlibChecksumWrong",
                    [] {
                        std::string file = cws(LARGE_BODY);
                        return with_bit_flipped(file, file.size() - 1, 0);
                    },
                    {"zlib error -3 (incorrect data check) after " +
                     std::to_string(LARGE_BODY.size()) + " body bytes" + salvage_keeps(LARGE_BODY)},
                    1,
                    {"codec-error"}},
        ProblemCase{"ZlibCutInStoredBlock",
                    [] {
                        std::string body = sound_body(200);
                        return (header_of("CWS", 10, uint32_t(body.size() + 8)) + ZLIB_HEADER +
                                stored_block(body, true))
                            .substr(0, 8 + 2 + 5 + 40);
                    },
                    {"zlib data ends before the end of its stream, after 40 body bytes" +
                     salvage_keeps(sound_body(200).substr(0, 40))},
                    1,
                    {"cut-stream"}},
        ProblemCase{"ZlibCutBeforeChecksum",
                    [] {
                        std::string file = cws(LARGE_BODY);
                        return file.substr(0, file.size() - 4);
                    },
                    {"zlib data ends before the end of its stream, after " +
                     std::to_string(LARGE_BODY.size()) + " body bytes" + salvage_keeps(LARGE_BODY)},
                    1,
                    {"cut-stream"}},
        ProblemCase{"ZlibCutAfterOneRead",
                    [] {
                        std::string body = random_bytes(6000, 9);
                        return (header_of("CWS", 10, 6008) + ZLIB_HEADER + stored_block(body, true))
                            .substr(0, 8 + 5000);
                    },
                    {"zlib data ends before the end of its stream, after 4993 body bytes" +
                     salvage_keeps(random_bytes(6000, 9).substr(0, 4993))},
                    1,
                    {"cut-stream"}},
        ProblemCase{"ZlibCutAtReadBoundary",
                    [] {
                        std::string body = random_bytes(6000, 9);
                        return (header_of("CWS", 10, 6008) + ZLIB_HEADER + stored_block(body, true))
                            .substr(0, 8 + 4096);
                    },
                    {"zlib data ends before the end of its stream, after 4089 body bytes" +
                     salvage_keeps(random_bytes(6000, 9).substr(0, 4089))},
                    1,
                    {"cut-stream"}},
        ProblemCase{"ZlibDataMissing",
                    [] { return header_of("CWS", 10, 30); },
                    {"zlib data ends before the end of its stream, after 0 body bytes"},
                    1,
                    {"cut-stream"}},
        ProblemCase{"LzmaHeaderShort",
                    [] { return zws(ONE_FRAME).substr(0, 16); },
                    {"LZMA header shorter than 17 bytes"},
                    1,
                    {"short-lzma-header"}},
        ProblemCase{"LzmaDataMissing",
                    [] { return zws(ONE_FRAME).substr(0, 17); },
                    {"LZMA error 10 (LZMA data truncated or without its end marker) after 0 "
                     "body bytes"},
                    1,
                    {"cut-stream"}},
        ProblemCase{"LzmaCutHalfWay", lzma_cut_half_way, {cut_lzma_line(lzma_cut_half_way(), LARGE_BODY)}, 1, {"cut-stream"}},
        ProblemCase{"LzmaCutByOneByte", lzma_cut_by_one, {cut_lzma_line(lzma_cut_by_one(), ONE_FRAME)}, 1, {"cut-stream"}},
        ProblemCase{"LzmaCorrupt",
                    [] {
                        // The range coder's first byte is always 0.
                        std::string file = zws(LARGE_BODY);
                        file[17] = '\x80';
                        return file;
                    },
                    {"LZMA error 9 (corrupt LZMA data) after 0 body bytes"},
                    1,
                    {"codec-error"}},
        ProblemCase{"LzmaPropertiesImpossible",
                    [] {
                        std::string file = zws(ONE_FRAME);
                        file[12] = '\xFF';
                        return file;
                    },
                    {"LZMA error 7 (unsupported LZMA properties) after 0 body bytes"},
                    1,
                    {"codec-error"}}),
    [](const auto& info) { return info.param.label; });

INSTANTIATE_TEST_SUITE_P(
    Warnings, ProblemTest,
    ::testing::Values(
        ProblemCase{"LengthFieldLarger",
                    [] { return fws(ONE_FRAME, 8, 425); },
                    {"length field 425, real length 25"},
                    2,
                    {"length-field"}},
        ProblemCase{"LengthFieldSmallerCompressed",
                    [] { return cws(LARGE_BODY, 10, 8); },
                    {"length field 8, real length " + std::to_string(LARGE_BODY.size() + 8)},
                    2,
                    {"length-field"}},
        ProblemCase{"LengthFieldLargerScaleform",
                    [] { return scaleform(fws(ONE_FRAME, 8, 425)); },
                    {"length field 425, real length 25"},
                    2,
                    {"length-field"}},
        ProblemCase{"LengthFieldSmallerScaleformCompressed",
                    [] { return scaleform(cws(LARGE_BODY, 10, 8)) + "junk"; },
                    {"length field 8, real length " + std::to_string(LARGE_BODY.size() + 8),
                     "4 bytes after the compressed data"},
                    2,
                    {"length-field", "trailing-bytes"}},
        ProblemCase{"LengthFieldLargerLzma",
                    [] { return zws(ONE_FRAME, 13, 1); },
                    {"length field 1, real length 25"},
                    2,
                    {"length-field"}},
        ProblemCase{"LengthFieldPastFourGiB",
                    [] { return cws(ONE_FRAME, 10, 0xFFFFFFFF); },
                    {"length field 4294967295, real length 25"},
                    2,
                    {"length-field"}},
        ProblemCase{"BytesAfterZlibData",
                    [] { return cws(ONE_FRAME) + "junk"; },
                    {"4 bytes after the compressed data"},
                    2,
                    {"trailing-bytes"}},
        ProblemCase{"ByteAfterZlibDataOfLargeBody",
                    [] { return cws(LARGE_BODY) + "\n"; },
                    {"1 byte after the compressed data"},
                    2,
                    {"trailing-bytes"}},
        ProblemCase{
            "LzmaDataLengthWrong",
            [] {
                std::string file = zws(ONE_FRAME, 10, -1, 1000);
                return file;
            },
            {"compressed length field 1000, real " + std::to_string(zws(ONE_FRAME).size() - 17)},
            2,
            {"data-length-field"}},
        ProblemCase{"BytesAfterLzmaData",
                    [] { return zws(ONE_FRAME) + "xyz"; },
                    {"3 bytes after the compressed data",
                     "compressed length field " + std::to_string(zws(ONE_FRAME).size() - 17) +
                         ", real " + std::to_string(zws(ONE_FRAME).size() - 14)},
                    2,
                    {"trailing-bytes", "data-length-field"}},
        ProblemCase{
            "BytesAfterEndTag",
            [] {
                return fws(one_frame_body({tag(TAG_SHOW_FRAME, ""), tag(TAG_END, "")}) + "xyz");
            },
            {"3 bytes after the End tag at offset 23"},
            2,
            {"bytes-after-end"}},
        ProblemCase{"ByteAfterEndTagLzma",
                    [] {
                        return zws(one_frame_body({tag(TAG_SHOW_FRAME, ""), tag(TAG_END, "")}) +
                                   std::string(1, '\0'));
                    },
                    {"1 byte after the End tag at offset 23"},
                    2,
                    {"bytes-after-end"}},
        ProblemCase{
            "NoEndTag",
            [] {
                return fws(one_frame_body({tag(TAG_BACKGROUND, "abc"), tag(TAG_SHOW_FRAME, "")}));
            },
            {"no End tag after 2 tags"},
            2,
            {"missing-end-tag"}},
        ProblemCase{"NoTagAtAll",
                    [] { return cws(movie_body(STAGE, RATE, 0, {})); },
                    {"no End tag after 0 tags"},
                    2,
                    {"missing-end-tag"}},
        ProblemCase{
            "FrameCountDiffers",
            [] {
                return fws(movie_body(STAGE, RATE, 5, {tag(TAG_SHOW_FRAME, ""), tag(TAG_END, "")}));
            },
            {"frame count 5, 1 frame found"},
            2,
            {"frame-count"}},
        ProblemCase{"FrameCountZeroOfTwo",
                    [] {
                        return zws(movie_body(
                            STAGE, RATE, 0,
                            {tag(TAG_SHOW_FRAME, ""), tag(TAG_SHOW_FRAME, ""), tag(TAG_END, "")}));
                    },
                    {"frame count 0, 2 frames found"},
                    2,
                    {"frame-count"}},
        ProblemCase{
            "LengthAndFrameCountInOrder",
            [] { return cws(movie_body(STAGE, RATE, 3, {tag(TAG_END, "")}), 10, 99) + "ab"; },
            {"length field 99, real length 23", "2 bytes after the compressed data",
             "frame count 3, 0 frames found"},
            2,
            {"length-field", "trailing-bytes", "frame-count"}}),
    [](const auto& info) { return info.param.label; });

// A body cut short is an error, as a cut stream is; its line ends with what
// --salvage keeps, when it keeps anything.
INSTANTIATE_TEST_SUITE_P(
    CutBodies, ProblemTest,
    ::testing::Values(
        ProblemCase{"TagRunsPastTheEnd",
                    [] {
                        return fws(one_frame_body(
                            {tag(TAG_SHOW_FRAME, ""), le16(TAG_DO_ACTION << 6 | 10) + "abc"}));
                    },
                    // Body: rectangle 9 bytes, rate and count 4, ShowFrame 2.
                    {"tag 2 (code 12, length 10) at offset 23 runs 7 bytes past the end of "
                     "the body; --salvage keeps 1 of 1 frames"},
                    1,
                    {"tag-past-end"}},
        ProblemCase{"LongTagRunsPastTheEndCompressed",
                    [] {
                        return cws(one_frame_body(
                            {tag(TAG_SHOW_FRAME, ""),
                             le16(TAG_DEFINE_BITS << 6 | 0x3F) + le32(100000) + "x"}));
                    },
                    {"tag 2 (code 6, length 100000) at offset 23 runs 99999 bytes past the "
                     "end of the body; --salvage keeps 1 of 1 frames"},
                    1,
                    {"tag-past-end"}},
        ProblemCase{"EmptyBody",
                    [] { return fws(""); },
                    {"the body ends inside the stage rectangle at offset 8"},
                    1,
                    {"cut-body"}},
        ProblemCase{"BodyEndsInsideRectangle",
                    [] { return fws(STAGE.substr(0, 8)); },
                    {"the body ends inside the stage rectangle at offset 16"},
                    1,
                    {"cut-body"}},
        ProblemCase{"BodyEndsInsideFrameRate",
                    [] { return zws(STAGE + std::string(1, '\0')); },
                    {"the body ends inside the frame rate at offset 18"},
                    1,
                    {"cut-body"}},
        ProblemCase{"BodyEndsInsideFrameCount",
                    [] { return fws(STAGE + le16(RATE) + "\x01"); },
                    {"the body ends inside the frame count at offset 20"},
                    1,
                    {"cut-body"}},
        ProblemCase{"BodyEndsInsideTagHeader",
                    [] {
                        return cws(one_frame_body({tag(TAG_SHOW_FRAME, ""), "\x3F\x03\x10"}));
                    },
                    {"the body ends inside the header of tag 2 at offset 23; --salvage keeps 1 of 1 frames"},
                    1,
                    {"cut-body"}}),
    [](const auto& info) { return info.param.label; });

// Files that cannot be read at all: each an error of its own; a folder
// (or a link to one) named is skipped with a warning and no row; -l gives
// each error an error row with no size, and its kind.
TEST_F(InspectTest, UnreadableNamesAreErrors)
{
    mkdir(path("folder").c_str(), 0755);
    write_file(path("folder/inside.swf"), fws(ONE_FRAME));
    ASSERT_EQ(symlink("folder", path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    write_file(path("sound.swf"), fws(ONE_FRAME));
    run_result result = run({"-t", "-v", "missing.swf", "folder", "fifo", "link", "sound.swf"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "sound.swf: ok\n");
    EXPECT_EQ(result.err, "missing.swf: error: cannot open: No such file or directory\n"
                          "folder: Is a directory, skipped\n"
                          "fifo: error: not a regular file\n"
                          "link: Is a directory, skipped\n"
                          "3 movies tested: 1 sound, 0 with warnings, 2 with errors\n");

    result = run({"-l", "fifo", "sound.swf", "folder", "missing.swf"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "fifo: error: not a regular file\nfolder: Is a directory, skipped\n"
                          "missing.swf: error: cannot open: No such file or directory\n");
    std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 5u) << result.out;
    for (size_t row : {1, 3})
        EXPECT_EQ(words_of(lines[row]),
                  std::vector<std::string>({"-", "-", "-", "-", "-", "-", "-", "-", "-", "error",
                                            row == 1 ? "fifo" : "missing.swf"}));
    // The totals leave the unreadable files out, and say so.
    const std::string size = std::to_string(ONE_FRAME.size() + 8);
    EXPECT_EQ(words_of(lines[4]), std::vector<std::string>({size, size, "0.0%", "total", "(2",
                                                            "with", "errors", "not", "counted)"}));

    result = run({"-l", "--json", "folder", "fifo", "missing.swf"});
    EXPECT_EQ(result.status, 1);
    std::vector<json_object> objects = parse_json_lines(result.out);
    ASSERT_EQ(objects.size(), 2u);
    const char* kinds[] = {"not-regular-file", "open-error"};
    for (size_t i = 0; i < 2; ++i) {
        std::map<std::string, std::string> fields(objects[i].begin(), objects[i].end());
        EXPECT_EQ(fields["file_size"], "null");
        EXPECT_EQ(fields["problems"].find(std::string("[{\"kind\":\"") + kinds[i] + "\","), 0u)
            << fields["problems"];
    }
    EXPECT_TRUE(leftovers().empty());
}

struct MixCase {
    const char* label;
    std::vector<std::string> names; // of the files below
    int status;
    friend void PrintTo(const MixCase& item, std::ostream* os) { *os << item.label; }
};

class StatusMixTest : public InspectTest, public ::testing::WithParamInterface<MixCase> {};

// The run's status is the worst of its files': an error over warnings,
// warnings over sound; the lines follow the order of the names.
TEST_P(StatusMixTest, WorstFileDecides)
{
    const std::map<std::string, std::pair<std::string, std::string>> files = {
        {"sound.swf", {cws(sound_body()), ""}},
        {"long.swf",
         {fws(ONE_FRAME, 10, 100), "long.swf: warning: length field 100, real length 25\n"}},
        {"tail.swf",
         {cws(ONE_FRAME) + "!", "tail.swf: warning: 1 byte after the compressed data\n"}},
        {"text.swf", {"plain text, no movie", "text.swf: error: not an SWF file\n"}},
        {"cut.swf",
         {header_of("CWS", 10, 30), "cut.swf: error: zlib data ends before the end of its "
                                    "stream, after 0 body bytes\n"}}};
    std::string err;
    for (const std::string& name : GetParam().names) {
        write_file(path(name), files.at(name).first);
        err += files.at(name).second;
    }
    for (const char* jobs : {"1", "3"}) {
        std::vector<std::string> args = {"-t", "-T", jobs};
        args.insert(args.end(), GetParam().names.begin(), GetParam().names.end());
        run_result result = run(args);
        EXPECT_EQ(result.status, GetParam().status) << jobs;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, err);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, StatusMixTest,
    ::testing::Values(MixCase{"AllSound", {"sound.swf", "sound.swf"}, 0},
                      MixCase{"OnlyWarnings", {"long.swf", "tail.swf"}, 2},
                      MixCase{"SoundAndWarning", {"sound.swf", "tail.swf", "sound.swf"}, 2},
                      MixCase{"ErrorThenWarning", {"text.swf", "long.swf"}, 1},
                      MixCase{"WarningThenError", {"tail.swf", "sound.swf", "cut.swf"}, 1},
                      MixCase{"ErrorsAndWarnings",
                              {"cut.swf", "long.swf", "sound.swf", "text.swf", "tail.swf"},
                              1}),
    [](const auto& info) { return info.param.label; });

// ---- The fixtures

struct fixture_case {
    const char* name;
    const char* line; // empty for a sound movie
    int status;
    const char* kind; // of the line's problem, in JSON
    friend void PrintTo(const fixture_case& item, std::ostream* os) { *os << item.name; }
};

const std::vector<fixture_case> FIXTURES = {
    {"bitmap.swf", "", 0, ""},
    {"length-too-long.swf", "length field 734, real length 334", 2, "length-field"},
    {"lzma-length-wrong.swf", "length field 1, real length 51", 2, "length-field"},
    {"movie-compressed.swf", "", 0, ""},
    {"movie-lzma.swf", "", 0, ""},
    {"movie-uncompressed.swf", "", 0, ""},
    {"not-swf-text.swf", "not an SWF file", 1, "not-swf"},
    {"stylesheet-v50.swf", "", 0, ""},
    {"trailing-bytes.swf", "16 bytes after the compressed data", 2, "trailing-bytes"},
};

// The real length of a fixture (what a decompression writes), found here
// with zlib and liblzma; 0 for one that is no movie.
uint64_t fixture_length(const std::string& bytes)
{
    std::string form = bytes.substr(0, 3);
    if (form == "FWS")
        return bytes.size();
    if (form == "CWS")
        return 8 + zlib_inflate(bytes.substr(8)).size();
    if (form == "ZWS")
        return 8 + lzma_decode_body(bytes).size();
    return 0;
}

// A scratch folder with a copy of every fixture.
class FixturesTogetherTest : public InspectTest {
protected:
    void SetUp() override
    {
        InspectTest::SetUp();
        for (const fixture_case& fixture : FIXTURES)
            write_file(path(fixture.name), read_file(fixture_path(fixture.name)));
    }
};

class FixtureTest : public FixturesTogetherTest,
                    public ::testing::WithParamInterface<fixture_case> {};

// The -t line of a fixture with a problem.
std::string fixture_line(const fixture_case& fixture)
{
    return std::string(fixture.name) + (fixture.status == 1 ? ": error: " : ": warning: ") +
           fixture.line + "\n";
}

// Each fixture alone: sound, or its known fault with its status.
TEST_P(FixtureTest, SaysItsKnownFault)
{
    const fixture_case& fixture = GetParam();
    const auto before = folder_state();
    run_result result = run({"-t", "-v", fixture.name});
    EXPECT_EQ(result.status, fixture.status);
    const char* counts[] = {"1 sound, 0 with warnings, 0 with errors",
                            "0 sound, 0 with warnings, 1 with errors",
                            "0 sound, 1 with warnings, 0 with errors"};
    std::string count = std::string("1 movie tested: ") + counts[fixture.status] + "\n";
    EXPECT_EQ(result.out, fixture.status == 0 ? std::string(fixture.name) + ": ok\n" : "");
    EXPECT_EQ(result.err, (fixture.status == 0 ? "" : fixture_line(fixture)) + count);
    EXPECT_EQ(folder_state(), before);
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureTest, ::testing::ValuesIn(FIXTURES),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             name = name.substr(0, name.find('.'));
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// All fixtures in one run, names in an order of their own, three at once:
// the lines in that order, the worst status.
TEST_F(FixturesTogetherTest, LinesInNameOrder)
{
    std::vector<std::string> args = {"-t", "-v", "-T", "3"};
    std::string out, err;
    for (auto fixture = FIXTURES.rbegin(); fixture != FIXTURES.rend(); ++fixture) {
        args.push_back(fixture->name);
        if (fixture->status == 0)
            out += std::string(fixture->name) + ": ok\n";
        else
            err += fixture_line(*fixture);
    }
    run_result result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, err + "9 movies tested: 5 sound, 3 with warnings, 1 with errors\n");
}

// Every fixture's JSON line, read by Python: its form, version, sizes and
// status from the bytes and the table above, its problems the lines of -t.
TEST_F(FixturesTogetherTest, JsonLineForEveryFixture)
{
    std::vector<std::string> args = {"-l", "--json"};
    for (const fixture_case& fixture : FIXTURES)
        args.push_back(fixture.name);
    run_result result = run(args);
    EXPECT_EQ(result.status, 1);
    std::string err;
    for (const fixture_case& fixture : FIXTURES)
        if (fixture.status != 0)
            err += fixture_line(fixture);
    EXPECT_EQ(result.err, err);
    std::vector<json_object> objects = parse_json_lines(result.out);
    ASSERT_EQ(objects.size(), FIXTURES.size());
    for (size_t i = 0; i < FIXTURES.size(); ++i) {
        SCOPED_TRACE(FIXTURES[i].name);
        std::map<std::string, std::string> got(objects[i].begin(), objects[i].end());
        std::string bytes = read_file(path(FIXTURES[i].name));
        std::string form = bytes.substr(0, 3);
        bool swf = form == "FWS" || form == "CWS" || form == "ZWS";
        EXPECT_EQ(got["name"], json_string(FIXTURES[i].name));
        EXPECT_EQ(got["form"], swf ? json_string(form) : "null");
        EXPECT_EQ(got["version"],
                  swf ? std::to_string(static_cast<unsigned char>(bytes[3])) : "null");
        EXPECT_EQ(got["file_size"], std::to_string(bytes.size()));
        EXPECT_EQ(got["length"], swf ? std::to_string(fixture_length(bytes)) : "null");
        EXPECT_EQ(got.count("compressed_length_field"), form == "ZWS" ? 1u : 0u);
        const char* words[] = {"\"ok\"", "\"error\"", "\"warning\""};
        EXPECT_EQ(got["status"], words[FIXTURES[i].status]);
        std::string severity = FIXTURES[i].status == 1 ? "error" : "warning";
        EXPECT_EQ(got["problems"], FIXTURES[i].status == 0
                                       ? "[]"
                                       : "[{\"kind\":\"" + std::string(FIXTURES[i].kind) +
                                             "\",\"severity\":\"" + severity +
                                             "\",\"text\":\"" + FIXTURES[i].line + "\"}]");
        EXPECT_EQ(got["end_tag"], swf ? "true" : "null");
        EXPECT_EQ(got["frames_found"], swf ? "1" : "null");
    }
}

// ---- -l: rows, totals and their columns

// The three forms of one sound movie, each with its expected row.
struct form_file {
    std::string name;
    std::string bytes;
};

std::vector<form_file> sound_forms(const std::string& body)
{
    return {{"plain.swf", fws(body, 12)},
            {"packed.swf", cws(body, 32)},
            {"lzma.swf", zws(body, 13)},
            {"scaleform.gfx", scaleform(fws(body, 8))},
            {"scaleform.cfx", scaleform(cws(body, 9, -1, 4))}};
}

// The heading, then a row per name; the name starts in each row where the
// heading's "name" does, and the totals line ends the same way.
void expect_aligned(const std::vector<std::string>& lines, size_t rows)
{
    ASSERT_GE(lines.size(), rows + 1);
    size_t column = lines[0].rfind("name");
    ASSERT_NE(column, std::string::npos);
    EXPECT_EQ(lines[0].substr(column), "name");
    for (size_t i = 1; i < lines.size(); ++i) {
        ASSERT_GT(lines[i].size(), column) << lines[i];
        EXPECT_NE(lines[i][column], ' ') << lines[i];
        EXPECT_EQ(lines[i][column - 1], ' ') << lines[i];
    }
}

const std::vector<std::string> HEADING = {"form",  "ver", "file",   "size", "length", "ratio",
                                          "stage", "fps", "frames", "tags", "status", "name"};

// One movie per form: one row each under the heading, every column the
// movie's known values, no totals for one file.
TEST_F(InspectTest, ListRowPerForm)
{
    const std::string body = sound_body(3000);
    for (const form_file& file : sound_forms(body)) {
        SCOPED_TRACE(file.name);
        write_file(path(file.name), file.bytes);
        run_result result = run({"-l", file.name});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        std::vector<std::string> lines = lines_of(result.out);
        ASSERT_EQ(lines.size(), 2u) << result.out;
        EXPECT_EQ(words_of(lines[0]), HEADING);
        expected_row row =
            stage_row(file.bytes.substr(0, 3), static_cast<unsigned char>(file.bytes[3]),
                      file.bytes.size(), body.size() + 8, "2/2", SOUND_TAGS, "ok", file.name);
        EXPECT_EQ(words_of(lines[1]), row.words());
        expect_aligned(lines, 1);
        EXPECT_EQ(run({"--list", file.name}).out, result.out);
    }
    EXPECT_TRUE(leftovers().empty());
}

// Several files: a row each in the order given, then the totals: the sums
// of sizes and lengths and their ratio over the movies without an error,
// and how many were left out. A movie that cannot be read shows "-" where
// it has no value and adds nothing to the sums.
TEST_F(InspectTest, ListTotalsOfSeveralFiles)
{
    const std::string body = sound_body(3000);
    std::vector<form_file> files = sound_forms(body);
    files.push_back({"text.swf", "Not a movie at all, only text.\n"});
    files.push_back({"warned.swf", cws(body, 9, 5) + "\x01\x02"});
    std::vector<std::string> args = {"-l"};
    for (const form_file& file : files) {
        write_file(path(file.name), file.bytes);
        args.push_back(file.name);
    }
    run_result result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "text.swf: error: not an SWF file\n"
                          "warned.swf: warning: length field 5, real length " +
                              std::to_string(body.size() + 8) +
                              "\n"
                              "warned.swf: warning: 2 bytes after the compressed data\n");
    std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), files.size() + 2) << result.out;
    EXPECT_EQ(words_of(lines[0]), HEADING);
    uint64_t read_sizes = 0, lengths = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const form_file& file = files[i];
        expected_row row;
        if (file.name == "text.swf") {
            row = {
                "-",     "-",      std::to_string(file.bytes.size()), "-", "-", "-", "-", "-", "-",
                "error", file.name};
        } else {
            row = stage_row(file.bytes.substr(0, 3), static_cast<unsigned char>(file.bytes[3]),
                            file.bytes.size(), body.size() + 8, "2/2", SOUND_TAGS,
                            file.name == "warned.swf" ? "warning" : "ok", file.name);
            read_sizes += file.bytes.size();
            lengths += body.size() + 8;
        }
        EXPECT_EQ(words_of(lines[i + 1]), row.words());
    }
    EXPECT_EQ(words_of(lines.back()),
              std::vector<std::string>({std::to_string(read_sizes), std::to_string(lengths),
                                        saved_percent(read_sizes, lengths), "total", "(1",
                                        "with", "errors", "not", "counted)"}));
    expect_aligned(lines, files.size());
}

// What the row says of movies that are cut or odd: "-" for what was not
// read, the stage in pixels with a fraction, frames found against declared.
TEST_F(InspectTest, ListRowsOfPartlyReadMovies)
{
    struct odd_movie {
        std::string name, bytes;
        std::vector<std::string> words;
    };
    const std::string cut_body = sound_body(200);
    const std::string cut = (header_of("CWS", 10, uint32_t(cut_body.size() + 8)) + ZLIB_HEADER +
                             stored_block(cut_body, true))
                                .substr(0, 8 + 2 + 5 + 40);
    const std::string odd_stage = movie_body(stage_rect(12, -13, 2013, -13, 493), 0x0C80, 3,
                                             {tag(TAG_SHOW_FRAME, ""), tag(TAG_END, "")});
    const std::vector<odd_movie> movies = {
        // 40 bytes: rectangle, rate, count and the first tag whole.
        {"cut.swf",
         cut,
         {"CWS", "10", std::to_string(cut.size()), "-", "-", "552x401", "29.97", "0/2", "1",
          "error", "cut.swf"}},
        {"rate.swf",
         fws(STAGE + le16(RATE)),
         {"FWS", "10", std::to_string(STAGE.size() + 10), std::to_string(STAGE.size() + 10),
          "0.0%", "552x401", "29.97", "-", "0", "error", "rate.swf"}},
        {"empty.swf",
         fws(""),
         {"FWS", "10", "8", "8", "0.0%", "-", "-", "-", "0", "error", "empty.swf"}},
        {"short.swf",
         "FWS\x0a",
         {"-", "-", "4", "-", "-", "-", "-", "-", "-", "error", "short.swf"}},
        {"odd.swf",
         fws(odd_stage, 7),
         {"FWS", "7", std::to_string(odd_stage.size() + 8), std::to_string(odd_stage.size() + 8),
          "0.0%", "101.3x25.3", "12.50", "1/3", "2", "warning", "odd.swf"}},
    };
    std::vector<std::string> args = {"-l"};
    for (const odd_movie& movie : movies) {
        write_file(path(movie.name), movie.bytes);
        args.push_back(movie.name);
    }
    run_result result = run(args);
    EXPECT_EQ(result.status, 1);
    std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), movies.size() + 2) << result.out;
    for (size_t i = 0; i < movies.size(); ++i)
        EXPECT_EQ(words_of(lines[i + 1]), movies[i].words);
    expect_aligned(lines, movies.size());
}

// Many files, three read at once: the rows and lines come in the order of
// the names, exactly as one at a time gives them.
TEST_F(InspectTest, ListRowsInNameOrderWithThreeJobs)
{
    std::vector<std::string> names;
    std::vector<expected_row> rows;
    std::string err;
    for (unsigned i = 0; i < 24; ++i) {
        // Descending names, so that the order given is not a sorted one.
        std::string name = "m" + std::to_string(50 - i) + ".swf";
        // Sizes that differ, so that no two rows are alike.
        std::string body = sound_body(100 + 997 * i);
        std::string bytes;
        switch (i % 4) {
        case 0:
            bytes = fws(body, 10);
            break;
        case 1:
            bytes = cws(body, 11);
            break;
        case 2:
            bytes = zws(body, 12);
            break;
        default:
            bytes = cws(body, 13) + std::string(i, 'x');
            err += name + ": warning: " + std::to_string(i) + (i == 1 ? " byte" : " bytes") +
                   " after the compressed data\n";
            break;
        }
        write_file(path(name), bytes);
        names.push_back(name);
        rows.push_back(stage_row(bytes.substr(0, 3), static_cast<unsigned char>(bytes[3]),
                                 bytes.size(), body.size() + 8, "2/2", SOUND_TAGS,
                                 i % 4 == 3 ? "warning" : "ok", name));
    }
    std::vector<std::string> args = {"-l", "-T", "3"};
    args.insert(args.end(), names.begin(), names.end());
    run_result result = run(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, err);
    std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), names.size() + 2);
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(words_of(lines[i + 1]), rows[i].words());
    expect_aligned(lines, names.size());

    args[2] = "1";
    run_result one_job = run(args);
    EXPECT_EQ(one_job.status, 2);
    EXPECT_EQ(one_job.out, result.out);
    EXPECT_EQ(one_job.err, result.err);

    args = {"-l", "--json", "--jobs=3"};
    args.insert(args.end(), names.begin(), names.end());
    std::vector<json_object> objects = parse_json_lines(run(args).out);
    ASSERT_EQ(objects.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(objects[i][0], json_object::value_type("name", json_string(names[i])));
    EXPECT_TRUE(leftovers().empty());
}

// ---- --json

// One movie per form: every field, with its type as Python reads it.
TEST_F(InspectTest, JsonObjectPerForm)
{
    const std::string body = sound_body(3000);
    std::vector<form_file> files = sound_forms(body);
    std::vector<std::string> args = {"-l", "--json"};
    for (const form_file& file : files) {
        write_file(path(file.name), file.bytes);
        args.push_back(file.name);
    }
    run_result result = run(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(lines_of(result.out).size(), files.size());
    std::vector<json_object> objects = parse_json_lines(result.out);
    ASSERT_EQ(objects.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].name);
        expect_fields(objects[i], sound_fields(files[i].name, files[i].bytes, body));
    }
}

// What could not be read is null: everything but the size of a file that
// is no movie, everything but the size of a missing file's name, the frame
// count of a body cut before it; a movie whose data failed has no length.
TEST_F(InspectTest, JsonNullsForWhatWasNotRead)
{
    const std::string rate_only = STAGE + le16(RATE);
    const std::string cut_body = sound_body(200);
    const std::string cut = (header_of("CWS", 10, uint32_t(cut_body.size() + 8)) + ZLIB_HEADER +
                             stored_block(cut_body, true))
                                .substr(0, 8 + 2 + 5 + 40);
    const std::string text = "This is plain text, not a movie.\n";
    write_file(path("text.swf"), text);
    write_file(path("rate.swf"), zws(rate_only, 9, 3));
    write_file(path("cut.swf"), cut);
    write_file(path("short.swf"), "ZWS");
    run_result result =
        run({"-l", "--json", "text.swf", "rate.swf", "cut.swf", "short.swf", "missing.swf"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "text.swf: error: not an SWF file\n"
              "rate.swf: warning: length field 3, real length " +
                  std::to_string(rate_only.size() + 8) +
                  "\n"
                  "rate.swf: error: the body ends inside the frame count at offset " +
                  std::to_string(rate_only.size() + 8) +
                  "\n"
                  "cut.swf: error: zlib data ends before the end of its stream, after 40 body "
                  "bytes; --salvage keeps 0 of 2 frames\n"
                  "short.swf: error: header shorter than 8 bytes\n"
                  "missing.swf: error: cannot open: No such file or directory\n");
    std::vector<json_object> objects = parse_json_lines(result.out);
    ASSERT_EQ(objects.size(), 5u);
    const std::map<std::string, std::string> nothing_read = {
        {"form", "null"},         {"version", "null"},    {"file_size", "null"},
        {"length_field", "null"}, {"length", "null"},     {"trailing_bytes", "null"},
        {"stage", "null"},        {"frame_rate", "null"}, {"frame_count", "null"},
        {"frames_found", "null"}, {"tags", "null"},       {"end_tag", "null"},
        {"salvage", "null"},      {"status", "\"error\""},  {"sha256", "null"},
        {"movie_sha256", "null"}, {"attributes", "null"}, {"avm", "null"},
        {"scripts", "null"},      {"movies_inside", "null"}, {"metadata", "null"}};
    auto with = [](std::map<std::string, std::string> fields,
                   const std::map<std::string, std::string>& more) {
        for (const auto& field : more)
            fields[field.first] = field.second;
        return fields;
    };
    expect_fields(
        objects[0],
        with(nothing_read, {{"name", "\"text.swf\""},
                            {"file_size", std::to_string(text.size())},
                            {"sha256", sha256_json(text)},
                            {"problems", R"([{"kind":"not-swf","severity":"error","text":"not an SWF file"}])"}}));
    expect_fields(objects[1],
                  with(sound_fields("rate.swf", zws(rate_only, 9, 3), rate_only),
                       {{"length_field", "3"},
                        // The body ends before the tags: nothing is known of them.
                        {"attributes", "null"},
                        {"avm", "null"},
                        {"scripts", "null"},
                        {"movies_inside", "null"},
                        {"metadata", "null"},
                        {"frame_count", "null"},
                        {"frames_found", "0"},
                        {"tags", "0"},
                        {"end_tag", "false"},
                        {"status", "\"error\""},
                        {"problems", "[{\"kind\":\"length-field\",\"severity\":\"warning\","
                                     "\"text\":\"length field 3, real length " +
                                         std::to_string(rate_only.size() + 8) +
                                         "\"},{\"kind\":\"cut-body\",\"severity\":"
                                         "\"error\",\"text\":\"the body "
                                         "ends inside the frame count at offset " +
                                         std::to_string(rate_only.size() + 8) + "\"}]"}}));
    expect_fields(
        objects[2],
        with(
            sound_fields("cut.swf", cut, cut_body),
            {{"length", "null"},
             // The tags as far as they decoded; no movie hash for a cut stream.
             {"movie_sha256", "null"},
             {"scripts", R"({"do_abc":0,"do_action":0,"do_init_action":0,"sprite_do_action":0,)"
                         R"("sprite_do_init_action":0})"},
             {"trailing_bytes", "null"},
             {"frames_found", "0"},
             {"tags", "1"},
             {"end_tag", "false"},
             // Rectangle, rate, count and the first tag, 18 bytes, and an End tag.
             {"salvage", R"({"bytes":28,"frames":0})"},
             {"status", "\"error\""},
             {"problems",
              R"([{"kind":"cut-stream","severity":"error","text":"zlib data ends before the end of its stream, after 40 body bytes; --salvage keeps 0 of 2 frames"}])"}}));
    expect_fields(
        objects[3],
        with(nothing_read,
             {{"name", "\"short.swf\""},
              {"file_size", "3"},
              {"sha256", sha256_json("ZWS")},
              {"problems", R"([{"kind":"short-header","severity":"error","text":"header shorter than 8 bytes"}])"}}));
    expect_fields(
        objects[4],
        with(nothing_read,
             {{"name", "\"missing.swf\""},
              {"problems",
               R"([{"kind":"open-error","severity":"error","text":"cannot open: No such file or directory"}])"}}));
}

// A stream that fails at its very end (a wrong checksum) has decoded its
// whole body first: the list shows how far the walk went, not nulls.
TEST_F(InspectTest, JsonOfAFailedStreamKeepsWhatDecoded)
{
    std::string body = sound_body(200);
    std::string movie = cws(body, 10);
    movie.back() = static_cast<char>(movie.back() ^ 1);
    write_file(path("bad.swf"), movie);
    run_result result = run({"-l", "--json", "bad.swf"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "bad.swf: error: zlib error -3 (incorrect data check) after " +
                              std::to_string(body.size()) +
                              " body bytes; --salvage keeps 2 of 2 frames\n");
    std::vector<json_object> objects = parse_json_lines(result.out);
    ASSERT_EQ(objects.size(), 1u);
    std::map<std::string, std::string> fields(objects[0].begin(), objects[0].end());
    EXPECT_NE(fields["stage"], "null");
    EXPECT_NE(fields["frame_rate"], "null");
    EXPECT_EQ(fields["end_tag"], "true");
    EXPECT_EQ(fields["length"], "null");
    // Every tag is whole: a salvage keeps the movie as it was meant.
    EXPECT_EQ(fields["salvage"], "{\"bytes\":" + std::to_string(body.size() + 8) + ",\"frames\":2}");
}

// Names are any bytes: one that is not UTF-8 still gives a strict UTF-8
// JSON line that Python reads, and its bytes come back whole with
// errors="surrogateescape"; quotes, backslashes and control bytes are escaped.
TEST_F(InspectTest, JsonNamesOfAnyBytes)
{
    const std::vector<std::string> names = {
        "bad\xFF.swf",   "cut\xE2\x82.swf",   "caf\xC3\xA9 \xE2\x82\xAC.swf", "over\xC0\xAF.swf",
        "q\"uo\\te.swf", "line\nbreak\t.swf", "sur\xED\xA0\x80.swf"};
    std::vector<std::string> args = {"-l", "--json"};
    for (const std::string& name : names) {
        write_file(path(name), fws(ONE_FRAME));
        args.push_back(name);
    }
    run_result result = run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines_of(result.out).size(), names.size());
    std::vector<json_object> objects = parse_json_lines(result.out);
    ASSERT_EQ(objects.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        std::map<std::string, std::string> got(objects[i].begin(), objects[i].end());
        EXPECT_EQ(got["name bytes"], hex_of(names[i])) << i;
        EXPECT_EQ(got["status"], "\"ok\"") << i;
    }
    std::map<std::string, std::string> first(objects[0].begin(), objects[0].end());
    EXPECT_EQ(first["name"], "\"bad\\udcff.swf\"");
    std::map<std::string, std::string> quoted(objects[4].begin(), objects[4].end());
    EXPECT_EQ(quoted["name"], "\"q\\\"uo\\\\te.swf\"");
}

// ---- What -l says against what a decompression writes

class LengthTest : public InspectTest {
protected:
    // Decompresses name into "out-" + name with -d (and -z for the LZMA
    // form); returns the run, the output's size in *size when one was written.
    run_result decompress(const std::string& name, bool lzma, uint64_t* size) const
    {
        std::string out = "out-" + name;
        run_result result = run(lzma ? std::vector<std::string>{"-z", "-d", name, out}
                                     : std::vector<std::string>{"-d", name, out});
        struct stat status;
        *size = stat(path(out).c_str(), &status) == 0 ? uint64_t(status.st_size) : 0;
        std::remove(path(out).c_str());
        return result;
    }
};

// For each compressed or LZMA movie, sound or with wrong lengths or bytes
// after its data, the length -l gives is the size a decompression writes.
TEST_F(LengthTest, ListedLengthIsWhatDecompressionWrites)
{
    const std::string body = sound_body(5000);
    std::vector<form_file> files = {
        {"movie-compressed.swf", read_file(fixture_path("movie-compressed.swf"))},
        {"movie-lzma.swf", read_file(fixture_path("movie-lzma.swf"))},
        {"lzma-length-wrong.swf", read_file(fixture_path("lzma-length-wrong.swf"))},
        {"trailing-bytes.swf", read_file(fixture_path("trailing-bytes.swf"))},
        {"bitmap.swf", read_file(fixture_path("bitmap.swf"))},
        {"stylesheet-v50.swf", read_file(fixture_path("stylesheet-v50.swf"))},
        {"short-field.swf", cws(body, 10, 100)},
        {"long-field.swf", zws(body, 10, 100000, 7)},
        {"tail.swf", cws(LARGE_BODY) + "tail"},
        {"empty.swf", cws("")},
        {"empty-lzma.swf", zws("")}};
    std::vector<std::string> args = {"-l", "--json", "-T", "2"};
    for (const form_file& file : files) {
        write_file(path(file.name), file.bytes);
        args.push_back(file.name);
    }
    std::vector<json_object> objects = parse_json_lines(run(args).out);
    ASSERT_EQ(objects.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].name);
        std::map<std::string, std::string> got(objects[i].begin(), objects[i].end());
        uint64_t size;
        run_result result = decompress(files[i].name, files[i].bytes[0] == 'Z', &size);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(got["length"], std::to_string(size));
        // An empty body is cut inside its stage rectangle: an error for -t
        // and -l, decompressed all the same.
        if (files[i].name.compare(0, 5, "empty") != 0) {
            EXPECT_NE(got["status"], "\"error\"");
        }
    }
    EXPECT_TRUE(leftovers().empty());
}

class DamagedMovieTest : public LengthTest, public ::testing::WithParamInterface<bool> {};

// Cut and bit-flipped compressed (or LZMA) movies: -t ends 1 exactly when a
// decompression fails, -l --json says the same status as -t, and where the
// decompression worked its output is as long as -l says.
TEST_P(DamagedMovieTest, TestFailsExactlyWhenDecompressionFails)
{
    struct damaged {
        std::string name;
        bool lzma;
    };
    std::vector<damaged> inputs;
    std::set<std::string> names;
    const std::string body = sound_body(2500);
    {
        const bool lzma = GetParam();
        const std::string movie = lzma ? zws(body, 11) : cws(body, 11);
        const std::string form = lzma ? "zws" : "cws";
        std::set<size_t> cuts = {0, 3, 7, 8, 9, 10, 11, 12, 16, 17, 18, 19, 22};
        for (size_t cut = 30; cut < movie.size(); cut += movie.size() / 14)
            cuts.insert(cut);
        for (size_t from_end = 1; from_end <= 6; ++from_end)
            cuts.insert(movie.size() - from_end);
        for (size_t cut : cuts) {
            std::string name = form + "-cut-" + std::to_string(cut) + ".swf";
            write_file(path(name), movie.substr(0, cut));
            inputs.push_back({name, lzma});
        }
        std::mt19937 generator(lzma ? 17 : 16);
        for (int i = 0; i < 40; ++i) {
            // Half the flips in the first 24 bytes, where the fields are.
            size_t at = i % 2 == 0 ? generator() % 24 : generator() % movie.size();
            unsigned bit = generator() % 8;
            std::string name =
                form + "-flip-" + std::to_string(at) + "-" + std::to_string(bit) + ".swf";
            if (!names.insert(name).second)
                continue;
            write_file(path(name), with_bit_flipped(movie, at, bit));
            inputs.push_back({name, lzma});
        }
    }

    std::vector<std::string> args = {"-l", "--json", "-T", "2"};
    for (const damaged& input : inputs)
        args.push_back(input.name);
    std::vector<json_object> objects = parse_json_lines(run(args).out);
    ASSERT_EQ(objects.size(), inputs.size());

    unsigned failures = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(inputs[i].name);
        std::map<std::string, std::string> got(objects[i].begin(), objects[i].end());
        uint64_t size;
        run_result decompressed = decompress(inputs[i].name, inputs[i].lzma, &size);
        run_result tested = run({"-t", inputs[i].name});
        EXPECT_TRUE(tested.status == 0 || tested.status == 1 || tested.status == 2);
        EXPECT_EQ(tested.status == 1, decompressed.status != 0) << tested.err << decompressed.err;
        const char* words[] = {"\"ok\"", "\"error\"", "\"warning\""};
        if (tested.status >= 0 && tested.status <= 2) {
            EXPECT_EQ(got["status"], words[tested.status]);
        }
        if (decompressed.status == 0) {
            EXPECT_EQ(got["length"], std::to_string(size));
        } else {
            ++failures;
        }
    }
    // The damage reaches both sides of the line.
    EXPECT_GT(failures, inputs.size() / 4);
    EXPECT_LT(failures, inputs.size());
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Forms, DamagedMovieTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Lzma" : "Compressed"; });

// Stage sizes in whole pixels when whole, else one decimal rounded half
// up; the ratio is the space saved, negative for a file larger than its
// length, ties rounded away from zero; a stage too wide for its column
// moves only its own row.
TEST_F(InspectTest, ListStageAndSpaceSaved)
{
    // 4000 bytes of length: random data, then text zlib packs well.
    const std::string action = random_bytes(2000, 3) + std::string(1967, 'a');
    const std::string body = movie_body(stage_rect(20, 0, 11000, 0, 8000), RATE, 1,
                                        {tag(TAG_DO_ACTION, action), tag(TAG_SHOW_FRAME, ""),
                                         tag(TAG_END, "")});
    ASSERT_EQ(body.size(), 3992u);
    const std::string packed = cws(body, 10);
    ASSERT_LT(packed.size(), 3994u);
    struct stage_movie {
        std::string name, bytes, stage, ratio;
    };
    const std::string frame = tag(TAG_SHOW_FRAME, "") + tag(TAG_END, "");
    auto stage_only = [&](int32_t width, int32_t height) {
        return fws(movie_body(stage_rect(31, 0, width, 0, height), RATE, 1,
                              {tag(TAG_SHOW_FRAME, ""), tag(TAG_END, "")}));
    };
    const std::vector<stage_movie> movies = {
        // 6 bytes less than the length: 0.15%, a tie, rounded up.
        {"tie.swf", packed + std::string(3994 - packed.size(), '!'), "550x400", "0.2%"},
        {"larger.swf", cws(body, 10) + std::string(4006 - packed.size(), '!'), "550x400", "-0.2%"},
        {"whole.swf", stage_only(20 * 1920, 20 * 1080), "1920x1080", "0.0%"},
        {"halves.swf", stage_only(201, 39), "10.1x2.0", "0.0%"},
        {"wide.swf", stage_only(20 * 1920 + 10, 20 * 1080 + 10), "1920.5x1080.5", "0.0%"},
        {"huge.swf", stage_only(1000000001, 999999999), "50000000.1x50000000.0", "0.0%"},
        {"after.swf", stage_only(20 * 550, 20 * 400), "550x400", "0.0%"},
    };
    std::vector<std::string> args = {"-l"};
    for (const stage_movie& movie : movies) {
        write_file(path(movie.name), movie.bytes);
        args.push_back(movie.name);
    }
    run_result result = run(args);
    std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), movies.size() + 2) << result.out;
    for (size_t i = 0; i < movies.size(); ++i) {
        SCOPED_TRACE(movies[i].name);
        std::vector<std::string> words = words_of(lines[i + 1]);
        ASSERT_EQ(words.size(), 11u) << lines[i + 1];
        EXPECT_EQ(words[4], movies[i].ratio);
        EXPECT_EQ(words[4], saved_percent(movies[i].bytes.size(), words[3] == "-" ? 0 : std::stoull(words[3])));
        EXPECT_EQ(words[5], movies[i].stage);
        // Every row but the huge stage's has its columns where the heading has them.
        size_t name_at = lines[i + 1].rfind(' ') + 1;
        EXPECT_EQ(name_at == lines[0].rfind("name"), movies[i].name != "huge.swf") << lines[i + 1];
        EXPECT_EQ(lines[i + 1].find(movies[i].stage), lines[0].find("stage"));
    }
}

// "-" is standard input: a file, or a pipe whose size is every byte that
// came through it (bytes after the data included); not a terminal, and not
// the list of names read from there too.
TEST_F(InspectTest, StandardInput)
{
    const std::string movie = cws(sound_body(3000), 10) + "tail";
    write_file(path("movie.swf"), movie);
    run_options from_file;
    from_file.stdin_file = path("movie.swf");
    run_result result = run({"-t", "-"}, from_file);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "-: warning: 4 bytes after the compressed data\n");

    // Through a pipe, in as many pieces as the writer likes.
    write_file(path("text.swf"), "FWX" + random_bytes(100000, 4));
    std::string piped = python(R"(import subprocess, sys, threading
def run(data, args):
    child = subprocess.Popen([sys.argv[1]] + args, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    def feed():
        for at in range(0, len(data), 1000):
            child.stdin.write(data[at:at + 1000])
            child.stdin.flush()
        child.stdin.close()
    writer = threading.Thread(target=feed)
    writer.start()
    out = child.stdout.read()
    err = child.stderr.read()
    writer.join()
    print(child.wait(), out.decode(), err.decode(), end='')
run(open(sys.argv[2], 'rb').read(), ['-l', '--json', '-'])
run(open(sys.argv[3], 'rb').read(), ['-l', '--json', '-'])
run(b'', ['-t', '-'])
)",
                               {swfflip_binary(), path("movie.swf"), path("text.swf")});
    std::vector<std::string> lines = lines_of(piped);
    ASSERT_EQ(lines.size(), 5u) << piped;
    EXPECT_EQ(lines[0].substr(0, 2), "2 ");
    EXPECT_NE(lines[0].find("\"name\":\"-\","), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"file_size\":" + std::to_string(movie.size()) + ","),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("\"trailing_bytes\":4,"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], " -: warning: 4 bytes after the compressed data");
    EXPECT_EQ(lines[2].substr(0, 2), "1 ");
    EXPECT_NE(lines[2].find("\"file_size\":100003,"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], " -: error: not an SWF file");
    EXPECT_EQ(lines[4], "1  -: error: header shorter than 8 bytes");

    // The list of names from standard input, which cannot be a movie too.
    write_file(path("names"), std::string("movie.swf") + '\0' + "-" + '\0');
    run_options list;
    list.stdin_file = path("names");
    result = run({"-t", "--files0-from=-"}, list);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "movie.swf: warning: 4 bytes after the compressed data\n"
                          "-: error: standard input holds the list of names\n");

    // A folder as standard input.
    mkdir(path("folder").c_str(), 0755);
    run_options folder;
    folder.stdin_file = path("folder");
    result = run({"-t", "-"}, folder);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "-: error: Is a directory\n");

    // A terminal, as gzip refuses one.
    std::string tty = python(R"(import os, pty, subprocess, sys
parent, child = pty.openpty()
done = subprocess.run([sys.argv[1], '-t', '-'], stdin=child, capture_output=True)
print(done.returncode, done.stderr.decode(), end='')
)",
                             {swfflip_binary()});
    EXPECT_EQ(tty, "1 -: error: movie not read from a terminal\n");
    EXPECT_TRUE(leftovers().empty());
}

struct DamagedCodeCase {
    const char* label;
    code_damage damage;
    const char* message; // zlib's, or null for a sound stream
    friend void PrintTo(const DamagedCodeCase& item, std::ostream* os) { *os << item.label; }
};

class DamagedCodeMovieTest : public LengthTest,
                             public ::testing::WithParamInterface<DamagedCodeCase> {};

// A real movie whose one block has codes zlib refuses, though every symbol
// sent has a codeword and the check value is right (a faster inflater
// finishes it): -t, -l and -d all say what zlib says, and so does a flip.
TEST_P(DamagedCodeMovieTest, EveryModeGivesZlibsVerdict)
{
    std::string real = read_file(fixture_path("movie-compressed.swf"));
    std::string body;
    std::string stream = damaged_code_stream(zlib_inflate(real.substr(8)), GetParam().damage, &body);
    std::string movie = real.substr(0, 4) + le32(uint32_t(body.size() + 8)) + stream;
    write_file(path("movie.swf"), movie);
    const char* message = GetParam().message;
    // zlib's own count of the body bytes before its failure.
    z_stream inflater = {};
    ASSERT_EQ(inflateInit(&inflater), Z_OK);
    std::string out(body.size(), '\0');
    inflater.next_in = reinterpret_cast<Bytef*>(stream.data());
    inflater.avail_in = static_cast<uInt>(stream.size());
    inflater.next_out = reinterpret_cast<Bytef*>(out.data());
    inflater.avail_out = static_cast<uInt>(out.size());
    int code = inflate(&inflater, Z_FINISH);
    ASSERT_EQ(code, message == nullptr ? Z_STREAM_END : Z_DATA_ERROR);
    uLong decoded = inflater.total_out;
    inflateEnd(&inflater);

    run_result tested = run({"-t", "movie.swf"});
    std::vector<json_object> objects = parse_json_lines(run({"-l", "--json", "movie.swf"}).out);
    ASSERT_EQ(objects.size(), 1u);
    std::map<std::string, std::string> listed(objects[0].begin(), objects[0].end());
    uint64_t size;
    run_result decompressed = decompress("movie.swf", false, &size);
    if (message == nullptr) {
        EXPECT_NE(tested.status, 1) << tested.err;
        EXPECT_NE(listed["status"], "\"error\"");
        EXPECT_EQ(decompressed.status, 0) << decompressed.err;
        EXPECT_EQ(size, body.size() + 8);
    } else {
        EXPECT_EQ(tested.status, 1);
        EXPECT_EQ(tested.err, "movie.swf: error: zlib error -3 (" + std::string(message) + ") after " +
                                  std::to_string(decoded) + " body bytes" +
                                  salvage_keeps(out.substr(0, decoded)) + "\n");
        EXPECT_EQ(listed["status"], "\"error\"");
        EXPECT_EQ(decompressed.status, 1);
        EXPECT_EQ(decompressed.err,
                  "Error while decompressing: -3 : " + std::string(message) + "\n");
        run_result flipped = run({"movie.swf"});
        EXPECT_EQ(flipped.status, 1);
        EXPECT_EQ(flipped.err, decompressed.err);
        EXPECT_TRUE(same_bytes(read_file(path("movie.swf")), movie));
    }
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Codes, DamagedCodeMovieTest,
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

// ---- Option lines

struct RefusedCase {
    const char* label;
    std::vector<std::string> args;
    const char* line; // what is wrong, after the program's name
    friend void PrintTo(const RefusedCase& item, std::ostream* os) { *os << item.label; }
};

class InspectRefusedTest : public InspectTest, public ::testing::WithParamInterface<RefusedCase> {};

// Each refused line says what is wrong in one line, ends 1 and touches
// nothing.
TEST_P(InspectRefusedTest, SaysTheMistakeAndTouchesNothing)
{
    write_file(path("a.swf"), fws(ONE_FRAME));
    write_file(path("b.swf"), cws(ONE_FRAME));
    write_file(path("names"), std::string("a.swf") + '\0' + "b.swf" + '\0');
    const auto before = folder_state();
    run_result result = run(GetParam().args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, swfflip_binary() + ": " + GetParam().line + "\nTry '" + swfflip_binary() +
                              " -h' for more information.\n");
    EXPECT_EQ(folder_state(), before);
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Refused, InspectRefusedTest,
    ::testing::Values(
        RefusedCase{"TestAndList", {"-t", "-l", "a.swf"}, "-t cannot be used with -l"},
        RefusedCase{"TestAndListGrouped", {"-lt", "a.swf", "b.swf"}, "-t cannot be used with -l"},
        RefusedCase{"TestAndListLong", {"--test", "--list", "a.swf"}, "--test cannot be used with --list"},
        RefusedCase{"TestCompress", {"-t", "-c", "a.swf", "b.swf"}, "-t cannot be used with -c"},
        RefusedCase{"TestDecompress", {"-t", "-d", "b.swf"}, "-t cannot be used with -d"},
        RefusedCase{"TestZero", {"-t0", "b.swf"}, "-t cannot be used with -0"},
        RefusedCase{"TestRecompress", {"-t", "-r", "b.swf"}, "-t cannot be used with -r"},
        RefusedCase{"TestLevel1", {"-t", "-1", "a.swf"}, "-t cannot be used with -1"},
        RefusedCase{"TestLevel9First", {"-9", "-t", "a.swf"}, "-t cannot be used with -9"},
        RefusedCase{"TestForce", {"-t", "-f", "a.swf", "b.swf"}, "-t cannot be used with -f"},
        RefusedCase{"TestBetter", {"-t", "-b", "a.swf"}, "-t cannot be used with -b"},
        RefusedCase{"TestBetterLong", {"--better", "--test", "a.swf"}, "--test cannot be used with --better"},
        RefusedCase{"TestInPlace", {"-t", "-i", "a.swf"}, "-t cannot be used with -i"},
        RefusedCase{"TestInPlaceList", {"-t", "--in-place", "--files0-from=names"}, "-t cannot be used with --in-place"},
        RefusedCase{"ListCompress", {"-l", "-c", "a.swf", "b.swf"}, "-l cannot be used with -c"},
        RefusedCase{"ListDecompress", {"-l", "-d", "b.swf", "c.swf"}, "-l cannot be used with -d"},
        RefusedCase{"ListZero", {"-l", "-0", "b.swf"}, "-l cannot be used with -0"},
        RefusedCase{"ListRecompress", {"-l", "-r", "b.swf"}, "-l cannot be used with -r"},
        RefusedCase{"ListLevel5", {"-l5", "a.swf"}, "-l cannot be used with -5"},
        RefusedCase{"ListForce", {"-f", "-l", "a.swf", "b.swf"}, "-l cannot be used with -f"},
        RefusedCase{"ListBetter", {"-l", "-b", "a.swf"}, "-l cannot be used with -b"},
        RefusedCase{"ListInPlace", {"-l", "-i", "a.swf"}, "-l cannot be used with -i"},
        RefusedCase{"ListQuiet", {"-l", "-q", "a.swf"}, "-q cannot be used with -l"},
        RefusedCase{"JsonQuiet", {"-l", "--json", "-q", "a.swf"}, "-q cannot be used with -l"},
        RefusedCase{"VerboseAlone", {"-v", "a.swf"}, "-v needs -t, -i or -o"},
        RefusedCase{"VerboseFlip", {"--verbose", "a.swf"}, "--verbose needs -t, -i or -o"},
        RefusedCase{"VerboseConversion", {"-v", "a.swf", "c.swf"}, "-v needs -t, -i or -o"},
        RefusedCase{"VerboseList", {"-l", "-v", "a.swf"}, "-v cannot be used with -l"},
        RefusedCase{"JsonAlone", {"--json", "a.swf"}, "--json needs -l"},
        RefusedCase{"JsonConversion", {"--json", "a.swf", "c.swf"}, "--json needs -l"},
        RefusedCase{"JsonTest", {"-t", "--json", "a.swf"}, "--json needs -l"},
        RefusedCase{"BetterLzmaFlip", {"-b", "-z", "a.swf"}, "-b cannot be used with -z"},
        RefusedCase{"BetterLzmaGrouped", {"-bz", "a.swf", "c.swf"}, "-b cannot be used with -z"},
        RefusedCase{"BetterLzmaRecompress", {"-z", "-b", "-r", "b.swf"}, "-b cannot be used with -z"},
        RefusedCase{"BetterLzmaInPlace", {"-i", "-b", "-z", "a.swf", "b.swf"}, "-b cannot be used with -z"},
        RefusedCase{"TestNoName", {"-t"}, "-t needs at least one name"},
        RefusedCase{"TestVerboseNoName", {"-tv"}, "-t needs at least one name"},
        RefusedCase{"ListNoName", {"-l"}, "-l needs at least one name"},
        RefusedCase{"ListJsonNoName", {"-l", "--json", "-T", "2"}, "-l needs at least one name"},
        RefusedCase{"TestNamesAndList", {"-t", "--files0-from=names", "a.swf"}, "names cannot be given with --files0-from"},
        RefusedCase{"ListNamesAndList", {"-l", "a.swf", "--files0-from", "names"}, "names cannot be given with --files0-from"}),
    [](const auto& info) { return info.param.label; });

// -t and -l take the names from a list (a file, or standard input), and -z
// and -T change nothing of what they say.
TEST_F(InspectTest, NamesFromListAndLzmaOption)
{
    write_file(path("a.swf"), fws(ONE_FRAME));
    write_file(path("b.swf"), cws(ONE_FRAME) + "!!");
    write_file(path("c.swf"), zws(sound_body()));
    write_file(path("names"), std::string("a.swf") + '\0' + "b.swf" + '\0' + "c.swf" + '\0');
    const std::string warning = "b.swf: warning: 2 bytes after the compressed data\n";
    run_options from_stdin;
    from_stdin.stdin_file = path("names");

    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{"-t", "-v"}, {"-l"}, {"-l", "--json"}}) {
        const std::string err =
            warning + (mode[0] == "-t"
                           ? "3 movies tested: 2 sound, 1 with warnings, 0 with errors\n"
                           : "");
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"a.swf", "b.swf", "c.swf"});
        run_result by_names = run(args);
        EXPECT_EQ(by_names.status, 2);
        EXPECT_EQ(by_names.err, err);
        EXPECT_NE(by_names.out, "");

        std::vector<std::vector<std::string>> variants;
        variants.push_back(mode);
        variants.back().push_back("--files0-from=names");
        variants.push_back(mode);
        variants.back().insert(variants.back().end(), {"--files0-from", "-"});
        variants.push_back(mode);
        variants.back().insert(variants.back().end(), {"-z", "a.swf", "b.swf", "c.swf"});
        variants.push_back(mode);
        variants.back().insert(variants.back().end(), {"-T", "0", "-z", "--files0-from=-"});
        for (const std::vector<std::string>& variant : variants) {
            run_result result = run(variant, from_stdin);
            EXPECT_EQ(result.status, 2) << variant.back();
            EXPECT_EQ(result.out, by_names.out) << variant.back();
            EXPECT_EQ(result.err, err) << variant.back();
        }
    }
    EXPECT_TRUE(leftovers().empty());
}

// An empty list of names reads nothing: no row, but the heading.
TEST_F(InspectTest, EmptyListOfNames)
{
    write_file(path("names"), "");
    run_result result = run({"-t", "--files0-from=names"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    result = run({"-l", "--files0-from=names"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(words_of(result.out), HEADING);
    EXPECT_EQ(result.err, "");
}

} // namespace
