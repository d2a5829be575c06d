#pragma once

#include <memory>

// Buffered byte reader with mark and reset, for parsers that look ahead.
class SocketReader {
  public:
    SocketReader(int descriptor, int size);

    // Remembers the position; reset() may return to it while at most limit
    // bytes have been read since.
    void mark(int limit);
    void reset();
    // Next byte as 0..255, or -1 at end of input.
    int read();

    int descriptor() const { return descriptor_; }

  private:
    bool markValid() const { return markPosition_ >= 0 && position_ - markPosition_ <= markLimit_; }

    int descriptor_;
    std::unique_ptr<unsigned char[]> buffer_;
    int size_;
    int count_ = 0;
    int position_ = 0;
    int markPosition_ = -1;
    int markLimit_ = 0;
};
