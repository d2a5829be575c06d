#pragma once

#include "base/String.h"

// Path texts of the configuration: trailing "/" characters are removed from
// every composed path, a lone "/" is kept.
String withoutTrailingSlashes(const char* path);
inline String withoutTrailingSlashes(const String& path) {
    return withoutTrailingSlashes(path.cString());
}

// directory + "/" + name, without trailing "/" and without doubling a "/".
String joinPath(const char* directory, const char* name);
inline String joinPath(const String& directory, const char* name) {
    return joinPath(directory.cString(), name);
}

// The text before the last "/"; "/" when that is the first character or there is none.
String directoryOf(const String& path);

bool pathExists(const char* path);
inline bool pathExists(const String& path) {
    return pathExists(path.cString());
}

// True for a directory, or a link to one.
bool isDirectory(const String& path);
