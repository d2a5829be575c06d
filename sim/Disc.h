#pragma once

#include <string>

namespace sim {

// The disc file of a writer, open for writing at sector positions.
class Disc {
  public:
    Disc() = default;
    ~Disc();
    Disc(const Disc&) = delete;
    Disc& operator=(const Disc&) = delete;

    bool open(const std::string& path);
    bool write(const void* data, long long bytes, long long offset);
    // Zero bytes over a range; holes where the file system has them.
    bool zero(long long offset, long long bytes);
    bool read(void* data, long long bytes, long long offset);
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// The payload of a RIFF/WAVE file: offset and length of its "data" chunk.
bool findWavData(int fd, long long& offset, long long& length);

}  // namespace sim
