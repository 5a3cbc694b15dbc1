// --salvage end to end. Real movies and movies built from their tags,
// cut at many points and broken in every way a body breaks (zlib data
// that ends early or fails, a wrong check value, LZMA data cut or corrupt,
// a cut FWS, a compressed body that decodes whole but is cut), each run
// through one of the forms that salvage. What zlib and liblzma hand out
// before the break is found here with them, and its whole tags with a
// walker of this file's own: every output must decode with Python's zlib
// and lzma, walk to its End tag there, hold exactly those tags, carry the
// frame count and length they make, and pass swfflip -t; the line says the
// four numbers. Then a whole movie converts as without --salvage, a movie
// with nothing to keep fails as without it, and the forms that would
// change the original in place are refused before anything is opened.
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <tuple>

#include "support/harness.h"
#include "support/swf_walk.h"
#include "support/swf_bytes.h"

namespace {

std::string le16(unsigned value)
{
    return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}

unsigned byte_at(const std::string& bytes, size_t at)
{
    return static_cast<unsigned char>(bytes[at]);
}

uint32_t le32_at(const std::string& bytes, size_t at)
{
    return byte_at(bytes, at) | byte_at(bytes, at + 1) << 8 | byte_at(bytes, at + 2) << 16 |
           uint32_t(byte_at(bytes, at + 3)) << 24;
}

std::string tag(unsigned code, const std::string& data, bool long_form = false)
{
    if (!long_form && data.size() < 0x3F)
        return le16(code << 6 | unsigned(data.size())) + data;
    return le16(code << 6 | 0x3F) + le32(uint32_t(data.size())) + data;
}

// The body a salvage makes of decoded: its whole tags, the frame count
// they make, an End tag when none was kept.
std::string salvaged_body(const std::string& decoded, const kept_tags& k)
{
    std::string body = decoded.substr(0, k.kept);
    body[k.count_offset] = static_cast<char>(k.frames & 0xFF);
    body[k.count_offset + 1] = static_cast<char>(k.frames >> 8);
    if (!k.end_kept)
        body += std::string(2, '\0');
    return body;
}

// ---- What the codecs hand out before a break

struct handed_out {
    std::string body;
    std::string reason; // the break as the salvage line words it; "" for none
};

handed_out zlib_handed_out(const std::string& data)
{
    z_stream stream = {};
    inflateInit(&stream);
    handed_out result;
    std::string buffer(65536, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    int code;
    do {
        stream.next_out = reinterpret_cast<Bytef*>(&buffer[0]);
        stream.avail_out = static_cast<uInt>(buffer.size());
        code = inflate(&stream, Z_SYNC_FLUSH);
        result.body.append(buffer, 0, buffer.size() - stream.avail_out);
    } while (code == Z_OK);
    if (code == Z_BUF_ERROR)
        result.reason = "zlib data ends before the end of its stream";
    else if (code != Z_STREAM_END)
        result.reason = "zlib error " + std::to_string(code) + " (" + stream.msg + ")";
    inflateEnd(&stream);
    return result;
}

// data: the 5 properties bytes and the LZMA data, as a ZWS file holds them.
handed_out lzma_handed_out(const std::string& data)
{
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&stream, UINT64_MAX) != LZMA_OK)
        throw std::runtime_error("lzma_alone_decoder");
    std::string input = data.substr(0, 5) + std::string(8, '\xFF') + data.substr(5);
    handed_out result;
    std::string buffer(65536, '\0');
    stream.next_in = reinterpret_cast<const uint8_t*>(input.data());
    stream.avail_in = input.size();
    lzma_ret code;
    do {
        stream.next_out = reinterpret_cast<uint8_t*>(&buffer[0]);
        stream.avail_out = buffer.size();
        code = lzma_code(&stream, LZMA_FINISH);
        result.body.append(buffer, 0, buffer.size() - stream.avail_out);
    } while (code == LZMA_OK);
    if (code == LZMA_BUF_ERROR)
        result.reason = "LZMA error 10 (LZMA data truncated or without its end marker)";
    else if (code == LZMA_DATA_ERROR)
        result.reason = "LZMA error 9 (corrupt LZMA data)";
    else if (code != LZMA_STREAM_END)
        result.reason = "LZMA error " + std::to_string(int(code));
    lzma_end(&stream);
    return result;
}

// body as the 5 properties bytes and LZMA data with its end marker.
std::string lzma_data(const std::string& body)
{
    return lzma_alone_data(body, 1);
}

std::string zws_of(const std::string& body, const std::string& data)
{
    return "ZWS" + std::string(1, '\x0A') + le32(uint32_t(body.size() + 8)) +
           le32(uint32_t(data.size() - 5)) + data;
}

// body in stored blocks: every byte comes out as its block's data arrives.
std::string stored_stream(const std::string& body, bool final = true)
{
    std::string stream = "\x78\x01";
    size_t at = 0;
    do {
        size_t n = std::min<size_t>(body.size() - at, 0xFFFF);
        bool last = final && at + n == body.size();
        stream += std::string(1, last ? '\x01' : '\x00') + le16(unsigned(n)) +
                  le16(~unsigned(n) & 0xFFFF) + body.substr(at, n);
        at += n;
    } while (at < body.size());
    return stream;
}

// ---- Bodies

// The folder of larger real movies beside the repository (its parent's
// shared/bench-movies; SWFFLIP_BENCH_MOVIES names another), or "" when
// there is none.
std::string bench_movies()
{
    const char* given = std::getenv("SWFFLIP_BENCH_MOVIES");
    std::string folder = given != nullptr ? given : fixture_path("../../../shared/bench-movies");
    return file_exists(folder) ? folder : "";
}

// The body of a fixture or bench movie, decoded.
std::string body_of(const std::string& file)
{
    if (file.compare(0, 3, "CWS") == 0)
        return zlib_handed_out(file.substr(8)).body;
    if (file.compare(0, 3, "ZWS") == 0)
        return lzma_handed_out(file.substr(12)).body;
    return file.substr(8);
}

// A movie of three frames made of the real tags of two fixtures: all but
// their End tags, a ShowFrame after each fixture's and one after a long
// DoAction, then End.
std::string built_body()
{
    std::string first = body_of(read_file(fixture_path("movie-uncompressed.swf")));
    std::string second = body_of(read_file(fixture_path("stylesheet-v50.swf")));
    kept_tags a = whole_tags(first), b = whole_tags(second);
    size_t a_start = a.count_offset + 2, b_start = b.count_offset + 2;
    std::string body = first.substr(0, a.count_offset) + le16(3);
    auto tags_of = [](const std::string& from, const kept_tags& k, size_t start) {
        std::string out;
        for (size_t i = 0; i < k.ends.size(); ++i) {
            size_t begin = i == 0 ? start : k.ends[i - 1];
            if (k.codes[i] != 0 && k.codes[i] != 1)
                out += from.substr(begin, k.ends[i] - begin);
        }
        return out;
    };
    body += tags_of(first, a, a_start) + tag(1, "") + tags_of(second, b, b_start) + tag(1, "") +
            tag(12, text_like(300, 4), true) + tag(1, "") + tag(0, "");
    return body;
}

struct body_source {
    std::string label;
    std::string body;
};

// The points a body is cut at, each named: inside the stage rectangle,
// inside the first tag (before any ShowFrame), on a tag boundary inside a
// frame, inside the next tag's header, inside the largest tag, just after
// the first ShowFrame, and inside the End tag.
std::vector<std::pair<std::string, size_t>> cut_points(const std::string& body)
{
    kept_tags k = whole_tags(body);
    std::vector<std::pair<std::string, size_t>> cuts = {{"InStage", 3}};
    size_t start = k.count_offset + 2;
    if (!k.ends.empty() && k.codes[0] != 1 && k.ends[0] - start > 2)
        cuts.push_back({"InFirstTag", start + (k.ends[0] - start) / 2 + 1});
    size_t first_frame = 0;
    while (first_frame < k.codes.size() && k.codes[first_frame] != 1)
        ++first_frame;
    if (first_frame >= 2) {
        cuts.push_back({"OnBoundaryInFrame", k.ends[first_frame / 2]});
        cuts.push_back({"InTagHeader", k.ends[first_frame / 2] + 1});
    }
    size_t largest = 0;
    for (size_t i = 1; i < k.ends.size(); ++i)
        if (k.ends[i] - k.ends[i - 1] > k.ends[largest] - (largest == 0 ? start : k.ends[largest - 1]))
            largest = i;
    size_t largest_start = largest == 0 ? start : k.ends[largest - 1];
    cuts.push_back({"InLargestTag", largest_start + (k.ends[largest] - largest_start) / 2});
    if (first_frame + 1 < k.ends.size())
        cuts.push_back({"AfterShowFrame", k.ends[first_frame]});
    cuts.push_back({"InEndTag", body.size() - 1});
    return cuts;
}

// ---- The table

// One broken movie and how it is salvaged.
struct salvage_case {
    std::string label;
    std::string input;               // the broken file
    handed_out decoded;              // what its codec hands out, and why it stops
    std::vector<std::string> form;   // the options; "PIPE" last: through - -
    std::string output_form;         // "FWS", "CWS" or "ZWS"
};

// The forms that salvage, by the input's form.
const std::vector<std::pair<std::vector<std::string>, std::string>> PACKED_FORMS = {
    {{"-d"}, "FWS"},        {{"-r"}, "CWS"},        {{"-0"}, "FWS"},
    {{"-r", "-z"}, "ZWS"},  {{"-r", "-d"}, "FWS"},  {{"-r", "-b", "-3"}, "CWS"},
    {{"-d", "PIPE"}, "FWS"}};
const std::vector<std::pair<std::vector<std::string>, std::string>> STORED_FORMS = {
    {{"-c"}, "CWS"}, {{"-c", "PIPE"}, "CWS"}, {{"-r", "-d"}, "FWS"},
    {{"-c", "-z"}, "ZWS"}, {{"-r"}, "CWS"}, {{"-c", "-b"}, "CWS"}};

std::vector<salvage_case> build_table()
{
    std::vector<body_source> sources = {
        {"Built", built_body()},
        {"MovieUncompressed", body_of(read_file(fixture_path("movie-uncompressed.swf")))},
        {"MovieLzma", body_of(read_file(fixture_path("movie-lzma.swf")))},
        {"Bitmap", body_of(read_file(fixture_path("bitmap.swf")))}};
    std::vector<salvage_case> table;
    size_t packed_turn = 0, stored_turn = 0, kind_turn = 0;
    auto add = [&](const std::string& label, const std::string& input, handed_out decoded) {
        bool stored = input.compare(0, 3, "FWS") == 0;
        const auto& forms = stored ? STORED_FORMS : PACKED_FORMS;
        size_t& turn = stored ? stored_turn : packed_turn;
        const auto& form = forms[turn++ % forms.size()];
        table.push_back({label, input, std::move(decoded), form.first, form.second});
    };
    for (const body_source& source : sources) {
        const std::string& body = source.body;
        const std::string head = "CWS\x0A" + le32(uint32_t(body.size() + 8));
        // Each cut meets one kind of break, in turn, so that the kinds
        // meet the sorts of cut over the bodies while the runs stay few.
        for (const auto& cut : cut_points(body)) {
            std::string name = source.label + cut.first;
            std::string part = body.substr(0, cut.second);
            {
                switch ((kind_turn++) % 5) {
                case 0: {
                    // The zlib data ends at the cut.
                    std::string data = stored_stream(body).substr(
                        0, 2 + 5 * (cut.second / 0xFFFF + 1) + cut.second);
                    add(name + "ZlibCut", head + data, zlib_handed_out(data));
                    break;
                }
                case 1: {
                    // A block of a type that does not exist follows the cut.
                    std::string data = stored_stream(part, false) + "\x07 no block";
                    add(name + "ZlibDataError", head + data, zlib_handed_out(data));
                    break;
                }
                case 2: {
                    // The cut body, whole, with a wrong check value.
                    std::string data = zlib_deflate(part, 6);
                    data.back() = static_cast<char>(data.back() ^ 1);
                    add(name + "WrongCheck", head + data, zlib_handed_out(data));
                    break;
                }
                case 3:
                    // A compressed body that decodes whole and is cut.
                    add(name + "CwsCutBody", head + zlib_deflate(part, 6), {part, ""});
                    break;
                default:
                    // A cut FWS, its length field the whole movie's.
                    add(name + "FwsCut", "FWS\x0A" + le32(uint32_t(body.size() + 8)) + part,
                        {part, ""});
                    break;
                }
            }
        }
        // LZMA data cut a third of the way, and with a byte of it changed.
        std::string data = lzma_data(body);
        std::string lzma_cut = data.substr(0, 5 + (data.size() - 5) / 3);
        add(source.label + "LzmaCut", zws_of(body, lzma_cut), lzma_handed_out(lzma_cut));
        std::string corrupt = data;
        corrupt[5 + (data.size() - 5) / 2] ^= 0x55;
        add(source.label + "LzmaCorrupt", zws_of(body, corrupt), lzma_handed_out(corrupt));
        // A whole stream cut by half.
        std::string deflated = zlib_deflate(body, 9);
        std::string half = deflated.substr(0, deflated.size() / 2);
        add(source.label + "DeflateCutHalf", head + half, zlib_handed_out(half));
    }
    // Larger real movies, when they are there: the files themselves cut in half.
    std::string folder = bench_movies();
    for (const char* name : {"shumway-jwplayer.flash.swf",
                             "ruffle-zws-away3d_advanced_shallow_water_demo.swf"}) {
        if (folder.empty())
            break;
        std::string file = read_file(folder + "/" + name);
        std::string half = file.substr(0, file.size() / 2);
        add(std::string(name) + "CutHalf", half,
            half.compare(0, 3, "ZWS") == 0 ? lzma_handed_out(half.substr(12))
                                           : zlib_handed_out(half.substr(8)));
    }
    // One cut FWS more, so that it meets every form: inside the tag after a frame.
    std::string built = sources[0].body;
    std::string inside = built.substr(0, whole_tags(built).ends[4] + 3);
    add("BuiltInFrameFwsCut", "FWS\x0A" + le32(uint32_t(built.size() + 8)) + inside, {inside, ""});
    // More frames than a frame count can say, the End tag cut: 65,535 kept.
    std::string real = body_of(read_file(fixture_path("movie-uncompressed.swf")));
    std::string many = real.substr(0, whole_tags(real).count_offset) + le16(65537);
    for (int i = 0; i < 65537; ++i)
        many += tag(1, "");
    many += tag(0, "").substr(0, 1);
    std::string many_data = stored_stream(many);
    add("TooManyFrames", "CWS\x0A" + le32(uint32_t(many.size() + 9)) + many_data,
        zlib_handed_out(many_data));
    return table;
}

class SalvageTest : public ToolTest {
protected:
    // Runs form (a "PIPE" last: through - -) on in.swf into out.swf, with
    // --salvage or without; the movie written, from out.swf or standard
    // output, is in *output.
    run_result run_form(const std::vector<std::string>& form, bool salvage, std::string* output)
    {
        std::remove(path("out.swf").c_str());
        bool pipe = form.back() == "PIPE";
        std::vector<std::string> args(form.begin(), form.end() - (pipe ? 1 : 0));
        if (salvage)
            args.push_back("--salvage");
        args.push_back(pipe ? "-" : "in.swf");
        args.push_back(pipe ? "-" : "out.swf");
        run_options options;
        if (pipe)
            options.stdin_file = path("in.swf");
        run_result result = run(args, options);
        *output = pipe ? result.out : file_exists(path("out.swf")) ? read_file(path("out.swf")) : "";
        if (pipe)
            result.out.clear();
        return result;
    }
};

// The expected standard output and standard error of one case's run,
// given the salvage line, the input, the salvaged movie and the output.
// A salvage that fails writes the lines before it and nothing of a
// compression (salvaged and output empty).
std::pair<std::string, std::string> expected_lines(const salvage_case& item,
                                                   const std::string& line,
                                                   const std::string& salvaged,
                                                   const std::string& output)
{
    const std::string& first = item.form[0];
    bool pipe = item.form.back() == "PIPE";
    bool stored = item.input.compare(0, 3, "FWS") == 0;
    std::string sizes;
    if (!stored)
        sizes = "Compressed size: " + std::to_string(uint32_t(item.input.size() - 4)) +
                " Uncompressed size: " + std::to_string(uint32_t(le32_at(item.input, 4) - 4)) + "\n";
    std::string compressing =
        item.output_form != "FWS" && !output.empty() ? compress_report(salvaged, output) : "";
    if (stored && first == "-r" && item.output_form == "FWS")
        return {"Not a compressed flash file\ncopy in.swf to out.swf\n", line};
    if (pipe)
        return {"", sizes + line + compressing};
    return {sizes + compressing, line};
}

// Every case of the table: its salvaged output and line, then all outputs
// at once through Python and swfflip -t.
TEST_F(SalvageTest, KeepsExactlyTheWholeTagsBeforeTheBreak)
{
    std::vector<salvage_case> table = build_table();
    std::vector<std::string> outputs;                 // written, to check below
    std::vector<std::string> expected_plain;          // their uncompressed forms
    std::vector<unsigned> expected_frames;
    size_t failed_as_before = 0, converted_as_before = 0, nothing_kept = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        const salvage_case& item = table[i];
        SCOPED_TRACE(item.label + " with " + item.form[0] + (item.form.size() > 1 ? " " + item.form[1] : ""));
        write_file(path("in.swf"), item.input);
        std::string output;
        run_result result = run_form(item.form, true, &output);
        bool pipe = item.form.back() == "PIPE";
        kept_tags k = whole_tags(item.decoded.body);
        const std::string& reason = item.decoded.reason.empty() ? k.cut : item.decoded.reason;
        const std::string shown = pipe ? "-" : "in.swf";
        if (reason.empty() || (!k.keeps && !item.decoded.reason.empty())) {
            // A movie that decodes and walks whole (cut on a tag boundary,
            // its End tag missing) converts as without --salvage; a codec's
            // break with nothing to keep fails as without it.
            std::string before_output;
            run_result before = run_form(item.form, false, &before_output);
            EXPECT_EQ(result.status, reason.empty() ? 0 : 1);
            EXPECT_EQ(result.status, before.status);
            EXPECT_EQ(result.out, before.out);
            EXPECT_EQ(result.err, before.err);
            EXPECT_TRUE(same_bytes(output, before_output));
            ++(reason.empty() ? converted_as_before : failed_as_before);
            EXPECT_TRUE(leftovers().empty());
            continue;
        }
        if (!k.keeps) {
            // A cut body with nothing whole after the frame count.
            EXPECT_EQ(result.status, 1);
            auto lines = expected_lines(item, shown + ": nothing to salvage: " + k.cut + "\n", "", "");
            EXPECT_EQ(result.out, lines.first);
            EXPECT_EQ(result.err, lines.second);
            EXPECT_EQ(output, "");
            ++nothing_kept;
            EXPECT_TRUE(leftovers().empty());
            continue;
        }
        std::string body = salvaged_body(item.decoded.body, k);
        std::string plain = "FWS" + item.input.substr(3, 1) + le32(uint32_t(body.size() + 8)) + body;
        const std::string line = shown + ": salvaged " + std::to_string(plain.size()) + " of " +
                                 std::to_string(le32_at(item.input, 4)) + " bytes, " +
                                 std::to_string(k.frames) + " of " +
                                 std::to_string(k.declared_frames) + " frames: " + reason + "\n";
        EXPECT_EQ(result.status, 2);
        auto lines = expected_lines(item, line, plain, output);
        EXPECT_EQ(result.out, lines.first);
        EXPECT_EQ(result.err, lines.second);
        ASSERT_GE(output.size(), 8u);
        EXPECT_EQ(output.substr(0, 3), item.output_form);
        if (item.output_form == "FWS") {
            EXPECT_TRUE(same_bytes(output, plain));
        }
        std::string name = "out" + std::to_string(outputs.size()) + ".swf";
        write_file(path(name), output);
        outputs.push_back(name);
        expected_plain.push_back(plain);
        expected_frames.push_back(k.frames);
        EXPECT_TRUE(leftovers().empty());
    }
    // Every kind of ending met: kept and failed as before.
    EXPECT_GE(outputs.size(), 25u);
    EXPECT_GE(failed_as_before, 1u);
    EXPECT_GE(converted_as_before, 1u);
    EXPECT_GE(nothing_kept, 1u);

    // Python decodes each output with zlib or lzma alone, walks it to its
    // End tag (which must be its last bytes), counts its ShowFrames and
    // writes its uncompressed form beside it.
    const std::string script = R"(
import lzma, struct, sys, zlib
for name in sys.argv[1:]:
    data = open(name, 'rb').read()
    sig, version, length = data[:3], data[3], struct.unpack('<I', data[4:8])[0]
    if sig == b'FWS':
        body = data[8:]
    elif sig == b'CWS':
        d = zlib.decompressobj()
        body = d.decompress(data[8:]) + d.flush()
        assert d.eof and not d.unused_data, name
    else:
        assert sig == b'ZWS', name
        d = lzma.LZMADecompressor(lzma.FORMAT_ALONE)
        body = d.decompress(data[12:17] + b'\xff' * 8 + data[17:])
        assert d.eof and not d.unused_data, name
    rect = (5 + 4 * (body[0] >> 3) + 7) // 8
    count = struct.unpack('<H', body[rect + 2:rect + 4])[0]
    at, frames = rect + 4, 0
    while True:
        code_length = struct.unpack('<H', body[at:at + 2])[0]
        size, at = code_length & 0x3F, at + 2
        if size == 0x3F:
            size, at = struct.unpack('<I', body[at:at + 4])[0], at + 4
        at += size
        assert at <= len(body), name
        frames += code_length >> 6 == 1
        if code_length >> 6 == 0:
            break
    assert at == len(body), name
    open(name + '.plain', 'wb').write(b'FWS' + bytes([version]) + data[4:8] + body)
    print(name, length, len(body) + 8, count, frames)
)";
    std::vector<std::string> paths;
    for (const std::string& name : outputs)
        paths.push_back(path(name));
    std::istringstream walked(python(script, paths));
    for (size_t i = 0; i < outputs.size(); ++i) {
        std::string name;
        uint64_t length_field = 0, length = 0, count = 0, frames = 0;
        walked >> name >> length_field >> length >> count >> frames;
        SCOPED_TRACE(outputs[i]);
        EXPECT_EQ(length_field, expected_plain[i].size());
        EXPECT_EQ(length, expected_plain[i].size());
        EXPECT_EQ(count, expected_frames[i]);
        EXPECT_EQ(frames, expected_frames[i]);
        EXPECT_TRUE(same_bytes(read_file(path(outputs[i]) + ".plain"), expected_plain[i]));
    }
    // And swfflip itself finds every one of them sound.
    std::vector<std::string> test_args = {"-t"};
    test_args.insert(test_args.end(), outputs.begin(), outputs.end());
    run_result tested = run(test_args);
    EXPECT_EQ(tested.status, 0);
    EXPECT_EQ(tested.out, "");
    EXPECT_EQ(tested.err, "");
}

struct refused_case {
    std::vector<std::string> args;
    std::string mistake;
};

// --salvage never replaces a movie by its salvage: with one name (the flip,
// -r in place) or -i it is a mistake of the line, said before anything is
// opened; with -t or -l it has nothing to do.
TEST_F(SalvageTest, RefusedWhereItWouldChangeTheOriginal)
{
    std::string broken = fws(text_like(100)).substr(0, 50);
    write_file(path("a.swf"), broken);
    const std::string two_names =
        "--salvage needs two names: it writes a new file, never the original";
    const std::vector<refused_case> cases = {
        {{"--salvage", "a.swf"}, two_names},
        {{"-r", "--salvage", "a.swf"}, two_names},
        {{"-z", "--salvage", "a.swf"}, two_names},
        {{"-r", "-d", "--salvage", "a.swf"}, two_names},
        {{"-i", "--salvage", "a.swf"}, "--salvage cannot be used with -i"},
        {{"--salvage", "-i", "-c", "a.swf", "b.swf"}, "--salvage cannot be used with -i"},
        {{"-t", "--salvage", "a.swf"}, "-t cannot be used with --salvage"},
        {{"--list", "--salvage", "a.swf"}, "--list cannot be used with --salvage"},
    };
    for (const refused_case& item : cases) {
        run_result result = run(item.args);
        EXPECT_EQ(result.status, 1) << item.mistake;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, swfflip_binary() + ": " + item.mistake + "\nTry '" +
                                  swfflip_binary() + " -h' for more information.\n");
        EXPECT_TRUE(same_bytes(read_file(path("a.swf")), broken));
        EXPECT_FALSE(file_exists(path("b.swf")));
        EXPECT_TRUE(leftovers().empty());
    }
}

// A movie that is whole converts with --salvage exactly as without it:
// status 0, the same lines, the same bytes; so does an input of the wrong
// form fail as it always did.
// A broken Scaleform movie is salvaged into its own family: a cut CFX gives
// GFX with -d, CFX again with -r, and a cut GFX gives CFX with -c.
TEST_F(SalvageTest, ScaleformMovieStaysScaleform)
{
    std::string packed = read_file(fixture_path("movie-compressed.swf"));
    std::string plain = read_file(fixture_path("movie-uncompressed.swf"));
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases = {
        {scaleform(packed).substr(0, packed.size() / 2), {"-d"}, "GFX"},
        {scaleform(packed).substr(0, packed.size() / 2), {"-r"}, "CFX"},
        {scaleform(plain).substr(0, plain.size() / 2), {"-c"}, "CFX"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(std::get<1>(item)[0] + " " + std::get<2>(item));
        write_file(path("in.swf"), std::get<0>(item));
        std::vector<std::string> args = std::get<1>(item);
        args.insert(args.end(), {"--salvage", "in.swf", "out.swf"});
        run_result result = run(args);
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_EQ(result.err.rfind("in.swf: salvaged ", 0), 0u) << result.err;
        EXPECT_EQ(read_file(path("out.swf")).substr(0, 3), std::get<2>(item));
        EXPECT_EQ(run({"-t", "out.swf"}).status, 0);
        unlink(path("out.swf").c_str());
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(SalvageTest, WholeMovieConvertsAsWithout)
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"movie-compressed.swf", {"-d"}},    {"movie-lzma.swf", {"-r"}},
        {"bitmap.swf", {"-r", "-d"}},        {"trailing-bytes.swf", {"-d", "PIPE"}},
        {"stylesheet-v50.swf", {"-r", "-z"}}, {"movie-uncompressed.swf", {"-c"}},
        {"length-too-long.swf", {"-r", "-d"}}, {"movie-uncompressed.swf", {"-c", "-b"}},
        {"movie-uncompressed.swf", {"-d"}},  {"movie-compressed.swf", {"-c"}},
        {"not-swf-text.swf", {"-d"}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.first + " " + item.second[0]);
        write_file(path("in.swf"), read_file(fixture_path(item.first)));
        std::string with_output, without_output;
        run_result with = run_form(item.second, true, &with_output);
        run_result without = run_form(item.second, false, &without_output);
        EXPECT_EQ(with.status, without.status);
        EXPECT_EQ(with.out, without.out);
        EXPECT_EQ(with.err, without.err);
        EXPECT_TRUE(same_bytes(with_output, without_output));
        EXPECT_TRUE(leftovers().empty());
    }
}

} // namespace
