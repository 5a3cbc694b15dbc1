// Writes an uncompressed SWF of a chosen size whose body mixes what real
// movies hold: text-like runs (scripts, names), structured binary records
// (shapes, placements) and incompressible stretches (JPEG, MP3). The same
// seed gives the same bytes on every machine.
//
//   make_movie SIZE_IN_BYTES OUT [SEED]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// xorshift64*: small, fast, and fixed by its seed everywhere.
uint64_t g_state = 0x9E3779B97F4A7C15ull;

uint64_t next_random()
{
    g_state ^= g_state >> 12;
    g_state ^= g_state << 25;
    g_state ^= g_state >> 27;
    return g_state * 0x2545F4914F6CDD1Dull;
}

void append_text(std::string& body, size_t n)
{
    static const char* WORDS[] = {"gotoAndPlay(", "this.", "_root.", "frame", "sprite",
                                  "var ", "function ", "return ", "stop();", " = ",
                                  "onEnterFrame", "\n", "score", "level", "0", "1"};
    size_t end = body.size() + n;
    while (body.size() < end)
        body += WORDS[next_random() % 16];
    body.resize(end);
}

void append_records(std::string& body, size_t n)
{
    size_t end = body.size() + n;
    uint32_t id = static_cast<uint32_t>(next_random() & 0xFFFF);
    while (body.size() < end) {
        uint64_t r = next_random();
        unsigned char record[12] = {0x3F, 0x03, static_cast<unsigned char>(id),
                                    static_cast<unsigned char>(id >> 8),
                                    static_cast<unsigned char>(r & 0x1F), 0,
                                    static_cast<unsigned char>((r >> 8) & 0x3F), 0,
                                    static_cast<unsigned char>((r >> 16) & 0x7), 0x80, 0, 0};
        body.append(reinterpret_cast<char*>(record), sizeof record);
        id += (r >> 24) & 3;
    }
    body.resize(end);
}

void append_noise(std::string& body, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        body += static_cast<char>(next_random() >> 56);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("usage: make_movie SIZE_IN_BYTES OUT [SEED]\n", stderr);
        return 2;
    }
    size_t size = std::strtoull(argv[1], nullptr, 10);
    if (argc > 3)
        g_state ^= std::strtoull(argv[3], nullptr, 10) * 0x100000001B3ull;
    if (size < 8) {
        std::fputs("make_movie: a movie has at least 8 bytes\n", stderr);
        return 2;
    }
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr)
        return 1;
    unsigned char header[8] = {'F', 'W', 'S', 10};
    for (int i = 0; i < 4; ++i)
        header[4 + i] = static_cast<unsigned char>(size >> (8 * i));
    std::fwrite(header, 1, sizeof header, out);
    size_t left = size - 8;
    std::string block;
    while (left > 0) {
        block.clear();
        // Pieces of 1 to 64 KiB: roughly 40% text, 35% records, 25% noise.
        size_t piece = 1024 + next_random() % (63 * 1024);
        uint64_t kind = next_random() % 20;
        if (kind < 8)
            append_text(block, piece);
        else if (kind < 15)
            append_records(block, piece);
        else
            append_noise(block, piece);
        size_t n = block.size() < left ? block.size() : left;
        std::fwrite(block.data(), 1, n, out);
        left -= n;
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
