/*
 * Writes deflate data bit by bit and keeps beside it the plain bytes that the data stands for.
 * Starting a fixed or dynamic block writes its header and sets the literal/length and distance
 * codes; the symbols that follow are written under those codes, so a block has to be started
 * before its literals and matches and ended before the next block. The zlib wrapper takes its
 * checksum from the plain bytes. The damaged stream builder runs this sequence once with code
 * lengths that are whole or spoiled in one chosen way.
 */
#include "support/deflate_stream.h"

namespace {

// RFC 1951, 3.2.5: first length of each length symbol 257..285 and its extra bits.
const unsigned LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const unsigned LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// The same for distance symbols 0..29.
const unsigned DISTANCE_BASE[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                    33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const unsigned DISTANCE_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which the code-length code's lengths are sent.
const unsigned LENGTH_CODE_ORDER[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

} // namespace

void deflate_stream::bits(uint32_t value, unsigned count)
{
    // The buffer fills from bit 0 and is flushed at eight bits, so bit_count_ is 0 to 7 between
    // calls. bits(1, 1) and then bits(2, 2) on an empty buffer leave binary 101 and a count of 3.
    // count must not exceed 32, the width of value.
    for (unsigned i = 0; i < count; ++i) {
        bit_buffer_ |= uint64_t((value >> i) & 1) << bit_count_;
        if (++bit_count_ == 8) {
            bytes_.push_back(static_cast<char>(bit_buffer_));
            bit_buffer_ = 0;
            bit_count_ = 0;
        }
    }
}

// Canonical codewords (RFC 1951, 3.2.2) for any lengths: an over-subscribed
// code simply gets codewords that wrap.
deflate_stream::code deflate_stream::make_code(const std::vector<uint8_t>& lengths)
{
    code c;
    c.lengths = lengths;
    c.codewords.assign(lengths.size(), 0);
    unsigned count[16] = {};
    for (uint8_t length : lengths)
        ++count[length & 15];
    // Length 0 means the symbol is absent; counted, it would push up the first codeword of every
    // length.
    count[0] = 0;
    unsigned next[16] = {};
    unsigned value = 0;
    for (unsigned bits = 1; bits < 16; ++bits) {
        // Each length's first codeword follows the last one of the length before, with a bit
        // added. Lengths {2, 1, 2} give next[1] = 0 and next[2] = 2, so the symbols get 10, 0 and
        // 11.
        value = (value + count[bits - 1]) << 1;
        next[bits] = value;
    }
    for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        unsigned length = lengths[symbol] & 15;
        if (length == 0)
            continue;
        unsigned word = next[length]++;
        // Huffman codewords travel highest bit first while bits() sends the lowest first, so they
        // are stored reversed. Taking just length bits of word is what makes an over-subscribed
        // code wrap.
        unsigned reversed = 0;
        for (unsigned i = 0; i < length; ++i)
            reversed |= ((word >> i) & 1) << (length - 1 - i);
        c.codewords[symbol] = static_cast<uint16_t>(reversed);
    }
    return c;
}

void deflate_stream::write_symbol(const code& c, unsigned symbol)
{
    unsigned used = 0;
    unsigned only = 0;
    // only ends up as the last nonzero length, so it describes the single codeword just when used
    // is 1.
    for (size_t i = 0; i < c.lengths.size(); ++i)
        if (c.lengths[i] != 0) {
            ++used;
            only = c.lengths[i];
        }
    // Tested before the symbol itself, so under an empty code even an out-of-range symbol costs
    // one bit.
    if (used == 0) {
        bits(0, 1);
        return;
    }
    if (symbol >= c.lengths.size() || c.lengths[symbol] == 0)
        return;
    if (used == 1 && only == 1 && single_code_as_one) {
        bits(1, 1);
        return;
    }
    bits(c.codewords[symbol], c.lengths[symbol] & 15);
}

void deflate_stream::stored_block(bool final, const std::string& data, uint16_t nlen_xor)
{
    bits(final ? 1 : 0, 1);
    bits(0, 2);
    // Stored data starts on a byte boundary. After this padding and the two 16-bit fields the bit
    // buffer is empty again, which lets the data be appended straight to bytes_.
    if (bit_count_ > 0)
        bits(0, 8 - bit_count_);
    uint16_t length = static_cast<uint16_t>(data.size());
    bits(length, 16);
    bits(uint16_t(~length ^ nlen_xor), 16);
    bytes_ += data;
    out_ += data;
}

void deflate_stream::fixed_block(bool final)
{
    bits(final ? 1 : 0, 1);
    bits(1, 2);
    // Symbols 280 to 287 keep the 8 of this fill, as 0 to 143 do.
    std::vector<uint8_t> litlen(288, 8);
    for (unsigned i = 144; i < 256; ++i)
        litlen[i] = 9;
    for (unsigned i = 256; i < 280; ++i)
        litlen[i] = 7;
    litlen_ = make_code(litlen);
    // Symbols 30 and 31 have no meaning but still take codewords: 32 of 5 bits fill the code
    // exactly.
    distance_ = make_code(std::vector<uint8_t>(32, 5));
}

void deflate_stream::dynamic_block(bool final, const std::vector<uint8_t>& litlen,
                                   const std::vector<uint8_t>& distance)
{
    std::vector<uint8_t> length_code(19, 0);
    // Sixteen 4-bit codewords fill the code exactly. Symbols 16 to 18 get none, so no run lengths
    // can be sent under it.
    for (unsigned i = 0; i < 16; ++i)
        length_code[i] = 4;
    std::vector<length_symbol> lengths;
    for (uint8_t length : litlen)
        lengths.push_back({length, 0});
    for (uint8_t length : distance)
        lengths.push_back({length, 0});
    dynamic_block(final, litlen, distance, length_code, lengths);
}

void deflate_stream::dynamic_block(bool final, const std::vector<uint8_t>& litlen,
                                   const std::vector<uint8_t>& distance,
                                   const std::vector<uint8_t>& length_code,
                                   const std::vector<length_symbol>& lengths, unsigned hclen)
{
    bits(final ? 1 : 0, 1);
    bits(2, 2);
    // The counts are sent less 257 and less 1, so 288 goes out as 31, the most five bits hold.
    bits(static_cast<uint32_t>(litlen.size() - 257), 5);
    bits(static_cast<uint32_t>(distance.size() - 1), 5);
    if (hclen == 0) {
        hclen = 4;
        // Finds the last nonzero length in sending order, with 4 as the floor. If symbol 15 has a
        // length, all 19 are sent, as it comes last in that order.
        for (unsigned i = 0; i < 19; ++i)
            if (length_code[LENGTH_CODE_ORDER[i]] != 0 && i + 1 > hclen)
                hclen = i + 1;
    }
    bits(hclen - 4, 4);
    for (unsigned i = 0; i < hclen; ++i)
        bits(length_code[LENGTH_CODE_ORDER[i]], 3);
    code lengths_code = make_code(length_code);
    // The list goes out as given and is not compared with litlen and distance; the symbols after
    // the header use the codes made from those two.
    for (const length_symbol& item : lengths) {
        write_symbol(lengths_code, item.symbol);
        static const unsigned EXTRA[3] = {2, 3, 7};
        if (item.symbol >= 16 && item.symbol <= 18)
            bits(item.extra, EXTRA[item.symbol - 16]);
    }
    litlen_ = make_code(litlen);
    distance_ = make_code(distance);
}

void deflate_stream::literal(uint8_t byte)
{
    write_symbol(litlen_, byte);
    out_.push_back(static_cast<char>(byte));
}

void deflate_stream::match(unsigned length, unsigned distance)
{
    // Takes the last base not above the length. Length 20 stops at base 19, symbol 269, and sends
    // 1 in two extra bits; 258 has a symbol of its own.
    unsigned symbol = 28;
    while (symbol > 0 && LENGTH_BASE[symbol] > length)
        --symbol;
    write_symbol(litlen_, 257 + symbol);
    bits(length - LENGTH_BASE[symbol], LENGTH_EXTRA[symbol]);
    unsigned dsymbol = 29;
    while (dsymbol > 0 && DISTANCE_BASE[dsymbol] > distance)
        --dsymbol;
    write_symbol(distance_, dsymbol);
    bits(distance - DISTANCE_BASE[dsymbol], DISTANCE_EXTRA[dsymbol]);
    // Copying byte by byte lets a match read what it has just added: after "a", length 3 at
    // distance 1 adds "aaa".
    for (unsigned i = 0; i < length; ++i)
        out_.push_back(distance <= out_.size() ? out_[out_.size() - distance] : '\0');
}

void deflate_stream::litlen_symbol(unsigned symbol)
{
    // out_ is left alone, so a literal sent this way is missing from output() and from the
    // checksum.
    write_symbol(litlen_, symbol);
}

void deflate_stream::match_symbols(unsigned length_symbol, unsigned length_extra,
                                   unsigned distance_symbol, unsigned distance_extra)
{
    write_symbol(litlen_, length_symbol);
    bits(length_extra, length_extra_bits(length_symbol));
    write_symbol(distance_, distance_symbol);
    bits(distance_extra, distance_extra_bits(distance_symbol));
    if (length_symbol < 257 || length_symbol > 285 || distance_symbol > 29)
        return;
    // bits() sends just the low extra bits, and the mask keeps the noted length in step. Symbol
    // 265 with extra 3 has one extra bit, so the length is 11 + 1 = 12.
    unsigned extra_mask = (1u << LENGTH_EXTRA[length_symbol - 257]) - 1;
    unsigned length = LENGTH_BASE[length_symbol - 257] + (length_extra & extra_mask);
    unsigned distance = DISTANCE_BASE[distance_symbol] +
                        (distance_extra & ((1u << DISTANCE_EXTRA[distance_symbol]) - 1));
    for (unsigned i = 0; i < length; ++i)
        out_.push_back(distance <= out_.size() ? out_[out_.size() - distance] : '\0');
}

unsigned length_extra_bits(unsigned symbol)
{
    return symbol >= 257 && symbol <= 285 ? LENGTH_EXTRA[symbol - 257] : 0;
}

unsigned distance_extra_bits(unsigned symbol)
{
    return symbol <= 29 ? DISTANCE_EXTRA[symbol] : 0;
}

void deflate_stream::distance_symbol(unsigned symbol)
{
    write_symbol(distance_, symbol);
}

void deflate_stream::end_block()
{
    write_symbol(litlen_, 256);
}

std::string deflate_stream::deflate_data() const
{
    // Works on a copy, so the stream can be written further after its data has been read.
    std::string data = bytes_;
    if (bit_count_ > 0)
        data.push_back(static_cast<char>(bit_buffer_));
    return data;
}

std::string deflate_stream::zlib_stream(uint32_t check_xor) const
{
    uint32_t check = adler32_of(out_) ^ check_xor;
    std::string stream = "\x78\x9c" + deflate_data();
    // The trailer is highest byte first, unlike the deflate fields.
    for (int shift = 24; shift >= 0; shift -= 8)
        stream.push_back(static_cast<char>(check >> shift));
    return stream;
}

uint32_t adler32_of(const std::string& data)
{
    uint32_t a = 1;
    uint32_t b = 0;
    for (unsigned char byte : data) {
        // Reducing at every step keeps both sums within 16 bits. For "a" both are 98, giving
        // 0x00620062.
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

// Lengths of a complete code over count symbols (at least 2): some of
// ceil(log2 count) bits, the rest one bit shorter.
static std::vector<uint8_t> complete_code(size_t count)
{
    unsigned bits = 1;
    while ((size_t(1) << bits) < count)
        ++bits;
    // Each symbol beyond the next lower power of two splits one shorter codeword into two longer
    // ones. For 5 symbols bits is 3 and longer is 2: lengths 3, 3, 2, 2, 2.
    size_t longer = 2 * (count - (size_t(1) << (bits - 1)));
    std::vector<uint8_t> lengths(count, static_cast<uint8_t>(bits - 1));
    for (size_t i = 0; i < longer; ++i)
        lengths[i] = static_cast<uint8_t>(bits);
    return lengths;
}

std::string damaged_code_stream(const std::string& body, code_damage damage, std::string* output)
{
    // The literal/length code: every byte of the body, end of block, the
    // length symbol 257 (a match of 3), and for an incomplete code one
    // more symbol whose codeword is then taken away.
    std::vector<unsigned> symbols;
    // Marking bytes first drops repeats and lists the symbols in ascending order.
    bool used[256] = {};
    for (unsigned char byte : body)
        used[byte] = true;
    for (unsigned i = 0; i < 256; ++i)
        if (used[i])
            symbols.push_back(i);
    symbols.push_back(256);
    symbols.push_back(257);
    if (damage == code_damage::litlen_incomplete)
        symbols.push_back(258);
    std::vector<uint8_t> litlen(damage == code_damage::litlen_288 ? 288 : 286, 0);
    std::vector<uint8_t> lengths = complete_code(symbols.size());
    for (size_t i = 0; i < symbols.size(); ++i)
        litlen[symbols[i]] = lengths[i];
    // For the body "a" four symbols have 2-bit codewords; dropping this one leaves a quarter of
    // the code unassigned.
    if (damage == code_damage::litlen_incomplete)
        litlen[258] = 0;

    std::vector<uint8_t> distance(damage == code_damage::distance_32 ? 32 : 30, 0);
    if (damage == code_damage::distance_single_as_one) {
        distance[0] = 1;
    } else if (damage == code_damage::distance_incomplete) {
        // Codewords of 1 and 2 bits cover three quarters of the code, and the match still finds
        // symbol 0.
        distance[0] = 1;
        distance[1] = 2;
    } else if (damage != code_damage::distance_empty_used) {
        distance[0] = 1;
        distance[1] = 1;
    }

    // The code-length code: 4-bit codewords for the lengths 0 to 15, or for
    // an incomplete code all but one length no code uses.
    std::vector<uint8_t> length_code(19, 0);
    for (unsigned i = 0; i < 16; ++i)
        length_code[i] = 4;
    // At most 259 symbols share the literal/length code, so its lengths stop at 9 and each length
    // sent keeps its codeword.
    if (damage == code_damage::length_code_incomplete)
        length_code[15] = 0;
    std::vector<length_symbol> sent;
    for (uint8_t length : litlen)
        sent.push_back({length, 0});
    for (uint8_t length : distance)
        sent.push_back({length, 0});

    deflate_stream stream;
    // write_symbol reads this flag as it writes, so it must be set before the match.
    stream.single_code_as_one = damage == code_damage::distance_single_as_one;
    stream.dynamic_block(true, litlen, distance, length_code, sent);
    for (unsigned char byte : body)
        stream.literal(byte);
    stream.match(3, 1);
    stream.end_block();
    if (output != nullptr)
        *output = stream.output();
    return stream.zlib_stream();
}
