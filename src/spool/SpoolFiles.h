#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

#include "base/Files.h"
#include "base/String.h"

class InputStream;

// The counters of a session's info file.
struct SessionInfo {
    int32_t files = 0;
    int32_t tracks = 0;
    int32_t sizeInKBytes = 0;
};

// Removes a file, a symbolic link (never followed) or a whole directory tree;
// errors are ignored. beforeDirectory, when given, runs before each directory
// level is entered.
void removeTree(const String& path, const std::function<void()>& beforeDirectory = {});

// True when path names a directory itself, not a link to one.
bool isRealDirectory(const char* path);

// Reads and drops count bytes of the stream, or what is left of it.
void skipStream(InputStream& stream, int64_t count);
