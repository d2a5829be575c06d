#pragma once

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "config/Config.h"
#include "log/Log.h"

// Pieces shared by the fuzz targets. Every target is deterministic: the same
// input always takes the same path, whatever ran before it.
namespace fuzz {

inline std::string_view bytesOf(const uint8_t* data, size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The input as a readable descriptor positioned at its start, for readers that
// take a descriptor (sockets and pipes in the server). Closed with the object.
class InputDescriptor {
  public:
    explicit InputDescriptor(std::string_view bytes)
        : fd_(memfd_create("fuzz-input", MFD_CLOEXEC)) {
        if (fd_ < 0) abort();
        size_t written = 0;
        while (written < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
            if (n <= 0) abort();
            written += (size_t)n;
        }
        if (::lseek(fd_, 0, SEEK_SET) != 0) abort();
    }
    ~InputDescriptor() { ::close(fd_); }
    InputDescriptor(const InputDescriptor&) = delete;
    InputDescriptor& operator=(const InputDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// A private scratch directory for the whole run, removed at exit.
inline const std::string& scratchDirectory() {
    // A plain array: it is still there when the exit handler runs, after the
    // static string below is gone.
    static char created[4096];
    static const std::string path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "orv-fuzz-XXXXXX").string();
        if (pattern.size() >= sizeof created || !mkdtemp(pattern.data())) abort();
        pattern.copy(created, pattern.size());
        std::atexit([] { std::filesystem::remove_all(created); });
        return pattern;
    }();
    return path;
}

inline void writeFile(const std::string& path, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    if (!out) abort();
}

// The server's directories in the scratch directory, named in the environment
// as the daemon reads them, a configuration of defaults built on them, and a
// server log that writes nothing.
inline void setUpInstallation() {
    const std::string& root = scratchDirectory();
    for (const char* dir : {"etc", "log", "spool", "projects", "export", "bin", "tools", "http"})
        std::filesystem::create_directories(root + "/" + dir);
    setenv("CONFIGDIR", (root + "/etc").c_str(), 1);
    setenv("LOGDIR", (root + "/log").c_str(), 1);
    setenv("SPOOLDIR", (root + "/spool").c_str(), 1);
    setenv("PROJECTSDIR", (root + "/projects").c_str(), 1);
    setenv("EXPORTDIR", (root + "/export").c_str(), 1);
    setenv("HTTPDIR", (root + "/http").c_str(), 1);
    setenv("BINDIR", (root + "/bin").c_str(), 1);
    setenv("TOOLSDIR", (root + "/tools").c_str(), 1);
    unsetenv("ORVserverConfig");
    writeFile(root + "/passwd",
              "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534::/:/bin/false\n");
    writeFile(root + "/group", "root:x:0:\nnogroup:x:65534:\ncdrom:x:24:someone\n");
    serverLog.setSupportForm(false);
    Config& config = Config::instance();
    config.passwdFile = (root + "/passwd").c_str();
    config.groupFile = (root + "/group").c_str();
    config.build();
}

}  // namespace fuzz
