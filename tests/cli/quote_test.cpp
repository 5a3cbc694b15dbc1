// Names that cannot break a line, end to end: a name with a control byte,
// DEL, a C1 control or bytes that are not UTF-8 is written by -t and -l
// quoted as GNU ls's shell-escape style writes it, the same in every locale
// and into a pipe; bash reads each quoted name back to the file's bytes;
// every other name is written as it is. JSON escapes U+2028 and U+2029.
#include <algorithm>

#include "support/harness.h"
#include "support/swf_bytes.h"

namespace {

struct QuoteCase {
    const char* label;
    std::string name;   // the file's name, any bytes
    std::string shown;  // how -t and -l write it
    friend void PrintTo(const QuoteCase& item, std::ostream* os) { *os << item.label; }
};

// A one-frame body: stage 0x0, 12 fps, one frame, ShowFrame and End.
const std::string BODY = std::string("\x00", 1) + std::string("\x00\x0c\x01\x00", 4) +
                         std::string("\x40\x00\x00\x00", 4);

const std::vector<QuoteCase> QUOTED = {
    {"Newline", "two\nlines.swf", R"('two'$'\n''lines.swf')"},
    {"NewlineFirst", "\nx.swf", R"(''$'\n''x.swf')"},
    {"NewlineLast", "x.swf\n", R"('x.swf'$'\n')"},
    {"ClearScreen", "esc\x1b[2J.swf", R"('esc'$'\033''[2J.swf')"},
    {"TitleSequence", "osc\x1b]0;owned\x07.swf", R"('osc'$'\033'']0;owned'$'\a''.swf')"},
    {"Controls", "cr\r\x01\b\f\v.swf", R"('cr'$'\r\001\b\f\v''.swf')"},
    {"Delete", "del\x7f.swf", R"('del'$'\177''.swf')"},
    {"InvalidByte", "bad\xff.swf", R"('bad'$'\377''.swf')"},
    {"CutSequence", "cut\xe2\x82.swf", R"('cut'$'\342\202''.swf')"},
    {"Overlong", "over\xc0\xaf.swf", R"('over'$'\300\257''.swf')"},
    {"Surrogate", "sur\xed\xa0\x80.swf", R"('sur'$'\355\240\200''.swf')"},
    {"C1Control", "csi\xc2\x9b" "2J.swf", R"('csi'$'\302\233''2J.swf')"},
    {"QuoteAndTab", "it's\t.swf", R"('it'\''s'$'\t''.swf')"},
    {"QuoteAfterNewline", "q\n'.swf", R"('q'$'\n'\''.swf')"},
    {"DigitAfterEscape", "a\x01" "7.swf", R"('a'$'\001''7.swf')"},
};

const std::vector<QuoteCase> AS_IS = {
    {"Plain", "plain.swf", "plain.swf"},
    {"Spaces", "two words .swf", "two words .swf"},
    {"Utf8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xac.swf", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xac.swf"},
    {"ShellCharacters", "it's $HOME `x` \\ \".swf", "it's $HOME `x` \\ \".swf"},
    {"LineSeparator", "sep\xe2\x80\xa8.swf", "sep\xe2\x80\xa8.swf"},
    {"NoBreakSpace", "nb\xc2\xa0.swf", "nb\xc2\xa0.swf"},
};

class QuoteTest : public ToolTest, public ::testing::WithParamInterface<QuoteCase> {};

// Each name: the -t line (a warning), the -t -v line, the -l row, in the C
// and a UTF-8 locale alike; the -l output has one row per name.
TEST_P(QuoteTest, TestAndListLines)
{
    const QuoteCase& item = GetParam();
    write_file(path(item.name), cws(BODY) + "!");
    write_file(path("sound.swf"), fws(BODY));
    for (const char* locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        run_options options;
        options.env["LC_ALL"] = locale;
        run_result result = run({"-t", item.name}, options);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, item.shown + ": warning: 1 byte after the compressed data\n");

        std::rename(path(item.name).c_str(), path("warned.swf").c_str());
        std::rename(path("sound.swf").c_str(), path(item.name).c_str());
        result = run({"-t", "-v", item.name}, options);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, item.shown + ": ok\n");
        std::rename(path(item.name).c_str(), path("sound.swf").c_str());
        std::rename(path("warned.swf").c_str(), path(item.name).c_str());

        result = run({"-l", item.name, "sound.swf"}, options);
        EXPECT_EQ(result.status, 2);
        size_t rows = std::count(result.out.begin(), result.out.end(), '\n');
        EXPECT_EQ(rows, 4u) << result.out;
        const std::string row_end = "  warning  " + item.shown + "\n";
        size_t at = result.out.find(row_end);
        EXPECT_NE(at, std::string::npos) << result.out;
        // The row is the second line: heading, this row, sound.swf, totals.
        EXPECT_EQ(result.out.find('\n') + 1 < at && at < result.out.find("sound.swf"), true)
            << result.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Quoted, QuoteTest, ::testing::ValuesIn(QUOTED),
                         [](const auto& info) { return info.param.label; });
INSTANTIATE_TEST_SUITE_P(AsIs, QuoteTest, ::testing::ValuesIn(AS_IS),
                         [](const auto& info) { return info.param.label; });

std::string hex_of(const std::string& bytes)
{
    static const char* DIGITS = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes)
        hex += std::string{DIGITS[c >> 4], DIGITS[c & 15]};
    return hex;
}

// bash reads every quoted name as -t -v writes it back to the file's bytes,
// the others are written as they are, and nothing written holds a control
// byte but the newlines that end lines.
TEST_F(ToolTest, QuotedNamesRoundTripThroughBash)
{
    std::vector<std::string> args = {"-t", "-v"};
    std::vector<std::string> hex_names;
    for (const std::vector<QuoteCase>* table : {&QUOTED, &AS_IS})
        for (const QuoteCase& item : *table) {
            write_file(path(item.name), fws(BODY));
            args.push_back(item.name);
            hex_names.push_back((table == &QUOTED ? "q" : "a") + hex_of(item.name));
        }
    run_result result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    write_file(path("out.txt"), result.out);
    hex_names.insert(hex_names.begin(), path("out.txt"));
    std::string checked = python(R"(import subprocess, sys
out = open(sys.argv[1], 'rb').read()
quoted = [h[0] == 'q' for h in sys.argv[2:]]
names = [bytes.fromhex(h[1:]) for h in sys.argv[2:]]
lines = out.split(b'\n')
assert lines[-1] == b'', 'no newline at the end'
lines = lines[:-1]
assert len(lines) == len(names), (len(lines), len(names))
for line, name, is_quoted in zip(lines, names, quoted):
    assert line.endswith(b': ok'), line
    shown = line[:-len(b': ok')]
    assert all(c >= 0x20 and c != 0x7f for c in shown), shown
    if not is_quoted:
        assert shown == name, (shown, name)
        continue
    back = subprocess.run(['bash', '-c', b'printf %s ' + shown], capture_output=True,
                          check=True).stdout
    assert back == name, (shown, back, name)
print(len(names))
)",
                                 hex_names);
    EXPECT_EQ(checked, std::to_string(QUOTED.size() + AS_IS.size()) + "\n");
}

// JSON keeps every name whole in its string and escapes what would end a
// line for some reader: control bytes, DEL, the C1 controls, U+2028 and
// U+2029; Python reads the names back to their bytes.
TEST_F(ToolTest, JsonEscapesLineSeparators)
{
    const std::vector<std::pair<std::string, std::string>> names = {
        {"sep\xe2\x80\xa8.swf", R"("sep\u2028.swf")"},
        {"par\xe2\x80\xa9.swf", R"("par\u2029.swf")"},
        {"csi\xc2\x9b.swf", R"("csi\u009b.swf")"},
        {"del\x7f.swf", R"("del\u007f.swf")"},
        {"esc\x1b.swf", R"("esc\u001b.swf")"},
        {"euro\xe2\x82\xac.swf", "\"euro\xe2\x82\xac.swf\""}};
    std::vector<std::string> args = {"-l", "--json"};
    for (const auto& name : names) {
        write_file(path(name.first), fws(BODY));
        args.push_back(name.first);
    }
    run_result result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    size_t start = 0;
    for (const auto& name : names) {
        size_t end = result.out.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string line = result.out.substr(start, end - start);
        EXPECT_EQ(line.find("{\"name\":" + name.second + ","), 0u) << line;
        start = end + 1;
    }
    write_file(path("lines.json"), result.out);
    std::vector<std::string> python_args = {path("lines.json")};
    for (const auto& name : names)
        python_args.push_back(hex_of(name.first));
    EXPECT_EQ(python(R"(import json, sys
lines = open(sys.argv[1], 'rb').read().decode('utf-8').split('\n')
assert lines[-1] == ''
got = [json.loads(line)['name'].encode('utf-8', 'surrogateescape').hex() for line in lines[:-1]]
print(got == sys.argv[2:])
)",
                     python_args),
              "True\n");
}

} // namespace
