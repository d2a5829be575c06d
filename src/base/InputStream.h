#pragma once

#include <memory>

// Buffered byte reader over a descriptor; subclasses may refill it otherwise
// (through SSL, or from data their owner puts into the buffer).
class InputStream {
  public:
    InputStream(int descriptor, int capacity);
    virtual ~InputStream();
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // Reads into the free part of the buffer; the result of the read.
    virtual int fill();

    // Next byte as 0..255, or -1 at end of input.
    int read();
    // Up to count bytes: the buffered ones, else one refill's worth. 0 at end
    // of input.
    int read(unsigned char* bytes, int count);

    // A line without its line feed (a carriage return stays), cut at size - 1
    // bytes; null when the input ended before any byte.
    char* readLine(char* buffer, int size);
    // False when the last readLine stopped at end of input rather than at a
    // line feed or the size: the peer went away within the line.
    bool lineEnded() const { return lineEnded_; }

    int descriptor() const { return descriptor_; }
    // Bytes buffered and not read yet.
    int available() const { return fillCount_ - readPosition_; }

  protected:
    // False when nothing is buffered and the input has ended.
    bool haveData();

    int descriptor_;
    std::unique_ptr<unsigned char[]> buffer_;
    int capacity_;
    int readPosition_ = 0;
    bool lineEnded_ = true;
    int fillCount_ = 0;
};
