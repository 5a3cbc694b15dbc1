/* libswfflip: converting SWF movies between their container forms (FWS
 * uncompressed, CWS zlib, ZWS LZMA, and Scaleform's GFX and CFX) and
 * reading what they hold, from C.
 *
 * The shape is zstd's and libdeflate's: a context made once and reused from
 * call to call, one-shot calls on buffers or descriptors, and results as
 * codes of a stable enum with a text. Nothing is printed, nothing ends the
 * process, and the library has no global state: any number of threads may
 * call it at once, each with a context of its own. A context is never used
 * by two threads at the same time.
 *
 * Every failure also comes with the lines the swfflip command prints for
 * it, in swfflip_result.message, built by the same code. */
#ifndef SWFFLIP_H
#define SWFFLIP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define SWFFLIP_API __attribute__((visibility("default")))
#else
#define SWFFLIP_API
#endif

/* The version of this header; swfflip_version_number() gives the
 * library's, which may be newer. */
#define SWFFLIP_VERSION_MAJOR 1
#define SWFFLIP_VERSION_MINOR 4
#define SWFFLIP_VERSION_PATCH 0
#define SWFFLIP_VERSION_NUMBER \
    (SWFFLIP_VERSION_MAJOR * 10000 + SWFFLIP_VERSION_MINOR * 100 + SWFFLIP_VERSION_PATCH)

/* Result codes. The values never change; new codes may be added. A code
 * below zero is a failure; SWFFLIP_OK and SWFFLIP_SALVAGED are success. */
typedef enum swfflip_code {
    SWFFLIP_OK = 0,
    SWFFLIP_SALVAGED = 1,            /* success: a broken movie, its whole tags kept */
    SWFFLIP_ERROR_ARGUMENT = -1,     /* a null pointer, a form or level out of range */
    SWFFLIP_ERROR_MEMORY = -2,       /* memory could not be had */
    SWFFLIP_ERROR_SHORT_HEADER = -3, /* shorter than its header */
    SWFFLIP_ERROR_NOT_SWF = -4,      /* no FWS, CWS, ZWS, GFX or CFX signature */
    SWFFLIP_ERROR_NO_LZMA_FORM = -5, /* LZMA asked of a Scaleform movie */
    SWFFLIP_ERROR_CODEC = -6,        /* zlib or liblzma refused the data */
    SWFFLIP_ERROR_CUT_STREAM = -7,   /* the compressed data ends before its end */
    SWFFLIP_ERROR_TOO_LARGE = -8,    /* the movie passes 4 GiB, more than its length field says */
    SWFFLIP_ERROR_OUTPUT_LIMIT = -9, /* the movie decodes past options.max_output */
    SWFFLIP_ERROR_DST_TOO_SMALL = -10, /* the result does not fit the buffer given */
    SWFFLIP_ERROR_READ = -11,        /* the input descriptor could not be read */
    SWFFLIP_ERROR_WRITE = -12,       /* the output descriptor could not be written */
    SWFFLIP_ERROR_NOTHING_TO_SALVAGE = -13 /* salvage: a cut body without one whole tag */
} swfflip_code;

/* A short, fixed English text for code ("cut stream"); never null. */
SWFFLIP_API const char* swfflip_code_text(int code);

/* The forms of a movie. Scaleform movies keep their family: asked for
 * SWFFLIP_FORM_ZLIB, a GFX movie becomes CFX. */
typedef enum swfflip_form {
    SWFFLIP_FORM_UNCOMPRESSED = 0, /* FWS, GFX */
    SWFFLIP_FORM_ZLIB = 1,         /* CWS, CFX, by zlib */
    SWFFLIP_FORM_LZMA = 2,         /* ZWS */
    SWFFLIP_FORM_ZLIB_BLOCKS = 3   /* CWS, CFX, by libdeflate in 1 MiB blocks (swfflip -b) */
} swfflip_form;

/* What a conversion is asked to do. Fill it with swfflip_options_init,
 * then change what differs. */
typedef struct swfflip_options {
    int form;            /* swfflip_form of the result; default SWFFLIP_FORM_UNCOMPRESSED */
    int level;           /* 1 to 9: zlib's level, libdeflate's, or the LZMA preset; default 9 */
    int mem_level;       /* 1 to 9: zlib's memory level (SWFFLIP_FORM_ZLIB only); default 9 */
    unsigned threads;    /* blocks compressed at once (SWFFLIP_FORM_ZLIB_BLOCKS); default 1 */
    int salvage;         /* nonzero: a broken movie keeps its whole tags (swfflip --salvage) */
    uint64_t max_output; /* the most bytes the uncompressed movie may have, header
                            included; a body that decodes past it fails with
                            SWFFLIP_ERROR_OUTPUT_LIMIT. 0: only the format's 4 GiB */
    const char* name;    /* names the input in the message lines; default "-" */
    uint64_t reserved[8]; /* zero: room for later options of this ABI */
} swfflip_options;

/* Sets options to the defaults above. */
SWFFLIP_API void swfflip_options_init(swfflip_options* options);

/* What became of a conversion. */
typedef struct swfflip_result {
    int code;               /* swfflip_code, as the call returned it */
    int in_form;            /* swfflip_form of the input, or -1 when it is none */
    int scaleform;          /* nonzero for a GFX or CFX movie */
    uint64_t in_size;       /* bytes of the input */
    uint64_t out_size;      /* bytes of the result; on SWFFLIP_ERROR_CODEC and
                               SWFFLIP_ERROR_CUT_STREAM of a decompression into a
                               buffer, the first out_size bytes of dst hold the
                               header and all the body that decoded before the break */
    int length_fixed;       /* the header's length field was wrong and was corrected */
    /* A salvage (code SWFFLIP_SALVAGED): the kept movie's bytes and frames,
     * the input's declared length and frame count, and why its body broke,
     * as in swfflip's line "NAME: salvaged K of L bytes, F of D frames: REASON". */
    uint64_t salvage_length;
    uint32_t salvage_declared_length;
    unsigned salvage_frames;
    unsigned salvage_declared_frames;
    char salvage_reason[200];
    /* The lines swfflip prints on standard error for this conversion, each
     * ending in a newline, cut short to fit; empty when it says nothing. */
    char message[512];
    uint64_t reserved[8];
} swfflip_result;

/* An opaque context: the codecs' states and buffers one thread reuses. */
typedef struct swfflip_context swfflip_context;

/* Makes a context; null when memory cannot be had. */
SWFFLIP_API swfflip_context* swfflip_context_new(void);
/* Gives back all a context holds. Null is allowed. */
SWFFLIP_API void swfflip_context_free(swfflip_context* context);

/* The most bytes a conversion into options->form can take, for a movie
 * whose uncompressed form (swfflip_info.length) has size bytes, when no
 * salvage is asked: for a compressed result, a bound like zlib's
 * compressBound; for an uncompressed one, size itself. */
SWFFLIP_API uint64_t swfflip_convert_bound(uint64_t size, const swfflip_options* options);

/* Converts the movie in src (src_size bytes) of any form into the form
 * options->form asks for (null options: the defaults), writing the result
 * into dst (dst_capacity bytes) and its size into *dst_size. A movie
 * already in that form is copied (recompressed, for a compressed form, at
 * the level asked). No file is made. result may be null.
 * Returns SWFFLIP_OK, SWFFLIP_SALVAGED, or a failure code: on a failure
 * *dst_size is 0 and dst holds nothing of use, but for what
 * result->out_size says of a broken stream. */
SWFFLIP_API int swfflip_convert(swfflip_context* context, const void* src, size_t src_size,
                                void* dst, size_t dst_capacity, size_t* dst_size,
                                const swfflip_options* options, swfflip_result* result);

/* swfflip_convert from the descriptor in_fd, read to its end from where it
 * stands, into the descriptor out_fd, written from where it stands. A
 * regular output file at offset 0, empty and not opened for appending is
 * written in place; any other output gets the result only once it is
 * complete (held in memory until then). Neither descriptor is closed. On a failure the output may hold
 * part of a result; the caller removes it.
 * Returns as swfflip_convert does; SWFFLIP_ERROR_READ and
 * SWFFLIP_ERROR_WRITE for the descriptors' errors. */
SWFFLIP_API int swfflip_convert_fd(swfflip_context* context, int in_fd, int out_fd,
                                   const swfflip_options* options, swfflip_result* result);

/* The kinds of a problem swfflip -t finds; as swfflip -l --json names
 * them (swfflip_problem_kind_name). Values never change. */
typedef enum swfflip_problem_kind {
    SWFFLIP_PROBLEM_OPEN_ERROR = 0,
    SWFFLIP_PROBLEM_NOT_REGULAR_FILE = 1,
    SWFFLIP_PROBLEM_IS_DIRECTORY = 2,
    SWFFLIP_PROBLEM_READ_ERROR = 3,
    SWFFLIP_PROBLEM_SHORT_HEADER = 4,
    SWFFLIP_PROBLEM_NOT_SWF = 5,
    SWFFLIP_PROBLEM_SHORT_LZMA_HEADER = 6,
    SWFFLIP_PROBLEM_CODEC_ERROR = 7,
    SWFFLIP_PROBLEM_CUT_STREAM = 8,
    SWFFLIP_PROBLEM_TOO_LARGE = 9,
    SWFFLIP_PROBLEM_TERMINAL = 10,
    SWFFLIP_PROBLEM_STDIN_IN_USE = 11,
    SWFFLIP_PROBLEM_LENGTH_FIELD = 12,
    SWFFLIP_PROBLEM_TRAILING_BYTES = 13,
    SWFFLIP_PROBLEM_DATA_LENGTH_FIELD = 14,
    SWFFLIP_PROBLEM_CUT_BODY = 15,
    SWFFLIP_PROBLEM_TAG_PAST_END = 16,
    SWFFLIP_PROBLEM_MISSING_END_TAG = 17,
    SWFFLIP_PROBLEM_BYTES_AFTER_END = 18,
    SWFFLIP_PROBLEM_FRAME_COUNT = 19
} swfflip_problem_kind;

/* The kind's name in swfflip -l --json ("cut-stream"); "unknown" for
 * another value. */
SWFFLIP_API const char* swfflip_problem_kind_name(int kind);

#define SWFFLIP_MAX_PROBLEMS 8

/* One problem: an error (the movie cannot be read whole) or a warning. */
typedef struct swfflip_problem {
    int error;       /* nonzero for an error */
    int kind;        /* swfflip_problem_kind */
    char text[200];  /* the line of swfflip -t, without name and newline */
} swfflip_problem;

/* What reading a movie found: the fields of swfflip -l --json. A field
 * that could not be read has its *_known flag zero (null in the JSON). */
typedef struct swfflip_info {
    int form_known;            /* an SWF signature was read */
    int form;                  /* swfflip_form (never ZLIB_BLOCKS) */
    int scaleform;             /* nonzero for GFX and CFX */
    char signature[4];         /* "FWS", "CWS", "ZWS", "GFX", "CFX"; "" for none: "form" */
    unsigned version;          /* "version" */
    uint32_t length_field;     /* "length_field" */
    int file_size_known;
    uint64_t file_size;        /* "file_size" */
    int decoded;               /* the whole body decoded: length and trailing_bytes known */
    uint64_t length;           /* "length": header and body bytes */
    uint64_t trailing_bytes;   /* "trailing_bytes" */
    int compressed_length_field_known; /* ZWS only */
    uint32_t compressed_length_field;  /* "compressed_length_field" */
    int stage_known;
    int32_t x_min, x_max, y_min, y_max; /* "stage", in twips */
    int frame_rate_known;
    double frame_rate;         /* "frame_rate", frames per second */
    int frame_count_known;
    unsigned frame_count;      /* "frame_count" */
    int walked;                /* the tags were walked: frames_found, tags, end_tag known */
    uint64_t frames_found;     /* "frames_found" */
    uint64_t tags;             /* "tags" */
    int end_tag;               /* "end_tag" */
    int salvage_known;
    uint64_t salvage_bytes;    /* "salvage": what --salvage would keep */
    unsigned salvage_frames;
    int status;                /* 0 ok, 2 warnings, 1 errors: swfflip -t's exit status */
    char status_word[8];       /* "status": "ok", "warning" or "error" */
    unsigned problem_count;    /* all problems found; the first SWFFLIP_MAX_PROBLEMS kept */
    unsigned error_count;
    swfflip_problem problems[SWFFLIP_MAX_PROBLEMS]; /* "problems" */

    /* What -l --json adds for a collection. Each *_known flag is zero when
     * the field could not be read (null in the JSON); zlib_settings_known
     * is always zero, as this call does not search for the zlib setting
     * (swfflip -l --recreate does). */
    int sha256_known;
    unsigned char sha256[32];       /* "sha256": of the input's bytes */
    int movie_sha256_known;
    unsigned char movie_sha256[32]; /* "movie_sha256": of the movie as -d writes it */
    int attributes_known;           /* "attributes": the first tag is FileAttributes */
    int as3, use_network, has_metadata, use_gpu, use_direct_blit;
    int avm;                        /* "avm": 1 or 2; 0 when not read */
    int scripts_known;              /* "scripts" */
    uint64_t do_action, do_init_action;                     /* at the top level */
    uint64_t do_action_in_sprites, do_init_action_in_sprites; /* inside DefineSprite */
    uint64_t do_abc;
    int movies_inside_known;
    uint64_t movies_inside;         /* "movies_inside" */
    int metadata_known;
    int metadata;                   /* "metadata" */
    int zlib_settings_known;        /* "zlib" of --recreate */
    int zlib_level, zlib_mem_level;
    uint64_t reserved[16];
} swfflip_info;

/* Reads the movie in data (size bytes) completely, decoding and walking it
 * as swfflip -t and -l do, into *info. Returns SWFFLIP_OK when it was read
 * (whatever problems it has: see info->status and info->problems), or
 * SWFFLIP_ERROR_ARGUMENT / SWFFLIP_ERROR_MEMORY. */
SWFFLIP_API int swfflip_inspect(swfflip_context* context, const void* data, size_t size,
                                swfflip_info* info);

/* swfflip_inspect for the movie open as fd, read to its end from where it
 * stands; fd stays open. */
SWFFLIP_API int swfflip_inspect_fd(swfflip_context* context, int fd, swfflip_info* info);

/* Versions: of this library ("1.5.0", and 10500), and of the libraries it
 * runs on, as they say at run time where they can: zlib, liblzma,
 * libdeflate and nettle (these two as built against). */
SWFFLIP_API const char* swfflip_version(void);
SWFFLIP_API unsigned swfflip_version_number(void);
SWFFLIP_API const char* swfflip_zlib_version(void);
SWFFLIP_API const char* swfflip_lzma_version(void);
SWFFLIP_API const char* swfflip_libdeflate_version(void);
SWFFLIP_API const char* swfflip_nettle_version(void);

#ifdef __cplusplus
}
#endif

#endif
