#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include "cli/cli.h"

void print_usage(const char* program_name)
{
    std::fprintf(stderr, "Usage: %s <option> <infile.swf> <outfile.swf>\n", program_name);
    std::fputs("option: -c : compress\n"
               "option: -1 .. -9 : compress level\n"
               "option: -d or -0 : decompress\n"
               "option: -f : overwrite <outfile.swf>\n"
               "option: -r : recompression\n",
               stderr);
    std::exit(1);
}

// Ends the process after the help or the version: status 0 when all of it
// reached standard output, else 1 with the reason on standard error, as
// gzip does when its help meets a full disk.
[[noreturn]] static void exit_after_printing()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "Write error: %s\n", std::strerror(errno));
        std::exit(1);
    }
    std::exit(0);
}

// Writes the help on standard output and ends the process through
// exit_after_printing.
[[noreturn]] static void print_help(const char* program_name)
{
    const char* p = program_name;
    std::printf("Usage: %s [options] <infile.swf> [<outfile.swf>]\n"
                "Converts SWF movies between the uncompressed (FWS), the zlib-compressed\n"
                "(CWS) and the LZMA-compressed (ZWS) form. Every form is read in every\n"
                "mode; compression writes CWS, or ZWS with -z. Scaleform's movies, GFX\n"
                "(uncompressed) and CFX (zlib), are read as FWS and CWS are and stay GFX\n"
                "and CFX. Each run writes a work file in $TMPDIR (or /tmp) and moves it\n"
                "onto the output only once it is complete.\n"
                "\n"
                "  %s [-z | -b [-1..-9]] <file.swf>\n"
                "        flip the file in place into its other form\n"
                "  %s [-c] [-1..-9] [-z | -b] [-f] <infile.swf> <outfile.swf>\n"
                "        compress infile into outfile\n"
                "  %s -d|-0 [--salvage] [-f] <infile.swf> <outfile.swf>\n"
                "        decompress infile into outfile\n"
                "  %s -r [-1..-9] [-z | -b] [-d|-0] <file.swf>\n"
                "        recompress the file in place\n"
                "  %s -r [-1..-9] [-z | -b] [-d|-0] [-f] <infile.swf> <outfile.swf>\n"
                "        recompress infile into outfile\n"
                "  %s -r|-c [-1..-9] [-z | -b] --salvage [-f] <infile.swf> <outfile.swf>\n"
                "        keep what decodes of a broken movie, compressed (-c: a cut FWS)\n"
                "  %s -i -c [-1..-9] [-z | -b] [-v] [-T N] [-R] <file.swf>...\n"
                "        bring each file in place to the compressed form (ZWS with -z),\n"
                "        skipping those already in it: the bulk form, safe to run again\n"
                "  %s -i -d|-0 [-v] [-T N] [-R] <file.swf>...\n"
                "        decompress each file in place, skipping those already uncompressed\n"
                "  %s -i -r [-1..-9] [-z | -b] [-d|-0] [-v] [-T N] [-R] <file.swf>...\n"
                "        recompress every file in place, when the levels must change\n"
                "  %s -i [-z | -b [-1..-9]] [-v] [-T N] [-R] <file.swf>...\n"
                "        flip each file in place into its other form\n"
                "  %s -o DIR [-c|-d|-0|-r] [-1..-9] [-z | -b] [--salvage] [-f] [-v] [-T N]\n"
                "     [-R] <file.swf>...\n"
                "        convert each file into DIR/NAME, leaving the originals as they are\n"
                "  %s -t [-v] [-q] [-T N] [-R] <file.swf>... | --files0-from=FILE\n"
                "        test each movie: decode it whole and walk its tags\n"
                "  %s -l [--json | --csv] [--recreate] [-T N] [-R] <file.swf>... | --files0-from=FILE\n"
                "        list what each movie is, one row (or JSON object) per file\n"
                "\n"
                "-i, -o, -t and -l take --files0-from=FILE in place of the names, and with\n"
                "-R walk the folders among them. -i and -o say nothing on standard output\n"
                "unless -v.\n"
                "With two names, an input named - is standard input and an output named -\n"
                "(or /dev/stdout) is standard output, for pipes; -t - and -l - read one\n"
                "movie from standard input. A file named - is then ./- .\n"
                "\n"
                "Options:\n"
                "  -c                  compress (the default with two names); with -i,\n"
                "                      compress the files not yet compressed\n"
                "  -d, -0              decompress; with -r, give the uncompressed form; with\n"
                "                      -i, decompress the files not yet uncompressed\n"
                "  -1 .. -9            compression level, or LZMA preset with -z (default 9)\n"
                "  -f                  overwrite an existing <outfile.swf>; with -i, also\n"
                "                      convert files that have other links; with -o,\n"
                "                      replace existing outputs\n"
                "  -r                  recompress: a compressed input is decompressed and\n"
                "                      compressed again at the chosen level\n"
                "  -z                  LZMA: every compression of the run writes ZWS; ZWS\n"
                "                      inputs are read with or without it; GFX and CFX\n"
                "                      movies, which have no LZMA form, are refused\n"
                "  -b, --better        compress with libdeflate in 1 MiB blocks: on real movies\n"
                "                      0.4%% to 3%% smaller than zlib at the same level, faster\n"
                "                      at -1..-8, zlib's time at -9; packed media may come out\n"
                "                      up to 3%% larger; not with -z\n"
                "  -i, --in-place      every name is a file converted in place; -i -c and\n"
                "                      -i -d skip the files already in that form\n"
                "  -o, --output-dir=DIR  convert each name into DIR/NAME (an absolute name\n"
                "                      without its leading /), making DIR and the folders\n"
                "                      below it, never through a link; the originals are\n"
                "                      only read. An existing output is left (-f replaces\n"
                "                      it), so a stopped run is finished by running it\n"
                "                      again; a movie already in the wanted form is copied;\n"
                "                      -c, -d, -0, -r or none (the flip) as with -i\n"
                "  --files0-from=FILE  with -i, -o, -t or -l, read the names from FILE (- for\n"
                "                      standard input), each ended by a NUL byte, as find\n"
                "                      -print0 writes\n"
                "  -R, --recursive     with -i, -o, -t or -l, walk every folder named: its files\n"
                "                      and folders in the order of their names, links met\n"
                "                      inside not followed; a file found that does not begin\n"
                "                      as a movie is passed over (counted as not a movie)\n"
                "                      unless its name ends in .swf\n"
                "  -T, --jobs=N        with -i, -o, -t or -l, up to N files at once; otherwise\n"
                "                      with -b, N blocks at once; 0 means one per processor\n"
                "                      (default 1); N is a whole number\n"
                "  -q, --quiet         write nothing on standard output; errors still show;\n"
                "                      with -t, say errors only\n"
                "  --progress          show the progress line on standard error even when it\n"
                "                      is no terminal, and with -q (by default: on a\n"
                "                      terminal, for more than one file)\n"
                "  --no-progress       never draw the progress line\n"
                "  -t, --test          read each movie whole without writing anything; say\n"
                "                      each problem on standard error as NAME: text\n"
                "  -v, --verbose       with -t, also NAME: ok for each sound movie and the\n"
                "                      counts at the end; with -i and -o, each file's size lines\n"
                "                      and a summary line at the end\n"
                "  -l, --list          read each movie and write a row: form, version, sizes,\n"
                "                      ratio, stage, frame rate, frames, tags and status\n"
                "  --json              with -l, one JSON object per movie and line instead,\n"
                "                      with the hashes, AVM, scripts and movies inside\n"
                "  --csv               with -l, a heading row and one CSV row per movie\n"
                "                      instead: the JSON fields, nested ones dotted\n"
                "  --recreate          with -l, also the zlib level and memory level that give\n"
                "                      a CWS movie's stream back byte for byte, if any\n"
                "  --mem-level=M       zlib's memory level for the CWS movies written without\n"
                "                      -b: 8 (zlib's default) or 9 (the default); with -d\n"
                "                      first, -c at the found level gives such a file back\n"
                "  --salvage           with two names or -o (-d, -0, -r, or -c for a cut\n"
                "                      FWS): of a movie whose data breaks, keep every\n"
                "                      tag read whole before the break, up to the End tag,\n"
                "                      as a movie that reads to its end; says NAME:\n"
                "                      salvaged K of L bytes, F of D frames: REASON, and\n"
                "                      the status is 2\n"
                "  -h, --help          show this help and exit\n"
                "  -V, --version       show the version and exit\n"
                "\n"
                "With -i and -o every line a file's run writes starts with its name and\n"
                "\": \". Exit status: 0 when done, 1 on any failure (with -i and -o: when\n"
                "any file failed, after the line \"N of M files failed\", else 2 when a\n"
                "file or folder was skipped with a warning, an output existed or a movie\n"
                "was salvaged); with -t and -l, 1 when any movie has an error, else 2 when\n"
                "any has a warning or a folder was named without -R; with --salvage, 2\n"
                "when the movie was salvaged. Files that are no movies, found by -R, are\n"
                "no failure. See swfflip(1) for more.\n",
                p, p, p, p, p, p, p, p, p, p, p, p, p, p);
    exit_after_printing();
}

// Writes the version, and those of the zlib and liblzma in use and of the
// libdeflate built against, on standard output and ends the
// process through exit_after_printing.
[[noreturn]] static void print_version()
{
    std::printf("swfflip %s\nzlib %s\nliblzma %s\nlibdeflate %s\n", SWFFLIP_VERSION,
                zlibVersion(), lzma_version_string(), LIBDEFLATE_VERSION_STRING);
    exit_after_printing();
}

// getopt_long's values for the long options that have no letter.
constexpr int FILES0_FROM = 256;
constexpr int JSON = 257;
constexpr int PROGRESS = 258;
constexpr int NO_PROGRESS = 259;
constexpr int SALVAGE = 260;
constexpr int CSV = 261;
constexpr int RECREATE = 262;
constexpr int MEM_LEVEL = 263;
constexpr int LAST_OPTION = MEM_LEVEL;

// The letters added to the original forms (-c -d -0 -1..-9 -f -r -h -V):
// a mistake on a line that holds one of them, or any long option, is said
// in one line; a line of the original letters alone gets the usage text,
// as it always did.
constexpr const char* ADDED_LETTERS = "itlvTqbzRo";

// Most files an -i run converts at once, whatever -T asks for: each one
// costs the driver a process and two descriptors.
constexpr unsigned MAX_JOBS = 1024;

// What parse_command_line learns about the line besides the settings: how
// each option was written, in which order, and the first mistake.
struct parse_state {
    const char* program_name = nullptr;
    bool added_seen = false;              // an added letter or a long option
    bool mistaken = false;                // the first mistake is in mistake
    std::string mistake;                  // empty when getopt has already said it
    std::vector<int> order;               // the options applied, first to last
    std::string written[LAST_OPTION + 1]; // each option as last written: "-q", "--quiet"
};

// The option as the user last wrote it, "-q" or "--quiet".
static const char* written_as(const parse_state& state, int option)
{
    return state.written[option].c_str();
}

// The first option of the line that is one of options (letters), or 0.
static int first_of(const parse_state& state, const char* options)
{
    for (int option : state.order)
        if (option < 256 && std::strchr(options, option) != nullptr)
            return option;
    return 0;
}

// Ends the process for a malformed line whose mistake is said, if at all,
// already: the usage text for a line of the original options alone, else
// where to look. Status 1, nothing on standard output.
[[noreturn]] static void end_malformed_line(const parse_state& state)
{
    if (!state.added_seen)
        print_usage(state.program_name);
    std::fprintf(stderr, "Try '%s -h' for more information.\n", state.program_name);
    std::exit(1);
}

// Ends the process for a malformed line: on a line with an added option,
// first the program's name and what is wrong (format) on one line.
[[noreturn]] __attribute__((format(printf, 2, 3))) static void
refuse_line(const parse_state& state, const char* format, ...)
{
    if (state.added_seen) {
        std::fprintf(stderr, "%s: ", state.program_name);
        va_list arguments;
        va_start(arguments, format);
        std::vfprintf(stderr, format, arguments);
        va_end(arguments);
        std::fputc('\n', stderr);
    }
    end_malformed_line(state);
}

// Keeps the first mistake met among the options; the rest of the line is
// still read, to learn whether it holds an added option, but no longer
// acted on, and getopt says nothing more.
static void note_mistake(parse_state& state, std::string text)
{
    if (state.mistaken)
        return;
    state.mistaken = true;
    state.mistake = std::move(text);
    opterr = 0;
}

// The number of -T: decimal digits only, 0 meaning one job per processor;
// larger than MAX_JOBS is MAX_JOBS. Anything else is a mistake, and 1 is
// returned.
static unsigned parse_jobs(const char* text, parse_state& state, int option)
{
    unsigned long jobs = 0;
    if (*text == '\0' || std::strspn(text, "0123456789") != std::strlen(text)) {
        note_mistake(state, std::string(written_as(state, option)) +
                                " needs a whole number, not '" + text + "'");
        return 1;
    }
    for (const char* digit = text; *digit != '\0'; ++digit) {
        jobs = jobs * 10 + static_cast<unsigned long>(*digit - '0');
        if (jobs > MAX_JOBS)
            jobs = MAX_JOBS;
    }
    return static_cast<unsigned>(jobs);
}

// Acts on one option, in command-line order.
static void apply_option(int letter, run_settings& settings, parse_state& state)
{
    bool level = letter >= '1' && letter <= '9';
    if (letter != 'z' && letter != 'b' && letter != 'i' && letter != 'q' && letter != 'T' &&
        letter != FILES0_FROM && letter != PROGRESS && letter != NO_PROGRESS &&
        letter != MEM_LEVEL && !level)
        settings.flip_options_only = false;
    if ((letter < 256 && std::strchr("cd0rfb", letter) != nullptr) || level)
        settings.converting_set = true;
    switch (letter) {
    case 'c':
    case 'd':
        settings.compress_set = settings.compress_set || letter == 'c';
        if (settings.direction_set) {
            note_mistake(state, "only one -c or -d may be given");
            break;
        }
        settings.direction_set = true;
        settings.direction = letter == 'c' ? DIRECTION_COMPRESS : DIRECTION_DECOMPRESS;
        if (letter == 'd')
            settings.want_uncompressed = true;
        break;
    case '0':
        // A direction of its own that may be repeated and mixed with -c or -d.
        settings.direction = DIRECTION_DECOMPRESS;
        settings.want_uncompressed = true;
        break;
    case 'f':
        settings.overwrite = true;
        break;
    case 'r':
        settings.recompress = true;
        break;
    case 'z':
        settings.lzma = true;
        break;
    case 'i':
        settings.in_place = true;
        break;
    case 'b':
        settings.better = true;
        break;
    case 't':
        settings.test = true;
        break;
    case 'l':
        settings.list = true;
        break;
    case 'v':
        settings.verbose = true;
        break;
    case 'R':
        settings.recursive = true;
        break;
    case 'o':
        settings.output_dir = optarg;
        break;
    case JSON:
        settings.json = true;
        break;
    case 'q':
        settings.quiet = true;
        break;
    case 'T':
        settings.jobs = parse_jobs(optarg, state, letter);
        break;
    case FILES0_FROM:
        settings.names_from = optarg;
        break;
    case PROGRESS:
        settings.progress = PROGRESS_ON;
        break;
    case NO_PROGRESS:
        settings.progress = PROGRESS_OFF;
        break;
    case SALVAGE:
        settings.salvage = true;
        break;
    case CSV:
        settings.csv = true;
        break;
    case RECREATE:
        settings.recreate = true;
        break;
    case MEM_LEVEL:
        // zlib's default and swfflip's own: the two that real movies were made with.
        if (std::strcmp(optarg, "8") != 0 && std::strcmp(optarg, "9") != 0) {
            note_mistake(state, std::string(written_as(state, letter)) + " needs 8 or 9, not '" +
                                    optarg + "'");
            break;
        }
        settings.mem_level = optarg[0] - '0';
        settings.mem_level_set = true;
        break;
    case 'h':
        print_help(state.program_name);
    case 'V':
        print_version();
    default:
        // Only the levels are left: getopt_long returns nothing else.
        settings.level = letter - '0';
        settings.level_set = true;
        break;
    }
}

// Whether "--" ended the options: getopt_long leaves it as the last word
// before the names.
static bool double_dash_given(char** argv, int options_end)
{
    return options_end > 1 && std::strcmp(argv[options_end - 1], "--") == 0;
}

// Whether the options are those of a flip: -z, or -b with its level, and
// the options of many files, of quiet and of progress.
static bool flip_options(const run_settings& settings)
{
    return settings.flip_options_only && (!settings.level_set || settings.better);
}

// Takes the names of a run of many names (-i, -t, -l): any number of them,
// or --files0-from, never both and never neither. mode is the option of
// the run, as written.
static void take_names(run_settings& settings, int argc, char** argv, const parse_state& state,
                       const char* mode)
{
    settings.names = argv + optind;
    settings.name_count = argc - optind;
    if (settings.name_count > 0 && settings.names_from != nullptr)
        refuse_line(state, "names cannot be given with %s", written_as(state, FILES0_FROM));
    if (settings.name_count == 0 && settings.names_from == nullptr)
        refuse_line(state, "%s needs at least one name", mode);
}

// Takes the names of a run that reads each movie without converting it
// (-t, -l). Refuses -t with -l, and either with a conversion option or -i;
// -q belongs to -t, -v to -t (and -i), --json to -l. A name "-" is a movie
// from standard input, which can be read once.
static void take_inspection_names(run_settings& settings, int argc, char** argv,
                                  const parse_state& state)
{
    const char* mode = written_as(state, settings.test ? 't' : 'l');
    if (settings.test && settings.list)
        refuse_line(state, "%s cannot be used with %s", written_as(state, 't'),
                    written_as(state, 'l'));
    if (settings.in_place)
        refuse_line(state, "%s cannot be used with %s", mode, written_as(state, 'i'));
    if (settings.salvage)
        refuse_line(state, "%s cannot be used with %s", mode, written_as(state, SALVAGE));
    if (settings.output_dir != nullptr)
        refuse_line(state, "%s cannot be used with %s", mode, written_as(state, 'o'));
    if (settings.converting_set)
        refuse_line(state, "%s cannot be used with %s", mode,
                    written_as(state, first_of(state, "cd0rfb123456789")));
    if (settings.list && settings.quiet)
        refuse_line(state, "%s cannot be used with %s", written_as(state, 'q'), mode);
    if (settings.list && settings.verbose)
        refuse_line(state, "%s cannot be used with %s", written_as(state, 'v'), mode);
    if (settings.mem_level_set)
        refuse_line(state, "%s cannot be used with %s", mode, written_as(state, MEM_LEVEL));
    if (settings.test && settings.json)
        refuse_line(state, "%s needs -l", written_as(state, JSON));
    if (settings.test && settings.csv)
        refuse_line(state, "%s needs -l", written_as(state, CSV));
    if (settings.test && settings.recreate)
        refuse_line(state, "%s needs -l", written_as(state, RECREATE));
    if (settings.json && settings.csv)
        refuse_line(state, "%s cannot be used with %s", written_as(state, CSV),
                    written_as(state, JSON));
    take_names(settings, argc, argv, state, mode);
    for (int i = 0; i < settings.name_count; ++i) {
        if (std::strcmp(settings.names[i], "-") != 0)
            continue;
        if (settings.inspect_stdin)
            refuse_line(state, "- (standard input) may be named only once");
        settings.inspect_stdin = true;
    }
}

// Checks the options of an -i or -o run and takes its names. Without -r
// each name is flipped (-z, -b and its level), or with -c, -d or -0 brought
// to one form; with -r it is recompressed as the only name of an -r run
// would be. With -i, -f converts files with other links too; with -o, it
// replaces existing outputs. -c with -r, and a level with neither -c, -r
// nor -b are refused.
static void take_many_names(run_settings& settings, int argc, char** argv,
                            const parse_state& state)
{
    const char* mode = written_as(state, settings.in_place ? 'i' : 'o');
    if (settings.recompress && settings.compress_set)
        refuse_line(state, "%s cannot be used with %s %s", written_as(state, 'c'), mode,
                    written_as(state, 'r'));
    bool direction_given = first_of(state, "cd0") != 0;
    if (!settings.recompress && !direction_given && settings.level_set && !settings.better)
        refuse_line(state, "%s takes a level only with -c, -r or -b", mode);
    if (!settings.recompress && direction_given)
        settings.in_place_target =
            settings.direction == DIRECTION_COMPRESS ? TARGET_COMPRESSED : TARGET_UNCOMPRESSED;
    take_names(settings, argc, argv, state, mode);
}

// Takes the one or two names of a conversion: one name is a flip (only
// flip options, and no "--" before it) or an -r run in place; two are
// input and output, where "-" stands for standard input or output.
static void take_conversion_names(run_settings& settings, int argc, char** argv,
                                  const parse_state& state)
{
    int names = argc - optind;
    if (names == 0)
        refuse_line(state, "no file name given");
    if (names > 2)
        refuse_line(state, "%d names given, at most two; use -i to convert many files", names);
    settings.one_name = names == 1;
    if (names == 2) {
        settings.in_path = argv[optind];
        settings.out_path = argv[optind + 1];
        settings.in_stdin = std::strcmp(settings.in_path, "-") == 0;
        settings.out_stdout = std::strcmp(settings.out_path, "-") == 0 ||
                              std::strcmp(settings.out_path, "/dev/stdout") == 0;
        return;
    }
    settings.in_path = settings.out_path = argv[optind];
    // A salvage holds less than the broken original: never in its place.
    if (settings.salvage)
        refuse_line(state, "%s needs two names: it writes a new file, never the original",
                    written_as(state, SALVAGE));
    if (settings.recompress)
        return;
    if (!flip_options(settings)) {
        int option = first_of(state, "cd0f");
        if (option == 'f')
            refuse_line(state, "%s with one name needs -r", written_as(state, 'f'));
        if (option != 0)
            refuse_line(state, "%s with one name needs -r or -i", written_as(state, option));
        refuse_line(state, "%s with one name needs -r, -b or -i -c",
                    written_as(state, first_of(state, "123456789")));
    }
    // Nothing but the name and flip options: not even "--" stood before it.
    if (double_dash_given(argv, optind))
        refuse_line(state, "one name after -- is not flipped; give -r to convert it in place");
    settings.toggle = true;
}

run_settings parse_command_line(int argc, char** argv, const char* program_name)
{
    run_settings settings;
    parse_state state;
    state.program_name = program_name;
    for (int option = 0; option < 256; ++option)
        state.written[option] = std::string("-") + static_cast<char>(option);
    state.written[FILES0_FROM] = "--files0-from";
    state.written[JSON] = "--json";
    state.written[PROGRESS] = "--progress";
    state.written[NO_PROGRESS] = "--no-progress";
    state.written[SALVAGE] = "--salvage";
    state.written[CSV] = "--csv";
    state.written[RECREATE] = "--recreate";
    state.written[MEM_LEVEL] = "--mem-level";
    // The conversion options are letters only; the many-files ones and help
    // and version have long names too.
    static const option LONG_OPTIONS[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"in-place", no_argument, nullptr, 'i'},
        {"quiet", no_argument, nullptr, 'q'},
        {"jobs", required_argument, nullptr, 'T'},
        {"files0-from", required_argument, nullptr, FILES0_FROM},
        {"better", no_argument, nullptr, 'b'},
        {"test", no_argument, nullptr, 't'},
        {"list", no_argument, nullptr, 'l'},
        {"verbose", no_argument, nullptr, 'v'},
        {"json", no_argument, nullptr, JSON},
        {"progress", no_argument, nullptr, PROGRESS},
        {"no-progress", no_argument, nullptr, NO_PROGRESS},
        {"salvage", no_argument, nullptr, SALVAGE},
        {"recursive", no_argument, nullptr, 'R'},
        {"output-dir", required_argument, nullptr, 'o'},
        {"csv", no_argument, nullptr, CSV},
        {"recreate", no_argument, nullptr, RECREATE},
        {"mem-level", required_argument, nullptr, MEM_LEVEL},
        {nullptr, 0, nullptr, 0},
    };
    for (;;) {
        int long_index = -1;
        int letter = getopt_long(argc, argv, "fdcrz0123456789hViqT:btlvRo:", LONG_OPTIONS,
                                 &long_index);
        if (letter == -1)
            break;
        if (letter == '?') {
            // getopt has said what it is; optopt is the letter, or the
            // value of a long option that lacks its argument.
            if (optopt != 0 && (optopt > 255 || std::strchr(ADDED_LETTERS, optopt) != nullptr))
                state.added_seen = true;
            note_mistake(state, "");
            continue;
        }
        if (long_index >= 0 || letter > 255 || std::strchr(ADDED_LETTERS, letter) != nullptr)
            state.added_seen = true;
        if (state.mistaken)
            continue;
        state.written[letter] = long_index >= 0
                                    ? std::string("--") + LONG_OPTIONS[long_index].name
                                    : std::string("-") + static_cast<char>(letter);
        state.order.push_back(letter);
        apply_option(letter, settings, state);
    }
    // A long option getopt did not know, or one after the first mistake,
    // is still a long option: every word before the names that starts with
    // "--" is one, or the argument of one (-T, --files0-from) that is added.
    for (int i = 1; i < optind; ++i)
        if (std::strncmp(argv[i], "--", 2) == 0 &&
            !(i == optind - 1 && std::strcmp(argv[i], "--") == 0))
            state.added_seen = true;
    if (state.mistaken && state.mistake.empty())
        end_malformed_line(state);
    if (state.mistaken)
        refuse_line(state, "%s", state.mistake.c_str());

    if (settings.test || settings.list) {
        take_inspection_names(settings, argc, argv, state);
        return settings;
    }
    if (settings.verbose && !settings.in_place && settings.output_dir == nullptr)
        refuse_line(state, "%s needs -t, -i or -o", written_as(state, 'v'));
    if (settings.json)
        refuse_line(state, "%s needs -l", written_as(state, JSON));
    if (settings.csv)
        refuse_line(state, "%s needs -l", written_as(state, CSV));
    if (settings.recreate)
        refuse_line(state, "%s needs -l", written_as(state, RECREATE));
    // The memory level is zlib's: libdeflate and liblzma have none.
    if (settings.mem_level_set && (settings.better || settings.lzma))
        refuse_line(state, "%s cannot be used with %s", written_as(state, MEM_LEVEL),
                    written_as(state, settings.better ? 'b' : 'z'));
    // libdeflate writes no LZMA.
    if (settings.better && settings.lzma)
        refuse_line(state, "%s cannot be used with %s", written_as(state, 'b'),
                    written_as(state, 'z'));
    if (settings.in_place && settings.salvage)
        refuse_line(state, "%s cannot be used with %s", written_as(state, SALVAGE),
                    written_as(state, 'i'));
    // In place and elsewhere at once.
    if (settings.in_place && settings.output_dir != nullptr)
        refuse_line(state, "%s cannot be used with %s", written_as(state, 'o'),
                    written_as(state, 'i'));
    if (settings.in_place || settings.output_dir != nullptr) {
        take_many_names(settings, argc, argv, state);
        return settings;
    }
    if (settings.names_from != nullptr)
        refuse_line(state, "%s needs -i, -o, -t or -l", written_as(state, FILES0_FROM));
    if (settings.recursive)
        refuse_line(state, "%s needs -i, -o, -t or -l", written_as(state, 'R'));
    take_conversion_names(settings, argc, argv, state);
    return settings;
}
