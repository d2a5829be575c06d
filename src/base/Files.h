#pragma once

#include <dirent.h>

#include <cstdio>
#include <memory>

// Owners of an open C stream and of an open directory.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Closes the stream now; false when its buffered output could not be written.
inline bool closeFile(File& file) {
    return std::fclose(file.release()) == 0;
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

// Creates every directory along path (mode 0700), not the last component.
// Errors such as "already exists" are ignored.
void makeParentDirectories(const char* path);
