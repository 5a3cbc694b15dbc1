/*
 * Formats on the stack first, so only text too long for that costs an allocation before it reaches
 * the sink.
 */
#include "workfile/messages.h"

#include <cstdarg>
#include <cstdio>
#include <string>

void say(const message_sink& sink, message_stream stream, const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length < 0 || sink.take_text == nullptr)
        return;
    // length leaves out the terminator: 1023 still fits, 1024 would lose its last character.
    if (static_cast<size_t>(length) < sizeof line) {
        sink.take_text(sink.owner, stream, line, static_cast<size_t>(length));
        return;
    }
    // Long names: format again into room enough.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    // The first pass used up args, so it must be started anew.
    va_start(args, format);
    std::vsnprintf(&text[0], text.size(), format, args);
    va_end(args);
    sink.take_text(sink.owner, stream, text.data(), static_cast<size_t>(length));
}
