/*
 * Reads and replaces whole files through POSIX descriptors, repeating reads and writes that a
 * signal interrupts. The replacement is built beside the target, which lets rename swap it in
 * within one file system.
 */
#include "config/TextFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::optional<std::string> readWholeFile(const char* path) {
    int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    std::string text;
    char block[8192];
    for (;;) {
        ssize_t n = ::read(descriptor, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(descriptor);
            // Text read before the error is dropped, so a caller never takes a part for the whole.
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(block, (size_t)n);
    }
    ::close(descriptor);
    return text;
}

namespace {

bool writeAll(int descriptor, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(descriptor, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

}  // namespace

bool replaceFile(const char* path, const std::string& text, mode_t mode, uid_t owner, gid_t group) {
    std::string temporary = std::string(path) + ".XXXXXX";
    int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0) return false;
    // mkostemp creates the file with owner-only access, hence the explicit mode. The data is
    // synced before the rename, so the new name does not point at unwritten contents after a
    // crash.
    bool written =
        ::fchmod(descriptor, mode) == 0 && writeAll(descriptor, text) && ::fsync(descriptor) == 0;
    // Only root may give a file away; for anyone else it stays theirs.
    if (written && ::fchown(descriptor, owner, group) != 0) {
    }
    // close can report a late write error, which must still prevent the rename.
    if (::close(descriptor) != 0) written = false;
    if (!written || ::rename(temporary.c_str(), path) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}
