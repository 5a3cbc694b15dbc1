#include "cli/quote.h"

#include <cstring>

size_t utf8_sequence(const unsigned char* text, size_t n)
{
    unsigned char first = text[0];
    size_t length = first < 0x80                    ? 1
                    : first >= 0xC2 && first <= 0xDF ? 2
                    : first >= 0xE0 && first <= 0xEF ? 3
                    : first >= 0xF0 && first <= 0xF4 ? 4
                                                     : 0;
    if (length == 0 || length > n)
        return 0;
    for (size_t i = 1; i < length; ++i)
        if ((text[i] & 0xC0) != 0x80)
            return 0;
    // No overlong forms, surrogates or code points past U+10FFFF.
    if ((first == 0xE0 && text[1] < 0xA0) || (first == 0xED && text[1] > 0x9F) ||
        (first == 0xF0 && text[1] < 0x90) || (first == 0xF4 && text[1] > 0x8F))
        return 0;
    return length;
}

// Length of the well-formed UTF-8 sequence of a printable character at text
// (n bytes left), or 0 when the byte at text must be written as an escape:
// a control byte, DEL, a C1 control, or a byte that starts no well-formed
// sequence.
static size_t safe_sequence(const unsigned char* text, size_t n)
{
    unsigned char first = text[0];
    if (first < 0x20 || first == 0x7F)
        return 0;
    size_t length = utf8_sequence(text, n);
    // U+0080 to U+009F: C2 80 to C2 9F. U+009B alone is a CSI on some terminals.
    if (length == 2 && first == 0xC2 && text[1] <= 0x9F)
        return 0;
    return length;
}

bool name_needs_quotes(const char* name, size_t length)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(name);
    for (size_t i = 0; i < length;) {
        size_t step = safe_sequence(bytes + i, length - i);
        if (step == 0)
            return true;
        i += step;
    }
    return false;
}

// Appends the $'...' escape of one byte, without the quotes.
static void append_escape(std::string& out, unsigned char c)
{
    static const char LETTERS[] = "abtnvfr"; // for \a (7) to \r (13)
    out += '\\';
    if (c >= '\a' && c <= '\r') {
        out += LETTERS[c - '\a'];
        return;
    }
    // Always three digits, so that a digit after it is not taken into it.
    out += static_cast<char>('0' + (c >> 6));
    out += static_cast<char>('0' + ((c >> 3) & 7));
    out += static_cast<char>('0' + (c & 7));
}

void append_quoted_name(std::string& out, const char* name, size_t length)
{
    if (!name_needs_quotes(name, length)) {
        out.append(name, length);
        return;
    }
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(name);
    // The text is always in one of two quotings: '...' or $'...'; both end
    // with the same quote character, so switching is closing one and
    // opening the other, and a single quote is closed, \', opened.
    bool escaping = false;
    out += '\'';
    for (size_t i = 0; i < length;) {
        size_t step = safe_sequence(bytes + i, length - i);
        if (step == 0) {
            if (!escaping)
                out += "'$'";
            escaping = true;
            append_escape(out, bytes[i]);
            i += 1;
            continue;
        }
        if (bytes[i] == '\'') {
            out += "'\\''";
            escaping = false;
        } else {
            if (escaping)
                out += "''";
            escaping = false;
            out.append(name + i, step);
        }
        i += step;
    }
    out += '\'';
}

std::string quoted_name(const char* name)
{
    std::string out;
    append_quoted_name(out, name, std::strlen(name));
    return out;
}

void quote_name_in(std::string& text, const std::string& name)
{
    if (!name_needs_quotes(name.data(), name.size()))
        return;
    const std::string shown = quoted_name(name.c_str());
    for (size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + shown.size()))
        text.replace(at, name.size(), shown);
}
