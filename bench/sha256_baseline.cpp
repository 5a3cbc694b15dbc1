// The speed limit for -l's hashes: nettle's SHA-256 over the bytes of the
// files given, read into memory first, with no SWF logic. Hashes them all
// ROUNDS times and prints the median seconds of one round.
//
//   sha256_baseline ROUNDS FILE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nettle/sha2.h>
#include <string>
#include <vector>

[[noreturn]] static void fail(const char* what)
{
    std::fprintf(stderr, "sha256_baseline: %s\n", what);
    std::exit(1);
}

static std::string read_whole(const char* path)
{
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr)
        fail("cannot open a file");
    std::string bytes;
    char buffer[1 << 16];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0)
        bytes.append(buffer, got);
    if (std::ferror(in))
        fail("read failed");
    std::fclose(in);
    return bytes;
}

int main(int argc, char** argv)
{
    if (argc < 3)
        fail("usage: sha256_baseline ROUNDS FILE...");
    int rounds = std::atoi(argv[1]);
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i)
        files.push_back(read_whole(argv[i]));
    std::vector<double> seconds;
    unsigned char digest[SHA256_DIGEST_SIZE];
    unsigned check = 0;
    for (int round = 0; round < std::max(rounds, 1); ++round) {
        auto began = std::chrono::steady_clock::now();
        for (const std::string& bytes : files) {
            sha256_ctx context;
            sha256_init(&context);
            sha256_update(&context, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
            sha256_digest(&context, sizeof digest, digest);
            check += digest[0];
        }
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }
    std::sort(seconds.begin(), seconds.end());
    // The digest's first bytes are used, so the hashing cannot be left out.
    std::printf("%.6f %u\n", seconds[seconds.size() / 2], check & 1);
    return 0;
}
