/*
 * Helpers for the spool's files: deleting whole trees, telling real directories from links, and
 * dropping unwanted stream input. removeTree works depth first, collecting the names of a level
 * before deleting any of them, and runs the caller's hook ahead of each directory so that a long
 * removal can pause there.
 */
#include "spool/SpoolFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/InputStream.h"

namespace {

// The entry names of a directory opened without following a link; empty when
// it cannot be opened. The directory is closed before the caller descends, so
// a deep tree holds no descriptors.
std::vector<std::string> entryNames(const char* path) {
    std::vector<std::string> names;
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return names;
    DIR* dir = ::fdopendir(fd);
    // A successful fdopendir takes over fd and closedir releases it; only the failure path closes
    // it by hand.
    if (!dir) {
        ::close(fd);
        return names;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

void removePath(const std::string& path, const std::function<void()>& beforeDirectory) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) return;
    if (!S_ISDIR(status.st_mode)) {
        ::unlink(path.c_str());
        return;
    }
    if (beforeDirectory) beforeDirectory();
    for (const std::string& name : entryNames(path.c_str()))
        removePath(path + "/" + name, beforeDirectory);
    ::rmdir(path.c_str());
}

}  // namespace

void removeTree(const String& path, const std::function<void()>& beforeDirectory) {
    removePath(std::string(path.view()), beforeDirectory);
}

bool isRealDirectory(const char* path) {
    struct stat status;
    return ::lstat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

void skipStream(InputStream& stream, int64_t count) {
    unsigned char scratch[16384];
    while (count > 0) {
        // 20000 bytes take at least two reads, the first of at most 16384. Taking the minimum as
        // int64_t keeps the cast in range.
        int n = stream.read(scratch, (int)std::min<int64_t>(count, sizeof scratch));
        if (n <= 0) return;
        count -= n;
    }
}
