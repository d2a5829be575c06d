#pragma once

#include <sys/types.h>
#include <chrono>
#include <memory>
#include <optional>

// Where a reader's bytes come from when a layer (TLS) lies between it and the
// descriptor. The reader waits for the descriptor itself, so that its time
// limit holds; it asks the layer only when something is there.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Bytes the layer holds ready, for which the descriptor need not be readable.
    virtual int buffered() = 0;
    // Up to count bytes without waiting; 0 at end of input, -1 on failure, and
    // kNothingYet when what arrived made no byte yet.
    virtual ssize_t receiveNow(unsigned char* into, int count) = 0;
    static constexpr ssize_t kNothingYet = -2;
};

// Buffered byte reader with mark and reset, for parsers that look ahead. On a
// socket it takes no byte past the end of the current line from the system, so
// that whoever reads the connection after the parser (the client protocol, an
// SSL handshake) still finds everything that followed the line.
class SocketReader {
  public:
    SocketReader(int descriptor, int size);
    // Bytes through source, which reads from descriptor.
    SocketReader(int descriptor, int size, ByteSource& source);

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
    // Moves up to count bytes read from the descriptor and not yet taken into
    // bytes, for the next layer of the connection; returns how many.
    int takeBuffered(unsigned char* bytes, int count);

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
    ByteSource* source_ = nullptr;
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
