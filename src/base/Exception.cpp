/*
 * Formats the message in a fixed buffer; text beyond 4095 bytes is cut off.
 */
#include "base/Exception.h"

#include <cstdarg>
#include <cstdio>

Exception::Exception(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    message.assign(text);
}
