/*
 * Turns arbitrary bytes into a quoted JSON string in one pass. ASCII bytes are copied or escaped
 * one at a time, while a byte from 0x80 up goes to a validator whose result decides whether a
 * whole sequence is copied or one byte is replaced.
 */
#include "web/Json.h"

#include <cstdio>

namespace {

// Length of the well-formed UTF-8 sequence at text[at], 0 when there is none.
size_t sequenceLength(std::string_view text, size_t at) {
    auto byte = [&](size_t i) { return (unsigned char)text[i]; };
    unsigned char first = byte(at);
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    // 0x80 to 0xBF can only continue a sequence, and 0xC0 and 0xC1 could only start overlong
    // forms, so none of them is accepted as a first byte.
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        if (first == 0xE0) low = 0xA0;   // no overlong forms
        if (first == 0xED) high = 0x9F;  // no surrogates
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        if (first == 0xF0) low = 0x90;
        if (first == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed; this check also keeps the
    // reads below in bounds.
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; i++)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

}  // namespace

std::string jsonQuoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (size_t at = 0; at < text.size();) {
        unsigned char c = (unsigned char)text[at];
        if (c >= 0x80) {
            size_t length = sequenceLength(text, at);
            if (length == 0) {
                out.append("\\ufffd");
                // Skip just the one byte, so the next is judged afresh: E2 82 41 gives two
                // replacements and then "A", not a swallowed letter.
                at++;
            } else {
                out.append(text.substr(at, length));
                at += length;
            }
            continue;
        }
        at++;
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&') {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out.append(escaped);
                } else {
                    out.push_back((char)c);
                }
        }
    }
    out.push_back('"');
    return out;
}
