#pragma once

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "base/String.h"

// A number as scanf reads it with "%d" (base 10) or "%o" (base 8): leading
// digits, anything behind them ignored. False when there are none or the value
// does not fit an int32.
inline bool scanNumber(const String& word, int base, int32_t& value) {
    const char* text = word.cString();
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(text, &end, base);
    if (end == text || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return false;
    value = (int32_t)n;
    return true;
}
