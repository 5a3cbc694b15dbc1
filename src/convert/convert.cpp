#include "convert/convert.h"

#include "swf/converter_io.h"
#include "swf/salvage.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

convert_context* open_convert_context(work_place& place)
{
    convert_context* context = new (std::nothrow) convert_context;
    if (context == nullptr)
        return nullptr;
    context->place = &place;
    if (!open_inflate_engine(context->codecs.inflater)) {
        close_inflate_engine(context->codecs.inflater);
        delete context;
        return nullptr;
    }
    // Empty until a body needs it; without it -b says it is out of memory.
    context->codecs.blocks_ready = open_block_deflater(context->codecs.blocks);
    return context;
}

void close_convert_context(convert_context* context)
{
    if (context == nullptr)
        return;
    discard_work_file(context->scratch);
    close_codec_states(context->codecs);
    delete context;
}

// 0 when path may be written or is a name that exists all the same (a link
// that leads nowhere), else the errno that the write test left (ENOENT when
// there is no such name).
static int write_access_error(const char* path)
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

// Notes in outcome what took the output's name: the result, or across
// filesystems its copy, as the move found it.
static void note_moved(convert_outcome& outcome, const struct stat& result)
{
    outcome.replaced = true;
    outcome.out_size = static_cast<uint64_t>(result.st_size);
    outcome.dev = result.st_dev;
    outcome.ino = result.st_ino;
}

// What a deferred move takes over from its conversion.
struct pending_move {
    output_target target; // its folder, identity and kept attributes
    work_file file;       // the finished result
    message_sink sink;
    bool defer_folder_sync = false;
};

namespace {

// Everything one conversion holds open, released however it ends.
struct conversion_state {
    convert_context& context;
    const convert_request& request;
    const message_sink& sink;
    output_target target;
    work_file first;  // the result
    work_file held;   // standard input, held for a conversion that must read it twice
    std::FILE* in = nullptr;
    swf_family family = FAMILY_FLASH; // the input's, as detection found it
    convert_outcome outcome;
    pending_move* pending = nullptr; // the result handed on for its move, if deferred

    conversion_state(convert_context& c, const convert_request& r, const message_sink& s)
        : context(c), request(r), sink(s)
    {
        target.path = r.out_path;
    }

    ~conversion_state()
    {
        if (in != nullptr)
            std::fclose(in);
        discard_work_file(first);
        discard_work_file(held);
        release_output_target(target);
    }

    // A conversion over its input and the given work file.
    conversion over(std::FILE* input, const char* input_path, work_file& file)
    {
        conversion c;
        c.in = input;
        c.in_path = input_path;
        c.out = file.stream;
        c.out_path = request.out_path;
        c.work_path = file.path.c_str();
        c.sink = sink;
        c.codecs = &context.codecs;
        c.family = family;
        c.mem_level = request.mem_level;
        c.lines_named = request.many;
        return c;
    }
};

// Refuses an output that may not be written, or an existing second name.
// Nothing has been created yet when this fails.
bool check_output(conversion_state& s)
{
    int error_number = write_access_error(s.request.out_path);
    if (error_number == 0) {
        if (s.request.one_name)
            return true;
        say(s.sink, TO_STANDARD_ERROR, "File is exist: %s\n", s.request.out_path);
        return false;
    }
    if (error_number != ENOENT) {
        say(s.sink, TO_STANDARD_ERROR, "File checking: %s : %s\n", std::strerror(error_number),
            s.request.out_path);
        return false;
    }
    return true;
}

// Opens the input, once for the whole conversion: detection, the conversion
// and the attributes the result keeps all come from this one descriptor.
// Its type comes from its name, not followed in place, before it is opened:
// no device or FIFO is ever opened, and in place a link is never followed.
// In place the name is looked up in the folder pinned for the result, so a
// folder swapped since cannot hand us someone else's file. Returns false
// after its message.
bool open_input(conversion_state& s)
{
    const convert_request& request = s.request;
    bool in_place = request.one_name && s.target.folder_fd >= 0;
    int dir_fd = in_place ? s.target.folder_fd : AT_FDCWD;
    const char* name = in_place ? s.target.name : request.in_path;
    int no_follow = request.one_name ? AT_SYMLINK_NOFOLLOW : 0;
    struct stat named;
    bool looked = fstatat(dir_fd, name, &named, no_follow) == 0;
    if (looked) {
        if (S_ISDIR(named.st_mode) && request.many) {
            say(s.sink, TO_STANDARD_ERROR, "Is a directory\n");
            return false;
        }
        if (!S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) {
            say(s.sink, TO_STANDARD_ERROR, "Not a regular file: %s\n", request.in_path);
            return false;
        }
    }
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (request.one_name ? O_NOFOLLOW : 0);
    // A movie only looked at, and a mirror's original, keep their access
    // time where we may ask for that.
    int fd = -1;
    if (request.skip_compressed || request.skip_uncompressed || request.out_folder_fd >= 0)
        fd = openat(dir_fd, name, flags | O_NOATIME);
    if (fd < 0)
        fd = openat(dir_fd, name, flags);
    struct stat status;
    if (fd >= 0 && fstat(fd, &status) != 0) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        if (errno == ELOOP && request.one_name)
            say(s.sink, TO_STANDARD_ERROR, "Not a regular file: %s\n", request.in_path);
        else
            say(s.sink, TO_STANDARD_ERROR, "Error while opening: %s : %s\n", std::strerror(errno),
                request.in_path);
        return false;
    }
    // What was opened must be what was looked at: a name swapped between
    // the two is not read.
    if ((looked && (status.st_dev != named.st_dev || status.st_ino != named.st_ino)) ||
        (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))) {
        close(fd);
        say(s.sink, TO_STANDARD_ERROR, "Not a regular file: %s\n", request.in_path);
        return false;
    }
    // A regular file reads the same either way.
    if (!S_ISREG(status.st_mode))
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    s.in = fdopen(fd, "rb");
    if (s.in == nullptr) {
        int error_number = errno;
        close(fd);
        say(s.sink, TO_STANDARD_ERROR, "Error while opening: %s : %s\n",
            std::strerror(error_number), request.in_path);
        return false;
    }
    std::setvbuf(s.in, s.context.read_buffer, _IOFBF, sizeof s.context.read_buffer);
    s.outcome.in_size = static_cast<uint64_t>(status.st_size);
    return true;
}

// Copies standard input into a work file of its own and makes that the
// input: a conversion needs the input's size, and reads it again from its
// start. Returns false after its message.
bool hold_standard_input(conversion_state& s)
{
    work_place& place = *s.context.place;
    if (!create_work_file(place, s.held, s.context.write_buffer, sizeof s.context.write_buffer,
                          s.sink))
        return false;
    close_work_stream(s.held);
    unsigned char* buffer = s.context.copy_buffer;
    uint64_t total = 0;
    for (;;) {
        ssize_t got = read(STDIN_FILENO, buffer, sizeof s.context.copy_buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            say(s.sink, TO_STANDARD_ERROR, "Read error: %s : %s\n", std::strerror(errno),
                s.request.in_path);
            return false;
        }
        if (got == 0)
            break;
        if (!write_all(s.held.fd, buffer, static_cast<size_t>(got))) {
            say(s.sink, TO_STANDARD_ERROR, "Write error: %s : %s\n", std::strerror(errno),
                s.held.path.c_str());
            return false;
        }
        total += static_cast<uint64_t>(got);
    }
    int fd = fcntl(s.held.fd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0 && lseek(fd, 0, SEEK_SET) == 0)
        s.in = fdopen(fd, "rb");
    if (s.in == nullptr) {
        say(s.sink, TO_STANDARD_ERROR, "Error while opening: %s : %s\n", std::strerror(errno),
            s.held.path.c_str());
        if (fd >= 0)
            close(fd);
        return false;
    }
    std::setvbuf(s.in, s.context.read_buffer, _IOFBF, sizeof s.context.read_buffer);
    s.outcome.in_size = total;
    return true;
}

// Writes the finished work file to standard output, whole: nothing reaches
// it before the conversion is complete. Returns false after its message.
bool send_to_standard_output(conversion_state& s, work_file& file)
{
    if (!copy_file_contents(file.fd, STDOUT_FILENO, s.context.copy_buffer,
                            sizeof s.context.copy_buffer)) {
        say(s.sink, TO_STANDARD_ERROR, "Write error: %s : standard output\n", std::strerror(errno));
        return false;
    }
    struct stat result;
    if (fstat(file.fd, &result) == 0)
        s.outcome.out_size = static_cast<uint64_t>(result.st_size);
    return true;
}

// Whether the input is already in the form a -i -c or -i -d run brings
// every movie to; then says so and leaves it as it is.
bool already_there(conversion_state& s)
{
    const char* left = s.request.copy_finished ? "copied" : "skipped";
    // Only a whole header says what a file is; a shorter one is for the
    // conversion to refuse.
    unsigned char signature[ZWS_HEADER_SIZE];
    ssize_t got = pread(fileno(s.in), signature, sizeof signature, 0);
    if (got < static_cast<ssize_t>(SWF_HEADER_SIZE))
        return false;
    // Either family: CFX is as compressed as CWS, GFX as uncompressed as FWS.
    swf_kind kind = signature_kind(signature, nullptr);
    if (kind == SWF_LZMA && got < static_cast<ssize_t>(ZWS_HEADER_SIZE))
        return false;
    bool zws = kind == SWF_LZMA;
    bool cws = kind == SWF_COMPRESSED;
    bool fws = kind == SWF_UNCOMPRESSED;
    if (s.request.skip_compressed && (zws || (cws && !s.request.lzma))) {
        say(s.sink, TO_STANDARD_OUTPUT, "already compressed, %s\n", left);
        return true;
    }
    if (s.request.skip_uncompressed && fws) {
        say(s.sink, TO_STANDARD_OUTPUT, "already uncompressed, %s\n", left);
        return true;
    }
    return false;
}

// Whether the in-place input has other links, which a conversion would
// part it from: then says so and leaves it as it is, as gzip does. Its
// link count is the one identify_in_place took from the input's descriptor.
bool has_other_links(conversion_state& s)
{
    const struct stat& input = s.target.kept.status;
    if (!s.request.refuse_links || !s.target.in_place || input.st_nlink < 2)
        return false;
    unsigned long others = static_cast<unsigned long>(input.st_nlink) - 1;
    if (others == 1)
        say(s.sink, TO_STANDARD_ERROR, "has 1 other link, skipped\n");
    else
        say(s.sink, TO_STANDARD_ERROR, "has %lu other links, skipped\n", others);
    s.outcome.skipped = s.outcome.warned = true;
    return true;
}

// Compresses the uncompressed input open as in into the work file, in the
// run's compressed form.
bool compress_into(conversion_state& s, std::FILE* in, const char* in_path, work_file& file)
{
    conversion c = s.over(in, in_path, file);
    // A work file read again is no part of the input.
    c.count_read = in == s.in;
    const convert_request& request = s.request;
    bool done = request.lzma     ? compress_lzma_swf(c, request.level)
                : request.better ? compress_swf_in_blocks(c, request.level, request.block_threads)
                                 : compress_swf(c, request.level);
    file.stream = c.out;
    return done;
}

// Decompresses the input, of the compressed kind given, into the work file.
bool decompress_into(conversion_state& s, swf_kind kind, work_file& file,
                     bool count_written = true)
{
    conversion c = s.over(s.in, s.request.in_path, file);
    c.count_written = count_written;
    c.salvage = s.request.salvage;
    bool done = kind == SWF_LZMA ? decompress_lzma_swf(c) : decompress_swf(c);
    file.stream = c.out;
    s.outcome.salvaged = c.salvaged;
    return done;
}

// The uncompressed input, or its salvage when its body is cut, into the
// work file.
bool salvage_into(conversion_state& s, work_file& file, bool count_written = true)
{
    conversion c = s.over(s.in, s.request.in_path, file);
    c.count_written = count_written;
    c.salvage = true;
    bool done = salvage_stored_swf(c);
    file.stream = c.out;
    s.outcome.salvaged = c.salvaged;
    return done;
}

// Moves the finished work file onto the output and notes what it became.
// Hands the finished result and what its move needs to a pending move,
// for the caller to finish on a thread of its own. The input's descriptor,
// whose attributes an in-place result keeps, is duplicated: the input
// itself closes with this conversion.
bool defer_move(conversion_state& s, work_file& file)
{
    pending_move* pending = new (std::nothrow) pending_move;
    if (pending == nullptr) {
        say(s.sink, TO_STANDARD_ERROR, "Error while compressing: -4 : out of memory\n");
        return false;
    }
    output_target& target = s.target;
    if (target.kept.source_fd >= 0 && !target.kept.close_source) {
        target.kept.source_fd = fcntl(target.kept.source_fd, F_DUPFD_CLOEXEC, 0);
        target.kept.close_source = target.kept.source_fd >= 0;
    }
    pending->target = target;
    // Now the pending move's to close.
    target.folder_fd = -1;
    target.kept.source_fd = -1;
    target.kept.close_source = false;
    pending->file = file;
    file = work_file();
    pending->sink = s.sink;
    pending->defer_folder_sync = s.request.defer_folder_sync;
    s.pending = pending;
    return true;
}

bool replace_output(conversion_state& s, work_file& file)
{
    if (s.request.to_stdout)
        return send_to_standard_output(s, file);
    if (s.request.defer_move)
        return defer_move(s, file);
    struct stat result;
    if (!move_into_place(file, s.target, s.context.copy_buffer,
                         sizeof s.context.copy_buffer, !s.request.defer_folder_sync,
                         &s.outcome.folder_to_sync, &result, s.sink))
        return false;
    note_moved(s.outcome, result);
    return true;
}

// Reopens a finished work file for reading through a duplicate of its
// descriptor, rewound: never by a name, so neither a missing /proc nor a
// mode that the umask left without read access can stop it.
std::FILE* reread_work_file(conversion_state& s, const work_file& file)
{
    int fd = fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
    std::FILE* in = nullptr;
    if (fd >= 0 && lseek(fd, 0, SEEK_SET) == 0)
        in = fdopen(fd, "rb");
    if (in == nullptr) {
        say(s.sink, TO_STANDARD_ERROR, "Error while opening: %s : %s\n", std::strerror(errno),
            file.path.c_str());
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    return in;
}

// A compressed input is decompressed into the worker's scratch file, which
// is then compressed into the work file; only that complete file replaces
// the output, so the input (often the output itself) survives any failure
// on the way. The scratch file is kept, emptied, for the next recompression.
// With --salvage an uncompressed input takes the same way: its salvage is
// what is compressed.
bool recompress_compressed(conversion_state& s, swf_kind kind)
{
    if (has_other_links(s))
        return true;
    work_file& scratch = s.context.scratch;
    if (!reuse_work_file(*s.context.place, scratch, s.context.copy_buffer_chars(),
                         sizeof s.context.copy_buffer, s.sink))
        return false;
    bool done = kind == SWF_UNCOMPRESSED ? salvage_into(s, scratch, false)
                                         : decompress_into(s, kind, scratch, false);
    std::FILE* in = done ? reread_work_file(s, scratch) : nullptr;
    if (in != nullptr) {
        // The scratch stream's buffer is free again: it was closed with its file.
        std::setvbuf(in, s.context.copy_buffer_chars(), _IOFBF, sizeof s.context.copy_buffer);
        done = compress_into(s, in, scratch.path.c_str(), s.first);
        std::fclose(in);
    }
    empty_work_file(scratch);
    return in != nullptr && done && replace_output(s, s.first);
}

// Copies a movie already in the wanted form as it is into the work file
// and moves that onto the output.
bool copy_as_it_is(conversion_state& s)
{
    conversion c = s.over(s.in, s.request.in_path, s.first);
    bool done = copy_swf(c);
    s.first.stream = c.out;
    return done && replace_output(s, s.first);
}

// Asked for the uncompressed form of a file that already has it: one name
// needs nothing done; two names get a plain copy.
bool copy_uncompressed(conversion_state& s)
{
    say(s.sink, TO_STANDARD_OUTPUT, "Not a compressed flash file\n");
    if (s.request.one_name)
        return true;
    say(s.sink, TO_STANDARD_OUTPUT, "copy %s to %s\n", s.request.in_path, s.request.out_path);
    if (s.request.salvage)
        return salvage_into(s, s.first) && replace_output(s, s.first);
    s.outcome.copied = true;
    return copy_as_it_is(s);
}

// Compresses (or, with decompress, decompresses) the input into the work
// file and moves that onto the output.
bool convert_and_replace(conversion_state& s, swf_kind kind, bool decompress)
{
    if (has_other_links(s))
        return true;
    // An uncompressed input is salvaged first and compressed from there.
    if (!decompress && s.request.salvage)
        return recompress_compressed(s, kind);
    bool done = decompress ? decompress_into(s, kind, s.first)
                           : compress_into(s, s.in, s.request.in_path, s.first);
    return done && replace_output(s, s.first);
}

// The run-mode table: what the options and the input's form call for.
bool run_mode(conversion_state& s, swf_kind kind)
{
    const convert_request& request = s.request;
    bool packed = kind != SWF_UNCOMPRESSED;
    if (request.toggle)
        return convert_and_replace(s, kind, packed);
    if (!request.recompress) {
        if (!request.decompress) {
            if (packed) {
                say(s.sink, TO_STANDARD_ERROR, "Not a uncompressed flash file\n");
                return false;
            }
            return convert_and_replace(s, kind, false);
        }
        if (!packed) {
            say(s.sink, TO_STANDARD_ERROR, "Not a compressed flash file\n");
            return false;
        }
        return convert_and_replace(s, kind, true);
    }
    if (request.want_uncompressed)
        return packed ? convert_and_replace(s, kind, true) : copy_uncompressed(s);
    return packed ? recompress_compressed(s, kind) : convert_and_replace(s, kind, false);
}

// Whether the file the mirrored output's name leads to is the input
// itself (the same name, or another link of its file): then says so.
bool output_is_input(conversion_state& s)
{
    struct stat input;
    if (!s.target.exists || stat(s.request.in_path, &input) != 0 ||
        input.st_dev != s.target.dev || input.st_ino != s.target.ino)
        return false;
    say(s.sink, TO_STANDARD_ERROR, "output is the input\n");
    return true;
}

// Where the output goes: its folder, pinned for the rest of the conversion,
// and what stands at its name now. Returns false after its message, or
// with outcome.skipped when a mirrored output is left as it is.
bool find_output(conversion_state& s)
{
    const convert_request& request = s.request;
    bool mirrored = request.out_folder_fd >= 0;
    if (!mirrored && !request.overwrite && !check_output(s))
        return false;
    // From here on the output's folder is the one named now, whatever
    // becomes of its name during the run.
    if (!mirrored)
        pin_output_folder(s.target);
    else if (!pin_given_folder(s.target, request.out_folder_fd, request.out_name)) {
        say(s.sink, TO_STANDARD_ERROR, "Error while opening: %s : %s\n", std::strerror(errno),
            request.out_path);
        return false;
    }
    if (!request.one_name && !identify_output(s.target, s.context.place->umask, s.sink))
        return false;
    if (mirrored && output_is_input(s))
        return false;
    // Absent at the check but there now: not ours to replace either. A
    // mirror's output is left for a second run to finish the tree.
    if (!request.one_name && !request.overwrite && s.target.exists) {
        say(s.sink, TO_STANDARD_ERROR, "File is exist: %s\n", request.out_path);
        s.outcome.skipped = s.outcome.warned = mirrored;
        return mirrored;
    }
    return true;
}

// Makes a mirrored output a new file of the runner's, whatever stood at its
// name, with the times of the input open as input_fd. Refuses, after
// saying so, an input that is the very file at the output's name now,
// whatever its name said when it was looked at.
bool mirror_attributes(conversion_state& s, int input_fd)
{
    output_target& target = s.target;
    struct stat input;
    if (fstat(input_fd, &input) != 0) {
        say(s.sink, TO_STANDARD_ERROR, "Error while opening: %s : %s\n", std::strerror(errno),
            s.request.in_path);
        return false;
    }
    if (target.exists && input.st_dev == target.dev && input.st_ino == target.ino) {
        say(s.sink, TO_STANDARD_ERROR, "output is the input\n");
        return false;
    }
    target.kept.replacing = false;
    bound_new_output_mode(target, input_fd, s.context.place->umask);
    target.kept.input_times = true;
    target.kept.times[0] = input.st_atim;
    target.kept.times[1] = input.st_mtim;
    return true;
}

// The whole conversion; the state's destructor releases what it holds.
bool convert(conversion_state& s)
{
    const convert_request& request = s.request;
    work_place& place = *s.context.place;
    if (!request.to_stdout) {
        if (!find_output(s))
            return false;
        if (s.outcome.skipped)
            return true;
    }
    bool skipping = request.skip_compressed || request.skip_uncompressed;
    // A movie that may be left as it is, and a file that may be no movie,
    // are looked at before anything is made.
    bool looking = skipping || request.pass_non_movies;
    if (looking) {
        if (!open_input(s))
            return false;
        if (request.pass_non_movies && !file_begins_as_movie(fileno(s.in))) {
            s.outcome.not_movie = true;
            return true;
        }
        if (skipping && already_there(s)) {
            if (!request.copy_finished) {
                s.outcome.skipped = true;
                return true;
            }
            s.outcome.copied = true;
        }
    }
    if (!create_work_file(place, s.first, s.context.write_buffer, sizeof s.context.write_buffer,
                          s.sink))
        return false;
    if (request.from_stdin ? !hold_standard_input(s) : !looking && !open_input(s))
        return false;
    int input_fd = request.from_stdin ? -1 : fileno(s.in);
    if (request.one_name)
        identify_in_place(s.target, input_fd);
    else if (s.target.kept.replacing)
        bound_replaced_output(s.target, input_fd, place.umask);
    else if (!request.from_stdin)
        bound_new_output_mode(s.target, input_fd, place.umask);
    if (request.out_folder_fd >= 0 && !mirror_attributes(s, input_fd))
        return false;
    s.target.kept.strict = place.may_set_owners;
    if (s.outcome.copied)
        return copy_as_it_is(s);
    swf_kind kind;
    if (!detect_swf_kind(s.in, &kind, &s.family, s.sink))
        return false;
    if (kind == SWF_OTHER) {
        say(s.sink, TO_STANDARD_ERROR, "Not a flash file.\n");
        return false;
    }
    // Whatever this run would do to it, a movie whose family has no LZMA
    // form is refused before anything is said of its sizes.
    if (request.lzma && swf_signature(s.family, SWF_LZMA) == nullptr) {
        say(s.sink, TO_STANDARD_ERROR, "No LZMA form for %s movies\n",
            swf_signature(s.family, kind));
        return false;
    }
    return run_mode(s, kind);
}

} // namespace

convert_outcome convert_file(convert_context& context, const convert_request& request,
                             const message_sink& sink, pending_move** pending)
{
    conversion_state state(context, request, sink);
    state.outcome.status = !convert(state) ? 1 : state.outcome.salvaged ? 2 : 0;
    if (pending != nullptr)
        *pending = state.pending;
    else if (state.pending != nullptr)
        finish_move(state.pending, context.copy_buffer, sizeof context.copy_buffer, state.outcome);
    return state.outcome;
}

void finish_move(pending_move* pending, unsigned char* buffer, size_t size,
                 convert_outcome& outcome)
{
    work_file& file = pending->file;
    struct stat result;
    bool moved = move_into_place(file, pending->target, buffer, size, !pending->defer_folder_sync,
                                 &outcome.folder_to_sync, &result, pending->sink);
    if (moved)
        note_moved(outcome, result);
    outcome.status = !moved ? 1 : outcome.salvaged ? 2 : 0;
    discard_work_file(file);
    release_output_target(pending->target);
    delete pending;
}
