/* Prints the uncompressed form of the SWF movie named on the command line
 * to standard output, refusing one that would decode past 64 MiB.
 *     cc unpack.c $(pkg-config --cflags --libs swfflip) -o unpack */
#include <stdio.h>
#include <stdlib.h>
#include <swfflip.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: unpack MOVIE > UNCOMPRESSED\n");
        return 2;
    }
    FILE* in = fopen(argv[1], "rb");
    if (in == NULL) {
        perror(argv[1]);
        return 1;
    }
    static unsigned char movie[64 << 20], out[64 << 20];
    size_t size = fread(movie, 1, sizeof movie, in);
    fclose(in);

    swfflip_context* context = swfflip_context_new();
    swfflip_options options;
    swfflip_options_init(&options);
    options.form = SWFFLIP_FORM_UNCOMPRESSED;
    options.max_output = sizeof out;
    options.name = argv[1];
    swfflip_result result;
    size_t out_size;
    int code = swfflip_convert(context, movie, size, out, sizeof out, &out_size, &options, &result);
    swfflip_context_free(context);
    if (code < 0) {
        fprintf(stderr, "%s (%s)", result.message, swfflip_code_text(code));
        return 1;
    }
    fwrite(out, 1, out_size, stdout);
    return 0;
}
