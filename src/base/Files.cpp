/*
 * Creates a path's parents from the outermost inwards: for "/a/b/c" it makes "/a", then "/a/b".
 */
#include "base/Files.h"

#include <sys/stat.h>

#include <string>

void makeParentDirectories(const char* path) {
    if (!path) return;
    std::string p(path);
    for (size_t slash = p.find('/', 1); slash != std::string::npos; slash = p.find('/', slash + 1))
        ::mkdir(p.substr(0, slash).c_str(), 0700);
}
