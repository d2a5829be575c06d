#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

// Output of the virtual tools. Standard output and standard error usually share the
// server's pipe, so every piece is flushed at once to keep their order.
namespace sim {

inline void vprint(FILE* f, const char* format, va_list args) {
    vfprintf(f, format, args);
    fflush(f);
}

// Text to standard output, exactly as given (no line end added).
inline void put(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void put(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint(stdout, format, args);
    va_end(args);
}

// One line to standard output.
inline void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    fputc('\n', stdout);
    fflush(stdout);
}

// One line to standard error.
inline void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void complain(const char* format, ...) {
    fflush(stdout);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    fflush(stderr);
}

// Stops printing for good, as a drive that hangs: only a signal ends the program.
[[noreturn]] void hangForever();

}  // namespace sim
