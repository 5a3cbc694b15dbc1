#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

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
    default:
        if (letter >= '1' && letter <= '9') {
            g_compress_level = letter - '0';
            break;
        }
        print_usage(program_name);
    }
}

run_settings parse_command_line(int argc, char** argv, const char* program_name)
{
    run_settings settings;
    int letter;
    while ((letter = getopt(argc, argv, "fdcr0123456789")) != -1)
        apply_option(letter, settings, program_name);

    int names = argc - optind;
    settings.one_name = names == 1;
    if (names == 1 && settings.recompress) {
        settings.in_path = settings.out_path = argv[optind];
    } else if (names == 2) {
        settings.in_path = argv[optind];
        settings.out_path = argv[optind + 1];
    } else if (names == 1 && optind == 1) {
        // Nothing but the name: not even "--" stood before it.
        settings.in_path = settings.out_path = argv[optind];
        settings.toggle = true;
    } else {
        print_usage(program_name);
    }
    return settings;
}

int write_access_error(const char* path)
{
    return access(path, W_OK) == 0 ? 0 : errno;
}
