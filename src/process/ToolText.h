#pragma once

// Small tests on the output lines of the outside programs, shared by every
// parser so that each reads a line the same way.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace ToolText {

// text begins with prefix (an empty prefix begins every text).
inline bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

inline bool contains(const char* text, const char* part) {
    return std::strstr(text, part) != nullptr;
}

// The first character after the blanks and tabs at p.
inline const char* skipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

// The word at p, up to white space.
inline std::string wordAt(const char* p) {
    const char* end = p;
    while (*end && !std::isspace((unsigned char)*end)) end++;
    return std::string(p, (size_t)(end - p));
}

// The words of a line between blanks and tabs.
inline std::vector<std::string> wordsOf(const char* line) {
    std::vector<std::string> words;
    for (const char* p = skipBlanks(line); *p; p = skipBlanks(p)) {
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t') p++;
        words.emplace_back(start, (size_t)(p - start));
    }
    return words;
}

// The line begins (after white space) with a floating-point number.
inline bool readsAsNumber(const char* line, double& value) {
    return std::sscanf(line, "%lf", &value) == 1;
}

}  // namespace ToolText
