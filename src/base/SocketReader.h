#pragma once

#include <sys/types.h>
#include <chrono>
#include <memory>
#include <optional>

// Buffered byte reader with mark and reset, for parsers that look ahead. On a
// socket it takes no byte past the end of the current line from the system, so
// that whoever reads the connection after the parser (the client protocol, an
// SSL handshake) still finds everything that followed the line.
class SocketReader {
  public:
    SocketReader(int descriptor, int size);

    // Remembers the position; reset() may return to it while at most limit
    // bytes have been read since.
    void mark(int limit);
    void reset();
    // Next byte as 0..255, or -1 at end of input (or once the time limit has
    // passed).
    int read();

    // From now on, the bytes still wanted must arrive within millis in all;
    // a negative value lifts the limit. Waits with poll, no signal involved.
    void limitTime(int millis);
    bool timedOut() const { return timedOut_; }

    int descriptor() const { return descriptor_; }

  private:
    bool markValid() const { return markPosition_ >= 0 && position_ - markPosition_ <= markLimit_; }
    // Up to count bytes from the descriptor; on a socket only up to the next line feed.
    ssize_t receive(unsigned char* into, int count);
    bool waitForInput();

    int descriptor_;
    std::unique_ptr<unsigned char[]> buffer_;
    int size_;
    int count_ = 0;
    int position_ = 0;
    int markPosition_ = -1;
    int markLimit_ = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool timedOut_ = false;
    bool socket_ = true;  // until the descriptor proves to be no socket
};

// A time limit on a reader for the life of a scope, lifted again however the
// scope ends.
class ReadTimeLimit {
  public:
    ReadTimeLimit(SocketReader& input, int millis) : input_(input) { input_.limitTime(millis); }
    ~ReadTimeLimit() { input_.limitTime(-1); }
    ReadTimeLimit(const ReadTimeLimit&) = delete;
    ReadTimeLimit& operator=(const ReadTimeLimit&) = delete;

  private:
    SocketReader& input_;
};
