// Names as a line shows them: a file name may hold any byte but the slash
// and NUL, and one with a newline would split its line, one with an escape
// sequence would reach the terminal as a command. Such names are written
// quoted as GNU ls does in its shell-escape style, which a POSIX shell with
// $'...' (bash, zsh, ksh) reads back to the same bytes.
#pragma once

#include <cstddef>
#include <string>

// Length of the well-formed UTF-8 sequence at text (n bytes left), or 0
// when none starts there (overlong forms, surrogates and code points past
// U+10FFFF included).
size_t utf8_sequence(const unsigned char* text, size_t n);

// Whether the name of length bytes at name must be quoted: it holds a byte
// below 0x20, the byte 0x7f, a byte that is not part of well-formed UTF-8,
// or a C1 control character (U+0080 to U+009F, which some terminals obey as
// escapes). Every other name, spaces, quotes and any valid UTF-8 included,
// is safe as it is. The same in every locale.
bool name_needs_quotes(const char* name, size_t length);

// Appends the name of length bytes at name to out: as it is when it needs
// no quotes, else in single quotes with each unsafe run of bytes as a
// $'...' part (\a \b \t \n \v \f \r, other bytes as three octal digits)
// and each single quote as \', as in 'two'$'\n''lines.swf'.
void append_quoted_name(std::string& out, const char* name, size_t length);

// The name (NUL-ended) as a line shows it: append_quoted_name's text.
std::string quoted_name(const char* name);

// Replaces every name in text with its quoted form, when it needs quotes.
void quote_name_in(std::string& text, const std::string& name);
