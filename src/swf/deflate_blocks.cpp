#include "swf/deflate_blocks.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <libdeflate.h>
#include <pthread.h>
#include <zlib.h>

// Decoded bytes are compared with a block's input this many at a time.
constexpr unsigned CHECK_CHUNK = 65536;
// Room after a block's data for the empty stored block that ends it on a
// byte boundary: at most one byte of header bits, then 00 00 FF FF.
constexpr size_t SYNC_MARKER_ROOM = 5;

// Highest libdeflate level; compressors are cached per level up to it.
constexpr int MAX_LIBDEFLATE_LEVEL = 12;
// A block under this size is always deflated by zlib too: it costs little.
constexpr size_t ALWAYS_TRY_ZLIB = 64 * 1024;
// A block libdeflate packs more than this many to one is deflated by zlib
// too: on such data zlib is fast and libdeflate may write a few bytes more.
constexpr size_t TRY_ZLIB_RATIO = 8;

// One block's place: its buffers and codec states are made once and serve
// every block put there, file after file.
struct block_job {
    unsigned char* input;              // DEFLATE_BLOCK_SIZE bytes of the body
    size_t input_size;                 // how many of them this block holds
    unsigned char* output;             // the block's raw deflate data, then the sync marker
    unsigned char* spare;              // zlib's try at the block, swapped with output if shorter
    size_t output_capacity;            // of output and spare: any bound, and the marker
    size_t output_size;                // bytes of output in use
    unsigned char* check;              // CHECK_CHUNK decoded bytes at a time
    libdeflate_compressor* compressor; // that of the thread compressing it, while it does
    int zlib_level;                    // this run's level for zlib
    z_stream inflater;                 // raw deflate, 32 KiB window
    bool inflater_ready;               // inflateInit2 succeeded, so inflateEnd is due
    z_stream deflater;                 // raw deflate, made when a block first wants it
    bool deflater_ready;               // deflateInit2 succeeded, so deflateEnd is due
    int deflater_level;                // the level deflater is set to
    bool no_memory;                    // zlib's deflater could not be had
    uint32_t adler;                    // adler32 of the input
    uint64_t final_header_bit;         // where the header of the data's final block starts
    uint64_t end_bit;                  // where the data's final block ends
    bool checked;                      // the data decoded to exactly the input
    bool last;                         // the body ends with this block
    bool done;                         // compressed and checked; guarded by the queue's lock
};

// Blocks held at once per thread: a slow block does not stop the other
// threads, which go on with the blocks after it while it is compressed.
constexpr unsigned BLOCKS_PER_THREAD = 2;

// Every job a deflater has had reason to make, first made first, and the
// queue through which one run's threads share them.
struct block_deflater_state {
    block_job jobs[BLOCKS_PER_THREAD * MAX_BLOCK_THREADS];
    unsigned made; // jobs[0 .. made) hold buffers and states
    // Thread k's compressor for each libdeflate level, made on first use
    // (its tables, the bulk of it, are touched only when it compresses).
    libdeflate_compressor* compressors[MAX_BLOCK_THREADS][MAX_LIBDEFLATE_LEVEL + 1];
    pthread_mutex_t lock;
    pthread_cond_t work; // a block was queued, or the run stops
    pthread_cond_t done; // a block was compressed
    bool lock_ready;     // lock, work and done were made, so they are destroyed
    // The run in progress, guarded by lock: blocks are numbered in the
    // body's order and block n lives in jobs[n % window].
    unsigned window;      // jobs in use by the run
    uint64_t queued;      // blocks read so far
    uint64_t taken;       // blocks a thread has started on
    bool stopping;        // the run is over: threads take no more blocks
    int libdeflate_level; // the run's
};

// What a worker thread is given: the state and its own number, which
// picks its compressors.
struct block_worker {
    block_deflater_state* state;
    unsigned index; // 1 .. threads - 1; the calling thread is 0
    pthread_t thread;
};

// The zlib header for data compressed at our level: method 8, window
// 32 KiB, the level hint zlib itself gives that level, and the check bits
// that make the pair a multiple of 31.
static void zlib_header_for(int level, unsigned char* header)
{
    unsigned hint = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned pair = (0x78u << 8) | (hint << 6);
    pair += 31 - pair % 31;
    header[0] = static_cast<unsigned char>(pair >> 8);
    header[1] = static_cast<unsigned char>(pair);
}

// Decodes the job's raw deflate data with zlib, comparing every byte with
// the input, and notes where its final block's header starts and where that
// block ends, which inflate reports at each block boundary when asked for
// Z_BLOCK. Returns true only when the data decodes to exactly the input,
// uses all of its bytes, and its final block carries the final bit there.
static bool walk_blocks(block_job* job)
{
    z_stream* strm = &job->inflater;
    if (inflateReset(strm) != Z_OK)
        return false;
    strm->next_in = job->output;
    strm->avail_in = static_cast<uInt>(job->output_size);
    size_t compared = 0;
    uint64_t header_bit = 0; // the first block starts the data
    bool ended = false;
    int result;
    do {
        strm->next_out = job->check;
        strm->avail_out = CHECK_CHUNK;
        result = inflate(strm, Z_BLOCK);
        if (result != Z_OK && result != Z_STREAM_END)
            return false;
        size_t got = CHECK_CHUNK - strm->avail_out;
        if (got > job->input_size - compared ||
            std::memcmp(job->check, job->input + compared, got) != 0)
            return false;
        compared += got;
        // At a boundary, data_type's low bits are those of the last byte
        // taken that inflate has not used: the next bit is just before them.
        if ((strm->data_type & 128) != 0) {
            uint64_t bit = uint64_t(strm->total_in) * 8 - (strm->data_type & 7);
            if ((strm->data_type & 64) == 0) {
                header_bit = bit;
            } else {
                job->end_bit = bit;
                ended = true;
            }
        }
    } while (result != Z_STREAM_END);
    if (!ended || compared != job->input_size || strm->total_in != job->output_size ||
        job->output_size * 8 - job->end_bit >= 8)
        return false;
    job->final_header_bit = header_bit;
    return (job->output[header_bit >> 3] >> (header_bit & 7) & 1) != 0;
}

// Deflates the job's block with zlib at the run's level into spare and
// makes it the block's data when it is shorter than libdeflate's. Returns
// false only when zlib's deflater cannot be had.
static bool try_zlib(block_job* job)
{
    z_stream* strm = &job->deflater;
    if (!job->deflater_ready) {
        *strm = z_stream();
        if (deflateInit2(strm, job->zlib_level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
            return false;
        job->deflater_ready = true;
        job->deflater_level = job->zlib_level;
    }
    int result = deflateReset(strm);
    assert(result == Z_OK); // the state was made above and never torn down since
    if (job->deflater_level != job->zlib_level) {
        // Before any input, this only sets the level: nothing is flushed.
        result = deflateParams(strm, job->zlib_level, Z_DEFAULT_STRATEGY);
        assert(result == Z_OK);
        job->deflater_level = job->zlib_level;
    }
    (void)result; // read by the asserts alone
    strm->next_in = job->input;
    strm->avail_in = static_cast<uInt>(job->input_size);
    strm->next_out = job->spare;
    strm->avail_out = static_cast<uInt>(job->output_capacity - SYNC_MARKER_ROOM);
    // Z_STREAM_END is sure with this much room; without it, libdeflate's data stays.
    if (deflate(strm, Z_FINISH) == Z_STREAM_END && strm->total_out < job->output_size) {
        std::swap(job->output, job->spare);
        job->output_size = strm->total_out;
    }
    return true;
}

// Compresses and checks the job's block; a thread's whole task. Leaves
// job->checked false when the data kept is not what zlib decodes to the
// input, and sets job->no_memory when zlib's deflater was wanted and could
// not be had.
static void* run_block_job(void* argument)
{
    block_job* job = static_cast<block_job*>(argument);
    job->checked = false;
    // libdeflate's adler32 is several times zlib's speed; zlib joins them.
    job->adler = libdeflate_adler32(1, job->input, job->input_size);
    job->output_size =
        libdeflate_deflate_compress(job->compressor, job->input, job->input_size, job->output,
                                    job->output_capacity - SYNC_MARKER_ROOM);
    if (job->output_size == 0)
        return nullptr;
    if (job->input_size < ALWAYS_TRY_ZLIB || job->output_size * TRY_ZLIB_RATIO < job->input_size) {
        if (!try_zlib(job)) {
            job->no_memory = true;
            return nullptr;
        }
    }
    job->checked = walk_blocks(job);
    return nullptr;
}

// Makes the job's data one that does not end the stream and stops on a byte
// boundary: clears its final block's final bit, zeroes the padding after it
// and appends an empty stored block (header bits 000, padding, 00 00 FF FF).
static void end_with_sync_marker(block_job* job)
{
    uint64_t bit = job->final_header_bit;
    job->output[bit >> 3] &= static_cast<unsigned char>(~(1u << (bit & 7)));
    size_t used = job->output_size;
    unsigned spare_bits = static_cast<unsigned>(used * 8 - job->end_bit);
    if (spare_bits > 0)
        job->output[used - 1] &= static_cast<unsigned char>((1u << (8 - spare_bits)) - 1);
    if (spare_bits < 3)
        job->output[used++] = 0;
    static const unsigned char EMPTY_LENGTHS[4] = {0x00, 0x00, 0xFF, 0xFF};
    std::memcpy(job->output + used, EMPTY_LENGTHS, sizeof EMPTY_LENGTHS);
    job->output_size = used + sizeof EMPTY_LENGTHS;
}

// Gives the job its buffers and inflater. Returns false when any of them
// cannot be had; free_job then releases what was made.
static bool make_job(block_job* job)
{
    *job = block_job();
    size_t zlib_bound = compressBound(DEFLATE_BLOCK_SIZE);
    size_t libdeflate_bound = libdeflate_deflate_compress_bound(nullptr, DEFLATE_BLOCK_SIZE);
    job->output_capacity = std::max(zlib_bound, libdeflate_bound) + SYNC_MARKER_ROOM;
    job->input = static_cast<unsigned char*>(std::malloc(DEFLATE_BLOCK_SIZE));
    job->output = static_cast<unsigned char*>(std::malloc(job->output_capacity));
    job->spare = static_cast<unsigned char*>(std::malloc(job->output_capacity));
    job->check = static_cast<unsigned char*>(std::malloc(CHECK_CHUNK));
    if (job->input == nullptr || job->output == nullptr || job->spare == nullptr ||
        job->check == nullptr)
        return false;
    job->inflater.zalloc = Z_NULL;
    job->inflater.zfree = Z_NULL;
    job->inflater.opaque = Z_NULL;
    job->inflater_ready = inflateInit2(&job->inflater, -15) == Z_OK;
    return job->inflater_ready;
}

// Releases whatever make_job and the runs since made for the job.
static void free_job(block_job* job)
{
    if (job->deflater_ready)
        deflateEnd(&job->deflater);
    if (job->inflater_ready)
        inflateEnd(&job->inflater);
    std::free(job->check);
    std::free(job->spare);
    std::free(job->output);
    std::free(job->input);
}

// Reads the next block of the body into the job. Returns false on a read
// error (errno set). *more tells whether any of the body is left after it:
// a full block peeks one byte ahead, so a body of whole blocks ends with a
// final block that holds data rather than an empty one.
static bool read_block_job(block_job* job, std::FILE* in, bool* more)
{
    job->input_size = std::fread(job->input, 1, DEFLATE_BLOCK_SIZE, in);
    int next = job->input_size == DEFLATE_BLOCK_SIZE ? std::getc(in) : EOF;
    *more = next != EOF;
    if (std::ferror(in))
        return false;
    // One byte of push-back is always there after a read; a byte lost here
    // would be a body silently cut short, so it counts as a read error.
    if (*more && std::ungetc(next, in) != next) {
        errno = EIO;
        return false;
    }
    return true;
}

// Writes n bytes to out; returns false, errno set, when they were not all
// taken. The error flag counts too: not every stream's fwrite says so in its count.
static bool write_bytes(const unsigned char* data, size_t n, std::FILE* out)
{
    return std::fwrite(data, 1, n, out) == n && !std::ferror(out);
}

// Takes the next queued block, if any, and compresses it with the lock
// released. Called and returns with state->lock held; returns false when
// no block was waiting.
static bool compress_next_block(block_deflater_state* state, unsigned thread)
{
    if (state->taken == state->queued)
        return false;
    block_job* job = &state->jobs[state->taken++ % state->window];
    job->compressor = state->compressors[thread][state->libdeflate_level];
    pthread_mutex_unlock(&state->lock);
    run_block_job(job);
    pthread_mutex_lock(&state->lock);
    job->done = true;
    pthread_cond_broadcast(&state->done);
    return true;
}

// A worker thread: compresses queued blocks until the run stops.
static void* run_worker(void* argument)
{
    block_worker* worker = static_cast<block_worker*>(argument);
    block_deflater_state* state = worker->state;
    pthread_mutex_lock(&state->lock);
    while (!state->stopping) {
        if (!compress_next_block(state, worker->index))
            pthread_cond_wait(&state->work, &state->lock);
    }
    pthread_mutex_unlock(&state->lock);
    return nullptr;
}

// Reads the next block of the body into its job and queues it for the
// threads. Returns the failure, if any; *more tells whether any of the body
// is left after it.
static block_deflate_status queue_block(block_deflater_state* state, std::FILE* in, int level,
                                        bool* more)
{
    // Only this thread queues, so the count is read without the lock.
    unsigned slot = static_cast<unsigned>(state->queued % state->window);
    block_job* job = &state->jobs[slot];
    if (slot == state->made && !make_job(&state->jobs[state->made++]))
        return BLOCKS_NO_MEMORY;
    job->zlib_level = level;
    job->no_memory = false;
    if (!read_block_job(job, in, more))
        return BLOCKS_READ_ERROR;
    job->last = !*more;
    job->done = false;
    pthread_mutex_lock(&state->lock);
    ++state->queued;
    pthread_cond_signal(&state->work);
    pthread_mutex_unlock(&state->lock);
    return BLOCKS_OK;
}

// Waits until the job is compressed, compressing queued blocks itself
// meanwhile (all of them when no thread runs).
static void wait_for_job(block_deflater_state* state, block_job* job)
{
    pthread_mutex_lock(&state->lock);
    while (!job->done) {
        if (!compress_next_block(state, 0))
            pthread_cond_wait(&state->done, &state->lock);
    }
    pthread_mutex_unlock(&state->lock);
}

// Checks the job and writes its data, made to end on a byte boundary with
// the stream going on unless it is the body's last block.
static block_deflate_status write_job(block_job* job, std::FILE* out, uint32_t* adler,
                                      uint64_t* written)
{
    if (job->no_memory)
        return BLOCKS_NO_MEMORY;
    if (!job->checked)
        return BLOCKS_CHECK_FAILED;
    if (!job->last)
        end_with_sync_marker(job);
    if (!write_bytes(job->output, job->output_size, out))
        return BLOCKS_WRITE_ERROR;
    *written += job->output_size;
    *adler = static_cast<uint32_t>(
        adler32_combine(*adler, job->adler, static_cast<z_off_t>(job->input_size)));
    return BLOCKS_OK;
}

// Reads, compresses and writes the body: threads - 1 worker threads and
// this one compress the blocks, up to BLOCKS_PER_THREAD per thread read
// ahead, and this one writes them in order as each is done. With threads
// 1 no thread is started and each block is read, compressed and written in
// turn. Returns the first failure, errno as the failed call left it; the
// workers are stopped and joined before it returns. A job is made when the
// run first needs it and kept in state, so a small body costs one job's
// memory however many threads were allowed.
static block_deflate_status splice_blocks(block_deflater_state* state, std::FILE* in,
                                          std::FILE* out, int level, int libdeflate_level,
                                          unsigned threads, uint32_t* adler, uint64_t* written)
{
    state->window = threads == 1 ? 1 : BLOCKS_PER_THREAD * threads;
    state->queued = state->taken = 0;
    state->stopping = false;
    state->libdeflate_level = libdeflate_level;
    for (unsigned k = 0; k < threads; ++k) {
        libdeflate_compressor*& compressor = state->compressors[k][libdeflate_level];
        if (compressor == nullptr)
            compressor = libdeflate_alloc_compressor(libdeflate_level);
        if (compressor == nullptr)
            return BLOCKS_NO_MEMORY;
    }
    block_worker workers[MAX_BLOCK_THREADS];
    unsigned started = 0;
    // A worker that cannot be started leaves its share to this thread.
    while (started + 1 < threads) {
        workers[started] = {state, started + 1, pthread_t()};
        if (pthread_create(&workers[started].thread, nullptr, run_worker, &workers[started]) != 0)
            break;
        ++started;
    }

    block_deflate_status status = BLOCKS_OK;
    bool more = true;
    for (uint64_t next = 0; status == BLOCKS_OK && (more || next < state->queued); ++next) {
        while (status == BLOCKS_OK && more && state->queued < next + state->window)
            status = queue_block(state, in, level, &more);
        if (status != BLOCKS_OK)
            break;
        block_job* job = &state->jobs[next % state->window];
        wait_for_job(state, job);
        status = write_job(job, out, adler, written);
    }

    // The workers finish what they hold; errno stays that of the failure.
    int error_number = errno;
    pthread_mutex_lock(&state->lock);
    state->stopping = true;
    pthread_cond_broadcast(&state->work);
    pthread_mutex_unlock(&state->lock);
    for (unsigned k = 0; k < started; ++k)
        pthread_join(workers[k].thread, nullptr);
    errno = error_number;
    return status;
}

bool open_block_deflater(block_deflater& deflater)
{
    if (deflater.state != nullptr)
        return true;
    block_deflater_state* state = new (std::nothrow) block_deflater_state();
    if (state == nullptr)
        return false;
    state->lock_ready = pthread_mutex_init(&state->lock, nullptr) == 0;
    if (state->lock_ready && pthread_cond_init(&state->work, nullptr) != 0) {
        pthread_mutex_destroy(&state->lock);
        state->lock_ready = false;
    }
    if (state->lock_ready && pthread_cond_init(&state->done, nullptr) != 0) {
        pthread_cond_destroy(&state->work);
        pthread_mutex_destroy(&state->lock);
        state->lock_ready = false;
    }
    if (!state->lock_ready) {
        delete state;
        return false;
    }
    deflater.state = state;
    return true;
}

void close_block_deflater(block_deflater& deflater)
{
    if (deflater.state == nullptr)
        return;
    block_deflater_state* state = deflater.state;
    for (unsigned k = 0; k < state->made; ++k)
        free_job(&state->jobs[k]);
    for (auto& levels : state->compressors)
        for (libdeflate_compressor* compressor : levels)
            libdeflate_free_compressor(compressor);
    pthread_cond_destroy(&state->done);
    pthread_cond_destroy(&state->work);
    pthread_mutex_destroy(&state->lock);
    delete state;
    deflater.state = nullptr;
}

block_deflate_status deflate_blocks_at(block_deflater& deflater, std::FILE* in, std::FILE* out,
                                       int level, int libdeflate_level, unsigned threads,
                                       uint64_t* compressed_size)
{
    if (deflater.state == nullptr)
        return BLOCKS_NO_MEMORY;
    level = std::min(std::max(level, 1), 9);
    libdeflate_level = std::min(std::max(libdeflate_level, 0), MAX_LIBDEFLATE_LEVEL);
    threads = std::min(std::max(threads, 1u), MAX_BLOCK_THREADS);
    uint64_t written = 0;
    uint32_t adler = static_cast<uint32_t>(adler32(0, Z_NULL, 0));
    unsigned char header[2];
    zlib_header_for(level, header);
    block_deflate_status status =
        write_bytes(header, sizeof header, out) ? BLOCKS_OK : BLOCKS_WRITE_ERROR;
    if (status == BLOCKS_OK) {
        written = sizeof header;
        status = splice_blocks(deflater.state, in, out, level, libdeflate_level, threads, &adler,
                               &written);
    }
    if (status == BLOCKS_OK) {
        unsigned char trailer[4] = {
            static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
            static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
        status = write_bytes(trailer, sizeof trailer, out) ? BLOCKS_OK : BLOCKS_WRITE_ERROR;
        written += sizeof trailer;
    }
    if (status == BLOCKS_OK)
        *compressed_size = written;
    return status;
}

block_deflate_status deflate_blocks(block_deflater& deflater, std::FILE* in, std::FILE* out,
                                    int level, unsigned threads, uint64_t* compressed_size)
{
    return deflate_blocks_at(deflater, in, out, level, libdeflate_level_for(level), threads,
                             compressed_size);
}

int libdeflate_level_for(int level)
{
    // From bench/blocks_levels on the body of seven real movies joined
    // (docs/benchmarks.md): for each of our levels, the libdeflate level
    // that writes fewer bytes than zlib at that level, on the joined body
    // and on each movie that is not mostly packed media, in less time on one
    // thread. libdeflate 1 writes more than zlib -1 on one movie; 5 and 6
    // more than zlib -6 on another; 8 takes zlib -7's time, so -7 stays at
    // 7; 11 and 12 take over 0.7 of zlib -8's time; 12 is the smallest.
    static const int LEVELS[10] = {0, 2, 3, 4, 5, 6, 7, 7, 10, 12};
    if (level < 1)
        level = 1;
    if (level > 9)
        level = 9;
    return LEVELS[level];
}
