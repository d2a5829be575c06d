#pragma once

#include <sys/mount.h>

#include <string>

// A mount of the test's own, taken away lazily even when the test failed.
class Mount {
  public:
    // A small tmpfs on dir; false when it cannot be mounted (not root).
    bool tmpfs(const std::string& dir, const std::string& size) {
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return false;
        target_ = dir;
        return true;
    }
    // dir seen read-only through a bind mount of itself.
    bool readOnly(const std::string& dir) {
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
        target_ = dir;
        return ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ==
               0;
    }
    void release() {
        if (!target_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
        target_.clear();
    }
    ~Mount() { release(); }

  private:
    std::string target_;
};
