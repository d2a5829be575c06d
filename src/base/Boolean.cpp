/*
 * Compares class names for the boxed truth value and turns configuration words into a bool, by
 * trimming a copy of the text and comparing it without regard to case.
 */
#include "base/Boolean.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "base/Exception.h"

bool Boolean::instanceOf(const char* className) const {
    return className &&
           (std::strcmp(className, "Boolean") == 0 || std::strcmp(className, "Object") == 0);
}

bool parseBoolean(const char* text) {
    // Null is treated as empty text, which matches no word and so throws.
    if (!text) text = "";
    while (*text == ' ' || *text == '\t') text++;
    std::string word(text);
    while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) word.pop_back();
    const char* w = word.c_str();
    if (!strcasecmp(w, "1") || !strcasecmp(w, "on") || !strcasecmp(w, "true")) return true;
    if (!strcasecmp(w, "0") || !strcasecmp(w, "off") || !strcasecmp(w, "false")) return false;
    throw Exception("invalid boolean");
}
