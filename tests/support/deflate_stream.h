// Zlib streams put together block by block with code lengths of the
// caller's choosing: sound ones as an encoder writes them, and incomplete,
// over-subscribed, single-code or empty ones that no encoder writes but a
// damaged or hand-made movie may hold. Depends on nothing but the standard
// library, so the fuzz targets build it too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A symbol of the code-length code and the extra bits after it (for 16, 17
// and 18: the run length less 3, 3 and 11).
struct length_symbol {
    uint8_t symbol;
    uint8_t extra;
};

class deflate_stream {
public:
    // Writes count bits of value, lowest first.
    void bits(uint32_t value, unsigned count);

    // A stored block of data (at most 65535 bytes). nlen_xor spoils the
    // length's complement.
    void stored_block(bool final, const std::string& data, uint16_t nlen_xor = 0);

    // Starts a block with the fixed codes.
    void fixed_block(bool final);

    // Starts a dynamic block with these literal/length (257 to 288 of them)
    // and distance (1 to 32) code lengths, sent one code-length symbol each
    // (symbols 0 to 15) under a complete code-length code of 4-bit codes.
    void dynamic_block(bool final, const std::vector<uint8_t>& litlen,
                       const std::vector<uint8_t>& distance);

    // Starts a dynamic block as above with the code-length code's 19
    // lengths (in symbol order) and the code-length symbols sent under it.
    // hclen is how many of the 19 are sent (4 to 19; 0 for as few as say
    // all the nonzero ones).
    void dynamic_block(bool final, const std::vector<uint8_t>& litlen,
                       const std::vector<uint8_t>& distance,
                       const std::vector<uint8_t>& length_code,
                       const std::vector<length_symbol>& lengths, unsigned hclen = 0);

    // In the current block: a literal, a match, any literal/length symbol
    // (its extra bits not included), or the end of the block. A symbol is
    // written with its canonical codeword; one with no codeword writes
    // nothing, and under an empty code a single 0 bit, which a lenient
    // decoder takes for symbol 0. A match's output is noted as the RFC
    // means it (zeros where it reaches before the start).
    void literal(uint8_t byte);
    void match(unsigned length, unsigned distance);
    void litlen_symbol(unsigned symbol);
    // A match by its symbols and extra bits, as given; its output is noted
    // when both symbols have a meaning (257 to 285, 0 to 29).
    void match_symbols(unsigned length_symbol, unsigned length_extra, unsigned distance_symbol,
                       unsigned distance_extra);
    void distance_symbol(unsigned symbol);
    void end_block();

    // When set, a code of one codeword of one bit is written with the
    // codeword 1, which RFC 1951 leaves open and zlib refuses, in place of 0.
    bool single_code_as_one = false;

    // The deflate data so far, its last byte padded with zeros.
    std::string deflate_data() const;

    // The data as a zlib stream: header 78 9C, the data, and the Adler-32
    // of output() (xor check_xor).
    std::string zlib_stream(uint32_t check_xor = 0) const;

    // The bytes the blocks so far mean to decode to.
    const std::string& output() const { return out_; }

private:
    struct code {
        std::vector<uint8_t> lengths;
        std::vector<uint16_t> codewords; // bit-reversed, ready to write
    };
    static code make_code(const std::vector<uint8_t>& lengths);
    void write_symbol(const code& c, unsigned symbol);

    std::string bytes_;
    uint64_t bit_buffer_ = 0;
    unsigned bit_count_ = 0;
    std::string out_;
    code litlen_;
    code distance_;
};

// Extra bits after literal/length symbol symbol (257 and up) and after
// distance symbol symbol: 0 for those with no meaning.
unsigned length_extra_bits(unsigned symbol);
unsigned distance_extra_bits(unsigned symbol);

// The Adler-32 of data, as a zlib stream's trailer holds it.
uint32_t adler32_of(const std::string& data);

// How damaged_code_stream spoils its block's codes; every damage but none
// is refused by zlib, with the message noted.
enum class code_damage {
    none,
    litlen_incomplete,      // "invalid literal/lengths set"
    distance_incomplete,    // "invalid distances set"
    length_code_incomplete, // "invalid code lengths set"
    litlen_288,             // 288 literal/length codes: "too many length or distance symbols"
    distance_32,            // 32 distance codes: the same
    distance_single_as_one, // one distance codeword, sent as 1: "invalid distance code"
    distance_empty_used,    // no distance codeword, yet a match: "invalid distance code"
};

// body (not empty) and then its last byte three times more, as a zlib
// stream of one dynamic block: body in literals, then a match of 3 at
// distance 1. Its codes are complete and cover just what is sent, but for
// the damage asked for; a decoder lenient to that damage decodes the
// stream, check value and all, to *output.
std::string damaged_code_stream(const std::string& body, code_damage damage,
                                std::string* output = nullptr);
