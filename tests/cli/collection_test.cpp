// What -l tells of a collection, end to end: the hashes, FileAttributes,
// AVM, scripts, movies inside and Metadata of built, fixture and real
// movies against a walk of Python's own (hashlib, zlib, lzma); --recreate
// against Python's zlib, and -d then -c --mem-level giving a file back;
// --csv read back by Python's csv module against the JSON; the totals row
// with unreadable files; the option lines refused.
#include <dirent.h>
#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

// The folder of larger real movies beside the repository (its parent's
// shared/bench-movies; SWFFLIP_BENCH_MOVIES names another), or "" when
// there is none.
std::string bench_movies()
{
    const char* given = std::getenv("SWFFLIP_BENCH_MOVIES");
    std::string folder = given != nullptr ? given : fixture_path("../../../shared/bench-movies");
    return file_exists(folder) ? folder : "";
}

std::string le16(unsigned value)
{
    return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}

// One tag: the long length form when asked for or when the data needs it.
std::string tag(unsigned code, const std::string& data, bool long_form = false)
{
    if (!long_form && data.size() < 0x3F)
        return le16(code << 6 | unsigned(data.size())) + data;
    return le16(code << 6 | 0x3F) + le32(uint32_t(data.size())) + data;
}

// A body of one frame: a 1-bit-wide empty stage, 24 fps, then tags, then
// ShowFrame and End.
std::string body_of(const std::vector<std::string>& tags)
{
    std::string body = std::string("\x08\x00", 2) + le16(24 << 8) + le16(1);
    for (const std::string& one : tags)
        body += one;
    return body + tag(1, "") + tag(0, "");
}

constexpr unsigned DO_ACTION = 12;
constexpr unsigned DEFINE_SPRITE = 39;
constexpr unsigned DO_INIT_ACTION = 59;
constexpr unsigned FILE_ATTRIBUTES = 69;
constexpr unsigned DO_ABC_OLD = 72;
constexpr unsigned METADATA = 77;
constexpr unsigned DO_ABC = 82;
constexpr unsigned DEFINE_BINARY_DATA = 87;

std::string file_attributes(unsigned flags)
{
    return tag(FILE_ATTRIBUTES, std::string(1, char(flags)) + std::string(3, '\0'));
}

// A DefineSprite of id 1 and one frame holding control tags, then its End.
std::string sprite(const std::vector<std::string>& tags)
{
    std::string data = le16(1) + le16(1);
    for (const std::string& one : tags)
        data += one;
    return tag(DEFINE_SPRITE, data + tag(1, "") + tag(0, ""));
}

std::string binary_data(const std::string& held)
{
    return tag(DEFINE_BINARY_DATA, le16(7) + le32(0) + held);
}

// body as LZMA data with its end marker, as a ZWS movie holds it.
std::string zws(const std::string& body, unsigned char version = 10)
{
    std::string data = lzma_alone_data(body);
    return "ZWS" + std::string(1, char(version)) + le32(uint32_t(body.size() + 8)) +
           le32(uint32_t(data.size() - 5)) + data;
}

// A walk of Python's own over each movie named: the SHA-256 of the file,
// the body decoded by zlib or lzma and the movie hashed as -d writes it,
// the tags walked (sprites' control tags too), and the lowest zlib setting
// whose output is the stream. Compares each field with swfflip's JSON
// line for the file (argv[1] holds the lines) and prints "NAME: ok" or
// what differs.
const char* const ORACLE = R"PY(import hashlib, json, lzma, struct, sys, zlib

SIGNATURES = (b'FWS', b'CWS', b'ZWS', b'GFX', b'CFX')

def decode(data):
    """The body as far as it decodes, whether it decodes whole, and the zlib stream's length."""
    sig = data[:3]
    if sig in (b'FWS', b'GFX'):
        return data[8:], True, None
    if sig in (b'CWS', b'CFX'):
        d = zlib.decompressobj()
        try:
            body = d.decompress(data[8:])
        except zlib.error:
            # A wrong check value: the body as far as raw inflate takes it.
            return zlib.decompressobj(-15).decompress(data[10:]), False, None
        if not d.eof:
            return body, False, None
        return body, True, len(data) - 8 - len(d.unused_data)
    if sig == b'ZWS':
        d = lzma.LZMADecompressor(lzma.FORMAT_ALONE)
        body = d.decompress(data[12:17] + b'\xff' * 8 + data[17:])
        return body, d.eof, None
    return b'', False, None

def tags_of(data, start):
    pos = start
    while pos + 2 <= len(data):
        code_length = struct.unpack_from('<H', data, pos)[0]
        pos += 2
        code, length = code_length >> 6, code_length & 0x3F
        if length == 0x3F:
            if pos + 4 > len(data):
                return
            length = struct.unpack_from('<I', data, pos)[0]
            pos += 4
        yield code, data[pos:pos + length]
        if code == 0:
            return
        pos += length

def walk(body):
    if len(body) < 1 or len(body) < (5 + 4 * (body[0] >> 3) + 7) // 8 + 4:
        return {'attributes': None, 'avm': None, 'scripts': None, 'movies_inside': None,
                'metadata': None}
    scripts = dict(do_action=0, do_init_action=0, sprite_do_action=0,
                   sprite_do_init_action=0, do_abc=0)
    attributes, inside, metadata = None, 0, False
    for index, (code, data) in enumerate(tags_of(body, (5 + 4 * (body[0] >> 3) + 7) // 8 + 4)):
        if code == 69 and index == 0 and len(data) >= 1:
            f = data[0]
            attributes = dict(as3=bool(f & 8), use_network=bool(f & 1), has_metadata=bool(f & 16),
                              use_gpu=bool(f & 32), use_direct_blit=bool(f & 64))
        scripts['do_action'] += code == 12
        scripts['do_init_action'] += code == 59
        scripts['do_abc'] += code in (72, 82)
        metadata = metadata or code == 77
        if code == 87 and data[6:9] in SIGNATURES:
            inside += 1
        if code == 39:
            for inner, _ in tags_of(data, 4):
                scripts['sprite_do_action'] += inner == 12
                scripts['sprite_do_init_action'] += inner == 59
    return {'attributes': attributes, 'avm': 2 if attributes and attributes['as3'] else 1,
            'scripts': scripts, 'movies_inside': inside, 'metadata': metadata}

def recreate(body, stream):
    for level in range(1, 10):
        for mem_level in (9, 8):
            c = zlib.compressobj(level, zlib.DEFLATED, 15, mem_level)
            made, same = 0, True
            for at in range(0, len(body), 1 << 18):
                out = c.compress(body[at:at + (1 << 18)])
                if out != stream[made:made + len(out)]:
                    same = False
                    break
                made += len(out)
            if same and c.flush() == stream[made:]:
                return {'level': level, 'mem_level': mem_level}
    return None

lines = [json.loads(line) for line in open(sys.argv[1], encoding='utf-8')]
for item, name in zip(lines, sys.argv[2:]):
    data = open(name, 'rb').read()
    body, whole, stream_length = decode(data)
    want = {'sha256': hashlib.sha256(data).hexdigest(), 'movie_sha256': None, 'zlib': None}
    if whole:
        plain = b'GFX' if data[:3] in (b'GFX', b'CFX') else b'FWS'
        movie = plain + data[3:4] + struct.pack('<I', 8 + len(body)) + body
        want['movie_sha256'] = hashlib.sha256(movie).hexdigest()
    if data[:3] in SIGNATURES:
        # What decoded of a cut stream is walked as far as it goes.
        want.update(walk(body))
    if stream_length is not None:
        want['zlib'] = recreate(body, data[8:8 + stream_length])
    wrong = [key + ': got ' + json.dumps(item.get(key, 'missing')) + ', want ' + json.dumps(value)
             for key, value in want.items() if item.get(key, 'missing') != value]
    print(name.rsplit('/', 1)[-1] + ': ' + ('; '.join(wrong) if wrong else 'ok'))
)PY";

class CollectionTest : public ToolTest {
protected:
    // Runs -l --json --recreate over names and checks every movie against
    // the oracle: each must say "NAME: ok".
    void expect_oracle_agrees(const std::vector<std::string>& paths)
    {
        std::vector<std::string> args = {"-l", "--json", "--recreate"};
        args.insert(args.end(), paths.begin(), paths.end());
        run_result result = run(args);
        ASSERT_NE(result.status, -1);
        write_file(path("lines.json"), result.out);
        std::vector<std::string> oracle_args = {path("lines.json")};
        oracle_args.insert(oracle_args.end(), paths.begin(), paths.end());
        std::string said = python(ORACLE, oracle_args);
        std::string expected;
        for (const std::string& one : paths)
            expected += one.substr(one.rfind('/') + 1) + ": ok\n";
        EXPECT_EQ(said, expected) << result.err;
        std::remove(path("lines.json").c_str());
    }

    // The value of key in the JSON line that -l --json --recreate writes
    // for the file name, as Python writes it again.
    std::string field_of(const std::string& name, const std::string& key)
    {
        run_result result = run({"-l", "--json", "--recreate", name});
        write_file(path("line.json"), result.out);
        std::string value = python("import json, sys\n"
                                   "item = json.loads(open(sys.argv[1]).read())\n"
                                   "print(json.dumps(item[sys.argv[2]], sort_keys=True, "
                                   "separators=(',', ':')))\n",
                                   {path("line.json"), key});
        std::remove(path("line.json").c_str());
        return value.substr(0, value.size() - 1);
    }
};

// Built movies in every form and family, with lying length fields, a cut
// stream, a wrong check value, bytes after the stream, cut tags and bytes
// after the End tag; each FileAttributes flag
// alone, all and none, and FileAttributes as a second tag; scripts at the
// top level and in sprites; a CWS, a ZWS, an FWS cut short, two bytes of
// a signature and a text file held in DefineBinaryData; a Metadata tag.
TEST_F(CollectionTest, BuiltMoviesAgreeWithAnIndependentWalk)
{
    const std::string sound =
        body_of({file_attributes(0x08), tag(9, "\x10\x20\x30"), tag(DO_ACTION, text_like(80, 3)),
                 tag(DO_ABC, text_like(300, 4))});
    std::map<std::string, std::string> files = {
        {"sound-fws.swf", fws(sound)},
        {"sound-cws.swf", cws(sound)},
        {"sound-zws.swf", zws(sound)},
        {"sound-gfx.swf", scaleform(fws(sound))},
        {"sound-cfx.swf", scaleform(cws(sound))},
        {"lying-cws.swf", cws(sound, 10, 5)},
        {"lying-fws.swf", fws(sound, 10, 100000)},
        {"lying-zws.swf", [&] {
             std::string file = zws(sound);
             return file.replace(4, 4, le32(3));
         }()},
        {"cut-stream.swf", cws(sound).substr(0, 60)},
        // A wrong check value makes the inflater read the stream again.
        {"bad-check.swf", [&] {
             std::string file = cws(text_like(20000, 5) + sound);
             file.back() = static_cast<char>(file.back() ^ 1);
             return file;
         }()},
        {"cws-then-bytes.swf", cws(sound) + text_like(70000, 6)},
        {"cut-tags.swf", fws(sound.substr(0, sound.size() - 20))},
        {"after-end.swf", fws(sound + "xyz")},
        {"not-a-movie.swf", "Only some text.\n"},
        {"attributes-second.swf", fws(body_of({tag(9, "\x01\x02\x03"), file_attributes(0x08)}))},
        {"attributes-short.swf", fws(body_of({tag(FILE_ATTRIBUTES, "")}))},
        {"scripts.swf",
         fws(body_of({tag(DO_INIT_ACTION, "\x01\x00\x00"), tag(DO_ACTION, "\x00"),
                      sprite({tag(DO_ACTION, "\x00"), tag(DO_ACTION, text_like(100, 9), true),
                              tag(DO_INIT_ACTION, "\x02\x00\x00")}),
                      sprite({}), tag(DO_ABC_OLD, "abc"), tag(DO_ABC, "abc"), tag(DO_ABC, "x"),
                      tag(METADATA, "<rdf/>")}))},
        {"inside.swf",
         cws(body_of({file_attributes(0x10), binary_data(cws(sound)), binary_data(zws(sound)),
                      binary_data("Plain text, not a movie."), binary_data("FW"),
                      binary_data(fws(sound).substr(0, 30)), tag(METADATA, "<x/>")}))},
    };
    for (unsigned bit : {0x01u, 0x08u, 0x10u, 0x20u, 0x40u, 0x79u, 0x00u, 0xFFu})
        files["flags-" + std::to_string(bit) + ".swf"] = fws(body_of({file_attributes(bit)}));
    std::vector<std::string> paths;
    for (const auto& file : files) {
        write_file(path(file.first), file.second);
        paths.push_back(path(file.first));
    }
    expect_oracle_agrees(paths);

    // The forms of one movie share its hash; a lying length field does not
    // change it, a cut stream has none.
    std::string movie_hash = field_of(path("sound-fws.swf"), "movie_sha256");
    EXPECT_EQ(movie_hash.size(), 66u);
    for (const char* name : {"sound-cws.swf", "sound-zws.swf", "lying-cws.swf", "lying-fws.swf",
                             "lying-zws.swf"})
        EXPECT_EQ(field_of(path(name), "movie_sha256"), movie_hash) << name;
    EXPECT_EQ(field_of(path("cut-stream.swf"), "movie_sha256"), "null");
    EXPECT_NE(field_of(path("cut-stream.swf"), "sha256"), "null");
    // A cut FWS still begins with a movie's signature; the text does not.
    EXPECT_EQ(field_of(path("inside.swf"), "movies_inside"), "3");
    EXPECT_EQ(field_of(path("scripts.swf"), "scripts"),
              R"({"do_abc":3,"do_action":1,"do_init_action":1,"sprite_do_action":2,)"
              R"("sprite_do_init_action":1})");
    EXPECT_EQ(field_of(path("flags-8.swf"), "avm"), "2");
    EXPECT_EQ(field_of(path("attributes-second.swf"), "attributes"), "null");
    EXPECT_EQ(field_of(path("attributes-second.swf"), "avm"), "1");
    EXPECT_EQ(field_of(path("not-a-movie.swf"), "avm"), "null");
    EXPECT_TRUE(leftovers().empty());
}

// The fixtures and the real movies: the same fields as Python finds, the
// zlib settings included.
TEST_F(CollectionTest, RealMoviesAgreeWithAnIndependentWalk)
{
    std::vector<std::string> paths;
    for (const std::string& folder : {std::string(SWFFLIP_FIXTURES), bench_movies()}) {
        if (folder.empty())
            continue;
        for (const std::string& name : list_folder(folder))
            if (name.size() > 4 && name.substr(name.size() - 4) == ".swf")
                paths.push_back(folder + "/" + name);
    }
    std::sort(paths.begin(), paths.end());
    expect_oracle_agrees(paths);
}

// Each level and both memory levels of Python's zlib: --recreate finds
// the lowest level that gives the stream back (a lower one may, for the
// same output) and -d then -c at that level and memory level gives the
// file back byte for byte. Another strategy is recreated by nothing.
TEST_F(CollectionTest, RecreateFindsZlibSettings)
{
    const std::string body = body_of({tag(DO_ACTION, text_like(150000, 5), true),
                                      tag(6, random_bytes(20000, 6), true)});
    write_file(path("body.bin"), body);
    python(R"(import struct, sys, zlib
body = open(sys.argv[1], 'rb').read()
header = struct.pack('<I', len(body) + 8)
def make(name, level, mem_level, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, 15, mem_level, strategy)
    open(sys.argv[2] + '/' + name, 'wb').write(b'CWS\x0a' + header + c.compress(body) + c.flush())
for level in range(1, 10):
    for mem_level in (8, 9):
        make('made-%d-%d.swf' % (level, mem_level), level, mem_level)
make('filtered.swf', 6, 8, zlib.Z_FILTERED)
make('huffman.swf', 6, 9, zlib.Z_HUFFMAN_ONLY)
)",
           {path("body.bin"), scratch_});
    std::vector<std::string> paths;
    for (int level = 1; level <= 9; ++level)
        for (int mem_level : {8, 9})
            paths.push_back(path("made-" + std::to_string(level) + "-" +
                                 std::to_string(mem_level) + ".swf"));
    paths.push_back(path("filtered.swf"));
    paths.push_back(path("huffman.swf"));
    // The oracle's search is zlib's own, setting by setting.
    expect_oracle_agrees(paths);
    EXPECT_EQ(field_of(path("filtered.swf"), "zlib"), "null");
    EXPECT_EQ(field_of(path("huffman.swf"), "zlib"), "null");

    for (int level = 1; level <= 9; ++level) {
        for (int mem_level : {8, 9}) {
            std::string name = "made-" + std::to_string(level) + "-" + std::to_string(mem_level);
            std::string found = field_of(path(name + ".swf"), "zlib");
            // What was found must give the file back, whatever it is.
            size_t level_at = found.find("\"level\":"), mem_at = found.find("\"mem_level\":");
            ASSERT_NE(level_at, std::string::npos) << name << ": " << found;
            std::string found_level(1, found[level_at + 8]), found_mem(1, found[mem_at + 12]);
            EXPECT_LE(std::stoi(found_level), level) << name;
            run_result result = run({"-d", name + ".swf", name + ".fws"});
            ASSERT_EQ(result.status, 0) << result.err;
            result = run({"-c", "-" + found_level, "--mem-level=" + found_mem, name + ".fws",
                          name + ".again"});
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_TRUE(same_bytes(read_file(path(name + ".again")), read_file(path(name + ".swf"))))
                << name << " with " << found;
            // -r in place takes it too.
            result = run({"-r", "-" + found_level, "--mem-level", found_mem, name + ".fws"});
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_TRUE(same_bytes(read_file(path(name + ".fws")), read_file(path(name + ".swf"))))
                << name;
        }
    }
    // swfflip's own output is found at memory level 9, its own.
    run_result result = run({"-d", "made-1-8.swf", "own.fws"});
    ASSERT_EQ(result.status, 0) << result.err;
    result = run({"-c", "-7", "own.fws", "own.swf"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::string own = field_of(path("own.swf"), "zlib");
    EXPECT_NE(own.find("\"mem_level\":9"), std::string::npos) << own;
    EXPECT_TRUE(leftovers().empty());
}

// --csv: a heading row and one row per file that Python's csv module reads
// back into the JSON's fields, flattened, null empty, problems as kinds;
// names with commas, quotes, a line end and bytes that are not UTF-8 come
// back as they were.
TEST_F(CollectionTest, CsvReadsBackAsTheJson)
{
    const std::string sound = body_of({file_attributes(0x19), tag(DO_ACTION, "\x00")});
    std::vector<std::pair<std::string, std::string>> files = {
        {"plain.swf", cws(sound)},
        {"comma, \"quoted\".swf", zws(sound)},
        {"line\nend.swf", fws(sound, 10, 3)},
        {"odd-\xff\xfe.swf", scaleform(cws(sound))},
        {"text.swf", "Only text.\n"},
        {"cut.swf", cws(sound).substr(0, 40)},
    };
    std::vector<std::string> names;
    for (const auto& file : files) {
        write_file(path(file.first), file.second);
        names.push_back(file.first);
    }
    names.push_back("missing.swf");
    for (bool recreate : {false, true}) {
        std::vector<std::string> args = {"-l", "--csv"};
        if (recreate)
            args.push_back("--recreate");
        args.insert(args.end(), names.begin(), names.end());
        run_result csv = run(args);
        EXPECT_EQ(csv.status, 1);
        args[1] = "--json";
        run_result json = run(args);
        EXPECT_EQ(json.status, 1);
        EXPECT_EQ(csv.err, json.err);
        write_file(path("out.csv"), csv.out);
        write_file(path("out.json"), json.out);
        std::string said = python(R"(import csv, json, sys
def flat(prefix, value, into):
    if isinstance(value, dict):
        for key, inner in value.items():
            flat(prefix + key + '.', inner, into)
    else:
        into[prefix[:-1]] = value
def cell(value):
    if value is None:
        return ''
    if value is True or value is False:
        return 'true' if value else 'false'
    return str(value)
rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8', errors='surrogateescape')))
objects = [json.loads(line) for line in open(sys.argv[2], encoding='utf-8')]
assert len(rows) == len(objects) + 1, (len(rows), len(objects))
heading = rows[0]
for row, item in zip(rows[1:], objects):
    fields = {}
    flat('', item, fields)
    fields['problems'] = ' '.join(p['kind'] for p in item['problems'])
    for key in ('stage', 'salvage', 'attributes', 'scripts', 'zlib'):
        if key in fields:
            del fields[key]
    got = dict(zip(heading, row))
    assert len(row) == len(heading), row
    for key, value in fields.items():
        assert got.pop(key) == cell(value), (key, got, value)
    # Nested fields that are null have their columns empty.
    assert all(value == '' for value in got.values()), got
    print(repr(item['name'].encode('utf-8', 'surrogateescape')))
)",
                                  {path("out.csv"), path("out.json")});
        std::string expected;
        for (const std::string& name : names) {
            std::string shown = "b'";
            for (unsigned char c : name) {
                char escape[8];
                if (c == '\n') {
                    shown += "\\n";
                } else if (c >= 0x80) {
                    std::snprintf(escape, sizeof escape, "\\x%02x", c);
                    shown += escape;
                } else {
                    shown += static_cast<char>(c);
                }
            }
            expected += shown + "'\n";
        }
        EXPECT_EQ(said, expected);
        std::string heading = csv.out.substr(0, csv.out.find('\n'));
        EXPECT_EQ(heading.find(",zlib.level,zlib.mem_level,status,problems") != std::string::npos,
                  recreate)
            << heading;
    }
    EXPECT_TRUE(leftovers().empty());
}

// The totals row counts only the movies without an error, in every column,
// and says how many it left out; with none left out it is as it was.
TEST_F(CollectionTest, TotalsLeaveOutFilesWithErrors)
{
    const std::string sound = body_of({tag(DO_ACTION, text_like(3000, 2))});
    const std::string ok = cws(sound), warned = cws(sound, 10, 9) + "zz";
    write_file(path("ok.swf"), ok);
    write_file(path("warned.swf"), warned);
    write_file(path("cut.swf"), ok.substr(0, ok.size() / 2));
    write_file(path("text.swf"), "Only text, but long enough to count.\n");
    run_result result = run({"-l", "ok.swf", "cut.swf", "warned.swf", "text.swf", "missing.swf"});
    EXPECT_EQ(result.status, 1);
    std::string last = result.out.substr(result.out.rfind('\n', result.out.size() - 2) + 1);
    uint64_t sizes = ok.size() + warned.size(), lengths = 2 * (sound.size() + 8);
    uint64_t tenths = ((lengths - sizes) * 2000 + lengths) / (2 * lengths);
    std::istringstream words(last);
    std::vector<std::string> got;
    for (std::string word; words >> word;)
        got.push_back(word);
    EXPECT_EQ(got, std::vector<std::string>({std::to_string(sizes), std::to_string(lengths),
                                             std::to_string(tenths / 10) + "." +
                                                 std::to_string(tenths % 10) + "%",
                                             "total", "(3", "with", "errors", "not", "counted)"}))
        << result.out;
    EXPECT_EQ(last.substr(last.find("total")), "total (3 with errors not counted)\n");

    result = run({"-l", "ok.swf", "warned.swf"});
    EXPECT_EQ(result.status, 2);
    last = result.out.substr(result.out.rfind('\n', result.out.size() - 2) + 1);
    EXPECT_EQ(last.substr(last.find('(')), "(totals, 2 files)\n");
}

// Workers each with their own deflaters: -l --json --recreate and --csv
// on threads write what one worker writes, in the order of the names.
// (Named so that the sanitizer pass of threaded tests runs it.)
class CollectionListTest : public CollectionTest {};

TEST_F(CollectionListTest, ThreadsWriteWhatOneWorkerWrites)
{
    const std::string body = body_of({file_attributes(0x08), tag(DO_ABC, text_like(40000, 12), true),
                                      tag(6, random_bytes(9000, 13), true)});
    std::vector<std::string> names;
    int made = 0;
    for (int level : {1, 4, 6, 9}) {
        for (int mem_level : {8, 9}) {
            std::string name = "m" + std::to_string(made++) + ".swf";
            write_file(path(name), "CWS\x0a" + le32(uint32_t(body.size() + 8)) +
                                       zlib_deflate(body, level, mem_level));
            names.push_back(name);
        }
    }
    write_file(path("plain.swf"), fws(body));
    write_file(path("lzma.swf"), zws(body));
    write_file(path("cut.swf"), cws(body).substr(0, 500));
    names.insert(names.end(), {"plain.swf", "lzma.swf", "cut.swf", "missing.swf"});
    for (const char* format : {"--json", "--csv"}) {
        std::vector<std::string> args = {"-l", format, "--recreate", "-T", "1"};
        args.insert(args.end(), names.begin(), names.end());
        run_result one = run(args);
        EXPECT_EQ(one.status, 1);
        args[4] = "4";
        run_result four = run(args);
        EXPECT_EQ(four.status, 1);
        EXPECT_EQ(four.out, one.out) << format;
        EXPECT_EQ(four.err, one.err) << format;
        if (std::string(format) == "--json") {
            EXPECT_NE(one.out.find("\"zlib\":{\"level\":"), std::string::npos);
            EXPECT_NE(one.out.find("\"zlib\":null"), std::string::npos);
        }
    }
    EXPECT_TRUE(leftovers().empty());
}

struct RefusedLine {
    const char* label;
    std::vector<std::string> args;
    const char* line;
    friend void PrintTo(const RefusedLine& item, std::ostream* os) { *os << item.label; }
};

class CollectionRefusedTest : public ToolTest, public ::testing::WithParamInterface<RefusedLine> {};

// A line that asks what cannot be: one line saying so, where to look,
// status 1, nothing else.
TEST_P(CollectionRefusedTest, SaysWhy)
{
    run_result result = run(GetParam().args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, swfflip_binary() + ": " + GetParam().line + "\nTry '" + swfflip_binary() +
                              " -h' for more information.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CollectionRefusedTest,
    ::testing::Values(
        RefusedLine{"CsvAlone", {"--csv", "a.swf"}, "--csv needs -l"},
        RefusedLine{"CsvTest", {"-t", "--csv", "a.swf"}, "--csv needs -l"},
        RefusedLine{"CsvJson", {"-l", "--json", "--csv", "a.swf"}, "--csv cannot be used with --json"},
        RefusedLine{"RecreateAlone", {"--recreate", "a.swf", "b.swf"}, "--recreate needs -l"},
        RefusedLine{"RecreateTest", {"-t", "--recreate", "a.swf"}, "--recreate needs -l"},
        RefusedLine{"MemLevelSeven", {"-c", "--mem-level=7", "a.swf", "b.swf"},
                    "--mem-level needs 8 or 9, not '7'"},
        RefusedLine{"MemLevelWord", {"--mem-level", "nine", "a.swf"},
                    "--mem-level needs 8 or 9, not 'nine'"},
        RefusedLine{"MemLevelLzma", {"-z", "--mem-level=8", "a.swf"},
                    "--mem-level cannot be used with -z"},
        RefusedLine{"MemLevelBetter", {"-c", "-b", "--mem-level=8", "a.swf", "b.swf"},
                    "--mem-level cannot be used with -b"},
        RefusedLine{"MemLevelList", {"-l", "--mem-level=8", "a.swf"},
                    "-l cannot be used with --mem-level"}),
    [](const ::testing::TestParamInfo<RefusedLine>& info) { return info.param.label; });

// --mem-level is a flip option: one name with it is flipped, the FWS
// compressed at that memory level; -i takes it too.
TEST_F(CollectionTest, MemLevelInFlipAndInPlace)
{
    const std::string body = body_of({tag(DO_ACTION, text_like(100000, 4), true)});
    write_file(path("one.swf"), fws(body));
    write_file(path("two.swf"), fws(body));
    run_result result = run({"--mem-level=8", "one.swf"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(same_bytes(read_file(path("one.swf")), "CWS\x0a" + le32(uint32_t(body.size() + 8)) +
                                                           zlib_deflate(body, 9, 8)));
    result = run({"-i", "-c", "-6", "--mem-level=8", "two.swf"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(same_bytes(read_file(path("two.swf")), "CWS\x0a" + le32(uint32_t(body.size() + 8)) +
                                                           zlib_deflate(body, 6, 8)));
    EXPECT_TRUE(leftovers().empty());
}

} // namespace
