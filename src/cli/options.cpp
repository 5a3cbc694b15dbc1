#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>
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

// Writes the help on standard output and ends the process with status 0.
[[noreturn]] static void print_help(const char* program_name)
{
    const char* p = program_name;
    std::printf("Usage: %s [options] <infile.swf> [<outfile.swf>]\n"
                "Converts SWF movies between the uncompressed (FWS) and the zlib-compressed\n"
                "(CWS) form, or with -z the LZMA-compressed (ZWS) form. Each run writes a\n"
                "work file in $TMPDIR (or /tmp) and moves it onto the output only once it\n"
                "is complete.\n"
                "\n"
                "  %s [-z] <file.swf>\n"
                "        flip the file in place into its other form\n"
                "  %s [-c] [-1..-9] [-f] <infile.swf> <outfile.swf>\n"
                "        compress infile into outfile\n"
                "  %s -d|-0 [-f] <infile.swf> <outfile.swf>\n"
                "        decompress infile into outfile\n"
                "  %s -r [-1..-9] [-d|-0] <file.swf>\n"
                "        recompress the file in place\n"
                "  %s -r [-1..-9] [-d|-0] [-f] <infile.swf> <outfile.swf>\n"
                "        recompress infile into outfile\n"
                "\n"
                "Options:\n"
                "  -c             compress (the default with two names)\n"
                "  -d, -0         decompress; with -r, give the uncompressed form\n"
                "  -1 .. -9       compression level, or LZMA preset with -z (default 9)\n"
                "  -f             overwrite an existing <outfile.swf>\n"
                "  -r             recompress: a compressed input is decompressed and\n"
                "                 compressed again at the chosen level\n"
                "  -z             LZMA: the compressed form of this run is ZWS; ZWS inputs\n"
                "                 are read (CWS ones too) and every compression writes ZWS\n"
                "  -h, --help     show this help and exit\n"
                "  -V, --version  show the version and exit\n"
                "\n"
                "Exit status: 0 when done, 1 on any failure. See swfflip(1) for more.\n",
                p, p, p, p, p, p);
    std::exit(0);
}

// Writes the version, and those of the zlib and liblzma in use, on standard
// output and ends the process with status 0.
[[noreturn]] static void print_version()
{
    std::printf("swfflip %s\nzlib %s\nliblzma %s\n", SWFFLIP_VERSION, zlibVersion(),
                lzma_version_string());
    std::exit(0);
}

// Acts on one option letter, in command-line order.
static void apply_option(int letter, run_settings& settings, const char* program_name)
{
    switch (letter) {
    case 'c':
    case 'd':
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
    case 'h':
        print_help(program_name);
    case 'V':
        print_version();
    default:
        if (letter >= '1' && letter <= '9') {
            g_compress_level = letter - '0';
            break;
        }
        print_usage(program_name);
    }
}

// Whether the options, argv[1] to argv[optind - 1] once getopt has moved
// them there, are all -z (alone or grouped, as -zz): a flip then stays a flip.
static bool only_lzma_options(char** argv, int options_end)
{
    for (int i = 1; i < options_end; ++i) {
        const char* word = argv[i];
        if (word[0] != '-' || word[1] == '\0')
            return false;
        for (const char* letter = word + 1; *letter != '\0'; ++letter)
            if (*letter != 'z')
                return false;
    }
    return true;
}

run_settings parse_command_line(int argc, char** argv, const char* program_name)
{
    run_settings settings;
    int letter;
    // Only help and version have long names; every other option is a letter.
    static const option LONG_OPTIONS[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    while ((letter = getopt_long(argc, argv, "fdcrz0123456789hV", LONG_OPTIONS, nullptr)) != -1)
        apply_option(letter, settings, program_name);

    int names = argc - optind;
    settings.one_name = names == 1;
    if (names == 1 && settings.recompress) {
        settings.in_path = settings.out_path = argv[optind];
    } else if (names == 2) {
        settings.in_path = argv[optind];
        settings.out_path = argv[optind + 1];
    } else if (names == 1 && only_lzma_options(argv, optind)) {
        // Nothing but the name and -z: not even "--" stood before it.
        settings.in_path = settings.out_path = argv[optind];
        settings.toggle = true;
    } else {
        print_usage(program_name);
    }
    return settings;
}

int write_access_error(const char* path)
{
    if (access(path, W_OK) == 0)
        return 0;
    int error_number = errno;
    // A link that leads nowhere is still a name that exists, not a free one.
    struct stat status;
    if (error_number == ENOENT && lstat(path, &status) == 0)
        return 0;
    return error_number;
}
