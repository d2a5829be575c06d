/*
 * Composes and cuts paths as plain text, and asks the file system through stat what exists.
 */
#include "config/Paths.h"

#include <sys/stat.h>

#include <cstring>

String withoutTrailingSlashes(const char* path) {
    if (!path) path = "";
    int length = (int)std::strlen(path);
    while (length > 1 && path[length - 1] == '/') length--;
    return String(path, length);
}

String joinPath(const char* directory, const char* name) {
    String path = withoutTrailingSlashes(directory);
    // "/" already ends in a slash, so "/" and "etc" give "/etc", not "//etc".
    if (!path.endsWith("/")) path.append("/");
    path.append(name ? name : "");
    return withoutTrailingSlashes(path);
}

String directoryOf(const String& path) {
    int slash = path.lastIndexOf("/");
    if (slash <= 0) return String("/");
    return path.substring(0, slash);
}

bool pathExists(const char* path) {
    struct stat status;
    // stat follows links, so a link whose target is gone counts as absent.
    return path && ::stat(path, &status) == 0;
}

bool isDirectory(const String& path) {
    struct stat status;
    return ::stat(path.cString(), &status) == 0 && S_ISDIR(status.st_mode);
}
