/*
 * Translates words of the client protocol to plain text and back, and checks paths for parent
 * folders. decodeArgument reads a word from left to right and hands each percent escape to
 * hexNumber and then appendCode; encodeName reads UTF-8 where it is well formed and takes other
 * bytes as single codes. The functions share no state.
 */
#include "base/ArgumentCoding.h"

#include <cstdio>
#include <cstring>

#include "base/Exception.h"

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of count hexadecimal digits at text, or -1.
int hexNumber(const char* text, size_t available, int count) {
    if (available < (size_t)count) return -1;
    int value = 0;
    for (int i = 0; i < count; i++) {
        int digit = hexValue(text[i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Code 0 becomes "_", so no zero byte can cut the text short. With utf8, 0x20AC becomes the bytes
// E2 82 AC; without it, codes above 255 have no single byte and become "_".
void appendCode(String& out, int code, bool utf8) {
    if (code <= 0) {
        out.append('_');
    } else if (code < 128) {
        out.append((char)code);
    } else if (utf8 && code < 2048) {
        out.append((char)(0xC0 | (code >> 6))).append((char)(0x80 | (code & 0x3F)));
    } else if (utf8) {
        out.append((char)(0xE0 | (code >> 12)))
            .append((char)(0x80 | ((code >> 6) & 0x3F)))
            .append((char)(0x80 | (code & 0x3F)));
    } else {
        out.append(code <= 255 ? (char)code : '_');
    }
}

bool isContinuation(unsigned char c) {
    return c >= 0x80 && c <= 0xBF;
}

}  // namespace

String decodeArgument(const char* word, int protocol, bool utf8) {
    String out;
    size_t length = std::strlen(word);
    size_t i = 0;
    if (protocol <= 3) {
        while (i < length) {
            char c = word[i++];
            if (c != '\\') {
                out.append(c);
            } else if (i < length) {
                char next = word[i++];
                // "\_" stands for a space and any other escaped character for itself; a lone
                // backslash at the end is dropped.
                out.append(next == '_' ? ' ' : next);
            }
        }
        return out;
    }
    while (i < length) {
        char c = word[i++];
        if (c != '%') {
            out.append(c);
            continue;
        }
        bool wide = i < length && word[i] == 'u';
        size_t digits = wide ? i + 1 : i;
        if (digits >= length) break;  // "%" or "%u" at the end
        int code = hexNumber(word + digits, length - digits, wide ? 4 : 2);
        // A malformed escape yields "_" and uses up one character after the "%" or "%u", so "%zz"
        // becomes "_z".
        if (code < 0) {
            out.append('_');
            i = digits + 1;
        } else {
            appendCode(out, code, utf8);
            i = digits + (wide ? 4 : 2);
        }
    }
    return out;
}

String encodeName(const char* text) {
    String out;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    size_t length = std::strlen(text);
    for (size_t i = 0; i < length;) {
        unsigned code = s[i];
        unsigned step = 1;
        // Lead bytes C0 and C1 are left out because they could only start overlong forms. C3 A9
        // gives 0xE9, written as "%E9".
        if (code >= 0xC2 && code <= 0xDF && i + 1 < length && isContinuation(s[i + 1])) {
            code = ((code & 0x1F) << 6) | (s[i + 1] & 0x3Fu);
            step = 2;
        } else if (code >= 0xE0 && code <= 0xEF && i + 2 < length && isContinuation(s[i + 1]) &&
                   isContinuation(s[i + 2])) {
            unsigned wide = ((code & 0x0F) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            // An overlong three-byte form is not accepted: code and step keep their values, and
            // its lead byte is escaped alone. Bytes of four-byte sequences are likewise escaped
            // one by one, so a code always fits the four digits of "%uXXXX".
            if (wide >= 2048) {
                code = wide;
                step = 3;
            }
        }
        i += step;
        char escaped[8];
        if (code >= 33 && code <= 126 && code != '%') {
            out.append((char)code);
            continue;
        }
        if (code <= 255)
            std::snprintf(escaped, sizeof escaped, "%%%02X", code);
        else
            std::snprintf(escaped, sizeof escaped, "%%u%04X", code);
        out.append(escaped);
    }
    return out;
}

void checkFileName(const String& name) {
    const char* text = name.cString();
    for (;;) {
        const char* slash = std::strchr(text, '/');
        size_t length = slash ? (size_t)(slash - text) : std::strlen(text);
        // Only a whole component counts: "../a" and "a/.." throw, while "a..b" and "..." pass.
        if (length == 2 && text[0] == '.' && text[1] == '.')
            throw Exception("file name contains /../");
        if (!slash) return;
        text = slash + 1;
    }
}
