#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Failure.h"

class Connection;
class Progress;

// A file or directory to upload: where it is here and its name on the disc.
struct LocalEntry {
    std::string path;
    std::string name;  // "/"-separated, relative to the disc's root
    bool directory = false;
    uint64_t size = 0;
    mode_t mode = 0;
    int64_t modified = 0;  // seconds since the epoch
};

// The contents of the given directories (and the given files) merged at the
// disc's root: files before the directory that holds them, every directory
// after its contents, so that the times the server sets stay. Symbolic links
// are followed; a dangling one or a special file is left out with a warning.
// A missing or unreadable path throws Failure.
std::vector<LocalEntry> scanTrees(const std::vector<std::string>& roots);

// A regular file that can be read; throws Failure naming the problem.
LocalEntry localFile(const std::string& path);

// Sends entries into the open session: mkdir for directories, putFile for
// small files, putFileStart, putFileContinue and putFileEnd for large ones
// (naming the local path when the server runs on this host, so that it may
// link instead of copy), or, with placeholders, putDummy for large files whose
// content goes straight into the image that createImage returns. Small files
// and directories are pipelined: up to 64 of them, or 8 MiB, are sent before
// their replies are read in order. A refused one ends the upload with a
// Failure naming it, once the replies of those sent after it have come.
class Uploader {
  public:
    static constexpr uint64_t kWholeFile = 1 << 20;  // at most this goes in one putFile
    static constexpr uint64_t kChunk = 1 << 20;      // bytes per putFileContinue
    // From this size on with placeholders, up to the protocol's largest number.
    static constexpr uint64_t kPlaceholder = 64 << 10;
    static constexpr size_t kWindowFiles = 64;         // commands sent before their replies
    static constexpr uint64_t kWindowBytes = 8 << 20;  // and their bytes

    Uploader(Connection& connection, Progress& progress);
    void upload(const std::vector<LocalEntry>& entries, bool placeholders);
    // A track: putTrack kind size, then putTrack continue for the rest.
    void uploadTrack(const LocalEntry& file, const std::string& kind);
    // The entry a placeholder stands for ("702 SIZE NAME"); null when unknown.
    const LocalEntry* placeholder(const std::string& name) const;

  private:
    void sendFile(const LocalEntry& entry);
    void sendPlaceholder(const LocalEntry& entry);
    // Sends exactly count bytes of the open file (zeros when it ends early).
    void sendContent(int descriptor, const LocalEntry& entry, uint64_t count);
    void sent(uint64_t bytes);
    // Reads the reply of the oldest command in flight.
    void collect();
    // Collects until one more command of bytes fits the window.
    void makeRoom(uint64_t bytes);
    void drain();

    struct InFlight {
        std::string what;
        uint64_t bytes;
    };

    Connection& connection_;
    Progress& progress_;
    uint64_t total_ = 0;
    uint64_t done_ = 0;
    std::string shortened_;  // a file that ended early: reported after its upload
    std::map<std::string, LocalEntry> placeholders_;
    std::deque<InFlight> inFlight_;  // oldest first
    uint64_t inFlightBytes_ = 0;
    std::optional<Failure> failed_;  // the first refusal of the window
};
