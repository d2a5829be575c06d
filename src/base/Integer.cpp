/*
 * Boxes and parses 32-bit integers; parseInt gathers the digits in an unsigned value and applies
 * the sign last.
 */
#include "base/Integer.h"

#include <cstring>

#include "base/Exception.h"

bool Integer::instanceOf(const char* className) const {
    return className &&
           (std::strcmp(className, "Integer") == 0 || std::strcmp(className, "Object") == 0);
}

int32_t parseInt(const char* text) {
    // Null reads like empty text, which gives 0.
    if (!text) text = "";
    const char* p = text;
    while (*p == ' ') p++;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        p++;
    }
    uint32_t value = 0;  // wraps like the 32-bit register it models
    for (; *p; p++) {
        if (*p >= '0' && *p <= '9') {
            value = value * 10 + (uint32_t)(*p - '0');
            continue;
        }
        if (*p == 'o') {
            if (p[1] == 'n') return 1;
            if (p[1] == 'f') return 0;
        }
        throw Exception(TMP.append("invalid integer <").append(text).append(">"));
    }
    // Negating the unsigned value keeps "-2147483648" exact, where negating an int32_t would
    // overflow.
    return (int32_t)(negative ? 0u - value : value);
}
