#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>
#include <isa-l.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include "cli/cli.h"

int g_compress_level = 9;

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
                "Converts SWF movies between the uncompressed (FWS) and the zlib-compressed\n"
                "(CWS) form, or with -z the LZMA-compressed (ZWS) form. Each run writes a\n"
                "work file in $TMPDIR (or /tmp) and moves it onto the output only once it\n"
                "is complete.\n"
                "\n"
                "  %s [-z | -b [-1..-9]] <file.swf>\n"
                "        flip the file in place into its other form\n"
                "  %s [-c] [-1..-9] [-b] [-f] <infile.swf> <outfile.swf>\n"
                "        compress infile into outfile\n"
                "  %s -d|-0 [-f] <infile.swf> <outfile.swf>\n"
                "        decompress infile into outfile\n"
                "  %s -r [-1..-9] [-d|-0] <file.swf>\n"
                "        recompress the file in place\n"
                "  %s -r [-1..-9] [-d|-0] [-f] <infile.swf> <outfile.swf>\n"
                "        recompress infile into outfile\n"
                "  %s -i [-r [-1..-9] [-d|-0]] [-T N] <file.swf>...\n"
                "        flip (or with -r recompress) each file in place\n"
                "  %s -i [-r [-1..-9] [-d|-0]] [-T N] --files0-from=FILE\n"
                "        the same for the names in FILE, each ended by a NUL byte\n"
                "  %s -t [-v] [-T N] <file.swf>... | --files0-from=FILE\n"
                "        test each movie: decode it whole and walk its tags\n"
                "  %s -l [--json] [-T N] <file.swf>... | --files0-from=FILE\n"
                "        list what each movie is, one row (or JSON object) per file\n"
                "\n"
                "Options:\n"
                "  -c                  compress (the default with two names)\n"
                "  -d, -0              decompress; with -r, give the uncompressed form\n"
                "  -1 .. -9            compression level, or LZMA preset with -z (default 9)\n"
                "  -f                  overwrite an existing <outfile.swf>\n"
                "  -r                  recompress: a compressed input is decompressed and\n"
                "                      compressed again at the chosen level\n"
                "  -z                  LZMA: the compressed form of this run is ZWS; ZWS inputs\n"
                "                      are read (CWS ones too) and every compression writes ZWS\n"
                "  -b, --better        compress with libdeflate in 1 MiB blocks: smaller files\n"
                "                      in less time than zlib at the same level; not with -z\n"
                "  -i, --in-place      every name is a file converted in place, as if it were\n"
                "                      the only name; -i -r is safe to run again\n"
                "  --files0-from=FILE  with -i, -t or -l, read the names from FILE (- for\n"
                "                      standard input), each ended by a NUL byte, as find\n"
                "                      -print0 writes\n"
                "  -T, --jobs=N        with -i, -t or -l, up to N files at once; otherwise\n"
                "                      with -b, N blocks at once; 0 means one per processor\n"
                "                      (default 1)\n"
                "  -q, --quiet         write nothing on standard output; errors still show\n"
                "  -t, --test          read each movie whole without writing anything; say\n"
                "                      each problem on standard error as NAME: text\n"
                "  -v, --verbose       with -t, also NAME: ok for each sound movie\n"
                "  -l, --list          read each movie and write a row: form, version, sizes,\n"
                "                      ratio, stage, frame rate, frames, tags and status\n"
                "  --json              with -l, one JSON object per movie and line instead\n"
                "  -h, --help          show this help and exit\n"
                "  -V, --version       show the version and exit\n"
                "\n"
                "With -i every line a file's run writes starts with its name and \": \".\n"
                "Exit status: 0 when done, 1 on any failure (with -i: when any file failed,\n"
                "after the line \"N of M files failed\"); with -t and -l, 1 when any movie\n"
                "has an error, else 2 when any has a warning. See swfflip(1) for more.\n",
                p, p, p, p, p, p, p, p, p, p);
    exit_after_printing();
}

// Writes the version, and those of the zlib and liblzma in use and of the
// ISA-L and libdeflate built against, on standard output and ends the
// process through exit_after_printing.
[[noreturn]] static void print_version()
{
    std::printf("swfflip %s\nzlib %s\nliblzma %s\nisa-l %d.%d.%d\nlibdeflate %s\n",
                SWFFLIP_VERSION, zlibVersion(), lzma_version_string(), ISAL_MAJOR_VERSION,
                ISAL_MINOR_VERSION, ISAL_PATCH_VERSION, LIBDEFLATE_VERSION_STRING);
    exit_after_printing();
}

// getopt_long's values for --files0-from and --json, which have no letter.
constexpr int FILES0_FROM = 256;
constexpr int JSON = 257;

// Most files an -i run converts at once, whatever -T asks for: each one
// costs the driver a process and two descriptors.
constexpr unsigned MAX_JOBS = 1024;

// The number of -T: decimal digits only, 0 meaning one job per processor;
// larger than MAX_JOBS is MAX_JOBS. Anything else ends the process through
// print_usage.
static unsigned parse_jobs(const char* text, const char* program_name)
{
    unsigned long jobs = 0;
    if (*text == '\0')
        print_usage(program_name);
    for (const char* digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9')
            print_usage(program_name);
        jobs = jobs * 10 + static_cast<unsigned long>(*digit - '0');
        if (jobs > MAX_JOBS)
            jobs = MAX_JOBS;
    }
    return static_cast<unsigned>(jobs);
}

// Acts on one option letter, in command-line order.
static void apply_option(int letter, run_settings& settings, const char* program_name)
{
    bool level = letter >= '1' && letter <= '9';
    if (letter != 'z' && letter != 'b' && letter != 'i' && letter != 'q' && letter != 'T' &&
        letter != FILES0_FROM && !level)
        settings.flip_options_only = false;
    if ((letter < 256 && std::strchr("cd0rfb", letter) != nullptr) || level)
        settings.converting_set = true;
    switch (letter) {
    case 'c':
    case 'd':
        settings.compress_set = settings.compress_set || letter == 'c';
        if (settings.direction_set)
            print_usage(program_name);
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
    case JSON:
        settings.json = true;
        break;
    case 'q':
        settings.quiet = true;
        break;
    case 'T':
        settings.jobs = parse_jobs(optarg, program_name);
        break;
    case FILES0_FROM:
        settings.names_from = optarg;
        break;
    case 'h':
        print_help(program_name);
    case 'V':
        print_version();
    default:
        if (level) {
            g_compress_level = letter - '0';
            settings.level_set = true;
            break;
        }
        print_usage(program_name);
    }
}

// Whether "--" ended the options: getopt_long leaves it as the last word
// before the names.
static bool double_dash_given(char** argv, int options_end)
{
    return options_end > 1 && std::strcmp(argv[options_end - 1], "--") == 0;
}

// Whether the options are those of a flip: -z, or -b with its level, and
// the options of many files and of quiet.
static bool flip_options(const run_settings& settings)
{
    return settings.flip_options_only && (!settings.level_set || settings.better);
}

// Takes the names of a run that reads each movie without converting it
// (-t, -l): any number of names, or --files0-from. Refuses -t with -l, and
// either with a conversion option, -i or -q; -v belongs to -t, --json to -l.
static void take_inspection_names(run_settings& settings, int argc, char** argv,
                                  const char* program_name)
{
    if ((settings.test && settings.list) || settings.converting_set || settings.in_place ||
        settings.quiet || (settings.verbose && !settings.test) ||
        (settings.json && !settings.list))
        print_usage(program_name);
    settings.names = argv + optind;
    settings.name_count = argc - optind;
    if ((settings.name_count == 0) == (settings.names_from == nullptr))
        print_usage(program_name);
}

// Checks an -i run's options and takes its names: each name is converted as
// the only name of a flip or of an -r run would be, so the options that no
// one-name run takes (-c, -f, and without -r -d, -0 and the levels) are
// refused, and so are names together with --files0-from or neither of them.
static void take_in_place_names(run_settings& settings, int argc, char** argv,
                                const char* program_name)
{
    if (settings.overwrite || settings.compress_set ||
        (!settings.recompress && !flip_options(settings)))
        print_usage(program_name);
    settings.names = argv + optind;
    settings.name_count = argc - optind;
    if ((settings.name_count == 0) == (settings.names_from == nullptr))
        print_usage(program_name);
}

run_settings parse_command_line(int argc, char** argv, const char* program_name)
{
    run_settings settings;
    int letter;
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
        {nullptr, 0, nullptr, 0},
    };
    while ((letter = getopt_long(argc, argv, "fdcrz0123456789hViqT:btlv", LONG_OPTIONS,
                                 nullptr)) != -1)
        apply_option(letter, settings, program_name);

    if (settings.test || settings.list) {
        take_inspection_names(settings, argc, argv, program_name);
        return settings;
    }
    // -v and --json only say how a reading is shown; libdeflate writes no LZMA.
    if (settings.verbose || settings.json || (settings.better && settings.lzma))
        print_usage(program_name);

    if (settings.in_place) {
        take_in_place_names(settings, argc, argv, program_name);
        return settings;
    }
    if (settings.names_from != nullptr)
        print_usage(program_name);
    int names = argc - optind;
    settings.one_name = names == 1;
    if (names == 1 && settings.recompress) {
        settings.in_path = settings.out_path = argv[optind];
    } else if (names == 2) {
        settings.in_path = argv[optind];
        settings.out_path = argv[optind + 1];
    } else if (names == 1 && flip_options(settings) && !double_dash_given(argv, optind)) {
        // Nothing but the name and -z or -b (or -q, -T): not even "--" stood before it.
        settings.in_path = settings.out_path = argv[optind];
        settings.toggle = true;
    } else {
        print_usage(program_name);
    }
    return settings;
}
